// In-process device I/O: the device name table, the handle table, requests with
// their completion (events, completion ports, synchronous waiters) and cancellation.
#include "vexa/platform/deviceio.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vexa::platform {

// Registered under its key in the device table. Each open file holds a shared_ptr to it, so after
// IoDeleteDevice the object lives on until the last file on it is gone.
struct DeviceObject {
  std::string name;
  DeviceDriver* driver = nullptr;
};

namespace {

// Completion queue behind a port handle. Packets leave in the order they were posted. Once closed,
// it accepts no more packets and readers wake with an empty queue.
struct Port {
  struct Packet {
    uint32_t bytes;
    uintptr_t key;
    OVERLAPPED* ov;
    NTSTATUS status;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Packet> packets;
  bool closed = false;

  // Wakes only one waiter, and only after the lock is released, so the woken reader can take the
  // lock at once.
  void Post(const Packet& p) {
    {
      std::lock_guard lk(m);
      if (closed) return;  // nobody can read it any more
      packets.push_back(p);
    }
    cv.notify_one();
  }
};

struct IrpImpl;

// One per successful CreateFileA. The handle entry and each outstanding request hold it, so the
// destructor (DispatchClose) runs only after the handle is closed and the last request has
// completed.
struct FileState {
  FileObject fo;
  std::shared_ptr<DeviceObject> device;
  bool overlappedHandle = false;
  bool created = false;  // the engine accepted the create; it gets cleanup and close

  std::mutex m;
  std::condition_variable cv;  // signalled on every completion of a request of this file
  // A list, because each request keeps an iterator to its own node, and erasing other nodes leaves
  // that iterator valid.
  std::list<std::shared_ptr<IrpImpl>> outstanding;
  std::shared_ptr<Port> port;
  uintptr_t key = 0;

  // Runs DispatchClose only when DispatchCreate succeeded; a rejected open gets no close.
  ~FileState() {
    if (created && device->driver) device->driver->DispatchClose(device.get(), &fo);
  }
};

// Per-request record. `where` is its own node in file->outstanding, so IoCompleteRequest can
// remove it without a search.
struct IrpImpl : Irp {
  std::shared_ptr<FileState> file;
  std::list<std::shared_ptr<IrpImpl>>::iterator where;
  OVERLAPPED* ov = nullptr;
  // Caller's output buffer. Only METHOD_BUFFERED requests set it, and it receives the system
  // buffer on completion.
  void* userOut = nullptr;
  uint32_t method = METHOD_BUFFERED;
  std::vector<uint8_t> systemBuffer;
  Mdl mdl;
  std::atomic<DriverCancel> cancelRoutine{nullptr};
  // Set by IoMarkIrpPending; decides whether a failed request still posts a completion packet.
  std::atomic<bool> pendingReturned{false};
  bool completed = false;  // under file->m
  // CancelIo matches on this, so it cancels only what the calling thread issued.
  std::thread::id issuer;
};

struct HandleEntry {
  std::shared_ptr<FileState> file;
  std::shared_ptr<Port> port;
};

struct Tables {
  std::mutex m;
  std::map<std::string, std::shared_ptr<DeviceObject>> devices;  // by upper-case name
  std::unordered_map<uintptr_t, HandleEntry> handles;
  // Handle values start at 0x100 and step by 4 (0x100, 0x104, ...). The counter only grows, so a
  // closed handle's value is never handed out again.
  uintptr_t nextHandle = 0x100;
};

Tables& T() {
  // Never destroyed: handles may be closed by static destructors of other modules.
  static Tables* t = new Tables;
  return *t;
}

// Per thread, like the last-error value it models; set by Fail and by every successful call here.
thread_local uint32_t tLastError = 0;

bool Fail(uint32_t code) {
  tLastError = code;
  return false;
}

// Strips a leading "\\.\" and upper-cases the rest, so "\\.\dev1" and "DEV1" name the same device.
// A null name gives an empty key.
std::string DeviceKey(const char* name) {
  std::string s = name ? name : "";
  if (s.rfind("\\\\.\\", 0) == 0) s = s.substr(4);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

HANDLE AddHandle(HandleEntry e) {
  auto& t = T();
  std::lock_guard lk(t.m);
  uintptr_t h = t.nextHandle;
  t.nextHandle += 4;
  t.handles.emplace(h, std::move(e));
  return reinterpret_cast<HANDLE>(h);
}

// Copies the entry, shared_ptrs included, so the caller keeps the file or port alive after the
// table lock is released and even if the handle is closed meanwhile.
bool LookUp(HANDLE h, HandleEntry* out) {
  auto& t = T();
  std::lock_guard lk(t.m);
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.handles.end()) return false;
  *out = it->second;
  return true;
}

std::shared_ptr<FileState> FileOf(HANDLE h) {
  HandleEntry e;
  if (!LookUp(h, &e)) return nullptr;
  return e.file;
}

std::shared_ptr<Port> PortOf(HANDLE h) {
  HandleEntry e;
  if (!LookUp(h, &e)) return nullptr;
  return e.port;
}

// Takes a snapshot under file->m so callers can run IoCancelIrp without holding that lock. A
// cancel routine may complete the request, and completion takes file->m.
template <class Pred>
std::vector<std::shared_ptr<IrpImpl>> Outstanding(FileState& f, Pred pred) {
  std::vector<std::shared_ptr<IrpImpl>> v;
  std::lock_guard lk(f.m);
  for (auto& irp : f.outstanding)
    if (pred(*irp)) v.push_back(irp);
  return v;
}

}  // namespace

// Statuses not listed map by NT_SUCCESS alone: success-class values give ERROR_SUCCESS, all others
// ERROR_GEN_FAILURE.
uint32_t RtlNtStatusToDosError(NTSTATUS s) {
  switch (s) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_PENDING:
      return ERROR_IO_PENDING;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_INVALID_DEVICE_REQUEST:
      return ERROR_INVALID_FUNCTION;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    default:
      return NT_SUCCESS(s) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
  }
}

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t code) { tLastError = code; }

// ---------------------------------------------------------------------------
// Engine side

NTSTATUS IoCreateDevice(const char* name, DeviceDriver* driver, DeviceObject** device) {
  // Names are compared by key, so "\\.\Dev" and "DEV" collide.
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  std::string key = DeviceKey(name);
  if (key.empty()) return STATUS_INVALID_PARAMETER;
  auto& t = T();
  std::lock_guard lk(t.m);
  if (t.devices.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  auto d = std::make_shared<DeviceObject>();
  d->name = key;
  d->driver = driver;
  *device = d.get();
  t.devices.emplace(key, std::move(d));
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DeviceObject* device) {
  if (!device) return;
  std::shared_ptr<DeviceObject> keep;  // released outside the table lock
  auto& t = T();
  std::lock_guard lk(t.m);
  auto it = t.devices.find(device->name);
  // Erases only when the entry is this very object, so a pointer whose name now belongs to another
  // device removes nothing.
  if (it != t.devices.end() && it->second.get() == device) {
    keep = std::move(it->second);
    t.devices.erase(it);
  }
}

DeviceDriver* IoGetDriver(DeviceObject* device) { return device ? device->driver : nullptr; }

void IoMarkIrpPending(Irp* irp) { static_cast<IrpImpl*>(irp)->pendingReturned.store(true); }

// Returns the previous routine. The atomic exchange keeps the swap whole against a concurrent
// IoCancelIrp.
DriverCancel IoSetCancelRoutine(Irp* irp, DriverCancel routine) {
  return static_cast<IrpImpl*>(irp)->cancelRoutine.exchange(routine);
}

// Sets Cancel first, then takes the routine by exchange, so the routine runs at most once even
// when IoCompleteRequest clears it at the same time. Returns false when no routine was set; such a
// request stays pending until the engine completes it.
bool IoCancelIrp(Irp* irp) {
  auto* r = static_cast<IrpImpl*>(irp);
  r->Cancel.store(true);
  DriverCancel routine = r->cancelRoutine.exchange(nullptr);
  if (!routine) return false;
  routine(r->file->device.get(), irp);
  return true;
}

// For buffered requests, Information is clamped to the output length before copying: a status
// reporting 64 bytes with a 16-byte output buffer copies and reports 16. Error statuses copy
// nothing. The request is then marked complete and unlinked under file->m, and the OVERLAPPED is
// published with release order to pair with the acquire loads in DeviceIoControl and
// GetOverlappedResult.
void IoCompleteRequest(Irp* irp) {
  auto* r = static_cast<IrpImpl*>(irp);
  r->cancelRoutine.store(nullptr);
  const NTSTATUS status = r->IoStatus.Status;
  uintptr_t info = r->IoStatus.Information;
  if (r->method == METHOD_BUFFERED) {
    info = std::min<uintptr_t>(info, r->OutputBufferLength);
    if (!NT_ERROR(status) && info && r->userOut) std::memcpy(r->userOut, r->systemBuffer.data(), info);
  }
  std::shared_ptr<FileState> file = r->file;
  std::shared_ptr<IrpImpl> self;  // keeps the record alive to the end of this call
  OVERLAPPED* ov = r->ov;
  // Read before the completion is published: the caller may reuse or free its
  // OVERLAPPED as soon as it sees the request complete.
  Event* const event = ov ? ov->hEvent : nullptr;
  {
    std::lock_guard lk(file->m);
    r->completed = true;
    r->IoStatus.Information = info;
    self = std::move(*r->where);
    file->outstanding.erase(r->where);
    if (ov) {
      ov->InternalHigh.store(info, std::memory_order_relaxed);
      ov->Internal.store(static_cast<uintptr_t>(static_cast<uint32_t>(status)), std::memory_order_release);
    }
  }
  // Synchronous callers and GetOverlappedResult waiters share this condition variable, so all are
  // woken and each rechecks its own predicate.
  file->cv.notify_all();
  if (ov) {
    if (event) event->Set();
    std::shared_ptr<Port> port;
    uintptr_t key = 0;
    {
      std::lock_guard lk(file->m);
      port = file->port;
      key = file->key;
    }
    // A request that failed at once reports its failure to the caller only.
    if (port && (r->pendingReturned.load() || !NT_ERROR(status)))
      port->Post({static_cast<uint32_t>(info), key, ov, status});
  }
}

// ---------------------------------------------------------------------------
// User side

HANDLE CreateFileA(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                   uint32_t flags, HANDLE templateFile) {
  (void)access;
  (void)share;
  (void)security;
  (void)templateFile;
  // Only OPEN_EXISTING is accepted; access, share mode, security and template are ignored.
  if (!name || disposition != OPEN_EXISTING) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<DeviceObject> dev;
  {
    auto& t = T();
    std::lock_guard lk(t.m);
    auto it = t.devices.find(DeviceKey(name));
    if (it != t.devices.end()) dev = it->second;
  }
  if (!dev) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Built before DispatchCreate. If the create fails, `created` stays false and the destructor
  // skips DispatchClose.
  auto file = std::make_shared<FileState>();
  file->device = dev;
  file->fo.Device = dev.get();
  file->overlappedHandle = (flags & FILE_FLAG_OVERLAPPED) != 0;
  NTSTATUS s = dev->driver->DispatchCreate(dev.get(), &file->fo);
  if (!NT_SUCCESS(s)) {
    Fail(RtlNtStatusToDosError(s));
    return INVALID_HANDLE_VALUE;
  }
  file->created = true;
  tLastError = ERROR_SUCCESS;
  return AddHandle({file, nullptr});
}

// The entry is removed before anything else, so no new lookup finds it. Closing a port drops
// queued packets and wakes readers, which then fail with ERROR_ABANDONED_WAIT_0. Files bound to
// that port keep posting into the closed port, where Post discards the packets.
bool CloseHandle(HANDLE h) {
  HandleEntry e;
  {
    auto& t = T();
    std::lock_guard lk(t.m);
    auto it = t.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.handles.end()) return Fail(ERROR_INVALID_HANDLE);
    e = std::move(it->second);
    t.handles.erase(it);
  }
  if (e.port) {
    {
      std::lock_guard lk(e.port->m);
      e.port->closed = true;
      e.port->packets.clear();
    }
    e.port->cv.notify_all();
    return true;
  }
  FileState& f = *e.file;
  // DispatchCleanup runs before the cancellations, so the engine can finish its own requests
  // first.
  f.device->driver->DispatchCleanup(f.device.get(), &f.fo);
  // Whatever the engine left pending is cancelled; requests without a cancel
  // routine stay with the engine and keep the file object alive until they complete.
  for (auto& irp : Outstanding(f, [](const IrpImpl&) { return true; })) IoCancelIrp(irp.get());
  return true;
}

bool DeviceIoControl(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                     uint32_t* bytesReturned, OVERLAPPED* overlapped) {
  std::shared_ptr<FileState> file = FileOf(device);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  // A nonzero length with a null buffer is rejected before any request is built.
  if ((inLength && !in) || (outLength && !out)) return Fail(ERROR_INVALID_PARAMETER);
  if (bytesReturned) *bytesReturned = 0;
  // Without an OVERLAPPED, or on a handle opened without FILE_FLAG_OVERLAPPED, the call waits for
  // completion. The OVERLAPPED is then not recorded, so no event is set and no packet is posted.
  const bool synchronous = !overlapped || !file->overlappedHandle;

  auto irp = std::make_shared<IrpImpl>();
  irp->file = file;
  irp->File = &file->fo;
  irp->IoControlCode = code;
  irp->InputBufferLength = inLength;
  irp->OutputBufferLength = outLength;
  irp->method = IoctlMethod(code);
  irp->issuer = std::this_thread::get_id();
  irp->ov = synchronous ? nullptr : overlapped;
  if (irp->method == METHOD_BUFFERED) {
    // One buffer serves both directions, sized to the larger length. With 8 input and 32 output
    // bytes, the buffer is 32 bytes: the input at the front, zeros after it.
    irp->systemBuffer.assign(std::max(inLength, outLength), 0);
    if (inLength) std::memcpy(irp->systemBuffer.data(), in, inLength);
    irp->userOut = out;
  } else {
    // Direct (and, here, neither): input is copied, the output buffer is locked in place.
    irp->systemBuffer.assign(in ? static_cast<const uint8_t*>(in) : nullptr,
                             in ? static_cast<const uint8_t*>(in) + inLength : nullptr);
    if (out && outLength) {
      irp->mdl.StartVa = out;
      irp->mdl.ByteCount = outLength;
      irp->MdlAddress = &irp->mdl;
    }
  }
  // Null when the buffer is empty: no input for direct requests, or both lengths zero for buffered
  // ones.
  irp->SystemBuffer = irp->systemBuffer.empty() ? nullptr : irp->systemBuffer.data();
  // Marked pending before dispatch, so HasOverlappedIoCompleted stays false until
  // IoCompleteRequest publishes the final status.
  if (irp->ov) {
    irp->ov->InternalHigh.store(0);
    irp->ov->Internal.store(static_cast<uintptr_t>(STATUS_PENDING));
    if (irp->ov->hEvent) irp->ov->hEvent->Reset();
  }
  {
    // Linked before dispatch, because the engine may complete the request inside
    // DispatchDeviceControl, and completion erases through `where`.
    std::lock_guard lk(file->m);
    file->outstanding.push_back(irp);
    irp->where = std::prev(file->outstanding.end());
  }

  NTSTATUS s = file->device->driver->DispatchDeviceControl(file->device.get(), irp.get());
  // When the engine already completed, its IoStatus stands; only a final status returned without
  // completion is completed here.
  if (s != STATUS_PENDING) {
    bool done;
    {
      std::lock_guard lk(file->m);
      done = irp->completed;
    }
    if (!done) {  // an engine that returned a final status without completing
      irp->IoStatus.Status = s;
      IoCompleteRequest(irp.get());
    }
  }

  if (synchronous) {
    std::unique_lock lk(file->m);
    file->cv.wait(lk, [&] { return irp->completed; });
    const NTSTATUS fs = irp->IoStatus.Status;
    if (bytesReturned) *bytesReturned = static_cast<uint32_t>(irp->IoStatus.Information);
    tLastError = RtlNtStatusToDosError(fs);
    return NT_SUCCESS(fs);
  }
  // A pending asynchronous request fails with ERROR_IO_PENDING. Any other status means completion
  // already happened above, so the result is read back from the OVERLAPPED.
  if (s == STATUS_PENDING) return Fail(ERROR_IO_PENDING);
  const NTSTATUS fs = static_cast<NTSTATUS>(overlapped->Internal.load(std::memory_order_acquire));
  if (bytesReturned) *bytesReturned = static_cast<uint32_t>(overlapped->InternalHigh.load());
  tLastError = RtlNtStatusToDosError(fs);
  return NT_SUCCESS(fs);
}

// The completion check runs under file->m, the same lock completion publishes under, so a wait
// cannot miss the wake-up. With wait false, an unfinished request gives ERROR_IO_INCOMPLETE.
bool GetOverlappedResult(HANDLE device, OVERLAPPED* ov, uint32_t* bytes, bool wait) {
  std::shared_ptr<FileState> file = FileOf(device);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (!ov) return Fail(ERROR_INVALID_PARAMETER);
  {
    std::unique_lock lk(file->m);
    if (!HasOverlappedIoCompleted(ov)) {
      if (!wait) return Fail(ERROR_IO_INCOMPLETE);
      file->cv.wait(lk, [&] { return HasOverlappedIoCompleted(ov); });
    }
  }
  const NTSTATUS s = static_cast<NTSTATUS>(ov->Internal.load(std::memory_order_acquire));
  if (bytes) *bytes = static_cast<uint32_t>(ov->InternalHigh.load());
  tLastError = RtlNtStatusToDosError(s);
  return NT_SUCCESS(s);
}

// Cancels only requests issued by the calling thread, and succeeds even when none match or none
// had a cancel routine.
bool CancelIo(HANDLE device) {
  std::shared_ptr<FileState> file = FileOf(device);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  const auto me = std::this_thread::get_id();
  for (auto& irp : Outstanding(*file, [me](const IrpImpl& r) { return r.issuer == me; })) IoCancelIrp(irp.get());
  tLastError = ERROR_SUCCESS;
  return true;
}

// A null OVERLAPPED matches every outstanding request. ERROR_NOT_FOUND comes only when nothing
// matched, not when a match lacked a cancel routine.
bool CancelIoEx(HANDLE device, OVERLAPPED* ov) {
  std::shared_ptr<FileState> file = FileOf(device);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  auto v = Outstanding(*file, [ov](const IrpImpl& r) { return !ov || r.ov == ov; });
  if (v.empty()) return Fail(ERROR_NOT_FOUND);
  for (auto& irp : v) IoCancelIrp(irp.get());
  tLastError = ERROR_SUCCESS;
  return true;
}

// INVALID_HANDLE_VALUE creates a bare port and must come with a null existingPort. Otherwise the
// file is bound to the given port or to a new one; a file can be bound only once. A new port is
// bound first and then receives its handle.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, uintptr_t key, uint32_t concurrentThreads) {
  (void)concurrentThreads;
  if (file == INVALID_HANDLE_VALUE) {
    if (existingPort) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    tLastError = ERROR_SUCCESS;
    return AddHandle({nullptr, std::make_shared<Port>()});
  }
  std::shared_ptr<FileState> f = FileOf(file);
  if (!f) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<Port> port;
  if (existingPort) {
    port = PortOf(existingPort);
    if (!port) {
      Fail(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  } else {
    port = std::make_shared<Port>();
  }
  {
    std::lock_guard lk(f->m);
    if (f->port) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    f->port = port;
    f->key = key;
  }
  tLastError = ERROR_SUCCESS;
  return existingPort ? existingPort : AddHandle({nullptr, port});
}

// kInfinite waits without limit, 0 only polls, and other values wait at most that long. A packet
// with a failure status still fills every output but returns false with the mapped error.
bool GetQueuedCompletionStatus(HANDLE portHandle, uint32_t* bytes, uintptr_t* key, OVERLAPPED** ov,
                               uint32_t timeoutMs) {
  if (ov) *ov = nullptr;
  std::shared_ptr<Port> port = PortOf(portHandle);
  if (!port) return Fail(ERROR_INVALID_HANDLE);
  std::unique_lock lk(port->m);
  auto ready = [&] { return port->closed || !port->packets.empty(); };
  if (timeoutMs == kInfinite) {
    port->cv.wait(lk, ready);
  } else if (timeoutMs == 0 ? !ready() : !port->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
    return Fail(WAIT_TIMEOUT);
  }
  // Woken by close with nothing queued.
  if (port->packets.empty()) return Fail(ERROR_ABANDONED_WAIT_0);
  Port::Packet p = port->packets.front();
  port->packets.pop_front();
  lk.unlock();
  if (bytes) *bytes = p.bytes;
  if (key) *key = p.key;
  if (ov) *ov = p.ov;
  tLastError = RtlNtStatusToDosError(p.status);
  return NT_SUCCESS(p.status);
}

// Always queues a success packet. On a closed port it is dropped but the call still succeeds.
bool PostQueuedCompletionStatus(HANDLE portHandle, uint32_t bytes, uintptr_t key, OVERLAPPED* ov) {
  std::shared_ptr<Port> port = PortOf(portHandle);
  if (!port) return Fail(ERROR_INVALID_HANDLE);
  port->Post({bytes, key, ov, STATUS_SUCCESS});
  tLastError = ERROR_SUCCESS;
  return true;
}

// Counts file and port handles together.
size_t OpenHandleCount() {
  auto& t = T();
  std::lock_guard lk(t.m);
  return t.handles.size();
}

}  // namespace vexa::platform
