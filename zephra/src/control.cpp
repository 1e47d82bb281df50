// The devices "\\.\Zephra0".."\\.\Zephra9": numbering, start and removal,
// create/cleanup and the twelve I/O-control requests with their cancel routines.
// Stream requests are served by the device's own instance of the filter engine's
// stream engine, through handles of its own, so the image rules exist once.
#include <array>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "vexa/platform/debug.h"
#include "vexa/platform/store.h"
#include "vexa/zephra/regs_8254x.h"
#include "zephra_internal.h"

namespace vexa::zephra {

using namespace vexa::platform;

// Sets the status and information fields, then hands the request back with IoCompleteRequest.
// Returning the status lets each dispatch path end with a single `return Complete(...)`. The
// request must not be touched after this call.
NTSTATUS Complete(Irp* irp, NTSTATUS status, uintptr_t info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp);
  return status;
}

namespace {

// The mutex is created on the heap and never deleted, so it stays usable even during static
// destruction. It guards the slot table below.
std::mutex& NumberingLock() {
  static auto* m = new std::mutex;
  return *m;
}
// Slot n holds the device numbered n, and a null slot is free. The table is read and written only
// under NumberingLock.
std::array<Device*, ZEPHRA_MAX_DEVICES>& Devices() {
  static auto* a = new std::array<Device*, ZEPHRA_MAX_DEVICES>{};
  return *a;
}

using Dispatch = DetachableDriver<Device>;

Dispatch* DispatchOf(DeviceObject* o) { return Dispatch::Of(o); }

// Cancel routine of a waiting receive request: the socket may be gone already,
// in which case the request is no longer on any queue.
void CancelReceive(DeviceObject* o, Irp* irp) {
  // When d is null, no queue is searched and the request is only completed as cancelled.
  DispatchOf(o)->WithEngine([irp](Device* d) {
    if (d) {
      // The socket-list lock is taken before each socket's own lock. This is the same order the
      // receive path uses, so the two cannot deadlock.
      std::lock_guard kl(d->socketLock);
      for (auto& s : d->sockets) {
        std::lock_guard lk(s->lock);
        auto& q = s->receiveRequests;
        // Every copy of the request is erased from every socket's queue, not only from the first
        // queue that holds it.
        q.erase(std::remove(q.begin(), q.end(), irp), q.end());
      }
    }
    Complete(irp, STATUS_CANCELLED, 0);
  });
}

// Cancel routine of a send request: its descriptor stays posted, so its place in
// the send queue stays too, without the request.
void CancelSend(DeviceObject* o, Irp* irp) {
  DispatchOf(o)->WithEngine([irp](Device* d) {
    if (d) {
      // A null entry stays in the queue, and RemoveAll skips null entries when it cancels queued
      // sends.
      std::lock_guard tl(d->txLock);
      for (Irp*& e : d->sendQueue)
        if (e == irp) e = nullptr;
    }
    Complete(irp, STATUS_CANCELLED, 0);
  });
}

// Cancel routine of a forwarded stream request: cancels the inner request and
// completes this one; the completion loop frees the record.
void CancelForward(DeviceObject*, Irp* irp) {
  // The dispatch path stores the record in DriverContext[0] before it installs this routine, so
  // the record is always there.
  auto* fw = static_cast<Forward*>(irp->DriverContext[0]);
  {
    // The stream's lock keeps CloseInner from closing the inner handle while CancelIoEx is still
    // using it.
    std::lock_guard lk(fw->stream->lock);
    if (fw->stream->inner) CancelIoEx(fw->stream->inner, &fw->ov);
  }
  // Whoever claims the request first completes it.
  if (!fw->claimed.exchange(true)) Complete(irp, STATUS_CANCELLED, 0);
  // Each holder drops one reference, and whichever holder drops the last one frees the record.
  if (fw->refs.fetch_sub(1) == 1) delete fw;
}

// Reads the 32-bit handle from the first four input bytes through memcpy, so the buffer does not
// need to be aligned. Callers check that the input length is at least 4 before calling.
uint32_t HandleIn(const Irp* irp) {
  uint32_t h = 0;
  std::memcpy(&h, irp->SystemBuffer, 4);
  return h;
}

}  // namespace

ZStream::~ZStream() { CloseInner(); }

// Started and Finished count the requests forwarded to the stream engine. Finished wakes
// CloseAndWait when the count reaches zero.
void ZStream::Started() {
  std::lock_guard lk(doneLock);
  ++outstanding;
}

void ZStream::Finished() {
  std::lock_guard lk(doneLock);
  if (--outstanding == 0) done.notify_all();
}

// The inner handle must be closed first. Closing it makes the engine finish the requests it holds,
// and their completions reach CompletionLoop, which calls Finished. If the wait came first, it
// could block while those requests are still held.
void ZStream::CloseAndWait() {
  CloseInner();  // the stream engine completes every request it holds
  std::unique_lock lk(doneLock);
  done.wait(lk, [this] { return outstanding == 0; });
}

// The handle is taken and nulled under the lock, so concurrent users then see null and skip the
// stream. CloseHandle runs after the lock is released.
void ZStream::CloseInner() {
  HANDLE h;
  {
    std::lock_guard lk(lock);
    h = inner;
    inner = nullptr;
  }
  if (h) CloseHandle(h);  // the stream engine cancels what is still outstanding
}

void Device::Log(uint32_t cls, const char* fmt, ...) {
  // If a class's bit is not set in the mask, that class costs nothing beyond one relaxed load.
  if (!(logMask.load(std::memory_order_relaxed) & cls)) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it would have written, so a long line is clamped to the 511
  // characters actually stored. For example, n = 700 prints 511 characters. A result of n ≤ 0
  // prints nothing.
  if (n > 0) OutputDebugString(std::string_view(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)));
}

// Both names come from the device number. For example, n = 3 gives a stream device named
// "\\.\ZephraStreams3". Without a queue in the options, the system kernel queue is used.
Device::Device(std::unique_ptr<HardwareAccess> h, const AdapterOptions& o, int n)
    : number(n),
      name(std::string(ZEPHRA_DEVICE_PREFIX) + std::to_string(n)),
      streamName("\\\\.\\ZephraStreams" + std::to_string(n)),
      hw(std::move(h)),
      queue(o.queue ? o.queue : &KernelQueue::System()),
      options(o) {
  // If LogMask is absent, it reads as 0, so Log writes nothing.
  logMask = StoreReadDword(RootKey::LocalMachine, o.serviceKey, "LogMask", 0);
}

Device::~Device() = default;

// ---------------------------------------------------------------------------
// Start and removal

Adapter* StartAdapter(std::unique_ptr<HardwareAccess> hw, const AdapterOptions& options, std::string* error) {
  // Every failure path reports its reason through error, when error is given, and returns null.
  auto fail = [&](const std::string& why) -> Adapter* {
    if (error) *error = why;
    return nullptr;
  };
  if (!hw) return fail("no hardware access");
  if (!IsSupportedAdapter(hw->VendorId(), hw->DeviceId())) {
    char why[96];
    std::snprintf(why, sizeof why, "adapter %04x:%04x is not a supported 8254x", hw->VendorId(), hw->DeviceId());
    return fail(why);
  }
  // The lock is held for the whole start, so two starts cannot pick the same free number. The slot
  // is filled only after every step has succeeded.
  std::lock_guard nl(NumberingLock());
  // Takes the lowest free slot. For example, with slots 0 and 1 in use and slot 2 free, n = 2. A
  // number freed by RemoveAdapter is reused.
  int n = 0;
  while (n < static_cast<int>(ZEPHRA_MAX_DEVICES) && Devices()[n]) ++n;
  if (n == static_cast<int>(ZEPHRA_MAX_DEVICES)) {
    OutputDebugString("Zephra:ZPAddDevice: Too many devices\n");
    return fail("Too many devices");
  }
  auto d = std::make_unique<Device>(std::move(hw), options, n);
  std::string why;
  if (!d->ZPInitialize(&why)) return fail(why);
  // The device's stream engine, bound to its rings.
  tarvod::DriverOptions eo;
  // The engine's device takes the stream name, which the control handle and every stream handle
  // then open.
  eo.deviceName = d->streamName;
  eo.queue = d->queue;
  eo.serviceKey = options.serviceKey;
  eo.rules.lastFreeBuffer = true;
  eo.rules.countGvspBytes = true;
  eo.rules.silenceOnCancel = false;
  eo.rules.firstStreamOnly = true;
  eo.rules.quietStreamLog = true;
  d->streamEngine = tarvod::DriverEntry(eo);
  // The raw pointer is kept for frame dispatch, while ownership of the path moves into the engine.
  auto path = std::make_unique<RingPath>(d.get());
  d->ringPath = path.get();
  if (!tarvod::BindAdapter(*d->streamEngine, std::move(path), d->name, &why)) {
    d->ZPDeinitialize();
    return fail("Cannot create stream engine: " + why);
  }
  // This handle is opened without FILE_FLAG_OVERLAPPED, so the request-id query made through it
  // runs synchronously.
  d->engineControl = CreateFileA(d->streamName.c_str(), SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // The port starts with no handle attached and a concurrency of 1. Each stream handle is attached
  // to it when that stream opens.
  d->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (d->engineControl == INVALID_HANDLE_VALUE || !d->port) {
    if (d->engineControl != INVALID_HANDLE_VALUE) CloseHandle(d->engineControl);
    if (d->port) CloseHandle(d->port);
    d->ZPDeinitialize();
    return fail("Cannot open stream engine");
  }
  // The completion thread starts before the device object exists, so any forwarded request already
  // has a consumer for its completion.
  d->completionThread = std::thread([dev = d.get()] { dev->CompletionLoop(); });
  auto* disp = new Dispatch(d.get());
  DeviceObject* obj = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(d->name.c_str(), disp, &obj))) {
    OutputDebugString("Zephra:ZPAddDevice: Cannot create device object\n");
    delete disp;
    // Closing the port ends the loop's wait with a null OVERLAPPED, which lets the join below
    // return.
    CloseHandle(d->engineControl);
    CloseHandle(d->port);
    d->completionThread.join();
    d->ZPDeinitialize();
    return fail("Cannot create device object " + d->name);
  }
  d->deviceObject = obj;
  Dispatch::Keep(disp);
  // The device is published in its slot only after every step has succeeded.
  Devices()[n] = d.get();
  // The opaque Adapter handle is the Device pointer itself. The caller owns it until it passes it
  // to RemoveAdapter.
  return reinterpret_cast<Adapter*>(d.release());
}

void RemoveAdapter(Adapter* a) {
  auto* d = reinterpret_cast<Device*>(a);
  if (!d) return;
  {
    std::lock_guard nl(NumberingLock());
    // The number is freed first, so FindAdapter stops returning the device before teardown begins.
    Devices()[d->number] = nullptr;
  }
  auto* disp = Dispatch::Of(d->deviceObject);
  IoDeleteDevice(d->deviceObject);
  disp->Detach();  // no request reaches the device past this point (the dispatcher stays: handles may close later)
  {
    // This is the same teardown as the last cleanup, done under stateLock, so it cannot interleave
    // with ConfigAdapter.
    std::lock_guard sl(d->stateLock);
    if (d->configured) {
      d->ZPDeinitializeSend();
      d->ZPDeinitializeReceive();
      d->ZPDeinitializeAdapter();
      d->configured = false;
    }
  }
  d->RemoveAll();
  d->ZPDeinitialize();
  CloseHandle(d->engineControl);
  d->streamEngine.reset();  // every forwarded request has completed now
  // The loop takes the completions queued so far, then this empty packet ends it.
  PostQueuedCompletionStatus(d->port, 0, 0, nullptr);
  // The join must come before the port is closed and d is deleted, because the loop still uses
  // both.
  d->completionThread.join();
  CloseHandle(d->port);
  delete d;
}

int AdapterNumber(const Adapter* a) { return reinterpret_cast<const Device*>(a)->number; }
std::string AdapterDeviceName(const Adapter* a) { return reinterpret_cast<const Device*>(a)->name; }
bool AdapterConfigured(Adapter* a) {
  auto* d = reinterpret_cast<Device*>(a);
  std::lock_guard sl(d->stateLock);
  return d->configured;
}
Adapter* FindAdapter(int n) {
  // A number out of range returns null without taking the lock.
  if (n < 0 || n >= static_cast<int>(ZEPHRA_MAX_DEVICES)) return nullptr;
  std::lock_guard nl(NumberingLock());
  return reinterpret_cast<Adapter*>(Devices()[n]);
}

AdapterInfo GetAdapterInfo(Adapter* a) {
  auto* d = reinterpret_cast<Device*>(a);
  AdapterInfo i;
  i.number = d->number;
  i.backend = d->hw->Kind();
  i.location = d->hw->Location();
  i.configured = AdapterConfigured(a);
  // The link state is read live from the STATUS register's link-up bit on every call.
  i.linkUp = (d->hw->Read32(regs::STATUS) & regs::STATUS_LU) != 0;
  return i;
}

AdapterStats GetAdapterStats(Adapter* a) {
  // The counters are copied one field at a time into the returned value.
  auto& c = reinterpret_cast<Device*>(a)->counters;
  AdapterStats s;
  s.framesReceived = c.framesReceived;
  s.framesDropped = c.framesDropped;
  s.framesToStreams = c.framesToStreams;
  s.framesToSockets = c.framesToSockets;
  s.datagramsDropped = c.datagramsDropped;
  s.framesSent = c.framesSent;
  s.sendRefused = c.sendRefused;
  s.receiveRuns = c.receiveRuns;
  return s;
}

// ---------------------------------------------------------------------------
// Create and cleanup

NTSTATUS Device::DispatchCreate(DeviceObject*, FileObject*) {
  std::lock_guard sl(stateLock);
  // Each create adds one open, and each cleanup removes one.
  ++openCount;
  return STATUS_SUCCESS;
}

// The rings are torn down only when the last open goes away and the device is configured.
// Decrementing only when the count is nonzero keeps a surplus cleanup from wrapping the count.
// RemoveAll and FlushDpcs run after stateLock has been released.
NTSTATUS Device::DispatchCleanup(DeviceObject*, FileObject*) {
  bool last;
  {
    std::lock_guard sl(stateLock);
    if (openCount) --openCount;
    last = openCount == 0 && configured;
    if (last) {
      ZPDeinitializeSend();
      ZPDeinitializeReceive();
      ZPDeinitializeAdapter();
      configured = false;
    }
  }
  if (last) {
    RemoveAll();
    queue->FlushDpcs();
  }
  return STATUS_SUCCESS;
}

// 1. Rings and adapter, once.
NTSTATUS Device::ConfigAdapter(Irp* irp) {
  // stateLock is held across the whole configuration, so concurrent configure and cleanup calls
  // take turns. Once the device is configured, later requests succeed without reading their input.
  std::lock_guard sl(stateLock);
  if (configured) return Complete(irp, STATUS_SUCCESS, 0);
  if (irp->InputBufferLength != sizeof(ZP_ADAPTER_CONFIG)) {
    Log(kLogFailures, "Zephra:ZPConfigAdapter: %s\n", "Invalid input buffer size");
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  ZP_ADAPTER_CONFIG c;
  std::memcpy(&c, irp->SystemBuffer, sizeof c);
  // The ring length register holds at most 2^20 bytes of descriptors; fewer than 8
  // descriptors make no ring (the adapter fetches them in groups of 8).
  if (c.ReceiveDescriptors < 8 || c.ReceiveDescriptors > 65536 || c.TransmitDescriptors > 65536) {
    Log(kLogFailures, "Zephra:ZPConfigAdapter: %s\n", "Invalid descriptor count");
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  // A transmit count below 8 is raised to 8. For example, 0 becomes 8.
  rxCount = c.ReceiveDescriptors;
  txCount = std::max<uint32_t>(c.TransmitDescriptors, 8);
  // The stages run in order, and what names the stage that failed. If the send stage fails, the
  // receive stage is undone before the error is reported.
  NTSTATUS s = ZPInitializeAdapter();
  const char* what = "Failed to initialize adapter";
  if (NT_SUCCESS(s)) {
    s = ZPInitializeReceive();
    what = "Failed to initialize receive";
  }
  if (NT_SUCCESS(s)) {
    s = ZPInitializeSend();
    what = "Failed to initialize send";
    if (!NT_SUCCESS(s)) ZPDeinitializeReceive();
  }
  if (!NT_SUCCESS(s)) {
    Log(kLogFailures, "Zephra:ZPConfigAdapter: %s: 0x%08X\n", what, static_cast<uint32_t>(s));
    return Complete(irp, s, 0);
  }
  configured = true;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Device::DispatchDeviceControl(DeviceObject*, Irp* irp) {
  const uint32_t code = irp->IoControlCode;
  const uint32_t inLen = irp->InputBufferLength;
  const uint32_t outLen = irp->OutputBufferLength;
  auto* io = static_cast<uint8_t*>(irp->SystemBuffer);
  // Logs the routine name and reason, then completes the request with the given status and
  // information value.
  auto refuse = [&](const char* routine, const char* why, NTSTATUS s, uintptr_t info = 0) {
    Log(kLogFailures, "Zephra:%s: %s\n", routine, why);
    return Complete(irp, s, info);
  };
  // Configuration bypasses the configured check below, because this request is what sets the
  // configured flag.
  if (code == IOCTL_ZP_CONFIG_ADAPTER) return ConfigAdapter(irp);
  // This request is forwarded synchronously through the control handle and is allowed before
  // configuration. The buffer is used in place: four bytes go in and two bytes come out. The
  // information value is 2 even when the call fails.
  if (code == IOCTL_ZP_GET_NEXT_REQ_ID) {
    if (inLen != 4 || outLen < 2)
      return refuse("ZPGetNextReqId", "Invalid input buffer size", STATUS_INVALID_PARAMETER, 2);
    uint32_t bytes = 0;
    const bool ok = DeviceIoControl(engineControl, IOCTL_TARVOD_GET_NEXT_REQ_ID, io, 4, io, 2, &bytes, nullptr);
    return Complete(irp, ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 2);
  }

  // Every other request needs the rings running: streams and sockets exist only then.
  {
    std::lock_guard sl(stateLock);
    // Close requests pass even when the device is unconfigured, so handles can still be released.
    // Stream and socket requests are refused, and for stats the refusal still reports the stats
    // size. Unknown codes reach the default case.
    if (!configured && code != IOCTL_ZP_CLOSE_SOCKET && code != IOCTL_ZP_CLOSE_STREAM) switch (code) {
        case IOCTL_ZP_OPEN_SOCKET:
        case IOCTL_ZP_RECEIVE_DATA:
        case IOCTL_ZP_SEND_DATA:
        case IOCTL_ZP_OPEN_STREAM:
        case IOCTL_ZP_PUT_BUFFER:
        case IOCTL_ZP_GET_IMAGE:
        case IOCTL_ZP_FREE_BUFFER:
        case IOCTL_ZP_GET_STATS:
          return refuse("ZPDeviceControl", "Adapter not configured", STATUS_UNSUCCESSFUL,
                        code == IOCTL_ZP_GET_STATS ? sizeof(TARVO_STREAM_STATS) : 0);
        default:
          break;
      }
  }

  // Returning a shared_ptr keeps the socket or stream alive after the list lock is released.
  auto findSocket = [&](uint32_t h) -> std::shared_ptr<Socket> {
    std::lock_guard kl(socketLock);
    for (auto& s : sockets)
      if (s->handle == h) return s;
    return nullptr;
  };
  auto findStream = [&](uint32_t h) -> std::shared_ptr<ZStream> {
    std::lock_guard sl(streamLock);
    for (auto& s : streams)
      if (s->handle == h) return s;
    return nullptr;
  };
  // One counter serves both sockets and streams, and 0 is skipped when the counter wraps, so 0 is
  // never a valid handle.
  auto newHandle = [&] {
    uint32_t h;
    do h = nextHandle.fetch_add(1);
    while (h == 0);
    return h;
  };

  switch (code) {
    // Ports are not checked for duplicates. For received frames, the first socket in the list
    // bound to a port takes the datagram.
    case IOCTL_ZP_OPEN_SOCKET: {
      if (inLen != sizeof(ZP_ENDPOINT))
        return refuse("ZPOpenSocket", "Invalid input buffer size", STATUS_INVALID_PARAMETER);
      if (outLen < 4) return refuse("ZPOpenSocket", "Invalid output buffer size", STATUS_BUFFER_TOO_SMALL);
      auto s = std::make_shared<Socket>();
      std::memcpy(&s->endpoint, io, sizeof s->endpoint);
      std::memcpy(s->endpoint.Mac, mac, 6);  // frames carry the adapter's own address
      s->handle = newHandle();
      {
        std::lock_guard kl(socketLock);
        sockets.push_back(s);
      }
      // The new handle is returned in the first four bytes of the buffer.
      std::memcpy(io, &s->handle, 4);
      return Complete(irp, STATUS_SUCCESS, 4);
    }

    // The socket is unlinked under socketLock. RemoveSocket then runs outside that lock and
    // completes the socket's waiting requests.
    case IOCTL_ZP_CLOSE_SOCKET: {
      if (inLen != 4) return refuse("ZPCloseSocket", "Invalid input buffer size", STATUS_INVALID_PARAMETER);
      std::shared_ptr<Socket> s;
      {
        std::lock_guard kl(socketLock);
        const uint32_t h = HandleIn(irp);
        auto it = std::find_if(sockets.begin(), sockets.end(), [h](auto& x) { return x->handle == h; });
        if (it != sockets.end()) {
          s = *it;
          sockets.erase(it);
        }
      }
      if (!s) return refuse("ZPCloseSocket", "Invalid socket handle", STATUS_INVALID_PARAMETER);
      RemoveSocket(s);
      return Complete(irp, STATUS_SUCCESS, 0);
    }

    case IOCTL_ZP_RECEIVE_DATA: {
      if (inLen != 4 || outLen < 12)
        return refuse("ZPReceiveData", "Invalid input buffer size", STATUS_INVALID_PARAMETER);
      // Holding socketLock across the request also keeps CancelReceive, which takes the same lock,
      // from running until the request is on the queue.
      std::lock_guard kl(socketLock);  // the socket cannot go while it is used
      std::shared_ptr<Socket> s;
      for (auto& x : sockets)
        if (x->handle == HandleIn(irp)) s = x;
      if (!s) return refuse("ZPReceiveData", "Invalid socket handle", STATUS_INVALID_PARAMETER);
      std::lock_guard lk(s->lock);
      // An output length of exactly 12 covers only the 12-byte sender header. The status alone
      // tells the caller whether a datagram is queued, and nothing is dequeued.
      if (outLen == 12)  // a poll
        return Complete(irp, s->datagrams.empty() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, 0);
      if (!s->datagrams.empty()) {
        std::vector<uint8_t> d = std::move(s->datagrams.front());
        s->datagrams.pop_front();
        // Each queued datagram is stored with its 12-byte header. For example, a 100-byte payload
        // needs an output length of at least 112.
        if (outLen < d.size()) return refuse("ZPReceiveData", "Insufficient output buffer", STATUS_BUFFER_TOO_SMALL);
        std::memcpy(io, d.data(), d.size());
        return Complete(irp, STATUS_SUCCESS, d.size());
      }
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, CancelReceive);
      // If IoSetCancelRoutine here returns null, the cancel routine has already been taken and is
      // running. The request is still queued, and CancelReceive, once it gets socketLock, erases
      // it and completes it.
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) return Complete(irp, STATUS_CANCELLED, 0);
      s->receiveRequests.push_back(irp);
      return STATUS_PENDING;
    }

    case IOCTL_ZP_SEND_DATA: {
      if (inLen < sizeof(ZP_SEND_HEADER))
        return refuse("ZPSendData", "Invalid input buffer size", STATUS_INVALID_PARAMETER);
      ZP_SEND_HEADER hdr;
      std::memcpy(&hdr, io, sizeof hdr);
      // The input holds a send header followed by the payload bytes. The request itself goes to
      // ZPSendPacket, so the posted descriptor carries it.
      auto s = findSocket(hdr.Socket);
      if (!s) return refuse("ZPSendData", "Invalid socket handle", STATUS_INVALID_PARAMETER);
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, CancelSend);
      const NTSTATUS st = ZPSendPacket(s.get(), &hdr.Destination, io + sizeof hdr, inLen - sizeof hdr, irp);
      if (!NT_SUCCESS(st)) {
        // Not posted: the request is still ours alone unless a cancel claimed it.
        if (IoSetCancelRoutine(irp, nullptr)) return refuse("ZPSendData", "No space to send", st);
        return STATUS_PENDING;
      }
      return STATUS_PENDING;
    }

    case IOCTL_ZP_OPEN_STREAM: {
      if (inLen != sizeof(ZP_STREAM_CONFIG))
        return refuse("ZPOpenStream", "Invalid input buffer size", STATUS_INVALID_PARAMETER);
      if (outLen < 4) return refuse("ZPOpenStream", "Invalid output buffer size", STATUS_BUFFER_TOO_SMALL);
      ZP_STREAM_CONFIG zc;
      std::memcpy(&zc, io, sizeof zc);
      // The device's configuration structure is converted to the stream engine's configuration
      // before it is forwarded.
      const TARVO_STREAM_CONFIG tc = common::ToTarvoStreamConfig(zc);
      // Each stream gets its own overlapped handle, attached to the device's port, so its
      // completions reach CompletionLoop. Any failure closes the handle again.
      HANDLE h = CreateFileA(streamName.c_str(), SYNCHRONIZE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (h == INVALID_HANDLE_VALUE)
        return refuse("ZPOpenStream", "Failed to allocate stream", STATUS_INSUFFICIENT_RESOURCES);
      if (!CreateIoCompletionPort(h, port, 0, 0) ||
          !DeviceIoControl(h, IOCTL_TARVOD_CONFIG_STREAM, &tc, sizeof tc, nullptr, 0, nullptr, nullptr)) {
        CloseHandle(h);
        return refuse("ZPOpenStream", "Invalid stream configuration", STATUS_INVALID_PARAMETER);
      }
      auto z = std::make_shared<ZStream>();
      z->inner = h;
      z->handle = newHandle();
      {
        std::lock_guard sl(streamLock);
        streams.push_back(z);
      }
      std::memcpy(io, &z->handle, 4);
      return Complete(irp, STATUS_SUCCESS, 4);
    }

    case IOCTL_ZP_CLOSE_STREAM: {
      if (inLen != 4) return refuse("ZPCloseStream", "Invalid input buffer size", STATUS_INVALID_PARAMETER);
      std::shared_ptr<ZStream> z;
      {
        std::lock_guard sl(streamLock);
        const uint32_t h = HandleIn(irp);
        auto it = std::find_if(streams.begin(), streams.end(), [h](auto& x) { return x->handle == h; });
        if (it != streams.end()) {
          z = *it;
          streams.erase(it);
        }
      }
      // The stream is unlinked first, so no new request can find it. CloseAndWait then blocks
      // until every forwarded request on it has finished.
      if (!z) return refuse("ZPCloseStream", "Invalid stream handle", STATUS_INVALID_PARAMETER);
      z->CloseAndWait();
      return Complete(irp, STATUS_SUCCESS, 0);
    }

    case IOCTL_ZP_GET_STATS: {
      if (inLen != 4)
        return refuse("ZPGetStats", "Invalid input buffer size", STATUS_INVALID_PARAMETER, sizeof(TARVO_STREAM_STATS));
      if (outLen < sizeof(TARVO_STREAM_STATS))
        return refuse("ZPGetStats", "Invalid ouput buffer size", STATUS_BUFFER_TOO_SMALL, sizeof(TARVO_STREAM_STATS));
      auto z = findStream(HandleIn(irp));
      if (!z)
        return refuse("ZPGetStats", "Invalid stream handle", STATUS_INVALID_PARAMETER, sizeof(TARVO_STREAM_STATS));
      // The output is always the full stats size, and it stays zero-filled when the query fails.
      TARVO_STREAM_STATS st{};
      bool ok;
      {
        std::lock_guard lk(z->lock);
        ok = z->inner &&
             DeviceIoControl(z->inner, IOCTL_TARVOD_GET_STREAM_STATS, nullptr, 0, &st, sizeof st, nullptr, nullptr);
      }
      std::memcpy(io, &st, sizeof st);
      return Complete(irp, ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, sizeof st);
    }

    case IOCTL_ZP_FREE_BUFFER: {
      if (inLen != ZP_FREE_BUFFER_INPUT_SIZE)
        return refuse("ZPFreeBuffer", "Invalid input parameter", STATUS_INVALID_PARAMETER);
      auto z = findStream(HandleIn(irp));
      if (!z) return refuse("ZPFreeBuffer", "Invalid stream handle", STATUS_INVALID_PARAMETER);
      uintptr_t user;
      // The input holds the handle in bytes 0 to 3 and the buffer pointer from offset 4 onward. A
      // zero pointer is refused.
      std::memcpy(&user, io + 4, sizeof user);
      if (!user) return refuse("ZPFreeBuffer", "Invalid buffer pointer", STATUS_INVALID_PARAMETER);
      bool ok;
      {
        std::lock_guard lk(z->lock);
        ok = z->inner &&
             DeviceIoControl(z->inner, IOCTL_TARVOD_FREE_BUFFER, &user, sizeof user, nullptr, 0, nullptr, nullptr);
      }
      if (!ok) return refuse("ZPFreeBuffer", "Buffer not delivered", STATUS_UNSUCCESSFUL);
      return Complete(irp, STATUS_SUCCESS, 0);
    }

    // These requests are forwarded asynchronously, using the OVERLAPPED inside the Forward record.
    // A put hands the stream engine the MDL's buffer. A get lets the engine fill fw->result, which
    // the completion loop copies into the exact-size output.
    case IOCTL_ZP_PUT_BUFFER:
    case IOCTL_ZP_GET_IMAGE: {
      const bool put = code == IOCTL_ZP_PUT_BUFFER;
      const char* routine = put ? "ZPPutBuffer" : "ZPGetImage";
      if (inLen < 4 || !io) return refuse(routine, "Invalid input buffer size", STATUS_INVALID_PARAMETER);
      if (!put && outLen != sizeof(TARVO_IMAGE_RESULT))
        return refuse(routine, "Invalid output buffer size", STATUS_INVALID_PARAMETER);
      auto z = findStream(HandleIn(irp));
      if (!z) return refuse(routine, "Invalid stream handle", STATUS_INVALID_PARAMETER);
      if (put && !irp->MdlAddress) return refuse(routine, "Zero MDL address in the IRP", STATUS_INSUFFICIENT_RESOURCES);
      if (put && !MmGetSystemAddressForMdlSafe(irp->MdlAddress))
        return refuse(routine, "Failed to lock down image buffer", STATUS_INSUFFICIENT_RESOURCES);
      // The record is shared by this path, the completion loop and the cancel routine. refs counts
      // which of them still hold it, and claimed decides which one completes the request.
      auto* fw = new (std::nothrow) Forward;
      if (!fw) return refuse(routine, "Can't allocate image buffer", STATUS_INSUFFICIENT_RESOURCES);
      fw->outer = irp;
      fw->stream = z;
      // The request is counted before it is issued, so CloseAndWait cannot return while it is
      // still in flight.
      z->Started();
      // The record is stored before the cancel routine is installed, so CancelForward always finds
      // it.
      irp->DriverContext[0] = fw;
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, CancelForward);
      bool issued;
      {
        std::lock_guard lk(z->lock);
        issued =
            z->inner && (put ? DeviceIoControl(z->inner, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, irp->MdlAddress->StartVa,
                                               irp->MdlAddress->ByteCount, nullptr, &fw->ov)
                             : DeviceIoControl(z->inner, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, &fw->result,
                                               sizeof fw->result, nullptr, &fw->ov));
        // ERROR_IO_PENDING means the engine queued the request, so a completion will come.
        if (!issued && GetLastError() == ERROR_IO_PENDING) issued = true;
      }
      if (issued) {
        // A cancel that arrived before the inner request existed could not reach it, so the inner
        // request is cancelled here.
        if (irp->Cancel) {
          std::lock_guard lk(z->lock);
          if (z->inner) CancelIoEx(z->inner, &fw->ov);
        }
        // This path drops its own reference, and the completion loop or the cancel routine
        // finishes the request.
        if (fw->refs.fetch_sub(1) == 1) delete fw;
        return STATUS_PENDING;  // the completion loop (or the cancel routine) completes it
      }
      // Failed at once: no completion comes.
      auto st = static_cast<NTSTATUS>(fw->ov.Internal.load());
      if (NT_SUCCESS(st) || st == STATUS_PENDING) st = STATUS_INVALID_PARAMETER;
      NTSTATUS result = STATUS_PENDING;
      if (!fw->claimed.exchange(true)) {
        // If the routine was taken back, CancelForward will never run, so its reference is dropped
        // here on its behalf.
        const bool routineGone = IoSetCancelRoutine(irp, nullptr) != nullptr;
        Log(kLogFailures, "Zephra:%s: %s\n", routine,
            put ? "Failed to lock down image buffer" : "Image request failed");
        result = Complete(irp, st, 0);
        if (routineGone) fw->refs.fetch_sub(1);
      }
      fw->refs.fetch_sub(1);  // no completion comes for the loop
      // This balances Started, since no completion will call Finished for this request.
      z->Finished();
      if (fw->refs.fetch_sub(1) == 1) delete fw;
      return result;
    }

    default:
      Log(kLogFailures, "Zephra:ZPDeviceControl: Invalid IOCTL request: 0x%08X\n", code);
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace vexa::zephra
