#!/usr/bin/env bash
# Boots a small Linux guest under QEMU (TCG) with an emulated 82540EM (e1000) whose
# host side is a TAP device this script creates inside a network namespace of its
# own, runs a guest script there and reports its result through isa-debug-exit.
#
#   run_guest.sh --mode uio|vfio|none --guest SCRIPT --exit GUEST_EXIT [--host CMD] [--server CMD]
#                [--file PATH]... [--work DIR] [--kernel DIR]
#
# SCRIPT runs in the guest as /guest.sh (busybox sh) with BDF set to the e1000's PCI
# address; its exit status is the guest's result. CMD runs on the host, inside the
# namespace, with TAP naming the TAP device; it must exit 0 as well. A --server
# CMD runs the same way but is ended (SIGTERM) once the guest is done. Every --file
# (a program) is copied into the guest at the same path together with the shared
# libraries it needs. GUEST_EXIT is the static guest_exit program; DIR of --kernel holds
# the unpacked kernel package. Exit status: 0 pass, 1 fail, 77 skipped (reason printed).
set -uo pipefail

SKIP=77
skip() { echo "SKIP: $*"; exit $SKIP; }
fail() { echo "FAIL: $*"; exit 1; }

ARGS=("$@")
MODE=none GUEST="" HOST="" SERVER="" WORK="" FILES=() EXIT_HELPER=""
KDIR=${VEXA_GUEST_KERNEL:-/opt/vexa/guest-kernel}
TIMEOUT=${VEXA_GUEST_TIMEOUT:-100}
while (($#)); do
  case $1 in
    --mode) MODE=$2; shift 2 ;;
    --guest) GUEST=$2; shift 2 ;;
    --host) HOST=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    --file) FILES+=("$2"); shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --exit) EXIT_HELPER=$2; shift 2 ;;
    --kernel) KDIR=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument '$1' (see --help)" ;;
  esac
done
case $MODE in uio | vfio | none) ;; *) fail "--mode must be uio, vfio or none" ;; esac
[ -f "$GUEST" ] || fail "--guest must name a script"
[ -x "$EXIT_HELPER" ] || fail "--exit must name the static guest_exit program"

[ "$(id -u)" = 0 ] || skip "needs root (TAP device, network namespace)"
QEMU=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 missing (apt-get install qemu-system-x86)"
BUSYBOX=$(command -v busybox) || skip "busybox missing (apt-get install busybox-static)"
ldd "$BUSYBOX" >/dev/null 2>&1 && skip "$BUSYBOX is not static (apt-get install busybox-static)"
command -v cpio >/dev/null || skip "cpio missing (apt-get install cpio)"
[ -e /dev/net/tun ] || skip "no /dev/net/tun"
VMLINUZ=$(ls "$KDIR"/boot/vmlinuz-* 2>/dev/null | head -1)
[ -n "$VMLINUZ" ] || skip "no guest kernel in $KDIR (scripts/install-deps.sh unpacks one there)"
KVER=${VMLINUZ##*/vmlinuz-}
MODDIR=$KDIR/lib/modules/$KVER

# Everything below runs inside a namespace of our own, so the TAP device and the
# host-side programs never meet another test's (or the machine's) adapters.
if [ -z "${VEXA_GUEST_NS:-}" ]; then
  NS=vxq$$
  ip netns add "$NS" || fail "cannot create network namespace $NS"
  trap 'ip netns del "$NS" 2>/dev/null' EXIT
  ip netns exec "$NS" ip link set lo up
  VEXA_GUEST_NS=$NS ip netns exec "$NS" "$0" "${ARGS[@]}" --kernel "$KDIR"
  exit $?
fi

[ -n "$WORK" ] || WORK=$(mktemp -d /tmp/vexa-guest.XXXXXX)
mkdir -p "$WORK" || fail "cannot create $WORK"
ROOT=$WORK/rootfs
rm -rf "$ROOT" && mkdir -p "$ROOT"/{bin,lib/modules,proc,sys,dev,tmp} || fail "cannot build $ROOT"
cp "$BUSYBOX" "$ROOT/bin/busybox"
cp "$(dirname "$0")/guest_init.sh" "$ROOT/init" && chmod +x "$ROOT/init"
cp "$GUEST" "$ROOT/guest.sh"
cp "$EXIT_HELPER" "$ROOT/bin/guest-exit"
echo "$MODE" >"$ROOT/mode"
# Programs and the shared objects they load, at the paths the dynamic loader looks for.
for f in "${FILES[@]}"; do
  [ -x "$f" ] || fail "--file $f is not a program"
  f=$(cd "$(dirname "$f")" && pwd)/$(basename "$f")  # the guest finds it at the same absolute path
  cp --parents -L "$f" "$ROOT"
  for l in $(ldd "$f" 2>/dev/null | grep -o '/[^ ]*'); do cp --parents -L "$l" "$ROOT" 2>/dev/null; done
done
for m in uio uio_pci_generic vfio vfio_iommu_type1 irqbypass vfio_virqfd vfio-pci-core vfio-pci; do
  ko=$(find "$MODDIR" -name "$m.ko*" | head -1)
  [ -n "$ko" ] && cp "$ko" "$ROOT/lib/modules/"
done
(cd "$ROOT" && find . | cpio -o -H newc --quiet | gzip -1) >"$WORK/initramfs.gz" || fail "cannot pack the initramfs"

TAP=vxtap0
ip tuntap add dev $TAP mode tap || fail "cannot create TAP device"
sysctl -qw net.ipv6.conf.$TAP.disable_ipv6=1
ip link set $TAP up

MACH="-machine pc" IOMMU="" APPEND=""
if [ "$MODE" = vfio ]; then # an emulated IOMMU, so vfio-pci maps DMA through it
  MACH="-machine q35,kernel-irqchip=split" IOMMU="-device intel-iommu,intremap=on" APPEND="intel_iommu=on"
fi

# Ends a host-side program: SIGTERM, then SIGKILL if it is still there after a while,
# so a stuck program can never keep the test (and CI) waiting. Prints its status.
stop() {
  local pid=$1
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid"
}

HOST_PID="" SERVER_PID=""
if [ -n "$SERVER" ]; then
  TAP=$TAP bash -c "$SERVER" >"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
fi
if [ -n "$HOST" ]; then
  TAP=$TAP bash -c "$HOST" >"$WORK/host.log" 2>&1 &
  HOST_PID=$!
fi
# The guest prints to the serial port; isa-debug-exit turns its status s into (s << 1) | 1.
# QEMU gets SIGTERM at the bound and SIGKILL 10 s later if it does not quit.
timeout -k 10 "$TIMEOUT" "$QEMU" $MACH -accel tcg -m 384M -smp 1 -nodefaults -no-user-config -display none \
  -serial stdio -no-reboot -kernel "$VMLINUZ" -initrd "$WORK/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 $APPEND" $IOMMU \
  -netdev tap,id=n0,ifname=$TAP,script=no,downscript=no -device e1000,netdev=n0,mac=52:54:00:12:34:56 \
  -device isa-debug-exit,iobase=0xf4,iosize=4 </dev/null >"$WORK/guest.log" 2>&1
QRC=$?
sed 's/^/guest: /' "$WORK/guest.log"
HRC=0
if [ -n "$HOST_PID" ]; then
  stop "$HOST_PID"
  HRC=$?
  sed 's/^/host: /' "$WORK/host.log"
fi
if [ -n "$SERVER_PID" ]; then
  kill "$SERVER_PID" 2>/dev/null
  stop "$SERVER_PID"
  sed 's/^/server: /' "$WORK/server.log"
fi
if [ $QRC = 124 ] || [ $QRC = 137 ]; then
  last=$(grep -o 'guest: .*' "$WORK/guest.log" | tail -1)
  fail "guest did not finish within ${TIMEOUT} s, QEMU killed${last:+ (last step: ${last#guest: })}"
fi
[ $QRC = 1 ] || fail "guest result $(((QRC - 1) / 2)) (qemu status $QRC)"
[ $HRC = 0 ] || fail "host side exited with $HRC"
echo "PASS ($MODE)"
