// Multicast membership on a plain UDP socket.
#include "vexa/platform/multicast.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::platform {

namespace {

// Binds `s` to `bindIp`:`port` and joins `group` on the interface with address
// `hostIp`; closes `s` and gives -1 when either fails.
int BindAndJoin(int s, uint32_t bindIp, uint16_t port, uint32_t hostIp, uint32_t group) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = bindIp;
  local.sin_port = port;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = group;
  mreq.imr_interface.s_addr = hostIp;
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace

int JoinMulticastGroup(uint32_t hostIp, uint32_t group) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  return BindAndJoin(s, hostIp, 0, hostIp, group);
}

void LeaveMulticastGroup(int socket) {
  if (socket >= 0) ::close(socket);
}

int OpenMulticastReceiver(uint32_t hostIp, uint32_t group, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1, zero = 0;
  // The stream's own receiver may hold the port on the host address meanwhile.
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only this group's datagrams, not those of groups other sockets joined.
  ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  return BindAndJoin(s, group, port, hostIp, group);
}

int ReceiveWithin(int socket, void* data, size_t capacity, uint32_t timeoutMs) {
  if (socket < 0) return -1;
  pollfd p{socket, POLLIN, 0};
  int timeout = static_cast<int>(timeoutMs > 600000 ? 600000 : timeoutMs);
  if (::poll(&p, 1, timeout) != 1) return -1;
  ssize_t n = ::recv(socket, data, capacity, MSG_DONTWAIT);
  return n < 0 ? -1 : static_cast<int>(n);
}

}  // namespace vexa::platform
