#!/usr/bin/env bash
# Builds and runs every test suite: optimised build, sanitizer build, 32-bit
# record layout check and a short fuzzing pass. This is exactly what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)

step() { echo; echo "=== $* ==="; }

step "formatting"
bash scripts/format.sh --check

step "release build and tests"
cmake --preset release -DVEXA_WERROR=ON >/dev/null
cmake --build --preset release -j "$JOBS"
ctest --preset release

step "clang-tidy over the libraries"
# The release build's compile commands; only vexa, common, platform, tarvo and tarvod.
bash scripts/tidy.sh --build build/release --jobs "$JOBS"

step "AddressSanitizer + UBSan build and tests"
cmake --preset asan -DVEXA_WERROR=ON >/dev/null
cmake --build --preset asan -j "$JOBS"
ctest --preset asan

step "ThreadSanitizer build and the threaded tests"
# The suites where several threads meet: the library's C interface end to end,
# camera events, camera control (heartbeat), the capture engine and the platform layer.
TSAN_SUITES=(e2e events vexa_control tarvod platform vexa vexasystem zephra zephraif pcibackend)
cmake --preset tsan -DVEXA_WERROR=ON >/dev/null
cmake --build --preset tsan -j "$JOBS" --target "${TSAN_SUITES[@]/#/test_}"
ctest --preset tsan -L "^($(IFS='|'; echo "${TSAN_SUITES[*]}"))\$"

step "32-bit record layout check"
# The sizes are static_asserts, so a successful -m32 build is the check. The
# program only lists them, where this kernel can run 32-bit programs at all.
cmake --preset i386 -DVEXA_WERROR=ON >/dev/null
cmake --build --preset i386 -j "$JOBS"
set +e
build/i386/bin/layout_check
rc=$?
set -e
if [ "$rc" -eq 126 ]; then echo "(this kernel cannot run 32-bit programs; sizes were checked at compile time)";
elif [ "$rc" -ne 0 ]; then echo "layout check failed"; exit 1; fi

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzzing (short runs)"
  cmake --preset fuzz >/dev/null
  # Only the fuzz targets (and what they link), not the whole tree once more.
  mapfile -t FUZZ_TARGETS < <(cmake --build --preset fuzz --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p')
  cmake --build --preset fuzz -j "$JOBS" --target "${FUZZ_TARGETS[@]}"
  bash scripts/fuzz.sh build/fuzz 15
fi
echo
echo "All test suites passed."
