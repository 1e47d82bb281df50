// eventfd set/reset without ever blocking the library.
#include "vexa/platform/notify.h"

#include <poll.h>
#include <unistd.h>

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

void ResetEventFd(int fd, bool readsAll) {
  // Read only while readable, so a blocking descriptor never blocks us. A
  // semaphore gives one count per read; other descriptors are empty after one.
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
