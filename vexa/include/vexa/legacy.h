// The records of the legacy interface (vexa/legacy_tl.h): the buffer model shared
// by every acquisition engine (acquisition enumerations, the per-buffer record
// BUF_INFO and the per-wait record ACQ_INFO) and the transport-layer information
// record. A buffer is identified everywhere by its base address. Fields that hold
// an address are pointer-sized, so the records are 76 and 120 bytes on a 32-bit build.
#pragma once
#include <cstddef>
#include <cstdint>

namespace _OldGenTL {

// Carried through every layer unchanged; no engine interprets them.
typedef uint32_t ACQ_QUEUE_TYPE;
typedef uint32_t ACQ_START_FLAGS;
typedef uint32_t ACQ_STOP_FLAGS;
typedef uint32_t ACQ_WAIT_FLAGS;

typedef uint32_t ACQ_STATUS_CMD;
enum : uint32_t {
  ACQ_STATUS_GRAB_CHECK = 0,
  ACQ_STATUS_GRABBING = 1,
  ACQ_STATUS_IMAGES_DELIVERED = 2,
  ACQ_STATUS_IMAGES_DROPPED = 3,
  ACQ_STATUS_TEST_PACKET_SIZE = 1001,
  ACQ_STATUS_IMAGE_COUNT = 1400,
  ACQ_STATUS_ELAPSED_TIME = 1401,
  ACQ_STATUS_PACKETS_MISSING = 1402,
  ACQ_STATUS_BLOCKS_MISSED = 1403,
  ACQ_STATUS_PACKETS_LATE = 1404,
  ACQ_STATUS_PACKETS_OUTSTANDING = 1405,
  ACQ_STATUS_LAST_TRANSFER_US = 1406,
  ACQ_STATUS_WAIT_INTERVAL_US = 1407,
  ACQ_STATUS_IMAGES_INCOMPLETE = 1408,
  ACQ_STATUS_IMAGE_RATE = 1409,
};

#pragma pack(push, 1)
struct BUF_INFO {
  uintptr_t base;           // base address of the buffer
  uint32_t size;            // size in bytes
  uintptr_t handle;         // equal to the base address
  uintptr_t userPointer;    // given at announcement
  uint8_t announcedByUser;  // 1: the application's memory; 0: allocated by the engine
  // The driver's 56-byte image information of the last image, stored unchanged.
  uint64_t timestamp;
  uint64_t payloadType;
  uint64_t pixelFormat;
  uint64_t sizeX;
  uint64_t sizeY;
  uint32_t offsetX;
  uint32_t offsetY;
  uint32_t paddingX;
  uint32_t paddingY;
  uint8_t unused[3];
};

struct ACQ_INFO {
  BUF_INFO buffer;
  uint8_t reserved1[12];
  uint64_t imagesDelivered;  // driver statistics offset 0
  uint64_t blocksDropped;    // driver statistics offset 44
  uint64_t imagesLost;       // driver statistics offsets 48 + 40
  uint8_t newData;           // 1 when the driver returned an image
  uint8_t reserved2[7];
};

// Transport-layer information record filled by TLInfo.
struct TL_INFO_RECORD {
  uint32_t version;  // 1
  uint32_t size;     // 776
  char vendor[256];
  char model[256];
  char tlType[256];
};
#pragma pack(pop)
static_assert(sizeof(TL_INFO_RECORD) == 776);

inline constexpr size_t kImageInfoSize = 56;  // the driver's image information record
inline constexpr size_t kBufInfoImageOffset = offsetof(BUF_INFO, timestamp);
static_assert(offsetof(BUF_INFO, unused) - kBufInfoImageOffset == kImageInfoSize);
static_assert(offsetof(ACQ_INFO, reserved1) == sizeof(BUF_INFO));
static_assert(sizeof(ACQ_INFO) == sizeof(BUF_INFO) + 44);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(BUF_INFO) == 76 && kBufInfoImageOffset == 17);
static_assert(sizeof(ACQ_INFO) == 120 && offsetof(ACQ_INFO, imagesDelivered) == 88 &&
              offsetof(ACQ_INFO, newData) == 112);
#else
static_assert(sizeof(BUF_INFO) == 88 && kBufInfoImageOffset == 29);
static_assert(sizeof(ACQ_INFO) == 132);
#endif

}  // namespace _OldGenTL
