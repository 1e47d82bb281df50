#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy, warnings as errors) over the sources of
# the libraries that matter most: vexa, common, platform, tarvo, tarvod. Tests,
# tools and benchmarks are not checked. Uses the compile commands of a build
# folder (default build/release, configured by the caller or here).
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<USAGE
usage: scripts/tidy.sh [--build DIR] [--jobs N] [folder...]
  Runs clang-tidy over the C++ sources of the given library folders (default:
  vexa common platform tarvo tarvod) with the compile commands of DIR
  (default build/release). Exits 1 when clang-tidy reports anything.
USAGE
}
BUILD=build/release
JOBS=$(nproc)
folders=()
while (($#)); do
  case "$1" in
    --build) BUILD=${2:?--build needs a folder}; shift 2 ;;
    --jobs) JOBS=${2:?--jobs needs a number}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
    *) folders+=("$1"); shift ;;
  esac
done
((${#folders[@]})) || folders=(vexa common platform tarvo tarvod)
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "--jobs needs a positive number" >&2; exit 2; }
TIDY=${CLANG_TIDY:-clang-tidy}
command -v "$TIDY" >/dev/null || { echo "$TIDY not found (apt-get install clang-tidy)" >&2; exit 2; }
if [ ! -f "$BUILD/compile_commands.json" ]; then
  cmake --preset release >/dev/null
fi
# Sources only (headers are checked through them, see HeaderFilterRegex); the
# files must be in the compile commands, so generated or disabled ones are skipped.
mapfile -t files < <(git ls-files -- "${folders[@]/%//src}" "${folders[@]/%//include}" |
                     grep -E '\.(cpp|cc|c)$' | while read -r f; do
                       grep -qF "\"file\": \"$PWD/$f\"" "$BUILD/compile_commands.json" && echo "$f"
                     done || true)
((${#files[@]})) || { echo "no sources to check in: ${folders[*]}" >&2; exit 2; }
echo "clang-tidy over ${#files[@]} files of ${folders[*]} ($JOBS at a time)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# --quiet keeps the count lines out; a file that fails makes xargs exit 123.
if printf '%s\0' "${files[@]}" |
   xargs -0 -n 4 -P "$JOBS" "$TIDY" -p "$BUILD" --quiet --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1; then
  echo "clang-tidy: no findings"
else
  grep -E 'warning:|error:' "$log" | sort -u | head -200
  echo "clang-tidy found problems (full output above is limited to 200 lines)" >&2
  exit 1
fi
