/* The filter capture engine's user library: one stream per handle over the
 * control device "\\.\TARVOD", with overlapped image requests on a completion
 * port and a last-error code per calling thread. Every export returns 1 on
 * success and 0 on failure (unless stated) and never throws. */
#pragma once
#include <stdint.h>

#include "vexa/common/tarvo_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque stream handle (a 32-bit value on i386). */
typedef uintptr_t TARVO_HANDLE;

/* Last-error codes. */
#define TARVO_ERR_NONE 0u
#define TARVO_ERR_OPEN_DEVICE 1u /* control device could not be opened (no binding active) */
#define TARVO_ERR_CONFIG 2u      /* the engine rejected the stream configuration */
#define TARVO_ERR_PORT 3u        /* completion port could not be created */
#define TARVO_ERR_NO_MEMORY 4u   /* no memory for an image request block */
#define TARVO_ERR_PUT_BUFFER 5u  /* buffer hand-over failed at once */
#define TARVO_ERR_GET_IMAGE 6u   /* image request failed, or the wait failed other than by time-out */
#define TARVO_ERR_STATISTICS 7u  /* statistics request failed */
#define TARVO_ERR_TIMEOUT 8u     /* no image within the time-out */
#define TARVO_ERR_FREE_BUFFER 9u /* buffer return failed */

/* 1 when the control device can be opened; else 0 with code 1. */
int TARVOIsDriverInstalled(void);
/* Opens a stream and configures it with the 86-byte record; *handle is written on success only. */
int TARVOOpenStream(const TARVO_STREAM_CONFIG* config, TARVO_HANDLE* handle);
/* Ends the stream: the engine cancels its buffers and requests. Always 1. */
int TARVOCloseStream(TARVO_HANDLE handle);
/* Hands a buffer to the engine, which writes images into it until it is
 * delivered, the stream is closed or the request is cancelled. */
int TARVOPutBuffer(TARVO_HANDLE handle, void* buffer, uint32_t length);
/* Waits up to timeoutMs for the next image: its buffer address, status
 * (TARVO_IMAGE_*) and image information. 0 with code 8 on time-out (the request
 * stays queued for the next call). Not for two threads at once on one stream. */
int TARVOGetImage(TARVO_HANDLE handle, uint32_t timeoutMs, uintptr_t* bufferAddress, uint32_t* imageStatus,
                  TARVO_IMAGE_INFO* info);
/* Gives a delivered buffer back to the stream. */
int TARVOFreeBuffer(TARVO_HANDLE handle, uintptr_t bufferAddress);
/* Copies the stream's 129-byte statistics. */
int TARVOGetStatistics(TARVO_HANDLE handle, TARVO_STREAM_STATS* stats);
/* Names an eventfd the engine sets each time an image is ready for TARVOGetImage
 * (-1: none). Once the call returns, a descriptor named before is not written
 * again. 0 with code 6 on failure. */
int TARVOSetImageNotify(TARVO_HANDLE handle, int eventFd);
/* Next GVCP request id the engine has for a camera (IPv4, network order), shared
 * with the engine's own resend requests; 0 when it cannot be had. Sets no error code. */
uint32_t TARVOGetNextReqId(uint32_t cameraAddress);
/* The calling thread's last code (0 for a thread that never failed). */
uint32_t TARVOGetLastError(void);

#ifdef __cplusplus
}
#endif
