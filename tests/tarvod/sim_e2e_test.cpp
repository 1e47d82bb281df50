// End to end with the camera simulator: a lossy, reordering, duplicating stream
// through a packet path arrives as complete images, bit for bit, thanks to the
// engine's resend requests. UDP path on loopback; AF_PACKET on a veth pair into
// a namespace where the simulator runs (root only).
#include <unistd.h>

#include <set>
#include <thread>

#include "engine_fixture.h"
#include "netns_link.h"
#include "test_env.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"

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
  vs::CameraConfig cfg;
  if (kind == "af_packet") {
    if (!IsRoot()) GTEST_SKIP() << "AF_PACKET and network namespaces need root";
    link_ = std::make_unique<NetnsLink>();
    if (!link_->ok()) GTEST_SKIP() << "could not create a veth pair in a network namespace";
    camIp = link_->CameraIp();
    hostIp = link_->HostIp();
    ifname = link_->hostIf();
    link_->CameraMac(camMac);
    std::memcpy(cfg.mac.data(), camMac, 6);
    cfg.subnet_mask = "255.255.255.0";  // the namespace side is a /24
  } else {
    camIp = "127.0.79." + std::to_string(10 + getpid() % 200);
    hostIp = "127.0.0.1";
  }
  cfg.address = camIp;
  cfg.width = 512;
  cfg.height = 256;
  cfg.fps = 100;
  cfg.packet_size = 1500;
  cfg.link_speed_mbps = 1000;
  cfg.stream_faults.loss_percent = 2;
  cfg.stream_faults.duplicate_percent = 2;
  cfg.stream_faults.reorder_percent = 5;
  cfg.stream_faults.seed = 11;
  cam_ = std::make_unique<vs::Camera>(cfg);
  std::string err;
  bool started = false;
  if (link_)
    link_->RunInside([&] { started = cam_->Start(&err); });
  else
    started = cam_->Start(&err);
  if (!started) GTEST_SKIP() << "simulator could not start: " << err;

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

  ASSERT_EQ(cam_->WriteRegister(vc::GEV_REG_SCDA0, ntohl(model.hostIp)), 0);
  ASSERT_EQ(cam_->WriteRegister(vc::GEV_REG_SCPS0, 1500), 0);
  ASSERT_EQ(cam_->WriteRegister(vc::GEV_REG_SCP0, ntohs(model.hostPort)), 0);
  cam_->StartAcquisition();

  vs::PatternGeometry g;
  g.width = cfg.width;
  g.height = cfg.height;
  g.pixel_format = cfg.pixel_format;
  std::vector<uint8_t> want(cfg.width * cfg.height);
  uint32_t images = 0, lastBlock = 0;
  std::set<uint32_t> delivered;
  while (images < 40) {
    uintptr_t addr = 0;
    uint32_t status = 9;
    TARVO_IMAGE_INFO info;
    ASSERT_EQ(TARVOGetImage(h_, 5000, &addr, &status, &info), 1) << "after " << images << " images";
    EXPECT_EQ(status, TARVO_IMAGE_COMPLETE);
    EXPECT_EQ(+info.SizeX, cfg.width);
    auto* got = reinterpret_cast<const uint8_t*>(addr);
    // Pixel (0, 0) of block n is n mod 256; find the block and check every byte.
    // Images come in the order they complete: one still waiting for a resend
    // may follow a later block.
    bool match = false;
    // A late image may be up to the resend time (100 blocks at 100 images/s) behind.
    const uint32_t from = lastBlock > 200 ? lastBlock - 200 : 1;
    for (uint32_t b = from; b <= lastBlock + 256 && !match; ++b) {
      if ((b & 0xFF) != got[0] || delivered.count(b)) continue;
      vs::FillPattern(g, static_cast<uint16_t>(b), 0, want.data(), want.size());
      match = std::memcmp(got, want.data(), want.size()) == 0;
      if (match) {
        delivered.insert(b);
        lastBlock = std::max(lastBlock, b);
      }
    }
    EXPECT_TRUE(match) << "image " << images << " is not the pattern of a block not seen yet (near " << lastBlock
                       << ")";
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
