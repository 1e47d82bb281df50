// The application's event object on Linux: an eventfd descriptor. The library
// sets it by writing 1 and resets it by draining it; the application waits for it
// with poll/select/epoll.
#pragma once

namespace vexa::platform {

// Both are harmless on a negative descriptor (an application without an event object).
void SetEventFd(int fd);
// Empties the descriptor without ever waiting, even on a blocking one. `readsAll`
// (from EventFdReadsAll) spares the second read.
void ResetEventFd(int fd, bool readsAll = false);
// True when the kernel reports the descriptor as an eventfd whose read takes the
// whole count (not a semaphore); false when it is not or cannot be told.
bool EventFdReadsAll(int fd);
// True while the descriptor is readable (set).
bool IsEventFdSet(int fd);

}  // namespace vexa::platform
