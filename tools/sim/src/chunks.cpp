// Values and layout of the simulator's chunk data.
#include "chunks.h"

#include <cstring>

#include "vexa/common/byteorder.h"

namespace vexa::sim {

using namespace vexa::common;

// Fills out from index 0 with only the chunks that settings.On accepts, so the array is packed and
// keeps kChunks order; with chunk mode inactive nothing passes and 0 is returned. For example,
// Width and Height on gives out[0] = Width, out[1] = Height, and a return of 2.
size_t FrameChunks(const ChunkSettings& settings, const FrameFacts& frame, ChunkValue (&out)[kChunkCount]) {
  size_t n = 0;
  for (uint32_t i = 0; i < kChunkCount; ++i) {
    if (!settings.On(static_cast<ChunkIndex>(i))) continue;
    ChunkValue& v = out[n++];
    // Clearing first zeroes the unused bytes of data, such as the last 4 of a Width value.
    v = ChunkValue{};
    v.id = kChunks[i].id;
    v.length = kChunks[i].length;
    switch (i) {
      case kChunkTimestamp:
        // The high word goes first, so the 8 bytes form one big-endian 64-bit tick count.
        StoreBE32(v.data.data(), static_cast<uint32_t>(frame.timestamp >> 32));
        StoreBE32(v.data.data() + 4, static_cast<uint32_t>(frame.timestamp));
        break;
      case kChunkWidth:
        StoreBE32(v.data.data(), frame.width);
        break;
      case kChunkHeight:
        StoreBE32(v.data.data(), frame.height);
        break;
      case kChunkExposureTime: {
        uint64_t bits;
        // The double's bit pattern is copied, not converted, so the chunk carries its IEEE 754
        // encoding.
        std::memcpy(&bits, &frame.exposure_time_us, 8);
        StoreBE32(v.data.data(), static_cast<uint32_t>(bits >> 32));
        StoreBE32(v.data.data() + 4, static_cast<uint32_t>(bits));
        break;
      }
      default:
        break;
    }
  }
  return n;
}

// Counts the image tag once, plus each enabled chunk's value and its tag. For example, Timestamp
// and Width on give 8 + (8 + 8) + (4 + 8) = 36.
uint32_t ChunkTailBytes(const ChunkSettings& settings) {
  if (!settings.active) return 0;
  uint32_t bytes = kChunkTagBytes;
  for (uint32_t i = 0; i < kChunkCount; ++i)
    if (settings.enabled[i]) bytes += kChunks[i].length + kChunkTagBytes;
  return bytes;
}

size_t WriteChunkTail(const ChunkSettings& settings, const FrameFacts& frame, uint64_t image_bytes, uint8_t* out,
                      size_t cap) {
  size_t total = ChunkTailBytes(settings);
  if (total == 0 || cap < total) return 0;
  // A chunk length field is 32 bits; images beyond it cannot be chunked.
  if (image_bytes > UINT32_MAX) return 0;
  StoreBE32(out, kImageChunkId);
  StoreBE32(out + 4, static_cast<uint32_t>(image_bytes));
  size_t at = kChunkTagBytes;
  ChunkValue values[kChunkCount];
  size_t n = FrameChunks(settings, frame, values);
  // Each value goes before its own tag; at ends equal to total, since both walk the same set of
  // chunks with active true.
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(out + at, values[i].data.data(), values[i].length);
    at += values[i].length;
    StoreBE32(out + at, values[i].id);
    StoreBE32(out + at + 4, values[i].length);
    at += kChunkTagBytes;
  }
  return at;
}

// The client's chunk mode wins. Otherwise a behaviour that always sends chunks turns chunk mode
// on, with bit i of chunk_enable enabling chunk i (mask 0b0110 gives Width and Height). Otherwise
// the block is the plain image.
BlockLayout LayoutOfBlock(const ChunkSettings& client, const StreamBehaviour& behaviour) {
  BlockLayout l;
  l.chunks = client;
  if (client.active) {
    l.payload = ChunkPayload::kImage;
  } else if (behaviour.chunks != ChunkPayload::kOff) {
    l.payload = behaviour.chunks;
    l.chunks.active = true;
    for (uint32_t i = 0; i < kChunkCount; ++i) l.chunks.enabled[i] = (behaviour.chunk_enable >> i) & 1;
  }
  return l;
}

uint64_t BlockPayloadBytes(const BlockLayout& layout, uint64_t image_bytes) {
  switch (layout.payload) {
    case ChunkPayload::kImage:
      return image_bytes + ChunkTailBytes(layout.chunks);
    case ChunkPayload::kData:  // the chunks alone, without the image's tag
      // LayoutOfBlock sets chunks.active for this case, so the tail is at least 8 and the
      // subtraction cannot go below zero.
      return ChunkTailBytes(layout.chunks) - kChunkTagBytes;
    case ChunkPayload::kOff:
      break;
  }
  return image_bytes;
}

}  // namespace vexa::sim
