// The test image of pattern.h, generated piecewise for one packet at a time.
#include "vexa/sim/pattern.h"

#include <array>
#include <cstring>

#include "vexa/common/gvsp.h"

namespace vexa::sim {

using namespace vexa::common;

namespace {

// The ramp is 256 + kRampChunk bytes long, so a copy of up to kRampChunk bytes from any start in
// 0..255 stays inside it.
constexpr size_t kRampChunk = 4096;

// 0, 1, ..., 255, 0, 1, ...: a Mono8 row segment is a slice of it.
const std::array<uint8_t, 256 + kRampChunk>& Ramp() {
  // Built once on first use. Function-local static initialization is thread-safe in C++11 and
  // later.
  static const auto ramp = [] {
    std::array<uint8_t, 256 + kRampChunk> r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i);
    return r;
  }();
  return ramp;
}

// Walks pixels in row-major order from a linear index, yielding their values.
class PixelWalker {
 public:
  // index is a linear pixel index. The pixel value is (base_ + x + y) & mask, and base_ includes
  // the block id, so each frame shifts the pattern by one.
  PixelWalker(const PatternGeometry& g, uint16_t block_id, uint64_t index, uint32_t mask)
      : g_(g),
        mask_(mask),
        unit_(g.brightness == kUnitBrightness),
        pixels_(static_cast<uint64_t>(g.width) * g.height),
        index_(index) {
    x_ = static_cast<uint32_t>(index % g.width);
    y_ = static_cast<uint32_t>(index / g.width);
    base_ = g.offset_x + g.offset_y + static_cast<uint32_t>(block_id);
  }
  // Value of the current pixel (0 past the end), then advance.
  uint32_t Next() {
    // Pixels past width * height yield 0.
    uint32_t v = index_ < pixels_ ? (base_ + x_ + y_) & mask_ : 0;
    if (!unit_) v = PatternScale(v, g_.brightness, mask_);
    ++index_;
    if (++x_ == g_.width) x_ = 0, ++y_;
    return v;
  }

 private:
  const PatternGeometry& g_;
  uint32_t mask_;
  bool unit_;
  uint64_t pixels_;
  uint64_t index_;
  uint32_t x_, y_, base_;
};

// A segment stops at the row's end, because the value pattern restarts with y + 1 on the next row.
void FillMono8(const PatternGeometry& g, uint16_t block_id, uint64_t offset, uint8_t* dst, size_t len) {
  const uint8_t* ramp = Ramp().data();
  uint32_t x = static_cast<uint32_t>(offset % g.width);
  uint32_t y = static_cast<uint32_t>(offset / g.width);
  while (len) {
    size_t seg = g.width - x;
    if (seg > len) seg = len;
    if (seg > kRampChunk) seg = kRampChunk;
    // With offsets 0, x = 10, y = 2 and block 1, the start is 13 and the copy runs 13, 14, …,
    // wrapping from 255 back to 0 through the ramp.
    uint32_t start = (g.offset_x + x + g.offset_y + y + block_id) & 0xFF;
    std::memcpy(dst, ramp + start, seg);
    if (g.brightness != kUnitBrightness)
      for (size_t i = 0; i < seg; ++i) dst[i] = static_cast<uint8_t>(PatternScale(dst[i], g.brightness, 0xFF));
    dst += seg;
    len -= seg;
    x += static_cast<uint32_t>(seg);
    if (x == g.width) x = 0, ++y;
  }
}

void FillMono16(const PatternGeometry& g, uint16_t block_id, uint64_t offset, uint8_t* dst, size_t len) {
  // Each pixel is two bytes, low byte first. Offset 5 falls in pixel 2, so the first byte written
  // is its high byte.
  PixelWalker w(g, block_id, offset / 2, 0xFFFF);
  size_t i = 0;
  uint32_t v = w.Next();
  if (offset % 2) dst[i++] = static_cast<uint8_t>(v >> 8), v = w.Next();
  for (; i + 1 < len; i += 2, v = w.Next()) {
    dst[i] = static_cast<uint8_t>(v);
    dst[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  // An odd length ends on the low byte of the last pixel.
  if (i < len) dst[i] = static_cast<uint8_t>(v);
}

void FillMono12Packed(const PatternGeometry& g, uint16_t block_id, uint64_t offset, uint8_t* dst, size_t len) {
  // Each pair of pixels takes 3 bytes: the high 8 bits of v0, then both low nibbles, then the high
  // 8 bits of v1. Offset 7 lands in pair 2 (pixels 4 and 5) at phase 1, its middle byte.
  PixelWalker w(g, block_id, offset / 3 * 2, 0xFFF);
  size_t phase = offset % 3;
  size_t i = 0;
  while (i < len) {
    uint32_t v0 = w.Next();
    uint32_t v1 = w.Next();
    uint8_t b[3] = {static_cast<uint8_t>(v0 >> 4), static_cast<uint8_t>((v0 & 0xF) | ((v1 & 0xF) << 4)),
                    static_cast<uint8_t>(v1 >> 4)};
    for (; phase < 3 && i < len; ++phase) dst[i++] = b[phase];
    phase = 0;
  }
}

}  // namespace

bool PatternSupports(uint32_t pixel_format) {
  return pixel_format == GVSP_PIX_MONO8 || pixel_format == GVSP_PIX_MONO12_PACKED || pixel_format == GVSP_PIX_MONO16;
}

uint64_t PatternImageBytes(const PatternGeometry& g) { return ImageBytes(g.width, g.height, g.pixel_format); }

uint32_t PatternScale(uint32_t value, uint32_t brightness, uint32_t mask) {
  // The value is multiplied and shifted right by 16 in 64 bits, then clamped to mask. Value 200 at
  // brightness 0x8000 gives 100.
  uint64_t v = (uint64_t{value} * brightness) >> 16;
  return v > mask ? mask : static_cast<uint32_t>(v);
}

uint32_t PatternPixel(const PatternGeometry& g, uint16_t block_id, uint32_t x, uint32_t y) {
  // 12 bits give the mask 0xFFF.
  uint32_t mask = (1u << PixelFormatBits(g.pixel_format)) - 1;
  return PatternScale((g.offset_x + x + g.offset_y + y + block_id) & mask, g.brightness, mask);
}

void FillPattern(const PatternGeometry& g, uint16_t block_id, uint64_t offset, uint8_t* dst, size_t len) {
  uint64_t total = PatternImageBytes(g);
  // Only bytes inside the image are generated, and the rest of dst is zeroed. With a total of
  // 1000, an offset of 900 and a length of 200, 100 pattern bytes are followed by 100 zeros.
  size_t inside = offset >= total ? 0 : static_cast<size_t>(total - offset < len ? total - offset : len);
  // A zero width would divide by zero in the fillers, so it leaves the bytes to the zero fill
  // below.
  if (inside && g.width) {
    if (g.pixel_format == GVSP_PIX_MONO8)
      FillMono8(g, block_id, offset, dst, inside);
    else if (g.pixel_format == GVSP_PIX_MONO16)
      FillMono16(g, block_id, offset, dst, inside);
    else if (g.pixel_format == GVSP_PIX_MONO12_PACKED)
      FillMono12Packed(g, block_id, offset, dst, inside);
    else
      std::memset(dst, 0, inside);
  }
  // Zeroes the part of dst that lies past the end of the image.
  std::memset(dst + inside, 0, len - inside);
}

}  // namespace vexa::sim
