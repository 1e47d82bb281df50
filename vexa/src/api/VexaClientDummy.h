// The legacy internal interface under the C interface: the functions that
// dispatch to the controller, the devices and the streams. The exports are thin
// wrappers over these, and so is the legacy library (vexalegacy/), which exports
// them under their plain names.
#pragma once
#include <cstdint>

#include "stream/OldGenTL.h"
#include "vexa/gentl.h"

// The legacy library (vexalegacy/) calls these from outside libvexa.so; nothing
// else outside the library may, so they stay out of the public headers.
#define VEXA_INTERNAL_API __attribute__((visibility("default")))

// Assignment leaves the object as it is and returns it; the class declares no data.
class VEXA_API CVexa {
 public:
  CVexa& operator=(const CVexa&) { return *this; }
};

namespace _OldGenTL {

// The port is the controller handle or a device handle. Only the low 32 bits of the address reach
// the device, and *size is in bytes, up to 2^31 - 1 on a device.
VEXA_INTERNAL_API GC_ERROR __GCReadData(void* port, uint32_t reserved, uint64_t address, void* buffer, uint64_t* size);
VEXA_INTERNAL_API GC_ERROR __GCWriteData(void* port, uint32_t reserved, uint64_t address, const void* buffer,
                                         uint64_t* size);
// Hands out the process's single controller. The reserved arguments are ignored.
VEXA_INTERNAL_API GC_ERROR __TLOpen(void* reserved1, void* reserved2, TL_HANDLE* tl);
// A handle other than the current controller succeeds without effect. Otherwise every handle is
// closed and the controller is destroyed.
VEXA_INTERNAL_API GC_ERROR __TLClose(TL_HANDLE tl);
// The port is not checked: the answer always comes from the current controller.
VEXA_INTERNAL_API GC_ERROR __TLGetXml(void* port, char* buffer, uint32_t* size);
VEXA_INTERNAL_API GC_ERROR __TLGetNumInterfaces(TL_HANDLE tl, uint32_t* count);
VEXA_INTERNAL_API GC_ERROR __TLGetInterfaceName(TL_HANDLE tl, uint32_t index, char* buffer, uint32_t size);
// Succeeds on any valid handle; the refresh's own status is not reported.
VEXA_INTERNAL_API GC_ERROR __TLUpdateInterfaceList(TL_HANDLE tl, void* reserved);
VEXA_INTERNAL_API GC_ERROR __TLGetNumDevices(TL_HANDLE tl, const char* interfaceName, uint32_t* count);
VEXA_INTERNAL_API GC_ERROR __TLGetDeviceName(TL_HANDLE tl, const char* interfaceName, uint32_t index, char* buffer,
                                             uint32_t size);
VEXA_INTERNAL_API GC_ERROR __TLUpdateDeviceList(TL_HANDLE tl, const char* interfaceName, void* reserved);
VEXA_INTERNAL_API GC_ERROR __TLOpenDevice(TL_HANDLE tl, const char* interfaceName, const char* deviceName,
                                          DEV_HANDLE* device);
VEXA_INTERNAL_API GC_ERROR __DevGetXml(DEV_HANDLE device, char* buffer, uint32_t* size);
// block1024 must hold 1024 bytes: four NUL-terminated 256-byte fields holding the transport type,
// manufacturer, model and device version.
VEXA_INTERNAL_API GC_ERROR __DevGetInfo(DEV_HANDLE device, char* block1024, void* reserved);
VEXA_INTERNAL_API GC_ERROR __DevGetNumDataStreams(DEV_HANDLE device, uint32_t* count);
// Stream indexes run from 0. The stream is initialised and registered under its device's handle.
VEXA_INTERNAL_API GC_ERROR __DevCreateDataStream(DEV_HANDLE device, uint32_t index, DS_HANDLE* stream);
// Stops the device's event threads, then removes its handle.
VEXA_INTERNAL_API GC_ERROR __DevClose(DEV_HANDLE device);
// The message-channel queries 0x1000 to 0x1003 (an 18-byte _QR_CUSTOM_QUERY record).
VEXA_INTERNAL_API GC_ERROR __DevQueryCustomFeature(DEV_HANDLE device, const void* query, uint32_t querySize, void* out,
                                                   uint32_t* outSize);
// A null id pointer is allowed. On success, *id receives the stream's buffer id as an opaque
// handle.
VEXA_INTERNAL_API GC_ERROR __DSAnnounceBuffer(DS_HANDLE s, void* buffer, uint32_t size, void* userPtr,
                                              BUFFER_HANDLE* id);
VEXA_INTERNAL_API GC_ERROR __DSAllocAndAnnounceBuffer(DS_HANDLE s, uint32_t size, void* userPtr, void** buffer,
                                                      BUFFER_HANDLE* id);
VEXA_INTERNAL_API GC_ERROR __DSRevokeBuffer(DS_HANDLE s, BUFFER_HANDLE id, void** buffer, void** userPtr);
VEXA_INTERNAL_API GC_ERROR __DSQueueBuffer(DS_HANDLE s, BUFFER_HANDLE id);
VEXA_INTERNAL_API GC_ERROR __DSFlushQueue(DS_HANDLE s, ACQ_QUEUE_TYPE type);
VEXA_INTERNAL_API GC_ERROR __DSStartAcquisition(DS_HANDLE s, ACQ_START_FLAGS flags, uint64_t count);
VEXA_INTERNAL_API GC_ERROR __DSStopAcquisition(DS_HANDLE s, ACQ_STOP_FLAGS flags);
VEXA_INTERNAL_API GC_ERROR __DSGetBufferInfo(DS_HANDLE s, BUFFER_HANDLE id, BUF_INFO* info, uint32_t* size);
// *size may be null. When given, it is updated with the stream's answer.
VEXA_INTERNAL_API GC_ERROR __DSGetStatus(DS_HANDLE s, ACQ_STATUS_CMD cmd, void* buffer, uint32_t* size);
VEXA_INTERNAL_API GC_ERROR __DSWaitForBuffer(DS_HANDLE s, uint32_t timeoutMs, ACQ_WAIT_FLAGS flags, ACQ_INFO* info,
                                             void** userPtr);
// Not supported: always fails with GC_ERR_ERROR.
VEXA_INTERNAL_API GC_ERROR __DSGetBufferID(DS_HANDLE s, uint32_t index, BUFFER_HANDLE* id);
// *size must be at least sizeof(TL_INFO_RECORD), and info must not be null.
VEXA_INTERNAL_API GC_ERROR __TLInfo(void* reserved, TL_INFO_RECORD* info, uint32_t* size);
// Both callback calls always fail with GC_ERR_ERROR.
VEXA_INTERNAL_API GC_ERROR __TLSetCallback(void*, void*, void*);
VEXA_INTERNAL_API GC_ERROR __TLRemoveCallback(void*, void*);
// Fails with GC_ERR_NO_DATA for any value that has no text.
VEXA_INTERNAL_API GC_ERROR __GCGetErrorText(void* reserved, GC_ERROR value, const char** text);

}  // namespace _OldGenTL
