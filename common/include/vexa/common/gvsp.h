// GVSP (stream channel) records: the 8-byte packet header, the image leader
// (_GVSP_IMAGE_LEADER) and trailer (_trailerTAG), pixel formats, and builders and
// parsers for leader, payload and trailer packets. Block ids are 16-bit and run
// from 1 to 0xFFFF, skipping 0; packet ids are 24-bit, the leader being 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexa/common/byteorder.h"
#include "vexa/common/parse.h"

namespace vexa::common {

inline constexpr size_t GVSP_HEADER_SIZE = 8;
inline constexpr size_t GVSP_IMAGE_LEADER_SIZE = 36;
inline constexpr size_t GVSP_IMAGE_TRAILER_SIZE = 8;
// A trailer of a block with extended chunks adds the chunk data payload length and
// the chunk layout id after the payload type's own fields: 16 bytes for an image.
inline constexpr size_t GVSP_EXTENDED_CHUNK_TRAILER_FIELDS = 8;
inline constexpr size_t GVSP_IMAGE_EXTENDED_CHUNK_TRAILER_SIZE =
    GVSP_IMAGE_TRAILER_SIZE + GVSP_EXTENDED_CHUNK_TRAILER_FIELDS;
// IPv4 (20) + UDP (8) + GVSP header (8): what a stream packet of packet size P
// (the SCPS value, an IP datagram size) spends before its data, so a payload
// packet carries P - 36 data bytes. With the 14 Ethernet bytes: 50.
inline constexpr size_t GVSP_PACKET_OVERHEAD = 36;
inline constexpr size_t GVSP_FRAME_OVERHEAD = 50;
inline constexpr uint32_t GVSP_MAX_PACKET_ID = 0xFFFFFF;

// packet_format values.
inline constexpr uint8_t GVSP_FORMAT_LEADER = 1;
inline constexpr uint8_t GVSP_FORMAT_TRAILER = 2;
inline constexpr uint8_t GVSP_FORMAT_PAYLOAD = 3;

// payload_type values of leader and trailer.
inline constexpr uint16_t GVSP_PAYLOAD_IMAGE = 0x0001;
inline constexpr uint16_t GVSP_PAYLOAD_RAW_DATA = 0x0002;
inline constexpr uint16_t GVSP_PAYLOAD_FILE = 0x0003;
inline constexpr uint16_t GVSP_PAYLOAD_CHUNK_DATA = 0x0004;
// Set in the payload type of a block that carries chunks after its payload (e.g. 0x4001: image and chunks).
inline constexpr uint16_t GVSP_PAYLOAD_EXTENDED_CHUNK = 0x4000;
// Bytes of a chunk-data leader (reserved, payload type, timestamp) and trailer (reserved, payload type, length).
inline constexpr size_t GVSP_CHUNK_LEADER_SIZE = 12;
inline constexpr size_t GVSP_CHUNK_TRAILER_SIZE = 8;

// Pixel formats (bits 16-23 hold the bits per pixel).
inline constexpr uint32_t GVSP_PIX_MONO8 = 0x01080001;
inline constexpr uint32_t GVSP_PIX_MONO10 = 0x01100003;
inline constexpr uint32_t GVSP_PIX_MONO10_PACKED = 0x010C0004;
inline constexpr uint32_t GVSP_PIX_MONO12 = 0x01100005;
inline constexpr uint32_t GVSP_PIX_MONO12_PACKED = 0x010C0006;
inline constexpr uint32_t GVSP_PIX_MONO16 = 0x01100007;
inline constexpr uint32_t GVSP_PIX_BAYGR8 = 0x01080008;
inline constexpr uint32_t GVSP_PIX_BAYRG8 = 0x01080009;
inline constexpr uint32_t GVSP_PIX_BAYGB8 = 0x0108000A;
inline constexpr uint32_t GVSP_PIX_BAYBG8 = 0x0108000B;
inline constexpr uint32_t GVSP_PIX_RGB8_PACKED = 0x02180014;
inline constexpr uint32_t GVSP_PIX_BGR8_PACKED = 0x02180015;
inline constexpr uint32_t GVSP_PIX_YUV422_PACKED = 0x0210001F;

constexpr uint32_t PixelFormatBits(uint32_t pixel_format) { return (pixel_format >> 16) & 0xFF; }
// Bytes of a width x height image, rounded up to whole bytes.
constexpr uint64_t ImageBytes(uint32_t width, uint32_t height, uint32_t pixel_format) {
  return (static_cast<uint64_t>(width) * height * PixelFormatBits(pixel_format) + 7) / 8;
}
// Block id after b: 1..0xFFFF, wrapping past 0xFFFF to 1 (0 is never used).
// Whether a payload type's leader carries the image fields (pixel format, sizes, offsets, paddings).
constexpr bool GvspPayloadHasImage(uint16_t payload_type) {
  return (payload_type & ~GVSP_PAYLOAD_EXTENDED_CHUNK) == GVSP_PAYLOAD_IMAGE;
}

constexpr uint16_t NextBlockId(uint16_t b) { return b == 0xFFFF ? 1 : static_cast<uint16_t>(b + 1); }

#pragma pack(push, 1)

struct GVSP_HEADER {
  uint16_t status;        // network order
  uint16_t block_id;      // network order
  uint8_t packet_format;  // GVSP_FORMAT_*
  uint8_t packet_id[3];   // 24-bit big-endian
};
static_assert(sizeof(GVSP_HEADER) == 8);
static_assert(offsetof(GVSP_HEADER, block_id) == 2 && offsetof(GVSP_HEADER, packet_format) == 4 &&
              offsetof(GVSP_HEADER, packet_id) == 5);

// Image leader, after the GVSP header. Network order throughout.
struct _GVSP_IMAGE_LEADER {
  uint16_t reserved;
  uint16_t payload_type;
  uint32_t timestamp_high;
  uint32_t timestamp_low;
  uint32_t pixel_format;
  uint32_t size_x;
  uint32_t size_y;
  uint32_t offset_x;
  uint32_t offset_y;
  uint16_t padding_x;
  uint16_t padding_y;
};
static_assert(sizeof(_GVSP_IMAGE_LEADER) == GVSP_IMAGE_LEADER_SIZE);
static_assert(offsetof(_GVSP_IMAGE_LEADER, payload_type) == 2 && offsetof(_GVSP_IMAGE_LEADER, timestamp_high) == 4 &&
              offsetof(_GVSP_IMAGE_LEADER, timestamp_low) == 8 && offsetof(_GVSP_IMAGE_LEADER, pixel_format) == 12 &&
              offsetof(_GVSP_IMAGE_LEADER, size_x) == 16 && offsetof(_GVSP_IMAGE_LEADER, size_y) == 20 &&
              offsetof(_GVSP_IMAGE_LEADER, offset_x) == 24 && offsetof(_GVSP_IMAGE_LEADER, offset_y) == 28 &&
              offsetof(_GVSP_IMAGE_LEADER, padding_x) == 32 && offsetof(_GVSP_IMAGE_LEADER, padding_y) == 34);

// Image trailer, after the GVSP header. Network order.
struct _trailerTAG {
  uint16_t reserved;
  uint16_t payload_type;
  uint32_t size_y;
};
static_assert(sizeof(_trailerTAG) == GVSP_IMAGE_TRAILER_SIZE);
static_assert(offsetof(_trailerTAG, payload_type) == 2 && offsetof(_trailerTAG, size_y) == 4);

#pragma pack(pop)

// Host-order contents of an image leader.
struct ImageLeaderInfo {
  uint16_t payload_type = GVSP_PAYLOAD_IMAGE;
  uint64_t timestamp = 0;
  uint32_t pixel_format = 0;
  uint32_t size_x = 0;
  uint32_t size_y = 0;
  uint32_t offset_x = 0;
  uint32_t offset_y = 0;
  uint16_t padding_x = 0;
  uint16_t padding_y = 0;
};

struct GvspPacketView {
  uint16_t status{};
  uint16_t block_id{};
  uint8_t packet_format{};
  uint32_t packet_id{};
  const uint8_t* data = nullptr;  // after the 8-byte header
  size_t data_len{};
};

// p: the UDP payload of a stream packet.
inline ParseStatus ParseGvspPacket(const uint8_t* p, size_t n, GvspPacketView* v) {
  if (p == nullptr || n < GVSP_HEADER_SIZE) return ParseStatus::kTruncated;
  v->status = LoadBE16(p);
  v->block_id = LoadBE16(p + 2);
  v->packet_format = p[4];
  v->packet_id = LoadBE24(p + 5);
  v->data = p + GVSP_HEADER_SIZE;
  v->data_len = n - GVSP_HEADER_SIZE;
  return ParseStatus::kOk;
}

// Leader fields of a parsed leader packet; needs all 36 bytes. Any payload type is
// reported; the caller decides what it can take.
inline ParseStatus ParseImageLeader(const GvspPacketView& v, ImageLeaderInfo* l) {
  if (v.packet_format != GVSP_FORMAT_LEADER) return ParseStatus::kBadCode;
  if (v.data_len < GVSP_IMAGE_LEADER_SIZE) return ParseStatus::kTruncated;
  const uint8_t* d = v.data;
  l->payload_type = LoadBE16(d + 2);
  l->timestamp = (static_cast<uint64_t>(LoadBE32(d + 4)) << 32) | LoadBE32(d + 8);
  l->pixel_format = LoadBE32(d + 12);
  l->size_x = LoadBE32(d + 16);
  l->size_y = LoadBE32(d + 20);
  l->offset_x = LoadBE32(d + 24);
  l->offset_y = LoadBE32(d + 28);
  l->padding_x = LoadBE16(d + 32);
  l->padding_y = LoadBE16(d + 34);
  return ParseStatus::kOk;
}

struct ImageTrailerInfo {
  uint16_t payload_type{};
  uint32_t size_y{};
  // Extended-chunk trailers only; devices that send the plain 8-byte shape with an
  // extended-chunk payload type leave has_chunk_fields false.
  bool has_chunk_fields = false;
  uint32_t chunk_data_payload_length{};
  uint32_t chunk_layout_id{};
};
inline ParseStatus ParseImageTrailer(const GvspPacketView& v, ImageTrailerInfo* t) {
  if (v.packet_format != GVSP_FORMAT_TRAILER) return ParseStatus::kBadCode;
  if (v.data_len < GVSP_IMAGE_TRAILER_SIZE) return ParseStatus::kTruncated;
  t->payload_type = LoadBE16(v.data + 2);
  t->size_y = LoadBE32(v.data + 4);
  t->has_chunk_fields =
      (t->payload_type & GVSP_PAYLOAD_EXTENDED_CHUNK) != 0 && v.data_len >= GVSP_IMAGE_EXTENDED_CHUNK_TRAILER_SIZE;
  t->chunk_data_payload_length = t->has_chunk_fields ? LoadBE32(v.data + 8) : 0;
  t->chunk_layout_id = t->has_chunk_fields ? LoadBE32(v.data + 12) : 0;
  return ParseStatus::kOk;
}

// ---- Builders (device side, tests) ----

inline size_t BuildGvspHeader(uint8_t* out, size_t cap, uint16_t status, uint16_t block_id, uint8_t packet_format,
                              uint32_t packet_id) {
  if (cap < GVSP_HEADER_SIZE || packet_id > GVSP_MAX_PACKET_ID) return 0;
  StoreBE16(out, status);
  StoreBE16(out + 2, block_id);
  out[4] = packet_format;
  StoreBE24(out + 5, packet_id);
  return GVSP_HEADER_SIZE;
}

// Leader packet (packet id 0): 44 bytes.
inline size_t BuildGvspLeader(uint8_t* out, size_t cap, uint16_t status, uint16_t block_id, const ImageLeaderInfo& l) {
  if (cap < GVSP_HEADER_SIZE + GVSP_IMAGE_LEADER_SIZE) return 0;
  BuildGvspHeader(out, cap, status, block_id, GVSP_FORMAT_LEADER, 0);
  uint8_t* d = out + GVSP_HEADER_SIZE;
  StoreBE16(d, 0);
  StoreBE16(d + 2, l.payload_type);
  StoreBE32(d + 4, static_cast<uint32_t>(l.timestamp >> 32));
  StoreBE32(d + 8, static_cast<uint32_t>(l.timestamp));
  StoreBE32(d + 12, l.pixel_format);
  StoreBE32(d + 16, l.size_x);
  StoreBE32(d + 20, l.size_y);
  StoreBE32(d + 24, l.offset_x);
  StoreBE32(d + 28, l.offset_y);
  StoreBE16(d + 32, l.padding_x);
  StoreBE16(d + 34, l.padding_y);
  return GVSP_HEADER_SIZE + GVSP_IMAGE_LEADER_SIZE;
}

// Trailer packet (packet id = last payload packet id + 1): 16 bytes.
inline size_t BuildGvspTrailer(uint8_t* out, size_t cap, uint16_t status, uint16_t block_id, uint32_t packet_id,
                               uint16_t payload_type, uint32_t size_y) {
  if (cap < GVSP_HEADER_SIZE + GVSP_IMAGE_TRAILER_SIZE) return 0;
  if (!BuildGvspHeader(out, cap, status, block_id, GVSP_FORMAT_TRAILER, packet_id)) return 0;
  StoreBE16(out + 8, 0);
  StoreBE16(out + 10, payload_type);
  StoreBE32(out + 12, size_y);
  return GVSP_HEADER_SIZE + GVSP_IMAGE_TRAILER_SIZE;
}

// Trailer of an image with extended chunks (payload type 0x4001): size_y, then the
// length of the chunk data (the whole payload, image chunk included) and the chunk
// layout id. 24 bytes.
inline size_t BuildGvspExtendedChunkTrailer(uint8_t* out, size_t cap, uint16_t status, uint16_t block_id,
                                            uint32_t packet_id, uint32_t size_y, uint32_t chunk_length,
                                            uint32_t chunk_layout_id) {
  if (cap < GVSP_HEADER_SIZE + GVSP_IMAGE_EXTENDED_CHUNK_TRAILER_SIZE) return 0;
  if (!BuildGvspTrailer(out, cap, status, block_id, packet_id, GVSP_PAYLOAD_IMAGE | GVSP_PAYLOAD_EXTENDED_CHUNK,
                        size_y))
    return 0;
  StoreBE32(out + 16, chunk_length);
  StoreBE32(out + 20, chunk_layout_id);
  return GVSP_HEADER_SIZE + GVSP_IMAGE_EXTENDED_CHUNK_TRAILER_SIZE;
}

// Chunk-data leader (packet id 0): 20 bytes.
inline size_t BuildGvspChunkLeader(uint8_t* out, size_t cap, uint16_t status, uint16_t block_id, uint64_t timestamp) {
  if (cap < GVSP_HEADER_SIZE + GVSP_CHUNK_LEADER_SIZE) return 0;
  BuildGvspHeader(out, cap, status, block_id, GVSP_FORMAT_LEADER, 0);
  StoreBE16(out + 8, 0);
  StoreBE16(out + 10, GVSP_PAYLOAD_CHUNK_DATA);
  StoreBE32(out + 12, static_cast<uint32_t>(timestamp >> 32));
  StoreBE32(out + 16, static_cast<uint32_t>(timestamp));
  return GVSP_HEADER_SIZE + GVSP_CHUNK_LEADER_SIZE;
}

// Chunk-data trailer: the payload type and the length of the chunk data in bytes (16 bytes).
inline size_t BuildGvspChunkTrailer(uint8_t* out, size_t cap, uint16_t status, uint16_t block_id, uint32_t packet_id,
                                    uint32_t chunk_length) {
  return BuildGvspTrailer(out, cap, status, block_id, packet_id, GVSP_PAYLOAD_CHUNK_DATA, chunk_length);
}

// Payload packet: header plus a copy of data_len bytes.
inline size_t BuildGvspPayload(uint8_t* out, size_t cap, uint16_t status, uint16_t block_id, uint32_t packet_id,
                               const uint8_t* data, size_t data_len) {
  if (cap < GVSP_HEADER_SIZE + data_len) return 0;
  if (!BuildGvspHeader(out, cap, status, block_id, GVSP_FORMAT_PAYLOAD, packet_id)) return 0;
  if (data_len) std::memmove(out + GVSP_HEADER_SIZE, data, data_len);
  return GVSP_HEADER_SIZE + data_len;
}

}  // namespace vexa::common
