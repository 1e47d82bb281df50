// Multicast membership on a plain UDP socket.
#include "vexa/platform/multicast.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::platform {

int JoinMulticastGroup(uint32_t hostIp, uint32_t group) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = hostIp;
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

void LeaveMulticastGroup(int socket) {
  if (socket >= 0) ::close(socket);
}

}  // namespace vexa::platform
