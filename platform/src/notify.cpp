// eventfd set/reset without ever blocking the library.
#include "vexa/platform/notify.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>

namespace vexa::platform {

void SetEventFd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;  // a full counter is still "set"
}

bool IsEventFdSet(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void ResetEventFd(int fd) {
  // Read only while readable, so a blocking descriptor never blocks us.
  while (IsEventFdSet(fd)) {
    uint64_t v;
    if (::read(fd, &v, sizeof v) <= 0) break;
  }
}

}  // namespace vexa::platform
