// The uio_pci_generic backend against a fake sysfs tree: the register window is a
// file, configuration space a file, /dev/uioN a FIFO the test writes interrupts to.
// (The real adapter is driven in the QEMU guest tests.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vexa/zephra/hw_pci.h"
#include "vexa/zephra/hw_uio.h"
#include "vexa/zephra/zephra.h"

namespace fs = std::filesystem;
using namespace vexa::zephra;

namespace {

constexpr char kAddress[] = "0000:00:03.0";
constexpr uint32_t kWindow = 128 * 1024;

template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 1000; ++i) {  // up to 10 s: other jobs share the machine
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Makes `pages` 2 MiB hugepages free for one test by growing the kernel's pool
// (root only), and shrinks it back afterwards unless someone changed it meanwhile.
class HugepageReservation {
 public:
  explicit HugepageReservation(long pages) {
    const long free = Meminfo("HugePages_Free:");
    before_ = Read();
    if (free < 0 || free >= pages || before_ < 0 || geteuid() != 0) return;
    const long want = before_ + (pages - free);
    if (Write(want)) set_ = Read();  // the kernel may find fewer pages than asked
  }
  ~HugepageReservation() {
    if (set_ >= 0 && Read() == set_) Write(before_);
  }
  HugepageReservation(const HugepageReservation&) = delete;
  HugepageReservation& operator=(const HugepageReservation&) = delete;

 private:
  static constexpr const char* kPool = "/proc/sys/vm/nr_hugepages";
  static long Read() {
    std::ifstream f(kPool);
    long v = -1;
    return f >> v ? v : -1;
  }
  static bool Write(long v) {
    std::ofstream f(kPool);
    return static_cast<bool>(f << v << "\n" << std::flush);
  }
  static long Meminfo(const std::string& key) {
    std::ifstream f("/proc/meminfo");
    for (std::string k; f >> k;) {
      long v = -1;
      if (k == key) return f >> v ? v : -1;
    }
    return -1;
  }
  long before_ = -1;
  long set_ = -1;
};

class FakeUio : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uio-backend-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dev_ = root_ + "/sys/bus/pci/devices/" + kAddress;
    fs::create_directories(dev_ + "/uio/uio7");
    fs::create_directories(root_ + "/dev");
    Write(dev_ + "/vendor", "0x8086\n");
    Write(dev_ + "/device", "0x100e\n");
    std::ofstream(dev_ + "/resource0").close();
    fs::resize_file(dev_ + "/resource0", kWindow);
    std::string config(256, '\0');
    config[4] = 0x00;
    config[5] = 0x04;  // command: INTx disabled, no bus mastering yet
    Write(dev_ + "/config", config);
    ASSERT_EQ(mkfifo((root_ + "/dev/uio7").c_str(), 0600), 0);
    // Held open for writing, so the backend's open for reading does not block.
    fifo_ = open((root_ + "/dev/uio7").c_str(), O_RDWR);
    ASSERT_GE(fifo_, 0);
    options_.sysfsRoot = root_ + "/sys";
    options_.devRoot = root_ + "/dev";
  }
  void TearDown() override {
    if (fifo_ >= 0) close(fifo_);
    fs::remove_all(root_);
  }
  static void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  uint16_t Command() {
    uint16_t cmd = 0;
    const int fd = open((dev_ + "/config").c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &cmd, 2, 4), 2);
    close(fd);
    return cmd;
  }
  void SetCommand(uint16_t cmd) {
    const int fd = open((dev_ + "/config").c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, &cmd, 2, 4), 2);
    close(fd);
  }
  uint32_t FileWord(uint32_t offset) {
    uint32_t v = 0;
    const int fd = open((dev_ + "/resource0").c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &v, 4, offset), 4);
    close(fd);
    return v;
  }

  std::string root_, dev_;
  int fifo_ = -1;
  UioOptions options_;
};

TEST_F(FakeUio, WindowBoundsAndBusMastering) {
  std::string error;
  auto hw = OpenUioAdapter(kAddress, &error, options_);
  ASSERT_TRUE(hw) << error;
  EXPECT_STREQ(hw->Kind(), "uio");
  EXPECT_EQ(hw->VendorId(), 0x8086);
  EXPECT_EQ(hw->DeviceId(), 0x100E);
  EXPECT_EQ(hw->WindowSize(), kWindow);
  // Memory decoding and bus mastering on, INTx let through.
  EXPECT_EQ(Command() & 0x406, 0x6);

  hw->Write32(0x2818, 0x7FF);
  hw->Write32(kWindow - 4, 0xA5A5A5A5);
  EXPECT_EQ(FileWord(0x2818), 0x7FFu);
  EXPECT_EQ(hw->Read32(0x2818), 0x7FFu);
  EXPECT_EQ(FileWord(kWindow - 4), 0xA5A5A5A5u);
  for (uint32_t bad : {kWindow, kWindow - 2, 0x2819u, 0xFFFFFFFCu}) {
    SCOPED_TRACE(bad);
    hw->Write32(bad, 1);  // ignored, never a fault
    EXPECT_EQ(hw->Read32(bad), 0xFFFFFFFFu);
  }
  EXPECT_EQ(FileWord(0x2818), 0x7FFu);
}

TEST_F(FakeUio, InterruptCallsTheRoutineAndReArms) {
  std::string error;
  auto hw = OpenUioAdapter(kAddress, &error, options_);
  ASSERT_TRUE(hw) << error;
  std::atomic<int> calls{0};
  ASSERT_TRUE(hw->ConnectInterrupt(
      [&] {
        ++calls;
        return true;
      },
      &error))
      << error;
  for (int i = 1; i <= 3; ++i) {
    SetCommand(static_cast<uint16_t>(Command() | 0x400));  // masked, as the kernel's handler leaves it
    const uint32_t count = static_cast<uint32_t>(i);
    ASSERT_EQ(write(fifo_, &count, 4), 4);
    ASSERT_TRUE(WaitFor([&] { return calls.load() == i && (Command() & 0x400) == 0; }))
        << "call " << i << ": calls " << calls.load() << ", command " << std::hex << Command();
  }
  hw->DisconnectInterrupt();
  const uint32_t late = 9;
  ASSERT_EQ(write(fifo_, &late, 4), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 3);  // no call after disconnect returned
}

TEST_F(FakeUio, Refusals) {
  std::string error;
  EXPECT_FALSE(OpenUioAdapter("../../etc", &error, options_));
  EXPECT_NE(error.find("not a PCI address"), std::string::npos) << error;
  EXPECT_FALSE(OpenUioAdapter("0000:00:04.0", &error, options_));
  EXPECT_NE(error.find("no PCI device"), std::string::npos) << error;

  Write(dev_ + "/device", "0x10d3\n");
  EXPECT_FALSE(OpenUioAdapter(kAddress, &error, options_));
  EXPECT_NE(error.find("not a supported"), std::string::npos) << error;
  Write(dev_ + "/device", "0x100e\n");

  fs::resize_file(dev_ + "/resource0", 4096);
  EXPECT_FALSE(OpenUioAdapter(kAddress, &error, options_));
  EXPECT_NE(error.find("unexpected size"), std::string::npos) << error;
  fs::resize_file(dev_ + "/resource0", kWindow);

  fs::remove_all(dev_ + "/uio");
  EXPECT_FALSE(OpenUioAdapter(kAddress, &error, options_));
  EXPECT_NE(error.find("not bound to uio_pci_generic"), std::string::npos) << error;
}

TEST_F(FakeUio, DeviceMemoryIsPhysicallyContiguousOrRefused) {
  const HugepageReservation pool(1);  // the test's one hugepage, given back at its end
  std::string error;
  auto hw = OpenUioAdapter(kAddress, &error, options_);
  ASSERT_TRUE(hw) << error;
  DmaBlock big;
  EXPECT_FALSE(hw->AllocateDma(3u << 20, &big, &error));  // no IOMMU: nothing above one hugepage
  EXPECT_NE(error.find("2 MiB"), std::string::npos) << error;
  DmaBlock a, b;
  if (!hw->AllocateDma(16384, &a, &error)) {
    // Machines without free hugepages (or without CAP_SYS_ADMIN for pagemap) get a reason.
    EXPECT_TRUE(error.find("hugepage") != std::string::npos || error.find("pagemap") != std::string::npos ||
                error.find("physical address") != std::string::npos)
        << error;
    GTEST_SKIP() << "no device memory here: " << error;
  }
  ASSERT_TRUE(hw->AllocateDma(4096, &b, &error)) << error;
  EXPECT_EQ(a.bus % 4096, 0u);
  EXPECT_EQ(b.bus, a.bus + 16384);  // carved from the same hugepage
  EXPECT_EQ(a.cpu[0] | a.cpu[16383] | b.cpu[4095], 0);
  hw->FreeDma(&a);
  EXPECT_FALSE(a);
  hw->FreeDma(&b);
}

TEST_F(FakeUio, BoundAdaptersGetTheEngineOnce) {
  // One supported adapter bound to uio_pci_generic, one unsupported one bound to it too.
  fs::create_directories(root_ + "/sys/bus/pci/drivers/uio_pci_generic");
  fs::create_directory_symlink("../../../bus/pci/drivers/uio_pci_generic", dev_ + "/driver");
  const std::string other = root_ + "/sys/bus/pci/devices/0000:00:05.0";
  fs::create_directories(other);
  Write(other + "/vendor", "0x8086\n");
  Write(other + "/device", "0x10d3\n");
  fs::create_directory_symlink("../../../bus/pci/drivers/uio_pci_generic", other + "/driver");

  PciScanOptions o;
  o.sysfsRoot = root_ + "/sys";
  o.devRoot = root_ + "/dev";
  std::vector<std::string> errors;
  ASSERT_EQ(StartBoundAdapters(o, &errors), 1) << (errors.empty() ? "" : errors.front());
  EXPECT_TRUE(errors.empty()) << errors.front();  // the unsupported one is passed over quietly
  EXPECT_EQ(StartBoundAdapters(o, &errors), 0);   // already running
  Adapter* a = nullptr;
  for (int n = 0; n < 10 && !a; ++n) a = FindAdapter(n);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(AdapterDeviceName(a).rfind("\\\\.\\Zephra", 0), 0u) << AdapterDeviceName(a);
  RemoveAdapter(a);
}

}  // namespace
