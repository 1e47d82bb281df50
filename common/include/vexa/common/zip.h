// The one-entry zip reader for description files (cameras may serve them zipped):
// stored or deflated, sizes, bounds and CRC checked. Header-only; users link zlib.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vexa::common {

// Unpacks the single entry of a zip container into *out, refusing anything that
// would expand beyond maxOutput bytes. False with the reason in *reason.
inline bool UnzipSingleEntry(const uint8_t* data, size_t size, size_t maxOutput, std::string* out,
                             std::string* reason) {
  constexpr size_t kEocd = 22, kCentral = 46, kLocal = 30;
  auto le16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); };
  auto le32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
  };
  auto bad = [&](const char* why) {
    if (reason) *reason = std::string("zip: ") + why;
    return false;
  };
  if (!data || size < kEocd) return bad("too short");
  // The end record sits at the end, behind a comment of up to 65535 bytes.
  size_t eocd = SIZE_MAX;
  const size_t lowest = size > kEocd + 0xFFFF ? size - kEocd - 0xFFFF : 0;
  for (size_t at = size - kEocd + 1; at-- > lowest;) {
    if (le32(data + at) == 0x06054B50 && at + kEocd + le16(data + at + 20) == size) {
      eocd = at;
      break;
    }
  }
  if (eocd == SIZE_MAX) return bad("no end of central directory");
  const uint8_t* e = data + eocd;
  if (le16(e + 4) != 0 || le16(e + 6) != 0) return bad("multi-disk archive");
  if (le16(e + 8) != 1 || le16(e + 10) != 1) return bad("the archive must hold exactly one file");
  const uint64_t cdSize = le32(e + 12), cdOffset = le32(e + 16);
  if (cdOffset + cdSize > eocd || cdSize < kCentral) return bad("central directory out of bounds");
  const uint8_t* c = data + cdOffset;
  if (le32(c) != 0x02014B50) return bad("bad central directory header");
  const uint16_t flags = le16(c + 8), method = le16(c + 10);
  const uint32_t crc = le32(c + 16), packed = le32(c + 20), unpacked = le32(c + 24);
  const uint64_t localOffset = le32(c + 42);
  if (flags & 1) return bad("encrypted entry");
  if (method != 0 && method != 8) return bad("compression method other than stored or deflated");
  if (packed == 0xFFFFFFFFu || unpacked == 0xFFFFFFFFu) return bad("zip64 entries are not supported");
  if (unpacked == 0) return bad("empty entry");
  if (unpacked > maxOutput) return bad("entry larger than the output bound");
  if (localOffset + kLocal > cdOffset) return bad("local header out of bounds");
  const uint8_t* l = data + localOffset;
  if (le32(l) != 0x04034B50) return bad("bad local header");
  if (le16(l + 8) != method) return bad("local and central headers disagree");
  const uint64_t start = localOffset + kLocal + le16(l + 26) + le16(l + 28);
  if (start + packed > cdOffset) return bad("entry data out of bounds");
  const uint8_t* src = data + start;

  std::string text(unpacked, '\0');
  if (method == 0) {
    if (packed != unpacked) return bad("stored entry with differing sizes");
    std::memcpy(text.data(), src, unpacked);
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return bad("inflate initialisation failed");
    z.next_in = const_cast<Bytef*>(src);
    z.avail_in = packed;
    z.next_out = reinterpret_cast<Bytef*>(text.data());
    z.avail_out = unpacked;
    int rc = inflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    inflateEnd(&z);
    // Z_BUF_ERROR with the output full means the stream wants to write more than declared.
    if (rc != Z_STREAM_END)
      return bad(z.avail_out == 0 ? "entry larger than its declared size" : "corrupt deflate data");
    if (produced != unpacked) return bad("entry shorter than its declared size");
  }
  const uint32_t actual = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  if (actual != crc) return bad("CRC mismatch");
  *out = std::move(text);
  return true;
}

}  // namespace vexa::common
