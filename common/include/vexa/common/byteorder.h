// Byte-order helpers for wire records: big-endian loads and stores on raw bytes
// (no alignment assumed) and conversions of values kept in network order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexa::common {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records assume a little-endian host");

constexpr uint16_t ByteSwap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t ByteSwap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
constexpr uint64_t ByteSwap64(uint64_t v) {
  return (static_cast<uint64_t>(ByteSwap32(static_cast<uint32_t>(v))) << 32) |
         ByteSwap32(static_cast<uint32_t>(v >> 32));
}

// A value "in network order" is one whose in-memory bytes equal its wire bytes.
constexpr uint16_t HostToNet16(uint16_t v) { return ByteSwap16(v); }
constexpr uint16_t NetToHost16(uint16_t v) { return ByteSwap16(v); }
constexpr uint32_t HostToNet32(uint32_t v) { return ByteSwap32(v); }
constexpr uint32_t NetToHost32(uint32_t v) { return ByteSwap32(v); }

// Big-endian access to raw bytes. Callers check the length first; these never do.
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t LoadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Little-endian 16-bit read: the form in which the library carries a GVCP status.
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Raw copies of values kept in network order (4 or 2 bytes, no conversion).
inline uint32_t LoadRaw32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t LoadRaw16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void StoreRaw32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreRaw16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace vexa::common
