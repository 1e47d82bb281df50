/* The Camera Link serial functions of clserqrx: a camera's serial port, reached
 * through the QRXReg server (qrxreg) over D-Bus. Every function returns 0 on
 * success and -1 on any failure; details go to the log "urt.log" in the current
 * folder. The time-out arguments are accepted and not used: the server's read
 * time applies (qrxreg --help). */
#ifndef VEXA_CLSERQRX_H
#define VEXA_CLSERQRX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLSERQRX_API __attribute__((visibility("default")))

/* The exports with their ordinals, 1 to 4, for callers that look them up by
 * number: X(ordinal, name). */
#define CLSERQRX_EXPORTS(X) X(1, clSerialInit) X(2, clSerialRead) X(3, clSerialWrite) X(4, clSerialClose)

/* Only serial index 0 exists. On success *serialRefPtr is the reference the other
 * functions take; on failure it is NULL. */
CLSERQRX_API int32_t clSerialInit(uint32_t serialIndex, void** serialRefPtr);
/* Reads what the camera has sent into buffer, at most *bufferSize bytes including
 * a terminating NUL; *bufferSize becomes the number of bytes read (NUL not
 * counted). A longer reply stays waiting for the next read. */
CLSERQRX_API int32_t clSerialRead(void* serialRef, int8_t* buffer, uint32_t* bufferSize, uint32_t serialTimeout);
/* Sends buffer up to its first NUL, never more than *bufferSize bytes nor 16384;
 * *bufferSize becomes the number of bytes sent. */
CLSERQRX_API int32_t clSerialWrite(void* serialRef, int8_t* buffer, uint32_t* bufferSize, uint32_t serialTimeout);
/* Frees the reference (NULL is allowed). Returns 0. */
CLSERQRX_API int32_t clSerialClose(void* serialRef);

#ifdef __cplusplus
}
#endif

#endif
