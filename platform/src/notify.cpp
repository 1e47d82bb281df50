// eventfd set/reset without ever blocking the library.
#include "vexa/platform/notify.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {
// One read that does not wait, whatever the descriptor's own flags say: 8 bytes,
// 0 when there is nothing to read, -1 when the kernel cannot read this descriptor
// so (the caller looks before it reads instead).
int ReadWithoutWaiting(int fd) {
  uint64_t v;
  iovec io{&v, sizeof v};
  const ssize_t r = ::preadv2(fd, &io, 1, -1, RWF_NOWAIT);
  if (r > 0) return static_cast<int>(r);
  if (r < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) return -1;
  return 0;  // empty (EAGAIN), or it went away: either way nothing is set
}
}  // namespace

void ResetEventFd(int fd, bool readsAll) {
  if (fd < 0) return;
  // A semaphore gives one count per read; other descriptors are empty after one.
  for (;;) {
    const int r = ReadWithoutWaiting(fd);
    if (r < 0) break;
    if (r == 0 || readsAll) return;
  }
  // Read only while readable, so a blocking descriptor never blocks us.
  while (IsEventFdSet(fd)) {
    uint64_t v;
    if (::read(fd, &v, sizeof v) <= 0 || readsAll) break;
  }
}

bool EventFdReadsAll(int fd) {
  if (fd < 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  std::FILE* f = std::fopen(path, "re");
  if (!f) return false;
  bool all = false;
  char line[128];
  // Bounded: the entry is a handful of short lines.
  for (int i = 0; i < 64 && std::fgets(line, sizeof line, f); ++i)
    if (std::strncmp(line, "eventfd-semaphore:", 18) == 0) all = std::atoi(line + 18) == 0;
  std::fclose(f);
  return all;
}

}  // namespace vexa::platform
