// The installer's exports: find the present adapters a hardware id names and move
// them between the kernel's own driver and the user-space driver bindings.
#include "vexa/zephrasetup/zephrasetup.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "SysfsPci.h"
#include "vexa/platform/store.h"

using vexa::zephrasetup::IdStartsWith;
using vexa::zephrasetup::PciDevice;
using vexa::zephrasetup::SysfsPci;

// Each entry stops at vendor and device, so through IdStartsWith it matches every subsystem and
// revision of that adapter.
const char* const ZephraSetupSupportedIds[ZEPHRASETUP_NUM_SUPPORTED] = {
    "PCI\\VEN_8086&DEV_100E", "PCI\\VEN_8086&DEV_107C", "PCI\\VEN_8086&DEV_109A", "PCI\\VEN_8086&DEV_10B9",
    "PCI\\VEN_8086&DEV_1079"};

namespace {

constexpr const char* kUio = "uio_pci_generic";
constexpr const char* kVfio = "vfio-pci";
// Bounds Narrow: a string of 512 characters is accepted, and a 513th character fails.
constexpr size_t kMaxId = 512;

// Read by every export at call time; tests point it at a fake tree through
// ZephraSetupSetSysfsRoot.
std::string g_root = "/sys";  // set before use by the embedding program
// Kept per thread, so ZephraSetupLastMessage reports only this thread's last failure, and its
// pointer lasts until this thread next changes the string.
thread_local std::string t_message;

uint32_t Fail(uint32_t code, std::string message) {
  t_message = std::move(message);
  return code;
}

// Only printable ASCII (0x20 to 0x7E) passes; a null pointer fails. An empty string succeeds with
// "", so callers check for emptiness themselves.
bool Narrow(const uint16_t* wide, std::string* out) {
  if (wide == nullptr) return false;
  out->clear();
  for (size_t i = 0; wide[i] != 0; ++i) {
    if (i >= kMaxId || wide[i] > 0x7E || wide[i] < 0x20) return false;  // ids and driver names are ASCII
    out->push_back(static_cast<char>(wide[i]));
  }
  return true;
}

// Here the given id must be the prefix of one of the device's forms. A full id with REV_ matches
// only that revision, while a vendor-plus-device id matches all of them.
bool Matches(const PciDevice& d, const std::string& id) {
  for (const std::string& h : d.HardwareIds())
    if (IdStartsWith(h, id)) return true;
  return false;
}

bool Supported(const PciDevice& d) {
  for (const char* id : ZephraSetupSupportedIds)
    if (Matches(d, id)) return true;
  return false;
}

// A device with no driver gives "", which is neither name.
bool Ours(const std::string& driver) { return driver == kUio || driver == kVfio; }

// Gives e.g. "0000:00:03.0 (8086:100e)", in lowercase unlike the hardware ids.
std::string Describe(const PciDevice& d) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s (%04x:%04x)", d.address.c_str(), d.vendor, d.device);
  return buf;
}

// An id is usable for install only when it names one supported adapter type (or
// something narrower): "PCI\VEN_8086" alone would take every Intel device.
bool NamesSupported(const std::string& id) {
  // This is the reverse of Matches: the supported id must be a prefix of the given one, so
  // "PCI\VEN_8086&DEV_100E&SUBSYS_001E8086" passes.
  for (const char* s : ZephraSetupSupportedIds)
    if (IdStartsWith(id, s)) return true;
  return false;
}

std::string SupportedList() {
  std::string s;
  for (const char* id : ZephraSetupSupportedIds) s += (s.empty() ? "" : ", ") + std::string(id);
  return s;
}

bool IsAddress(const std::string& s) {
  unsigned a, b, c, f;
  char tail;
  // sscanf returns 4 only when all four fields parse and nothing follows. A trailing character
  // fills `tail` and gives 5. A hardware id fails at its leading "P", which is not hex.
  return std::sscanf(s.c_str(), "%4x:%2x:%2x.%1u%c", &a, &b, &c, &f, &tail) == 4;
}

// Moves one device to `driver` (kernel's choice when empty): override, unbind, probe.
bool Rebind(const SysfsPci& bus, const PciDevice& d, const std::string& driver, std::string* error) {
  const std::string dev = bus.DevicePath(d.address);
  const bool haveOverride = bus.Exists(dev + "/driver_override");
  // The override is set before the unbind so that the probe binds the requested driver. Writing
  // "\n" clears the override, letting the kernel pick the device's own driver.
  if (haveOverride && !bus.Write(dev + "/driver_override", driver.empty() ? "\n" : driver, error)) return false;
  if (!d.driver.empty() && !bus.Write("bus/pci/drivers/" + d.driver + "/unbind", d.address, error)) return false;
  if (haveOverride || driver.empty()) return bus.Write("bus/pci/drivers_probe", d.address, error);
  // Kernels without driver_override: teach the driver the id; it then probes unbound devices.
  char ids[16];
  // new_id takes vendor and device as "vvvv dddd", e.g. "8086 100e".
  std::snprintf(ids, sizeof ids, "%04x %04x", d.vendor, d.device);
  return bus.Write("bus/pci/drivers/" + driver + "/new_id", ids, error);
}

// Checks run in a fixed order: driver name, driver loaded, device list, then id, so an unloaded
// driver reports 1 even when the id is bad. The loop stops at the first failure, and adapters
// earlier in address order stay moved. An adapter already on the driver counts as matched but is
// left alone, so repeating an install returns 0.
uint32_t Install(const std::string& driver, const std::string& id, bool force) {
  t_message.clear();
  if (driver != kUio && driver != kVfio)
    return Fail(ZEPHRASETUP_ERR_DRIVER, "unknown driver '" + driver + "' (use uio_pci_generic or vfio-pci)");
  const SysfsPci bus(g_root);
  if (!bus.DriverLoaded(driver))
    return Fail(ZEPHRASETUP_ERR_DRIVER, "driver " + driver + " is not loaded (modprobe " + driver + ")");
  std::vector<PciDevice> devices;
  if (!bus.List(&devices)) return Fail(ZEPHRASETUP_ERR_DEVICE_SET, "cannot read " + g_root + "/bus/pci/devices");
  const bool byAddress = IsAddress(id);
  if (!byAddress && !NamesSupported(id))
    return Fail(ZEPHRASETUP_ERR_HARDWARE_ID,
                "'" + id + "' names no supported adapter (supported: " + SupportedList() + ")");
  int matched = 0;
  for (const PciDevice& d : devices) {
    if (byAddress ? d.address != id : !Matches(d, id)) continue;
    // When matching by address, any device can match, so this check is what limits install to
    // supported types.
    if (!Supported(d))
      return Fail(ZEPHRASETUP_ERR_HARDWARE_ID,
                  "adapter " + Describe(d) + " is not supported (supported: " + SupportedList() + ")");
    ++matched;
    if (d.driver == driver) continue;
    if (!d.upInterfaces.empty() && !force)
      return Fail(ZEPHRASETUP_ERR_UPDATE, "adapter " + Describe(d) + " has interface " + d.upInterfaces.front() +
                                              " up; take it down first (or force)");
    // Only vfio-pci requires an IOMMU group; uio_pci_generic is not checked for one.
    if (driver == kVfio && !d.hasIommuGroup)
      return Fail(ZEPHRASETUP_ERR_UPDATE,
                  "adapter " + Describe(d) + " has no IOMMU group; enable the IOMMU or use uio_pci_generic");
    std::string error;
    if (!Rebind(bus, d, driver, &error)) return Fail(ZEPHRASETUP_ERR_UPDATE, error);
  }
  // This also covers an empty device list.
  if (matched == 0) return Fail(ZEPHRASETUP_ERR_UPDATE, "no present adapter matches " + id);
  return ZEPHRASETUP_OK;
}

// No NamesSupported check is needed, because only devices held by the two drivers are touched. A
// device with a leftover override but no bound driver also counts as held. Rebind with "" clears
// the override, unbinds and probes.
uint32_t Uninstall(const std::string& id) {
  t_message.clear();
  const SysfsPci bus(g_root);
  std::vector<PciDevice> devices;
  if (!bus.List(&devices)) return Fail(ZEPHRASETUP_ERR_DEVICE_LIST, "cannot read " + g_root + "/bus/pci/devices");
  const bool byAddress = IsAddress(id);
  int released = 0;
  for (const PciDevice& d : devices) {
    if (byAddress ? d.address != id : !Matches(d, id)) continue;
    if (!Ours(d.driver) && !Ours(d.driverOverride)) continue;  // the kernel's or another owner's: leave it
    std::string error;
    if (!Rebind(bus, d, "", &error)) return Fail(ZEPHRASETUP_ERR_REMOVE, error);
    ++released;
  }
  if (released == 0) return Fail(ZEPHRASETUP_ERR_NO_MATCH, "no present adapter matching " + id + " is held");
  return ZEPHRASETUP_OK;
}

// Shared by the availability and installed queries; it stops at the first device the predicate
// accepts.
template <typename Pred>
uint32_t AnyDevice(Pred pred, uint32_t yes, uint32_t no) {
  t_message.clear();
  std::vector<PciDevice> devices;
  if (!SysfsPci(g_root).List(&devices))
    return Fail(ZEPHRASETUP_ERR_DEVICE_LIST, "cannot read " + g_root + "/bus/pci/devices");
  for (const PciDevice& d : devices)
    if (pred(d)) return yes;
  return no;
}

uint32_t Rescan() {
  std::string error;
  if (!SysfsPci(g_root).Write("bus/pci/rescan", "1", &error)) return Fail(ZEPHRASETUP_ERR_DEVICE_LIST, error);
  return ZEPHRASETUP_OK;
}

template <typename F>
uint32_t Guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ZEPHRASETUP_ERR_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

uint32_t ZephraSetupInstall(const uint16_t* driver, const uint16_t* hardwareId) {
  return Guarded([&] {
    std::string d = kVfio, id;
    // A null driver keeps the vfio-pci default. An empty string narrows to "" and Install rejects
    // it as an unknown driver with code 1.
    if (driver != nullptr && !Narrow(driver, &d)) return Fail(ZEPHRASETUP_ERR_DRIVER, "driver name is not ASCII");
    if (!Narrow(hardwareId, &id)) return Fail(ZEPHRASETUP_ERR_HARDWARE_ID, "hardware id missing or not ASCII");
    return Install(d, id, false);
  });
}

uint32_t ZephraSetupInstallEx(const char* driver, const char* hardwareId, int force) {
  return Guarded([&] {
    if (hardwareId == nullptr || *hardwareId == '\0') return Fail(ZEPHRASETUP_ERR_HARDWARE_ID, "hardware id missing");
    // These narrow forms skip the ASCII filter and the 512-character bound that Narrow applies.
    return Install(driver ? driver : kVfio, hardwareId, force != 0);
  });
}

uint32_t ZephraSetupUninstall(const uint16_t* hardwareId) {
  return Guarded([&] {
    std::string id;
    if (!Narrow(hardwareId, &id) || id.empty())
      return Fail(ZEPHRASETUP_ERR_NO_MATCH, "hardware id missing or not ASCII");
    return Uninstall(id);
  });
}

uint32_t ZephraSetupUninstallEx(const char* hardwareId) {
  return Guarded([&] {
    if (hardwareId == nullptr || *hardwareId == '\0') return Fail(ZEPHRASETUP_ERR_NO_MATCH, "hardware id missing");
    return Uninstall(hardwareId);
  });
}

uint32_t ZephraSetupIsAvailable(const uint16_t* hardwareId) {
  return Guarded([&] {
    std::string id;
    // Bad input answers 12 rather than an error code.
    if (!Narrow(hardwareId, &id) || id.empty()) return uint32_t{ZEPHRASETUP_NOT_AVAILABLE};
    return AnyDevice([&](const PciDevice& d) { return Matches(d, id); }, ZEPHRASETUP_AVAILABLE,
                     ZEPHRASETUP_NOT_AVAILABLE);
  });
}

uint32_t ZephraSetupIsInstalled(const uint16_t* description) {
  return Guarded([&] {
    std::string text;
    if (!Narrow(description, &text) || text.empty()) return uint32_t{ZEPHRASETUP_NOT_INSTALLED};
    // Compared exactly, so "VFIO-PCI" does not match "vfio-pci".
    return AnyDevice([&](const PciDevice& d) { return d.driver == text; }, ZEPHRASETUP_INSTALLED,
                     ZEPHRASETUP_NOT_INSTALLED);
  });
}

uint32_t ZephraSetupRescanAll(void) {
  return Guarded([] { return Rescan(); });
}

uint32_t ZephraSetupRemoveAll(void) {
  // The results are discarded: code 10 from ids with nothing held is expected. When the key cannot
  // be opened, the values are left alone and the rescan still runs.
  Guarded([] {
    for (const char* id : ZephraSetupSupportedIds) Uninstall(id);
    using namespace vexa::platform;
    StoreKey key;
    if (StoreOpenKey(RootKey::CurrentUser, "Software\\Sarvan\\Vexa\\Memory", kKeySetValue, false, &key) ==
        StoreStatus::Ok) {
      StoreDeleteValue(key, "MemSize");
      StoreDeleteValue(key, "MemStart");
      StoreCloseKey(&key);
    }
    return Rescan();
  });
  return ZEPHRASETUP_OK;
}

uint32_t ZephraSetupListAdapters(ZEPHRASETUP_ADAPTER* items, uint32_t capacity, uint32_t* count) {
  return Guarded([&] {
    t_message.clear();
    // items may be null only together with capacity 0, so a caller can ask for the count first.
    if (count == nullptr || (items == nullptr && capacity != 0)) return Fail(ZEPHRASETUP_ERR_DEVICE_LIST, "no room");
    std::vector<PciDevice> devices;
    if (!SysfsPci(g_root).List(&devices))
      return Fail(ZEPHRASETUP_ERR_DEVICE_LIST, "cannot read " + g_root + "/bus/pci/devices");
    uint32_t n = 0;
    for (const PciDevice& d : devices) {
      // For example, class 0x020000 >> 16 is 0x02.
      if ((d.classCode >> 16) != 0x02) continue;  // network controllers only
      if (n < capacity) {
        ZEPHRASETUP_ADAPTER& a = items[n];
        a = ZEPHRASETUP_ADAPTER{};
        // snprintf cuts the text to the field size and always NUL-terminates it.
        std::snprintf(a.address, sizeof a.address, "%s", d.address.c_str());
        a.vendor = d.vendor;
        a.device = d.device;
        std::snprintf(a.driver, sizeof a.driver, "%s", d.driver.c_str());
        std::snprintf(a.hardwareId, sizeof a.hardwareId, "%s", d.HardwareIds().front().c_str());
        a.supported = Supported(d) ? 1 : 0;
        a.up = d.upInterfaces.empty() ? 0 : 1;
      }
      // Counting continues past capacity, so *count greater than capacity tells the caller that
      // the list was cut.
      ++n;
    }
    *count = n;
    return uint32_t{ZEPHRASETUP_OK};
  });
}

// A null or empty root restores "/sys".
void ZephraSetupSetSysfsRoot(const char* root) { g_root = (root && *root) ? root : "/sys"; }

const char* ZephraSetupLastMessage(void) { return t_message.c_str(); }

}  // extern "C"
