// The filter capture engine's user library: stream handles over the control
// device, overlapped image requests collected through a completion port, and a
// per-thread last-error code.
#include "vexa/tarvo/tarvo.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "vexa/platform/deviceio.h"

namespace {

namespace vp = vexa::platform;

thread_local uint32_t tLastError = 0;

int Fail(uint32_t code) {
  tLastError = code;
  return 0;
}

// One image request: the overlapped record followed by the result the engine writes.
struct ImageBlock {
  vp::OVERLAPPED ov;
  TARVO_IMAGE_RESULT result;
};

struct Stream {
  vp::HANDLE device = vp::INVALID_HANDLE_VALUE;
  vp::HANDLE port = nullptr;
  std::mutex m;                 // guards the fields below
  ImageBlock* block = nullptr;  // the image request in flight (the "request outstanding" mark)
  bool closed = false;
  // Hand-over records stay valid until the stream closes: their requests
  // complete only then (or when cancelled), and a completion may still name them.
  std::list<std::unique_ptr<vp::OVERLAPPED>> puts;
};

std::mutex& HandlesLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<TARVO_HANDLE, std::shared_ptr<Stream>>& Handles() {
  static auto* h = new std::unordered_map<TARVO_HANDLE, std::shared_ptr<Stream>>;
  return *h;
}

std::shared_ptr<Stream> Find(TARVO_HANDLE h) {
  std::lock_guard lk(HandlesLock());
  auto it = Handles().find(h);
  return it == Handles().end() ? nullptr : it->second;
}

vp::HANDLE OpenDevice() {
  return vp::CreateFileA(TARVOD_DEVICE_NAME, vp::SYNCHRONIZE | vp::FILE_READ_ATTRIBUTES,
                         vp::FILE_SHARE_READ | vp::FILE_SHARE_WRITE, nullptr, vp::OPEN_EXISTING,
                         vp::FILE_FLAG_OVERLAPPED, nullptr);
}

// Issues a request and waits for it. Without an overlapped record it queues no
// completion packet: a statistics read or a buffer return would otherwise wake
// the thread that waits on the stream's port for images, once per image.
bool Call(vp::HANDLE device, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
          uint32_t* bytes = nullptr) {
  uint32_t n = 0;
  const bool ok = vp::DeviceIoControl(device, code, in, inLen, out, outLen, &n, nullptr);
  if (bytes) *bytes = n;
  return ok;
}

void Release(Stream& s) {
  if (s.device != vp::INVALID_HANDLE_VALUE) vp::CloseHandle(s.device);  // the engine cancels what it holds
  if (s.port) vp::CloseHandle(s.port);
  s.device = vp::INVALID_HANDLE_VALUE;
  s.port = nullptr;
  // A record whose request is somehow still with the engine is left alone rather than freed under it.
  if (s.block && vp::HasOverlappedIoCompleted(&s.block->ov)) delete s.block;
  s.block = nullptr;
  for (auto& p : s.puts)
    if (!vp::HasOverlappedIoCompleted(p.get())) (void)p.release();
  s.puts.clear();
}

}  // namespace

extern "C" {

int TARVOIsDriverInstalled(void) {
  tLastError = TARVO_ERR_NONE;
  vp::HANDLE h = OpenDevice();
  if (h == vp::INVALID_HANDLE_VALUE) return Fail(TARVO_ERR_OPEN_DEVICE);
  vp::CloseHandle(h);
  return 1;
}

int TARVOOpenStream(const TARVO_STREAM_CONFIG* config, TARVO_HANDLE* handle) {
  tLastError = TARVO_ERR_NONE;
  try {
    auto s = std::make_shared<Stream>();
    s->device = OpenDevice();
    if (s->device == vp::INVALID_HANDLE_VALUE) return Fail(TARVO_ERR_OPEN_DEVICE);
    s->port = vp::CreateIoCompletionPort(s->device, nullptr, 0, 0);
    if (!s->port) {
      Release(*s);
      return Fail(TARVO_ERR_PORT);
    }
    if (!config || !handle ||
        !Call(s->device, IOCTL_TARVOD_CONFIG_STREAM, config, sizeof(TARVO_STREAM_CONFIG), nullptr, 0)) {
      Release(*s);
      return Fail(TARVO_ERR_CONFIG);
    }
    auto key = reinterpret_cast<TARVO_HANDLE>(s.get());
    {
      std::lock_guard lk(HandlesLock());
      Handles().emplace(key, std::move(s));
    }
    *handle = key;
    return 1;
  } catch (const std::bad_alloc&) {
    return Fail(TARVO_ERR_OPEN_DEVICE);
  }
}

int TARVOCloseStream(TARVO_HANDLE handle) {
  tLastError = TARVO_ERR_NONE;
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(HandlesLock());
    auto it = Handles().find(handle);
    if (it == Handles().end()) return 1;
    s = std::move(it->second);
    Handles().erase(it);
  }
  std::lock_guard lk(s->m);
  s->closed = true;
  Release(*s);
  return 1;
}

int TARVOPutBuffer(TARVO_HANDLE handle, void* buffer, uint32_t length) {
  tLastError = TARVO_ERR_NONE;
  std::shared_ptr<Stream> s = Find(handle);
  if (!s) return Fail(TARVO_ERR_PUT_BUFFER);
  std::unique_ptr<vp::OVERLAPPED> ov(new (std::nothrow) vp::OVERLAPPED);
  if (!ov) return Fail(TARVO_ERR_PUT_BUFFER);
  std::lock_guard lk(s->m);
  if (s->closed) return Fail(TARVO_ERR_PUT_BUFFER);
  bool ok = vp::DeviceIoControl(s->device, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, buffer, length, nullptr, ov.get());
  if (!ok && vp::GetLastError() != vp::ERROR_IO_PENDING) return Fail(TARVO_ERR_PUT_BUFFER);
  try {
    s->puts.push_back(std::move(ov));
  } catch (const std::bad_alloc&) {
    (void)ov.release();  // the engine holds the request; the record must stay valid
  }
  return 1;
}

int TARVOGetImage(TARVO_HANDLE handle, uint32_t timeoutMs, uintptr_t* bufferAddress, uint32_t* imageStatus,
                  TARVO_IMAGE_INFO* info) {
  tLastError = TARVO_ERR_NONE;
  std::shared_ptr<Stream> s = Find(handle);
  if (!s) return Fail(TARVO_ERR_GET_IMAGE);
  vp::HANDLE port;
  {
    std::lock_guard lk(s->m);
    if (s->closed) return Fail(TARVO_ERR_GET_IMAGE);
    port = s->port;
    if (!s->block) {
      auto* b = new (std::nothrow) ImageBlock;
      if (!b) return Fail(TARVO_ERR_NO_MEMORY);
      bool ok = vp::DeviceIoControl(s->device, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, &b->result, sizeof b->result,
                                    nullptr, &b->ov);
      if (!ok && vp::GetLastError() != vp::ERROR_IO_PENDING) {
        delete b;  // failed at once: no completion will name it
        return Fail(TARVO_ERR_GET_IMAGE);
      }
      s->block = b;
    }
  }
  for (;;) {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    vp::OVERLAPPED* ov = nullptr;
    const bool ok = vp::GetQueuedCompletionStatus(port, &bytes, &key, &ov, timeoutMs);
    if (!ok && !ov) {
      // Time-out: the request stays queued and is taken by a later call.
      return Fail(vp::GetLastError() == vp::WAIT_TIMEOUT ? TARVO_ERR_TIMEOUT : TARVO_ERR_GET_IMAGE);
    }
    std::lock_guard lk(s->m);
    if (s->closed) return Fail(TARVO_ERR_GET_IMAGE);
    ImageBlock* b = s->block;
    const bool mine = b && ov == &b->ov;
    if (mine) s->block = nullptr;
    if (ok && mine && bytes == sizeof(TARVO_IMAGE_RESULT)) {
      if (bufferAddress) *bufferAddress = b->result.BufferAddress;
      if (imageStatus) *imageStatus = b->result.ImageStatus;
      if (info) std::memcpy(info, &b->result.Info, sizeof(TARVO_IMAGE_INFO));
      delete b;
      return 1;
    }
    if (mine) delete b;
    // Completions of other requests that succeeded (configuration, statistics,
    // buffer returns) are passed over; a failed one (a cancelled hand-over or
    // image request) ends the wait.
    if (!ok) return Fail(TARVO_ERR_GET_IMAGE);
  }
}

int TARVOFreeBuffer(TARVO_HANDLE handle, uintptr_t bufferAddress) {
  tLastError = TARVO_ERR_NONE;
  std::shared_ptr<Stream> s = Find(handle);
  if (!s || !Call(s->device, IOCTL_TARVOD_FREE_BUFFER, &bufferAddress, TARVO_FREE_BUFFER_INPUT_SIZE, nullptr, 0))
    return Fail(TARVO_ERR_FREE_BUFFER);
  return 1;
}

int TARVOSetImageNotify(TARVO_HANDLE handle, int eventFd) {
  tLastError = TARVO_ERR_NONE;
  std::shared_ptr<Stream> s = Find(handle);
  const int32_t fd = eventFd < 0 ? -1 : eventFd;
  if (!s || !Call(s->device, IOCTL_TARVOD_SET_IMAGE_NOTIFY, &fd, sizeof fd, nullptr, 0))
    return Fail(TARVO_ERR_GET_IMAGE);
  return 1;
}

int TARVOGetStatistics(TARVO_HANDLE handle, TARVO_STREAM_STATS* stats) {
  tLastError = TARVO_ERR_NONE;
  std::shared_ptr<Stream> s = Find(handle);
  if (!s || !stats || !Call(s->device, IOCTL_TARVOD_GET_STREAM_STATS, nullptr, 0, stats, sizeof(TARVO_STREAM_STATS)))
    return Fail(TARVO_ERR_STATISTICS);
  return 1;
}

uint32_t TARVOGetNextReqId(uint32_t cameraAddress) {
  // One process-wide handle (an unconfigured stream), opened on first use.
  static std::mutex m;
  static vp::HANDLE device = vp::INVALID_HANDLE_VALUE;
  vp::HANDLE h;
  {
    std::lock_guard lk(m);
    if (device == vp::INVALID_HANDLE_VALUE) device = OpenDevice();
    h = device;
  }
  if (h == vp::INVALID_HANDLE_VALUE) return 0;
  uint8_t id[2] = {};
  uint32_t n = 0;
  if (!Call(h, IOCTL_TARVOD_GET_NEXT_REQ_ID, &cameraAddress, 4, id, 2, &n) || n < 2) {
    // The engine behind the handle is gone (its last binding went away and it
    // was unloaded): open afresh next time.
    std::lock_guard lk(m);
    if (device == h) {
      vp::CloseHandle(device);
      device = vp::INVALID_HANDLE_VALUE;
    }
    return 0;
  }
  return static_cast<uint32_t>(id[0] | (id[1] << 8));
}

uint32_t TARVOGetLastError(void) { return tLastError; }

}  // extern "C"
