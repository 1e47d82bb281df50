#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent:
# apt is only asked when something is missing.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config g++ g++-multilib clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev zlib1g-dev iproute2 procps
      libcli11-dev nlohmann-json3-dev liblog4cpp5-dev qt6-base-dev libsdbus-c++-dev dbus
      qemu-system-x86 busybox-static cpio kmod tshark clang-tidy clang-format liburing-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark would otherwise ask whether non-root users may capture.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The kernel of the emulated-NIC test guest (tests/qemu): Debian's cloud kernel
# package, unpacked (not installed) where the test looks for it.
GUEST_KERNEL=${VEXA_GUEST_KERNEL:-/opt/vexa/guest-kernel}
if [ "$(dpkg --print-architecture)" = amd64 ] && ! ls "$GUEST_KERNEL"/boot/vmlinuz-* >/dev/null 2>&1; then
  kpkg=$(apt-cache depends linux-image-cloud-amd64 | sed -n 's/.*Depends: \(linux-image-[0-9].*\)/\1/p' | head -1)
  tmp=$(mktemp -d)
  chmod 777 "$tmp"
  echo "Unpacking $kpkg into $GUEST_KERNEL"
  (cd "$tmp" && $SUDO apt-get download -q "$kpkg") && $SUDO mkdir -p "$GUEST_KERNEL" &&
    $SUDO dpkg-deb -x "$tmp"/*.deb "$GUEST_KERNEL"
  rm -rf "$tmp"
fi
