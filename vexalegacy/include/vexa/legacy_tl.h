// The legacy transport-layer interface under plain names, as the legacy library
// (libvexalegacy.so) exports it and the system adapter (libvexasystem.so) both
// loads and exports it. Its plain names clash with the C interface of gentl.h,
// so only function types are declared here: a consumer resolves the functions
// with dlsym, from the library it loaded.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexa/gentl.h"
#include "vexa/legacy.h"

namespace vexa::legacy {

// Transport-layer information record filled by TLInfo (776 bytes).
using _OldGenTL::TL_INFO_RECORD;
static_assert(offsetof(TL_INFO_RECORD, model) == 264);

// Callback of DevSetCallback, entered on the library's own thread (one per
// registration), never on the caller's. `result` is the outcome of the wait that
// produced the entry; `data` is valid during the call only:
//   EVENT_TYPE_NEW_BUFFER: the filled buffer's BUFFER_HANDLE (pointer-sized);
//   EVENT_TYPE_DEVICE: the 559-byte camera event record (EVENT_DEVICE_DATA_SIZE).
typedef void (*DEV_CALLBACK)(void* context, EVENT_TYPE type, GC_ERROR result, const void* data, uint32_t size);

using PGCReadData = GC_ERROR (*)(void* port, uint32_t reserved, uint64_t address, void* buffer, uint64_t* size);
using PGCWriteData = GC_ERROR (*)(void* port, uint32_t reserved, uint64_t address, const void* buffer, uint64_t* size);
using PGCGetErrorText = GC_ERROR (*)(void* tl, GC_ERROR value, const char** text);
// The first argument names the library file at the system adapter; the library ignores it.
using PTLInfo = GC_ERROR (*)(const char* fileName, TL_INFO_RECORD* info, uint32_t* size);
using PTLOpen = GC_ERROR (*)(const char* fileName, void* reserved, TL_HANDLE* tl);
using PTLClose = GC_ERROR (*)(TL_HANDLE tl);
using PTLSetCallback = GC_ERROR (*)(void* tl, void* a, void* b);
using PTLRemoveCallback = GC_ERROR (*)(void* tl, void* a);
using PTLGetXml = GC_ERROR (*)(void* port, char* buffer, uint32_t* size);
using PTLGetNumInterfaces = GC_ERROR (*)(TL_HANDLE tl, uint32_t* count);
using PTLGetInterfaceName = GC_ERROR (*)(TL_HANDLE tl, uint32_t index, char* buffer, uint32_t size);
using PTLUpdateInterfaceList = GC_ERROR (*)(TL_HANDLE tl, void* reserved);
using PTLGetNumDevices = GC_ERROR (*)(TL_HANDLE tl, const char* interfaceName, uint32_t* count);
using PTLGetDeviceName = GC_ERROR (*)(TL_HANDLE tl, const char* interfaceName, uint32_t index, char* buffer,
                                      uint32_t size);
using PTLUpdateDeviceList = GC_ERROR (*)(TL_HANDLE tl, const char* interfaceName, void* reserved);
using PTLOpenDevice = GC_ERROR (*)(TL_HANDLE tl, const char* interfaceName, const char* deviceName, DEV_HANDLE* device);
using PDevGetXml = GC_ERROR (*)(DEV_HANDLE device, char* buffer, uint32_t* size);
using PDevGetNumDataStreams = GC_ERROR (*)(DEV_HANDLE device, uint32_t* count);
using PDevCreateDataStream = GC_ERROR (*)(DEV_HANDLE device, uint32_t index, DS_HANDLE* stream);
// Four 256-byte texts: "GigEVision", manufacturer, model, device version.
using PDevGetInfo = GC_ERROR (*)(DEV_HANDLE device, char* block1024, void* reserved);
using PDevClose = GC_ERROR (*)(DEV_HANDLE device);
// `source` is a data stream for EVENT_TYPE_NEW_BUFFER, a device for EVENT_TYPE_DEVICE;
// one callback per source and type (a second one is refused with GC_ERR_ACCESS_DENIED).
using PDevSetCallback = GC_ERROR (*)(void* source, EVENT_TYPE type, DEV_CALLBACK callback, void* context);
// Once it returns, the callback is never entered again. It may be called from the
// callback itself; two callbacks must not remove each other at the same moment.
using PDevRemoveCallback = GC_ERROR (*)(void* source, EVENT_TYPE type);
using PDSAnnounceBuffer = GC_ERROR (*)(DS_HANDLE stream, void* buffer, uint32_t size, void* userPtr, BUFFER_HANDLE* id);
using PDSRevokeBuffer = GC_ERROR (*)(DS_HANDLE stream, BUFFER_HANDLE id, void** buffer, void** userPtr);
using PDSQueueBuffer = GC_ERROR (*)(DS_HANDLE stream, BUFFER_HANDLE id);
using PDSAllocAndAnnounceBuffer = GC_ERROR (*)(DS_HANDLE stream, uint32_t size, void* userPtr, void** buffer,
                                               BUFFER_HANDLE* id);
using PDSFlushQueue = GC_ERROR (*)(DS_HANDLE stream, _OldGenTL::ACQ_QUEUE_TYPE type);
using PDSStartAcquisition = GC_ERROR (*)(DS_HANDLE stream, _OldGenTL::ACQ_START_FLAGS flags, uint64_t count);
using PDSWaitForBuffer = GC_ERROR (*)(DS_HANDLE stream, uint32_t timeoutMs, _OldGenTL::ACQ_WAIT_FLAGS flags,
                                      _OldGenTL::ACQ_INFO* info, void** userPtr);
using PDSStopAcquisition = GC_ERROR (*)(DS_HANDLE stream, _OldGenTL::ACQ_STOP_FLAGS flags);
using PDSGetStatus = GC_ERROR (*)(DS_HANDLE stream, _OldGenTL::ACQ_STATUS_CMD cmd, void* buffer, uint32_t* size);
using PDSGetBufferID = GC_ERROR (*)(DS_HANDLE stream, uint32_t index, BUFFER_HANDLE* id);
using PDSGetBufferInfo = GC_ERROR (*)(DS_HANDLE stream, BUFFER_HANDLE id, _OldGenTL::BUF_INFO* info, uint32_t* size);
using PDSClose = GC_ERROR (*)(DS_HANDLE stream);
using PDevQueryCustomFeature = GC_ERROR (*)(DEV_HANDLE device, const void* query, uint32_t querySize, void* out,
                                            uint32_t* outSize);

// X(name) for each of the 36 functions, in the order a loader resolves them.
// clang-format off
#define VEXA_LEGACY_FUNCTIONS(X) \
  X(GCReadData) X(GCWriteData) X(GCGetErrorText) X(TLInfo) \
  X(TLOpen) X(TLClose) X(TLSetCallback) X(TLRemoveCallback) \
  X(TLGetXml) X(TLGetNumInterfaces) X(TLGetInterfaceName) X(TLUpdateInterfaceList) \
  X(TLGetNumDevices) X(TLGetDeviceName) X(TLUpdateDeviceList) X(TLOpenDevice) \
  X(DevGetXml) X(DevGetNumDataStreams) X(DevCreateDataStream) X(DevGetInfo) \
  X(DevClose) X(DevSetCallback) X(DevRemoveCallback) X(DSAnnounceBuffer) \
  X(DSRevokeBuffer) X(DSQueueBuffer) X(DSAllocAndAnnounceBuffer) X(DSFlushQueue) \
  X(DSStartAcquisition) X(DSWaitForBuffer) X(DSStopAcquisition) X(DSGetStatus) \
  X(DSGetBufferID) X(DSGetBufferInfo) X(DSClose) X(DevQueryCustomFeature)
// clang-format on

// The names above as text, in the same order.
#define VEXA_LEGACY_NAME_TEXT(name) #name,
inline constexpr const char* kFunctionNames[] = {VEXA_LEGACY_FUNCTIONS(VEXA_LEGACY_NAME_TEXT)};
#undef VEXA_LEGACY_NAME_TEXT
inline constexpr size_t kFunctionCount = sizeof(kFunctionNames) / sizeof(kFunctionNames[0]);
static_assert(kFunctionCount == 36);

}  // namespace vexa::legacy
