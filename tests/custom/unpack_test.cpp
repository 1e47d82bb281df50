// Mono12Packed unpacking: the format itself, the output size rules, and the
// vector variants against the scalar reference at every length and alignment,
// with the buffers' ends against inaccessible pages.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "control/CustomFeature.h"
#include "guarded_buffer.h"
#include "vexa/gentl.h"

using namespace CustomFeatures;
using vexa::test::GuardedBuffer;

namespace {

// Packs 12-bit values the way the cameras send them; an odd last pixel keeps its two bytes.
std::vector<uint8_t> Pack(const std::vector<uint16_t>& px) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < px.size(); i += 2) {
    uint16_t p0 = px[i], p1 = i + 1 < px.size() ? px[i + 1] : 0;
    out.push_back(static_cast<uint8_t>(p0 >> 4));
    out.push_back(static_cast<uint8_t>((p0 & 0xF) | ((p1 & 0xF) << 4)));
    if (i + 1 < px.size()) out.push_back(static_cast<uint8_t>(p1 >> 4));
  }
  return out;
}

std::vector<uint16_t> Pixels(const uint8_t* bytes, size_t count) {
  std::vector<uint16_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return v;
}

GC_ERROR UnpackQuery(const void* src, uint32_t len, void* out, uint32_t* size) {
  CF_QUERY_UNPACK_MONO12_PACKED q{CF_UNPACK_MONO12_PACKED, reinterpret_cast<uintptr_t>(src), len};
  return DevQueryCustomFeature(nullptr, &q, sizeof q, out, size);
}

struct Variant {
  const char* name;
  UnpackFn fn;
};
std::vector<Variant> Variants() {
  std::vector<Variant> v{{"dispatch", &UnpackMono12Packed}};
  if (UnpackFn f = UnpackMono12PackedSsse3()) v.push_back({"ssse3", f});
  if (UnpackFn f = UnpackMono12PackedAvx2()) v.push_back({"avx2", f});
  return v;
}

}  // namespace

TEST(Unpack12, KnownBytes) {
  struct Case {
    std::vector<uint8_t> src;
    std::vector<uint16_t> pixels;
  } cases[] = {
      {{}, {}},
      {{0xAB}, {}},  // half a pixel: nothing to deliver
      {{0xAB, 0xCD}, {0xABD}},
      {{0xAB, 0xCD, 0xEF}, {0xABD, 0xEFC}},
      {{0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}, {0xFFF, 0xFFF, 0, 0}},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78},
       {0x124, 0x563, 0x78A, 0xBC9, 0xDE0, 0x12F, 0x346, 0x785}},
  };
  for (const auto& c : cases) {
    for (const auto& v : Variants()) {
      std::vector<uint8_t> out(c.pixels.size() * 2 + 4, 0xEE);
      v.fn(c.src.data(), c.src.size(), out.data());
      EXPECT_EQ(Pixels(out.data(), c.pixels.size()), c.pixels) << v.name << " length " << c.src.size();
      for (size_t i = c.pixels.size() * 2; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << v.name << " wrote past";
    }
  }
}

TEST(Unpack12, TwelveBytesGiveEightPixels) {
  uint8_t src[12];
  for (int i = 0; i < 12; ++i) src[i] = static_cast<uint8_t>(i * 17 + 3);
  uint8_t out[16];
  uint32_t size = sizeof out;
  ASSERT_EQ(UnpackQuery(src, sizeof src, out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 16u);
}

TEST(Unpack12, OddPixelCountsRoundTrip) {
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 67; ++n) {
    std::vector<uint16_t> px(n);
    for (auto& p : px) p = static_cast<uint16_t>(rng() & 0xFFF);
    std::vector<uint8_t> src = Pack(px);
    ASSERT_EQ(Mono12PackedPixels(src.size()), n);
    std::vector<uint8_t> out(2 * n);
    uint32_t size = static_cast<uint32_t>(out.size());
    ASSERT_EQ(UnpackQuery(src.data(), static_cast<uint32_t>(src.size()), out.data(), &size), GC_ERR_SUCCESS) << n;
    EXPECT_EQ(size, 2 * n);
    EXPECT_EQ(Pixels(out.data(), n), px) << n << " pixels";
  }
}

TEST(Unpack12, OutputSizeRules) {
  uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // 5 whole pixels, 10 bytes
  struct Case {
    bool withOut;
    uint32_t size;
    GC_ERROR result;
    uint32_t sizeAfter;
  } cases[] = {
      {true, 10, GC_ERR_SUCCESS, 10},
      {true, 64, GC_ERR_SUCCESS, 10},  // the bytes written, not the room given
      {true, 9, GC_ERR_INVALID_BUFFER_SIZE, 10},
      {true, 0, GC_ERR_INVALID_BUFFER_SIZE, 10},
      {false, 0, GC_ERR_INVALID_BUFFER_SIZE, 10},  // asking for the size
      {false, 10, GC_ERR_SUCCESS, 10},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(64, 0xEE);
    uint32_t size = c.size;
    EXPECT_EQ(UnpackQuery(src, sizeof src, c.withOut ? out.data() : nullptr, &size), c.result) << c.size;
    EXPECT_EQ(size, c.sizeAfter);
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE)) << "a refused call writes nothing";
    }
  }
  uint32_t size = 16;
  uint8_t out[16];
  EXPECT_EQ(UnpackQuery(nullptr, 12, out, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(UnpackQuery(nullptr, 0, out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(UnpackQuery(src, sizeof src, out, nullptr), GC_ERR_INVALID_BUFFER_SIZE) << "no size pointer counts as 0";
  EXPECT_EQ(CFUnpackMono12Packed(src, sizeof src, out, nullptr), GC_ERR_INVALID_PARAMETER);
}

// Random packed bytes and what the reference makes of them.
struct Sample {
  std::vector<uint8_t> src, expected;
  Sample(size_t len, std::mt19937& rng) : src(len), expected(Mono12PackedPixels(len) * 2) {
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    UnpackMono12PackedScalar(src.data(), len, expected.data());
  }
};

// Both buffers end right before an inaccessible page: one byte too far faults.
static testing::AssertionResult AgainstGuardPages(const Variant& v, const Sample& x) {
  GuardedBuffer in(x.src.size()), out(x.expected.size());
  if (!x.src.empty()) std::memcpy(in.data(), x.src.data(), x.src.size());
  v.fn(in.data(), x.src.size(), out.data());
  if (!x.expected.empty() && std::memcmp(out.data(), x.expected.data(), x.expected.size()) != 0)
    return testing::AssertionFailure() << v.name << " differs, length " << x.src.size();
  return testing::AssertionSuccess();
}

// The source at an offset in a buffer that ends with it (the address sanitizer
// sees over-reads); the output at an offset from a 64-byte boundary, with guard
// bytes around it.
static testing::AssertionResult Placed(const Variant& v, const Sample& x, size_t srcOffset, size_t outOffset) {
  size_t len = x.src.size();
  std::vector<uint8_t> inBuf(srcOffset + len);
  if (len) std::memcpy(inBuf.data() + srcOffset, x.src.data(), len);
  std::vector<uint8_t> outBuf(x.expected.size() + 64 + outOffset + 32, 0xEE);
  uint8_t* o = outBuf.data() + (64 - reinterpret_cast<uintptr_t>(outBuf.data()) % 64) % 64 + outOffset;
  v.fn(inBuf.data() + srcOffset, len, o);
  auto where = [&] {
    return testing::AssertionFailure() << v.name << " length " << len << " offsets " << srcOffset << "/" << outOffset;
  };
  if (!x.expected.empty() && std::memcmp(o, x.expected.data(), x.expected.size()) != 0) return where() << ": differs";
  for (uint8_t* g = outBuf.data(); g < o; ++g)
    if (*g != 0xEE) return where() << ": wrote before the output";
  for (uint8_t* g = o + x.expected.size(); g < outBuf.data() + outBuf.size(); ++g)
    if (*g != 0xEE) return where() << ": wrote past the output";
  return testing::AssertionSuccess();
}

TEST(Unpack12, VectorVariantsMatchTheReferenceAtEveryLengthAndAlignment) {
  std::mt19937 rng(12);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 260; ++n) lengths.push_back(n);
  for (size_t n : {1021u, 1024u, 4095u, 4096u, 12288u, 12290u, 99999u}) lengths.push_back(n);
  for (size_t len : lengths) {
    Sample x(len, rng);
    for (const auto& v : Variants()) {
      ASSERT_TRUE(AgainstGuardPages(v, x));
      for (size_t so = 0; so < 4; ++so)
        for (size_t oo = 0; oo < 4; ++oo) ASSERT_TRUE(Placed(v, x, so, oo));
    }
  }
}

// Whole frames take the cache-bypassing stores when the output allows them; the
// head before the alignment point and the tail after the last step still count.
TEST(Unpack12, LargeFramesMatchTheReference) {
  std::mt19937 rng(2048);
  for (size_t len : {size_t{786432}, size_t{786432 + 47}, size_t{1536 * 1024 + 2}}) {
    Sample x(len, rng);
    for (const auto& v : Variants()) {
      ASSERT_TRUE(AgainstGuardPages(v, x));
      for (size_t oo : {0u, 1u, 4u, 20u, 32u}) ASSERT_TRUE(Placed(v, x, 0, oo));
    }
  }
}
