# Guest side, one boot per mode (BDF and MODE come from /init):
# 1. zephrasetup hands the emulated 82540EM to the mode's driver, refuses what it
#    must, gives the adapter back and takes it again;
# 2. the mode's NIC backend drives the adapter against the host's tap_peer;
# 3. the NIC engine runs it, GVCP through the user library's sockets reaches the
#    simulated camera on the host.
Z=@zephrasetup_tool@
[ "$MODE" = vfio ] && DRV=vfio-pci || DRV=uio_pci_generic
ID='PCI\VEN_8086&DEV_100E'
bound() { d=$(readlink /sys/bus/pci/devices/$BDF/driver) && echo "${d##*/}"; }
step() { echo "guest: $*"; }

$Z --help | grep -q uio_pci_generic || exit 10
$Z list
$Z available "$ID"; [ $? = 11 ] || exit 11
$Z available 'PCI\VEN_8086&DEV_10D3'; [ $? = 12 ] || exit 12
$Z install --driver $DRV 'PCI\VEN_8086&DEV_10D3' 2>err; [ $? = 4 ] || exit 13
grep -q "names no supported adapter" err || exit 14
step "install on $BDF through $DRV"
$Z install --driver $DRV "$ID" || exit 15
[ "$(bound)" = $DRV ] || exit 16
if [ $MODE = uio ]; then ls /sys/bus/pci/devices/$BDF/uio/ | grep -q uio || exit 17
else ls /dev/vfio/$(basename "$(readlink /sys/bus/pci/devices/$BDF/iommu_group)") || exit 17; fi
$Z installed $DRV; [ $? = 13 ] || exit 18
step "uninstall"
$Z uninstall || exit 19
[ -z "$(bound)" ] || exit 20   # the guest has no kernel e1000 driver: the adapter is left unbound
$Z uninstall; [ $? = 10 ] || exit 21
$Z installed $DRV; [ $? = 14 ] || exit 22
step "install every supported adapter"
$Z install --driver $DRV || exit 23
[ "$(bound)" = $DRV ] || exit 24
$Z list --supported
step "NIC backend"
@guest_nic@ $MODE $BDF || exit 30
step "engine and sockets"
@guest_control@ $MODE $BDF
