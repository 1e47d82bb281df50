/* Records and I/O-control codes of the dedicated-NIC engine's devices
 * "\\.\Zephra0".."\\.\Zephra9", shared by the engine (zephra), its user library
 * (zephraif) and the transport layer. Packed, little-endian; addresses and ports
 * copied from or to the wire stay in network order. Statistics and image results
 * are the filter engine's TARVO_STREAM_STATS and TARVO_IMAGE_RESULT. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "vexa/common/tarvo_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device names as opened by user mode: ZEPHRA_DEVICE_PREFIX followed by the digit 0..9. */
#define ZEPHRA_DEVICE_PREFIX "\\\\.\\Zephra"
#define ZEPHRA_MAX_DEVICES 10u

/* Device type 0x22 (unknown), any access; (0x22 << 16) | (function << 2) | method. */
#define IOCTL_ZP_OPEN_SOCKET 0x222000u     /* 0x800, buffered: in ZP_ENDPOINT, out socket handle */
#define IOCTL_ZP_CLOSE_SOCKET 0x222004u    /* 0x801, buffered: in socket handle */
#define IOCTL_ZP_RECEIVE_DATA 0x222008u    /* 0x802, buffered: in socket handle, out ZP_ENDPOINT + payload */
#define IOCTL_ZP_SEND_DATA 0x22200Cu       /* 0x803, buffered: in ZP_SEND_HEADER + payload */
#define IOCTL_ZP_OPEN_STREAM 0x222010u     /* 0x804, buffered: in ZP_STREAM_CONFIG, out stream handle */
#define IOCTL_ZP_CLOSE_STREAM 0x222018u    /* 0x806, buffered: in stream handle */
#define IOCTL_ZP_PUT_BUFFER 0x22201Eu      /* 0x807, direct output: in stream handle, out the image buffer */
#define IOCTL_ZP_GET_IMAGE 0x222020u       /* 0x808, buffered: in stream handle, out TARVO_IMAGE_RESULT */
#define IOCTL_ZP_FREE_BUFFER 0x222024u     /* 0x809, buffered: in stream handle + buffer address */
#define IOCTL_ZP_GET_STATS 0x222028u       /* 0x80A, buffered: in stream handle, out TARVO_STREAM_STATS */
#define IOCTL_ZP_CONFIG_ADAPTER 0x22202Cu  /* 0x80B, buffered: in ZP_ADAPTER_CONFIG */
#define IOCTL_ZP_GET_NEXT_REQ_ID 0x222030u /* 0x80C, buffered: in camera IPv4, out 16-bit id */

#pragma pack(push, 1)

typedef struct ZP_ADAPTER_CONFIG {
  uint32_t ReceiveDescriptors;  /* 0: the user library passes 2048 */
  uint32_t TransmitDescriptors; /* 4: the user library passes 256; below 8 becomes 8 */
} ZP_ADAPTER_CONFIG;

typedef struct ZP_ENDPOINT {
  uint8_t Mac[6];   /* 0 */
  uint32_t Address; /* 6: IPv4, network order */
  uint16_t Port;    /* 10: UDP, network order */
} ZP_ENDPOINT;

typedef struct ZP_SEND_HEADER {
  uint32_t Socket;         /* 0: socket handle */
  ZP_ENDPOINT Destination; /* 4 */
} ZP_SEND_HEADER;          /* the UDP payload follows */

typedef struct ZP_STREAM_CONFIG {
  uint8_t Reserved0[6];    /* 0: not read */
  uint32_t CameraAddress;  /* 6: network order */
  uint16_t HostPort;       /* 10: network order */
  uint32_t FrameSize;      /* 12: stream channel packet size + 14 */
  uint32_t Reserved1;      /* 16: 0 */
  uint8_t ResendFrame[62]; /* 20: PACKETRESEND frame, as in TARVO_STREAM_CONFIG */
  uint32_t ImageTime;      /* 82: ms */
  uint32_t ResendTime;     /* 86: ms */
  uint8_t ResendEnabled;   /* 90 */
} ZP_STREAM_CONFIG;

#pragma pack(pop)

/* Input of IOCTL_ZP_FREE_BUFFER: stream handle and buffer address, 8 bytes on i386. */
#define ZP_FREE_BUFFER_INPUT_SIZE ((uint32_t)(4u + sizeof(uintptr_t)))

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(ZP_ADAPTER_CONFIG) == 8, "ZP_ADAPTER_CONFIG");
static_assert(sizeof(ZP_ENDPOINT) == 12 && offsetof(ZP_ENDPOINT, Address) == 6 && offsetof(ZP_ENDPOINT, Port) == 10,
              "ZP_ENDPOINT");
static_assert(sizeof(ZP_SEND_HEADER) == 16 && offsetof(ZP_SEND_HEADER, Destination) == 4, "ZP_SEND_HEADER");
static_assert(sizeof(ZP_STREAM_CONFIG) == 91, "ZP_STREAM_CONFIG");
static_assert(offsetof(ZP_STREAM_CONFIG, CameraAddress) == 6 && offsetof(ZP_STREAM_CONFIG, HostPort) == 10 &&
                  offsetof(ZP_STREAM_CONFIG, FrameSize) == 12 && offsetof(ZP_STREAM_CONFIG, Reserved1) == 16 &&
                  offsetof(ZP_STREAM_CONFIG, ResendFrame) == 20 && offsetof(ZP_STREAM_CONFIG, ImageTime) == 82 &&
                  offsetof(ZP_STREAM_CONFIG, ResendTime) == 86 && offsetof(ZP_STREAM_CONFIG, ResendEnabled) == 90,
              "ZP_STREAM_CONFIG offsets");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(ZP_FREE_BUFFER_INPUT_SIZE == 8, "free-buffer input (i386)");
#endif

#include <cstring>

namespace vexa::common {

// A NIC stream is configured with the filter engine's fields (the NIC engine runs
// the filter engine's stream rules); a multicast destination has no place there.
template <class To, class From>
inline To CopyStreamConfig(const From& from) {
  static_assert(sizeof(To::ResendFrame) == sizeof(From::ResendFrame), "the same resend frame");
  To to{};
  to.CameraAddress = from.CameraAddress;
  to.HostPort = from.HostPort;
  to.FrameSize = from.FrameSize;
  std::memcpy(to.ResendFrame, from.ResendFrame, sizeof to.ResendFrame);
  to.ImageTime = from.ImageTime;
  to.ResendTime = from.ResendTime;
  to.ResendEnabled = from.ResendEnabled;
  return to;
}
inline ZP_STREAM_CONFIG ToZpStreamConfig(const TARVO_STREAM_CONFIG& t) { return CopyStreamConfig<ZP_STREAM_CONFIG>(t); }
inline TARVO_STREAM_CONFIG ToTarvoStreamConfig(const ZP_STREAM_CONFIG& z) {
  return CopyStreamConfig<TARVO_STREAM_CONFIG>(z);
}

}  // namespace vexa::common

#endif /* __cplusplus */
