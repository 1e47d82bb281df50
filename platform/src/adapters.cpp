// Adapter enumeration with getifaddrs, completed by the hardware-address and MTU
// ioctls of each interface.
#include "vexa/platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace vexa::platform {

namespace {

// Guards g_provider. GetAdapters copies the provider under this lock and calls the copy after
// releasing it, so a provider runs with no lock held.
std::mutex g_providerLock;
// Empty means the list comes from the kernel through getifaddrs.
AdapterProvider g_provider;

void FillLinkDetails(int fd, AdapterInfo& a) {
  ifreq req{};
  // The zero-initialised request keeps the name terminated, since at most IFNAMSIZ - 1 bytes are
  // copied.
  std::strncpy(req.ifr_name, a.name.c_str(), IFNAMSIZ - 1);
  // The hardware address is taken only for Ethernet-type links; for any other link type a.mac
  // keeps its earlier value.
  if (::ioctl(fd, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
    std::memcpy(a.mac, req.ifr_hwaddr.sa_data, 6);
  }
  // The first ioctl wrote into the request's union, so the request is cleared and the name copied
  // again before asking for the MTU.
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, a.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0) a.mtu = static_cast<uint32_t>(req.ifr_mtu);
}

std::vector<AdapterInfo> KernelAdapters() {
  std::vector<AdapterInfo> list;
  ifaddrs* head = nullptr;
  // If getifaddrs fails, the result is an empty list.
  if (::getifaddrs(&head) != 0) return list;
  std::map<std::string, size_t> byName;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    // getifaddrs yields one entry per interface and address, so entries are merged by name. For
    // example, eth0 seen first as a link entry and then as an IPv4 entry maps both to the same
    // list index.
    auto [pos, added] = byName.try_emplace(it->ifa_name, list.size());
    if (added) {
      AdapterInfo a;
      a.name = it->ifa_name;
      a.description = it->ifa_name;
      a.index = ::if_nametoindex(it->ifa_name);
      // Flags, index and description come from the first entry seen for the name.
      a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
      a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      list.push_back(std::move(a));
    }
    // The reference is taken only after the push_back, which may reallocate the list.
    AdapterInfo& a = list[pos->second];
    // Only IPv4 addresses are kept, in network order as sockaddr_in holds them.
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
      AdapterAddress addr;
      addr.ip = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
      if (it->ifa_netmask) addr.mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
      a.addresses.push_back(addr);
    }
  }
  ::freeifaddrs(head);
  // One datagram socket serves as the handle for every interface's ioctls; if it cannot be opened,
  // mac and mtu keep their defaults.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    for (auto& a : list) FillLinkDetails(fd, a);
    ::close(fd);
  }
  // A stable sort keeps the getifaddrs order among equal indexes, for example two names whose
  // if_nametoindex returned 0.
  std::stable_sort(list.begin(), list.end(),
                   [](const AdapterInfo& x, const AdapterInfo& y) { return x.index < y.index; });
  return list;
}

}  // namespace

std::vector<AdapterInfo> GetAdapters() {
  AdapterProvider provider;
  {
    std::lock_guard lk(g_providerLock);
    provider = g_provider;
  }
  return provider ? provider() : KernelAdapters();
}

// Returns the first exact match. In the kernel list the description equals the interface name. The
// match is moved out of the temporary list.
bool FindAdapterByDescription(const std::string& description, AdapterInfo* out) {
  for (auto& a : GetAdapters()) {
    if (a.description == description) {
      if (out) *out = std::move(a);
      return true;
    }
  }
  return false;
}

AdapterProvider SetAdapterProvider(AdapterProvider provider) {
  std::lock_guard lk(g_providerLock);
  // The swap hands back the previous provider, so a caller can put it back.
  std::swap(provider, g_provider);
  return provider;
}

ScopedAdapterList::ScopedAdapterList(std::vector<AdapterInfo> adapters)
    : previous_(SetAdapterProvider([list = std::move(adapters)] { return list; })) {}

ScopedAdapterList::~ScopedAdapterList() { SetAdapterProvider(std::move(previous_)); }

std::string IpToString(uint32_t ipNetworkOrder) {
  in_addr a{};
  a.s_addr = ipNetworkOrder;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool ParseIp(const std::string& text, uint32_t* ipNetworkOrder) {
  in_addr a{};
  // Only dotted-quad IPv4 text is accepted. The output pointer is optional.
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  if (ipNetworkOrder) *ipNetworkOrder = a.s_addr;
  return true;
}

}  // namespace vexa::platform
