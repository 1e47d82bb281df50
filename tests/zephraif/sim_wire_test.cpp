// The whole dedicated-NIC path against the camera simulator on a real link: the
// software 8254x adapter sits on the host end of a veth pair (its wire is a
// packet socket there), the simulator runs in a network namespace at the other
// end. Through the user library the test reads a bootstrap register over a
// driver socket, then acquires 50 images of a lossy stream, complete and bit for
// bit, through the adapter's rings and resend requests. Root only.
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../support/sim_stream.h"
#include "../zephra/zephra_fixture.h"
#include "test_env.h"
#include "vexa/common/bootstrap.h"
#include "vexa/zephraif/zephraif.h"

namespace vexa::test {
namespace {

namespace vs = vexa::sim;

// Joins the adapter model to an interface: frames the interface receives go
// into the model, frames the model transmits leave through the interface.
class PacketWire {
 public:
  PacketWire(const std::string& ifname, std::shared_ptr<vz::DeviceModel> model) : model_(std::move(model)) {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    packet_mreq m{};
    m.mr_ifindex = a.sll_ifindex;
    m.mr_type = PACKET_MR_PROMISC;  // frames for the model's address, not the interface's
    setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, sizeof m);
    model_->SetWireReceiver([this](const uint8_t* f, uint32_t n) { (void)send(fd_, f, n, 0); });
    ok_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~PacketWire() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    model_->SetWireReceiver(nullptr);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void Run() {
    std::vector<uint8_t> buf(16384);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;  // our own transmissions
      model_->ReceiveFromWire(buf.data(), static_cast<uint32_t>(n));
    }
  }
  std::shared_ptr<vz::DeviceModel> model_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SimWire : public ZephraTest {
 public:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "a veth pair in a network namespace needs root";
    systemQueue_ = true;
    Start(2048, 256);
  }
  void TearDown() override {
    if (stream_) ZPAPICloseStream(stream_);
    if (socket_) ZPAPICloseSocket(socket_);
    if (adapterIf_) ZPAPICloseAdapter(adapterIf_);
    if (cam_) cam_->Stop();
    wire_.reset();
    Stop();
    cam_.reset();
    link_.reset();
  }
  std::unique_ptr<NetnsLink> link_;
  std::unique_ptr<PacketWire> wire_;
  std::unique_ptr<vs::Camera> cam_;
  ZPAPI_ADAPTER adapterIf_ = nullptr;
  ZPAPI_SOCKET* socket_ = nullptr;
  ZPAPI_STREAM* stream_ = nullptr;
};

TEST_F(SimWire, ControlOverDriverSocketsAndFiftyImagesThroughResends) {
  link_ = std::make_unique<NetnsLink>();
  if (!link_->ok()) GTEST_SKIP() << "could not create a veth pair in a network namespace";
  // The camera reaches the adapter's fixed address on the link with the model's MAC
  // (the adapter answers no ARP: only IPv4 UDP reaches it).
  char cmd[256];
  std::snprintf(cmd, sizeof cmd,
                "ip -n %s route add 169.254.99.99/32 dev %s && ip -n %s neigh replace 169.254.99.99 lladdr "
                "%02x:%02x:%02x:%02x:%02x:%02x dev %s nud permanent",
                link_->NsName().c_str(), ("vxc" + link_->hostIf().substr(3)).c_str(), link_->NsName().c_str(),
                kAdapterMac[0], kAdapterMac[1], kAdapterMac[2], kAdapterMac[3], kAdapterMac[4], kAdapterMac[5],
                ("vxc" + link_->hostIf().substr(3)).c_str());
  ASSERT_EQ(std::system(cmd), 0) << cmd;
  wire_ = std::make_unique<PacketWire>(link_->hostIf(), model_);
  ASSERT_TRUE(wire_->ok()) << "no packet socket on " << link_->hostIf();

  const vs::CameraConfig cfg = LossyPatternStream(256, 128, 50, 2, 5);
  uint8_t camMac[6];
  link_->CameraMac(camMac);
  std::string err;
  if (!StartSimOnLink(*link_, cfg, &cam_, &err)) GTEST_SKIP() << "simulator could not start: " << err;

  ZP_ADAPTER_CONFIG ac{2048, 256};
  adapterIf_ = ZPAPIOpenAdapter(static_cast<uint32_t>(vz::AdapterNumber(adapter_)), &ac);
  ASSERT_NE(adapterIf_, nullptr) << ZPAPIGetLastError();

  // Control: READREG of the bootstrap version register over a driver socket.
  ZP_ENDPOINT own{};
  own.Address = Ip("169.254.99.99");
  own.Port = htons(4321);
  socket_ = ZPAPIOpenSocket(adapterIf_, &own);
  ASSERT_NE(socket_, nullptr);
  ZP_ENDPOINT camera{};
  std::memcpy(camera.Mac, camMac, 6);
  camera.Address = Ip(link_->CameraIp().c_str());
  camera.Port = htons(vc::GVCP_PORT);
  uint8_t req[64];
  const uint32_t reg = 0x0000;  // version
  const size_t n = vc::BuildReadRegCmd(req, sizeof req, 7, &reg, 1);
  ASSERT_EQ(ZPAPISendData(socket_, 0, &camera, req, static_cast<uint32_t>(n)), 1) << ZPAPIGetLastError();
  bool acked = false;
  for (int i = 0; i < 1000 && !acked; ++i) {  // polls: the ack comes back from another process
    uint32_t cap = 0;
    if (ZPAPIReceiveData(socket_, 0, nullptr, nullptr, &cap) != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    uint8_t ack[64];
    uint32_t len = sizeof ack;
    ZP_ENDPOINT from{};
    ASSERT_EQ(ZPAPIReceiveData(socket_, 0, &from, ack, &len), 1);
    const uint32_t fromIp = from.Address, cameraIp = camera.Address;  // packed fields, copied
    EXPECT_EQ(fromIp, cameraIp);
    acked = len >= 12 && vc::LoadBE16(ack + 2) == vc::GVCP_READREG_ACK && vc::LoadBE16(ack + 6) == 7;
  }
  ASSERT_TRUE(acked) << "no READREG acknowledgement through the adapter";

  // Acquisition: the camera streams to the adapter's address and a port of ours.
  const uint16_t hostPort = 12345;
  Camera shape;  // the configuration record's fields
  shape.ip = camera.Address;
  shape.hostIp = Ip("169.254.99.99");
  shape.hostPort = htons(hostPort);
  shape.packetSize = 1500;
  TARVO_STREAM_CONFIG t = shape.Config(300, 150, true);
  std::memcpy(t.ResendFrame, camMac, 6);
  std::memcpy(t.ResendFrame + 6, kAdapterMac, 6);
  const ZP_STREAM_CONFIG zc = vexa::common::ToZpStreamConfig(t);
  stream_ = ZPAPIOpenStream(adapterIf_, &zc);
  ASSERT_NE(stream_, nullptr) << ZPAPIGetLastError();
  std::vector<std::vector<uint8_t>> bufs(6, std::vector<uint8_t>(cfg.width * cfg.height));
  for (auto& b : bufs) ASSERT_EQ(ZPAPIPutBuffer(stream_, b.data(), static_cast<uint32_t>(b.size())), 1);
  ASSERT_TRUE(StreamTo(*cam_, shape.hostIp, hostPort, 1500));

  PatternBlocks blocks(cfg, 8, 64);
  for (uint32_t images = 0; images < 50; ++images) {
    uintptr_t addr = 0;
    uint32_t status = 9;
    TARVO_IMAGE_INFO info;
    ASSERT_EQ(ZPAPIGetImage(stream_, 10000, &addr, &status, &info), 1)
        << "after " << images << " images, code " << ZPAPIGetLastError();
    EXPECT_EQ(status, TARVO_IMAGE_COMPLETE);
    EXPECT_TRUE(blocks.Take(reinterpret_cast<const uint8_t*>(addr)))
        << "image " << images << " is not the pattern of a block not seen yet";
    ASSERT_EQ(ZPAPIFreeBuffer(stream_, addr), 1);
  }
  cam_->StopAcquisition();
  const vs::CameraCounters cc = cam_->Counters();
  EXPECT_GT(cc.packets_dropped, 0u);
  EXPECT_GT(cc.resend_requests, 0u) << "the adapter asked for the lost packets";
  TARVO_STREAM_STATS st{};
  ASSERT_EQ(ZPAPIGetStatistics(stream_, &st), 1);
  EXPECT_EQ(+st.ImagesWithError, 0u);
  EXPECT_GT(vz::GetAdapterStats(adapter_).framesToStreams, 0u);
}

}  // namespace
}  // namespace vexa::test
