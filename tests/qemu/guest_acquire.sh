# Guest side of the acquisition test (BDF and MODE come from /init): the engine runs
# the emulated 82540EM through the mode's backend, the application acquires from
# the simulated camera on the host end of the TAP link, which loses packets.
[ "$MODE" = vfio ] && DRV=vfio-pci || DRV=uio_pci_generic
@zephrasetup_tool@ install --driver $DRV 'PCI\VEN_8086&DEV_100E' || exit 10
export VEXA_CONFIG_DIR=/tmp/vexa HOME=/tmp
# The tool, as a user runs it (once, the backend makes no difference to it): the
# dedicated-NIC interface comes after the filter ones and the camera behind it is
# found; the bindings view names its adapter.
if [ "$MODE" = uio ]; then
  ip link set lo up  # the filter engine serves lo: one filter interface to come first
  @vexa-tool@ list >/tmp/list.txt 2>&1
  cat /tmp/list.txt
  awk '/^Interface /{cur=$0; if (cur ~ /: Zephra I\\Adapter 0/) z=1; else if (z) late=1; else if (cur ~ /: Filter\\/) f=1; next}
       cur ~ /Zephra I/ && /vexa-sim/ {found=1}
       END {exit !(f && z && found && !late)}' /tmp/list.txt ||
    { echo "vexa-tool list: no camera on Zephra I\\Adapter 0 after the filter interfaces"; exit 11; }
  @vexa-tool@ bindings >/tmp/bindings.txt 2>&1
  cat /tmp/bindings.txt
  grep -q "^Zephra I\\\\Adapter 0 *$BDF *8086:100e *$DRV *up *ok" /tmp/bindings.txt ||
    { echo "vexa-tool bindings: adapter $BDF not shown as running"; exit 12; }
fi
@guest_acquire@ $MODE $BDF 320 240 50 --expect-resends
