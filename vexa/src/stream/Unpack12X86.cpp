// Mono12Packed to 16-bit pixels with SSSE3 and AVX2 byte shuffles. Each step
// takes four 3-byte pairs per 128-bit lane; the bytes the vectors cannot cover
// without reading past the source go through the scalar reference.
#include <immintrin.h>

#include "control/CustomFeature.h"

namespace CustomFeatures {
namespace {

// Every 16-bit lane gets the pair's middle byte low and the pixel's high byte
// high: even pixels (b0 << 8 | b1), odd pixels (b2 << 8 | b1). Shifted right by 4
// the odd lane is done; the even lane keeps bits 4-11 of that and takes its low
// nibble from the unshifted middle byte.
#define VEXA_UNPACK12_SHUFFLE 1, 0, 1, 2, 4, 3, 4, 5, 7, 6, 7, 8, 10, 9, 10, 11
#define VEXA_UNPACK12_HIGH 0x0FF0, 0x0FFF, 0x0FF0, 0x0FFF, 0x0FF0, 0x0FFF, 0x0FF0, 0x0FFF
#define VEXA_UNPACK12_LOW 0x000F, 0, 0x000F, 0, 0x000F, 0, 0x000F, 0

__attribute__((target("ssse3"))) inline __m128i Unpack8(__m128i v, __m128i shuffle, __m128i high, __m128i low) {
  __m128i w = _mm_shuffle_epi8(v, shuffle);
  return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 4), high), _mm_and_si128(w, low));
}

__attribute__((target("ssse3"))) void UnpackSsse3(const uint8_t* source, size_t sourceLength, uint8_t* out) {
  const __m128i shuffle = _mm_setr_epi8(VEXA_UNPACK12_SHUFFLE);
  const __m128i high = _mm_setr_epi16(VEXA_UNPACK12_HIGH);
  const __m128i low = _mm_setr_epi16(VEXA_UNPACK12_LOW);
  const uint8_t* s = source;
  // A step reads 16 bytes and uses 12, so it stops while 16 are still there.
  for (size_t left = sourceLength; left >= 48 + 4; left -= 48, s += 48, out += 64) {
    __m128i a = Unpack8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), shuffle, high, low);
    __m128i b = Unpack8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12)), shuffle, high, low);
    __m128i c = Unpack8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24)), shuffle, high, low);
    __m128i d = Unpack8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 36)), shuffle, high, low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), d);
  }
  for (; static_cast<size_t>(source + sourceLength - s) >= 16; s += 12, out += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     Unpack8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), shuffle, high, low));
  UnpackMono12PackedScalar(s, static_cast<size_t>(source + sourceLength - s), out);
}

// Output this large goes around the caches: a whole frame would otherwise evict
// everything else the application keeps there.
constexpr size_t kStreamingThreshold = size_t{1} << 20;

struct Avx2Consts {
  __m256i spread, shuffle, high, low;
};

__attribute__((target("avx2"))) inline __m256i Unpack16(const uint8_t* s, const Avx2Consts& k) {
  // 24 of the 32 bytes loaded: dwords 0-2 to the low lane, 3-5 to the high lane.
  __m256i v = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), k.spread);
  __m256i w = _mm256_shuffle_epi8(v, k.shuffle);
  return _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(w, 4), k.high), _mm256_and_si256(w, k.low));
}

// Four steps at a time (96 bytes in, 128 out) while 104 bytes remain to load from.
template <bool kStreaming>
__attribute__((target("avx2"))) void Unpack64Pixels(const uint8_t*& s, const uint8_t* end, uint8_t*& out,
                                                    const Avx2Consts& k) {
  for (; static_cast<size_t>(end - s) >= 96 + 8; s += 96, out += 128) {
    for (int i = 0; i < 4; ++i) {
      __m256i v = Unpack16(s + 24 * i, k);
      auto* o = reinterpret_cast<__m256i*>(out + 32 * i);
      if constexpr (kStreaming) {
        _mm256_stream_si256(o, v);
      } else {
        _mm256_storeu_si256(o, v);
      }
    }
  }
}

__attribute__((target("avx2"))) void UnpackAvx2(const uint8_t* source, size_t sourceLength, uint8_t* out) {
  const Avx2Consts k{_mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0),
                     _mm256_setr_epi8(VEXA_UNPACK12_SHUFFLE, VEXA_UNPACK12_SHUFFLE),
                     _mm256_setr_epi16(VEXA_UNPACK12_HIGH, VEXA_UNPACK12_HIGH),
                     _mm256_setr_epi16(VEXA_UNPACK12_LOW, VEXA_UNPACK12_LOW)};
  const uint8_t* s = source;
  const uint8_t* end = source + sourceLength;

  if (sourceLength / 3 * 4 >= kStreamingThreshold && reinterpret_cast<uintptr_t>(out) % 4 == 0) {
    // Whole pairs (4 output bytes each) until the output is 32-byte aligned.
    size_t head = (32 - reinterpret_cast<uintptr_t>(out) % 32) % 32 / 4;
    UnpackMono12PackedScalar(s, head * 3, out);
    s += head * 3;
    out += head * 4;
    Unpack64Pixels<true>(s, end, out, k);
    _mm_sfence();
  }
  Unpack64Pixels<false>(s, end, out, k);
  for (; end - s >= 32; s += 24, out += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Unpack16(s, k));
  UnpackSsse3(s, static_cast<size_t>(end - s), out);
}

}  // namespace

UnpackFn UnpackMono12PackedSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") ? &UnpackSsse3 : nullptr;
}

UnpackFn UnpackMono12PackedAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &UnpackAvx2 : nullptr;
}

}  // namespace CustomFeatures
