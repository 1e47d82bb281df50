// Shared invariant for the common/ fuzz targets: a view handed out by a parser
// must lie inside the input it was parsed from.
#pragma once
#include <cstddef>
#include <cstdint>

inline void CheckInside(const uint8_t* base, size_t n, const uint8_t* p, size_t len) {
  if (len == 0) return;
  if (p < base || p + len > base + n) __builtin_trap();
}
