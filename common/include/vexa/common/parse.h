// Result of every parser of outside bytes in common/: a parser either fills its
// view and returns kOk, or says why the bytes were refused and fills nothing
// the caller may rely on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa::common {

enum class ParseStatus : uint8_t {
  kOk = 0,
  kTruncated,  // fewer bytes than the record (or its own length field) needs
  kBadKey,     // GVCP key byte is not 0x42
  kBadCode,    // command, answer, EtherType, protocol or packet format not the expected one
  kBadLength,  // a length field that contradicts the record (not a multiple of 4, out of range, ...)
  kBadValue,   // a field with a value the record does not allow (version, count, alignment)
  kNoSpace,    // builder: the output buffer is too small
};

constexpr const char* ParseStatusName(ParseStatus s) {
  switch (s) {
    case ParseStatus::kOk:
      return "ok";
    case ParseStatus::kTruncated:
      return "truncated";
    case ParseStatus::kBadKey:
      return "bad key";
    case ParseStatus::kBadCode:
      return "bad code";
    case ParseStatus::kBadLength:
      return "bad length";
    case ParseStatus::kBadValue:
      return "bad value";
    case ParseStatus::kNoSpace:
      return "no space";
  }
  return "?";
}

// Text of a fixed-size, NUL-padded field (a name in DISCOVERY_ACK or the bootstrap
// map); stops at the first NUL or at the end of the field, never beyond.
inline std::string_view FixedText(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return std::string_view(field, n);
}

// Copies text into a fixed-size field, cut to size - 1 bytes and NUL-padded.
inline void SetFixedText(char* field, size_t size, std::string_view text) {
  if (size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  for (size_t i = 0; i < size; ++i) field[i] = i < n ? text[i] : '\0';
}

}  // namespace vexa::common
