// The dedicated-NIC user library: adapter handles with their completion port
// (image requests) and blocking second handle (sockets), stream and socket
// objects over the engine's handles, and a per-thread last-error code.
#include "vexa/zephraif/zephraif.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <vector>

#include "vexa/platform/deviceio.h"
#include "vexa/zephra/hw_pci.h"

// The stream object: the adapter's overlapped device handle, the completion port looked up when
// the stream opened (null if the adapter was opened without a configuration), the engine's 4-byte
// stream handle and at most one outstanding image request.
struct ZPAPI_STREAM {
  vexa::platform::HANDLE adapter = nullptr;
  vexa::platform::HANDLE port = nullptr;
  uint32_t handle = 0;                 // the engine's
  // Null when no image request is outstanding; ZPAPIGetImage issues one then and keeps it across
  // time-outs. It is set and cleared under ObjectsLock because other streams' waits compare
  // completions against it.
  struct ImageBlock* block = nullptr;  // the image request outstanding
  // Hand-over records stay valid until their requests complete (at the latest
  // when the stream closes).
  std::list<std::unique_ptr<vexa::platform::OVERLAPPED>> puts;
};

// Socket calls go through the adapter's second, non-overlapped handle with a null overlapped
// record, so each call blocks until the engine answers; the handle belongs to the adapter's map
// and is not closed here.
struct ZPAPI_SOCKET {
  vexa::platform::HANDLE blocking = nullptr;
  uint32_t handle = 0;
};

namespace {

namespace vp = vexa::platform;

// Every exported function sets this to ZPAPI_ERR_NONE on entry, so a call that succeeds leaves 0
// on the calling thread.
thread_local uint32_t tLastError = 0;

// One image request: the overlapped record followed by the result.
struct ImageBlockT {
  vp::OVERLAPPED ov;
  TARVO_IMAGE_RESULT result;
};

// Records the code for the calling thread and passes the failure value through, as in
// Fail<ZPAPI_STREAM*>(ZPAPI_ERR_OPEN_STREAM, nullptr).
template <class T>
T Fail(uint32_t code, T value) {
  tLastError = code;
  return value;
}
// The int form returns 0, the failure value of the functions that return 1 on success.
int Fail(uint32_t code) { return Fail(code, 0); }

// The adapter handle is the device handle itself, converted without any lookup, so whatever value
// the caller passes reaches the platform call unchanged.
vp::HANDLE H(ZPAPI_ADAPTER a) { return reinterpret_cast<vp::HANDLE>(a); }

// Per adapter handle: its completion port and blocking handle, and image
// completions that a wait of another stream took off the shared port.
struct AdapterExtras {
  vp::HANDLE port = nullptr;
  vp::HANDLE blocking = nullptr;
};
// Heap objects that are never deleted are not destroyed at process exit, so calls made during
// static teardown still find the lock and the maps.
std::mutex& PortsLock() {
  static auto* m = new std::mutex;
  return *m;
}
// Maps each configured adapter's overlapped device handle to its completion port; ZPAPIOpenAdapter
// fills it only when given a configuration, and ZPAPICloseAdapter erases the entry.
std::unordered_map<vp::HANDLE, vp::HANDLE>& Ports() {
  static auto* m = new std::unordered_map<vp::HANDLE, vp::HANDLE>;
  return *m;
}
std::mutex& BlockingLock() {
  static auto* m = new std::mutex;
  return *m;
}
// Maps the same device handle to the second, blocking handle used for every socket request.
std::unordered_map<vp::HANDLE, vp::HANDLE>& Blocking() {
  static auto* m = new std::unordered_map<vp::HANDLE, vp::HANDLE>;
  return *m;
}
// Returns null for an unknown key, so an adapter opened without a configuration yields no port
// (its streams' ZPAPIGetImage fails) and no blocking handle (ZPAPIOpenSocket fails).
vp::HANDLE Lookup(std::mutex& m, std::unordered_map<vp::HANDLE, vp::HANDLE>& map, vp::HANDLE key) {
  std::lock_guard lk(m);
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// Live objects: an object not in these sets is refused without being touched.
std::mutex& ObjectsLock() {
  // Guards the three object sets and also the block field of every stream.
  static auto* m = new std::mutex;
  return *m;
}
std::set<const void*>& Streams() {
  static auto* s = new std::set<const void*>;
  return *s;
}
std::set<const void*>& Sockets() {
  static auto* s = new std::set<const void*>;
  return *s;
}
// Holds image blocks whose completion packet was taken off the shared port by another stream's
// wait; the owner's next loop finds its block here instead of on the port.
std::set<const void*>& Stashed() {  // image blocks whose completion another stream's wait took
  static auto* s = new std::set<const void*>;
  return *s;
}
// Compares addresses only; the object is never dereferenced here.
bool Live(std::set<const void*>& set, const void* p) {
  std::lock_guard lk(ObjectsLock());
  return p && set.count(p);
}
// Returns false only when the insertion cannot allocate; callers then close the engine handle they
// just opened and delete the object.
bool Enter(std::set<const void*>& set, const void* p) {
  std::lock_guard lk(ObjectsLock());
  try {
    set.insert(p);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
// True only if p was present, so of two closes of the same object only the first deletes it; the
// second fails with the null-object code.
bool Leave(std::set<const void*>& set, const void* p) {
  std::lock_guard lk(ObjectsLock());
  return p && set.erase(p) == 1;
}

// The device name is the prefix followed by the decimal number, e.g. adapter 3 gives the prefix
// with "3" appended; the flag chooses between the handle tied to the completion port and the
// blocking one.
vp::HANDLE OpenDevice(uint32_t n, bool overlapped) {
  const std::string name = std::string(ZEPHRA_DEVICE_PREFIX) + std::to_string(n);
  return vp::CreateFileA(name.c_str(), vp::SYNCHRONIZE | vp::FILE_READ_ATTRIBUTES,
                         vp::FILE_SHARE_READ | vp::FILE_SHARE_WRITE, nullptr, vp::OPEN_EXISTING,
                         overlapped ? vp::FILE_FLAG_OVERLAPPED : 0, nullptr);
}

// Issues a request on an overlapped handle and waits for it.
bool Call(vp::HANDLE h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
          uint32_t* bytes = nullptr) {
  // The record lives on this stack frame, which is valid because a pending request is waited for
  // before returning.
  vp::OVERLAPPED ov;
  uint32_t n = 0;
  bool ok = vp::DeviceIoControl(h, code, in, inLen, out, outLen, &n, &ov);
  // A pending request is finished by waiting on it here (wait flag true), so the call is
  // synchronous for the caller.
  if (!ok && vp::GetLastError() == vp::ERROR_IO_PENDING) ok = vp::GetOverlappedResult(h, &ov, &n, true);
  if (bytes) *bytes = n;
  return ok;
}

}  // namespace

// Gives the forward-declared ImageBlock named in ZPAPI_STREAM its definition: the overlapped
// record followed by the result.
struct ImageBlock : ImageBlockT {};

extern "C" {

ZPAPI_ADAPTER ZPAPIOpenAdapter(uint32_t adapter, const ZP_ADAPTER_CONFIG* config) {
  tLastError = ZPAPI_ERR_NONE;
  // The engine runs in the process: the first use starts it on every supported
  // adapter handed to vfio-pci or uio_pci_generic (as the system starts a driver).
  static std::once_flag started;
  // call_once starts the bound adapters only once per process, even when several threads open
  // their first adapter at the same time.
  std::call_once(started, [] { vexa::zephra::StartBoundAdapters(); });
  // Numbers at or above ZEPHRA_MAX_DEVICES are refused before any device is opened.
  if (adapter >= ZEPHRA_MAX_DEVICES) return Fail<ZPAPI_ADAPTER>(ZPAPI_ERR_OPEN_ADAPTER, nullptr);
  vp::HANDLE h = OpenDevice(adapter, true);
  if (h == vp::INVALID_HANDLE_VALUE) return Fail<ZPAPI_ADAPTER>(ZPAPI_ERR_OPEN_ADAPTER, nullptr);
  // Without a configuration the bare handle is returned with no port or blocking entry.
  if (!config) return reinterpret_cast<ZPAPI_ADAPTER>(h);
  if (!Call(h, IOCTL_ZP_CONFIG_ADAPTER, config, sizeof *config, nullptr, 0)) {
    vp::CloseHandle(h);
    return Fail<ZPAPI_ADAPTER>(ZPAPI_ERR_CONFIG_ADAPTER, nullptr);
  }
  // Associates the overlapped handle with a new port of concurrency 1; every overlapped completion
  // on this handle is then queued there.
  vp::HANDLE port = vp::CreateIoCompletionPort(h, nullptr, 0, 1);
  // The blocking handle is opened only when the port exists, so the cleanup below has at most
  // these three handles to close.
  vp::HANDLE blocking = port ? OpenDevice(adapter, false) : vp::INVALID_HANDLE_VALUE;
  if (!port || blocking == vp::INVALID_HANDLE_VALUE) {
    if (port) vp::CloseHandle(port);
    vp::CloseHandle(h);
    return Fail<ZPAPI_ADAPTER>(ZPAPI_ERR_RESOURCES, nullptr);
  }
  // Either map insertion can throw bad_alloc; the Ports entry is erased again so no map keeps
  // handles that are about to be closed.
  try {
    {
      std::lock_guard lk(PortsLock());
      Ports()[h] = port;
    }
    std::lock_guard lk(BlockingLock());
    Blocking()[h] = blocking;
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard lk(PortsLock());
      Ports().erase(h);
    }
    vp::CloseHandle(blocking);
    vp::CloseHandle(port);
    vp::CloseHandle(h);
    return Fail<ZPAPI_ADAPTER>(ZPAPI_ERR_RESOURCES, nullptr);
  }
  return reinterpret_cast<ZPAPI_ADAPTER>(h);
}

// Both map entries are removed under their locks before their handles are closed, so later lookups
// for this handle get null. Streams and sockets on the adapter are not closed here.
int ZPAPICloseAdapter(ZPAPI_ADAPTER adapter) {
  tLastError = ZPAPI_ERR_NONE;
  vp::HANDLE h = H(adapter), port = nullptr, blocking = nullptr;
  {
    std::lock_guard lk(PortsLock());
    auto it = Ports().find(h);
    if (it != Ports().end()) {
      port = it->second;
      Ports().erase(it);
    }
  }
  {
    std::lock_guard lk(BlockingLock());
    auto it = Blocking().find(h);
    if (it != Blocking().end()) {
      blocking = it->second;
      Blocking().erase(it);
    }
  }
  if (blocking) vp::CloseHandle(blocking);
  if (port) vp::CloseHandle(port);
  // A null handle or a failed close gives code 2, after the port and blocking handle, if any, are
  // already closed.
  if (!h || !vp::CloseHandle(h)) return Fail(ZPAPI_ERR_CLOSE_ADAPTER);
  return 1;
}

ZPAPI_STREAM* ZPAPIOpenStream(ZPAPI_ADAPTER adapter, const ZP_STREAM_CONFIG* config) {
  tLastError = ZPAPI_ERR_NONE;
  uint32_t handle = 0, bytes = 0;
  // The engine answers with a 4-byte stream handle; any other byte count counts as a refusal.
  if (!config || !Call(H(adapter), IOCTL_ZP_OPEN_STREAM, config, sizeof *config, &handle, 4, &bytes) || bytes != 4)
    return Fail<ZPAPI_STREAM*>(ZPAPI_ERR_OPEN_STREAM, nullptr);
  auto* s = new (std::nothrow) ZPAPI_STREAM;
  if (!s) {
    // When the library object cannot be made, the engine stream is closed again so it does not
    // outlive the failed call.
    Call(H(adapter), IOCTL_ZP_CLOSE_STREAM, &handle, 4, nullptr, 0);
    return Fail<ZPAPI_STREAM*>(ZPAPI_ERR_RESOURCES, nullptr);
  }
  s->adapter = H(adapter);
  // The port may be null here, which ZPAPIGetImage later reports as a failure.
  s->port = Lookup(PortsLock(), Ports(), s->adapter);
  s->handle = handle;
  if (!Enter(Streams(), s)) {
    Call(H(adapter), IOCTL_ZP_CLOSE_STREAM, &handle, 4, nullptr, 0);
    delete s;
    return Fail<ZPAPI_STREAM*>(ZPAPI_ERR_RESOURCES, nullptr);
  }
  return s;
}

int ZPAPICloseStream(ZPAPI_STREAM* s) {
  tLastError = ZPAPI_ERR_NONE;
  // Removing the stream from the live set first means concurrent waits of other streams no longer
  // stash completions for it.
  if (!Leave(Streams(), s)) return Fail(ZPAPI_ERR_NULL_STREAM);
  const bool ok = Call(s->adapter, IOCTL_ZP_CLOSE_STREAM, &s->handle, 4, nullptr, 0);
  // The engine has cancelled the stream's requests; a record still with it is left alone.
  for (auto& p : s->puts)
    if (!vp::HasOverlappedIoCompleted(p.get())) (void)p.release();
  // A request still pending keeps its block; the pointer is dropped instead of freeing memory the
  // engine may still write. A completed block is taken out of Stashed before deletion so no entry
  // names freed memory.
  if (s->block && !vp::HasOverlappedIoCompleted(&s->block->ov)) s->block = nullptr;
  if (s->block) {
    std::lock_guard lk(ObjectsLock());
    Stashed().erase(s->block);
  }
  delete s->block;
  delete s;
  return ok ? 1 : Fail(ZPAPI_ERR_CLOSE_STREAM);
}

ZPAPI_SOCKET* ZPAPIOpenSocket(ZPAPI_ADAPTER adapter, const ZP_ENDPOINT* endpoint) {
  tLastError = ZPAPI_ERR_NONE;
  vp::HANDLE blocking = Lookup(BlockingLock(), Blocking(), H(adapter));
  uint32_t handle = 0, bytes = 0;
  // The socket request goes through the blocking handle with a null overlapped record; an adapter
  // without a blocking handle fails at once.
  if (!endpoint || !blocking ||
      !vp::DeviceIoControl(blocking, IOCTL_ZP_OPEN_SOCKET, endpoint, sizeof *endpoint, &handle, 4, &bytes, nullptr) ||
      bytes != 4)
    return Fail<ZPAPI_SOCKET*>(ZPAPI_ERR_OPEN_SOCKET, nullptr);
  auto* k = new (std::nothrow) ZPAPI_SOCKET;
  if (!k) {
    vp::DeviceIoControl(blocking, IOCTL_ZP_CLOSE_SOCKET, &handle, 4, nullptr, 0, nullptr, nullptr);
    return Fail<ZPAPI_SOCKET*>(ZPAPI_ERR_RESOURCES, nullptr);
  }
  k->blocking = blocking;
  k->handle = handle;
  if (!Enter(Sockets(), k)) {
    vp::DeviceIoControl(blocking, IOCTL_ZP_CLOSE_SOCKET, &handle, 4, nullptr, 0, nullptr, nullptr);
    delete k;
    return Fail<ZPAPI_SOCKET*>(ZPAPI_ERR_RESOURCES, nullptr);
  }
  return k;
}

int ZPAPICloseSocket(ZPAPI_SOCKET* k) {
  tLastError = ZPAPI_ERR_NONE;
  if (!Leave(Sockets(), k)) return Fail(ZPAPI_ERR_NULL_SOCKET);
  // The object is deleted whether or not the engine accepts the close.
  const bool ok = vp::DeviceIoControl(k->blocking, IOCTL_ZP_CLOSE_SOCKET, &k->handle, 4, nullptr, 0, nullptr, nullptr);
  delete k;
  return ok ? 1 : Fail(ZPAPI_ERR_CLOSE_SOCKET);
}

int ZPAPIPutBuffer(ZPAPI_STREAM* s, void* buffer, uint32_t length) {
  tLastError = ZPAPI_ERR_NONE;
  if (!Live(Streams(), s)) return Fail(ZPAPI_ERR_NULL_STREAM);
  // The buffer must hold at least the 4-byte stream handle written into it below.
  if (length < 4 || !buffer) return Fail(ZPAPI_ERR_BUFFER_TOO_SHORT);
  std::unique_ptr<vp::OVERLAPPED> ov(new (std::nothrow) vp::OVERLAPPED);
  if (!ov) return Fail(ZPAPI_ERR_RESOURCES);
  std::memcpy(buffer, &s->handle, 4);
  // The same memory is both input (its first 4 bytes) and output (the whole length) of the
  // request, and the heap record must outlive the call.
  const bool ok = vp::DeviceIoControl(s->adapter, IOCTL_ZP_PUT_BUFFER, buffer, 4, buffer, length, nullptr, ov.get());
  if (!ok && vp::GetLastError() != vp::ERROR_IO_PENDING) return Fail(ZPAPI_ERR_PUT_BUFFER);
  // Completed records are dropped as new ones come, so the list stays as long as the pending ones.
  s->puts.remove_if([](const std::unique_ptr<vp::OVERLAPPED>& p) { return vp::HasOverlappedIoCompleted(p.get()); });
  // Adding to the list may throw; the record is then released rather than freed.
  try {
    s->puts.push_back(std::move(ov));
  } catch (const std::bad_alloc&) {
    (void)ov.release();  // the engine holds the request; its record must stay valid
  }
  return 1;
}

int ZPAPIGetImage(ZPAPI_STREAM* s, uint32_t timeoutMs, uintptr_t* bufferAddress, uint32_t* imageStatus,
                  TARVO_IMAGE_INFO* info) {
  tLastError = ZPAPI_ERR_NONE;
  if (!Live(Streams(), s)) return Fail(ZPAPI_ERR_NULL_STREAM);
  if (!s->port) return Fail(ZPAPI_ERR_GET_IMAGE);
  // A timeout of 0 makes the deadline now, so the first wait slice is 0 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (!s->block) {
      auto* b = new (std::nothrow) ImageBlock;
      if (!b) return Fail(ZPAPI_ERR_RESOURCES);
      const bool ok = vp::DeviceIoControl(s->adapter, IOCTL_ZP_GET_IMAGE, &s->handle, 4, &b->result, sizeof b->result,
                                          nullptr, &b->ov);
      if (!ok && vp::GetLastError() != vp::ERROR_IO_PENDING) {
        delete b;  // failed at once: no completion names it
        return Fail(ZPAPI_ERR_GET_IMAGE);
      }
      // Other streams' waits read this field while holding the same lock.
      std::lock_guard lk(ObjectsLock());  // other streams' waits look at it
      s->block = b;
    }
    // The port is the adapter's: a completion of another stream's request is
    // noted for that stream; ours may have been noted by another's wait.
    bool mine = false;
    vp::OVERLAPPED* ov = nullptr;
    {
      std::lock_guard lk(ObjectsLock());
      // An erase that removes an entry means another wait already took this stream's completion
      // off the port.
      if (Stashed().erase(s->block)) {
        mine = true;
        ov = &s->block->ov;
      }
    }
    if (!mine) {
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // Waits at most 10 ms at a time so that completions stashed by another stream's wait are
      // seen soon; e.g. 37 ms left gives 10, 4 gives 4, and -3 is clamped to 0.
      const uint32_t slice = static_cast<uint32_t>(std::max<long long>(0, std::min<long long>(left, 10)));
      uint32_t bytes = 0;
      uintptr_t key = 0;
      vp::GetQueuedCompletionStatus(s->port, &bytes, &key, &ov, slice);
      // No packet: a plain timeout keeps looping until the deadline, and any other error fails.
      if (!ov) {
        if (vp::GetLastError() != vp::WAIT_TIMEOUT) return Fail(ZPAPI_ERR_GET_IMAGE);
        if (std::chrono::steady_clock::now() >= deadline) return Fail(ZPAPI_ERR_TIMEOUT);
        continue;
      }
      // Completions are matched by the address of the block's overlapped record.
      mine = ov == &s->block->ov;
      if (!mine) {
        // Another stream's image, or a hand-over that ended: image blocks are kept for their owner.
        std::lock_guard lk(ObjectsLock());
        for (const void* o : Streams()) {
          auto* other = static_cast<const ZPAPI_STREAM*>(o);
          // Only streams sharing this port and with an outstanding block are compared; a packet
          // that matches none is dropped.
          if (o != s && other->port == s->port && other->block && &other->block->ov == ov) {
            Stashed().insert(other->block);
            break;
          }
        }
        continue;
      }
    }
    // The block is detached under the lock so no other wait stashes it after this point.
    ImageBlock* b = s->block;
    {
      std::lock_guard lk(ObjectsLock());
      s->block = nullptr;
    }
    // Status and byte count come from the completed overlapped record.
    const auto st = static_cast<vp::NTSTATUS>(b->ov.Internal.load());
    const uint32_t bytes = static_cast<uint32_t>(b->ov.InternalHigh.load());
    // Success needs both a success status and a result of exactly the record's size.
    if (vp::NT_SUCCESS(st) && bytes == sizeof(TARVO_IMAGE_RESULT)) {
      if (bufferAddress) *bufferAddress = b->result.BufferAddress;
      if (imageStatus) *imageStatus = b->result.ImageStatus;
      if (info) std::memcpy(info, &b->result.Info, sizeof(TARVO_IMAGE_INFO));
      delete b;
      return 1;
    }
    delete b;
    // An aborted request (a cancelled hand-over or image request) is passed over
    // like one of the wrong size, and the wait starts again with the full time-out.
    if (vp::RtlNtStatusToDosError(st) == vp::ERROR_OPERATION_ABORTED || vp::NT_SUCCESS(st)) continue;
    // Any other status ends the call with the image-request code.
    return Fail(ZPAPI_ERR_GET_IMAGE);
  }
}

int ZPAPIFreeBuffer(ZPAPI_STREAM* s, uintptr_t bufferAddress) {
  tLastError = ZPAPI_ERR_NONE;
  if (!Live(Streams(), s)) return Fail(ZPAPI_ERR_NULL_STREAM);
  // The input is the 4-byte stream handle followed by the buffer address in native byte order.
  uint8_t in[ZP_FREE_BUFFER_INPUT_SIZE];
  std::memcpy(in, &s->handle, 4);
  std::memcpy(in + 4, &bufferAddress, sizeof bufferAddress);
  if (!Call(s->adapter, IOCTL_ZP_FREE_BUFFER, in, sizeof in, nullptr, 0)) return Fail(ZPAPI_ERR_FREE_BUFFER);
  return 1;
}

int ZPAPIGetStatistics(ZPAPI_STREAM* s, TARVO_STREAM_STATS* stats) {
  tLastError = ZPAPI_ERR_NONE;
  if (!Live(Streams(), s)) return Fail(ZPAPI_ERR_NULL_STREAM);
  // The engine writes the statistics record straight into the caller's structure.
  if (!stats || !Call(s->adapter, IOCTL_ZP_GET_STATS, &s->handle, 4, stats, sizeof *stats))
    return Fail(ZPAPI_ERR_STATISTICS);
  return 1;
}

int ZPAPIReceiveData(ZPAPI_SOCKET* k, uint32_t, ZP_ENDPOINT* sender, void* buffer, uint32_t* length) {
  tLastError = ZPAPI_ERR_NONE;
  if (!Live(Sockets(), k)) return Fail(ZPAPI_ERR_NULL_SOCKET);
  // A null length always fails; a null buffer is accepted only with capacity 0, the poll form.
  if (!length || (*length && !buffer)) return Fail(ZPAPI_ERR_RECEIVE);
  const uint32_t capacity = *length;
  // Keeps capacity + 12 within 32 bits for the output size passed below.
  if (capacity > 0xFFFFFFFFu - 12) return Fail(ZPAPI_ERR_RECEIVE);
  std::vector<uint8_t> out;
  try {
    // The output carries the 12-byte sender endpoint, then the payload: capacity 100 gives a
    // 112-byte buffer, and 60 bytes returned give a 48-byte payload.
    out.resize(size_t{capacity} + 12);
  } catch (const std::bad_alloc&) {
    return Fail(ZPAPI_ERR_RESOURCES);
  }
  uint32_t bytes = 0;
  if (!vp::DeviceIoControl(k->blocking, IOCTL_ZP_RECEIVE_DATA, &k->handle, 4, out.data(),
                           static_cast<uint32_t>(out.size()), &bytes, nullptr))
    return Fail(ZPAPI_ERR_RECEIVE);
  // A poll, or an answer shorter than the endpoint, reports success with a zero length.
  if (capacity == 0 || bytes < 12) {
    *length = 0;
    return 1;  // a poll that found a datagram waiting
  }
  *length = bytes - 12;
  std::memcpy(buffer, out.data() + 12, bytes - 12);
  if (sender) std::memcpy(sender, out.data(), 12);
  return 1;
}

int ZPAPISendData(ZPAPI_SOCKET* k, uint32_t, const ZP_ENDPOINT* destination, const void* data, uint32_t length) {
  tLastError = ZPAPI_ERR_NONE;
  if (!Live(Sockets(), k)) return Fail(ZPAPI_ERR_NULL_SOCKET);
  // The bound keeps header size + length within 32 bits for the size passed below.
  if (!destination || (length && !data) || length > 0xFFFFFFFFu - sizeof(ZP_SEND_HEADER)) return Fail(ZPAPI_ERR_SEND);
  std::vector<uint8_t> in;
  try {
    // Header and payload travel in one input buffer: the header names the socket and destination,
    // and the payload follows it.
    in.resize(sizeof(ZP_SEND_HEADER) + length);
  } catch (const std::bad_alloc&) {
    return Fail(ZPAPI_ERR_RESOURCES);
  }
  ZP_SEND_HEADER h{};
  h.Socket = k->handle;
  h.Destination = *destination;
  std::memcpy(in.data(), &h, sizeof h);
  if (length) std::memcpy(in.data() + sizeof h, data, length);
  if (!vp::DeviceIoControl(k->blocking, IOCTL_ZP_SEND_DATA, in.data(), static_cast<uint32_t>(in.size()), nullptr, 0,
                           nullptr, nullptr))
    return Fail(ZPAPI_ERR_SEND);
  return 1;
}

uint32_t ZPAPIGetNextReqId(ZPAPI_ADAPTER adapter, uint32_t cameraAddress) {
  tLastError = ZPAPI_ERR_NONE;
  uint8_t id[2] = {};
  uint32_t n = 0;
  // On failure 19 is returned and the last-error code stays at none.
  if (!Call(H(adapter), IOCTL_ZP_GET_NEXT_REQ_ID, &cameraAddress, 4, id, 2, &n) || n < 2) return ZPAPI_REQ_ID_FAILED;
  // The two bytes are little-endian: 0x34 then 0x12 give 0x1234.
  return static_cast<uint32_t>(id[0] | (id[1] << 8));
}

// Reports the code of the calling thread's most recent library call.
uint32_t ZPAPIGetLastError(void) { return tLastError; }

}  // extern "C"
