/* Records and I/O-control codes of the filter capture engine's control device,
 * shared by the engine (tarvod), its user library (tarvo) and the transport
 * layer. Packed, little-endian; addresses and ports copied from or to the wire
 * stay in network order. Fields that held a 32-bit user address are pointer-sized,
 * so the records keep their historic sizes on i386 and stay sound on x86-64.
 * The dedicated-NIC path uses TARVO_STREAM_STATS and TARVO_IMAGE_RESULT unchanged. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Control device name as opened by user mode. */
#define TARVOD_DEVICE_NAME "\\\\.\\TARVOD"

/* Device type 0x22 (unknown), any access; (0x22 << 16) | (function << 2) | method. */
#define IOCTL_TARVOD_CONFIG_STREAM 0x222000u    /* 0x800, buffered: in TARVO_STREAM_CONFIG */
#define IOCTL_TARVOD_GET_STREAM_STATS 0x222004u /* 0x801, buffered: out TARVO_STREAM_STATS */
#define IOCTL_TARVOD_PUT_BUFFER 0x22200Au       /* 0x802, direct output: the image buffer */
#define IOCTL_TARVOD_GET_IMAGE 0x22200Cu        /* 0x803, buffered: out TARVO_IMAGE_RESULT */
#define IOCTL_TARVOD_FREE_BUFFER 0x222010u      /* 0x804, buffered: in buffer address */
#define IOCTL_TARVOD_GET_NEXT_REQ_ID 0x222014u  /* 0x805, buffered: in camera IPv4, out 16-bit id */
#define IOCTL_TARVOD_FLUSH_STREAM 0x222040u     /* 0x810, buffered */
#define IOCTL_TARVOD_RESET_STATS 0x222044u      /* 0x811, buffered */
#define IOCTL_TARVOD_SET_IMAGE_NOTIFY 0x222048u /* 0x812, buffered: in int32 eventfd (-1 = none) */

/* Image status in TARVO_IMAGE_RESULT. */
#define TARVO_IMAGE_COMPLETE 0u
#define TARVO_IMAGE_TOO_LARGE 1u  /* data beyond the buffer end was not stored */
#define TARVO_IMAGE_INCOMPLETE 2u /* packets still missing when the image was closed */

/* Offsets inside the 62-byte resend frame (a whole Ethernet frame carrying a
 * GVCP PACKETRESEND command). The engine fills the marked fields before each send. */
#define TARVO_RESEND_FRAME_SIZE 62u
#define TARVO_RESEND_IP_CHECKSUM 24u /* engine */
#define TARVO_RESEND_REQ_ID 48u      /* engine, big-endian */
#define TARVO_RESEND_CHANNEL 50u
#define TARVO_RESEND_BLOCK_ID 52u /* engine, big-endian */
#define TARVO_RESEND_FIRST_ID 54u /* 24-bit id; the engine writes bytes 56-57 */
#define TARVO_RESEND_LAST_ID 58u  /* 24-bit id; the engine writes bytes 60-61 */

#pragma pack(push, 1)

typedef struct TARVO_STREAM_CONFIG {
  uint32_t CameraAddress;  /* 0: camera IPv4 address, network order */
  uint16_t HostPort;       /* 4: stream's UDP port on the host, network order */
  uint32_t FrameSize;      /* 6: full stream packet as an Ethernet frame: packet size + 14 */
  uint32_t Destination;    /* 10: multicast group the stream goes to, network order; 0: the host address */
  uint8_t ResendFrame[62]; /* 14: PACKETRESEND frame to the camera */
  uint8_t Reserved1;       /* 76 */
  uint32_t ImageTime;      /* 77: maximum image time, ms */
  uint32_t ResendTime;     /* 81: maximum retransmission time, ms */
  uint8_t ResendEnabled;   /* 85: non-zero: ask for missing packets */
} TARVO_STREAM_CONFIG;

typedef struct TARVO_STREAM_STATS {
  uint32_t ImagesDelivered;      /* 0 */
  uint32_t ImageRate;            /* 4: images per second */
  uint32_t PacketsReceived;      /* 8 */
  uint32_t MissingPackets;       /* 12: sum of all packet-id gaps */
  uint32_t MissingUnaccounted;   /* 16: MissingPackets - LatePackets */
  uint32_t LatePackets;          /* 20: retransmitted or out of order */
  uint32_t PacketRate;           /* 24: packets per second */
  uint64_t BytesReceived;        /* 28: whole frames */
  uint32_t ByteRate;             /* 36: bytes per second */
  uint32_t ImagesWithError;      /* 40: delivered with status 1 or 2 */
  uint32_t BlocksDropped;        /* 44: no free buffer (once per block id) */
  uint32_t MissingBlockIds;      /* 48: sum of all block-id gaps */
  uint32_t ElapsedTime;          /* 52: ms since the stream was opened */
  uint8_t TransferStatsStarted;  /* 56 */
  uint64_t OutstandingMissing;   /* 57 */
  uint64_t LastTransferTime;     /* 65: us */
  uint64_t CurrentImageBytes;    /* 73: payload bytes copied into the image being filled */
  uint64_t TransferTimeSum;      /* 81: us */
  uint64_t TransferTimeCount;    /* 89 */
  uint64_t LastTransferTime2;    /* 97: us */
  uint64_t ShortestTransferTime; /* 105: us */
  uint64_t LongestTransferTime;  /* 113: us */
  uint64_t Reserved;             /* 121 */
} TARVO_STREAM_STATS;

typedef struct TARVO_IMAGE_INFO {
  uint64_t Timestamp;   /* 0: leader timestamp, host order */
  uint64_t PayloadType; /* 8: bits 0-15: leader payload type as its two wire bytes read little-endian;
                           bits 32-63: bytes of payload stored in the buffer (never more than its length) */
  uint64_t PixelFormat; /* 16 */
  uint64_t SizeX;       /* 24 */
  uint64_t SizeY;       /* 32: the leader's, or a smaller non-zero height from the trailer */
  uint32_t OffsetX;     /* 40 */
  uint32_t OffsetY;     /* 44 */
  uint32_t PaddingX;    /* 48: two wire bytes read little-endian */
  uint32_t PaddingY;    /* 52: likewise */
} TARVO_IMAGE_INFO;

typedef struct TARVO_IMAGE_RESULT {
  uintptr_t BufferAddress; /* 0: caller's address of the buffer holding the image */
  uint32_t ImageStatus;    /* 4 on i386: TARVO_IMAGE_* */
  TARVO_IMAGE_INFO Info;   /* 8 on i386 */
} TARVO_IMAGE_RESULT;

#pragma pack(pop)

/* Input of IOCTL_TARVOD_FREE_BUFFER: one buffer address, 4 bytes on i386. */
#define TARVO_FREE_BUFFER_INPUT_SIZE ((uint32_t)sizeof(uintptr_t))

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(TARVO_STREAM_CONFIG) == 86, "TARVO_STREAM_CONFIG");
static_assert(offsetof(TARVO_STREAM_CONFIG, HostPort) == 4 && offsetof(TARVO_STREAM_CONFIG, FrameSize) == 6 &&
                  offsetof(TARVO_STREAM_CONFIG, Destination) == 10 &&
                  offsetof(TARVO_STREAM_CONFIG, ResendFrame) == 14 && offsetof(TARVO_STREAM_CONFIG, Reserved1) == 76 &&
                  offsetof(TARVO_STREAM_CONFIG, ImageTime) == 77 && offsetof(TARVO_STREAM_CONFIG, ResendTime) == 81 &&
                  offsetof(TARVO_STREAM_CONFIG, ResendEnabled) == 85,
              "TARVO_STREAM_CONFIG offsets");

static_assert(sizeof(TARVO_STREAM_STATS) == 129, "TARVO_STREAM_STATS");
static_assert(
    offsetof(TARVO_STREAM_STATS, ImageRate) == 4 && offsetof(TARVO_STREAM_STATS, PacketsReceived) == 8 &&
        offsetof(TARVO_STREAM_STATS, MissingPackets) == 12 && offsetof(TARVO_STREAM_STATS, MissingUnaccounted) == 16 &&
        offsetof(TARVO_STREAM_STATS, LatePackets) == 20 && offsetof(TARVO_STREAM_STATS, PacketRate) == 24 &&
        offsetof(TARVO_STREAM_STATS, BytesReceived) == 28 && offsetof(TARVO_STREAM_STATS, ByteRate) == 36 &&
        offsetof(TARVO_STREAM_STATS, ImagesWithError) == 40 && offsetof(TARVO_STREAM_STATS, BlocksDropped) == 44 &&
        offsetof(TARVO_STREAM_STATS, MissingBlockIds) == 48 && offsetof(TARVO_STREAM_STATS, ElapsedTime) == 52 &&
        offsetof(TARVO_STREAM_STATS, TransferStatsStarted) == 56 &&
        offsetof(TARVO_STREAM_STATS, OutstandingMissing) == 57 &&
        offsetof(TARVO_STREAM_STATS, LastTransferTime) == 65 && offsetof(TARVO_STREAM_STATS, CurrentImageBytes) == 73 &&
        offsetof(TARVO_STREAM_STATS, TransferTimeSum) == 81 && offsetof(TARVO_STREAM_STATS, TransferTimeCount) == 89 &&
        offsetof(TARVO_STREAM_STATS, LastTransferTime2) == 97 &&
        offsetof(TARVO_STREAM_STATS, ShortestTransferTime) == 105 &&
        offsetof(TARVO_STREAM_STATS, LongestTransferTime) == 113 && offsetof(TARVO_STREAM_STATS, Reserved) == 121,
    "TARVO_STREAM_STATS offsets");

static_assert(sizeof(TARVO_IMAGE_INFO) == 56, "TARVO_IMAGE_INFO");
static_assert(offsetof(TARVO_IMAGE_INFO, PayloadType) == 8 && offsetof(TARVO_IMAGE_INFO, PixelFormat) == 16 &&
                  offsetof(TARVO_IMAGE_INFO, SizeX) == 24 && offsetof(TARVO_IMAGE_INFO, SizeY) == 32 &&
                  offsetof(TARVO_IMAGE_INFO, OffsetX) == 40 && offsetof(TARVO_IMAGE_INFO, OffsetY) == 44 &&
                  offsetof(TARVO_IMAGE_INFO, PaddingX) == 48 && offsetof(TARVO_IMAGE_INFO, PaddingY) == 52,
              "TARVO_IMAGE_INFO offsets");

static_assert(offsetof(TARVO_IMAGE_RESULT, ImageStatus) == sizeof(uintptr_t) &&
                  offsetof(TARVO_IMAGE_RESULT, Info) == sizeof(uintptr_t) + 4,
              "TARVO_IMAGE_RESULT offsets");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TARVO_IMAGE_RESULT) == 64, "TARVO_IMAGE_RESULT (i386)");
#else
static_assert(sizeof(TARVO_IMAGE_RESULT) == 68, "TARVO_IMAGE_RESULT (64-bit address)");
#endif

#endif /* __cplusplus */
