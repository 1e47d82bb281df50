// The legacy interface under its plain names: each export is one legacy
// function of libvexa. The names clash with gentl.h's, so each export is defined
// under a prefixed C++ name and given its plain symbol name by an asm label.
#include <type_traits>

#include "DevCallbacks.h"
#include "api/VexaClientDummy.h"
#include "base/HandleBase.h"
#include "control/Device.h"
#include "stream/ImageStream.h"
#include "transport/TLC.h"
#include "vexa/legacy_tl.h"

// Declares each Legacy_X with the function type behind vexa::legacy::PX, with C linkage, and gives
// it the symbol name X through the asm label. A definition below whose parameters differ from the
// typedef is a conflicting C-linkage declaration and does not compile.
#define LEGACY_DECLARE(name) extern "C" std::remove_pointer_t<vexa::legacy::P##name> Legacy_##name __asm__(#name);
// Expands once for each of the 36 names, in the loader's order.
VEXA_LEGACY_FUNCTIONS(LEGACY_DECLARE)
#undef LEGACY_DECLARE

using namespace _OldGenTL;

extern "C" {

// Most exports below pass their arguments unchanged to the library's __-prefixed function and
// return its result as is.
GC_ERROR Legacy_GCReadData(void* port, uint32_t reserved, uint64_t address, void* buffer, uint64_t* size) {
  return __GCReadData(port, reserved, address, buffer, size);
}
GC_ERROR Legacy_GCWriteData(void* port, uint32_t reserved, uint64_t address, const void* buffer, uint64_t* size) {
  return __GCWriteData(port, reserved, address, buffer, size);
}
GC_ERROR Legacy_GCGetErrorText(void* tl, GC_ERROR value, const char** text) {
  return __GCGetErrorText(tl, value, text);
}
// The library takes a non-const char*, so the name is cast and passed through without being
// copied.
GC_ERROR Legacy_TLInfo(const char* fileName, TL_INFO_RECORD* info, uint32_t* size) {
  return __TLInfo(const_cast<char*>(fileName), info, size);
}
GC_ERROR Legacy_TLOpen(const char* fileName, void* reserved, TL_HANDLE* tl) {
  return __TLOpen(const_cast<char*>(fileName), reserved, tl);
}
// RemoveAllCallbacks runs only when tl is the current controller. CurrentTLC takes no reference,
// so it serves only for this comparison. A null or other handle goes straight to __TLClose, which
// reports its own result.
GC_ERROR Legacy_TLClose(TL_HANDLE tl) {
  // Callback threads poll devices that closing the controller destroys.
  if (tl && tl == CurrentTLC()) vexa::legacy::RemoveAllCallbacks();
  // By now every callback thread has been joined, or detached if this call came from inside a
  // callback, so none of them still reads a device that the close destroys.
  return __TLClose(tl);
}
GC_ERROR Legacy_TLSetCallback(void* tl, void* a, void* b) { return __TLSetCallback(tl, a, b); }
GC_ERROR Legacy_TLRemoveCallback(void* tl, void* a) { return __TLRemoveCallback(tl, a); }
GC_ERROR Legacy_TLGetXml(void* port, char* buffer, uint32_t* size) { return __TLGetXml(port, buffer, size); }
GC_ERROR Legacy_TLGetNumInterfaces(TL_HANDLE tl, uint32_t* count) { return __TLGetNumInterfaces(tl, count); }
GC_ERROR Legacy_TLGetInterfaceName(TL_HANDLE tl, uint32_t index, char* buffer, uint32_t size) {
  return __TLGetInterfaceName(tl, index, buffer, size);
}
GC_ERROR Legacy_TLUpdateInterfaceList(TL_HANDLE tl, void* reserved) { return __TLUpdateInterfaceList(tl, reserved); }
GC_ERROR Legacy_TLGetNumDevices(TL_HANDLE tl, const char* interfaceName, uint32_t* count) {
  return __TLGetNumDevices(tl, interfaceName, count);
}
GC_ERROR Legacy_TLGetDeviceName(TL_HANDLE tl, const char* interfaceName, uint32_t index, char* buffer, uint32_t size) {
  return __TLGetDeviceName(tl, interfaceName, index, buffer, size);
}
GC_ERROR Legacy_TLUpdateDeviceList(TL_HANDLE tl, const char* interfaceName, void* reserved) {
  return __TLUpdateDeviceList(tl, interfaceName, reserved);
}
GC_ERROR Legacy_TLOpenDevice(TL_HANDLE tl, const char* interfaceName, const char* deviceName, DEV_HANDLE* device) {
  return __TLOpenDevice(tl, interfaceName, deviceName, device);
}
GC_ERROR Legacy_DevGetXml(DEV_HANDLE device, char* buffer, uint32_t* size) { return __DevGetXml(device, buffer, size); }
GC_ERROR Legacy_DevGetNumDataStreams(DEV_HANDLE device, uint32_t* count) {
  return __DevGetNumDataStreams(device, count);
}
GC_ERROR Legacy_DevCreateDataStream(DEV_HANDLE device, uint32_t index, DS_HANDLE* stream) {
  return __DevCreateDataStream(device, index, stream);
}
GC_ERROR Legacy_DevGetInfo(DEV_HANDLE device, char* block, void* reserved) {
  return __DevGetInfo(device, block, reserved);
}
GC_ERROR Legacy_DevClose(DEV_HANDLE device) {
  // A device's callbacks end before it goes: their threads read its events and streams.
  if (const CDevice* d = CHandleBase::As<CDevice>(device)) vexa::legacy::RemoveDeviceCallbacks(d);
  return __DevClose(device);
}
GC_ERROR Legacy_DevSetCallback(void* source, EVENT_TYPE type, vexa::legacy::DEV_CALLBACK callback, void* context) {
  // SetCallback checks the kind of the handle against the event type. A second registration for
  // the same source and type returns GC_ERR_ACCESS_DENIED.
  return vexa::legacy::SetCallback(source, type, callback, context);
}
// Returns GC_ERR_INVALID_ID when nothing is registered for that source and type.
GC_ERROR Legacy_DevRemoveCallback(void* source, EVENT_TYPE type) { return vexa::legacy::RemoveCallback(source, type); }
GC_ERROR Legacy_DSAnnounceBuffer(DS_HANDLE s, void* buffer, uint32_t size, void* userPtr, BUFFER_HANDLE* id) {
  return __DSAnnounceBuffer(s, buffer, size, userPtr, id);
}
GC_ERROR Legacy_DSRevokeBuffer(DS_HANDLE s, BUFFER_HANDLE id, void** buffer, void** userPtr) {
  return __DSRevokeBuffer(s, id, buffer, userPtr);
}
GC_ERROR Legacy_DSQueueBuffer(DS_HANDLE s, BUFFER_HANDLE id) { return __DSQueueBuffer(s, id); }
GC_ERROR Legacy_DSAllocAndAnnounceBuffer(DS_HANDLE s, uint32_t size, void* userPtr, void** buffer, BUFFER_HANDLE* id) {
  return __DSAllocAndAnnounceBuffer(s, size, userPtr, buffer, id);
}
GC_ERROR Legacy_DSFlushQueue(DS_HANDLE s, ACQ_QUEUE_TYPE type) { return __DSFlushQueue(s, type); }
GC_ERROR Legacy_DSStartAcquisition(DS_HANDLE s, ACQ_START_FLAGS flags, uint64_t count) {
  return __DSStartAcquisition(s, flags, count);
}
GC_ERROR Legacy_DSWaitForBuffer(DS_HANDLE s, uint32_t timeoutMs, ACQ_WAIT_FLAGS flags, ACQ_INFO* info, void** userPtr) {
  return __DSWaitForBuffer(s, timeoutMs, flags, info, userPtr);
}
GC_ERROR Legacy_DSStopAcquisition(DS_HANDLE s, ACQ_STOP_FLAGS flags) { return __DSStopAcquisition(s, flags); }
GC_ERROR Legacy_DSGetStatus(DS_HANDLE s, ACQ_STATUS_CMD cmd, void* buffer, uint32_t* size) {
  return __DSGetStatus(s, cmd, buffer, size);
}
GC_ERROR Legacy_DSGetBufferID(DS_HANDLE s, uint32_t index, BUFFER_HANDLE* id) { return __DSGetBufferID(s, index, id); }
GC_ERROR Legacy_DSGetBufferInfo(DS_HANDLE s, BUFFER_HANDLE id, BUF_INFO* info, uint32_t* size) {
  return __DSGetBufferInfo(s, id, info, size);
}
// A stream lives as long as its device, so closing it only ends its callback.
GC_ERROR Legacy_DSClose(DS_HANDLE s) {
  // The handle is checked here because the library's close is never called.
  if (!CHandleBase::As<CImageStream>(s)) return GC_ERR_INVALID_HANDLE;
  // The result is ignored, so closing a stream that had no callback still succeeds.
  vexa::legacy::RemoveCallback(s, EVENT_TYPE_NEW_BUFFER);
  return GC_ERR_SUCCESS;
}
GC_ERROR Legacy_DevQueryCustomFeature(DEV_HANDLE device, const void* query, uint32_t querySize, void* out,
                                      uint32_t* outSize) {
  return __DevQueryCustomFeature(device, query, querySize, out, outSize);
}

}  // extern "C"
