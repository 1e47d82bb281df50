// In-process device I/O. Engines register named control devices ("\\.\TARVOD")
// and serve I/O-control requests; user libraries open them by name and issue
// requests synchronously or overlapped, collect completions through events and
// completion ports, and cancel them. The calls keep the shapes and rules of the
// Win32 device-I/O services the user libraries were designed around.
//
// The second half is the engine side: the request record, completion and cancel
// routines, and the kernel services an engine runs on (timers and deferred calls
// on a kernel queue whose clock tests can drive by hand).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vexa/platform/sync.h"

namespace vexa::platform {

// ---------------------------------------------------------------------------
// Status words (engine side) and error codes (user side)

using NTSTATUS = int32_t;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000Eu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);

inline constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
inline constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<uint32_t>(s) >> 30) == 3; }

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;

// The user-side error code for an engine status.
uint32_t RtlNtStatusToDosError(NTSTATUS status);

// Per-thread last error of the user-side calls below.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// ---------------------------------------------------------------------------
// I/O-control codes

inline constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr uint32_t METHOD_BUFFERED = 0;
inline constexpr uint32_t METHOD_IN_DIRECT = 1;
inline constexpr uint32_t METHOD_OUT_DIRECT = 2;
inline constexpr uint32_t METHOD_NEITHER = 3;
inline constexpr uint32_t FILE_ANY_ACCESS = 0;

inline constexpr uint32_t CTL_CODE(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr uint32_t IoctlMethod(uint32_t code) { return code & 3u; }

// ---------------------------------------------------------------------------
// User side

struct HandleObject;
using HANDLE = HandleObject*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000u;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x80u;
inline constexpr uint32_t FILE_SHARE_READ = 1;
inline constexpr uint32_t FILE_SHARE_WRITE = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000u;

// State of one overlapped request. Internal holds STATUS_PENDING while the
// request runs and its final status afterwards; InternalHigh the byte count.
// The record must stay valid (and must not move) until the request completes.
struct OVERLAPPED {
  std::atomic<uintptr_t> Internal{0};
  std::atomic<uintptr_t> InternalHigh{0};
  uint32_t Offset = 0;
  uint32_t OffsetHigh = 0;
  Event* hEvent = nullptr;  // reset when the request is issued, set when it completes
};

inline bool HasOverlappedIoCompleted(const OVERLAPPED* ov) {
  return static_cast<NTSTATUS>(ov->Internal.load(std::memory_order_acquire)) != STATUS_PENDING;
}

// Opens a registered device: "\\.\NAME" (the name compares case-insensitively).
// Only OPEN_EXISTING is supported. ERROR_FILE_NOT_FOUND when no such device is
// registered; the engine's create status otherwise.
HANDLE CreateFileA(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                   uint32_t flags, HANDLE templateFile);

// Closes a device handle (the engine gets its cleanup call, and requests still
// outstanding on it are cancelled) or a completion port (waiters return with
// ERROR_ABANDONED_WAIT_0).
bool CloseHandle(HANDLE h);

// Issues an I/O-control request. Without an OVERLAPPED, or on a handle opened
// without FILE_FLAG_OVERLAPPED, the call waits for completion. With one, a
// request the engine leaves pending returns false with ERROR_IO_PENDING.
// Completion-port rule: a request that fails at once queues no completion packet;
// one that succeeds at once, or completes after pending, queues one.
bool DeviceIoControl(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                     uint32_t* bytesReturned, OVERLAPPED* overlapped);

// Result of an overlapped request; with wait set, blocks until it completes.
// ERROR_IO_INCOMPLETE when it has not completed and wait is false.
bool GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, uint32_t* bytes, bool wait);

// Cancels the requests the calling thread issued on the handle. (A thread that
// ends does not cancel its requests: they stay with the handle until it closes.)
bool CancelIo(HANDLE device);
// Cancels every request on the handle, or only the one of `overlapped`.
// ERROR_NOT_FOUND when nothing was outstanding.
bool CancelIoEx(HANDLE device, OVERLAPPED* overlapped);

// With file == INVALID_HANDLE_VALUE and no port, creates a port. With a device
// handle, associates it (once) with the given port or a new one, and returns the port.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, uintptr_t key, uint32_t concurrentThreads);

// Takes the oldest completion packet. Returns true for a request that succeeded;
// false with *overlapped set for one that failed (last error = its error code);
// false with *overlapped null on time-out (WAIT_TIMEOUT) or a closed port.
bool GetQueuedCompletionStatus(HANDLE port, uint32_t* bytes, uintptr_t* key, OVERLAPPED** overlapped,
                               uint32_t timeoutMs);
bool PostQueuedCompletionStatus(HANDLE port, uint32_t bytes, uintptr_t key, OVERLAPPED* overlapped);

// Number of device handles and completion ports open in the process (leak checks).
size_t OpenHandleCount();

// ---------------------------------------------------------------------------
// Engine side: devices and requests

struct DeviceObject;

// One open of a device. FsContext belongs to the engine.
struct FileObject {
  DeviceObject* Device = nullptr;
  void* FsContext = nullptr;
};

// The caller's output buffer of a direct-I/O request, locked for the request's life.
struct Mdl {
  void* StartVa = nullptr;  // caller's address
  uint32_t ByteCount = 0;
};
// Engine address of a locked buffer (the same memory in-process).
inline void* MmGetSystemAddressForMdlSafe(Mdl* mdl) { return mdl ? mdl->StartVa : nullptr; }

struct Irp;
using DriverCancel = void (*)(DeviceObject* device, Irp* irp);

struct IoStatusBlock {
  NTSTATUS Status = STATUS_SUCCESS;
  uintptr_t Information = 0;
};

// One I/O-control request as the engine sees it. The layer owns the record; the
// engine may use it from dispatch until it calls IoCompleteRequest.
struct Irp {
  FileObject* File = nullptr;
  uint32_t IoControlCode = 0;
  uint32_t InputBufferLength = 0;
  uint32_t OutputBufferLength = 0;
  void* SystemBuffer = nullptr;  // buffered: input copied in; output copied back at completion
  Mdl* MdlAddress = nullptr;     // direct output: the caller's buffer; null when none was given
  IoStatusBlock IoStatus;
  std::atomic<bool> Cancel{false};
  void* DriverContext[4] = {};  // the engine's while it owns the request
};

// Dispatch routines of one device. Windows rules: a routine that does not return
// STATUS_PENDING has completed the request itself (IoCompleteRequest) before it
// returns; one that returns STATUS_PENDING has called IoMarkIrpPending and
// completes the request later, from any thread. The engine must outlive every
// file object opened on its devices.
class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  virtual NTSTATUS DispatchCreate(DeviceObject* device, FileObject* file) = 0;
  // The handle of the file object was closed.
  virtual NTSTATUS DispatchCleanup(DeviceObject* device, FileObject* file) = 0;
  // The file object's last reference is gone (every request has completed). It
  // may run on the thread that completes the last request, so it must not take
  // a lock that the engine holds while completing requests.
  virtual NTSTATUS DispatchClose(DeviceObject* device, FileObject* file) = 0;
  virtual NTSTATUS DispatchDeviceControl(DeviceObject* device, Irp* irp) = 0;
};

// Registers a device under `name` (as opened: "\\.\NAME", or just "NAME").
// STATUS_OBJECT_NAME_COLLISION when the name is taken.
NTSTATUS IoCreateDevice(const char* name, DeviceDriver* driver, DeviceObject** device);
// Removes the name: new opens fail; handles already open keep working.
void IoDeleteDevice(DeviceObject* device);
DeviceDriver* IoGetDriver(DeviceObject* device);

void IoMarkIrpPending(Irp* irp);
// Completes a request with irp->IoStatus. Afterwards the engine must not touch it.
void IoCompleteRequest(Irp* irp);
// Atomically exchanges the cancel routine; returns the previous one. A routine
// that is set when the request is cancelled is called (once, with no lock held)
// and must complete the request with STATUS_CANCELLED.
DriverCancel IoSetCancelRoutine(Irp* irp, DriverCancel routine);
// Marks the request cancelled and calls its cancel routine if one is set.
bool IoCancelIrp(Irp* irp);

// A device's dispatch forwarded to its engine object until the engine goes
// (Detach): a request that arrives afterwards fails, while handles opened before
// stay closable. Such handles may be closed at any later time, so a forwarder is
// never freed once its device exists (Keep). The engine provides DispatchCreate,
// DispatchCleanup and DispatchDeviceControl with the DeviceDriver signatures; Close
// does nothing here and takes no lock, since it may run inside a completion.
template <class Engine>
class DetachableDriver final : public DeviceDriver {
 public:
  explicit DetachableDriver(Engine* engine) : engine_(engine) {}
  static DetachableDriver* Of(DeviceObject* device) { return static_cast<DetachableDriver*>(IoGetDriver(device)); }

  // Keeps the forwarder for the life of the process (reachable, so no leak is reported).
  static void Keep(DetachableDriver* d) {
    static auto* kept = new std::vector<DetachableDriver*>;
    static auto* lock = new std::mutex;
    std::lock_guard lk(*lock);
    kept->push_back(d);
  }
  // Waits for the requests being dispatched; none reaches the engine afterwards.
  void Detach() {
    std::unique_lock lk(m_);
    engine_ = nullptr;
  }
  // Runs f with the engine, or with null once it is gone; it cannot go meanwhile.
  template <class F>
  void WithEngine(F f) {
    std::shared_lock lk(m_);
    f(engine_);
  }

  NTSTATUS DispatchCreate(DeviceObject* device, FileObject* file) override {
    std::shared_lock lk(m_);
    return engine_ ? engine_->DispatchCreate(device, file) : STATUS_NO_SUCH_DEVICE;
  }
  NTSTATUS DispatchCleanup(DeviceObject* device, FileObject* file) override {
    std::shared_lock lk(m_);
    return engine_ ? engine_->DispatchCleanup(device, file) : STATUS_SUCCESS;
  }
  NTSTATUS DispatchClose(DeviceObject*, FileObject*) override { return STATUS_SUCCESS; }
  NTSTATUS DispatchDeviceControl(DeviceObject* device, Irp* irp) override {
    std::shared_lock lk(m_);
    if (engine_) return engine_->DispatchDeviceControl(device, irp);
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp);
    return STATUS_INVALID_DEVICE_REQUEST;
  }

 private:
  std::shared_mutex m_;
  Engine* engine_;
};

// ---------------------------------------------------------------------------
// Engine side: kernel timers and deferred calls.
//
// A kernel queue owns a clock, armed timers and a FIFO of deferred calls, which
// run one at a time. The system queue runs them on its own thread against the
// monotonic clock; a manual queue (tests, benchmarks) runs them on the thread
// that advances its clock.

class KernelQueue;

struct KDpc {
  using Routine = void (*)(KDpc* dpc, void* context, void* arg1, void* arg2);
  Routine routine = nullptr;
  void* context = nullptr;
  // Owned by the queue.
  KernelQueue* queue = nullptr;
  bool queued = false;
  void* arg1 = nullptr;
  void* arg2 = nullptr;
  KDpc* next = nullptr;
};

struct KTimer {
  // Owned by the queue.
  KernelQueue* queue = nullptr;
  KDpc* dpc = nullptr;
  bool inserted = false;
  int64_t due = 0;
  uint64_t generation = 0;       // bumped by every KeSetTimer
  uint64_t firedGeneration = 0;  // generation of the last firing not yet accepted
};

void KeInitializeDpc(KDpc* dpc, KDpc::Routine routine, void* context, KernelQueue* queue);
// Queues the call; false (and nothing changes) when it is queued already.
bool KeInsertQueueDpc(KDpc* dpc, void* arg1, void* arg2);
// Takes a queued call off the queue; false when it was not queued.
bool KeRemoveQueueDpc(KDpc* dpc);

void KeInitializeTimer(KTimer* timer, KernelQueue* queue);
// Arms (or re-arms) the timer to queue `dpc` after `relative100ns`; returns true
// when it was armed already.
bool KeSetTimer(KTimer* timer, int64_t relative100ns, KDpc* dpc);
// Disarms the timer; true when it was armed (so its call will not come).
bool KeCancelTimer(KTimer* timer);
// For the timer's deferred call: true exactly once per firing, and only when the
// timer has not been re-armed since it fired. Call it under the lock that the
// engine holds when it arms the timer, so a stale firing is recognised.
bool KeAcceptTimerFiring(KTimer* timer);

class KernelQueue {
 public:
  // The process-wide queue with its own thread and the monotonic clock.
  static KernelQueue& System();
  // A queue whose clock moves only by Advance().
  static std::unique_ptr<KernelQueue> CreateManual();

  virtual ~KernelQueue();
  // Monotonic time in 100 ns units.
  int64_t Now() const;
  // High-resolution counter and its frequency (counts per second).
  int64_t PerformanceCounter() const;
  int64_t PerformanceFrequency() const;

  // Manual queues: moves the clock forward, firing due timers in order, and runs
  // every deferred call queued meanwhile, on the calling thread.
  void Advance(uint32_t ms);
  void AdvanceTicks(int64_t ticks100ns);
  // Runs the queued deferred calls now (manual), or waits for every call queued
  // before this point to finish (system queue; returns at once on its own thread).
  void FlushDpcs();
  bool manual() const { return manual_; }

  struct State;

 private:
  explicit KernelQueue(bool manual);
  friend bool KeInsertQueueDpc(KDpc*, void*, void*);
  friend bool KeRemoveQueueDpc(KDpc*);
  friend bool KeSetTimer(KTimer*, int64_t, KDpc*);
  friend bool KeCancelTimer(KTimer*);
  friend bool KeAcceptTimerFiring(KTimer*);
  void RunLoop();
  bool manual_;
  std::unique_ptr<State> s_;
};

}  // namespace vexa::platform
