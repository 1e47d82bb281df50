// Finds the adapters bound to a user-space PCI driver and starts the engine on them.
#include "vexa/zephra/hw_pci.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "hw_pci_common.h"
#include "vexa/zephra/hw_uio.h"
#include "vexa/zephra/hw_vfio.h"
#include "vexa/zephra/zephra.h"

namespace vexa::zephra {
namespace {

// Returns the name of the driver bound to a sysfs device folder, taken from the last component of
// its "driver" link. Returns an empty string when the link is missing or cannot be read.
std::string BoundDriver(const std::string& device) {
  char buf[PATH_MAX];
  // One byte of buf is held back for the terminator, since readlink does not write one.
  const ssize_t n = readlink((device + "/driver").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  const char* slash = std::strrchr(buf, '/');
  // A link "../../../bus/pci/drivers/vfio-pci" yields "vfio-pci". A link with no slash is returned
  // whole.
  return slash ? slash + 1 : buf;
}

}  // namespace

// Starts each supported adapter in the sysfs PCI device folder that is bound to vfio-pci or
// uio_pci_generic and not yet started by this process. Returns how many this call started.
// Failures go to errors, when given, as "address: text", and the scan goes on to the next address.
int StartBoundAdapters(const PciScanOptions& options, std::vector<std::string>* errors) {
  // The mutex serializes callers so two calls cannot start the same address. started outlives each
  // call, so a later call only picks up adapters bound since.
  static std::mutex mutex;
  static std::set<std::string> started;  // PCI addresses this process runs
  std::lock_guard<std::mutex> lock(mutex);

  std::vector<std::string> addresses;
  const std::string devices = options.sysfsRoot + "/bus/pci/devices";
  // A missing folder gives an empty list and a count of zero. ValidPciAddress drops "." and ".."
  // and every other name that is not a full address.
  if (DIR* d = opendir(devices.c_str())) {
    while (const dirent* e = readdir(d))
      if (pci::ValidPciAddress(e->d_name)) addresses.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir returns names in no set order. Fixed-width hex addresses sort lexically in domain,
  // bus, slot, function order.
  std::sort(addresses.begin(), addresses.end());  // adapter numbers follow the bus order

  int count = 0;
  for (const std::string& address : addresses) {
    if (started.count(address) != 0) continue;
    const std::string driver = BoundDriver(devices + "/" + address);
    // Devices bound to any other driver, or to none, are skipped without an error.
    if (driver != "vfio-pci" && driver != "uio_pci_generic") continue;
    std::string error;
    std::unique_ptr<HardwareAccess> hw;
    if (driver == "vfio-pci") {
      VfioOptions o;
      o.sysfsRoot = options.sysfsRoot;
      o.devRoot = options.devRoot;
      hw = OpenVfioAdapter(address, &error, o);
    } else {
      UioOptions o;
      o.sysfsRoot = options.sysfsRoot;
      o.devRoot = options.devRoot;
      hw = OpenUioAdapter(address, &error, o);
    }
    // Devices of other kinds bound to these drivers are refused by the backends.
    if (hw && !IsSupportedAdapter(hw->VendorId(), hw->DeviceId())) hw.reset();
    if (!hw) {
      if (errors && error.find("not a supported") == std::string::npos) errors->push_back(address + ": " + error);
      continue;
    }
    // StartAdapter takes ownership of hw. A failed address is not recorded, so a later call tries
    // it again.
    if (StartAdapter(std::move(hw), {}, &error) == nullptr) {
      if (errors) errors->push_back(address + ": " + error);
      continue;
    }
    started.insert(address);
    ++count;
  }
  return count;
}

}  // namespace vexa::zephra
