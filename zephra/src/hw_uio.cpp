// uio_pci_generic backend. uio_pci_generic masks INTx (PCI command bit 10) in its
// own handler and has no unmask through write() on /dev/uioN (ENOSYS), so the
// interrupt is re-armed by clearing that bit through the sysfs config file.
#include "vexa/zephra/hw_uio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hw_pci_common.h"

namespace vexa::zephra {
namespace {

// Maps registers from sysfs resource0, keeps the sysfs config file open for the command register,
// and reads interrupts from /dev/uioN. Memory comes from hugepages whose physical addresses are
// read from pagemap.
class UioAdapter final : public pci::MappedPciAdapter {
 public:
  // Release runs first, while configFd_ is still open, because the interrupt thread's re-arm
  // writes through it.
  ~UioAdapter() override {
    Release();
    for (int fd : {irqFd_, configFd_})
      if (fd >= 0) close(fd);
  }

  // Runs in this order: ids, support check, register window, config file and bus master, uio name,
  // pool. On failure it returns false with error set; what was opened is freed by the destructor.
  bool Open(const std::string& address, const UioOptions& o, std::string* error) {
    address_ = address;
    const std::string dev = o.sysfsRoot + "/bus/pci/devices/" + address;
    if (!ReadId(dev + "/vendor", &vendor_) || !ReadId(dev + "/device", &device_))
      return Fail(error, "no PCI device " + address);
    if (!IsSupportedAdapter(vendor_, device_)) return Fail(error, "adapter " + address + " is not a supported 8254x");

    const std::string res = dev + "/resource0";
    const int rfd = open(res.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (rfd < 0) return Fail(error, "cannot open " + res + ": " + std::strerror(errno));
    struct stat st {};
    // The window size is the file size of resource0. rfd can be closed at once because the mapping
    // stays valid without it.
    const bool mapped = fstat(rfd, &st) == 0 && MapWindow(rfd, 0, static_cast<uint64_t>(st.st_size), error);
    close(rfd);
    if (!mapped) return false;

    const std::string cfg = dev + "/config";
    configFd_ = open(cfg.c_str(), O_RDWR | O_CLOEXEC);
    if (configFd_ < 0) return Fail(error, "cannot open " + cfg + ": " + std::strerror(errno));
    if (!pci::EnableBusMaster(configFd_, 0, error)) return false;

    // uio_pci_generic names its device in the adapter's uio folder.
    std::string uio;
    if (DIR* d = opendir((dev + "/uio").c_str())) {
      while (const dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "uio", 3) == 0 && std::strlen(e->d_name) < 16) uio = e->d_name;
      closedir(d);
    }
    if (uio.empty()) return Fail(error, "adapter " + address + " is not bound to uio_pci_generic");
    uioPath_ = o.devRoot + "/" + uio;

    // The pool gets no unmap function: a physical address from pagemap needs nothing undone.
    pool_ = std::make_unique<pci::PinnedPool>(
        /*needContiguous=*/true,
        [](pci::Chunk* c, std::string* err) { return pci::PhysicalAddress(c->cpu, &c->bus, err); }, nullptr);
    return true;
  }

  const char* Kind() const override { return "uio"; }
  // Physical addresses may lie anywhere.
  bool Dma64() const override { return true; }

  // Reopens the uio device each time. It clears the mask once before the thread starts, so an
  // interrupt masked earlier is let through. Each read returns a 4-byte count.
  bool ConnectInterrupt(InterruptRoutine routine, std::string* error) override {
    DisconnectInterrupt();
    irqFd_ = open(uioPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (irqFd_ < 0) return Fail(error, "cannot open " + uioPath_ + ": " + std::strerror(errno));
    Unmask();
    return irq_.Start(
        irqFd_, sizeof(uint32_t), std::move(routine), [this] { Unmask(); }, error);
  }
  // The thread stops before the descriptor closes, so Run never polls a closed descriptor.
  void DisconnectInterrupt() override {
    irq_.Stop();
    if (irqFd_ >= 0) close(irqFd_);
    irqFd_ = -1;
  }

 private:
  // Parses a sysfs id such as "0x8086" as hex; strtoul accepts the 0x prefix. An unreadable or
  // empty file gives 0x10000 and so false.
  static bool ReadId(const std::string& path, uint16_t* out) {
    char buf[16] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    char* end = nullptr;
    const unsigned long v = n > 0 ? std::strtoul(buf, &end, 16) : 0x10000;
    if (v > 0xFFFF) return false;
    *out = static_cast<uint16_t>(v);
    return true;
  }
  // Clears only bit 10 of the command register. Failures are ignored; the idle poll in Run calls
  // it again.
  void Unmask() {
    uint16_t cmd = 0;
    if (!pci::ConfigRead(configFd_, 0, 4, &cmd, sizeof cmd)) return;
    cmd = static_cast<uint16_t>(cmd & ~pci::kCommandIntxDisable);
    pci::ConfigWrite(configFd_, 0, 4, &cmd, sizeof cmd);
  }

  std::string uioPath_;
  int configFd_ = -1, irqFd_ = -1;
};

}  // namespace

std::unique_ptr<HardwareAccess> OpenUioAdapter(const std::string& pciAddress, std::string* error,
                                               const UioOptions& options) {
  if (!pci::ValidPciAddress(pciAddress)) {
    *error = "'" + pciAddress + "' is not a PCI address (0000:00:03.0)";
    return nullptr;
  }
  auto a = std::make_unique<UioAdapter>();
  if (!a->Open(pciAddress, options, error)) return nullptr;
  return a;
}

}  // namespace vexa::zephra
