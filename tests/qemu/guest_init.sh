#!/bin/busybox sh
# /init of the test guest: mounts the kernel's file systems, loads the modules the
# mode needs, runs /guest.sh and reports its exit status through isa-debug-exit.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
MODE=$(cat /mode)
BDF=
for d in /sys/bus/pci/devices/*; do
  [ "$(cat "$d/vendor"):$(cat "$d/device")" = "0x8086:0x100e" ] && BDF=${d##*/}
done
export BDF MODE
echo 48 >/proc/sys/vm/nr_hugepages
case $MODE in
  uio) MODS="uio uio_pci_generic" ;;
  vfio) MODS="vfio vfio_iommu_type1 irqbypass vfio_virqfd vfio-pci-core vfio-pci" ;;
  *) MODS="" ;;
esac
for m in $MODS; do
  [ -e /lib/modules/$m.ko ] && insmod /lib/modules/$m.ko
done
echo "init: e1000 at ${BDF:-nowhere}, mode $MODE, up at $(cut -d' ' -f1 /proc/uptime) s"
sh /guest.sh
RC=$?
echo "init: guest.sh exit $RC at $(cut -d' ' -f1 /proc/uptime) s"
# isa-debug-exit at port 0xf4: QEMU exits with (value << 1) | 1.
/bin/guest-exit $RC
poweroff -f
