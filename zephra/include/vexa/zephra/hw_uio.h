// The uio_pci_generic backend: an adapter bound to uio_pci_generic (zephrasetup
// install --driver uio_pci_generic), its registers through sysfs resource0, its
// device memory from hugepages with bus addresses from /proc/self/pagemap (no
// IOMMU: bus address = physical address), its interrupt on /dev/uioN. Needs root.
#pragma once
#include <memory>
#include <string>

#include "vexa/zephra/hw_access.h"

namespace vexa::zephra {

struct UioOptions {
  std::string sysfsRoot = "/sys";  // tests point these at a fake tree
  std::string devRoot = "/dev";
};

// Opens the adapter at `pciAddress` ("0000:00:03.0"); null with a reason on failure.
std::unique_ptr<HardwareAccess> OpenUioAdapter(const std::string& pciAddress, std::string* error,
                                               const UioOptions& options = {});

}  // namespace vexa::zephra
