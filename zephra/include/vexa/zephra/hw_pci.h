// Starting the engine on the adapters handed to user space: every supported
// Intel 8254x adapter bound to vfio-pci or uio_pci_generic (zephrasetup install)
// gets the backend of its driver and an engine device "\\.\ZephraN".
#pragma once
#include <string>
#include <vector>

namespace vexa::zephra {

struct PciScanOptions {
  std::string sysfsRoot = "/sys";  // tests point these at a fake tree
  std::string devRoot = "/dev";
};

// Starts the engine on each such adapter this process does not run yet (once per
// PCI address). Returns how many were started; why others could not be, in `errors`.
int StartBoundAdapters(const PciScanOptions& options = {}, std::vector<std::string>* errors = nullptr);

}  // namespace vexa::zephra
