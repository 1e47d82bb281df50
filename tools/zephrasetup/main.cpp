// zephrasetup: lists the PCI network adapters, hands the supported Intel 8254x
// adapters to uio_pci_generic or vfio-pci for the user-space NIC driver, and gives
// them back to the kernel's own driver.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "vexa/zephrasetup/zephrasetup.h"

namespace {

// Result codes of the library become the exit status; 2 stays "bad arguments".
int Report(uint32_t code, const std::string& what) {
  const char* msg = ZephraSetupLastMessage();
  if (code == ZEPHRASETUP_OK) {
    std::printf("%s: done\n", what.c_str());
    return 0;
  }
  std::fprintf(stderr, "zephrasetup: %s failed (code %u)%s%s\n", what.c_str(), code, *msg ? ": " : "", msg);
  // The library's code becomes the exit status as is, except code 2, which would look like an
  // argument error and so becomes 20; for example code 7 exits 7 and code 2 exits 20. The ": "
  // separator is printed only when the library left a message.
  return static_cast<int>(code == 2 ? 20 : code);
}

int List(bool supportedOnly) {
  // Room for 64 adapters; the library may report a larger count, so the loop below stops at
  // whichever of count and capacity is smaller.
  std::vector<ZEPHRASETUP_ADAPTER> items(64);
  uint32_t count = 0;
  const uint32_t rc = ZephraSetupListAdapters(items.data(), static_cast<uint32_t>(items.size()), &count);
  if (rc != ZEPHRASETUP_OK) return Report(rc, "list");
  std::printf("%-14s %-9s %-18s %-9s %s\n", "ADDRESS", "ID", "DRIVER", "SUPPORTED", "STATE");
  for (uint32_t i = 0; i < count && i < items.size(); ++i) {
    const ZEPHRASETUP_ADAPTER& a = items[i];
    // --supported only filters what is printed; every adapter is still listed by the library.
    if (supportedOnly && !a.supported) continue;
    // An adapter with no bound driver has an empty driver string, shown as "-".
    std::printf("%-14s %04x:%04x %-18s %-9s %s\n", a.address, a.vendor, a.device, *a.driver ? a.driver : "-",
                a.supported ? "yes" : "no", a.up ? "up" : "down");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Hands the supported Intel 8254x adapters (8086:100E, 107C, 109A, 10B9, 1079) to the user-space NIC driver\n"
      "(through uio_pci_generic, or vfio-pci with an IOMMU) and gives them back to the kernel's own driver.\n"
      "Adapters are named by hardware id (PCI\\VEN_8086&DEV_100E, a prefix of the device's ids) or PCI address.\n"
      "Exit status: 0 success, 2 bad arguments, otherwise the installer's result code (its code 2 becomes 20)."};
  std::string root = "/sys";
  app.add_option("--sysfs", root, "Root of the sysfs tree to work on")->capture_default_str();
  // Exactly one subcommand must be given, so only one of the branches below runs.
  app.require_subcommand(1);

  auto* list = app.add_subcommand("list", "List the PCI network adapters and their drivers");
  bool supportedOnly = false;
  list->add_flag("--supported", supportedOnly, "Only the supported adapters");

  auto* install = app.add_subcommand("install", "Hand adapters to the user-space driver");
  std::string driver = "vfio-pci";
  // Shared by install and uninstall, which is harmless because only one subcommand can be parsed.
  std::vector<std::string> ids;
  bool force = false;
  install->add_option("--driver", driver, "uio_pci_generic or vfio-pci")
      ->check(CLI::IsMember({"uio_pci_generic", "vfio-pci"}))
      ->capture_default_str();
  install->add_flag("--force", force, "Also take adapters whose network interface is up");
  install->add_option("adapters", ids, "Hardware ids or PCI addresses (default: every supported id)");

  auto* uninstall = app.add_subcommand("uninstall", "Give adapters back to the kernel's own driver");
  uninstall->add_option("adapters", ids, "Hardware ids or PCI addresses (default: every supported id)");

  auto* available = app.add_subcommand("available", "Exit 11 when an adapter with the id is present, else 12");
  std::string one;
  available->add_option("id", one, "Hardware id")->required();
  auto* installed = app.add_subcommand("installed", "Exit 13 when a device is bound to the named driver, else 14");
  installed->add_option("description", one, "Driver name, e.g. vfio-pci")->required();
  auto* rescan = app.add_subcommand("rescan", "Ask the PCI bus to look for devices again");
  auto* removeAll = app.add_subcommand("remove-all", "Give every supported adapter back and rescan");

  // Returns from main on a parse error or on help, with CLI11's own status. The sysfs root must be
  // set before any other library call.
  CLI11_PARSE(app, argc, argv);
  ZephraSetupSetSysfsRoot(root.c_str());

  if (*list) return List(supportedOnly);
  if (*install || *uninstall) {
    // With no adapter named, every supported hardware id is tried in turn.
    const bool all = ids.empty();
    if (all) ids.assign(ZephraSetupSupportedIds, ZephraSetupSupportedIds + ZEPHRASETUP_NUM_SUPPORTED);
    int worst = 0, done = 0;
    for (const std::string& id : ids) {
      const uint32_t rc = *install ? ZephraSetupInstallEx(driver.c_str(), id.c_str(), force ? 1 : 0)
                                   : ZephraSetupUninstallEx(id.c_str());
      // With no adapter named, ids that match nothing present are not an error.
      const bool absent = all && (rc == (*install ? ZEPHRASETUP_ERR_UPDATE : ZEPHRASETUP_ERR_NO_MATCH)) &&
                          std::string(ZephraSetupLastMessage()).rfind("no present adapter", 0) == 0;
      if (absent) continue;
      const int status = Report(rc, std::string(*install ? "install " : "uninstall ") + id);
      // worst keeps the first failure, not the largest: if ids A and B fail with 5 and then 7, the
      // exit status is 5.
      if (status == 0)
        ++done;
      else if (worst == 0)
        worst = status;
    }
    // Every default id was skipped as absent, so nothing was touched; this is reported as the
    // library's own failure code rather than success.
    if (all && done == 0 && worst == 0) {
      std::fprintf(stderr, "zephrasetup: no supported adapter %s\n", *install ? "present" : "is held");
      return *install ? ZEPHRASETUP_ERR_UPDATE : ZEPHRASETUP_ERR_NO_MATCH;
    }
    return worst;
  }
  if (*available || *installed) {
    // Each byte is widened to one 16-bit unit because the query calls take 16-bit strings.
    std::u16string wide(one.begin(), one.end());
    const auto* w = reinterpret_cast<const uint16_t*>(wide.c_str());
    const uint32_t rc = *available ? ZephraSetupIsAvailable(w) : ZephraSetupIsInstalled(w);
    // Only a failure to read the device list or to get memory is treated as an error. Any other
    // result is the answer itself and becomes the exit status, for example 11 or 12 for available.
    if (rc == ZEPHRASETUP_ERR_DEVICE_LIST || rc == ZEPHRASETUP_ERR_NO_MEMORY) return Report(rc, "query");
    std::printf("%s\n", rc == ZEPHRASETUP_AVAILABLE || rc == ZEPHRASETUP_INSTALLED ? "yes" : "no");
    return static_cast<int>(rc);
  }
  if (*rescan) return Report(ZephraSetupRescanAll(), "rescan");
  if (*removeAll) return Report(ZephraSetupRemoveAll(), "remove-all");
  // Reached only if no subcommand flag is set; it returns the bad-arguments status.
  return 2;
}
