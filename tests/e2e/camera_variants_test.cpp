// Cameras differ where the standard leaves room: test packets, trailer heights, block
// id ranges, padded last packets, chunk payloads, multicast destinations. Each variant
// of the simulator is acquired through the C interface on loopback and checked bit
// for bit.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "test_env.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/errors.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"
#include "vexa/tarvosetup/tarvosetup.h"

namespace {

using vexa::common::LoadBE32;

// ChunkIDs as the simulator's description file gives them.
constexpr uint32_t kChunkIdImage = 0x56580000, kChunkIdWidth = 0x56580002, kChunkIdHeight = 0x56580003;

class CameraVariants : public ::testing::Test {
 protected:
  vexa::test::ScopedConfigDir cfg_;
  std::unique_ptr<vexa::sim::Camera> cam_;
  vexa::test::LoopbackTransport transport_;
  TL_HANDLE& tl_ = transport_.tl;
  IF_HANDLE& if_ = transport_.iface;
  DEV_HANDLE dev_ = nullptr;

  void Open(vexa::sim::CameraConfig c, int addressIndex) {
    c.address = vexa::test::LoopbackAddress(addressIndex);
    c.width = 320;
    c.height = 240;
    c.fps = 50;
    c.packet_size = 1500;
    cam_ = vexa::test::StartCamera(c);
    ASSERT_FALSE(HasFailure());
    transport_.Open();
    ASSERT_FALSE(HasFatalFailure());
    const std::string name = vexa::test::FindDeviceName(if_, *cam_);
    ASSERT_FALSE(name.empty()) << "discovery finds the camera";
    ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev_), GC_ERR_SUCCESS);
  }

  void SetPacketSizeCheck(uint32_t on) {
    uint32_t four = 4;
    ASSERT_EQ(GCWriteData(tl_, TLC_REGISTER_MTU_CHECK_ENABLED, &on, &four), GC_ERR_SUCCESS);
  }

  uint64_t Info(vexa::test::Grab& g, BUFFER_HANDLE h, BUFFER_INFO_CMD cmd) {
    uint64_t v = 0;
    uint32_t eight = 8;
    EXPECT_EQ(DSGetBufferInfo(g.ds, h, cmd, nullptr, &v, &eight), GC_ERR_SUCCESS) << cmd;
    return v;
  }

  uint64_t StreamInfo(DS_HANDLE ds, STREAM_INFO_CMD cmd) {
    uint64_t v = 0;
    uint32_t size = sizeof v;
    EXPECT_EQ(DSGetStreamInfo(ds, cmd, nullptr, &v, &size), GC_ERR_SUCCESS) << cmd;
    return v;
  }

  // Acquires `count` images, each checked against the pattern; the stream keeps running.
  void Acquire(vexa::test::Grab& g, int count, size_t extra = 0) {
    g.Start(dev_, 320, 240, 4, extra);
    int bad = 0, incomplete = 0;
    for (int i = 0; i < count && !HasFatalFailure(); ++i) g.Next(&bad, &incomplete);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(incomplete, 0);
  }

  // Takes `count` blocks without comparing them with the image pattern.
  void Blocks(vexa::test::Grab& g, int count, size_t extra) {
    g.Start(dev_, 320, 240, 4, extra);
    for (int i = 0; i < count && !HasFatalFailure(); ++i) {
      pollfd p{g.fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << "no block within 5 s";
      void* handle = nullptr;
      uint32_t size = sizeof handle;
      EXPECT_EQ(GCGetEventData(g.ev, &handle, &size), GC_ERR_SUCCESS);
      g.inspect(handle, static_cast<const uint8_t*>(handle));
      ASSERT_EQ(DSQueueBuffer(g.ds, handle), GC_ERR_SUCCESS);
    }
  }

  void TearDown() override {
    if (dev_) DevClose(dev_);
    transport_.Close();
    if (cam_) cam_->Stop();
  }
};

struct Variant {
  const char* name;
  int address;  // loopback address index of the camera
  void (*configure)(vexa::sim::CameraConfig&);
};

const Variant kVariants[] = {
    {"plain", 20, [](vexa::sim::CameraConfig&) {}},
    {"trailer_height_zero", 21, [](vexa::sim::CameraConfig& c) { c.stream_behaviour.trailer_size_y_zero = true; }},
    {"padded_last_packet", 22, [](vexa::sim::CameraConfig& c) { c.stream_behaviour.pad_last_packet = true; }},
    {"block_ids_wrap", 23, [](vexa::sim::CameraConfig& c) { c.first_block_id = 65520; }},
    {"all_at_once", 24,
     [](vexa::sim::CameraConfig& c) {
       c.stream_behaviour.trailer_size_y_zero = true;
       c.stream_behaviour.pad_last_packet = true;
       c.first_block_id = 65530;
     }},
};

class ImageVariants : public CameraVariants, public ::testing::WithParamInterface<Variant> {};

TEST_P(ImageVariants, ImagesArriveWholeWithTheirSizeAndPixelFormat) {
  vexa::sim::CameraConfig c;
  GetParam().configure(c);
  Open(c, GetParam().address);
  if (HasFatalFailure()) return;
  // A packet lost on a loaded host is asked for again; give its resend time to come
  // back (the default 200 ms is for a quiet network, not for a starved simulator).
  float resendMs = 5000.0f;
  uint32_t four = 4;
  ASSERT_EQ(GCWriteData(tl_, TLC_REGISTER_MAX_RETRANS_TIME, &resendMs, &four), GC_ERR_SUCCESS);
  vexa::test::Grab g;
  uint64_t payloadTypes = 0, wrongFill = 0;
  g.inspect = [&](BUFFER_HANDLE h, const uint8_t*) {
    payloadTypes |= uint64_t{1} << (Info(g, h, BUFFER_INFO_PAYLOADTYPE) & 63);
    if (Info(g, h, BUFFER_INFO_SIZE_FILLED) != 320 * 240) ++wrongFill;
    EXPECT_EQ(Info(g, h, BUFFER_INFO_PIXELFORMAT), 0x01080001u);
  };
  Acquire(g, 40);
  EXPECT_EQ(payloadTypes, uint64_t{1} << 1) << "the payload type of an image is 1";
  EXPECT_EQ(wrongFill, 0u);
  // Block ids wrap from 65535 to 1; a wrap taken as a gap would count tens of thousands
  // of missing blocks, while a loaded host may really lose one now and then.
  EXPECT_LT(StreamInfo(g.ds, STREAM_INFO_BLOCKS_MISSED), 20u);
  EXPECT_EQ(StreamInfo(g.ds, STREAM_INFO_IMAGES_INCOMPLETE), 0u);
  g.Stop();
}

INSTANTIATE_TEST_SUITE_P(Sim, ImageVariants, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// Images followed by chunks (payload type 0x4001), and chunk data alone (4): the
// chunks arrive intact, their layout readable from the end of the filled size.
TEST_F(CameraVariants, ChunkPayloadsArriveIntactWithTypeAndFilledSize) {
  for (auto mode : {vexa::sim::ChunkPayload::kImage, vexa::sim::ChunkPayload::kData}) {
    SCOPED_TRACE(mode == vexa::sim::ChunkPayload::kImage ? "image and chunks" : "chunk data");
    vexa::sim::CameraConfig c;
    c.stream_behaviour.chunks = mode;
    c.stream_behaviour.chunk_enable = 0x6;  // Width and Height of the ChunkSelector list
    Open(c, mode == vexa::sim::ChunkPayload::kImage ? 30 : 31);
    if (HasFatalFailure()) return;
    const uint64_t image = mode == vexa::sim::ChunkPayload::kImage ? 320 * 240 : 0;
    const uint64_t filled = image + (image ? 8 : 0) + 2 * 12;
    int checked = 0;
    vexa::test::Grab g;
    g.inspect = [&](BUFFER_HANDLE h, const uint8_t* data) {
      EXPECT_EQ(Info(g, h, BUFFER_INFO_PAYLOADTYPE), image ? 0x4001u : 4u);
      ASSERT_EQ(Info(g, h, BUFFER_INFO_SIZE_FILLED), filled);
      // Walk the chunks from the end: data, then id and length.
      size_t end = filled;
      const uint32_t ids[] = {kChunkIdHeight, kChunkIdWidth};
      const uint32_t values[] = {240, 320};
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(LoadBE32(data + end - 8), ids[i]);
        ASSERT_EQ(LoadBE32(data + end - 4), 4u);
        EXPECT_EQ(LoadBE32(data + end - 12), values[i]);
        end -= 12;
      }
      if (image) {
        EXPECT_EQ(LoadBE32(data + end - 8), kChunkIdImage);
        EXPECT_EQ(LoadBE32(data + end - 4), image);
      }
      ++checked;
    };
    if (image)
      Acquire(g, 20, 256);
    else
      Blocks(g, 20, 256);  // no image to compare with the pattern
    EXPECT_EQ(checked, 20);
    EXPECT_EQ(StreamInfo(g.ds, STREAM_INFO_IMAGES_INCOMPLETE), 0u);
    g.Stop();
    TearDown();
    dev_ = nullptr;
    if_ = nullptr;
    tl_ = nullptr;
    cam_.reset();
  }
}

// A test packet reaching the stream while it runs (a late one of the packet-size check,
// or one fired on purpose) is no block: every image stays whole and none is left empty.
TEST_F(CameraVariants, TestPacketsDuringAcquisitionNeverBecomeImages) {
  vexa::sim::CameraConfig c;
  Open(c, 43);
  if (HasFatalFailure()) return;
  vexa::test::Grab g;
  g.Start(dev_, 320, 240);
  if (HasFatalFailure()) return;
  const uint32_t scps = vexa::common::GevRegScps(0);
  uint32_t size = 0, four = 4;
  ASSERT_EQ(GCReadData(dev_, scps, &size, &four), GC_ERR_SUCCESS);
  int bad = 0, incomplete = 0;
  for (int i = 0; i < 12 && !HasFatalFailure(); ++i) {
    uint32_t fire = size | vexa::common::HostToNet32(vexa::common::GEV_SCPS_FIRE_TEST_PACKET);
    ASSERT_EQ(GCWriteData(dev_, scps, &fire, &four), GC_ERR_SUCCESS);
    ASSERT_EQ(GCWriteData(dev_, scps, &size, &four), GC_ERR_SUCCESS);
    g.Next(&bad, &incomplete);
  }
  // Images after the last test packet: an image opened by it would show up among them.
  for (int i = 0; i < 6 && !HasFatalFailure(); ++i) g.Next(&bad, &incomplete);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(incomplete, 0);
  EXPECT_EQ(StreamInfo(g.ds, STREAM_INFO_IMAGES_INCOMPLETE), 0u);
  g.Stop();
}

// A camera without test packets: the stream set-up fails and says why and what to do;
// with the check turned off the camera streams.
TEST_F(CameraVariants, ACameraWithoutTestPacketsNeedsTheCheckOff) {
  vexa::sim::CameraConfig c;
  c.stream_behaviour.no_test_packet = true;
  Open(c, 40);
  if (HasFatalFailure()) return;
  DS_HANDLE ds = nullptr;
  EXPECT_NE(DevCreateDataStream(dev_, 0, &ds), GC_ERR_SUCCESS);
  std::string text;
  char buf[2048];
  while (Vexa_GetLastErrorInfo(buf, sizeof buf)) text += std::string(buf) + "\n";
  for (const char* part :
       {"1500 bytes", "MTU", "firewall", "test packets", "TLC_REGISTER_MTU_CHECK_ENABLED", "--no-packet-size-test"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " missing from:\n" << text;
  SetPacketSizeCheck(0);
  vexa::test::Grab g;
  Acquire(g, 20);
  g.Stop();
}

// A multicast destination already in SCDA: the packet-size check receives the group's
// test packet, and the stream is acquired with the check on, through either packet path.
class MulticastPaths : public CameraVariants, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    CameraVariants::TearDown();
    TarvoSetupStopBindings();
  }
};

TEST_P(MulticastPaths, AMulticastStreamPassesThePacketSizeCheck) {
  const char* backend = GetParam();
  vexa::test::UsePacketPathOnLo(backend);
  if (IsSkipped() || HasFatalFailure()) return;
  vexa::sim::CameraConfig c;
  // A group of this process and path, so parallel runs never see each other's stream.
  const bool udp = std::string(backend) == "udp";
  c.stream_behaviour.multicast_group =
      "239.192." + std::to_string(udp ? 8 : 7) + "." + std::to_string(::getpid() % 250 + 1);
  Open(c, udp ? 42 : 41);
  if (HasFatalFailure()) return;
  EXPECT_STREQ(TarvoSetupRunningBackend("lo"), backend);
  vexa::test::Grab g;
  g.Start(dev_, 320, 240);
  if (HasFatalFailure()) return;
  EXPECT_EQ(StreamInfo(g.ds, STREAM_INFO_TEST_PACKET_SIZE), 1500u + 14) << "the whole test packet arrived";
  uint32_t scda = 0, four = 4;
  ASSERT_EQ(GCReadData(dev_, 0x0D18, &scda, &four), GC_ERR_SUCCESS);
  EXPECT_EQ(vexa::common::NetToHost32(scda) >> 24, 239u) << "the group stays the destination";
  int bad = 0, incomplete = 0;
  for (int i = 0; i < 20 && !HasFatalFailure(); ++i) g.Next(&bad, &incomplete);
  g.Stop();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(incomplete, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, MulticastPaths, ::testing::Values("af_packet", "udp"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
