#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts a simulated GigE Vision
# camera on a loopback address of its own and acquires 100 images from it with
# vexa-tool (progress bar, statistics), then lists the files it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${VEXA_BUILD_DIR:-build/release}"  # the release preset's folder unless told otherwise
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vexa-tool vexa-sim
bin="$build/bin"

work=$(mktemp -d /tmp/vexa-demo-XXXXXX)
# Any 127.x.y.z reaches this machine: a per-run address keeps other cameras apart.
address="127.86.$(( $$ / 250 % 250 + 1 )).$(( $$ % 250 + 2 ))"

echo
echo "== Starting a simulated camera on $address"
"$bin/vexa-sim" --address "$address" --width 640 --height 480 --fps 60 >"$work/sim.log" 2>&1 &
sim=$!
stop_sim() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}
trap stop_sim EXIT
for _ in $(seq 100); do
  grep -q "description" "$work/sim.log" && break
  kill -0 "$sim" 2>/dev/null || { cat "$work/sim.log"; exit 1; }
  sleep 0.1
done
cat "$work/sim.log"
mac=$(grep -o -m 1 'MAC [0-9A-F:]\{17\}' "$work/sim.log" | cut -c 5-)
[ -n "$mac" ] || { echo "demo: the simulator did not start" >&2; exit 1; }

echo
echo "== vexa-tool acquire --count 100 --output $work/images"
"$bin/vexa-tool" --interface lo --device "$mac" acquire --count 100 --output "$work/images"

echo
echo "== Written images"
ls -l "$work/images" | sed -n 1,6p  # sed reads to the end: no SIGPIPE under pipefail
echo "   ... $(ls "$work/images" | wc -l) files in $work/images (PGM, any image viewer opens them)"
echo
echo "Next: $bin/vexa-tool --help, or '$bin/vexa-tool --interface lo list' while a vexa-sim runs."
