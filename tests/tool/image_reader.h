// Readers of the PGM and PNG files vexa-tool writes, strict enough to catch a
// broken file: every PNG chunk's CRC is checked and the zlib stream must inflate
// to exactly the scan lines the header promises.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vexa::tooltest {

struct Image {
  uint32_t width = 0, height = 0, maxValue = 0, bits = 0;
  std::vector<uint32_t> pixels;  // row-major sample values
};

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline std::optional<Image> ReadPgm(const std::string& file) {
  Image im;
  int consumed = 0;
  if (std::sscanf(file.c_str(), "P5 %u %u %u%n", &im.width, &im.height, &im.maxValue, &consumed) != 3)
    return std::nullopt;
  size_t at = static_cast<size_t>(consumed);
  if (at >= file.size() || file[at] != '\n') return std::nullopt;  // one whitespace byte ends the header
  ++at;
  const size_t bytes = im.maxValue < 256 ? 1 : 2;
  im.bits = bytes * 8;
  if (file.size() - at != size_t{im.width} * im.height * bytes) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + at;
  for (size_t i = 0; i < size_t{im.width} * im.height; ++i)
    im.pixels.push_back(bytes == 1 ? p[i] : (uint32_t{p[2 * i]} << 8) | p[2 * i + 1]);  // PGM: MSB first
  return im;
}

inline std::optional<Image> ReadPng(const std::string& file) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSig, 8) != 0) return std::nullopt;
  const auto* d = reinterpret_cast<const uint8_t*>(file.data());
  size_t at = 8;
  Image im;
  std::vector<uint8_t> idat;
  bool end = false, header = false;
  while (!end) {
    if (at + 12 > file.size()) return std::nullopt;
    const uint32_t len = Be32(d + at);
    if (at + 12 + len > file.size()) return std::nullopt;
    const std::string type(file.data() + at + 4, 4);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, d + at + 4, 4 + len));
    if (crc != Be32(d + at + 8 + len)) return std::nullopt;
    const uint8_t* body = d + at + 8;
    if (type == "IHDR") {
      if (len != 13 || body[9] != 0 || body[10] != 0 || body[11] != 0 || body[12] != 0) return std::nullopt;
      im.width = Be32(body);
      im.height = Be32(body + 4);
      im.bits = body[8];
      im.maxValue = (1u << im.bits) - 1;
      header = true;
    } else if (type == "IDAT") {
      idat.insert(idat.end(), body, body + len);
    } else if (type == "IEND") {
      end = true;
    }
    at += 12 + len;
  }
  if (!header || at != file.size() || (im.bits != 8 && im.bits != 16)) return std::nullopt;
  const size_t line = size_t{im.width} * (im.bits / 8) + 1;
  std::vector<uint8_t> raw(line * im.height + 1);  // one spare byte: a longer stream is an error
  uLongf size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &size, idat.data(), static_cast<uLong>(idat.size())) != Z_OK) return std::nullopt;
  if (size != line * im.height) return std::nullopt;
  for (uint32_t y = 0; y < im.height; ++y) {
    const uint8_t* row = raw.data() + size_t{y} * line;
    if (row[0] != 0) return std::nullopt;  // the writer uses filter type 0 only
    for (uint32_t x = 0; x < im.width; ++x)
      im.pixels.push_back(im.bits == 8 ? row[1 + x] : (uint32_t{row[1 + 2 * x]} << 8) | row[2 + 2 * x]);
  }
  return im;
}

}  // namespace vexa::tooltest
