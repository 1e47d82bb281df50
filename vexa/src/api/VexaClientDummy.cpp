// The legacy internal interface: argument checks and dispatch to the controller,
// the device, its register access and its streams.
#include "api/VexaClientDummy.h"

#include <climits>
#include <cstring>

#include "api/Events.h"
#include "api/Param.h"
#include "base/ErrorLog.h"
#include "control/Device.h"
#include "control/DeviceRegisterAccess.h"
#include "stream/ImageStream.h"
#include "transport/TLC.h"
#include "vexa/common/gvcp.h"

namespace _OldGenTL {
namespace {

// Trace names for this file's functions, under a prefix distinct from the one CLIENT gives the
// exports.
#define LEGACY(name) "_OldGenTL::" name

namespace vc = vexa::common;

// What a failed device transaction means to the caller, one value per cause: the
// camera refused for want of privilege, did not answer at all, refused the address
// or the arguments, or answered with something unusable or refused otherwise (the
// device's own status is in the last error).
GC_ERROR MapDeviceStatus(uint16_t status) {
  // Any status without its own case, including the ones listed only in the error-text table,
  // becomes GC_ERR_ERROR. The callers keep the raw status through RecordDeviceFailure.
  switch (status) {
    case vc::GEV_CARRIED_SUCCESS:
      return GC_ERR_SUCCESS;
    case vc::GEV_CARRIED_ACCESS_DENIED:
      return GC_ERR_ACCESS_DENIED;
    case vc::GEV_CARRIED_NO_MSG:
      return GC_ERR_TIMEOUT;
    case vc::GEV_CARRIED_INVALID_ADDRESS:
    case vc::GEV_CARRIED_BAD_ALIGNMENT:
      return GC_ERR_INVALID_ADDRESS;
    case vc::GEV_CARRIED_INVALID_PARAMETER:
      return GC_ERR_INVALID_PARAMETER;
    default:
      return GC_ERR_ERROR;
  }
}

// The first failure of a transfer made of several transactions.
void KeepFirst(uint16_t* status, uint16_t next) {
  // Zero means success, so the first nonzero status sticks: feeding 0, then 5, then 7 leaves 5.
  if (*status == 0) *status = next;
}

// Each call holds what it works on for its whole duration: another thread may
// close the handle meanwhile, and the object then ends when this call returns.
std::shared_ptr<CTLC> Controller(TL_HANDLE tl) {
  // Only the one current controller is accepted, compared by address. A stale or foreign pointer
  // gives null, and the read and write calls then try it as a device.
  std::shared_ptr<CTLC> c = ControllerRef();
  return tl && tl == c.get() ? c : nullptr;
}

// Looks the handle up in the handle table. A closed or unknown handle gives null, and the returned
// shared pointer keeps the object alive until the call returns.
std::shared_ptr<CDevice> Device(DEV_HANDLE h) { return CHandleBase::Get<CDevice>(h); }
std::shared_ptr<CImageStream> Stream(DS_HANDLE h) { return CHandleBase::Get<CImageStream>(h); }

// Register or memory read of `n` bytes from a device, bytes in device order.
uint16_t DeviceRead(CDeviceRegisterAccess* ra, uint32_t address, uint8_t* out, uint64_t n) {
  // Up to four bytes come from one whole-register read, and only the first n bytes are copied out.
  // With n = 0 the register is still read, but nothing is copied.
  if (n <= 4) {
    uint32_t word = 0;
    int count = 1;
    uint16_t st = ra->ReadRegisters(&word, &address, &count);
    if (st == 0 && out) std::memcpy(out, &word, static_cast<size_t>(n));
    return st;
  }
  // Whole words go through one memory read, and a 1–3 byte tail through one register read of the
  // word after them. For n = 10: 2 words are read at address, then the register at address + 8, of
  // which 2 bytes are copied.
  int words = static_cast<int>(n / 4);
  uint16_t st = ra->ReadMem(out, address, &words);
  if (n % 4) {
    uint32_t word = 0, tail = address + static_cast<uint32_t>(n / 4) * 4;
    int count = 1;
    uint16_t st2 = ra->ReadRegisters(&word, &tail, &count);
    // The tail is not copied if its read failed, and the status returned is the first failure of
    // the two reads.
    if (st2 == 0 && out) std::memcpy(out + (n / 4) * 4, &word, static_cast<size_t>(n % 4));
    KeepFirst(&st, st2);
  }
  return st;
}

uint16_t DeviceWrite(CDeviceRegisterAccess* ra, uint32_t address, const uint8_t* in, uint64_t n) {
  uint16_t st = 0;
  // Writes len ≤ 4 bytes at `at` as one register. A partial word is first read back, so its
  // untouched upper bytes keep the device's values.
  auto writeWord = [&](uint32_t at, const uint8_t* bytes, size_t len) {
    uint32_t word = 0;
    int count = 1;
    if (len < 4) {
      // Keep the bytes of the register that the caller does not write.
      KeepFirst(&st, ra->ReadRegisters(&word, &at, &count));
      // ReadRegisters takes the count by pointer, so it is set again before the write uses it.
      count = 1;
    }
    // The caller's bytes land in the low-address bytes of the word. If the read failed, the rest
    // of the word is 0; the write is still sent, and the read's failure is the status kept.
    std::memcpy(&word, bytes, len);
    KeepFirst(&st, ra->WriteRegisters(&word, &at, &count));
  };
  if (n <= 4) {
    writeWord(address, in, static_cast<size_t>(n));
    return st;
  }
  int words = static_cast<int>(n / 4);
  // Whole words go through one memory write, then any tail through a read-modify-write of the next
  // register. For n = 6: one word is written at address, then 2 bytes at address + 4.
  KeepFirst(&st, ra->WriteMem(in, address, &words));
  if (n % 4) writeWord(address + static_cast<uint32_t>(n / 4) * 4, in + (n / 4) * 4, static_cast<size_t>(n % 4));
  return st;
}

// Keeps the device's status as the last error, so that a caller can tell what the
// camera said (memory transfers do not record it themselves).
void RecordDeviceFailure(CDeviceRegisterAccess* ra, const char* function, uint16_t status) {
  // The last error then holds the device's own status, under the device name, rather than the
  // GC_ERROR it was mapped to.
  vexa::RecordError(ra->GetDeviceName().c_str(), function, __LINE__, VEXA_E_GVCP_STATUS(status));
}

}  // namespace

// The port may be the controller or an open device; the controller is tried first. The reserved
// argument is ignored.
GC_ERROR __GCReadData(void* port, uint32_t, uint64_t address, void* buffer, uint64_t* size) {
  if (!port) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__GCReadData"));
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__GCReadData"));
  if (const auto tlc = Controller(port)) {
    uint32_t addr = static_cast<uint32_t>(address);
    // Only the low 32 bits of the address are used, and the size is clamped to UINT32_MAX for the
    // controller.
    uint32_t n = *size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*size);
    GC_ERROR e = tlc->ReadData(buffer, &addr, &n);
    if (e != GC_ERR_SUCCESS) vexa::TraceApiError(__LINE__, __FILE__, LEGACY("__GCReadData"), e);
    return e;
  }
  const auto dev = Device(port);
  if (!dev) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__GCReadData"));
  // A device without register access is a general error, not a handle error.
  if (!dev->GetRegisterAccess()) return VEXA_FAIL(GC_ERR_ERROR, LEGACY("__GCReadData"));
  // Bounded so that the word count of one transfer cannot overflow.
  if (*size >= (uint64_t{1} << 31) || (!buffer && *size))
    return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__GCReadData"));
  // *size is left as the caller gave it. On failure, the last error gets the device status and the
  // trace gets the mapped value.
  const uint16_t st =
      DeviceRead(dev->GetRegisterAccess(), static_cast<uint32_t>(address), static_cast<uint8_t*>(buffer), *size);
  GC_ERROR e = MapDeviceStatus(st);
  if (e != GC_ERR_SUCCESS) {
    RecordDeviceFailure(dev->GetRegisterAccess(), LEGACY("__GCReadData"), st);
    vexa::TraceApiError(__LINE__, __FILE__, LEGACY("__GCReadData"), e);
  }
  return e;
}

GC_ERROR __GCWriteData(void* port, uint32_t, uint64_t address, const void* buffer, uint64_t* size) {
  if (!port) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__GCWriteData"));
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__GCWriteData"));
  // Dispatched the same way as __GCReadData: the controller first, then a device.
  if (const auto tlc = Controller(port)) {
    uint32_t addr = static_cast<uint32_t>(address);
    uint32_t n = *size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*size);
    GC_ERROR e = tlc->WriteData(buffer, &addr, &n);
    if (e != GC_ERR_SUCCESS) vexa::TraceApiError(__LINE__, __FILE__, LEGACY("__GCWriteData"), e);
    return e;
  }
  const auto dev = Device(port);
  if (!dev) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__GCWriteData"));
  if (!dev->GetRegisterAccess()) return VEXA_FAIL(GC_ERR_ERROR, LEGACY("__GCWriteData"));
  // A write of nothing is refused rather than turned into a write of a zero register.
  if (*size == 0 || *size >= (uint64_t{1} << 31) || !buffer)
    return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__GCWriteData"));
  const uint16_t st =
      DeviceWrite(dev->GetRegisterAccess(), static_cast<uint32_t>(address), static_cast<const uint8_t*>(buffer), *size);
  GC_ERROR e = MapDeviceStatus(st);
  if (e != GC_ERR_SUCCESS) {
    RecordDeviceFailure(dev->GetRegisterAccess(), LEGACY("__GCWriteData"), st);
    vexa::TraceApiError(__LINE__, __FILE__, LEGACY("__GCWriteData"), e);
  }
  return e;
}

// Both reserved arguments are ignored. The handle handed out is the controller object's address,
// which the Controller() helper compares against later.
GC_ERROR __TLOpen(void*, void*, TL_HANDLE* tl) {
  try {
    if (!tl) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__TLOpen"));
    CTLC* c = GetTLC();
    if (!c) return VEXA_FAIL(GC_ERR_ERROR, LEGACY("__TLOpen"));
    *tl = c;
    return GC_ERR_SUCCESS;
  } catch (...) {
    return VEXA_FAIL(GC_ERR_ERROR, LEGACY("__TLOpen"));
  }
}

GC_ERROR __TLClose(TL_HANDLE tl) {
  if (!tl) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLClose"));
  // A handle that is not the current controller (for example, one already closed) succeeds and
  // does nothing, so closing twice is accepted.
  if (tl != CurrentTLC()) return GC_ERR_SUCCESS;
  // Every handle derived from the transport layer is closed first: event threads
  // stop, devices release control and end their heartbeat (or do so when the last
  // call still running on them returns), and only then does the controller go.
  vexa::StopAllEvents();
  // The container that CloseAll returns is emptied here, before the controller is destroyed.
  CHandleBase::CloseAll().clear();
  DestroyTLC();
  return GC_ERR_SUCCESS;
}

GC_ERROR __TLGetXml(void*, char* buffer, uint32_t* size) {
  // The port argument is not checked: the answer always comes from the current controller.
  const auto c = ControllerRef();
  if (!c) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLGetXml"));
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__TLGetXml"));
  GC_ERROR e = c->GetTLXML(buffer, size);
  if (e != GC_ERR_SUCCESS) vexa::TraceApiError(__LINE__, __FILE__, LEGACY("__TLGetXml"), e);
  return e;
}

GC_ERROR __TLGetNumInterfaces(TL_HANDLE tl, uint32_t* count) {
  const auto c = Controller(tl);
  if (!c) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLGetNumInterfaces"));
  if (!count) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__TLGetNumInterfaces"));
  // The controller's status is returned untraced.
  return c->GetNumInterfaces(count);
}

GC_ERROR __TLGetInterfaceName(TL_HANDLE tl, uint32_t index, char* buffer, uint32_t size) {
  const auto c = Controller(tl);
  if (!c) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLGetInterfaceName"));
  // No check on the buffer or size here; GetInterfaceName handles them.
  return c->GetInterfaceName(index, buffer, size);
}

GC_ERROR __TLUpdateInterfaceList(TL_HANDLE tl, void*) {
  const auto c = Controller(tl);
  if (!c) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLUpdateInterfaceList"));
  // The count and the call's status are both discarded, so a valid handle always gets
  // GC_ERR_SUCCESS.
  uint32_t n;
  c->GetNumInterfaces(&n);
  return GC_ERR_SUCCESS;
}

GC_ERROR __TLGetNumDevices(TL_HANDLE tl, const char* interfaceName, uint32_t* count) {
  const auto c = Controller(tl);
  if (!c) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLGetNumDevices"));
  if (!count) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__TLGetNumDevices"));
  return c->GetNumDevices(interfaceName, count);
}

GC_ERROR __TLGetDeviceName(TL_HANDLE tl, const char* interfaceName, uint32_t index, char* buffer, uint32_t size) {
  const auto c = Controller(tl);
  if (!c) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLGetDeviceName"));
  return c->GetDeviceName(interfaceName, index, buffer, size);
}

GC_ERROR __TLUpdateDeviceList(TL_HANDLE tl, const char* interfaceName, void*) {
  const auto c = Controller(tl);
  if (!c) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLUpdateDeviceList"));
  uint32_t n;
  // Unlike the interface update, this returns the status of the device-count call.
  return c->GetNumDevices(interfaceName, &n);
}

GC_ERROR __TLOpenDevice(TL_HANDLE tl, const char* interfaceName, const char* deviceName, DEV_HANDLE* device) {
  const auto c = Controller(tl);
  if (!c) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__TLOpenDevice"));
  if (!device) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__TLOpenDevice"));
  uint32_t n;
  // The interface count is queried before opening, and its value is not used.
  c->GetNumInterfaces(&n);
  CDevice* d = nullptr;
  GC_ERROR e = c->OpenDevice(interfaceName, deviceName, &d);
  if (e != GC_ERR_SUCCESS) return e;
  // Entered in the handle table before the handle is handed out, so Device() can find it and
  // __TLClose's CloseAll can end it.
  CHandleBase::Adopt(d);
  *device = d;
  return GC_ERR_SUCCESS;
}

GC_ERROR __DevGetXml(DEV_HANDLE device, char* buffer, uint32_t* size) {
  const auto d = Device(device);
  if (!d) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__DevGetXml"));
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__DevGetXml"));
  GC_ERROR e = d->DevGetXml(buffer, size);
  if (e != GC_ERR_SUCCESS) vexa::TraceApiError(__LINE__, __FILE__, LEGACY("__DevGetXml"), e);
  return e;
}

GC_ERROR __DevGetInfo(DEV_HANDLE device, char* block, void*) {
  const auto d = Device(device);
  if (!d) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__DevGetInfo"));
  if (!block) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__DevGetInfo"));
  // The block is 1024 bytes: four 256-byte fields in this order. Each field is zeroed and takes at
  // most 255 characters, so it stays NUL-terminated even when cut.
  const char* texts[4] = {"GigEVision", d->GetManufacturerName(), d->GetModelName(), d->GetDeviceVersion()};
  for (int i = 0; i < 4; ++i) {
    std::memset(block + 256 * i, 0, 256);
    std::strncpy(block + 256 * i, texts[i], 255);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR __DevGetNumDataStreams(DEV_HANDLE device, uint32_t* count) {
  const auto d = Device(device);
  if (!d) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__DevGetNumDataStreams"));
  if (!count) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__DevGetNumDataStreams"));
  *count = static_cast<uint32_t>(d->GetNumDataStreams());
  return GC_ERR_SUCCESS;
}

GC_ERROR __DevCreateDataStream(DEV_HANDLE device, uint32_t index, DS_HANDLE* stream) {
  const auto d = Device(device);
  if (!d) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__DevCreateDataStream"));
  if (!stream) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__DevCreateDataStream"));
  // An index above INT_MAX is refused before it is narrowed to int, where it would turn negative.
  CImageStream* s = index > INT_MAX ? nullptr : d->GetImageStream(static_cast<int>(index));
  if (!s) return VEXA_FAIL(GC_ERR_ERROR, LEGACY("__DevCreateDataStream"));
  if (!s->InitImageStream()) {
    *stream = nullptr;
    return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__DevCreateDataStream"));
  }
  // The stream is registered under its device's handle before it is handed out.
  CHandleBase::AdoptMember(s, device);
  *stream = s;
  return GC_ERR_SUCCESS;
}

GC_ERROR __DevClose(DEV_HANDLE device) {
  const auto d = Device(device);
  // Only the first of several closes gets the entry; the device ends when the last
  // call on it returns (normally right here).
  if (!d) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__DevClose"));
  // The library's own event threads stop first, while the handle still answers
  // them, so that only application calls still running can outlive this close.
  d->DetachEvents();
  // Close can still refuse if another close removed the entry after the lookup above.
  if (!CHandleBase::Close(device)) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__DevClose"));
  return GC_ERR_SUCCESS;
}

GC_ERROR __DevQueryCustomFeature(DEV_HANDLE device, const void* query, uint32_t querySize, void* out,
                                 uint32_t* outSize) {
  const auto d = Device(device);
  if (!d) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY("__DevQueryCustomFeature"));
  // The query must be exactly one record. It is copied into a local record rather than read in
  // place.
  if (!query || querySize != sizeof(_QR_CUSTOM_QUERY))
    return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, LEGACY("__DevQueryCustomFeature"));
  _QR_CUSTOM_QUERY q;
  std::memcpy(&q, query, sizeof q);
  switch (q.command) {
    // Each command copies its own parameter record out of q.parameters.
    case QR_QUERY_OPEN_MESSAGE_CHANNEL: {
      _QR_OPEN_MESSAGE_CHANNEL r;
      std::memcpy(&r, q.parameters, sizeof r);
      return d->OpenMessageChannel(r);
    }
    case QR_QUERY_CLOSE_MESSAGE_CHANNEL:
      return d->CloseMessageChannel();
    case QR_QUERY_GET_EVENT: {
      if (!outSize) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__DevQueryCustomFeature"));
      // A size of 0 asks for the record's size.
      if (*outSize == 0) {
        *outSize = sizeof(_QR_EVENT);
        return GC_ERR_SUCCESS;
      }
      // A nonzero size below the record size fails and is set to the record size. A larger size is
      // cut down to the record size.
      if (GC_ERROR e = vexa::param::Reserve(outSize, sizeof(_QR_EVENT), LEGACY("__DevQueryCustomFeature"));
          e != GC_ERR_SUCCESS)
        return e;
      *outSize = sizeof(_QR_EVENT);
      // The buffer is checked only after the size handling, so a caller can learn the size without
      // passing one.
      if (!out) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__DevQueryCustomFeature"));
      _QR_GET_EVENT r;
      std::memcpy(&r, q.parameters, sizeof r);
      _QR_EVENT ev;
      GC_ERROR e = d->GetEvent(r, &ev);
      // The event is copied only on success; *outSize already holds the record size either way.
      if (e == GC_ERR_SUCCESS) std::memcpy(out, &ev, sizeof ev);
      return e;
    }
    case QR_QUERY_SEND_EVENT_ACK: {
      _QR_SEND_EVENT_ACK r;
      std::memcpy(&r, q.parameters, sizeof r);
      return d->SendEventAck(r);
    }
    default:
      return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__DevQueryCustomFeature"));
  }
}

// Declares st, which holds the stream for the rest of the call, and returns GC_ERR_INVALID_HANDLE
// from the enclosing function when `s` is not an open stream. It relies on the parameter being
// named `s`.
#define STREAM_OR_FAIL(name) \
  const auto st = Stream(s); \
  if (!st) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, LEGACY(name));

GC_ERROR __DSAnnounceBuffer(DS_HANDLE s, void* buffer, uint32_t size, void* userPtr, BUFFER_HANDLE* id) {
  STREAM_OR_FAIL("__DSAnnounceBuffer")
  uintptr_t h = 0;
  GC_ERROR e = st->StreamAnnounceBuffer(buffer, size, userPtr, &h);
  if (e == GC_ERR_SUCCESS && id) *id = reinterpret_cast<BUFFER_HANDLE>(h);
  return e;
}

GC_ERROR __DSAllocAndAnnounceBuffer(DS_HANDLE s, uint32_t size, void* userPtr, void** buffer, BUFFER_HANDLE* id) {
  STREAM_OR_FAIL("__DSAllocAndAnnounceBuffer")
  uintptr_t h = 0;
  GC_ERROR e = st->StreamAllocAndAnnounceBuffer(size, userPtr, buffer, &h);
  if (e == GC_ERR_SUCCESS && id) *id = reinterpret_cast<BUFFER_HANDLE>(h);
  return e;
}

GC_ERROR __DSRevokeBuffer(DS_HANDLE s, BUFFER_HANDLE id, void** buffer, void** userPtr) {
  STREAM_OR_FAIL("__DSRevokeBuffer")
  return st->StreamRevokeBuffer(reinterpret_cast<uintptr_t>(id), buffer, userPtr);
}

GC_ERROR __DSQueueBuffer(DS_HANDLE s, BUFFER_HANDLE id) {
  STREAM_OR_FAIL("__DSQueueBuffer")
  return st->StreamQueueBuffer(reinterpret_cast<uintptr_t>(id));
}

GC_ERROR __DSFlushQueue(DS_HANDLE s, ACQ_QUEUE_TYPE type) {
  STREAM_OR_FAIL("__DSFlushQueue")
  return st->StreamFlushQueue(type);
}

GC_ERROR __DSStartAcquisition(DS_HANDLE s, ACQ_START_FLAGS flags, uint64_t count) {
  STREAM_OR_FAIL("__DSStartAcquisition")
  return st->StreamStartAcquisition(flags, count);
}

GC_ERROR __DSStopAcquisition(DS_HANDLE s, ACQ_STOP_FLAGS flags) {
  STREAM_OR_FAIL("__DSStopAcquisition")
  return st->StreamStopAcquisition(flags);
}

GC_ERROR __DSGetBufferInfo(DS_HANDLE s, BUFFER_HANDLE id, BUF_INFO* info, uint32_t* size) {
  STREAM_OR_FAIL("__DSGetBufferInfo")
  unsigned long n = size ? *size : 0;
  return st->StreamGetBufferInfo(reinterpret_cast<uintptr_t>(id), info, &n);
}

GC_ERROR __DSGetStatus(DS_HANDLE s, ACQ_STATUS_CMD cmd, void* buffer, uint32_t* size) {
  STREAM_OR_FAIL("__DSGetStatus")
  unsigned long n = size ? *size : 0;
  // A null size stays null for the stream. Otherwise the stream's answer is written back narrowed
  // to 32 bits.
  GC_ERROR e = st->StreamGetStatus(cmd, buffer, size ? &n : nullptr);
  if (size) *size = static_cast<uint32_t>(n);
  return e;
}

GC_ERROR __DSWaitForBuffer(DS_HANDLE s, uint32_t timeoutMs, ACQ_WAIT_FLAGS flags, ACQ_INFO* info, void** userPtr) {
  STREAM_OR_FAIL("__DSWaitForBuffer")
  return st->StreamWaitForBuffer(timeoutMs, flags, info, userPtr);
}

GC_ERROR __DSGetBufferID(DS_HANDLE, uint32_t, BUFFER_HANDLE*) {
  return VEXA_FAIL(GC_ERR_ERROR, LEGACY("__DSGetBufferID"));
}

GC_ERROR __TLInfo(void*, TL_INFO_RECORD* info, uint32_t* size) {
  // A buffer smaller than the whole record fails with GC_ERR_INVALID_PARAMETER and is not told the
  // needed size.
  if (!size || *size < sizeof(TL_INFO_RECORD) || !info) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__TLInfo"));
  // Zeroed first, so every text field is terminated after the copies below.
  std::memset(info, 0, sizeof *info);
  info->version = 1;
  info->size = sizeof(TL_INFO_RECORD);
  std::strcpy(info->vendor, "Corvane_Meltrix_Electric_Inc");
  std::strcpy(info->model, "QrXTLC");
  std::strcpy(info->tlType, "GigE-Vision");
  return GC_ERR_SUCCESS;
}

// Callbacks are not supported: both calls always fail.
GC_ERROR __TLSetCallback(void*, void*, void*) { return VEXA_FAIL(GC_ERR_ERROR, LEGACY("__TLSetCallback")); }
GC_ERROR __TLRemoveCallback(void*, void*) { return VEXA_FAIL(GC_ERR_ERROR, LEGACY("__TLRemoveCallback")); }

// The text comes from the GC error table. A value not listed there sets *text to null and fails
// with GC_ERR_NO_DATA.
GC_ERROR __GCGetErrorText(void*, GC_ERROR value, const char** text) {
  if (!text) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, LEGACY("__GCGetErrorText"));
  *text = vexa::GetErrorText(value);
  if (!*text) return VEXA_FAIL(GC_ERR_NO_DATA, LEGACY("__GCGetErrorText"));
  return GC_ERR_SUCCESS;
}

}  // namespace _OldGenTL
