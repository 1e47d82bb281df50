# Guest side of the acquisition test (BDF and MODE come from /init): the engine runs
# the emulated 82540EM through the mode's backend, the application acquires from
# the simulated camera on the host end of the TAP link, which loses packets.
[ "$MODE" = vfio ] && DRV=vfio-pci || DRV=uio_pci_generic
@zephrasetup_tool@ install --driver $DRV 'PCI\VEN_8086&DEV_100E' || exit 10
export VEXA_CONFIG_DIR=/tmp/vexa HOME=/tmp
@guest_acquire@ $MODE $BDF 320 240 50 --expect-resends
