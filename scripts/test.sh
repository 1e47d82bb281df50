#!/usr/bin/env bash
# Builds and runs every test suite: optimised build, sanitizer build, 32-bit
# record layout check and a short fuzzing pass. This is exactly what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)

step() { echo; echo "=== $* ==="; }

step "release build and tests"
cmake --preset release -DVEXA_WERROR=ON >/dev/null
cmake --build --preset release -j "$JOBS"
ctest --preset release

step "AddressSanitizer + UBSan build and tests"
cmake --preset asan -DVEXA_WERROR=ON >/dev/null
cmake --build --preset asan -j "$JOBS"
ctest --preset asan

step "32-bit record layout check"
cmake --preset i386 -DVEXA_WERROR=ON >/dev/null
cmake --build --preset i386 -j "$JOBS"
ctest --preset i386

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzzing (short runs)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$JOBS"
  bash scripts/fuzz.sh build/fuzz 20
fi
echo
echo "All test suites passed."
