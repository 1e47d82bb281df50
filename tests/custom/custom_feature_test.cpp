// DevQueryCustomFeature: the dispatcher and its record checks, the image size,
// and the display header with drawing into a memory surface.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/CustomFeature.h"
#include "guarded_buffer.h"
#include "vexa/gentl.h"
#include "vexa/platform/debug.h"

using namespace CustomFeatures;
using vexa::platform::DebugCapture;

namespace {

// Every query goes through DevQueryCustomFeature with a null handle, and the record's exact sizeof
// as its length.
template <class Record>
GC_ERROR Send(const Record& q, void* out, uint32_t* size) {
  return DevQueryCustomFeature(nullptr, &q, sizeof q, out, size);
}

// The record is the identifier, pixel format, width and height. The answer is a 4-byte byte count
// in value, with *size saying how much was written.
GC_ERROR ImageSize(uint32_t pixelFormat, uint32_t width, uint32_t height, uint32_t* value, uint32_t* size) {
  return Send(CF_QUERY_IMAGE_BUFFER_SIZE{CF_IMAGE_BUFFER_SIZE, pixelFormat, width, height}, value, size);
}

// The header's address comes back as a pointer value in the output, so size starts at
// sizeof(void*) and must come back unchanged. Any failure gives the test nullptr.
const VEXA_BITMAPINFO* CreateHeader(uint32_t pixelFormat, uint32_t width, uint32_t height, uint8_t topDown) {
  void* p = nullptr;
  uint32_t size = sizeof p;
  CF_QUERY_CREATE_DISPLAY_HEADER q{CF_CREATE_DISPLAY_HEADER, pixelFormat, width, height, topDown};
  if (Send(q, &p, &size) != GC_ERR_SUCCESS || size != sizeof p) return nullptr;
  return static_cast<const VEXA_BITMAPINFO*>(p);
}

GC_ERROR FreeHeader(const void* header) {
  // The header address travels inside the record as an integer. There is no output buffer, so both
  // output arguments are null.
  CF_QUERY_FREE_DISPLAY_HEADER q{CF_FREE_DISPLAY_HEADER, reinterpret_cast<uintptr_t>(header)};
  return Send(q, nullptr, nullptr);
}

// With bit fields, the red, green and blue masks sit as 32-bit values at the start of bmiColors.
// memcpy reads mask i from byte 4*i.
uint32_t Mask(const VEXA_BITMAPINFO* h, int i) {
  uint32_t m;
  std::memcpy(&m, reinterpret_cast<const uint8_t*>(h->bmiColors) + 4 * i, 4);
  return m;
}

// A BGRX surface whose every pixel starts as 0xAAAAAAAA and whose rows carry two
// unused pixels of padding, so a write outside the surface's pixels shows.
struct Surface {
  // This fill has a nonzero top byte, so it can never be mistaken for a drawn pixel, whose top
  // byte At checks is 0.
  static constexpr uint32_t kUnset = 0xAAAAAAAA;
  uint32_t width, height;
  std::vector<uint32_t> mem;
  VEXA_SURFACE s;
  // Each row holds w+2 pixels, so the stride is (w+2)*4 bytes. The last two pixels of each row are
  // the padding that must stay untouched.
  Surface(uint32_t w, uint32_t h) : width(w), height(h), mem((w + 2) * h, kUnset) {
    s = VEXA_SURFACE{mem.data(), w, h, (w + 2) * 4, VEXA_SURFACE_BGRX32};
  }
  // The pixel as 0xRRGGBB (the unused byte must be 0), or kUnset.
  uint32_t At(uint32_t x, uint32_t y) const {
    // The index steps by the padded row length, width+2, not by width.
    uint32_t v = mem[y * (width + 2) + x];
    if (v == kUnset) return v;
    EXPECT_EQ(v >> 24, 0u) << "the unused byte is written as 0";
    return v & 0xFFFFFF;
  }
  bool PaddingIntact() const {
    // Only the two padding pixels at the end of each row are checked. Pixels inside the surface
    // that were not drawn are checked through At.
    for (uint32_t y = 0; y < height; ++y)
      if (mem[y * (width + 2) + width] != kUnset || mem[y * (width + 2) + width + 1] != kUnset) return false;
    return true;
  }
};

GC_ERROR Draw(const void* header, Surface& surface, const void* bits, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // Header, surface and bits travel as integers. x and y are the image pixel drawn at the surface
  // origin, and w and h are the size of the area to draw.
  CF_QUERY_DRAW_IMAGE q{CF_DRAW_IMAGE,
                        reinterpret_cast<uintptr_t>(header),
                        reinterpret_cast<uintptr_t>(&surface.s),
                        reinterpret_cast<uintptr_t>(bits),
                        x,
                        y,
                        w,
                        h};
  return Send(q, nullptr, nullptr);
}

// Multiplying by 0x010101 copies the level into red, green and blue, so Grey(0x21) is 0x212121.
uint32_t Grey(uint8_t v) { return v * 0x010101u; }

}  // namespace

TEST(CustomFeatureQuery, IdentifiersOutsideTheRangeAreRefused) {
  // Each refused identifier must leave exactly one trace line naming the error and one naming
  // CustomFeatures::Query. After the loop, a null record is refused the same way even though a
  // length of 64 is given.
  for (uint32_t id : {0u, 1000u, 1007u, 0xFFFFFFFFu}) {
    DebugCapture trace;
    uint32_t record[8] = {id};
    uint32_t size = 4;
    EXPECT_EQ(DevQueryCustomFeature(nullptr, record, sizeof record, nullptr, &size), GC_ERR_INVALID_PARAMETER) << id;
    EXPECT_EQ(trace.Count("QRXVEXA: GC_ERR_INVALID_PARAMETER at"), 1u);
    EXPECT_EQ(trace.Count("(CustomFeatures::Query)"), 1u) << trace.Text();
  }
  uint32_t size = 4;
  EXPECT_EQ(DevQueryCustomFeature(nullptr, nullptr, 64, nullptr, &size), GC_ERR_INVALID_PARAMETER);
}

// Every record placed so that its last byte given is the last readable one: a
// feature that read one parameter byte more would fault.
TEST(CustomFeatureQuery, RecordsShorterThanTheFeatureNeedsAreRefused) {
  // Each record is sent with only its 4-byte identifier and then with one byte less than its full
  // size. Both must fail with GC_ERR_INVALID_BUFFER_SIZE and leave *size and the 0xEE output bytes
  // as they were.
  const std::pair<uint32_t, size_t> records[] = {
      {CF_IMAGE_BUFFER_SIZE, sizeof(CF_QUERY_IMAGE_BUFFER_SIZE)},
      {CF_SEND_UART, sizeof(CF_QUERY_SEND_UART)},
      {CF_UNPACK_MONO12_PACKED, sizeof(CF_QUERY_UNPACK_MONO12_PACKED)},
      {CF_CREATE_DISPLAY_HEADER, sizeof(CF_QUERY_CREATE_DISPLAY_HEADER)},
      {CF_FREE_DISPLAY_HEADER, sizeof(CF_QUERY_FREE_DISPLAY_HEADER)},
      {CF_DRAW_IMAGE, sizeof(CF_QUERY_DRAW_IMAGE)},
  };
  for (auto [id, full] : records) {
    for (size_t given : {size_t{4}, full - 1}) {
      vexa::test::GuardedBuffer record(given);
      std::memset(record.data(), 0, given);
      std::memcpy(record.data(), &id, 4);
      uint8_t out[16];
      std::memset(out, 0xEE, sizeof out);
      uint32_t size = sizeof out;
      EXPECT_EQ(DevQueryCustomFeature(nullptr, record.data(), static_cast<uint32_t>(given), out, &size),
                GC_ERR_INVALID_BUFFER_SIZE)
          << id << " with " << given << " bytes";
      EXPECT_EQ(size, sizeof out);
      EXPECT_EQ(out[0], 0xEE);
    }
  }
  // Records shorter than the 4-byte identifier are refused with the same code.
  for (uint32_t given = 0; given < 4; ++given) {
    uint32_t id = CF_IMAGE_BUFFER_SIZE;
    uint32_t size = 4;
    EXPECT_EQ(DevQueryCustomFeature(nullptr, &id, given, nullptr, &size), GC_ERR_INVALID_BUFFER_SIZE);
  }
}

TEST(CustomFeatureImageSize, BytesOfAnImage) {
  struct Case {
    uint32_t pixelFormat, width, height, bytes;
  } cases[] = {
      {0x01100005, 640, 480, 614400},  // Mono12 in 16 bits
      {0x01080001, 640, 480, 307200},  // Mono8
      {0x010C0006, 640, 480, 460800},  // Mono12Packed
      {0x02180014, 640, 480, 921600},  // RGB8Packed
      {0x0220001C, 2048, 2048, 16777216},
      {0x010C0006, 3, 1, 4},  // 36 bits: whole bytes only
      {0x01080001, 0, 480, 0},
  };
  // The byte count is width × height × bits per pixel / 8: 2048 × 2048 × 4 bytes = 16,777,216. For
  // 3 × 1 Mono12Packed, 36 bits is 4.5 bytes and is reported as 4. A zero width gives 0.
  for (const auto& c : cases) {
    uint32_t value = 0xDEADBEEF, size = 4;
    DebugCapture trace;
    ASSERT_EQ(ImageSize(c.pixelFormat, c.width, c.height, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.bytes) << std::hex << c.pixelFormat;
    EXPECT_EQ(size, 4u);
    // The message lines up with the check above it: even a successful call must leave exactly one
    // trace line naming GC_ERR_SUCCESS.
    EXPECT_EQ(trace.Count("QRXVEXA: GC_ERR_SUCCESS at"), 1u) << "the size is traced even on success";
  }
}

TEST(CustomFeatureImageSize, SizeProtocol) {
  uint32_t value = 7, size = 2;
  // A 2-byte buffer fails, but *size is set to the 4 bytes needed and value stays 7.
  EXPECT_EQ(ImageSize(0x01100005, 640, 480, &value, &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 7u);
  size = 8;
  EXPECT_EQ(ImageSize(0x01100005, 640, 480, nullptr, &size), GC_ERR_SUCCESS) << "no buffer: only the size";
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ImageSize(0x01100005, 640, 480, &value, nullptr), GC_ERR_INVALID_BUFFER_SIZE)
      << "a missing size pointer counts as 0";
  // Calling the function directly with a null size pointer gives GC_ERR_INVALID_PARAMETER, where a
  // query through the dispatcher gave a buffer-size error.
  EXPECT_EQ(CFGetImageBufferSize(0x01100005, 640, 480, &value, nullptr), GC_ERR_INVALID_PARAMETER);
  size = 4;
  // 65536 × 65536 is already 2^32 pixels, so no bit depth keeps the byte count within 32 bits.
  EXPECT_EQ(ImageSize(0x02300000, 65536, 65536, &value, &size), GC_ERR_INVALID_PARAMETER)
      << "a size past 32 bits is refused, not cut";
  EXPECT_EQ(value, 7u);
}

TEST(CustomFeatureDisplayHeader, FieldsByPixelFormat) {
  struct Case {
    uint32_t pixelFormat;
    uint16_t bitCount;
    uint32_t compression, colorsUsed;
    uint32_t masks[3];  // red, green, blue
  } cases[] = {
      {0x01080001, 8, VEXA_BI_RGB, 256, {}},
      {0x01100003, 16, VEXA_BI_BITFIELDS, 3, {0x03FC, 0x03FC, 0x03FC}},
      {0x010C0004, 16, VEXA_BI_BITFIELDS, 3, {0x0FF0, 0x0FF0, 0x0FF0}},
      {0x01100005, 16, VEXA_BI_BITFIELDS, 3, {0x0FF0, 0x0FF0, 0x0FF0}},
      {0x010C0006, 16, VEXA_BI_BITFIELDS, 3, {0x0FF0, 0x0FF0, 0x0FF0}},
      {0x01100007, 16, VEXA_BI_BITFIELDS, 3, {0xFF00, 0xFF00, 0xFF00}},
      {0x02180014, 24, VEXA_BI_RGB, 0, {}},
      {0x02180015, 24, VEXA_BI_RGB, 0, {}},
      {0x0220001C, 32, VEXA_BI_BITFIELDS, 3, {0x0000FF00, 0x00FF0000, 0xFF000000}},
      {0x12345678, 8, VEXA_BI_RGB, 256, {}},
  };
  // 8-bit formats get a 256-entry grey palette. 16-bit mono formats get masks that pick 8 bits out
  // of the value: 0x0FF0 takes the top 8 of 12 bits, 0x03FC of 10 and 0xFF00 of 16. The unknown
  // format 0x12345678 falls back to the 8-bit layout.
  for (const auto& c : cases) {
    const VEXA_BITMAPINFO* h = CreateHeader(c.pixelFormat, 640, 480, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(IsDisplayHeader(h));
    const VEXA_BITMAPINFOHEADER& b = h->bmiHeader;
    EXPECT_EQ(b.biSize, 40u);
    EXPECT_EQ(b.biWidth, 640);
    EXPECT_EQ(b.biPlanes, 1);
    EXPECT_EQ(b.biBitCount, c.bitCount) << std::hex << c.pixelFormat;
    EXPECT_EQ(b.biCompression, c.compression) << std::hex << c.pixelFormat;
    EXPECT_EQ(b.biClrUsed, c.colorsUsed) << std::hex << c.pixelFormat;
    if (c.bitCount == 8) {
      for (int i = 0; i < 256; ++i) {
        const VEXA_RGBQUAD& q = h->bmiColors[i];
        // Palette entry i is grey level i, with a zero reserved byte.
        ASSERT_TRUE(q.rgbBlue == i && q.rgbGreen == i && q.rgbRed == i && q.rgbReserved == 0) << i;
      }
    }
    if (c.compression == VEXA_BI_BITFIELDS) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Mask(h, i), c.masks[i]) << std::hex << c.pixelFormat << " mask " << i;
    }
    EXPECT_EQ(FreeHeader(h), GC_ERR_SUCCESS);
  }
}

TEST(CustomFeatureDisplayHeader, HeightSignFollowsTheFlag) {
  const VEXA_BITMAPINFO* flagged = CreateHeader(0x01080001, 8, 6, 1);
  const VEXA_BITMAPINFO* plain = CreateHeader(0x01080001, 8, 6, 0);
  ASSERT_TRUE(flagged && plain);
  // Flag 1 gives a positive height and flag 0 a negative one. The drawing tests show that a
  // positive height stores the bottom line first.
  EXPECT_EQ(flagged->bmiHeader.biHeight, 6);
  EXPECT_EQ(plain->bmiHeader.biHeight, -6);
  EXPECT_EQ(FreeHeader(flagged), GC_ERR_SUCCESS);
  EXPECT_EQ(FreeHeader(plain), GC_ERR_SUCCESS);
}

TEST(CustomFeatureDisplayHeader, BadRequestsMakeNoHeader) {
  void* p = reinterpret_cast<void*>(0x1234);
  uint32_t size = sizeof p - 1;
  CF_QUERY_CREATE_DISPLAY_HEADER q{CF_CREATE_DISPLAY_HEADER, 0x01080001, 64, 64, 0};
  // One byte short of a pointer gives the buffer-size error. That call also sets size to sizeof p,
  // so the two calls after it pass the size check and fail for their own reason.
  EXPECT_EQ(Send(q, &p, &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, sizeof p) << "the size of a pointer is needed";
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(Send(q, nullptr, &size), GC_ERR_INVALID_PARAMETER) << "no place for the header's address";
  q.height = 0x80000000u;
  // 0x80000000 is 2^31, one past the largest positive int32. The request is refused and p is left
  // as it was.
  EXPECT_EQ(Send(q, &p, &size), GC_ERR_INVALID_PARAMETER) << "a height the signed field cannot hold";
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1234));
}

TEST(CustomFeatureDisplayHeader, OnlyLiveHeadersAreFreed) {
  const VEXA_BITMAPINFO* h = CreateHeader(0x01080001, 4, 4, 0);
  ASSERT_NE(h, nullptr);
  VEXA_BITMAPINFO own{};
  DebugCapture trace;
  // Only a live header this library made can be freed: a null pointer, a caller-owned header, an
  // address 4 bytes into a header and a second free are all refused. These five calls leave
  // exactly four CFFreeDisplayHeader trace lines.
  EXPECT_EQ(FreeHeader(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FreeHeader(&own), GC_ERR_INVALID_PARAMETER) << "a header the library did not make";
  EXPECT_EQ(FreeHeader(reinterpret_cast<const uint8_t*>(h) + 4), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FreeHeader(h), GC_ERR_SUCCESS);
  EXPECT_FALSE(IsDisplayHeader(h));
  EXPECT_EQ(FreeHeader(h), GC_ERR_INVALID_PARAMETER) << "freed twice";
  EXPECT_EQ(trace.Count("(CustomFeatures::CFFreeDisplayHeader)"), 4u);
}

TEST(CustomFeatureDraw, EightBitGreyInBothRowOrders) {
  // 3 x 2 pixels, scan lines padded to 4 bytes.
  const uint8_t bits[] = {10, 20, 30, 0xFF, 40, 50, 60, 0xFF};
  // Each 3-byte line is followed by one padding byte (0xFF), so the second line starts at byte 4.
  const VEXA_BITMAPINFO* topFirst = CreateHeader(0x01080001, 3, 2, 0);  // negative height
  const VEXA_BITMAPINFO* bottomFirst = CreateHeader(0x01080001, 3, 2, 1);
  ASSERT_TRUE(topFirst && bottomFirst);

  Surface a(3, 2);
  ASSERT_EQ(Draw(topFirst, a, bits, 0, 0, 3, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(a.At(0, 0), Grey(10));
  EXPECT_EQ(a.At(2, 0), Grey(30));
  EXPECT_EQ(a.At(0, 1), Grey(40));
  EXPECT_EQ(a.At(2, 1), Grey(60));
  EXPECT_TRUE(a.PaddingIntact());

  Surface b(3, 2);
  ASSERT_EQ(Draw(bottomFirst, b, bits, 0, 0, 3, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(b.At(0, 0), Grey(40)) << "a positive height stores the bottom line first";
  EXPECT_EQ(b.At(2, 1), Grey(30));
  FreeHeader(topFirst);
  FreeHeader(bottomFirst);
}

TEST(CustomFeatureDraw, PaletteFromTheHeader) {
  VEXA_BITMAPINFO h{};
  // This header is built by hand: width 2, height -1, 8 bits and two colours used. The drawing
  // must read its palette, so that index 1, stored as {0x44, 0x55, 0x66}, draws as 0x665544 with
  // the first byte as blue.
  h.bmiHeader = VEXA_BITMAPINFOHEADER{40, 2, -1, 1, 8, VEXA_BI_RGB, 0, 0, 0, 2, 0};
  h.bmiColors[0] = VEXA_RGBQUAD{0x11, 0x22, 0x33, 0};
  h.bmiColors[1] = VEXA_RGBQUAD{0x44, 0x55, 0x66, 0};
  h.bmiColors[2] = VEXA_RGBQUAD{0xFF, 0xFF, 0xFF, 0};  // past the colours used
  const uint8_t bits[] = {1, 2, 0, 0};
  Surface s(2, 1);
  ASSERT_EQ(Draw(&h, s, bits, 0, 0, 2, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(s.At(0, 0), 0x665544u);
  // Index 2 is past the two colours used, so it draws black even though palette entry 2 is set to
  // white.
  EXPECT_EQ(s.At(1, 0), 0u) << "an index past the table is black";
}

TEST(CustomFeatureDraw, SixteenBitMasks) {
  const VEXA_BITMAPINFO* mono12 = CreateHeader(0x01100005, 2, 1, 0);
  const VEXA_BITMAPINFO* mono16 = CreateHeader(0x01100007, 2, 1, 0);
  ASSERT_TRUE(mono12 && mono16);
  const uint16_t pixels[] = {0x0ABC, 0x0FFF};
  Surface a(2, 1), b(2, 1);
  ASSERT_EQ(Draw(mono12, a, pixels, 0, 0, 2, 1), GC_ERR_SUCCESS);
  // The mask 0x0FF0 keeps bits 4..11: 0x0ABC gives 0xAB and 0x0FFF gives 0xFF. Mono16's mask
  // 0xFF00 turns 0x0ABC into 0x0A.
  EXPECT_EQ(a.At(0, 0), Grey(0xAB));
  EXPECT_EQ(a.At(1, 0), Grey(0xFF));
  ASSERT_EQ(Draw(mono16, b, pixels, 0, 0, 2, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(b.At(0, 0), Grey(0x0A));
  FreeHeader(mono12);
  FreeHeader(mono16);

  // Without bit fields 16 bits are 5-5-5.
  VEXA_BITMAPINFO rgb555{};
  rgb555.bmiHeader = VEXA_BITMAPINFOHEADER{40, 3, -1, 1, 16, VEXA_BI_RGB, 0, 0, 0, 0, 0};
  const uint16_t colours[] = {0x7C00, 0x001F, 0x7FFF, 0};
  Surface c(3, 1);
  // In 5-5-5, red is bits 10..14 and blue is bits 0..4. A full 5-bit value, 31, draws as 0xFF.
  ASSERT_EQ(Draw(&rgb555, c, colours, 0, 0, 3, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(c.At(0, 0), 0xFF0000u);
  EXPECT_EQ(c.At(1, 0), 0x0000FFu);
  EXPECT_EQ(c.At(2, 0), 0xFFFFFFu);
}

TEST(CustomFeatureDraw, TwentyFourAndThirtyTwoBits) {
  const VEXA_BITMAPINFO* bgr = CreateHeader(0x02180015, 3, 2, 0);
  ASSERT_NE(bgr, nullptr);
  // 9 bytes per line, padded to 12.
  const uint8_t bits[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
  Surface s(3, 2);
  ASSERT_EQ(Draw(bgr, s, bits, 0, 0, 3, 2), GC_ERR_SUCCESS);
  // 24-bit pixels are stored blue, green, red, so the bytes 1, 2, 3 draw as 0x030201.
  EXPECT_EQ(s.At(0, 0), 0x030201u);
  EXPECT_EQ(s.At(2, 0), 0x090807u);
  EXPECT_EQ(s.At(0, 1), 0x0D0C0Bu) << "the second line starts after the padding";
  FreeHeader(bgr);

  const VEXA_BITMAPINFO* wide = CreateHeader(0x0220001C, 1, 1, 0);
  ASSERT_NE(wide, nullptr);
  const uint8_t pixel[] = {0x99, 0x10, 0x20, 0x30};  // unused, red, green, blue
  Surface t(1, 1);
  ASSERT_EQ(Draw(wide, t, pixel, 0, 0, 1, 1), GC_ERR_SUCCESS);
  // The red, green and blue masks of this format are 0x0000FF00, 0x00FF0000 and 0xFF000000. The
  // first byte, 0x99, falls outside all three.
  EXPECT_EQ(t.At(0, 0), 0x102030u);
  FreeHeader(wide);
}

TEST(CustomFeatureDraw, ClipsToTheSurface) {
  // 4 x 4 image, pixel value 16 * row + column.
  uint8_t bits[16];
  // Pixel (x, y) holds 16y + x, so a drawn value names the image pixel it came from.
  for (int i = 0; i < 16; ++i) bits[i] = static_cast<uint8_t>(16 * (i / 4) + i % 4);
  const VEXA_BITMAPINFO* h = CreateHeader(0x01080001, 4, 4, 0);
  ASSERT_NE(h, nullptr);

  Surface small(2, 2);  // offset (1, 2): image pixel (1, 2) at the surface's origin
  // The 4 × 4 image is clipped to the 2 × 2 surface, starting at image pixel (1, 2). So (0, 0)
  // shows 0x21 and (1, 1) shows 0x32.
  ASSERT_EQ(Draw(h, small, bits, 1, 2, 4, 4), GC_ERR_SUCCESS);
  EXPECT_EQ(small.At(0, 0), Grey(0x21));
  EXPECT_EQ(small.At(1, 1), Grey(0x32));
  EXPECT_TRUE(small.PaddingIntact());

  Surface large(6, 6);  // only the image's 4 x 4 are written
  ASSERT_EQ(Draw(h, large, bits, 0, 0, 4, 4), GC_ERR_SUCCESS);
  EXPECT_EQ(large.At(3, 3), Grey(0x33));
  EXPECT_EQ(large.At(4, 0), Surface::kUnset);
  EXPECT_EQ(large.At(0, 4), Surface::kUnset);

  Surface part(6, 6);  // a drawing narrower and shorter than the image
  // Only a 2-wide, 3-tall area is drawn. Pixel (1, 2) of the image lands at the same place, and
  // nothing is written to its right or below it.
  ASSERT_EQ(Draw(h, part, bits, 0, 0, 2, 3), GC_ERR_SUCCESS);
  EXPECT_EQ(part.At(1, 2), Grey(0x21));
  EXPECT_EQ(part.At(2, 0), Surface::kUnset);
  EXPECT_EQ(part.At(0, 3), Surface::kUnset);

  Surface away(2, 2);  // scrolled past the image: nothing to draw, not a failure
  ASSERT_EQ(Draw(h, away, bits, 4, 0, 4, 4), GC_ERR_SUCCESS);
  // An x offset equal to the width, or a y offset of 0xFFFFFFFF, starts past the image: nothing is
  // drawn and the call still succeeds.
  ASSERT_EQ(Draw(h, away, bits, 0, 0xFFFFFFFF, 4, 4), GC_ERR_SUCCESS);
  EXPECT_EQ(away.At(0, 0), Surface::kUnset);
  FreeHeader(h);
}

TEST(CustomFeatureDraw, BadArguments) {
  const VEXA_BITMAPINFO* h = CreateHeader(0x01080001, 2, 2, 0);
  ASSERT_NE(h, nullptr);
  const uint8_t bits[8] = {};
  Surface s(2, 2);
  EXPECT_EQ(Draw(nullptr, s, bits, 0, 0, 2, 2), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Draw(h, s, nullptr, 0, 0, 2, 2), GC_ERR_INVALID_PARAMETER);
  // A zero width or height fails with GC_ERR_ERROR, which is not GC_ERR_INVALID_PARAMETER.
  EXPECT_EQ(Draw(h, s, bits, 0, 0, 0, 2), GC_ERR_ERROR) << "no scan line drawn";
  EXPECT_EQ(Draw(h, s, bits, 0, 0, 2, 0), GC_ERR_ERROR);
  CF_QUERY_DRAW_IMAGE q{
      CF_DRAW_IMAGE, reinterpret_cast<uintptr_t>(h), 0, reinterpret_cast<uintptr_t>(bits), 0, 0, 2, 2};
  EXPECT_EQ(Send(q, nullptr, nullptr), GC_ERR_INVALID_PARAMETER) << "no surface";

  // The surface faults are format 0, a stride of 7 (less than the 8 bytes two pixels need) and
  // null pixels. Each is refused before anything is written.
  Surface badFormat(2, 2), badStride(2, 2), noPixels(2, 2);
  badFormat.s.format = 0;
  badStride.s.stride = 7;
  noPixels.s.pixels = nullptr;
  for (Surface* bad : {&badFormat, &badStride, &noPixels})
    EXPECT_EQ(Draw(h, *bad, bits, 0, 0, 2, 2), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(badFormat.At(0, 0), Surface::kUnset);

  VEXA_BITMAPINFO odd = *h;
  // The unary + turns each captureless lambda into a function pointer, so the list has one element
  // type.
  for (auto spoil :
       {+[](VEXA_BITMAPINFOHEADER& b) { b.biSize = 12; }, +[](VEXA_BITMAPINFOHEADER& b) { b.biBitCount = 12; },
        +[](VEXA_BITMAPINFOHEADER& b) { b.biWidth = -2; }, +[](VEXA_BITMAPINFOHEADER& b) { b.biHeight = 0; },
        +[](VEXA_BITMAPINFOHEADER& b) { b.biCompression = 1; },
        +[](VEXA_BITMAPINFOHEADER& b) { b.biCompression = VEXA_BI_BITFIELDS; }}) {
    // Each spoiler starts from a fresh copy of the live header, so only one field is wrong at a
    // time. The faults are a 12-byte biSize, 12 bits per pixel, a negative width, a zero height,
    // compression 1, and bit fields on an 8-bit header with no masks set.
    odd.bmiHeader = h->bmiHeader;
    spoil(odd.bmiHeader);
    EXPECT_EQ(Draw(&odd, s, bits, 0, 0, 2, 2), GC_ERR_INVALID_PARAMETER);
  }
  EXPECT_EQ(s.At(0, 0), Surface::kUnset);
  FreeHeader(h);
}

// An application's whole round: header, unpack a frame, draw it, free the header.
TEST(CustomFeatureQuery, UnpackAndShowAFrame) {
  const uint32_t w = 5, h = 2;  // odd lines, whole pairs over the frame
  // Pixel (x, y) = 0x100 * y + 0x10 * x + 0xF, packed in pairs over the whole frame.
  std::vector<uint8_t> packed;
  for (uint32_t i = 0; i < w * h; i += 2) {
    uint16_t p0 = static_cast<uint16_t>(0x100 * (i / w) + 0x10 * (i % w) + 0xF);
    uint16_t p1 = static_cast<uint16_t>(0x100 * ((i + 1) / w) + 0x10 * ((i + 1) % w) + 0xF);
    packed.push_back(static_cast<uint8_t>(p0 >> 4));
    packed.push_back(static_cast<uint8_t>((p0 & 0xF) | (p1 & 0xF) << 4));
    if (i + 1 < w * h) packed.push_back(static_cast<uint8_t>(p1 >> 4));
  }
  uint32_t bytes = 0, size = 4;
  ASSERT_EQ(ImageSize(0x010C0006, w, h, &bytes, &size), GC_ERR_SUCCESS);
  // 10 pixels × 12 bits = 120 bits = 15 bytes, exactly the packed buffer.
  EXPECT_EQ(bytes, packed.size()) << "the image size is the packed frame";

  // Lines of 5 pixels are 10 bytes; a display header wants them padded to 12.
  std::vector<uint16_t> pixels(w * h);
  // Going in, size is the space for the unpacked pixels, 10 × 2 = 20 bytes. Coming out, it is the
  // number of bytes written.
  size = static_cast<uint32_t>(pixels.size() * 2);
  CF_QUERY_UNPACK_MONO12_PACKED u{CF_UNPACK_MONO12_PACKED, reinterpret_cast<uintptr_t>(packed.data()),
                                  static_cast<uint32_t>(packed.size())};
  ASSERT_EQ(Send(u, pixels.data(), &size), GC_ERR_SUCCESS);
  ASSERT_EQ(size, w * h * 2);
  std::vector<uint16_t> lines(6 * h);
  // Each 10-byte line is copied into a 12-byte slot, so lines start on the 4-byte boundaries the
  // display header expects.
  for (uint32_t y = 0; y < h; ++y) std::memcpy(&lines[6 * y], &pixels[w * y], w * 2);

  const VEXA_BITMAPINFO* header = CreateHeader(0x010C0006, w, h, 0);
  ASSERT_NE(header, nullptr);
  Surface s(w, h);
  ASSERT_EQ(Draw(header, s, lines.data(), 0, 0, w, h), GC_ERR_SUCCESS);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(s.At(x, y), Grey(static_cast<uint8_t>(0x10 * y + x))) << x << "," << y;
  EXPECT_EQ(FreeHeader(header), GC_ERR_SUCCESS);
}
