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
 * the others are 32-bit integers. A write outside the register's range fails with
 * GC_ERR_INVALID_PARAMETER and changes nothing: COMM_TIMEOUT 10..60000,
 * NUM_OF_RETRIES 0..50, MAX_IMAGE_TIME 1..3600000, MAX_RETRANS_TIME 1..600000; the
 * switches take any value (non-zero is on). A stored value out of range is ignored.
 *
 * On a device port, a failed read or write says why: GC_ERR_TIMEOUT (the camera did
 * not answer), GC_ERR_ACCESS_DENIED (it refused: another application has access),
 * GC_ERR_INVALID_ADDRESS (it refused the address or its alignment),
 * GC_ERR_INVALID_PARAMETER (bad arguments), GC_ERR_ERROR (a malformed answer or
 * another refusal; the device's status is in the last error). */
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
#define BUFFER_INFO_PAYLOADTYPE 7 /* the GigE Vision payload type: 1 image, 4 chunk data, 0x4001 image + chunks */
#define BUFFER_INFO_PIXELFORMAT 8
#define BUFFER_INFO_WIDTH 9
#define BUFFER_INFO_HEIGHT 10
#define BUFFER_INFO_XOFFSET 11
#define BUFFER_INFO_YOFFSET 12
#define BUFFER_INFO_XPADDING 13
#define BUFFER_INFO_YPADDING 14
#define BUFFER_INFO_SIZE_FILLED 19 /* bytes of payload stored (image or chunk data), never more than the buffer */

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
VEXA_API GC_ERROR DSGetStreamInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                  uint32_t* piSize);
VEXA_API GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                                  INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize);
VEXA_API GC_ERROR DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer);
VEXA_API GC_ERROR DSClose(DS_HANDLE hDataStream);

/* Events.
 *
 * The application's event object is an eventfd descriptor (eventfd(0, EFD_CLOEXEC)),
 * or -1 for none. The library sets it by writing 1 when an entry was queued and
 * after GCEventFlush, and resets it (by reading it empty) at registration and when
 * the last entry was taken. Wait for it with poll/select/epoll; read entries with
 * GCGetEventData. The descriptor stays the application's: the library never closes it. */
typedef void* EVENTSRC_HANDLE;
typedef int32_t EVENT_TYPE;
#define EVENT_TYPE_NEW_BUFFER 0 /* source: a stream handle; data: the filled buffer's BUFFER_HANDLE */
#define EVENT_TYPE_DEVICE 1     /* source: a device handle; data: a 559-byte camera event record */
#define EVENT_DEVICE_DATA_SIZE 559

typedef int32_t EVENT_INFO_CMD;
#define EVENT_INFO_NUM_IN_QUEUE 0 /* 32-bit */
#define EVENT_INFO_NUM_FIRED 1    /* 64-bit: entries queued since registration */

typedef int32_t EVENT_DATA_INFO_CMD;
#define EVENT_DATA_ID 0        /* 16-bit event identifier */
#define EVENT_DATA_CHANNEL 1   /* 16-bit stream channel */
#define EVENT_DATA_BLOCK_ID 2  /* 16-bit block id */
#define EVENT_DATA_TIMESTAMP 3 /* 64-bit */
#define EVENT_DATA_VALUE 4     /* the event's data bytes */

VEXA_API GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, int iEventFd,
                                  EVENT_HANDLE* phEventOut);
/* Stops the event's thread (within about one poll) and frees the entries not read. */
VEXA_API GC_ERROR GCUnregisterEvent(EVENT_HANDLE hEvent, void* pReserved);
/* Takes the oldest entry. With a null buffer only reports its size and leaves it.
 * Returns the result of the poll that produced the entry. */
VEXA_API GC_ERROR GCGetEventData(EVENT_HANDLE hEvent, void* pBuffer, uint32_t* piSize);
VEXA_API GC_ERROR GCGetEventInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                 uint32_t* piSize);
VEXA_API GC_ERROR GCGetEventDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, uint32_t iInSize,
                                     EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pOutBuffer,
                                     uint32_t* piOutSize);
VEXA_API GC_ERROR GCEventFlush(EVENT_HANDLE hEvent);

/* Custom features: DevQueryCustomFeature.
 *
 * The query record is one of the packed CF_QUERY_* records below: the feature
 * identifier followed at once by the feature's parameters. iQuerySize must cover
 * the whole record of that feature, else GC_ERR_INVALID_BUFFER_SIZE. piSize is the
 * output size: read before, written back after the call; a null piSize counts as 0.
 * Only CF_SEND_UART talks to the camera, so only it needs an opened device handle. */
#define CF_IMAGE_BUFFER_SIZE 1001     /* out: 32-bit byte size of one image (4 bytes) */
#define CF_SEND_UART 1002             /* out: the camera's reply bytes */
#define CF_UNPACK_MONO12_PACKED 1003  /* out: 16-bit pixels, see below */
#define CF_CREATE_DISPLAY_HEADER 1004 /* out: a pointer to a new VEXA_BITMAPINFO */
#define CF_FREE_DISPLAY_HEADER 1005
#define CF_DRAW_IMAGE 1006

#define CF_UART_DATA_SIZE 4097

#ifdef __cplusplus
#define VEXA_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define VEXA_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#pragma pack(push, 1)

typedef struct CF_QUERY_IMAGE_BUFFER_SIZE {
  uint32_t featureId;   /* CF_IMAGE_BUFFER_SIZE */
  uint32_t pixelFormat; /* GigE Vision pixel format code; bits 16..23 are the bits per pixel */
  uint32_t width;
  uint32_t height;
} CF_QUERY_IMAGE_BUFFER_SIZE;

/* Sends prefix (when not 0), the data, suffix (when not 0) through the camera's
 * serial port, then collects the reply for about timeoutMs (timeoutMs / 50 + 1
 * polls of the receive count). The output size is the reply's capacity on entry
 * and the number of bytes received on return; a reply that does not fit fails with
 * GC_ERR_INVALID_BUFFER_SIZE. With hex set, data holds two hexadecimal digits per
 * byte (dataLength must be even). */
typedef struct CF_QUERY_SEND_UART {
  uint32_t featureId; /* CF_SEND_UART */
  uint8_t prefix;
  uint8_t suffix;
  uint8_t hex;
  char data[CF_UART_DATA_SIZE];
  uint32_t dataLength; /* characters used in data, at most CF_UART_DATA_SIZE */
  uint32_t timeoutMs;
} CF_QUERY_SEND_UART;

/* Mono12Packed (two pixels in three bytes) to 16-bit little-endian pixels with the
 * value in the low 12 bits. A source of n bytes holds n * 2 / 3 whole pixels
 * (rounded down); the output needs 2 bytes per whole pixel and receives exactly
 * that, piSize set to the bytes written. A too small output fails with
 * GC_ERR_INVALID_BUFFER_SIZE and piSize set to the size needed. */
typedef struct CF_QUERY_UNPACK_MONO12_PACKED {
  uint32_t featureId; /* CF_UNPACK_MONO12_PACKED */
  uintptr_t source;   /* const uint8_t* */
  uint32_t sourceLength;
} CF_QUERY_UNPACK_MONO12_PACKED;

/* Builds a display header for an image (VEXA_BITMAPINFO) and returns its address
 * through the output buffer, which must hold a pointer (piSize >= sizeof(void*)).
 * A set topDown flag stores the height positive, a clear one negative; a negative
 * height draws the first scan line at the top, as cameras send them. Free the
 * header with CF_FREE_DISPLAY_HEADER. */
typedef struct CF_QUERY_CREATE_DISPLAY_HEADER {
  uint32_t featureId; /* CF_CREATE_DISPLAY_HEADER */
  uint32_t pixelFormat;
  uint32_t width;
  uint32_t height;
  uint8_t topDown;
} CF_QUERY_CREATE_DISPLAY_HEADER;

/* Frees a header made by CF_CREATE_DISPLAY_HEADER; any other pointer is refused. */
typedef struct CF_QUERY_FREE_DISPLAY_HEADER {
  uint32_t featureId; /* CF_FREE_DISPLAY_HEADER */
  uintptr_t header;   /* VEXA_BITMAPINFO* */
} CF_QUERY_FREE_DISPLAY_HEADER;

/* Draws the first `height` scan lines (`width` pixels each) of an image described
 * by a display header into a memory surface, with the image's pixel (x, y) at the
 * surface's origin; whatever falls outside the surface is clipped. */
typedef struct CF_QUERY_DRAW_IMAGE {
  uint32_t featureId; /* CF_DRAW_IMAGE */
  uintptr_t header;   /* const VEXA_BITMAPINFO* */
  uintptr_t surface;  /* const VEXA_SURFACE* */
  uintptr_t bits;     /* const void*: scan lines padded to multiples of 4 bytes */
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
} CF_QUERY_DRAW_IMAGE;

/* The display header: a device-independent bitmap header and its colour table.
 * For 16 and 32 bits with compression VEXA_BI_BITFIELDS the first three colour
 * entries hold the red, green and blue masks as 32-bit values. */
typedef struct VEXA_BITMAPINFOHEADER {
  uint32_t biSize; /* 40 */
  int32_t biWidth;
  int32_t biHeight; /* > 0: the last scan line is the top one; < 0: the first is */
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
} VEXA_BITMAPINFOHEADER;

typedef struct VEXA_RGBQUAD {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
} VEXA_RGBQUAD;

typedef struct VEXA_BITMAPINFO {
  VEXA_BITMAPINFOHEADER bmiHeader;
  VEXA_RGBQUAD bmiColors[256];
} VEXA_BITMAPINFO;

#pragma pack(pop)

#define VEXA_BI_RGB 0
#define VEXA_BI_BITFIELDS 3

/* A memory surface to draw into: rows of 32-bit pixels, bytes blue, green, red,
 * unused (written as 0). */
#define VEXA_SURFACE_BGRX32 1
typedef struct VEXA_SURFACE {
  void* pixels;    /* first byte of the top row */
  uint32_t width;  /* pixels */
  uint32_t height; /* rows */
  uint32_t stride; /* bytes from one row to the next, at least width * 4 */
  uint32_t format; /* VEXA_SURFACE_BGRX32 */
} VEXA_SURFACE;

VEXA_STATIC_ASSERT(sizeof(CF_QUERY_IMAGE_BUFFER_SIZE) == 16, "CF_QUERY_IMAGE_BUFFER_SIZE");
VEXA_STATIC_ASSERT(sizeof(CF_QUERY_SEND_UART) == 4112 && __builtin_offsetof(CF_QUERY_SEND_UART, data) == 7 &&
                       __builtin_offsetof(CF_QUERY_SEND_UART, dataLength) == 4104,
                   "CF_QUERY_SEND_UART");
VEXA_STATIC_ASSERT(sizeof(CF_QUERY_UNPACK_MONO12_PACKED) == 8 + sizeof(void*), "CF_QUERY_UNPACK_MONO12_PACKED");
VEXA_STATIC_ASSERT(sizeof(CF_QUERY_CREATE_DISPLAY_HEADER) == 17, "CF_QUERY_CREATE_DISPLAY_HEADER");
VEXA_STATIC_ASSERT(sizeof(CF_QUERY_FREE_DISPLAY_HEADER) == 4 + sizeof(void*), "CF_QUERY_FREE_DISPLAY_HEADER");
VEXA_STATIC_ASSERT(sizeof(CF_QUERY_DRAW_IMAGE) == 20 + 3 * sizeof(void*) &&
                       __builtin_offsetof(CF_QUERY_DRAW_IMAGE, x) == 4 + 3 * sizeof(void*),
                   "CF_QUERY_DRAW_IMAGE");
#if UINTPTR_MAX == 0xFFFFFFFFu
VEXA_STATIC_ASSERT(sizeof(CF_QUERY_UNPACK_MONO12_PACKED) == 12 && sizeof(CF_QUERY_FREE_DISPLAY_HEADER) == 8 &&
                       sizeof(CF_QUERY_DRAW_IMAGE) == 32,
                   "32-bit query records");
#endif
VEXA_STATIC_ASSERT(sizeof(VEXA_BITMAPINFOHEADER) == 40 && __builtin_offsetof(VEXA_BITMAPINFOHEADER, biBitCount) == 14 &&
                       __builtin_offsetof(VEXA_BITMAPINFOHEADER, biClrUsed) == 32,
                   "VEXA_BITMAPINFOHEADER");
VEXA_STATIC_ASSERT(sizeof(VEXA_BITMAPINFO) == 1064, "VEXA_BITMAPINFO");

/* Runs one custom feature. */
VEXA_API GC_ERROR DevQueryCustomFeature(DEV_HANDLE hDevice, const void* pQuery, uint32_t iQuerySize, void* pBuffer,
                                        uint32_t* piSize);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_GENTL_H */
