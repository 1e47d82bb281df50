// Pixel conversions for display. Sizes are checked in 64-bit arithmetic before any
// pixel is read; the result is 8-bit grey or RGB.
#include "image_convert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vexaviewer {

namespace {

// Caps an image at 64 Mi pixels. This also keeps width and height each small enough for the int
// casts and int loop counters below.
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

// Unknown formats give 0, so asking for one pixel tells ConvertImage whether the format is
// supported. Mono12Packed rounds up: 3 pixels need (9 + 1) / 2 = 5 bytes.
uint64_t BytesNeeded(uint32_t pf, uint64_t pixels) {
  switch (pf) {
    case pfnc::kMono8:
    case pfnc::kBayerGR8:
    case pfnc::kBayerRG8:
    case pfnc::kBayerGB8:
    case pfnc::kBayerBG8:
      return pixels;
    case pfnc::kMono10:
    case pfnc::kMono12:
    case pfnc::kMono16:
      return pixels * 2;
    case pfnc::kMono12Packed:
      return (pixels * 3 + 1) / 2;
    case pfnc::kRGB8:
      return pixels * 3;
    default:
      return 0;
  }
}

}  // namespace

// Formats without a name are printed as "0x" plus eight hex digits; 16 bytes hold those ten
// characters and the terminator.
std::string PixelFormatName(uint32_t pf) {
  switch (pf) {
    case pfnc::kMono8:
      return "Mono8";
    case pfnc::kMono10:
      return "Mono10";
    case pfnc::kMono12:
      return "Mono12";
    case pfnc::kMono16:
      return "Mono16";
    case pfnc::kMono12Packed:
      return "Mono12Packed";
    case pfnc::kBayerGR8:
      return "BayerGR8";
    case pfnc::kBayerRG8:
      return "BayerRG8";
    case pfnc::kBayerGB8:
      return "BayerGB8";
    case pfnc::kBayerBG8:
      return "BayerBG8";
    case pfnc::kRGB8:
      return "RGB8";
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", pf);
  return text;
}

QImage ConvertImage(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint32_t pf, std::string* why) {
  // The product is taken in 64 bits, so two large 32-bit sizes cannot wrap before the kMaxPixels
  // check.
  const uint64_t pixels = uint64_t{width} * height;
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return QImage();
  };
  // The format is checked first, so an unsupported format is reported as such even when the size
  // or data are also bad.
  if (BytesNeeded(pf, 1) == 0) return fail("pixel format " + PixelFormatName(pf) + " cannot be shown");
  if (width == 0 || height == 0 || pixels > kMaxPixels)
    return fail("image size " + std::to_string(width) + "x" + std::to_string(height) + " out of range");
  const uint64_t needed = BytesNeeded(pf, pixels);
  // Comparing against `needed` means every later read stays inside `size` bytes, including the
  // last row of each format.
  if (!data || size < needed)
    return fail("image of " + std::to_string(size) + " bytes, " + std::to_string(needed) + " needed");
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  switch (pf) {
    case pfnc::kMono8: {
      QImage img(w, h, QImage::Format_Grayscale8);
      // Rows are copied one at a time because QImage scanlines are padded to 4-byte boundaries. A
      // single copy would shear images whose width is not a multiple of 4.
      for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), data + uint64_t{width} * y, width);
      return img;
    }
    case pfnc::kMono10:
    case pfnc::kMono12:
    case pfnc::kMono16: {
      // Each value keeps its top eight significant bits; for example, Mono10 1023 >> 2 = 255. The
      // min clamps samples above the format's range, such as 4095 in Mono10, whose 1023 after the
      // shift becomes 255.
      const int shift = pf == pfnc::kMono10 ? 2 : pf == pfnc::kMono12 ? 4 : 8;
      QImage img(w, h, QImage::Format_Grayscale8);
      for (int y = 0; y < h; ++y) {
        uint8_t* out = img.scanLine(y);
        const uint8_t* in = data + uint64_t{width} * y * 2;
        for (int x = 0; x < w; ++x) {
          // The two bytes are combined low byte first.
          const unsigned v = static_cast<unsigned>(in[2 * x] | (in[2 * x + 1] << 8));
          out[x] = static_cast<uint8_t>(std::min(255u, v >> shift));
        }
      }
      return img;
    }
    case pfnc::kMono12Packed: {
      // Two pixels in three bytes: the first byte and the third byte hold the high
      // eight bits of pixel 0 and pixel 1.
      QImage img(w, h, QImage::Format_Grayscale8);
      // Pixels are walked in one flat index, since the 3-byte groups do not line up with rows. For
      // example, i = 5 uses group 2 at byte 6; being odd, it takes byte 8, written to row 5 /
      // width.
      for (uint64_t i = 0; i < pixels; ++i) {
        const uint8_t* g = data + (i / 2) * 3;
        img.scanLine(static_cast<int>(i / width))[i % width] = (i % 2) ? g[2] : g[0];
      }
      return img;
    }
    case pfnc::kRGB8: {
      QImage img(w, h, QImage::Format_RGB888);
      for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), data + uint64_t{width} * y * 3, uint64_t{width} * 3);
      return img;
    }
    default: {
      // Bayer: each 2x2 cell gives one colour to its four pixels. Offsets of red
      // and blue in the cell by the pattern's first row.
      int rx = 0, ry = 0, bx = 1, by = 1;
      if (pf == pfnc::kBayerGR8) rx = 1, ry = 0, bx = 0, by = 1;
      if (pf == pfnc::kBayerGB8) rx = 0, ry = 1, bx = 1, by = 0;
      if (pf == pfnc::kBayerBG8) rx = 1, ry = 1, bx = 0, by = 0;
      QImage img(w, h, QImage::Format_RGB888);
      // Clamping keeps cells at an odd right or bottom edge inside the image. For example, with w
      // = 5 and cx = 4, column 5 is read as column 4.
      auto at = [&](int x, int y) {
        x = std::min(x, w - 1);
        y = std::min(y, h - 1);
        return data[uint64_t{width} * y + x];
      };
      for (int y = 0; y < h; ++y) {
        uint8_t* out = img.scanLine(y);
        // Rounds down to the cell's top row (y = 3 gives 2); cx does the same for columns.
        const int cy = y & ~1;
        for (int x = 0; x < w; ++x) {
          const int cx = x & ~1;
          const uint8_t r = at(cx + rx, cy + ry), b = at(cx + bx, cy + by);
          // The cell's two green sites are the ones not on red's row-and-column pair. For RG (rx =
          // 0, ry = 0) they are (1,0) and (0,1), and green is their average.
          const uint8_t g = static_cast<uint8_t>((at(cx + 1 - rx, cy + ry) + at(cx + rx, cy + 1 - ry)) / 2);
          out[3 * x] = r, out[3 * x + 1] = g, out[3 * x + 2] = b;
        }
      }
      return img;
    }
  }
}

}  // namespace vexaviewer
