// The simulator's test image: a pure function of the block id and the pixel's
// sensor position, so a receiver can check every byte of every frame and a resent
// packet is identical to the one first sent.
//
// For the frame with block id n, the pixel at image position (x, y) of an image
// with offsets (ox, oy) has the value
//
//     V = (ox + x + oy + y + n) mod 2^b      b = 8 (Mono8), 12 (Mono12Packed), 16 (Mono16)
//
// scaled by the camera's brightness (exposure and gain) k, a fixed-point factor with
// 65536 as 1 (k = 65536 leaves V as it is), and held at the largest value:
//
//     V' = min(2^b - 1, floor(V * k / 65536))
//
// Pixels are laid out row by row without padding and encoded as:
//   Mono8         one byte per pixel: V.
//   Mono16        two bytes per pixel, little-endian: V & 0xFF, V >> 8.
//   Mono12Packed  pixels 2k and 2k+1 (counted over the whole image, row-major) in
//                 three bytes: B0 = V0 >> 4, B1 = (V0 & 0xF) | (V1 & 0xF) << 4,
//                 B2 = V1 >> 4. An odd last pixel has V1 = 0 and the image ends
//                 after B1 (the image is ceil(12 * W * H / 8) bytes).
//
// The test packet a stream channel fires on request is the 8-byte GVSP header
// with all fields 0, followed by the bytes i & 0xFF (i counted from 0 after the header).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vexa::sim {

inline constexpr uint32_t kUnitBrightness = 65536;

struct PatternGeometry {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t offset_x = 0;
  uint32_t offset_y = 0;
  uint32_t pixel_format = 0;  // GVSP_PIX_MONO8, GVSP_PIX_MONO12_PACKED or GVSP_PIX_MONO16
  uint32_t brightness = kUnitBrightness;
};

// True for the pixel formats the pattern (and the simulator) supports.
bool PatternSupports(uint32_t pixel_format);

// Size in bytes of one image of this geometry.
uint64_t PatternImageBytes(const PatternGeometry& g);

// V' of V for this geometry's brightness and pixel depth.
uint32_t PatternScale(uint32_t value, uint32_t brightness, uint32_t mask);

// Value of pixel (x, y) of frame `block_id` (the formula above).
uint32_t PatternPixel(const PatternGeometry& g, uint16_t block_id, uint32_t x, uint32_t y);

// Writes bytes [offset, offset + len) of the encoded image into dst; bytes past the
// end of the image are written as 0. Allocation-free.
void FillPattern(const PatternGeometry& g, uint16_t block_id, uint64_t offset, uint8_t* dst, size_t len);

}  // namespace vexa::sim
