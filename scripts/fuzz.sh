#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short time each.
# usage: scripts/fuzz.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
build=${1:-build/fuzz}
secs=${2:-20}
root="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob
targets=("$build"/bin/fuzz_*)
if ((${#targets[@]} == 0)); then echo "no fuzz targets in $build/bin yet"; exit 0; fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$(mktemp -d)
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "--- $name: ${secs}s"
  "$t" -max_total_time="$secs" -print_final_stats=0 "${args[@]}" 2>&1 | tail -n 3
  rc=${PIPESTATUS[0]}
  rm -rf "$corpus"
  if [ "$rc" -ne 0 ]; then echo "$name found a fault (exit $rc)"; exit "$rc"; fi
done
