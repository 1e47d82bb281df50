// Network adapters of the host: name, description, interface index, hardware
// address, MTU and IPv4 addresses. The list comes from the kernel unless a test
// installs a list of its own, so code that looks adapters up can be tested
// without touching the host's configuration.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa::platform {

// One IPv4 address of an adapter; both values in network order.
struct AdapterAddress {
  uint32_t ip = 0;
  uint32_t mask = 0;
};

struct AdapterInfo {
  std::string name;         // kernel interface name ("eth0")
  std::string description;  // text that names the adapter to users
  uint32_t index = 0;       // interface index
  uint8_t mac[6] = {};      // hardware address in wire order (zero when the link has none)
  uint32_t mtu = 0;
  bool up = false;
  bool loopback = false;
  std::vector<AdapterAddress> addresses;  // in the kernel's order; empty while unassigned
};

// Every adapter of the host (or the installed replacement), in interface-index order.
std::vector<AdapterInfo> GetAdapters();

// The adapter whose description equals `description`; false when there is none.
bool FindAdapterByDescription(const std::string& description, AdapterInfo* out);

using AdapterProvider = std::function<std::vector<AdapterInfo>()>;
// Replaces the source of GetAdapters; returns the previous one. Pass {} for the kernel's list.
AdapterProvider SetAdapterProvider(AdapterProvider provider);

// Installs a fixed adapter list for the lifetime of the object (tests).
class ScopedAdapterList {
 public:
  explicit ScopedAdapterList(std::vector<AdapterInfo> adapters);
  ~ScopedAdapterList();
  ScopedAdapterList(const ScopedAdapterList&) = delete;
  ScopedAdapterList& operator=(const ScopedAdapterList&) = delete;

 private:
  AdapterProvider previous_;
};

// Text form of an IPv4 address kept in network order ("169.254.1.2").
std::string IpToString(uint32_t ipNetworkOrder);
// Parses dotted-quad text into network order; false when it is not an IPv4 address.
bool ParseIp(const std::string& text, uint32_t* ipNetworkOrder);

}  // namespace vexa::platform
