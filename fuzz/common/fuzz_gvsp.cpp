// Stream packets as a camera may send them, through the capture engine: a stream
// configured for one camera with buffers allocated to their exact size (so any write
// outside one is caught), fed a sequence of GVSP packets with the clock moving
// between them, and every finished image checked against its buffer.
//
// Input: byte 0 picks the packet size, byte 1 the buffer size; then records of
// [length high, length low, clock step, GVSP bytes...].
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine_world.h"
#include "fuzz_check.h"
#include "stream_config.h"
#include "vexa/common/gvsp.h"
#include "vexa/common/netframe.h"
#include "vexa/common/tarvo_records.h"
#include "vexa/tarvo/tarvo.h"

namespace vc = vexa::common;

namespace {

using vexa::fuzz::kCamera;
using vexa::fuzz::kHost;
using vexa::fuzz::kPort;
using vexa::fuzz::W;
constexpr int kBuffers = 2;

// The header parsers on the raw bytes.
void ParseAlone(const uint8_t* data, size_t size) {
  vc::GvspPacketView v;
  if (vc::ParseGvspPacket(data, size, &v) != vc::ParseStatus::kOk) return;
  CheckInside(data, size, v.data, v.data_len);
  if (v.packet_id > vc::GVSP_MAX_PACKET_ID) __builtin_trap();
  vc::ImageLeaderInfo l;
  if (vc::ParseImageLeader(v, &l) == vc::ParseStatus::kOk) {
    volatile uint64_t bytes = vc::ImageBytes(l.size_x, l.size_y, l.pixel_format);
    (void)bytes;
  }
  vc::ImageTrailerInfo t;
  (void)vc::ParseImageTrailer(v, &t);
}

// Takes every ready image, checks what it reports against its buffer and hands the buffer back.
void Drain(TARVO_HANDLE h, const std::vector<std::unique_ptr<uint8_t[]>>& mem, uint32_t bufferSize) {
  uintptr_t address = 0;
  uint32_t status = 0;
  TARVO_IMAGE_INFO info;
  while (TARVOGetImage(h, 0, &address, &status, &info) == 1) {
    bool ours = false;
    for (const auto& m : mem) ours |= reinterpret_cast<uintptr_t>(m.get()) == address;
    if (!ours || status > TARVO_IMAGE_INCOMPLETE) __builtin_trap();
    if ((info.PayloadType >> 32) > bufferSize) __builtin_trap();  // more stored than the buffer holds
    TARVOFreeBuffer(h, address);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseAlone(data, size);
  vexa::fuzz::EngineWorld& w = W();
  if (size < 2) return 0;
  const uint32_t packetSize = 64 + uint32_t{data[0]} * 32;  // SCPS from 64 to 8224
  const uint32_t bufferSize = 1 + uint32_t{data[1]} * 97;
  data += 2;
  size -= 2;

  TARVO_STREAM_CONFIG c = vexa::test::MakeStreamConfig(kCamera, kHost, kPort, packetSize, nullptr, 20, 10, true);
  TARVO_HANDLE h = 0;
  if (TARVOOpenStream(&c, &h) != 1) __builtin_trap();
  std::vector<std::unique_ptr<uint8_t[]>> mem;
  for (int i = 0; i < kBuffers; ++i) {
    mem.emplace_back(new uint8_t[bufferSize]);
    TARVOPutBuffer(h, mem.back().get(), bufferSize);
  }

  vc::UdpFrameAddresses a;
  a.src_ip = kCamera;
  a.dst_ip = kHost;
  a.src_port = 0x5A4E;
  a.dst_port = kPort;
  std::vector<uint8_t> frame(9100);
  uint16_t ident = 0;
  while (size >= 3) {
    size_t n = (size_t{data[0]} << 8 | data[1]) % 9000;
    const uint8_t step = data[2];
    data += 3;
    size -= 3;
    if (n > size) n = size;
    const size_t len = vc::BuildUdpFrame(frame.data(), frame.size(), a, ident++, data, n);
    if (len) w.link->Inject(frame.data(), static_cast<uint32_t>(len));
    data += n;
    size -= n;
    if (step & 0x80) w.queue->Advance(step & 0x7F);  // the image timers may fire
    if (step & 0x40) Drain(h, mem, bufferSize);
  }
  w.queue->Advance(200);  // every open image closes
  Drain(h, mem, bufferSize);
  TARVOCloseStream(h);
  return 0;
}
