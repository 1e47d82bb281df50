// Copy routines for payload above 256 bytes, chosen once by processor vendor.
// All give the same bytes as a plain copy.
#include <cpuid.h>
#include <emmintrin.h>

#include <cstring>

#include "tarvod_internal.h"

namespace vexa::tarvod {

void PlainCopy(void* dst, const void* src, size_t n) { std::memcpy(dst, src, n); }

namespace {

// Streams 16-byte blocks past the caches with a prefetch well ahead: the
// destination is a large image buffer the engine will not read again.
void StreamingCopy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
  if (head > n) head = n;
  std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  size_t blocks = n / 16;
  for (size_t i = 0; i < blocks; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(s + 768), _MM_HINT_NTA);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    d += 16;
    s += 16;
  }
  _mm_sfence();
  std::memcpy(d, s, n & 15);
}

// Cached copies up to 64 KiB, streaming stores beyond.
void BlockCopy(void* dst, const void* src, size_t n) {
  if (n < 64 * 1024)
    std::memcpy(dst, src, n);
  else
    StreamingCopy(dst, src, n);
}

}  // namespace

void ChooseCopyRoutine(Driver& d) {
  unsigned a = 0, b = 0, c = 0, dx = 0;
  char vendor[13] = {};
  if (__get_cpuid(0, &a, &b, &c, &dx)) {
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &dx, 4);
    std::memcpy(vendor + 8, &c, 4);
  }
  if (std::strcmp(vendor, "GenuineIntel") == 0) {
    d.fastCopy = StreamingCopy;
    d.copyName = "Intel";
    d.Log(kLogInfo, "TARVOD: TAVVODSetUpFastMemCopy(): Intel CPU memcpy selected\n");
  } else if (std::strcmp(vendor, "AuthenticAMD") == 0) {
    d.fastCopy = BlockCopy;
    d.copyName = "AMD";
    d.Log(kLogInfo, "TARVOD: TAVVODSetUpFastMemCopy(): AMD CPU memcpy selected\n");
  } else {
    d.fastCopy = PlainCopy;
    d.copyName = "Neutral";
    d.Log(kLogInfo, "TARVOD: TAVVODSetUpFastMemCopy(): Neutral CPU memcpy selected\n");
  }
}

}  // namespace vexa::tarvod
