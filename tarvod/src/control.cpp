// The control device: engine creation and unload, control-device registration
// tied to bindings, create/cleanup, the eight I/O-control requests and the
// cancel routines of pending hand-over and image requests.
#include <cstdarg>
#include <cstring>
#include <thread>

#include "tarvod_internal.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/store.h"

namespace vexa::tarvod {

using namespace vexa::platform;

namespace {

NTSTATUS Complete(Irp* irp, NTSTATUS status, uintptr_t info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp);
  return status;
}

ControlDispatch* DispatchOf(DeviceObject* device) { return ControlDispatch::Of(device); }

// Unlinks the stream of a cancelled request's file object from activity: a
// stream whose request the caller cancelled takes no more packets.
void Silence(Driver& d, FileObject* file) {
  // With the silenceOnCancel rule off, a cancel leaves the stream taking packets. Callers hold the
  // stream-list lock, since the loop walks the shared stream list. Every stream opened through
  // this file object is marked, not just the first.
  if (!d.options.rules.silenceOnCancel) return;
  for (ListLink* l = d.streams.next; l != &d.streams; l = l->next) {
    auto* s = static_cast<Stream*>(l);
    if (s->file == file) s->active = false;
  }
}

// Cancel routine of a hand-over request.
void CancelPutBuffer(DeviceObject* device, Irp* irp) {
  // The engine pointer may be null. Then nothing is searched and the request is only completed as
  // cancelled.
  DispatchOf(device)->WithEngine([irp](Driver* d) {
    Buffer* found = nullptr;
    if (d) {
      std::lock_guard sl(d->streamListLock);
      // The search goes stream by stream, first through the free list and then, under the ready
      // lock, through the ready list. It stops at the first stream that holds a buffer for this
      // request.
      for (ListLink* l = d->streams.next; l != &d->streams && !found; l = l->next) {
        auto* s = static_cast<Stream*>(l);
        std::lock_guard bl(s->bufferLock);
        for (ListLink* e = s->buffers.next; e != &s->buffers; e = e->next)
          if (static_cast<Buffer*>(e)->request == irp) found = static_cast<Buffer*>(e);
        if (!found) {
          std::lock_guard rl(s->readyLock);
          for (ListLink* e = s->ready.next; e != &s->ready; e = e->next)
            if (static_cast<Buffer*>(e)->request == irp) found = static_cast<Buffer*>(e);
        }
        if (found) {
          // The buffer's image timer is stopped, and the buffer is dropped as the stream's block
          // being filled, before it is unlinked and marked dead.
          KeCancelTimer(&found->timer);
          if (s->current == found) s->current = nullptr;
          {
            std::lock_guard rl(s->readyLock);  // the buffer may sit in either list
            ListRemove(found);
          }
          found->dead = true;
        }
      }
      Silence(*d, irp->File);
    }
    // Completed here whether found or not: a flush that lost the race for the
    // cancel routine leaves the completion to this routine.
    Complete(irp, STATUS_CANCELLED, 0);
    // The buffer is freed only after the stream-list and buffer locks are released and the request
    // is completed. The one-element vector fits FreeBuffers' batch form.
    if (found) {
      std::vector<Buffer*> dead{found};
      FreeBuffers(*d, dead);
    }
    // Silencing may have deactivated a stream, so every running path's receive filter is
    // recomputed.
    if (d) d->EndpointsChanged();
  });
}

// Cancel routine of a queued image request.
void CancelGetImage(DeviceObject* device, Irp* irp) {
  // Works like CancelPutBuffer, but over each stream's queue of waiting image requests, under its
  // request lock. The match is unlinked at once and freed after the scan.
  DispatchOf(device)->WithEngine([irp](Driver* d) {
    ImageRequest* found = nullptr;
    if (d) {
      std::lock_guard sl(d->streamListLock);
      for (ListLink* l = d->streams.next; l != &d->streams && !found; l = l->next) {
        auto* s = static_cast<Stream*>(l);
        std::lock_guard rl(s->requestLock);
        for (ListLink* e = s->requests.next; e != &s->requests; e = e->next) {
          if (static_cast<ImageRequest*>(e)->irp == irp) {
            found = static_cast<ImageRequest*>(e);
            ListRemove(found);
            break;
          }
        }
      }
      Silence(*d, irp->File);
    }
    // Deleting a null pointer does nothing, so a request that was not found, or an engine that is
    // gone, still just completes as cancelled.
    delete found;
    Complete(irp, STATUS_CANCELLED, 0);
    if (d) d->EndpointsChanged();
  });
}

}  // namespace

// ---------------------------------------------------------------------------

void Driver::VLog(uint32_t cls, const char* fmt, va_list ap) {
  // Classes missing from LogMask are dropped before any formatting is done.
  if (!Logs(cls)) return;
  char line[512];
  // vsnprintf returns the untruncated length. A 600-character message gives n = 600, and the min
  // below clips the output to the 511 characters the 512-byte buffer holds. A negative n logs
  // nothing.
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  if (n < 0) return;
  OutputDebugString(std::string_view(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)));
}

void Driver::Log(uint32_t cls, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLog(cls, fmt, ap);
  va_end(ap);
}

void Driver::StreamLog(uint32_t cls, const char* fmt, ...) {
  // With quietStreamLog set, every StreamLog call is dropped whatever LogMask says.
  if (options.rules.quietStreamLog) return;
  va_list ap;
  va_start(ap, fmt);
  VLog(cls, fmt, ap);
  va_end(ap);
}

Driver::Driver(const DriverOptions& o) : options(o) {
  // A null queue in the options means the system queue; timers and deferred calls of every buffer
  // are initialised on whichever queue is chosen here.
  queue = o.queue ? o.queue : &KernelQueue::System();
  // LogMask is read once here with 0 as the fallback, and is read again by ReloadLogMask at every
  // stream creation.
  logMask = StoreReadDword(RootKey::LocalMachine, o.serviceKey, "LogMask", 0);
  // The copy routine is chosen once per engine; CopyRoutineName reports the choice.
  ChooseCopyRoutine(*this);
  // The control device is created with this dispatch object, and the cancel routines reach the
  // engine through it.
  dispatch = new ControlDispatch(this);
  ControlDispatch::Keep(dispatch);
}

DriverPtr DriverEntry(const DriverOptions& options) { return DriverPtr(new Driver(options)); }

Driver& SystemDriver() {
  // The pointer is never deleted, so the process-wide engine is never unloaded. Function-local
  // static initialisation makes concurrent first calls create only one engine.
  static Driver* d = new Driver(DriverOptions{});
  return *d;
}

void DriverUnload::operator()(Driver* d) const { delete d; }

Driver::~Driver() {
  Driver& d = *this;
  std::vector<Binding*> bs;
  {
    // The binding list is copied because UnbindAdapter takes bindingLock itself and erases from
    // the vector.
    std::lock_guard lk(d.bindingLock);
    bs = d.bindings;
  }
  for (Binding* b : bs) UnbindAdapter(d, b);
  // No new request reaches the engine past this point.
  d.dispatch->Detach();
  std::vector<Stream*> all;
  {
    // Streams are drained from the list under the lock and torn down afterwards without it held.
    std::lock_guard sl(d.streamListLock);
    while (ListLink* l = ListRemoveHead(&d.streams)) all.push_back(static_cast<Stream*>(l));
  }
  for (Stream* s : all) TARVODRemoveStream(d, s);
  d.Log(kLogInfo, "TARVOD: Driver unloaded\n");
}

uint32_t LogMask(Driver& d) { return d.logMask; }
void ReloadLogMask(Driver& d) { d.logMask = StoreReadDword(RootKey::LocalMachine, d.options.serviceKey, "LogMask", 0); }
uint32_t StreamCount(Driver& d) { return d.streamCount; }
const char* CopyRoutineName(Driver& d) { return d.copyName; }

// Only streams that are both active (not silenced by a cancel) and configured are reported.
std::vector<StreamEndpoint> ActiveEndpoints(Driver& d) {
  std::vector<StreamEndpoint> v;
  std::lock_guard sl(d.streamListLock);
  for (ListLink* l = d.streams.next; l != &d.streams; l = l->next) {
    auto* s = static_cast<Stream*>(l);
    if (!s->active || !s->configured) continue;
    // Only a multicast group is taken from the destination: any other value leaves the host address.
    const uint32_t group =
        common::IsMulticastIpHostOrder(common::NetToHost32(s->config.Destination)) ? s->config.Destination : 0;
    StreamEndpoint e{s->config.CameraAddress, s->config.HostPort, group};
    // This is a linear duplicate check. Two streams configured for the same camera address, host
    // port and group yield one endpoint.
    bool dup = false;
    for (auto& x : v) dup = dup || x == e;
    if (!dup) v.push_back(e);
  }
  return v;
}

void Driver::EndpointsChanged() {
  // The list is computed first, so the stream-list lock taken inside ActiveEndpoints is released
  // before bindingLock is taken. Bindings not yet running, or already being unbound, are skipped.
  std::vector<StreamEndpoint> eps = ActiveEndpoints(*this);
  std::lock_guard lk(bindingLock);
  for (Binding* b : bindings)
    if (b->running) b->path->SetStreamEndpoints(eps);
}

// ---------------------------------------------------------------------------
// Registration: the control device exists while at least one binding runs.

NTSTATUS Driver::RegisterControlDevice() {
  // regCount counts bindings that registered, and only the step from 0 to 1 creates the device.
  // The loop waits, dropping the lock between one-microsecond sleeps, while another thread is
  // creating or deleting the device. That way a register never overlaps a deletion of the same
  // name.
  std::unique_lock lk(regLock);
  while (regState != RegState::Idle) {
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    lk.lock();
  }
  NTSTATUS s = STATUS_SUCCESS;
  if (++regCount == 1) {
    regState = RegState::Registering;
    // The device is created with the lock released, and the Registering state keeps other callers
    // waiting. Example: binding A takes the count from 0 to 1 and creates the device, while
    // binding B only raises it to 2. On failure the count is restored, so the next binding tries
    // again.
    lk.unlock();
    DeviceObject* dev = nullptr;
    s = IoCreateDevice(options.deviceName.c_str(), dispatch, &dev);
    lk.lock();
    if (NT_SUCCESS(s))
      control = dev;
    else
      --regCount;
    regState = RegState::Idle;
  }
  return s;
}

void Driver::DeregisterControlDevice() {
  // This mirrors RegisterControlDevice. A count of 0 returns with no change, and 2 to 1 keeps the
  // device. Going from 1 to 0 clears the control pointer under the lock and deletes the device
  // outside it.
  std::unique_lock lk(regLock);
  while (regState != RegState::Idle) {
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    lk.lock();
  }
  if (regCount == 0) return;
  if (--regCount == 0) {
    regState = RegState::Deregistering;
    DeviceObject* dev = control;
    control = nullptr;
    lk.unlock();
    IoDeleteDevice(dev);
    lk.lock();
    regState = RegState::Idle;
  }
}

// ---------------------------------------------------------------------------
// Create and cleanup

NTSTATUS Driver::DispatchCreate(DeviceObject*, FileObject* file) {
  Log(kLogEntryExit, "TARVOD: TARVODCCreate(): Entered\n");
  // The nothrow allocation turns a failed allocation into an insufficient-resources status instead
  // of an exception.
  auto* s = new (std::nothrow) Stream;
  if (!s) {
    Log(kLogFailures, "TARVOD: TARVODCCreate(): Failed to allocate stream data\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  InitStream(*this, s, file);
  // Later requests and cleanup find the stream again through this file object.
  file->FsContext = s;
  {
    std::lock_guard sl(streamListLock);
    ListInsertTail(&streams, s);
  }
  uint32_t total = ++streamCount;
  // LogMask is re-read on every create, so a changed value takes effect with the next opened
  // handle.
  ReloadLogMask(*this);
  Log(kLogInfo, "TARVOD: TARVODCCreate(): Added new stream. Total: %u\n", total);
  Log(kLogEntryExit, "TARVOD: TARVODCCreate(): Complete: 0x%08X\n", 0u);
  return STATUS_SUCCESS;
}

NTSTATUS Driver::DispatchCleanup(DeviceObject*, FileObject* file) {
  Stream* s;
  {
    // The stream is unlinked under the lock, so no later request or packet lookup finds it. The
    // teardown itself runs outside the lock.
    std::lock_guard sl(streamListLock);
    s = TARVODFindStream(*this, file);
    if (s) ListRemove(s);
  }
  if (!s) {
    Log(kLogFailures, "TARVOD: TARVODCCleanup(): Client not found\n");
    return STATUS_UNSUCCESSFUL;
  }
  TARVODRemoveStream(*this, s);
  // The removed stream's endpoint drops out of the running paths' filters.
  EndpointsChanged();
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device control

namespace {

// A configuration the engine can act on safely: payload packets need a positive
// stride, and the frame the engine will put on the wire must be the resend
// command to the configured camera, not an arbitrary frame.
bool ConfigValid(const TARVO_STREAM_CONFIG& c) {
  // Example: a FrameSize of 50 is refused, 51 is accepted, and the upper bound is 0xFFFF + 14 =
  // 65549. With resending off, the resend frame is never examined.
  if (c.FrameSize <= 50 || c.FrameSize > 0xFFFF + 14) return false;
  if (!c.ResendEnabled) return true;
  const uint8_t* f = c.ResendFrame;
  uint32_t dst;
  // The four bytes at offset 30 are copied as they lie, so they are compared with CameraAddress in
  // the same network order without conversion.
  std::memcpy(&dst, f + 30, 4);
  return f[12] == 0x08 && f[13] == 0x00 && f[14] == 0x45 && f[23] == 17 && dst == c.CameraAddress && f[36] == 0x0F &&
         f[37] == 0x74 /* 3956 */ && f[42] == 0x42 && f[44] == 0x00 && f[45] == 0x40;
}

}  // namespace

namespace {

// The routine behind each code (its name heads its debug lines); null for an unknown code.
const char* RoutineOf(uint32_t code) {
  // FLUSH_STREAM is logged under the cleanup routine's name.
  switch (code) {
    case IOCTL_TARVOD_CONFIG_STREAM:
      return "TARVODConfigStream";
    case IOCTL_TARVOD_GET_STREAM_STATS:
      return "TARVODGetStreamStats";
    case IOCTL_TARVOD_PUT_BUFFER:
      return "TARVODCPutBuffer";
    case IOCTL_TARVOD_GET_IMAGE:
      return "TARVODCGetImage";
    case IOCTL_TARVOD_FREE_BUFFER:
      return "TARVODCFreeBuffer";
    case IOCTL_TARVOD_FLUSH_STREAM:
      return "TARVODCCleanup";
    case IOCTL_TARVOD_RESET_STATS:
      return "TARVODResetStats";
    case IOCTL_TARVOD_SET_IMAGE_NOTIFY:
      return "TARVODSetImageNotify";
    default:
      return nullptr;
  }
}

// True when a buffer with this address is held by the stream (locks 1 and 2 held).
bool Holds(Stream* s, uintptr_t user) {
  // Both lists are scanned to their ends, the ready list under its own lock nested inside the
  // buffer lock.
  bool held = false;
  for (ListLink* e = s->buffers.next; e != &s->buffers; e = e->next) held |= static_cast<Buffer*>(e)->user == user;
  std::lock_guard rl(s->readyLock);
  for (ListLink* e = s->ready.next; e != &s->ready; e = e->next) held |= static_cast<Buffer*>(e)->user == user;
  return held;
}

}  // namespace

NTSTATUS Driver::DispatchDeviceControl(DeviceObject*, Irp* irp) {
  const uint32_t code = irp->IoControlCode;
  const uint32_t inLen = irp->InputBufferLength;
  const uint32_t outLen = irp->OutputBufferLength;
  auto* io = static_cast<uint8_t*>(irp->SystemBuffer);

  // This code is answered before the routine lookup and any stream lookup. The 16-bit id is
  // written low byte first, so 0x1234 goes out as 0x34 then 0x12, with two bytes reported.
  if (code == IOCTL_TARVOD_GET_NEXT_REQ_ID) {
    // Uses no stream and not the stream-list lock.
    if (inLen != 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (outLen < 2) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    uint32_t addr;
    std::memcpy(&addr, io, 4);
    const uint16_t id = TARVODNextReqId(*this, addr);
    io[0] = static_cast<uint8_t>(id);
    io[1] = static_cast<uint8_t>(id >> 8);
    return Complete(irp, STATUS_SUCCESS, 2);
  }
  const char* routine = RoutineOf(code);
  if (!routine) {
    Log(kLogFailures, "TARVOD: TARVODCDeviceControl(): Invalid IOCTL request: 0x%08X\n", code);
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  Log(kLogEntryExit, "TARVOD: %s(): Entered\n", routine);

  // Checks that need no stream; a refused request changes nothing.
  TARVO_STREAM_CONFIG config;
  uintptr_t user = 0;
  switch (code) {
    case IOCTL_TARVOD_CONFIG_STREAM:
      if (inLen != sizeof config) {
        Log(kLogFailures, "TARVOD: %s(): Invalid input data size - %u instead of %u\n", routine, inLen,
            static_cast<unsigned>(sizeof config));
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      }
      // The configuration is copied out of the system buffer before validation, and the stream
      // later receives this checked copy.
      std::memcpy(&config, io, sizeof config);
      if (!ConfigValid(config)) {
        Log(kLogFailures, "TARVOD: %s(): Invalid configuration\n", routine);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      }
      break;
    case IOCTL_TARVOD_GET_STREAM_STATS:
      if (outLen != sizeof(TARVO_STREAM_STATS)) {
        Log(kLogFailures, "TARVOD: %s(): Invalid output data size\n", routine);
        // A wrong stats size still reports the expected size as the byte count, as the
        // missing-stream path below does.
        return Complete(irp, STATUS_INVALID_PARAMETER, sizeof(TARVO_STREAM_STATS));
      }
      break;
    case IOCTL_TARVOD_PUT_BUFFER:
      if (!irp->MdlAddress) {
        Log(kLogFailures, "TARVOD: %s(): Irp->MdlAddress NULL\n", routine);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      }
      // The system mapping is tried here only to refuse early; the descriptor asks for it again
      // when it is filled.
      if (!MmGetSystemAddressForMdlSafe(irp->MdlAddress)) {
        Log(kLogFailures, "TARVOD: %s(): Failed to lock down image buffer\n", routine);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      }
      break;
    case IOCTL_TARVOD_GET_IMAGE:
      if (outLen != sizeof(TARVO_IMAGE_RESULT)) {
        Log(kLogFailures, "TARVOD: %s(): Invalid output size (%u)\n", routine, outLen);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      }
      break;
    case IOCTL_TARVOD_FREE_BUFFER:
      if (inLen != TARVO_FREE_BUFFER_INPUT_SIZE) {
        Log(kLogFailures, "TARVOD: %s(): Invalid input size (%u)\n", routine, inLen);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      }
      // The input's leading pointer-sized bytes hold the user address of the buffer to return.
      std::memcpy(&user, io, sizeof user);
      break;
    case IOCTL_TARVOD_SET_IMAGE_NOTIFY:
      if (inLen != sizeof(int32_t)) {
        Log(kLogFailures, "TARVOD: %s(): Invalid input size (%u)\n", routine, inLen);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      }
      break;
  }

  std::vector<Buffer*> dead;
  NTSTATUS status = STATUS_SUCCESS;
  {
    // Every stream-bound request runs under the stream-list lock and then the stream's buffer
    // lock, in that order, which the cancel routines also follow.
    std::lock_guard sl(streamListLock);
    Stream* s = TARVODFindStream(*this, irp->File);
    if (!s) {
      Log(kLogFailures, "TARVOD: %s(): %s not found\n", routine,
          code == IOCTL_TARVOD_FLUSH_STREAM ? "Client" : "Stream");
      return Complete(irp, STATUS_UNSUCCESSFUL, code == IOCTL_TARVOD_GET_STREAM_STATS ? sizeof(TARVO_STREAM_STATS) : 0);
    }
    std::lock_guard bl(s->bufferLock);
    switch (code) {
      case IOCTL_TARVOD_CONFIG_STREAM:
        s->config = config;
        s->configured = true;
        status = Complete(irp, STATUS_SUCCESS, 0);
        break;

      case IOCTL_TARVOD_GET_STREAM_STATS: {
        TARVO_STREAM_STATS st;
        StatsSnapshot(s, &st);
        std::memcpy(io, &st, sizeof st);
        status = Complete(irp, STATUS_SUCCESS, sizeof(TARVO_STREAM_STATS));
        break;
      }

      case IOCTL_TARVOD_PUT_BUFFER: {
        // The mapping's start address is what identifies the buffer to Holds and FREE_BUFFER.
        user = reinterpret_cast<uintptr_t>(irp->MdlAddress->StartVa);
        // A buffer the stream holds already must not be filled twice over.
        if (Holds(s, user)) {
          Log(kLogFailures, "TARVOD: %s(): Buffer already handed over\n", routine);
          status = Complete(irp, STATUS_INVALID_PARAMETER, 0);
          break;
        }
        auto* b = new (std::nothrow) Buffer;
        if (!b) {
          Log(kLogFailures, "TARVOD: %s(): Failed to allocate buffer descriptor\n", routine);
          status = Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
          break;
        }
        b->stream = s;
        b->request = irp;
        b->system = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress));
        b->user = user;
        b->length = irp->MdlAddress->ByteCount;
        KeInitializeTimer(&b->timer, queue);
        KeInitializeDpc(&b->timerCall, TARVOImageTimer, b, queue);
        // The request stays pending with CancelPutBuffer installed. If it was cancelled first and
        // the routine can still be taken back, it is completed here. If the cancel routine already
        // took it, the buffer is listed anyway. CancelPutBuffer, which needs the stream-list lock
        // held here, then finds and frees it once that lock drops.
        status = STATUS_PENDING;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelPutBuffer);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
          delete b;  // cancelled before it was ours to keep
          Complete(irp, STATUS_CANCELLED, 0);
          break;
        }
        // New buffers join the free list at its tail; the lastFreeBuffer rule decides which end a
        // new block takes from.
        ListInsertTail(&s->buffers, b);
        Log(kLogInfo, "TARVOD: %s(): Buffer 0x%llx (%u bytes) handed over\n", routine,
            static_cast<unsigned long long>(user), b->length);
        break;
      }

      case IOCTL_TARVOD_GET_IMAGE: {
        // Only ready buffers not yet delivered count. A delivered buffer stays on the ready list
        // until FREE_BUFFER returns it, so a second GET_IMAGE skips it.
        Buffer* ready = nullptr;
        {
          std::lock_guard rl(s->readyLock);
          for (ListLink* e = s->ready.next; e != &s->ready && !ready; e = e->next)
            if (!static_cast<Buffer*>(e)->delivered) ready = static_cast<Buffer*>(e);
        }
        if (ready) {
          ready->delivered = true;
          TARVO_IMAGE_RESULT r;
          DeliverImage(s, ready, &r);
          std::memcpy(io, &r, sizeof r);
          status = Complete(irp, STATUS_SUCCESS, sizeof r);
          break;
        }
        // With no ready image, the request waits in the stream's queue under the same cancel
        // handshake as PUT_BUFFER.
        auto* req = new (std::nothrow) ImageRequest;
        if (!req) {
          Log(kLogFailures, "TARVOD: %s(): Failed to allocate request\n", routine);
          status = Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
          break;
        }
        req->irp = irp;
        status = STATUS_PENDING;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelGetImage);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
          delete req;
          Complete(irp, STATUS_CANCELLED, 0);
          break;
        }
        std::lock_guard ql(s->requestLock);
        ListInsertTail(&s->requests, req);
        break;
      }

      case IOCTL_TARVOD_FREE_BUFFER: {
        Buffer* found = nullptr;
        {
          std::lock_guard rl(s->readyLock);
          for (ListLink* e = s->ready.next; e != &s->ready && !found; e = e->next) {
            auto* b = static_cast<Buffer*>(e);
            if (b->delivered && b->user == user) found = b;
          }
          if (found) ListRemove(found);
        }
        if (!found) {
          Log(kLogFailures, "TARVOD: %s(): Invalid buffer\n", routine);
          status = Complete(irp, STATUS_UNSUCCESSFUL, 0);
          break;
        }
        // Clearing both flags lets a new block take the buffer again.
        found->delivered = false;
        found->inUse = false;
        ListInsertTail(&s->buffers, found);
        Log(kLogInfo, "TARVOD: %s(): Buffer 0x%llx returned\n", routine, static_cast<unsigned long long>(user));
        status = Complete(irp, STATUS_SUCCESS, 0);
        break;
      }

      case IOCTL_TARVOD_FLUSH_STREAM:
        // Flushed buffers are gathered in dead and freed once every lock is released.
        TARVODFlushStream(s, &dead);
        status = Complete(irp, STATUS_SUCCESS, 0);
        break;

      case IOCTL_TARVOD_RESET_STATS:
        std::memset(&s->stats, 0, sizeof s->stats);
        s->lastPacketAt = 0;
        status = Complete(irp, STATUS_SUCCESS, 0);
        break;

      case IOCTL_TARVOD_SET_IMAGE_NOTIFY: {
        int32_t fd = -1;
        std::memcpy(&fd, io, sizeof fd);
        // Changed under the stream-list and buffer locks the deliveries read it under;
        // a wake-up read before may still be on its way out, and is once the notify
        // lock is had. So once this returns, an old descriptor is never written again
        // and the caller may close it.
        s->imageNotifyFd = fd < 0 ? -1 : fd;
        { std::lock_guard nl(notifyLock); }
        status = Complete(irp, STATUS_SUCCESS, 0);
        break;
      }
    }
  }
  // FreeBuffers runs with no lock held; dead is non-empty only after FLUSH_STREAM.
  FreeBuffers(*this, dead);
  // Only a configuration changes what paths receive. This runs after the locks drop because
  // ActiveEndpoints takes the stream-list lock again.
  if (code == IOCTL_TARVOD_CONFIG_STREAM) EndpointsChanged();
  Log(kLogEntryExit, "TARVOD: %s(): Complete: 0x%08X\n", routine, static_cast<uint32_t>(status));
  return status;
}

// ---------------------------------------------------------------------------
// Bindings

bool Binding::OnFrame(const uint8_t* frame, uint32_t length) {
  // The binding is the path's sink, so frames go straight to the engine's receive hook with this
  // binding as their source.
  return TARVODProcessReceivedPacket(*driver, frame, length, this);
}

uint32_t Binding::OnFrames(const FrameRef* frames, uint32_t count) {
  return TARVODProcessReceivedFrames(*driver, frames, count, this);
}

void Binding::BeginBurst() { TARVODBeginBurst(*driver, this); }
void Binding::EndBurst() { TARVODEndBurst(*driver, this); }

Binding* BindAdapter(Driver& d, std::unique_ptr<PacketPath> path, const std::string& name, std::string* error) {
  std::string why;
  if (!path) {
    if (error) *error = "no packet path";
    return nullptr;
  }
  auto* b = new Binding;
  b->driver = &d;
  b->path = std::move(path);
  b->name = name;
  // Open the lower adapter, then initialise the virtual miniport, which brings up
  // the control device.
  if (!b->path->Open(b, &why)) {
    d.Log(kLogFailures, "TARVOD: TARVODPBindAdapter(): Failed to open adapter: %s\n", why.c_str());
    if (error) *error = why;
    delete b;
    return nullptr;
  }
  NTSTATUS s = d.RegisterControlDevice();
  if (!NT_SUCCESS(s)) {
    d.Log(kLogFailures, "TARVOD: TARVODMInitialize(): Failed to register the control device: 0x%08X\n",
          static_cast<uint32_t>(s));
    b->path->Close();
    // Any registration failure is reported with this one message.
    if (error) *error = "control device name in use";
    delete b;
    return nullptr;
  }
  {
    std::lock_guard lk(d.bindingLock);
    // The running flag and the list change together under bindingLock, which EndpointsChanged
    // reads them under.
    b->running = true;
    d.bindings.push_back(b);
  }
  d.EndpointsChanged();
  return b;
}

void UnbindAdapter(Driver& d, Binding* b) {
  {
    std::lock_guard lk(d.bindingLock);
    auto it = std::find(d.bindings.begin(), d.bindings.end(), b);
    // An unknown or already unbound binding returns with no effect, so a second unbind does
    // nothing.
    if (it == d.bindings.end()) return;
    d.bindings.erase(it);
    b->running = false;
  }
  // Halt: the control device goes with the last binding; then the lower binding closes.
  d.DeregisterControlDevice();
  // The binding is deleted only after Close, which by the PacketPath contract ends every OnFrame
  // call into it.
  b->path->Close();
  ForgetBinding(d, b);
  delete b;
}

PathStats BindingStats(const Binding* b) { return b->path->Stats(); }

size_t BindingCount(Driver& d) {
  // Only listed bindings are counted, so one whose open or registration failed never appears.
  std::lock_guard lk(d.bindingLock);
  return d.bindings.size();
}

}  // namespace vexa::tarvod
