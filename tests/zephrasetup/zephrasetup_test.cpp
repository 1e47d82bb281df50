// The installer against a fake sysfs tree: which attribute files it writes, in
// which order of effect, and the result codes of each export.
#include "vexa/zephrasetup/zephrasetup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Widens each byte of an ASCII string to one UTF-16 unit, giving the 16-bit text that
// ZephraSetupInstall, ZephraSetupUninstall and the queries take.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// The pointer is valid only while s lives; a W(...) temporary passed here stays alive until the
// end of the full call expression, which is how every use below relies on it.
const uint16_t* P(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// Each test gets a fresh sysfs-shaped tree in a temporary directory, with the library pointed at
// it, plus a second temporary directory exported as VEXA_CONFIG_DIR.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/zephrasetup-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Known drivers get empty bind, unbind and new_id files, and drivers_probe and rescan start
    // empty, so an empty read means the library never wrote there.
    for (const char* d : {"e1000", "uio_pci_generic", "vfio-pci", "igb"}) AddDriver(d);
    Touch("bus/pci/drivers_probe");
    Touch("bus/pci/rescan");
    // The root must be set before any export runs; TearDown clears it again before the tree is
    // deleted.
    ZephraSetupSetSysfsRoot(root_.c_str());
    char cfg[] = "/tmp/zephrasetup-store.XXXXXX";
    ASSERT_NE(mkdtemp(cfg), nullptr);
    store_ = cfg;
    // Overwrite is 1 so each test uses its own store even when the variable is already set.
    setenv("VEXA_CONFIG_DIR", store_.c_str(), 1);
  }
  void TearDown() override {
    ZephraSetupSetSysfsRoot(nullptr);
    fs::remove_all(root_);
    fs::remove_all(store_);
  }
  void Touch(const std::string& rel, const std::string& content = "") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    // The stream truncates, so calling Touch on an existing file replaces its content; parent
    // directories are created first.
    std::ofstream(root_ + "/" + rel) << content;
  }
  // Returns the whole file as written, so a test compares exact text, including whether a trailing
  // newline is present.
  std::string Read(const std::string& rel) {
    std::ifstream f(root_ + "/" + rel);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void AddDriver(const std::string& name) {
    for (const char* f : {"bind", "unbind", "new_id"}) Touch("bus/pci/drivers/" + name + "/" + f);
  }
  // A device folder as the kernel shows it; `driver` "" for none.
  void AddDevice(const std::string& addr, const std::string& dev, const std::string& driver, bool iommu = false,
                 const std::string& upIf = "", const std::string& cls = "0x020000", bool override = true) {
    // Attributes end in a newline as the kernel prints them, and "(null)\n" is the kernel's text
    // for no override; passing override=false leaves the file out entirely.
    const std::string d = "bus/pci/devices/" + addr;
    Touch(d + "/vendor", "0x8086\n");
    Touch(d + "/device", dev + "\n");
    Touch(d + "/subsystem_vendor", "0x8086\n");
    Touch(d + "/subsystem_device", "0x001e\n");
    Touch(d + "/revision", "0x03\n");
    Touch(d + "/class", cls + "\n");
    if (override) Touch(d + "/driver_override", "(null)\n");
    // The driver link is made only for a bound device; the tests expect unbind to be written under
    // the driver this link names.
    if (!driver.empty())
      fs::create_directory_symlink("../../../bus/pci/drivers/" + driver, root_ + "/" + d + "/driver");
    if (iommu) {
      // Every device with iommu set shares group 3.
      fs::create_directories(root_ + "/kernel/iommu_groups/3");
      fs::create_directory_symlink("../../../kernel/iommu_groups/3", root_ + "/" + d + "/iommu_group");
    }
    // Flags 0x1003 include IFF_UP (bit 0), so the adapter counts as having a network interface
    // that is up.
    if (!upIf.empty()) Touch(d + "/net/" + upIf + "/flags", "0x1003\n");
  }
  std::string root_, store_;
};

// 03.0 is bound, so it gets an override, an unbind and a probe; 04.0 is unbound, so it gets only
// the override and the probe; 05.0 (device 0x10d3) is not supported and keeps "(null)\n". The
// override is written without a newline.
TEST_F(FakeSysfs, InstallMovesMatchingAdaptersThroughOverrideUnbindProbe) {
  AddDevice("0000:00:03.0", "0x100e", "e1000");
  AddDevice("0000:00:04.0", "0x100e", "");
  AddDevice("0000:00:05.0", "0x10d3", "e1000");  // not supported, not matched
  EXPECT_EQ(ZephraSetupInstall(P(W("uio_pci_generic")), P(W("PCI\\VEN_8086&DEV_100E"))), ZEPHRASETUP_OK)
      << ZephraSetupLastMessage();
  EXPECT_EQ(Read("bus/pci/devices/0000:00:03.0/driver_override"), "uio_pci_generic");
  EXPECT_EQ(Read("bus/pci/devices/0000:00:04.0/driver_override"), "uio_pci_generic");
  EXPECT_EQ(Read("bus/pci/devices/0000:00:05.0/driver_override"), "(null)\n");
  EXPECT_EQ(Read("bus/pci/drivers/e1000/unbind"), "0000:00:03.0");  // only the bound one is unbound
  EXPECT_EQ(Read("bus/pci/drivers_probe"), "0000:00:04.0");         // last probed
}

// Without a driver_override file, the installer teaches the driver the ID through new_id as
// lowercase hex with no 0x, so 0x8086 and 0x107C are written as "8086 107c".
TEST_F(FakeSysfs, InstallWithoutOverrideTeachesTheDriverTheId) {
  AddDevice("0000:00:03.0", "0x107c", "", false, "", "0x020000", /*override=*/false);
  EXPECT_EQ(ZephraSetupInstallEx("uio_pci_generic", "PCI\\VEN_8086&DEV_107C", 0), ZEPHRASETUP_OK);
  EXPECT_EQ(Read("bus/pci/drivers/uio_pci_generic/new_id"), "8086 107c");
}

// The driver name is checked first, so a hardware ID passed as the driver is an unknown driver.
// Next, the ID must name a supported device. Only then does the state of the present adapters
// count: with the last argument 0, an interface that is up refuses the install.
TEST_F(FakeSysfs, InstallRefusals) {
  AddDevice("0000:00:03.0", "0x100e", "e1000", /*iommu=*/false, /*upIf=*/"eth0");
  AddDevice("0000:00:05.0", "0x10d3", "e1000");
  struct Case {
    const char* driver;
    const char* id;
    uint32_t code;
    const char* says;
  } cases[] = {
      {"e1000e", "PCI\\VEN_8086&DEV_100E", ZEPHRASETUP_ERR_DRIVER, "unknown driver"},
      {"PCI\\VEN_8086", "PCI\\VEN_8086", ZEPHRASETUP_ERR_DRIVER, "unknown driver"},
      {"uio_pci_generic", "PCI\\VEN_8086", ZEPHRASETUP_ERR_HARDWARE_ID, "names no supported adapter"},
      {"uio_pci_generic", "PCI\\VEN_8086&DEV_10D3", ZEPHRASETUP_ERR_HARDWARE_ID, "names no supported adapter"},
      {"uio_pci_generic", "0000:00:05.0", ZEPHRASETUP_ERR_HARDWARE_ID, "is not supported"},
      {"uio_pci_generic", "PCI\\VEN_8086&DEV_100E", ZEPHRASETUP_ERR_UPDATE, "eth0 up"},
      {"vfio-pci", "0000:00:03.0", ZEPHRASETUP_ERR_UPDATE, "eth0 up"},
      {"uio_pci_generic", "PCI\\VEN_8086&DEV_1079", ZEPHRASETUP_ERR_UPDATE, "no present adapter"},
  };
  // SCOPED_TRACE labels each failure with the driver and ID of its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " " + c.id);
    EXPECT_EQ(ZephraSetupInstallEx(c.driver, c.id, 0), c.code);
    EXPECT_NE(std::string(ZephraSetupLastMessage()).find(c.says), std::string::npos) << ZephraSetupLastMessage();
  }
  // Nothing was touched by any refusal.
  EXPECT_EQ(Read("bus/pci/devices/0000:00:03.0/driver_override"), "(null)\n");
  // An empty unbind file shows that none of the refusals wrote anything.
  EXPECT_EQ(Read("bus/pci/drivers/e1000/unbind"), "");
  // vfio-pci needs an IOMMU group even when forced.
  EXPECT_EQ(ZephraSetupInstallEx("vfio-pci", "0000:00:03.0", 1), ZEPHRASETUP_ERR_UPDATE);
  EXPECT_NE(std::string(ZephraSetupLastMessage()).find("IOMMU"), std::string::npos);
  // Forcing overrides the up interface when the driver is uio_pci_generic, but not the IOMMU group
  // that vfio-pci needs.
  EXPECT_EQ(ZephraSetupInstallEx("uio_pci_generic", "0000:00:03.0", 1), ZEPHRASETUP_OK);
  // A driver that is not loaded is told apart from an unknown one.
  fs::remove_all(root_ + "/bus/pci/drivers/vfio-pci");
  // Removing the driver's folder stands for a module that is not loaded; the message then names
  // the modprobe command rather than saying the driver is unknown.
  EXPECT_EQ(ZephraSetupInstallEx("vfio-pci", "0000:00:03.0", 1), ZEPHRASETUP_ERR_DRIVER);
  EXPECT_NE(std::string(ZephraSetupLastMessage()).find("modprobe vfio-pci"), std::string::npos);
}

// With a null driver, an adapter in an IOMMU group gets vfio-pci. A lowercase ID matches as well,
// and subsys_001e8086 is the subsystem device followed by the subsystem vendor, as AddDevice
// writes them.
TEST_F(FakeSysfs, VfioInstallWithIommuGroup) {
  AddDevice("0000:00:03.0", "0x10b9", "e1000", /*iommu=*/true);
  EXPECT_EQ(ZephraSetupInstall(nullptr, P(W("pci\\ven_8086&dev_10b9&subsys_001e8086"))), ZEPHRASETUP_OK)
      << ZephraSetupLastMessage();
  EXPECT_EQ(Read("bus/pci/devices/0000:00:03.0/driver_override"), "vfio-pci");
}

// Only 03.0, which is held by uio_pci_generic, is given back: its override is cleared with "\n",
// it is unbound from its holder, and it is probed so the kernel can rebind it. An empty ID matches
// no adapter.
TEST_F(FakeSysfs, UninstallGivesOnlyHeldAdaptersBack) {
  AddDevice("0000:00:03.0", "0x100e", "uio_pci_generic");
  AddDevice("0000:00:04.0", "0x100e", "e1000");  // the kernel's: left alone
  EXPECT_EQ(ZephraSetupUninstall(P(W("PCI\\VEN_8086&DEV_100E"))), ZEPHRASETUP_OK) << ZephraSetupLastMessage();
  EXPECT_EQ(Read("bus/pci/devices/0000:00:03.0/driver_override"), "\n");
  EXPECT_EQ(Read("bus/pci/devices/0000:00:04.0/driver_override"), "(null)\n");
  EXPECT_EQ(Read("bus/pci/drivers/uio_pci_generic/unbind"), "0000:00:03.0");
  EXPECT_EQ(Read("bus/pci/drivers/e1000/unbind"), "");
  EXPECT_EQ(Read("bus/pci/drivers_probe"), "0000:00:03.0");
  EXPECT_EQ(ZephraSetupUninstall(P(W("PCI\\VEN_8086&DEV_1079"))), ZEPHRASETUP_ERR_NO_MATCH);
  EXPECT_EQ(ZephraSetupUninstall(P(W(""))), ZEPHRASETUP_ERR_NO_MATCH);
}

// An ID matches as a prefix of the full ID, so REV_03 matches and REV_04 does not, while driver
// names must match whole. A non-ASCII unit yields not-available rather than an error.
TEST_F(FakeSysfs, QueriesMatchIdPrefixesAndDriverNames) {
  AddDevice("0000:00:03.0", "0x100e", "vfio-pci");
  EXPECT_EQ(ZephraSetupIsAvailable(P(W("PCI\\VEN_8086&DEV_100E"))), ZEPHRASETUP_AVAILABLE);
  EXPECT_EQ(ZephraSetupIsAvailable(P(W("PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_03"))), ZEPHRASETUP_AVAILABLE);
  EXPECT_EQ(ZephraSetupIsAvailable(P(W("PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_04"))), ZEPHRASETUP_NOT_AVAILABLE);
  EXPECT_EQ(ZephraSetupIsAvailable(P(W("PCI\\VEN_8086&DEV_109A"))), ZEPHRASETUP_NOT_AVAILABLE);
  EXPECT_EQ(ZephraSetupIsInstalled(P(W("vfio-pci"))), ZEPHRASETUP_INSTALLED);
  EXPECT_EQ(ZephraSetupIsInstalled(P(W("vfio"))), ZEPHRASETUP_NOT_INSTALLED);
  const std::u16string nonAscii = u"PCI\\VEN_8086\u00e9";
  EXPECT_EQ(ZephraSetupIsAvailable(P(nonAscii)), ZEPHRASETUP_NOT_AVAILABLE);
  // With the root gone, the queries, uninstall and rescan report ERR_DEVICE_LIST, but RemoveAll
  // still returns OK.
  ZephraSetupSetSysfsRoot((root_ + "/missing").c_str());
  EXPECT_EQ(ZephraSetupIsAvailable(P(W("PCI\\VEN_8086&DEV_100E"))), ZEPHRASETUP_ERR_DEVICE_LIST);
  EXPECT_EQ(ZephraSetupIsInstalled(P(W("vfio-pci"))), ZEPHRASETUP_ERR_DEVICE_LIST);
  EXPECT_EQ(ZephraSetupUninstallEx("PCI\\VEN_8086&DEV_100E"), ZEPHRASETUP_ERR_DEVICE_LIST);
  EXPECT_EQ(ZephraSetupRescanAll(), ZEPHRASETUP_ERR_DEVICE_LIST);
  EXPECT_EQ(ZephraSetupRemoveAll(), ZEPHRASETUP_OK);  // always
}

// The class 0x010601 (SATA AHCI) device is left out, and the two network-class devices are
// counted.
TEST_F(FakeSysfs, ListShowsNetworkAdaptersOnly) {
  AddDevice("0000:00:03.0", "0x100e", "uio_pci_generic");
  AddDevice("0000:00:05.0", "0x10d3", "e1000", false, "eth1");
  AddDevice("0000:00:06.0", "0x2922", "ahci", false, "", "0x010601");
  ZEPHRASETUP_ADAPTER items[1];
  uint32_t count = 0;
  ASSERT_EQ(ZephraSetupListAdapters(items, 1, &count), ZEPHRASETUP_OK);
  // Only one slot is filled, and in this case it holds 03.0; 03.0 has no net folder, so up is 0.
  EXPECT_EQ(count, 2u);  // counted beyond the room given
  EXPECT_STREQ(items[0].address, "0000:00:03.0");
  EXPECT_STREQ(items[0].driver, "uio_pci_generic");
  EXPECT_STREQ(items[0].hardwareId, "PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_03");
  EXPECT_EQ(items[0].supported, 1);
  EXPECT_EQ(items[0].up, 0);
  // A null array with room 1 is refused.
  EXPECT_EQ(ZephraSetupListAdapters(nullptr, 1, &count), ZEPHRASETUP_ERR_DEVICE_LIST);
}

// Each held adapter is unbound from its own driver, and "1" is then written to rescan.
TEST_F(FakeSysfs, RemoveAllReleasesEverySupportedAdapterAndRescans) {
  AddDevice("0000:00:03.0", "0x100e", "uio_pci_generic");
  AddDevice("0000:00:04.0", "0x1079", "vfio-pci", true);
  EXPECT_EQ(ZephraSetupRemoveAll(), ZEPHRASETUP_OK);
  EXPECT_EQ(Read("bus/pci/drivers/uio_pci_generic/unbind"), "0000:00:03.0");
  EXPECT_EQ(Read("bus/pci/drivers/vfio-pci/unbind"), "0000:00:04.0");
  EXPECT_EQ(Read("bus/pci/rescan"), "1");
}

// driver_override is replaced by a symlink to another file, so the install must refuse with
// ERR_UPDATE and the target must keep its content.
TEST_F(FakeSysfs, AttributeLinksAreNeverFollowed) {
  AddDevice("0000:00:03.0", "0x100e", "e1000");
  // An attribute replaced by a link to some other file must not be written through.
  Touch("victim", "keep");
  fs::remove(root_ + "/bus/pci/devices/0000:00:03.0/driver_override");
  fs::create_symlink(root_ + "/victim", root_ + "/bus/pci/devices/0000:00:03.0/driver_override");
  EXPECT_EQ(ZephraSetupInstallEx("uio_pci_generic", "0000:00:03.0", 0), ZEPHRASETUP_ERR_UPDATE);
  EXPECT_EQ(Read("victim"), "keep");
}

}  // namespace
