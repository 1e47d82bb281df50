// GVSP leader/payload/trailer builders and parsers, block id wrap, pixel sizes.
#include "vexa/common/gvsp.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vexa::common;

namespace {

// The leader is 44 bytes: the asserts read the packet format at byte 4 and a 24-bit packet id at
// bytes 5 to 7, then, after the 8-byte header, the payload type at leader offset 2 and the pixel
// format at leader offset 12. Block id 0xFFFF, the largest 16-bit value, must come back unchanged.
TEST(Gvsp, LeaderRoundTripAndLayout) {
  ImageLeaderInfo l;
  l.timestamp = 0x0000000123456789ull;
  l.pixel_format = GVSP_PIX_MONO12_PACKED;
  l.size_x = 640;
  l.size_y = 480;
  l.offset_x = 2;
  l.offset_y = 3;
  l.padding_x = 4;
  uint8_t out[64];
  size_t n = BuildGvspLeader(out, sizeof out, 0, 0xFFFF, l);
  ASSERT_EQ(n, 44u);
  EXPECT_EQ(out[4], GVSP_FORMAT_LEADER);
  EXPECT_EQ(LoadBE24(out + 5), 0u);
  EXPECT_EQ(LoadBE16(out + 8 + 2), GVSP_PAYLOAD_IMAGE);
  EXPECT_EQ(LoadBE32(out + 8 + 12), GVSP_PIX_MONO12_PACKED);

  GvspPacketView v;
  ASSERT_EQ(ParseGvspPacket(out, n, &v), ParseStatus::kOk);
  EXPECT_EQ(v.block_id, 0xFFFF);
  ImageLeaderInfo back;
  ASSERT_EQ(ParseImageLeader(v, &back), ParseStatus::kOk);
  EXPECT_EQ(back.timestamp, l.timestamp);
  EXPECT_EQ(back.pixel_format, l.pixel_format);
  EXPECT_EQ(back.size_x, 640u);
  EXPECT_EQ(back.size_y, 480u);
  EXPECT_EQ(back.offset_x, 2u);
  EXPECT_EQ(back.offset_y, 3u);
  EXPECT_EQ(back.padding_x, 4);

  // A 43-byte packet still passes the header parse, so the one missing byte only shows when the
  // leader fields are read. The builder refuses a 43-byte buffer by returning 0 instead of writing
  // part of a leader.
  ASSERT_EQ(ParseGvspPacket(out, 43, &v), ParseStatus::kOk);
  EXPECT_EQ(ParseImageLeader(v, &back), ParseStatus::kTruncated);
  EXPECT_EQ(BuildGvspLeader(out, 43, 0, 1, l), 0u);
}

TEST(Gvsp, TrailerAndPayload) {
  uint8_t out[64];
  // The arguments are status 0, block id 9, packet id 0x123456 (within 24 bits), the image payload
  // type and size_y 480. The 8 header bytes plus 8 trailer bytes make 16.
  size_t n = BuildGvspTrailer(out, sizeof out, 0, 9, 0x123456, GVSP_PAYLOAD_IMAGE, 480);
  ASSERT_EQ(n, 16u);
  GvspPacketView v;
  ASSERT_EQ(ParseGvspPacket(out, n, &v), ParseStatus::kOk);
  EXPECT_EQ(v.packet_format, GVSP_FORMAT_TRAILER);
  EXPECT_EQ(v.packet_id, 0x123456u);
  ImageTrailerInfo t;
  ASSERT_EQ(ParseImageTrailer(v, &t), ParseStatus::kOk);
  EXPECT_EQ(t.size_y, 480u);
  // The leader parser rejects a trailer view on its packet format alone, with kBadCode, and the
  // null output it is given is never written.
  EXPECT_EQ(ParseImageLeader(v, nullptr), ParseStatus::kBadCode);
  // Fifteen bytes leave the trailer one byte short: the header still parses, and only the trailer
  // parse reports kTruncated.
  ASSERT_EQ(ParseGvspPacket(out, 15, &v), ParseStatus::kOk);
  EXPECT_EQ(ParseImageTrailer(v, &t), ParseStatus::kTruncated);

  const uint8_t data[5] = {9, 8, 7, 6, 5};
  // Status 0x0100, block id 2 and packet id 7 go into the header, and the 5 data bytes follow it.
  // That makes 8 + 5 = 13 bytes, and the view points data at those 5 bytes.
  n = BuildGvspPayload(out, sizeof out, 0x0100, 2, 7, data, 5);
  ASSERT_EQ(n, 13u);
  ASSERT_EQ(ParseGvspPacket(out, n, &v), ParseStatus::kOk);
  EXPECT_EQ(v.status, 0x0100);
  EXPECT_EQ(v.packet_format, GVSP_FORMAT_PAYLOAD);
  EXPECT_EQ(v.data_len, 5u);
  EXPECT_EQ(v.data[4], 5);

  // Every length from 0 to 7 is shorter than the 8-byte header and is refused.
  for (size_t cut = 0; cut < 8; ++cut) EXPECT_EQ(ParseGvspPacket(out, cut, &v), ParseStatus::kTruncated);
  // 0x1000000 is 2^24, one past the largest id the 24-bit packet id field holds, so nothing is
  // written.
  EXPECT_EQ(BuildGvspHeader(out, sizeof out, 0, 1, GVSP_FORMAT_PAYLOAD, 0x1000000), 0u);  // 25-bit id
}

// Both trailer shapes a receiver meets, and the short extended-chunk trailer some
// devices send: size_y is read from each, the chunk fields only where present.
TEST(Gvsp, TrailerShapes) {
  // Each case holds a trailer body, whether the chunk fields are expected, and the size_y, chunk
  // payload length and layout id the parser should report.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;  // after the GVSP header
    bool has_chunk_fields;
    uint32_t size_y, chunk_length, layout_id;
  };
  // In the full extended-chunk body, bytes 2..3 are the payload type, 4..7 are size_y (48), 8..11
  // are the chunk payload length (0x0C40 = 3136) and 12..15 are the layout id. A body that stops
  // at 8 bytes, or inside the layout id, reports has_chunk_fields false and zeros for both chunk
  // values.
  const Case cases[] = {
      {"image", {0, 0, 0x00, 0x01, 0, 0, 0x01, 0xE0}, false, 480, 0, 0},
      {"image, extra bytes ignored", {0, 0, 0x00, 0x01, 0, 0, 0x01, 0xE0, 0, 0, 0, 9, 0, 0, 0, 7}, false, 480, 0, 0},
      {"extended chunk",
       {0, 0, 0x40, 0x01, 0, 0, 0, 48, 0, 0, 0x0C, 0x40, 0x12, 0x34, 0x56, 0x78},
       true,
       48,
       3136,
       0x12345678},
      {"extended chunk, size_y 0", {0, 0, 0x40, 0x01, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 2}, true, 0, 16, 2},
      {"extended chunk, short shape", {0, 0, 0x40, 0x01, 0, 0, 0, 48}, false, 48, 0, 0},
      {"extended chunk, cut in the layout id", {0, 0, 0x40, 0x01, 0, 0, 0, 48, 0, 0, 0, 16, 0, 0}, false, 48, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packet(GVSP_HEADER_SIZE);
    // Block id 5 and packet id 3 are arbitrary. The header must take exactly GVSP_HEADER_SIZE
    // bytes before the case body is appended.
    ASSERT_EQ(BuildGvspHeader(packet.data(), packet.size(), 0, 5, GVSP_FORMAT_TRAILER, 3), GVSP_HEADER_SIZE);
    packet.insert(packet.end(), c.data.begin(), c.data.end());
    GvspPacketView v;
    ASSERT_EQ(ParseGvspPacket(packet.data(), packet.size(), &v), ParseStatus::kOk);
    ImageTrailerInfo t;
    t.chunk_layout_id = 0xDEAD;  // stale values must not survive a parse
    ASSERT_EQ(ParseImageTrailer(v, &t), ParseStatus::kOk);
    EXPECT_EQ(t.size_y, c.size_y);
    EXPECT_EQ(t.has_chunk_fields, c.has_chunk_fields);
    EXPECT_EQ(t.chunk_data_payload_length, c.chunk_length);
    EXPECT_EQ(t.chunk_layout_id, c.layout_id);
  }

  // The builder writes the extended shape the parser reads back.
  uint8_t out[32];
  // Twenty-three bytes is one short of the 24 an extended trailer needs (8 header + 16 body), so
  // the builder returns 0. The values are block 9, packet 4, size_y 48, chunk length 3136 and
  // layout id 7.
  ASSERT_EQ(BuildGvspExtendedChunkTrailer(out, 23, 0, 9, 4, 48, 3136, 7), 0u);
  size_t n = BuildGvspExtendedChunkTrailer(out, sizeof out, 0, 9, 4, 48, 3136, 7);
  ASSERT_EQ(n, 24u);
  GvspPacketView v;
  ASSERT_EQ(ParseGvspPacket(out, n, &v), ParseStatus::kOk);
  ImageTrailerInfo t;
  ASSERT_EQ(ParseImageTrailer(v, &t), ParseStatus::kOk);
  EXPECT_EQ(t.payload_type, GVSP_PAYLOAD_IMAGE | GVSP_PAYLOAD_EXTENDED_CHUNK);
  EXPECT_TRUE(t.has_chunk_fields);
  EXPECT_EQ(t.size_y, 48u);
  EXPECT_EQ(t.chunk_data_payload_length, 3136u);
  EXPECT_EQ(t.chunk_layout_id, 7u);
}

// Ids count up by one, and after 0xFFFF they wrap to 1, skipping 0.
TEST(Gvsp, BlockIdsSkipZero) {
  EXPECT_EQ(NextBlockId(1), 2);
  EXPECT_EQ(NextBlockId(0xFFFE), 0xFFFF);
  EXPECT_EQ(NextBlockId(0xFFFF), 1);
}

// ImageBytes rounds the total bit count up to whole bytes: 640 × 480 × 12 = 3,686,400 bits, which
// is 460,800 bytes. The last case, 65535 × 65535 × 3, is about 1.29e10 and past 32 bits, so the
// result needs a 64-bit type.
TEST(Gvsp, ImageBytesByPixelFormat) {
  EXPECT_EQ(PixelFormatBits(GVSP_PIX_MONO8), 8u);
  EXPECT_EQ(PixelFormatBits(GVSP_PIX_MONO12_PACKED), 12u);
  EXPECT_EQ(ImageBytes(640, 480, GVSP_PIX_MONO8), 307200u);
  EXPECT_EQ(ImageBytes(640, 480, GVSP_PIX_MONO12_PACKED), 460800u);
  EXPECT_EQ(ImageBytes(3, 1, GVSP_PIX_MONO12_PACKED), 5u);  // 36 bits round up to 5 bytes
  EXPECT_EQ(ImageBytes(65535, 65535, GVSP_PIX_RGB8_PACKED), 65535ull * 65535 * 3);
}

}  // namespace
