/* vexa: library extensions beyond the GenTL set.
 *
 * Same conventions as gentl.h: every function returns a GC_ERROR and never
 * throws; failures write one trace line to the debugger output. */
#ifndef VEXA_EXT_H
#define VEXA_EXT_H

#include <stdint.h>

#include "vexa/gentl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest description file read from camera memory, and largest XML text that
 * an unzipped file may expand to. */
#define VEXA_DESCRIPTION_MAX_FILE (16u * 1024u * 1024u)
#define VEXA_DESCRIPTION_MAX_XML (64u * 1024u * 1024u)

/* Where a description-file URL points. */
#define VEXA_URL_UNKNOWN 0 /* not a URL this library knows */
#define VEXA_URL_LOCAL 1   /* "Local:": a file in the camera's memory */
#define VEXA_URL_FILE 2    /* "File:": a file on the host */
#define VEXA_URL_HTTP 3    /* "http:" / "https:": a file on the network */

typedef struct VEXA_DESCRIPTION_URL {
  int32_t scheme;     /* VEXA_URL_* (set even when the call fails) */
  char fileName[256]; /* the file's name, Local URLs only */
  uint32_t address;   /* first byte in device memory */
  uint32_t length;    /* bytes */
  uint8_t zipped;     /* 1 when the name ends in .zip */
} VEXA_DESCRIPTION_URL;

/* Parses a description-file URL of the form
 *   Local:[///]<name>.<xml|zip>;<hex address>;<hex length>[?SchemaVersion=<x.y.z>]
 * (scheme and extension case-insensitive, hex with an optional 0x). Succeeds only
 * for such a URL whose range is 1 byte to VEXA_DESCRIPTION_MAX_FILE long and lies
 * inside the 32-bit device memory. File and http URLs are recognised (scheme set)
 * but refused with GC_ERR_INVALID_FILENAME: the library never opens a host path or
 * the network on a camera's word. Malformed text: GC_ERR_INVALID_FILENAME; a bad
 * range: GC_ERR_INVALID_ADDRESS. */
VEXA_API GC_ERROR VexaParseDescriptionUrl(const char* sURL, VEXA_DESCRIPTION_URL* pInfo);

/* The GenICam XML of a device: reads the device's URL (GCGetURL), parses it as
 * VexaParseDescriptionUrl does, reads the file from the camera's memory through
 * the device port and, for a .zip file, unpacks its single entry (stored or
 * deflated; sizes and CRC checked, output at most VEXA_DESCRIPTION_MAX_XML).
 *
 * The answer is the XML text with a terminating NUL, under the buffer-size
 * protocol of the information calls: a null pBuffer reports the size needed in
 * *piSize; a *piSize too small fails with GC_ERR_INVALID_BUFFER_SIZE and the size
 * needed. Each call reads the file from the camera again.
 *
 * Results: GC_ERR_INVALID_HANDLE (not an opened device), GC_ERR_INVALID_PARAMETER
 * (null piSize), the URL errors above, the device port's read errors
 * (GC_ERR_TIMEOUT, GC_ERR_ACCESS_DENIED, GC_ERR_INVALID_ADDRESS, ...), GC_ERR_FILE_IO for a file
 * whose content is unusable (bad zip, CRC mismatch, too large when unpacked). */
VEXA_API GC_ERROR VexaGetDescriptionFile(PORT_HANDLE hPort, void* pBuffer, uint32_t* piSize);

/* Makes every later discovery on the interface also ask one camera address by
 * unicast (dotted IPv4 text, e.g. "10.1.2.3"), so that a camera that broadcasts do
 * not reach (a router, a firewall, a camera that ignores broadcasts) is listed by
 * TLGetNumDevices / TLGetDeviceName and can be opened like any other. Answers are
 * merged with the broadcast answers by MAC. The address stays asked until the
 * library is closed; at most 64 addresses per interface.
 *
 * Results: GC_ERR_INVALID_HANDLE (not an opened interface), GC_ERR_INVALID_PARAMETER
 * (null or malformed text, or an address no single camera can have: 0.0.0.0,
 * broadcast, multicast), GC_ERR_ERROR (the interface cannot be served, or already
 * asks 64 addresses). */
VEXA_API GC_ERROR VexaAddDeviceAddress(IF_HANDLE hIface, const char* sAddress);

/* Whether an opened camera still answers its control channel: *pAnswering is 1
 * while the last transaction that waited for the camera (the heartbeat's included)
 * was answered, 0 once every attempt of one went unanswered (within retries x
 * communication time-out of the camera falling silent, the heartbeat period later
 * at most), and 1 again when it answers. A failed GCReadData / GCWriteData says
 * the same with GC_ERR_TIMEOUT.
 *
 * Results: GC_ERR_INVALID_HANDLE (not an opened device), GC_ERR_INVALID_PARAMETER
 * (null pAnswering). */
VEXA_API GC_ERROR VexaIsDeviceAnswering(DEV_HANDLE hDevice, uint8_t* pAnswering);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_EXT_H */
