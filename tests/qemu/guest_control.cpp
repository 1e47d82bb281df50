// Guest side of the engine test: the NIC engine runs the emulated 82540EM, GVCP
// goes through the user library's sockets (a discovery broadcast finds the
// simulated camera on the host end of the TAP link, registers are read and
// written), then images stream into an engine stream, each checked byte for byte
// against the simulator's pattern; the camera loses packets, so some arrive only
// as resends. Prints the CPU time per received frame. Exit 0 on success.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vexa/common/bootstrap.h"
#include "vexa/common/gvcp.h"
#include "vexa/common/netframe.h"
#include "vexa/sim/pattern.h"
#include "vexa/zephra/hw_pci.h"
#include "vexa/zephra/zephra.h"
#include "vexa/zephraif/zephraif.h"

using namespace vexa::common;

#define CHECK(cond, ...)                                      \
  do {                                                        \
    if (!(cond)) {                                            \
      std::printf("guest_control: FAIL: ");                   \
      std::printf(__VA_ARGS__);                               \
      std::printf(" (last error %u)\n", ZPAPIGetLastError()); \
      std::exit(1);                                           \
    }                                                         \
  } while (0)

namespace {

// Sends a command to `dst` (the engine sends to the MAC given, it resolves
// nothing) and takes the first answer with its request id (a few tries); the
// sender goes to *from.
size_t Transact(ZPAPI_SOCKET* s, const ZP_ENDPOINT& dst, const uint8_t* cmd, size_t n, uint16_t id, uint8_t* ack,
                size_t cap, ZP_ENDPOINT* from) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    CHECK(ZPAPISendData(s, 0, &dst, cmd, static_cast<uint32_t>(n)) == 1, "send");
    for (int polls = 0; polls < 50; ++polls) {
      uint32_t len = 0;
      if (ZPAPIReceiveData(s, 0, from, ack, &len) == 1) {  // capacity 0: is one waiting?
        len = static_cast<uint32_t>(cap);
        CHECK(ZPAPIReceiveData(s, 0, from, ack, &len) == 1, "receive");
        GvcpAckView v;
        if (ParseGvcpAck(ack, len, &v) == ParseStatus::kOk && v.ack_id == id) return len;
        continue;
      }
      struct timespec t {
        0, 20 * 1000 * 1000
      };
      nanosleep(&t, nullptr);
    }
  }
  return 0;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s uio|vfio PCI_ADDRESS\n", argv[0]);
    return 2;
  }
  // The adapter zephrasetup handed to the mode's driver is found and started.
  std::vector<std::string> errors;
  CHECK(vexa::zephra::StartBoundAdapters({}, &errors) == 1, "engine did not start on %s: %s", argv[2],
        errors.empty() ? "not found" : errors.front().c_str());
  vexa::zephra::Adapter* adapter = vexa::zephra::FindAdapter(0);
  CHECK(adapter != nullptr, "no adapter 0");

  ZP_ADAPTER_CONFIG config{2048, 256};
  ZPAPI_ADAPTER a = ZPAPIOpenAdapter(static_cast<uint32_t>(vexa::zephra::AdapterNumber(adapter)), &config);
  CHECK(a != nullptr, "ZPAPIOpenAdapter");
  ZP_ENDPOINT own{};
  own.Address = inet_addr("169.254.99.99");
  own.Port = htons(4212);
  ZPAPI_SOCKET* s = ZPAPIOpenSocket(a, &own);
  CHECK(s != nullptr, "ZPAPIOpenSocket");

  uint8_t cmd[64], ack[1024];
  size_t n = BuildDiscoveryCmd(cmd, sizeof cmd, 1, GVCP_FLAG_ACK_REQUIRED);
  ZP_ENDPOINT all{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu, htons(GVCP_PORT)}, camera{};
  size_t len = Transact(s, all, cmd, n, 1, ack, sizeof ack, &camera);
  if (len == 0) {
    const auto st = vexa::zephra::GetAdapterStats(adapter);
    CHECK(false, "no discovery answer (frames received %llu, sent %llu, refused %llu)",
          static_cast<unsigned long long>(st.framesReceived), static_cast<unsigned long long>(st.framesSent),
          static_cast<unsigned long long>(st.sendRefused));
  }
  GvcpAckView v;
  DISCOVERY_ACK d{};
  CHECK(ParseGvcpAck(ack, len, &v) == ParseStatus::kOk && ParseDiscoveryAck(v, &d) == ParseStatus::kOk,
        "bad discovery answer");
  in_addr ip{};
  ip.s_addr = d.current_ip;
  std::printf("guest_control: found '%.32s' '%.32s' at %s, answering from %02x:%02x:%02x:%02x:%02x:%02x\n",
              d.manufacturer_name, d.model_name, inet_ntoa(ip), camera.Mac[0], camera.Mac[1], camera.Mac[2],
              camera.Mac[3], camera.Mac[4], camera.Mac[5]);
  CHECK(std::strncmp(d.model_name, "vexa-sim", 8) == 0, "not the simulated camera");

  const uint32_t width = 0xA000;  // the simulator's Width register
  n = BuildReadRegCmd(cmd, sizeof cmd, 2, &width, 1);
  ZP_ENDPOINT from{};
  len = Transact(s, camera, cmd, n, 2, ack, sizeof ack, &from);
  // The engine counts Ethernet padding into the payload: the ack's own length field decides.
  CHECK(len >= GVCP_HEADER_SIZE + 4 && ParseGvcpAck(ack, len, &v) == ParseStatus::kOk && v.status == 0 && v.length == 4,
        "no register answer (%zu bytes, status %#x)", len, v.status);
  const uint32_t value = LoadBE32(v.payload);
  std::printf("guest_control: Width = %u\n", value);
  CHECK(value == 640, "unexpected Width");

  // Stream channel 0 to the engine's stream: 320 x 240 Mono8, 1500-byte packets.
  vexa::sim::PatternGeometry g;
  g.width = 320;
  g.height = 240;
  g.pixel_format = 0x01080001;
  const uint16_t hostPort = 12221;
  uint16_t id = 3;
  auto write = [&](uint32_t address, uint32_t value) {
    const size_t k = BuildWriteRegCmd(cmd, sizeof cmd, id, &address, &value, 1);
    const size_t got = Transact(s, camera, cmd, k, id, ack, sizeof ack, &from);
    CHECK(got >= GVCP_HEADER_SIZE && ParseGvcpAck(ack, got, &v) == ParseStatus::kOk && v.status == 0,
          "write of %#x refused", address);
    ++id;
  };
  write(0xA000, g.width);
  write(0xA004, g.height);

  ZP_STREAM_CONFIG sc{};
  sc.CameraAddress = d.current_ip;
  sc.HostPort = htons(hostPort);
  sc.FrameSize = 1500 + 14;
  UdpFrameAddresses fa;
  std::memcpy(fa.dst_mac.addr, camera.Mac, 6);
  fa.src_ip = own.Address;
  fa.dst_ip = d.current_ip;
  fa.src_port = htons(4212);
  fa.dst_port = htons(GVCP_PORT);
  uint8_t resend[20];
  BuildUdpFrame(sc.ResendFrame, sizeof sc.ResendFrame, fa, 0, resend,
                BuildPacketResendCmd(resend, sizeof resend, 0, 0, 0, 0, 0));
  sc.ResendFrame[24] = sc.ResendFrame[25] = 0;  // the engine fills the IP checksum per request
  sc.ImageTime = 3000;
  sc.ResendTime = 300;
  sc.ResendEnabled = 1;
  ZPAPI_STREAM* stream = ZPAPIOpenStream(a, &sc);
  CHECK(stream != nullptr, "ZPAPIOpenStream");
  const size_t imageBytes = vexa::sim::PatternImageBytes(g);
  std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(imageBytes));
  for (auto& b : buffers)
    CHECK(ZPAPIPutBuffer(stream, b.data(), static_cast<uint32_t>(b.size())) == 1, "ZPAPIPutBuffer");
  write(GEV_REG_SCDA0, ntohl(own.Address));
  write(GEV_REG_SCPS0, 1500);
  write(GEV_REG_SCP0, hostPort);

  const auto before = vexa::zephra::GetAdapterStats(adapter);
  const double cpu0 = CpuSeconds();
  write(0xA010, 1);  // AcquisitionStart
  const int count = 50;
  int good = 0, wrong = 0, incomplete = 0;
  std::vector<uint8_t> expect(imageBytes);
  for (int i = 0; i < count; ++i) {
    uintptr_t address = 0;
    uint32_t status = 0;
    TARVO_IMAGE_INFO info{};
    CHECK(ZPAPIGetImage(stream, 20000, &address, &status, &info) == 1, "no image %d within 20 s", i);
    auto* data = reinterpret_cast<uint8_t*>(address);
    const uint16_t block = data[0] ? data[0] : 256;  // Mono8 shows the block id's low byte first
    vexa::sim::FillPattern(g, block, 0, expect.data(), expect.size());
    if (status != 0)
      ++incomplete;
    else if (info.SizeX != g.width || info.SizeY != g.height || std::memcmp(expect.data(), data, imageBytes) != 0)
      ++wrong;
    else
      ++good;
    // Freeing a delivered buffer hands it to the engine again.
    CHECK(ZPAPIFreeBuffer(stream, address) == 1, "buffer %d not handed over again", i);
  }
  const double cpu = CpuSeconds() - cpu0;
  const auto after = vexa::zephra::GetAdapterStats(adapter);
  write(0xA014, 1);  // AcquisitionStop
  write(GEV_REG_SCP0, 0);
  TARVO_STREAM_STATS st{};
  CHECK(ZPAPIGetStatistics(stream, &st) == 1, "ZPAPIGetStatistics");
  const uint64_t frames = after.framesReceived - before.framesReceived;
  std::printf("guest_control: %d images bit-exact, %d wrong, %d incomplete; packets %u, missing %u, resent %u\n", good,
              wrong, incomplete, st.PacketsReceived, st.MissingPackets, st.LatePackets);
  std::printf("guest_control: %llu frames taken off the ring, CPU %.3f s = %.1f us per frame (%s backend, QEMU TCG)\n",
              static_cast<unsigned long long>(frames), cpu, frames ? cpu * 1e6 / static_cast<double>(frames) : 0.0,
              argv[1]);
  CHECK(ZPAPICloseStream(stream) == 1, "ZPAPICloseStream");
  CHECK(good == count, "not every image complete and exact");
  CHECK(st.LatePackets > 0, "the camera lost packets but nothing was resent");

  const auto stats = vexa::zephra::GetAdapterStats(adapter);
  std::printf("guest_control: frames received %llu, to sockets %llu, dropped %llu, sent %llu\n",
              static_cast<unsigned long long>(stats.framesReceived),
              static_cast<unsigned long long>(stats.framesToSockets),
              static_cast<unsigned long long>(stats.framesDropped), static_cast<unsigned long long>(stats.framesSent));
  CHECK(ZPAPICloseSocket(s) == 1 && ZPAPICloseAdapter(a) == 1, "close");
  vexa::zephra::RemoveAdapter(adapter);
  std::printf("guest_control: PASS\n");
  return 0;
}
