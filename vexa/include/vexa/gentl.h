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

#ifdef __cplusplus
}
#endif

#endif /* VEXA_GENTL_H */
