// The chunk data the simulator appends to an image, read back from its end the way
// a receiver walks GigE Vision chunk data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chunks.h"
#include "vexa/common/byteorder.h"

namespace vexa::sim::test {
namespace {

using vexa::common::LoadBE32;

struct Chunk {
  uint32_t id, length;
  std::vector<uint8_t> data;
};

// Walks tags backwards from the end; stops at the image's chunk.
std::vector<Chunk> ReadBackwards(const std::vector<uint8_t>& tail, uint64_t* image_length) {
  std::vector<Chunk> chunks;
  size_t end = tail.size();
  while (end >= kChunkTagBytes) {
    const uint32_t id = LoadBE32(tail.data() + end - 8), length = LoadBE32(tail.data() + end - 4);
    end -= kChunkTagBytes;
    if (id == kImageChunkId) {
      *image_length = length;
      // The image's tag must be the first bytes of the tail.
      EXPECT_EQ(end, 0u) << "the image's tag comes first";
      break;
    }
    if (length > end) {
      ADD_FAILURE() << "chunk " << std::hex << id << " longer than what precedes it";
      break;
    }
    chunks.insert(chunks.begin(), Chunk{id, length, {tail.begin() + (end - length), tail.begin() + end}});
    end -= length;
  }
  return chunks;
}

TEST(SimChunks, TailReadsBackAsTaggedValues) {
  ChunkSettings s;
  s.active = true;
  s.enabled[kChunkTimestamp] = true;
  s.enabled[kChunkHeight] = true;
  s.enabled[kChunkExposureTime] = true;
  FrameFacts f;
  f.timestamp = 0x0102030405060708ull;
  f.width = 640;
  f.height = 480;
  f.exposure_time_us = 2500.5;
  const uint32_t total = ChunkTailBytes(s);
  // 52 bytes: the image tag alone, then data plus tag for an 8-byte timestamp, a 4-byte height and
  // an 8-byte exposure.
  EXPECT_EQ(total, 8u + (8 + 8) + (4 + 8) + (8 + 8));
  // Sixteen extra bytes of 0xEE show whether the writer goes past the length it reports.
  std::vector<uint8_t> tail(total + 16, 0xEE);
  ASSERT_EQ(WriteChunkTail(s, f, 307200, tail.data(), tail.size()), total);
  EXPECT_EQ(tail[total], 0xEE) << "wrote past its length";
  tail.resize(total);

  uint64_t image = 0;
  auto chunks = ReadBackwards(tail, &image);
  EXPECT_EQ(image, 307200u);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].id, kChunks[kChunkTimestamp].id);
  EXPECT_EQ(chunks[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(chunks[1].id, kChunks[kChunkHeight].id);
  ASSERT_EQ(chunks[1].length, 4u);
  EXPECT_EQ(LoadBE32(chunks[1].data.data()), 480u);
  EXPECT_EQ(chunks[2].id, kChunks[kChunkExposureTime].id);
  ASSERT_EQ(chunks[2].length, 8u);
  // Reassembles the double's bit pattern from the two big-endian halves.
  const uint64_t bits = uint64_t{LoadBE32(chunks[2].data.data())} << 32 | LoadBE32(chunks[2].data.data() + 4);
  double exposure;
  std::memcpy(&exposure, &bits, 8);
  EXPECT_EQ(exposure, 2500.5);
}

TEST(SimChunks, NothingWithoutChunkModeOrRoom) {
  ChunkSettings s;
  s.enabled.fill(true);
  FrameFacts f;
  std::vector<uint8_t> tail(256);
  // Default settings have chunk mode off, so nothing is written even with every chunk enabled.
  EXPECT_EQ(ChunkTailBytes(s), 0u) << "chunk mode off";
  EXPECT_EQ(WriteChunkTail(s, f, 100, tail.data(), tail.size()), 0u);
  s.active = true;
  EXPECT_EQ(WriteChunkTail(s, f, 100, tail.data(), ChunkTailBytes(s) - 1), 0u) << "one byte short";
  // An image length of 2^33 does not fit the tag's 32-bit length, so nothing is written.
  EXPECT_EQ(WriteChunkTail(s, f, uint64_t{1} << 33, tail.data(), tail.size()), 0u) << "image beyond a 32-bit length";
  s.enabled.fill(false);
  EXPECT_EQ(ChunkTailBytes(s), kChunkTagBytes) << "the image's own tag alone";
}

}  // namespace
}  // namespace vexa::sim::test
