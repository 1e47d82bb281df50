// The PCI bus as sysfs shows it under a root folder (normally /sys): devices with
// their ids and driver, and the attribute writes that move a device between drivers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::zephrasetup {

struct PciDevice {
  std::string address;  // "0000:00:03.0"
  uint16_t vendor = 0, device = 0, subVendor = 0, subDevice = 0;
  uint8_t revision = 0;
  uint32_t classCode = 0;
  std::string driver;                     // bound driver's name, "" when none
  std::string driverOverride;             // "" when none
  std::vector<std::string> upInterfaces;  // network interfaces of the device that are up
  bool hasIommuGroup = false;

  // "PCI\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_03" and its shorter forms.
  std::vector<std::string> HardwareIds() const;
};

class SysfsPci {
 public:
  explicit SysfsPci(std::string root) : root_(std::move(root)) {}

  // Every device under bus/pci/devices; false when the folder cannot be read.
  bool List(std::vector<PciDevice>* out) const;
  bool DriverLoaded(const std::string& driver) const;
  // Writes one value to an existing attribute file under the root (never creates
  // or follows a link to one). False with `error` set on failure.
  bool Write(const std::string& relative, const std::string& value, std::string* error) const;
  bool Exists(const std::string& relative) const;

  std::string DevicePath(const std::string& address) const { return "bus/pci/devices/" + address; }

 private:
  std::string root_;
};

// True when `prefix` is the start of `id`, letters compared without case.
bool IdStartsWith(const std::string& id, const std::string& prefix);

}  // namespace vexa::zephrasetup
