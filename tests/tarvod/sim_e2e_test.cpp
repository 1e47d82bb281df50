// End to end with the camera simulator: a lossy, reordering, duplicating stream
// through a packet path arrives as complete images, bit for bit, thanks to the
// engine's resend requests. UDP path on loopback; AF_PACKET on a veth pair into
// a namespace where the simulator runs (root only).
#include <unistd.h>

#include <thread>

#include "../support/sim_stream.h"
#include "engine_fixture.h"
#include "test_env.h"

namespace vexa::test {
namespace {

namespace vs = vexa::sim;

class SimEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override {
    if (h_) TARVOCloseStream(h_);
    if (cam_) cam_->Stop();
    if (binding_) vt::UnbindAdapter(*driver_, binding_);
    driver_.reset();
    cam_.reset();
    link_.reset();
  }

  std::unique_ptr<NetnsLink> link_;
  std::unique_ptr<vs::Camera> cam_;
  vt::DriverPtr driver_;
  vt::Binding* binding_ = nullptr;
  TARVO_HANDLE h_ = 0;
};

TEST_P(SimEndToEnd, LossyStreamArrivesCompleteThroughResends) {
  const std::string kind = GetParam();
  std::string camIp, hostIp, ifname;
  uint8_t camMac[6] = {};
  vs::CameraConfig cfg = LossyPatternStream(512, 256, 100, 2, 11);
  cfg.link_speed_mbps = 1000;
  cfg.stream_faults.duplicate_percent = 2;
  cfg.stream_faults.reorder_percent = 5;
  std::string err;
  if (kind == "af_packet") {
    if (!IsRoot()) GTEST_SKIP() << "AF_PACKET and network namespaces need root";
    link_ = std::make_unique<NetnsLink>();
    if (!link_->ok()) GTEST_SKIP() << "could not create a veth pair in a network namespace";
    camIp = link_->CameraIp();
    hostIp = link_->HostIp();
    ifname = link_->hostIf();
    link_->CameraMac(camMac);
    if (!StartSimOnLink(*link_, cfg, &cam_, &err)) GTEST_SKIP() << "simulator could not start: " << err;
  } else {
    camIp = "127.0.79." + std::to_string(10 + getpid() % 200);
    hostIp = "127.0.0.1";
    cfg.address = camIp;
    cam_ = std::make_unique<vs::Camera>(cfg);
    if (!cam_->Start(&err)) GTEST_SKIP() << "simulator could not start: " << err;
  }

  driver_ = vt::DriverEntry({});
  binding_ = vt::BindAdapter(*driver_, kind == "af_packet" ? vt::CreateAfPacketPath(ifname) : vt::CreateUdpPath({}),
                             kind, &err);
  ASSERT_NE(binding_, nullptr) << err;

  Camera model;  // only for the configuration record
  model.ip = Ip(camIp.c_str());
  model.hostIp = Ip(hostIp.c_str());
  model.packetSize = 1500;
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = model.hostIp;
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  model.hostPort = a.sin_port;
  // Generous image and resend times: a loaded machine (sanitizers, other jobs) must not turn a late resend into loss.
  TARVO_STREAM_CONFIG c = model.Config(2000, 1000);
  std::memcpy(c.ResendFrame, camMac, 6);
  ASSERT_EQ(TARVOOpenStream(&c, &h_), 1);
  std::vector<std::vector<uint8_t>> bufs(6, std::vector<uint8_t>(cfg.width * cfg.height));
  for (auto& b : bufs) ASSERT_EQ(TARVOPutBuffer(h_, b.data(), static_cast<uint32_t>(b.size())), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the path takes up the port

  ASSERT_TRUE(StreamTo(*cam_, model.hostIp, ntohs(model.hostPort), 1500));

  // A late image may be up to the resend time (100 blocks at 100 images/s) behind.
  PatternBlocks blocks(cfg, 200, 256);
  uint32_t images = 0;
  while (images < 40) {
    uintptr_t addr = 0;
    uint32_t status = 9;
    TARVO_IMAGE_INFO info;
    ASSERT_EQ(TARVOGetImage(h_, 5000, &addr, &status, &info), 1) << "after " << images << " images";
    EXPECT_EQ(status, TARVO_IMAGE_COMPLETE);
    EXPECT_EQ(+info.SizeX, cfg.width);
    EXPECT_TRUE(blocks.Take(reinterpret_cast<const uint8_t*>(addr)))
        << "image " << images << " is not the pattern of a block not seen yet (near " << blocks.latest() << ")";
    ASSERT_EQ(TARVOFreeBuffer(h_, addr), 1);
    ++images;
  }
  cam_->StopAcquisition();
  vs::CameraCounters cc = cam_->Counters();
  TARVO_STREAM_STATS st;
  TARVOGetStatistics(h_, &st);
  EXPECT_GT(cc.packets_dropped, 0u);
  EXPECT_GT(cc.resend_requests, 0u) << "the engine asked for the lost packets";
  EXPECT_GT(cc.packets_resent, 0u);
  EXPECT_GT(+st.MissingPackets, 0u);
  EXPECT_EQ(+st.ImagesWithError, 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, SimEndToEnd, ::testing::Values("udp", "af_packet"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vexa::test
