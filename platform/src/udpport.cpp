// A bind probe for UDP ports.
#include "vexa/platform/udpport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::platform {

bool IsUdpPortFree(uint32_t ip, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;  // cannot tell: let the real bind decide
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return free;
}

}  // namespace vexa::platform
