#!/usr/bin/env bash
# Runs clser_check's cases against simulated cameras on loopback addresses of
# this test's own (127.0.17.x), each case on a private D-Bus session bus whose
# only service folder holds the build's QRXReg service file, in a folder of its own.
# usage: run_checks.sh BIN_DIR SERVICE_DIR
set -u
bin=$(cd "$1" && pwd)
services=$(cd "$2" && pwd)
if ! command -v dbus-run-session >/dev/null; then
  echo "SKIP: dbus-run-session is missing (Debian package dbus)"
  exit 77
fi
work=$(mktemp -d /tmp/clserqrx-test.XXXXXX)
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bus_config() {  # FILE SERVICE_DIR
  cat >"$1" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <servicedir>$2</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}
mkdir -p "$work/none" "$work/config"
bus_config "$work/bus.conf" "$services"
bus_config "$work/empty.conf" "$work/none"

long_reply=$(for ((i = 0; i < 700; ++i)); do printf '%d' $((i % 10)); done)
cat >"$work/script.txt" <<SCRIPT
# request => reply
"ID?\r" => "VEXA-SIM serial 0042 firmware 1.2.3\r\n"
"DUMP?\r" => "$long_reply"
SCRIPT

start_sim() {  # ADDRESS OPTIONS...
  local address=$1
  shift
  "$bin/vexa-sim" --address "$address" "$@" >"$work/sim-$address.log" 2>&1 &
  sims+=($!)
  for ((i = 0; i < 300; ++i)); do
    grep -q "serial port" "$work/sim-$address.log" && return 0
    kill -0 "${sims[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "vexa-sim at $address did not start:"
  cat "$work/sim-$address.log"
  exit 1
}
start_sim 127.0.17.1 --uart loopback
start_sim 127.0.17.2 --uart "script:$work/script.txt" --uart-window 64
start_sim 127.0.17.3 --uart 'reply:ready\r\n' --uart-delay 400

failed=0
# run CASE FOLDER CONF ADDRESS READ_TIMEOUT_MS
run() {
  local name=$1 dir=$2 conf=$3 address=$4 timeout=$5
  echo "== $name (camera $address, read time $timeout ms)"
  if ! (cd "$dir" && VEXA_CONFIG_DIR="$work/config" VEXA_QRXREG_INTERFACE=lo VEXA_QRXREG_DEVICE="$address" \
        VEXA_QRXREG_READ_TIMEOUT="$timeout" dbus-run-session --config-file="$conf" -- "$bin/clser_check" "$name") \
       2> >(tee -a "$work/stderr.log" >&2); then
    echo "FAILED: $name"
    failed=1
  fi
}
fresh() { mkdir -p "$work/$1" && echo "$work/$1"; }

run echo "$(fresh echo)" "$work/bus.conf" 127.0.17.1 5000
run split "$(fresh split)" "$work/bus.conf" 127.0.17.2 5000
run window "$(fresh window)" "$work/bus.conf" 127.0.17.2 5000
run timeout "$(fresh timeout)" "$work/bus.conf" 127.0.17.1 300
run slow "$(fresh slow)" "$work/bus.conf" 127.0.17.3 10000
run long "$(fresh long)" "$work/bus.conf" 127.0.17.1 5000
run nocamera "$(fresh nocamera)" "$work/bus.conf" 127.0.17.9 300
run index "$(fresh index)" "$work/bus.conf" 127.0.17.1 300
run notinstalled "$(fresh notinstalled)" "$work/empty.conf" 127.0.17.1 300
run nouart "$(fresh nouart)" "$work/bus.conf" 127.0.17.1 300

# A full log is moved aside (replacing the previous one) and a new one begins.
dir=$(fresh rotate)
{ echo "OLD LOG"; head -c $((1 << 20)) /dev/zero | tr '\0' 'x'; } >"$dir/urt.log"
echo "older" >"$dir/urt.log.1"
run index "$dir" "$work/bus.conf" 127.0.17.1 300
if [ "$(head -n 1 "$dir/urt.log.1")" != "OLD LOG" ]; then echo "FAILED: the full log was not kept as urt.log.1"; failed=1; fi

# A log name that is a link is never followed, and the call still works.
dir=$(fresh link)
echo "untouched" >"$work/target"
ln -s "$work/target" "$dir/urt.log"
run quiet "$dir" "$work/bus.conf" 127.0.17.1 300
if [ "$(cat "$work/target")" != "untouched" ] || [ ! -L "$dir/urt.log" ]; then
  echo "FAILED: the link urt.log was followed or replaced"; failed=1
fi

# A folder where nothing can be written: the calls work, the lines are lost.
dir=$(fresh readonly)
if [ "$(id -u)" -eq 0 ]; then
  # Root writes through permissions: make the folder a read-only mount in a mount namespace of its own.
  echo "== echo in a read-only folder"
  if ! unshare -m bash -c "mount --bind '$dir' '$dir' && mount -o remount,bind,ro '$dir' && cd '$dir' &&
       VEXA_CONFIG_DIR='$work/config' VEXA_QRXREG_INTERFACE=lo VEXA_QRXREG_DEVICE=127.0.17.1 \
       VEXA_QRXREG_READ_TIMEOUT=5000 dbus-run-session --config-file='$work/bus.conf' -- '$bin/clser_check' echo-nolog" \
       2> >(tee -a "$work/stderr.log" >&2); then
    echo "FAILED: echo in a read-only folder"; failed=1
  fi
else
  chmod 555 "$dir"
  run echo-nolog "$dir" "$work/bus.conf" 127.0.17.1 5000
fi
if [ -e "$dir/urt.log" ]; then echo "FAILED: a log appeared in the read-only folder"; failed=1; fi

# The server's own faults (sanitizer reports in sanitizer builds) reach us only on stderr.
sleep 0.2
if grep -E "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:" "$work/stderr.log" 2>/dev/null; then
  echo "FAILED: a sanitizer reported a fault of the server or the client"; failed=1
fi
[ "$failed" -eq 0 ] && echo "all cases passed"
exit "$failed"
