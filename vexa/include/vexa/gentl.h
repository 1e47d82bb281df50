/* vexa: the GenTL-style C interface of the transport-layer library.
 *
 * Every function returns a GC_ERROR; 0 (GC_ERR_SUCCESS) is success. Handles are
 * opaque pointers handed out by the library; a handle that was closed, or that
 * is of the wrong kind, is refused with GC_ERR_INVALID_HANDLE.
 *
 * Buffer-size protocol of the information calls: pass a null buffer (any size)
 * to learn the size needed. When *size is too small the call fails with
 * GC_ERR_INVALID_BUFFER_SIZE and stores the needed size in *size.
 *
 * Failures are also described by one line on the debugger output (stderr when
 * VEXA_DEBUG is set). The library's internal error history is read with
 * Vexa_GetLastError / Vexa_GetLastErrorInfo (vexa/errors.h).
 */
#ifndef VEXA_GENTL_H
#define VEXA_GENTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_API __attribute__((visibility("default")))

typedef int32_t GC_ERROR;

#define GC_ERR_SUCCESS 0
#define GC_ERR_INVALID_BUFFER_SIZE (-1)
#define GC_ERR_INVALID_HANDLE (-2)
#define GC_ERR_INVALID_ID (-3)
#define GC_ERR_ACCESS_DENIED (-4)
#define GC_ERR_NO_DATA (-5)
#define GC_ERR_ERROR (-6)
#define GC_ERR_INVALID_PARAMETER (-7)
#define GC_ERR_TIMEOUT (-8)
#define GC_ERR_INVALID_FILENAME (-9)
#define GC_ERR_INVALID_ADDRESS (-10)
#define GC_ERR_FILE_IO (-11)

typedef void* TL_HANDLE;
typedef void* IF_HANDLE;
typedef void* DEV_HANDLE;
typedef void* PORT_HANDLE;
typedef void* DS_HANDLE;
typedef void* EVENT_HANDLE;
typedef void* BUFFER_HANDLE;

/* Data types stored into the caller's type variable by the information calls. */
typedef int32_t INFO_DATATYPE;
#define INFO_DATATYPE_STRING 1
#define INFO_DATATYPE_INT32 5
#define INFO_DATATYPE_UINT32 6
#define INFO_DATATYPE_INT64 7
#define INFO_DATATYPE_PTR 10
#define INFO_DATATYPE_BUFFER 11
#define INFO_DATATYPE_BOOL8 12

/* GCInfo / TLInfo commands: library information, all strings. */
typedef int32_t TL_INFO_CMD;
#define TL_INFO_VENDOR 0
#define TL_INFO_MODEL 1
#define TL_INFO_VERSION 2
#define TL_INFO_TLTYPE 3
#define TL_INFO_NAME 4
#define TL_INFO_PATHNAME 5
#define TL_INFO_DISPLAYNAME 6

/* GCGetPortInfo commands. */
typedef int32_t PORT_INFO_CMD;
#define PORT_INFO_ACCESS_READ 0
#define PORT_INFO_ACCESS_WRITE 1
#define PORT_INFO_ACCESS_NA 2
#define PORT_INFO_ACCESS_NI 3
#define PORT_INFO_VENDOR 5
#define PORT_INFO_MODEL 6
#define PORT_INFO_VERSION 8
#define PORT_INFO_PORTNAME 9
#define PORT_INFO_LITTLE_ENDIAN 10
#define PORT_INFO_BIG_ENDIAN 11

/* Internal registers of the transport layer's own port (GCReadData/GCWriteData
 * on the TL_HANDLE). Times are milliseconds, read and written as 32-bit floats;
 * the others are 32-bit integers. */
#define TLC_REGISTER_COMM_TIMEOUT 0x0000u
#define TLC_REGISTER_HEARTBEAT_MGMT 0x0004u
#define TLC_REGISTER_NUM_OF_RETRIES 0x0008u
#define TLC_REGISTER_MAX_IMAGE_TIME 0x000Cu
#define TLC_REGISTER_MAX_RETRANS_TIME 0x0010u
#define TLC_REGISTER_RETRANS_ENABLED 0x0014u
#define TLC_REGISTER_MTU_CHECK_ENABLED 0x0018u
#define TLC_REGISTER_DRIVER_TYPE_INUSE 0x0108u

/* TLGetInterfaceInfo commands. */
typedef int32_t INTERFACE_INFO_CMD;
#define INTERFACE_INFO_ID 0
#define INTERFACE_INFO_MAC 1
#define INTERFACE_INFO_MAC_STRING 2
#define INTERFACE_INFO_DISPLAYNAME 3

/* DevGetInfo / TLGetDeviceInfo commands. */
typedef int32_t DEVICE_INFO_CMD;
#define DEVICE_INFO_VERSION 0
#define DEVICE_INFO_VENDOR 1
#define DEVICE_INFO_MODEL 2
#define DEVICE_INFO_TLTYPE 3
#define DEVICE_INFO_IP 4
#define DEVICE_INFO_IP_STRING 5
#define DEVICE_INFO_MAC 6
#define DEVICE_INFO_MAC_STRING 7
#define DEVICE_INFO_ACCESS_STATUS 9

/* Access flags of TLOpenDevice, and the access status of DevGetInfo(9). */
#define DEVICE_ACCESS_NONE 0
#define DEVICE_ACCESS_READONLY 1 /* nothing is written to the device */
#define DEVICE_ACCESS_CONTROL 2
#define DEVICE_ACCESS_EXCLUSIVE_CONTROL 3
#define DEVICE_ACCESS_EXCLUSIVE 4

/* DSGetBufferInfo commands. */
typedef int32_t BUFFER_INFO_CMD;
#define BUFFER_INFO_BASE 0
#define BUFFER_INFO_SIZE 1
#define BUFFER_INFO_USER_PTR 2
#define BUFFER_INFO_TIMESTAMP 3
#define BUFFER_INFO_PAYLOADTYPE 7
#define BUFFER_INFO_PIXELFORMAT 8
#define BUFFER_INFO_WIDTH 9
#define BUFFER_INFO_HEIGHT 10
#define BUFFER_INFO_XOFFSET 11
#define BUFFER_INFO_YOFFSET 12
#define BUFFER_INFO_XPADDING 13
#define BUFFER_INFO_YPADDING 14

/* DSGetStreamInfo commands (the stream status commands). */
typedef int32_t STREAM_INFO_CMD;
#define STREAM_INFO_GRAB_CHECK 0
#define STREAM_INFO_GRABBING 1
#define STREAM_INFO_IMAGES_DELIVERED 2
#define STREAM_INFO_IMAGES_DROPPED 3
#define STREAM_INFO_TEST_PACKET_SIZE 1001
#define STREAM_INFO_IMAGE_COUNT 1400
#define STREAM_INFO_ELAPSED_TIME 1401
#define STREAM_INFO_PACKETS_MISSING 1402
#define STREAM_INFO_BLOCKS_MISSED 1403
#define STREAM_INFO_PACKETS_LATE 1404
#define STREAM_INFO_PACKETS_OUTSTANDING 1405
#define STREAM_INFO_LAST_TRANSFER_US 1406
#define STREAM_INFO_WAIT_INTERVAL_US 1407
#define STREAM_INFO_IMAGES_INCOMPLETE 1408
#define STREAM_INFO_IMAGE_RATE 1409

/* Library and ports */
VEXA_API GC_ERROR GCInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize);
VEXA_API GC_ERROR GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, uint32_t* piSize);
VEXA_API GC_ERROR GCGetURL(PORT_HANDLE hPort, char* sURL, uint32_t* piSize);
VEXA_API GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                uint32_t* piSize);
VEXA_API GC_ERROR GCReadData(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, uint32_t* piSize);
VEXA_API GC_ERROR GCWriteData(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, uint32_t* piSize);

/* Transport layer */
VEXA_API GC_ERROR TLOpen(TL_HANDLE* phTL);
VEXA_API GC_ERROR TLClose(TL_HANDLE hTL);
VEXA_API GC_ERROR TLInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize);

/* Interfaces */
VEXA_API GC_ERROR TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces);
VEXA_API GC_ERROR TLUpdateInterfaceList(TL_HANDLE hTL, void* pReserved);
/* The size is a value: a buffer too small fails without reporting the size needed. */
VEXA_API GC_ERROR TLGetInterfaceName(TL_HANDLE hTL, uint32_t iIndex, char* sName, uint32_t* piSize);
VEXA_API GC_ERROR TLOpenInterface(TL_HANDLE hTL, const char* sIfaceName, IF_HANDLE* phIface);
VEXA_API GC_ERROR TLCloseInterface(IF_HANDLE hIface);
VEXA_API GC_ERROR TLGetInterfaceInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, uint32_t* piSize);

/* Devices. Device indexes follow the names sorted byte-wise. */
VEXA_API GC_ERROR TLGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices);
/* Runs a discovery on the interface. */
VEXA_API GC_ERROR TLUpdateDeviceList(IF_HANDLE hIface, void* pReserved);
VEXA_API GC_ERROR TLGetDeviceName(IF_HANDLE hIface, uint32_t iIndex, char* sName, uint32_t* piSize);
VEXA_API GC_ERROR TLOpenDevice(IF_HANDLE hIface, const char* sDeviceName, uint32_t iOpenFlags, DEV_HANDLE* phDevice);
VEXA_API GC_ERROR TLGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceName, DEVICE_INFO_CMD iInfoCmd,
                                  INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize);
VEXA_API GC_ERROR DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDev);
VEXA_API GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams);
VEXA_API GC_ERROR DevCreateDataStream(DEV_HANDLE hDevice, uint32_t iIndex, DS_HANDLE* phDataStream);
/* Stops the device's streams (their buffers go back to the application),
 * releases control of the camera and ends its heartbeat. */
VEXA_API GC_ERROR DevClose(DEV_HANDLE hDevice);
VEXA_API GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                             uint32_t* piSize);

/* Data streams. A buffer identifier is the buffer's base address. */
VEXA_API GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, uint32_t iSize, void* pPrivate,
                                   BUFFER_HANDLE* phBuffer);
VEXA_API GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate);
VEXA_API GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer);
VEXA_API GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, uint32_t iOperation);
VEXA_API GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, uint32_t iStartFlags, uint64_t iNumToAcquire);
VEXA_API GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, uint32_t iStopFlags);
VEXA_API GC_ERROR DSGetStreamInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                  void* pBuffer, uint32_t* piSize);
VEXA_API GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                                  INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize);
VEXA_API GC_ERROR DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer);
VEXA_API GC_ERROR DSClose(DS_HANDLE hDataStream);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_GENTL_H */
