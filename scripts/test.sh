#!/usr/bin/env bash
# Builds and runs every test suite: optimised build, sanitizer build, 32-bit
# record layout check and a short fuzzing pass. This is exactly what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

# Each stage ends with its wall time and the CPU time (user+sys) of everything it
# ran; on a shared machine the CPU time is the figure to compare between runs.
# The children's times come from /proc, which counts a process once it is reaped.
CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() {
  local s
  read -r s </proc/$$/stat
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- $s
  echo $((${12} + ${13} + ${14} + ${15}))
}
STAGE="" STAGE_T0=0 STAGE_C0=0 SUMMARY=()
end_stage() {
  [ -n "$STAGE" ] || return 0
  local wall=$((SECONDS - STAGE_T0)) cpu=$((($(cpu_ticks) - STAGE_C0) / CLK_TCK))
  echo "=== $STAGE: ${wall} s wall, ${cpu} s CPU ==="
  SUMMARY+=("$(printf '%6d s wall %6d s CPU  %s' "$wall" "$cpu" "$STAGE")")
  STAGE=""
}
step() {
  end_stage
  echo; echo "=== $* ==="
  STAGE="$*" STAGE_T0=$SECONDS STAGE_C0=$(cpu_ticks)
}
summary() {
  local rc=$?
  end_stage
  echo; echo "Stage times (total ${SECONDS} s wall):"
  printf '%s\n' "${SUMMARY[@]}"
  return "$rc"
}
trap summary EXIT

step "dependencies"
bash scripts/install-deps.sh

step "formatting"
bash scripts/format.sh --check

# CI reads no debugger information: the release build carries none (a third of a
# library file's compile time), the sanitizer builds keep the line tables their
# reports print (-g1). Same code, same optimisation; the presets stay as they are
# (a build folder configured here keeps these flags in its cache).
RELEASE_FLAGS=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
SANITIZER_FLAGS=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

step "release build"
cmake --preset release -DVEXA_WERROR=ON "${RELEASE_FLAGS[@]}" >/dev/null
cmake --build --preset release -j "$JOBS"
# While the release tests mostly wait (sockets, simulated cameras, guests), the
# checks that only compile run beside them at the lowest priority, so the tests
# keep the CPU they ask for: clang-tidy, the 32-bit record layout build and the
# fuzz targets' clang build. Their output is shown when they are collected.
BACKGROUND_LOG=$(mktemp)
background_checks() {
  echo "--- clang-tidy over the libraries"
  # The release build's compile commands; only vexa, common, platform, tarvo and tarvod.
  bash scripts/tidy.sh --build build/release --jobs "$JOBS"
  echo "--- 32-bit record layout build"
  # The sizes are static_asserts, so a successful -m32 build is the check.
  cmake --preset i386 -DVEXA_WERROR=ON >/dev/null
  cmake --build --preset i386 -j "$JOBS"
  if [ -f fuzz/CMakeLists.txt ]; then
    echo "--- fuzz targets' build (clang)"
    cmake --preset fuzz "${SANITIZER_FLAGS[@]}" >/dev/null
    # Only the fuzz targets (and what they link), not the whole tree once more.
    local targets
    mapfile -t targets < <(cmake --build --preset fuzz --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p')
    cmake --build --preset fuzz -j "$JOBS" --target "${targets[@]}"
  fi
}
(
  renice -n 19 -p "$BASHPID" >/dev/null
  background_checks
) >"$BACKGROUND_LOG" 2>&1 &
BACKGROUND_PID=$!

step "release tests"
ctest --preset release

step "AddressSanitizer + UBSan build"
cmake --preset asan -DVEXA_WERROR=ON "${SANITIZER_FLAGS[@]}" >/dev/null
cmake --build --preset asan -j "$JOBS"
step "AddressSanitizer + UBSan tests"
# The longest tool-process runs stay in the release stage only: what they drive runs
# under the sanitizers in shorter tests of its own. The veth run of every camera
# behaviour: the loopback run of the same behaviours (and the e2e namespace tests);
# the packet dissection: ToolSim's acquisitions; the serial bridge through D-Bus:
# the clserqrx suite's served-class calls; the signal on a silent camera:
# ToolProgram.InterruptStopsTheCameraCleanly.
ASAN_RELEASE_ONLY=(ToolBehaviours.EachCameraBehaviourOverAVethIntoANamespace
                   ToolDissection.EveryPacketDissectsCleanAsGvcpAndGvsp
                   clserqrx.bridge
                   ToolSignals.ACommandWaitingOnASilentCameraEndsOnSignal)
ctest --preset asan -E "^($(IFS='|'; echo "${ASAN_RELEASE_ONLY[*]}"))\$"

step "ThreadSanitizer build"
# The suites where several threads meet: the library's C interface end to end,
# camera events, camera control (heartbeat), the capture engine and the platform layer.
TSAN_SUITES=(e2e events vexa_control tarvod platform vexa vexasystem zephra zephraif pcibackend)
cmake --preset tsan -DVEXA_WERROR=ON "${SANITIZER_FLAGS[@]}" >/dev/null
cmake --build --preset tsan -j "$JOBS" --target "${TSAN_SUITES[@]/#/test_}"
step "ThreadSanitizer tests (threaded suites)"
ctest --preset tsan -L "^($(IFS='|'; echo "${TSAN_SUITES[*]}"))\$"

step "clang-tidy, 32-bit layout and fuzz builds (run beside the tests)"
set +e
wait "$BACKGROUND_PID"
rc=$?
set -e
cat "$BACKGROUND_LOG"
rm -f "$BACKGROUND_LOG"
if [ "$rc" -ne 0 ]; then echo "a check run beside the tests failed (above)"; exit 1; fi
# The layout program only lists the sizes, where this kernel can run 32-bit programs at all.
set +e
build/i386/bin/layout_check
rc=$?
set -e
if [ "$rc" -eq 126 ]; then echo "(this kernel cannot run 32-bit programs; sizes were checked at compile time)";
elif [ "$rc" -ne 0 ]; then echo "layout check failed"; exit 1; fi

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzzing (short runs)"
  bash scripts/fuzz.sh build/fuzz 10
fi
end_stage
echo
echo "All test suites passed."
