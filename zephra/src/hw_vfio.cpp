// vfio-pci backend: container + group + device file descriptors, BAR 0 mapped
// through its region, DMA through VFIO_IOMMU_MAP_DMA, INTx through an eventfd that
// is unmasked again after each interrupt (the 8254x has no MSI).
#include "vexa/zephra/hw_vfio.h"

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "hw_pci_common.h"

namespace vexa::zephra {
namespace {

// Every bus address handed out lies below this 4 GiB bound.
constexpr uint64_t kIovaLimit = 1ull << 32;

class VfioAdapter final : public pci::MappedPciAdapter {
 public:
  // The interrupt eventfd closes before the device, the device before its group, and the group
  // before the container.
  ~VfioAdapter() override {
    Release();  // unmaps every chunk from the IOMMU while the container is open
    for (int fd : {irqFd_, deviceFd_, group_, container_})
      if (fd >= 0) close(fd);
  }

  // Steps run in order: open the container and check its API; open the group named by the
  // iommu_group link and check it is viable; attach the group, then set the IOMMU type; get the
  // device; read ids through the config region; map BAR 0; enable bus mastering; create the pool.
  // IO addresses start at iovaBase.
  bool Open(const std::string& address, const VfioOptions& o, std::string* error) {
    address_ = address;
    nextIova_ = o.iovaBase;
    container_ = open((o.devRoot + "/vfio/vfio").c_str(), O_RDWR | O_CLOEXEC);
    if (container_ < 0) return Fail(error, std::string("cannot open /dev/vfio/vfio: ") + std::strerror(errno));
    if (ioctl(container_, VFIO_GET_API_VERSION) != VFIO_API_VERSION ||
        ioctl(container_, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU) != 1)
      return Fail(error, "this kernel's VFIO offers no type-1 IOMMU");

    char link[PATH_MAX];
    const std::string groupLink = o.sysfsRoot + "/bus/pci/devices/" + address + "/iommu_group";
    // The group number is the last component of the link, the same way BoundDriver reads a driver
    // name.
    const ssize_t n = readlink(groupLink.c_str(), link, sizeof link - 1);
    if (n <= 0) return Fail(error, "adapter " + address + " has no IOMMU group (is the IOMMU on?)");
    link[n] = '\0';
    const char* group = std::strrchr(link, '/');
    group = group ? group + 1 : link;
    group_ = open((o.devRoot + "/vfio/" + group).c_str(), O_RDWR | O_CLOEXEC);
    if (group_ < 0)
      return Fail(error, "cannot open /dev/vfio/" + std::string(group) + ": " + std::strerror(errno) +
                             " (is the adapter bound to vfio-pci?)");
    vfio_group_status status{};
    status.argsz = sizeof status;
    if (ioctl(group_, VFIO_GROUP_GET_STATUS, &status) != 0 || (status.flags & VFIO_GROUP_FLAGS_VIABLE) == 0)
      return Fail(error, "IOMMU group " + std::string(group) + " is not viable (bind all its devices to vfio-pci)");
    // VFIO requires a group in the container before an IOMMU type can be set on it.
    if (ioctl(group_, VFIO_GROUP_SET_CONTAINER, &container_) != 0 ||
        ioctl(container_, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0)
      return Fail(error, std::string("cannot set up the IOMMU container: ") + std::strerror(errno));
    deviceFd_ = ioctl(group_, VFIO_GROUP_GET_DEVICE_FD, address.c_str());
    if (deviceFd_ < 0) return Fail(error, "cannot get the VFIO device " + address + ": " + std::strerror(errno));

    vfio_region_info cfg{};
    cfg.argsz = sizeof cfg;
    cfg.index = VFIO_PCI_CONFIG_REGION_INDEX;
    if (ioctl(deviceFd_, VFIO_DEVICE_GET_REGION_INFO, &cfg) != 0) return Fail(error, "no PCI configuration region");
    // configBase_ is where configuration space lies within deviceFd_; every config access adds it.
    configBase_ = static_cast<off_t>(cfg.offset);
    if (!pci::ConfigRead(deviceFd_, configBase_, 0, &vendor_, 2) ||
        !pci::ConfigRead(deviceFd_, configBase_, 2, &device_, 2))
      return Fail(error, "cannot read the PCI ids");
    if (!IsSupportedAdapter(vendor_, device_)) return Fail(error, "adapter " + address + " is not a supported 8254x");

    vfio_region_info bar{};
    bar.argsz = sizeof bar;
    bar.index = VFIO_PCI_BAR0_REGION_INDEX;
    // The region must allow mmap; otherwise the window could not be mapped.
    if (ioctl(deviceFd_, VFIO_DEVICE_GET_REGION_INFO, &bar) != 0 || (bar.flags & VFIO_REGION_INFO_FLAG_MMAP) == 0 ||
        !MapWindow(deviceFd_, static_cast<off_t>(bar.offset), bar.size, error))
      return Fail(error, "BAR 0 of " + address + " cannot be mapped" + (error->empty() ? "" : ": " + *error));
    if (!pci::EnableBusMaster(deviceFd_, configBase_, error)) return false;

    // The IOMMU makes each chunk contiguous in IO space, so ordinary pages suffice. The callbacks
    // capture this, so the pool must be gone before the container closes, which Release does
    // first.
    pool_ = std::make_unique<pci::PinnedPool>(
        /*needContiguous=*/false, [this](pci::Chunk* c, std::string* err) { return MapChunk(c, err); },
        [this](const pci::Chunk& c) { UnmapChunk(c); });
    return true;
  }

  const char* Kind() const override { return "vfio"; }

  // Routes INTx to a new eventfd and starts the thread on it, reading 8 bytes each time. VFIO
  // masks INTx on each interrupt, so the re-arm sends ACTION_UNMASK.
  bool ConnectInterrupt(InterruptRoutine routine, std::string* error) override {
    DisconnectInterrupt();
    irqFd_ = eventfd(0, EFD_CLOEXEC);
    if (irqFd_ < 0) return Fail(error, std::string("eventfd: ") + std::strerror(errno));
    if (!SetIrq(VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER, irqFd_))
      return Fail(error, std::string("cannot route INTx to an eventfd: ") + std::strerror(errno));
    return irq_.Start(
        irqFd_, sizeof(uint64_t), std::move(routine),
        [this] { SetIrq(VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK, -1); }, error);
  }
  void DisconnectInterrupt() override {
    irq_.Stop();
    if (irqFd_ >= 0) {
      // A TRIGGER with count 0 and no data removes the eventfd from the interrupt.
      SetIrq(VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, -1, /*count=*/0);  // detach the eventfd
      close(irqFd_);
    }
    irqFd_ = -1;
  }

 private:
  // The buffer holds the header plus one int32 descriptor. argsz covers that descriptor only when
  // DATA_EVENTFD is set, as for the trigger in ConnectInterrupt; unmask and detach pass no data.
  bool SetIrq(uint32_t flags, int fd, uint32_t count = 1) {
    alignas(vfio_irq_set) char buf[sizeof(vfio_irq_set) + sizeof(int32_t)] = {};
    auto* s = reinterpret_cast<vfio_irq_set*>(buf);
    s->argsz = (flags & VFIO_IRQ_SET_DATA_EVENTFD) ? sizeof buf : sizeof(vfio_irq_set);
    s->flags = flags;
    s->index = VFIO_PCI_INTX_IRQ_INDEX;
    s->start = 0;
    s->count = count;
    if (flags & VFIO_IRQ_SET_DATA_EVENTFD) std::memcpy(s->data, &fd, sizeof fd);
    return ioctl(deviceFd_, VFIO_DEVICE_SET_IRQS, s) == 0;
  }

  // Gives each chunk the next IO addresses in order. With iovaBase 0x10000000, a 2 MiB chunk gets
  // bus 0x10000000 and moves nextIova_ to 0x10200000. Addresses are not reused after an unmap.
  bool MapChunk(pci::Chunk* c, std::string* error) {
    if (nextIova_ + c->size > kIovaLimit) return Fail(error, "IO virtual address space below 4 GiB used up");
    vfio_iommu_type1_dma_map m{};
    m.argsz = sizeof m;
    m.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
    m.vaddr = reinterpret_cast<uintptr_t>(c->cpu);
    m.iova = nextIova_;
    m.size = c->size;
    if (ioctl(container_, VFIO_IOMMU_MAP_DMA, &m) != 0)
      return Fail(error, std::string("cannot map device memory into the IOMMU: ") + std::strerror(errno));
    c->bus = nextIova_;
    nextIova_ += c->size;
    return true;
  }
  // The ioctl result is not checked; the chunk is released either way.
  void UnmapChunk(const pci::Chunk& c) {
    vfio_iommu_type1_dma_unmap u{};
    u.argsz = sizeof u;
    u.iova = c.bus;
    u.size = c.size;
    ioctl(container_, VFIO_IOMMU_UNMAP_DMA, &u);
  }

  int container_ = -1, group_ = -1, deviceFd_ = -1, irqFd_ = -1;
  off_t configBase_ = 0;
  uint64_t nextIova_ = 0;
};

}  // namespace

std::unique_ptr<HardwareAccess> OpenVfioAdapter(const std::string& pciAddress, std::string* error,
                                                const VfioOptions& options) {
  if (!pci::ValidPciAddress(pciAddress)) {
    *error = "'" + pciAddress + "' is not a PCI address (0000:00:03.0)";
    return nullptr;
  }
  auto a = std::make_unique<VfioAdapter>();
  if (!a->Open(pciAddress, options, error)) return nullptr;
  return a;
}

}  // namespace vexa::zephra
