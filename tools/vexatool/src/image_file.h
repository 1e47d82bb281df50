// Image files of vexa-tool: binary PGM (P5) and grey-scale PNG, 8 or 16 bits.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vexatool {

// Pixels as the camera sends them: row by row without padding; 16-bit pixels
// little-endian (Mono16). maxValue is the largest pixel value (255, 4095, 65535).
struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerSample = 8;  // 8 or 16
  uint32_t maxValue = 255;
  const uint8_t* pixels = nullptr;
  size_t size = 0;  // bytes at pixels; at least width * height * bitsPerSample / 8
};

// The file bytes. Throw ToolError when the image is inconsistent.
std::vector<uint8_t> EncodePgm(const GreyImage& image);
std::vector<uint8_t> EncodePng(const GreyImage& image);

// Writes bytes to a file. A new path or a regular file is replaced atomically
// (a temporary name renamed when complete); anything else there (a device such as
// /dev/null, a FIFO, a link) keeps what it is and is written into; a folder or a
// socket is refused. Throws ToolError naming the file on failure.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace vexatool
