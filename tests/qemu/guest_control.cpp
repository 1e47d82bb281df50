// Guest side of the control test: the NIC engine runs the emulated 82540EM, and
// GVCP goes through the user library's sockets: a discovery broadcast finds the
// simulated camera on the host end of the TAP link, a register read answers.
// Exit 0 on success.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa/common/gvcp.h"
#include "vexa/zephra/hw_uio.h"
#include "vexa/zephra/hw_vfio.h"
#include "vexa/zephra/zephra.h"
#include "vexa/zephraif/zephraif.h"

using namespace vexa::common;

#define CHECK(cond, ...)                    \
  do {                                      \
    if (!(cond)) {                          \
      std::printf("guest_control: FAIL: "); \
      std::printf(__VA_ARGS__);             \
      std::printf(" (last error %u)\n", ZPAPIGetLastError()); \
      std::exit(1);                         \
    }                                       \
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
      struct timespec t {0, 20 * 1000 * 1000};
      nanosleep(&t, nullptr);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s uio|vfio PCI_ADDRESS\n", argv[0]);
    return 2;
  }
  std::string error;
  auto hw = std::strcmp(argv[1], "vfio") == 0 ? vexa::zephra::OpenVfioAdapter(argv[2], &error)
                                              : vexa::zephra::OpenUioAdapter(argv[2], &error);
  CHECK(hw, "cannot open %s: %s", argv[2], error.c_str());
  vexa::zephra::Adapter* adapter = vexa::zephra::StartAdapter(std::move(hw), {}, &error);
  CHECK(adapter, "engine did not start: %s", error.c_str());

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

  const auto stats = vexa::zephra::GetAdapterStats(adapter);
  std::printf("guest_control: frames received %llu, to sockets %llu, dropped %llu, sent %llu\n",
              static_cast<unsigned long long>(stats.framesReceived), static_cast<unsigned long long>(stats.framesToSockets),
              static_cast<unsigned long long>(stats.framesDropped), static_cast<unsigned long long>(stats.framesSent));
  CHECK(ZPAPICloseSocket(s) == 1 && ZPAPICloseAdapter(a) == 1, "close");
  vexa::zephra::RemoveAdapter(adapter);
  std::printf("guest_control: PASS\n");
  return 0;
}
