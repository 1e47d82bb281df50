// Ethernet frames as an adapter hands them to the raw-frame IP stack: ARP, IPv4
// and UDP of any shape, then reads of the queued datagrams with varied buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "control/CommSettings.h"
#include "frame_manager.h"
#include "vexa/common/byteorder.h"

namespace vc = vexa::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Reads take what is queued and never wait.
  static vexa::ScopedCommSettings noWaiting(0, 3);
  vexa::test::FrameManager nic;
  // Sockets on the ports the input is most likely to name.
  const uint16_t ports[] = {3956, 4212, 12221, 0x0000, 0xFFFF};
  uint8_t sockets[5];
  for (int i = 0; i < 5; ++i) sockets[i] = nic.OpenSS(vc::HostToNet16(ports[i]), false);
  // The input is a run of frames, each preceded by a 2-byte length.
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = vc::LoadBE16(data + at);
    at += 2;
    if (n > size - at) n = size - at;
    std::vector<uint8_t> frame(data + at, data + at + n);
    at += n;
    nic.ParseMACLayer(frame.data(), static_cast<uint16_t>(frame.size()));
  }
  for (const auto& f : nic.sent)
    if (f.size() != 56) __builtin_trap();  // only ARP replies go out
  for (int i = 0; i < 5; ++i) {
    for (uint16_t offer : {uint16_t{0}, uint16_t{3}, uint16_t{64}, uint16_t{2000}}) {
      if (!nic.IsDataAvailable(sockets[i])) break;
      std::vector<uint8_t> buf(offer + 1u, 0xCC);
      uint16_t len = offer;
      uint16_t got = nic.RecvSS(sockets[i], buf.data(), &len, nullptr, nullptr, nullptr);
      if (got > offer || len > offer || buf[offer] != 0xCC) __builtin_trap();
    }
  }
  return 0;
}
