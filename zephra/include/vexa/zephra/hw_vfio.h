// The vfio-pci backend, the production form: an adapter bound to vfio-pci
// (zephrasetup install --driver vfio-pci) behind an IOMMU. Registers through the
// VFIO region mapping, device memory mapped into the IOMMU at IO virtual addresses
// this backend chooses (below 4 GiB), the interrupt as an eventfd.
#pragma once
#include <memory>
#include <string>

#include "vexa/zephra/hw_access.h"

namespace vexa::zephra {

struct VfioOptions {
  std::string sysfsRoot = "/sys";
  std::string devRoot = "/dev";
  uint64_t iovaBase = 0x10000000;  // where the first device memory chunk is mapped for the adapter
};

// Opens the adapter at `pciAddress`; null with a reason on failure.
std::unique_ptr<HardwareAccess> OpenVfioAdapter(const std::string& pciAddress, std::string* error,
                                                const VfioOptions& options = {});

}  // namespace vexa::zephra
