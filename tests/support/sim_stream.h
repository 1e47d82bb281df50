// A simulated camera streaming to an engine under test: started at the far end
// of a veth link (inside the link's namespace), its stream channel pointed at the
// host, and the images it delivers told apart by their test pattern.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../tarvod/netns_link.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"

namespace vexa::test {

// A camera streaming a width x height pattern at `fps` in 1500-byte packets, of
// which `lossPercent` are lost at random (repeatably, from `seed`).
inline sim::CameraConfig LossyPatternStream(uint32_t width, uint32_t height, double fps, double lossPercent,
                                            uint64_t seed) {
  sim::CameraConfig cfg;
  cfg.width = width;
  cfg.height = height;
  cfg.fps = fps;
  cfg.packet_size = 1500;
  cfg.stream_faults.loss_percent = lossPercent;
  cfg.stream_faults.seed = seed;
  return cfg;
}

// Starts a camera with `cfg` at the camera end of `link` (its address, the /24 and
// the veth's MAC); false with the simulator's reason when it cannot start.
inline bool StartSimOnLink(const NetnsLink& link, sim::CameraConfig cfg, std::unique_ptr<sim::Camera>* cam,
                           std::string* error) {
  cfg.address = link.CameraIp();
  cfg.subnet_mask = "255.255.255.0";
  uint8_t mac[6];
  link.CameraMac(mac);
  std::memcpy(cfg.mac.data(), mac, 6);
  *cam = std::make_unique<sim::Camera>(cfg);
  bool started = false;
  if (!link.RunInside([&] { started = (*cam)->Start(error); })) *error = "cannot enter " + link.NsName();
  return started;
}

// Points the camera's first stream channel at hostIp (network order) and hostPort
// (host order) with the given packet size, and starts acquisition.
inline ::testing::AssertionResult StreamTo(sim::Camera& cam, uint32_t hostIp, uint16_t hostPort, uint32_t packetSize) {
  namespace vc = vexa::common;
  const std::pair<uint32_t, uint32_t> writes[] = {
      {vc::GEV_REG_SCDA0, ntohl(hostIp)}, {vc::GEV_REG_SCPS0, packetSize}, {vc::GEV_REG_SCP0, hostPort}};
  for (const auto& [reg, value] : writes)
    if (int status = cam.WriteRegister(reg, value); status != 0)
      return ::testing::AssertionFailure() << "writing register 0x" << std::hex << reg << " gave " << status;
  cam.StartAcquisition();
  return ::testing::AssertionSuccess();
}

// Tells the images of a pattern stream apart: pixel (0, 0) of block n is n mod 256,
// and every other byte follows from n. Images come in the order they complete, so
// one still waiting for a resend may follow a later block: a block is looked for
// from `behind` blocks before the latest one seen to `ahead` blocks after it.
class PatternBlocks {
 public:
  PatternBlocks(const sim::CameraConfig& cfg, uint32_t behind, uint32_t ahead)
      : behind_(behind), ahead_(ahead), want_(cfg.width * cfg.height) {
    g_.width = cfg.width;
    g_.height = cfg.height;
    g_.pixel_format = cfg.pixel_format;
  }
  size_t size() const { return want_.size(); }
  uint32_t latest() const { return latest_; }
  // True when the image is, byte for byte, the pattern of a block not seen before.
  bool Take(const uint8_t* got) {
    const uint32_t from = latest_ > behind_ ? latest_ - behind_ : 1;
    for (uint32_t b = from; b <= latest_ + ahead_; ++b) {
      if ((b & 0xFF) != got[0] || seen_.count(b)) continue;
      sim::FillPattern(g_, static_cast<uint16_t>(b), 0, want_.data(), want_.size());
      if (std::memcmp(got, want_.data(), want_.size()) != 0) continue;
      seen_.insert(b);
      latest_ = std::max(latest_, b);
      return true;
    }
    return false;
  }

 private:
  sim::PatternGeometry g_;
  uint32_t behind_, ahead_;
  std::vector<uint8_t> want_;
  std::set<uint32_t> seen_;
  uint32_t latest_ = 0;
};

}  // namespace vexa::test
