/* The dedicated-NIC user library: an adapter by number with its rings
 * configured, image streams over it (as the filter engine's library offers) and
 * UDP sockets for control traffic, on the devices "\\.\Zephra0".."\\.\Zephra9".
 * Functions returning an object return null on failure; the others 1 on success
 * and 0 on failure, unless stated. Each sets the calling thread's last-error
 * code (ZPAPIGetLastError) and never throws. Objects are checked against the
 * library's own lists, so a stale or foreign one is refused, never used. */
#pragma once
#include <stdint.h>

#include "vexa/common/zephra_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZPAPI_STREAM ZPAPI_STREAM;
typedef struct ZPAPI_SOCKET ZPAPI_SOCKET;
/* The adapter handle (the device handle, opened for overlapped requests). */
typedef struct ZPAPI_ADAPTER_HANDLE* ZPAPI_ADAPTER;

/* Last-error codes. */
#define ZPAPI_ERR_NONE 0u
#define ZPAPI_ERR_BUFFER_TOO_SHORT 1u /* buffer below 4 bytes given to ZPAPIPutBuffer */
#define ZPAPI_ERR_CLOSE_ADAPTER 2u    /* the adapter handle could not be closed */
#define ZPAPI_ERR_CLOSE_SOCKET 3u     /* the engine refused to close the socket */
#define ZPAPI_ERR_CLOSE_STREAM 4u     /* the engine refused to close the stream */
#define ZPAPI_ERR_FREE_BUFFER 5u      /* the buffer return failed */
#define ZPAPI_ERR_GET_IMAGE 6u        /* the image request, or waiting for it, failed */
#define ZPAPI_ERR_STATISTICS 7u       /* the statistics request failed */
#define ZPAPI_ERR_OPEN_ADAPTER 8u     /* the adapter's device could not be opened */
#define ZPAPI_ERR_OPEN_SOCKET 9u      /* the engine refused to open the socket */
#define ZPAPI_ERR_OPEN_STREAM 10u     /* the engine refused to open the stream */
#define ZPAPI_ERR_PUT_BUFFER 11u      /* the buffer hand-over failed at once */
#define ZPAPI_ERR_RECEIVE 12u         /* the receive request failed */
#define ZPAPI_ERR_SEND 13u            /* the send request failed */
#define ZPAPI_ERR_RESOURCES 14u       /* no memory, or no completion port or second handle */
#define ZPAPI_ERR_NULL_SOCKET 15u     /* null (or unknown) socket object */
#define ZPAPI_ERR_NULL_STREAM 16u     /* null (or unknown) stream object */
#define ZPAPI_ERR_CONFIG_ADAPTER 17u  /* the engine refused the adapter configuration */
#define ZPAPI_ERR_TIMEOUT 18u         /* no image within the time-out */

/* The id ZPAPIGetNextReqId returns when its request fails. */
#define ZPAPI_REQ_ID_FAILED 19u

/* Opens adapter 0..9. With a configuration: configures the rings and prepares
 * the completion port and the blocking handle for sockets. With null: only checks
 * that the adapter exists (close it again at once). */
ZPAPI_ADAPTER ZPAPIOpenAdapter(uint32_t adapter, const ZP_ADAPTER_CONFIG* config);
int ZPAPICloseAdapter(ZPAPI_ADAPTER adapter);
ZPAPI_STREAM* ZPAPIOpenStream(ZPAPI_ADAPTER adapter, const ZP_STREAM_CONFIG* config);
int ZPAPICloseStream(ZPAPI_STREAM* stream);
/* Own IPv4 address and UDP port (network order); the MAC part is ignored. */
ZPAPI_SOCKET* ZPAPIOpenSocket(ZPAPI_ADAPTER adapter, const ZP_ENDPOINT* endpoint);
int ZPAPICloseSocket(ZPAPI_SOCKET* socket);
/* Hands a buffer to the engine (its first 4 bytes carry the stream handle until
 * the engine writes the image). */
int ZPAPIPutBuffer(ZPAPI_STREAM* stream, void* buffer, uint32_t length);
/* Waits up to timeoutMs for the next image. Code 18 on time-out (the request
 * stays queued for the next call). Not for two threads at once on one stream. */
int ZPAPIGetImage(ZPAPI_STREAM* stream, uint32_t timeoutMs, uintptr_t* bufferAddress, uint32_t* imageStatus,
                  TARVO_IMAGE_INFO* info);
int ZPAPIFreeBuffer(ZPAPI_STREAM* stream, uintptr_t bufferAddress);
int ZPAPIGetStatistics(ZPAPI_STREAM* stream, TARVO_STREAM_STATS* stats);
/* Blocks until a datagram arrives; *length: in the capacity, out the payload
 * length. A capacity of 0 polls: 1 at once when a datagram waits, else 0 (code 12). */
int ZPAPIReceiveData(ZPAPI_SOCKET* socket, uint32_t reserved, ZP_ENDPOINT* sender, void* buffer, uint32_t* length);
/* Blocks until the datagram has been transmitted. */
int ZPAPISendData(ZPAPI_SOCKET* socket, uint32_t reserved, const ZP_ENDPOINT* destination, const void* data,
                  uint32_t length);
/* The next request id for a camera (16-bit, zero-extended), or 19 when the request fails. */
uint32_t ZPAPIGetNextReqId(ZPAPI_ADAPTER adapter, uint32_t cameraAddress);
uint32_t ZPAPIGetLastError(void);

#ifdef __cplusplus
}
#endif
