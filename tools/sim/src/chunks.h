// Chunk data of the simulated camera: which chunks the client switched on
// (ChunkModeActive, ChunkSelector, ChunkEnable) and their values for one frame.
//
// While chunk mode is active a frame's payload is laid out as GigE Vision chunk
// data, read from its end backwards: every chunk is its data followed by an 8-byte
// tag, the chunk id then the data length, both big-endian:
//
//     image | tag(kImageChunkId, image bytes) | value 1 | tag 1 | value 2 | tag 2 ...
//
// The values come in the order of kChunks; every value is big-endian, as the
// description file's chunk nodes (on ports with these ChunkIDs) read them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "vexa/sim/camera.h"

namespace vexa::sim {

enum ChunkIndex : uint32_t { kChunkTimestamp, kChunkWidth, kChunkHeight, kChunkExposureTime, kChunkCount };

struct ChunkInfo {
  const char* name;  // ChunkSelector entry; the value's feature is "Chunk" + name
  uint32_t id;       // ChunkID of the chunk in the payload and the description file
  uint32_t length;   // bytes of the value
};

// ChunkSelector values are the indices into this table.
inline constexpr std::array<ChunkInfo, kChunkCount> kChunks{{
    {"Timestamp", 0x56580001, 8},     // device timestamp of the frame, unsigned
    {"Width", 0x56580002, 4},         // image width, unsigned
    {"Height", 0x56580003, 4},        // image height, unsigned
    {"ExposureTime", 0x56580004, 8},  // exposure in microseconds, IEEE 754 double
}};
inline constexpr uint32_t kImageChunkId = 0x56580000;
inline constexpr size_t kChunkTagBytes = 8;

// The client's chunk settings.
struct ChunkSettings {
  bool active = false;                      // ChunkModeActive
  std::array<bool, kChunkCount> enabled{};  // ChunkEnable of each ChunkSelector entry
  bool On(ChunkIndex i) const { return active && enabled[i]; }
};

// One chunk of one frame: the bytes that go before its tag.
struct ChunkValue {
  uint32_t id = 0;
  uint32_t length = 0;
  std::array<uint8_t, 8> data{};  // the first `length` bytes are the value
};

// What a frame's chunks report.
struct FrameFacts {
  uint64_t timestamp = 0;  // device ticks
  uint32_t width = 0, height = 0;
  double exposure_time_us = 0;
};

// The chunks that are on, in kChunks order, with this frame's values; returns their count.
size_t FrameChunks(const ChunkSettings& settings, const FrameFacts& frame, ChunkValue (&out)[kChunkCount]);

// Bytes the chunk layout adds after the image (the image's tag, and each chunk that
// is on with its tag); 0 while chunk mode is off.
uint32_t ChunkTailBytes(const ChunkSettings& settings);

// Writes the tail (as laid out above) for an image of `image_bytes` into out[0..cap);
// returns the bytes written, 0 when cap is too small.
size_t WriteChunkTail(const ChunkSettings& settings, const FrameFacts& frame, uint64_t image_bytes, uint8_t* out,
                      size_t cap);

// What one block carries: with chunk mode on, the image and the client's chunks;
// with it off, what a camera set to always send chunks sends (its chunks from the
// behaviour's enable mask), else the plain image.
struct BlockLayout {
  ChunkPayload payload = ChunkPayload::kOff;
  ChunkSettings chunks;
};
BlockLayout LayoutOfBlock(const ChunkSettings& client, const StreamBehaviour& behaviour);

// Bytes of a block's payload for an image of image_bytes: what PayloadSize reports
// and what the stream sends.
uint64_t BlockPayloadBytes(const BlockLayout& layout, uint64_t image_bytes);

}  // namespace vexa::sim
