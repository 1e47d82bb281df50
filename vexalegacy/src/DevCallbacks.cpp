// Callback registrations. Lock order: g_lock, then the library's own locks; a
// registration's thread never takes g_lock, so removal can wait for it.
#include "DevCallbacks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/HandleBase.h"
#include "control/Device.h"
#include "stream/ImageStream.h"
#include "vexa/platform/notify.h"

namespace vexa::legacy {
namespace {

// How long a registration's thread sleeps at most between looks at its queue, so a
// wake-up lost between the library's set and our reset costs this much at worst.
constexpr int kPollMs = 100;

struct Registration {
  void* source = nullptr;
  EVENT_TYPE type = 0;
  const CDevice* device = nullptr;  // the source, or the stream's device
  DEV_CALLBACK callback = nullptr;
  void* context = nullptr;
  int eventFd = -1;  // set by the library while entries are queued
  int wakeFd = -1;   // set once, to stop the thread
  EVENT_HANDLE event = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
  bool cleansUpItself = false;  // removed from its own callback: the thread frees it on exit
};

std::mutex g_lock;
// Never destroyed: registrations left at exit must not be joined from a static destructor.
std::vector<Registration*>& Registrations() {
  static auto* list = new std::vector<Registration*>;
  return *list;
}
thread_local Registration* t_current = nullptr;

uint32_t Queued(EVENT_HANDLE event) {
  uint32_t n = 0, size = sizeof n;
  INFO_DATATYPE t;
  return GCGetEventInfo(event, EVENT_INFO_NUM_IN_QUEUE, &t, &n, &size) == GC_ERR_SUCCESS ? n : 0;
}

void Release(Registration* r) {
  if (r->event) GCUnregisterEvent(r->event, nullptr);
  if (r->eventFd >= 0) ::close(r->eventFd);
  if (r->wakeFd >= 0) ::close(r->wakeFd);
  delete r;
}

void Run(Registration* r) {
  t_current = r;
  // Large enough for either kind of entry.
  std::vector<uint8_t> data(std::max<size_t>(EVENT_DEVICE_DATA_SIZE, sizeof(void*)));
  pollfd fds[2] = {{r->eventFd, POLLIN, 0}, {r->wakeFd, POLLIN, 0}};
  while (!r->stop.load()) {
    ::poll(fds, 2, kPollMs);
    while (!r->stop.load()) {
      if (Queued(r->event) == 0) {
        // A flush leaves the descriptor set with nothing queued; reset it, then look again
        // in case an entry came in between.
        vexa::platform::ResetEventFd(r->eventFd);
        if (Queued(r->event) == 0) break;
      }
      uint32_t size = static_cast<uint32_t>(data.size());
      GC_ERROR result = GCGetEventData(r->event, data.data(), &size);
      if (r->stop.load()) break;
      r->callback(r->context, r->type, result, data.data(), std::min(size, static_cast<uint32_t>(data.size())));
    }
  }
  t_current = nullptr;
  if (r->cleansUpItself) Release(r);
}

// Stops a registration already taken out of the list. After this the callback is
// never entered again: either its thread has ended, or we are inside its last call.
void Finish(Registration* r) {
  r->stop.store(true);
  vexa::platform::SetEventFd(r->wakeFd);
  if (t_current == r) {
    r->cleansUpItself = true;
    r->thread.detach();
    return;
  }
  r->thread.join();
  Release(r);
}

template <class Match>
void RemoveWhere(Match match) {
  std::vector<Registration*> removed;
  {
    std::lock_guard lk(g_lock);
    auto& list = Registrations();
    for (auto it = list.begin(); it != list.end();) {
      if (match(*it)) {
        removed.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Registration* r : removed) Finish(r);
}

}  // namespace

GC_ERROR SetCallback(void* source, EVENT_TYPE type, DEV_CALLBACK callback, void* context) {
  if (!source) return GC_ERR_INVALID_HANDLE;
  if (!callback) return GC_ERR_INVALID_PARAMETER;
  const CDevice* device = nullptr;
  if (type == EVENT_TYPE_NEW_BUFFER) {
    CImageStream* s = CHandleBase::As<CImageStream>(source);
    if (!s) return GC_ERR_INVALID_HANDLE;
    device = s->GetDevice();
  } else if (type == EVENT_TYPE_DEVICE) {
    device = CHandleBase::As<CDevice>(source);
    if (!device) return GC_ERR_INVALID_HANDLE;
  } else {
    return GC_ERR_INVALID_PARAMETER;
  }
  std::lock_guard lk(g_lock);
  auto& list = Registrations();
  for (Registration* r : list)
    if (r->source == source && r->type == type) return GC_ERR_ACCESS_DENIED;
  auto* r = new Registration;
  r->source = source;
  r->type = type;
  r->device = device;
  r->callback = callback;
  r->context = context;
  r->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  r->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  GC_ERROR e = r->eventFd < 0 || r->wakeFd < 0 ? GC_ERR_ERROR : GCRegisterEvent(source, type, r->eventFd, &r->event);
  if (e != GC_ERR_SUCCESS) {
    r->event = nullptr;
    Release(r);
    return e;
  }
  try {
    r->thread = std::thread(Run, r);
  } catch (const std::system_error&) {
    Release(r);
    return GC_ERR_ERROR;
  }
  list.push_back(r);
  return GC_ERR_SUCCESS;
}

GC_ERROR RemoveCallback(void* source, EVENT_TYPE type) {
  if (!source) return GC_ERR_INVALID_HANDLE;
  bool found = false;
  RemoveWhere([&](const Registration* r) {
    bool hit = r->source == source && r->type == type;
    found |= hit;
    return hit;
  });
  return found ? GC_ERR_SUCCESS : GC_ERR_INVALID_ID;
}

void RemoveDeviceCallbacks(const CDevice* device) {
  RemoveWhere([&](const Registration* r) { return r->device == device; });
}

void RemoveAllCallbacks() {
  RemoveWhere([](const Registration*) { return true; });
}

}  // namespace vexa::legacy
