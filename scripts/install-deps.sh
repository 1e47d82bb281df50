#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent:
# apt is only asked when something is missing.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config g++ g++-multilib clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev zlib1g-dev iproute2 procps
      libcli11-dev nlohmann-json3-dev liblog4cpp5-dev qt6-base-dev libsdbus-c++-dev dbus)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi
