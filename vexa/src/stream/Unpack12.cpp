// Mono12Packed to 16-bit pixels: the portable reference and the choice of the
// fastest variant for this processor.
#include "control/CustomFeature.h"

namespace CustomFeatures {

// Three bytes hold two pixels: the high 8 bits of pixel 0, the low nibbles of
// pixel 0 (bits 0-3) and pixel 1 (bits 4-7), the high 8 bits of pixel 1. A last
// pair cut after its second byte still holds pixel 0 whole.
void UnpackMono12PackedScalar(const uint8_t* source, size_t sourceLength, uint8_t* out) {
  const uint8_t* s = source;
  for (size_t pairs = sourceLength / 3; pairs > 0; --pairs, s += 3, out += 4) {
    unsigned p0 = (unsigned{s[0]} << 4) | (s[1] & 0x0Fu);
    unsigned p1 = (unsigned{s[2]} << 4) | (s[1] >> 4);
    out[0] = static_cast<uint8_t>(p0);
    out[1] = static_cast<uint8_t>(p0 >> 8);
    out[2] = static_cast<uint8_t>(p1);
    out[3] = static_cast<uint8_t>(p1 >> 8);
  }
  if (sourceLength % 3 == 2) {
    unsigned p0 = (unsigned{s[0]} << 4) | (s[1] & 0x0Fu);
    out[0] = static_cast<uint8_t>(p0);
    out[1] = static_cast<uint8_t>(p0 >> 8);
  }
}

void UnpackMono12Packed(const uint8_t* source, size_t sourceLength, uint8_t* out) {
  static const UnpackFn best = [] {
    if (UnpackFn f = UnpackMono12PackedAvx2()) return f;
    if (UnpackFn f = UnpackMono12PackedSsse3()) return f;
    return &UnpackMono12PackedScalar;
  }();
  best(source, sourceLength, out);
}

}  // namespace CustomFeatures
