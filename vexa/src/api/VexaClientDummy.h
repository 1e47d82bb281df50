// The legacy internal interface under the C interface: the functions that
// dispatch to the controller, the devices and the streams. The exports are thin
// wrappers over these, and so is the legacy library (vexalegacy/), which exports
// them under their plain names.
#pragma once
#include <cstdint>

#include "stream/OldGenTL.h"
#include "vexa/gentl.h"

class CVexa {
 public:
  CVexa& operator=(const CVexa&) { return *this; }
};

namespace _OldGenTL {

#pragma pack(push, 1)
// Transport-layer information record filled by __TLInfo.
struct TL_INFO_RECORD {
  uint32_t version;  // 1
  uint32_t size;     // 776
  char vendor[256];
  char model[256];
  char tlType[256];
};
#pragma pack(pop)
static_assert(sizeof(TL_INFO_RECORD) == 776);

GC_ERROR __GCReadData(void* port, uint32_t reserved, uint64_t address, void* buffer, uint64_t* size);
GC_ERROR __GCWriteData(void* port, uint32_t reserved, uint64_t address, const void* buffer, uint64_t* size);
GC_ERROR __TLOpen(void* reserved1, void* reserved2, TL_HANDLE* tl);
GC_ERROR __TLClose(TL_HANDLE tl);
GC_ERROR __TLGetXml(void* port, char* buffer, uint32_t* size);
GC_ERROR __TLGetNumInterfaces(TL_HANDLE tl, uint32_t* count);
GC_ERROR __TLGetInterfaceName(TL_HANDLE tl, uint32_t index, char* buffer, uint32_t size);
GC_ERROR __TLUpdateInterfaceList(TL_HANDLE tl, void* reserved);
GC_ERROR __TLGetNumDevices(TL_HANDLE tl, const char* interfaceName, uint32_t* count);
GC_ERROR __TLGetDeviceName(TL_HANDLE tl, const char* interfaceName, uint32_t index, char* buffer, uint32_t size);
GC_ERROR __TLUpdateDeviceList(TL_HANDLE tl, const char* interfaceName, void* reserved);
GC_ERROR __TLOpenDevice(TL_HANDLE tl, const char* interfaceName, const char* deviceName, DEV_HANDLE* device);
GC_ERROR __DevGetXml(DEV_HANDLE device, char* buffer, uint32_t* size);
GC_ERROR __DevGetInfo(DEV_HANDLE device, char* block1024, void* reserved);
GC_ERROR __DevGetNumDataStreams(DEV_HANDLE device, uint32_t* count);
GC_ERROR __DevCreateDataStream(DEV_HANDLE device, uint32_t index, DS_HANDLE* stream);
GC_ERROR __DevClose(DEV_HANDLE device);
// The message-channel queries 0x1000 to 0x1003 (an 18-byte _QR_CUSTOM_QUERY record).
GC_ERROR __DevQueryCustomFeature(DEV_HANDLE device, const void* query, uint32_t querySize, void* out,
                                 uint32_t* outSize);
GC_ERROR __DSAnnounceBuffer(DS_HANDLE s, void* buffer, uint32_t size, void* userPtr, BUFFER_HANDLE* id);
GC_ERROR __DSAllocAndAnnounceBuffer(DS_HANDLE s, uint32_t size, void* userPtr, void** buffer, BUFFER_HANDLE* id);
GC_ERROR __DSRevokeBuffer(DS_HANDLE s, BUFFER_HANDLE id, void** buffer, void** userPtr);
GC_ERROR __DSQueueBuffer(DS_HANDLE s, BUFFER_HANDLE id);
GC_ERROR __DSFlushQueue(DS_HANDLE s, ACQ_QUEUE_TYPE type);
GC_ERROR __DSStartAcquisition(DS_HANDLE s, ACQ_START_FLAGS flags, uint64_t count);
GC_ERROR __DSStopAcquisition(DS_HANDLE s, ACQ_STOP_FLAGS flags);
GC_ERROR __DSGetBufferInfo(DS_HANDLE s, BUFFER_HANDLE id, BUF_INFO* info, uint32_t* size);
GC_ERROR __DSGetStatus(DS_HANDLE s, ACQ_STATUS_CMD cmd, void* buffer, uint32_t* size);
GC_ERROR __DSWaitForBuffer(DS_HANDLE s, uint32_t timeoutMs, ACQ_WAIT_FLAGS flags, ACQ_INFO* info, void** userPtr);
GC_ERROR __DSGetBufferID(DS_HANDLE s, uint32_t index, BUFFER_HANDLE* id);
GC_ERROR __TLInfo(void* reserved, TL_INFO_RECORD* info, uint32_t* size);
GC_ERROR __TLSetCallback(void*, void*, void*);
GC_ERROR __TLRemoveCallback(void*, void*);
GC_ERROR __GCGetErrorText(void* reserved, GC_ERROR value, const char** text);

}  // namespace _OldGenTL
