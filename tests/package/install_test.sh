#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR: installs the build into a temporary prefix,
# checks the installed headers, builds examples/grab.c against the prefix with
# CMake and with pkg-config, and runs both against the installed vexa-sim.
set -euo pipefail
BUILD=$(realpath "$1")
SRC=$(realpath "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d /tmp/vexa-package-XXXXXX)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export VEXA_CONFIG_DIR=$tmp/config
mkdir -p "$VEXA_CONFIG_DIR"
PREFIX=$tmp/prefix

echo "== install into $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
pc=$(find "$PREFIX" -name vexa.pc -path '*/pkgconfig/*' | head -1)
cfg=$(find "$PREFIX" -name vexaConfig.cmake | head -1)
[ -n "$pc" ] || fail "no vexa.pc installed"
[ -n "$cfg" ] || fail "no vexaConfig.cmake installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libvexa.so" "$libdir/TLCGigE_Kesmo_v1.xml" "$PREFIX/bin/vexa-sim" "$PREFIX/bin/vexa-tool"; do
  [ -e "$f" ] || fail "$f not installed"
done

echo "== public headers only, each one standing alone"
for h in gentl.h vexa_ext.h errors.h legacy.h; do [ -f "$PREFIX/include/vexa/$h" ] || fail "vexa/$h not installed"; done
for internal in TLC.h Device.h ImageStream.h OldGenTL.h VexaClientDummy.h HandleBase.h; do
  [ -z "$(find "$PREFIX/include" -name "$internal")" ] || fail "internal header $internal installed"
done
# Every installed header compiles with nothing but the prefix on the include path.
while IFS= read -r h; do
  rel=${h#"$PREFIX/include/"}
  printf '#include "%s"\nint main() { return 0; }\n' "$rel" >"$tmp/one.cpp"
  c++ -std=c++20 -fsyntax-only -I"$PREFIX/include" "$tmp/one.cpp" 2>"$tmp/one.err" ||
    { cat "$tmp/one.err"; fail "$rel does not stand alone"; }
done < <(find "$PREFIX/include" -name '*.h')
for h in gentl.h vexa_ext.h errors.h; do
  printf '#include "vexa/%s"\nint main(void) { return 0; }\n' "$h" >"$tmp/one.c"
  cc -std=c11 -fsyntax-only -I"$PREFIX/include" "$tmp/one.c" 2>"$tmp/one.err" || { cat "$tmp/one.err"; fail "vexa/$h is not C"; }
done

echo "== libvexa.so exports no C++ beyond the exported classes"
if command -v nm >/dev/null; then
  symbols=$(nm -DC --defined-only "$libdir/libvexa.so")
  grep -q ' T TLOpen$' <<<"$symbols" || fail "TLOpen not exported"
  # Internal classes of the command layer stay inside.
  ! grep -E ' (CReadReg|CWriteReg|CDiscovery|GVCP_CMD)::' <<<"$symbols" || fail "internal classes exported"
  # Internal free functions likewise; the adapter managers are exported classes.
  ! grep -E ' GetSystemTimeUtc\(' <<<"$symbols" || fail "internal function exported"
  grep -q ' CFilterManager::CFilterManager(' <<<"$symbols" || fail "the filter manager class is not exported"
fi

echo "== grab built with find_package(vexa)"
cmake -S "$SRC/tests/package/consumer" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$PREFIX" -DGRAB_SOURCE="$SRC/examples/grab.c" \
  -DCMAKE_BUILD_TYPE=Release >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "configure against the package"; }
cmake --build "$tmp/cm" >>"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "build against the package"; }

echo "== grab built with pkg-config"
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs vexa) || fail "pkg-config vexa"
pclib=$(pkg-config --variable=libdir vexa)
[ "$(realpath "$pclib")" = "$(realpath "$libdir")" ] || fail "vexa.pc names libdir $pclib, not $libdir"
# shellcheck disable=SC2086
cc -std=c11 -o "$tmp/grab-pc" "$SRC/examples/grab.c" $flags -Wl,-rpath,"$pclib" || fail "build with pkg-config"

for g in "$tmp/cm/grab" "$tmp/grab-pc"; do
  deps=$(ldd "$g")
  loaded=$(sed -n 's/^[[:space:]]*libvexa\.so[^ ]* => \([^ ]*\) .*/\1/p' <<<"$deps")
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libvexa.so")" ] ||
    { echo "$deps"; fail "$g does not load the installed libvexa.so"; }
done

echo "== both against the installed vexa-sim"
# An address of our own on the loopback adapter, so simulators of other runs stay apart.
address="127.$((($$ >> 8 & 0x7F) + 1)).$(($$ & 0xFF)).9"
"$PREFIX/bin/vexa-sim" --address "$address" --width 80 --height 60 --fps 100 >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
for _ in $(seq 1 600); do
  grep -q "description" "$tmp/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$tmp/sim.err"; fail "vexa-sim ended"; }
  sleep 0.1
done
mac=$(grep -oE 'MAC [0-9A-F:]{17}' "$tmp/sim.out" | head -1 | cut -d' ' -f2)
[ -n "$mac" ] || { cat "$tmp/sim.out" "$tmp/sim.err"; fail "vexa-sim did not start"; }
for g in "$tmp/cm/grab" "$tmp/grab-pc"; do
  out=$("$g" --interface 'Filter\lo' --device "MAC$mac" 2>&1) || { echo "$out"; fail "$g failed"; }
  for n in 1 10; do
    grep -qF "frame $n: 80 x 60 pixels" <<<"$out" || { echo "$out"; fail "$g: no frame $n"; }
  done
  ! grep -q "incomplete" <<<"$out" || { echo "$out"; fail "$g: incomplete frames"; }
  echo "$g: $(grep -c '^frame' <<<"$out") frames"
done
echo "PASS"
