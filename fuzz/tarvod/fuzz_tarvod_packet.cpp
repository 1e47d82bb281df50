// Fuzzes the capture engine's receive path: each input opens a stream with a
// packet size and buffer sizes taken from its first bytes, hands over buffers
// allocated to their exact size (so any write outside one is caught), then plays
// records: a GVSP packet behind valid stream headers, a raw frame, a clock step,
// or taking and returning the images that are ready.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine_world.h"
#include "stream_config.h"
#include "vexa/common/gvcp.h"
#include "vexa/common/netframe.h"
#include "vexa/common/tarvo_records.h"
#include "vexa/platform/deviceio.h"

namespace vc = vexa::common;
namespace vp = vexa::platform;

namespace {

using vexa::fuzz::kCamera;
using vexa::fuzz::kHost;
using vexa::fuzz::kPort;
using vexa::fuzz::W;

bool Ioctl(vp::HANDLE h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
           vp::OVERLAPPED* ov) {
  return vp::DeviceIoControl(h, code, in, inLen, out, outLen, nullptr, ov);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::fuzz::EngineWorld& w = W();
  if (size < 4) return 0;
  const uint32_t frameSize = 51 + (uint32_t{data[0]} << 8 | data[1]) % 9000;
  const int buffers = 1 + data[2] % 3;
  const uint32_t bufferSize = 1 + static_cast<uint32_t>(data[3]) * 61;
  data += 4;
  size -= 4;

  vp::HANDLE h = vp::CreateFileA(TARVOD_DEVICE_NAME, vp::SYNCHRONIZE, 3, nullptr, vp::OPEN_EXISTING,
                                 vp::FILE_FLAG_OVERLAPPED, nullptr);
  if (h == vp::INVALID_HANDLE_VALUE) __builtin_trap();
  TARVO_STREAM_CONFIG c = vexa::test::MakeStreamConfig(kCamera, kHost, kPort, frameSize - 14, nullptr, 20, 10, true);
  vp::OVERLAPPED cfg;
  Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0, &cfg);

  std::vector<std::unique_ptr<uint8_t[]>> mem;
  std::vector<std::unique_ptr<vp::OVERLAPPED>> puts;
  for (int i = 0; i < buffers; ++i) {
    mem.emplace_back(new uint8_t[bufferSize]);
    puts.emplace_back(new vp::OVERLAPPED);
    Ioctl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, mem.back().get(), bufferSize, puts.back().get());
  }
  std::vector<std::unique_ptr<vp::OVERLAPPED>> gets;
  std::vector<std::unique_ptr<TARVO_IMAGE_RESULT>> results;

  uint8_t frame[9100];
  while (size >= 3) {
    const uint8_t op = data[0] % 4;
    size_t n = (size_t{data[1]} << 8 | data[2]) % 9000;
    data += 3;
    size -= 3;
    if (n > size) n = size;
    switch (op) {
      case 0: {  // a GVSP packet of the stream
        vc::UdpFrameAddresses a;
        a.src_ip = kCamera;
        a.dst_ip = kHost;
        a.src_port = htons(20202);
        a.dst_port = kPort;
        size_t len = vc::BuildUdpFrame(frame, sizeof frame, a, 1, data, n);
        if (len) w.link->Inject(frame, static_cast<uint32_t>(len));
        break;
      }
      case 1:  // any frame at all
        std::memcpy(frame, data, n);
        w.link->Inject(frame, static_cast<uint32_t>(n));
        break;
      case 2:
        w.queue->Advance(n ? data[0] : 1);
        break;
      case 3: {  // take what is ready and give it back
        auto r = std::make_unique<TARVO_IMAGE_RESULT>();
        auto ov = std::make_unique<vp::OVERLAPPED>();
        Ioctl(h, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, r.get(), sizeof *r, ov.get());
        if (vp::HasOverlappedIoCompleted(ov.get()) && ov->Internal == 0) {
          uintptr_t addr = r->BufferAddress;
          vp::OVERLAPPED fb;
          Ioctl(h, IOCTL_TARVOD_FREE_BUFFER, &addr, sizeof addr, nullptr, 0, &fb);
        }
        gets.push_back(std::move(ov));
        results.push_back(std::move(r));
        break;
      }
    }
    data += n;
    size -= n;
  }
  w.queue->Advance(100);
  vp::CloseHandle(h);  // completes every request, so the records and buffers can go
  for (auto& p : puts)
    if (!vp::HasOverlappedIoCompleted(p.get())) __builtin_trap();
  for (auto& g : gets)
    if (!vp::HasOverlappedIoCompleted(g.get())) __builtin_trap();
  return 0;
}
