// The standard features of the simulated camera through GVCP: exposure, gain,
// trigger, acquisition modes, frame rate and chunk switches, as registers and as
// the frames they give; and their nodes in the description file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "sim_client.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"

namespace vexa::sim::test {
namespace {

uint32_t Bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// Long enough for a camera at 200 fps to send several frames it should not send.
constexpr auto kQuietPeriod = std::chrono::milliseconds(300);
constexpr int kFrameTimeoutMs = 10000;

class SimFeatures : public SimFixture {
 protected:
  void SetUp() override {
    StartCamera(TestConfig("127.0.78.11"));
    rx_ = std::make_unique<UdpEndpoint>("127.0.0.1");
    ASSERT_EQ(client_->WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
  }
  void OpenChannel() {
    ASSERT_EQ(client_->WriteRegs({GEV_REG_SCDA0, GEV_REG_SCPS0, GEV_REG_SCP0}, {0x7F000001, 1500, rx_->port()}), 0);
  }
  uint32_t Read(uint32_t address) {
    uint32_t v = 0;
    EXPECT_EQ(client_->ReadReg(address, &v), 0) << std::hex << address;
    return v;
  }
  // Complete frames (leader and trailer) that arrive within the time-out, up to
  // `count`. The tail of a frame sent before (a trailer without its leader) is not
  // one of them.
  size_t CompleteFrames(size_t count, int timeout_ms = kFrameTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t n = 0;
    while (n < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      // Each call ends just after a trailer, so no frame is split between two calls.
      for (const auto& [id, f] : ReceiveFrames(*rx_, count - n, static_cast<int>(left)))
        n += f.have_leader && f.have_trailer;
    }
    return n;
  }
  // After a stop: waits until the frame the camera was sending has all arrived.
  void Quiesce() {
    for (int i = 0; i < 50 && PacketsWithin(std::chrono::milliseconds(200)) > 0; ++i) {
    }
  }
  // Packets that arrive in the quiet period: none is expected.
  size_t PacketsWithin(std::chrono::milliseconds period) {
    size_t packets = 0;
    ReceiveFrames(*rx_, SIZE_MAX, static_cast<int>(period.count()), &packets);
    return packets;
  }
  bool WaitStopped() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameTimeoutMs);
    while (cam_->Acquiring() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !cam_->Acquiring();
  }

  std::unique_ptr<UdpEndpoint> rx_;
};

TEST_F(SimFeatures, RegistersTakeValuesInRangeAndRefuseOthers) {
  struct Case {
    const char* name;
    uint32_t address;
    uint32_t good;
    std::vector<uint32_t> bad;
  } cases[] = {
      {"ExposureTime", reg::kExposureTime, Bits(2500.5f), {Bits(9.0f), Bits(1.5e6f), Bits(NAN), Bits(-100.0f)}},
      {"Gain", reg::kGain, Bits(6.5f), {Bits(-0.5f), Bits(24.5f), Bits(INFINITY)}},
      {"AcquisitionFrameRate", reg::kAcquisitionFrameRate, Bits(12.5f), {Bits(0.0f), Bits(2000.0f)}},
      {"AcquisitionFrameRateEnable", reg::kAcquisitionFrameRateEnable, 0, {2}},
      {"AcquisitionMode", reg::kAcquisitionMode, 2, {3}},
      {"AcquisitionFrameCount", reg::kAcquisitionFrameCount, 7, {0, 65536}},
      {"TriggerSelector", reg::kTriggerSelector, 0, {1}},
      {"TriggerMode", reg::kTriggerMode, 1, {2}},
      {"TriggerSource", reg::kTriggerSource, 0, {1, 0xFFFFFFFF}},
      {"ChunkModeActive", reg::kChunkModeActive, 1, {2}},
      {"ChunkSelector", reg::kChunkSelector, 3, {4}},
      {"ChunkEnable", reg::kChunkEnable, 1, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_->WriteReg(c.address, c.good), 0);
    EXPECT_EQ(Read(c.address), c.good);
    for (uint32_t bad : c.bad) {
      EXPECT_EQ(client_->WriteReg(c.address, bad), GEV_STATUS_INVALID_PARAMETER) << std::hex << bad;
      EXPECT_EQ(Read(c.address), c.good) << "a refused write changed the value";
    }
  }
}

TEST_F(SimFeatures, ChunkEnableFollowsTheSelectorAndPayloadSizeTheLayout) {
  const uint32_t image = Read(reg::kPayloadSize);
  EXPECT_EQ(image, 64u * 16u);
  // Enabled chunks cost nothing while chunk mode is off.
  ASSERT_EQ(client_->WriteRegs({reg::kChunkSelector, reg::kChunkEnable}, {0, 1}), 0);  // Timestamp
  EXPECT_EQ(Read(reg::kPayloadSize), image);
  ASSERT_EQ(client_->WriteRegs({reg::kChunkSelector, reg::kChunkEnable}, {2, 1}), 0);  // Height
  ASSERT_EQ(client_->WriteReg(reg::kChunkModeActive, 1), 0);
  // Image tag, then each enabled value with its 8-byte tag: 8 + (8 + 8) + (4 + 8).
  EXPECT_EQ(Read(reg::kPayloadSize), image + 36);
  for (uint32_t selector : {0u, 1u, 2u, 3u}) {
    ASSERT_EQ(client_->WriteReg(reg::kChunkSelector, selector), 0);
    EXPECT_EQ(Read(reg::kChunkEnable), selector == 0 || selector == 2 ? 1u : 0u) << selector;
  }
  // The payload layout stays as it is while images are sent.
  OpenChannel();
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStart, 1), 0);
  EXPECT_EQ(client_->WriteReg(reg::kChunkEnable, 1), GEV_STATUS_BUSY);
  EXPECT_EQ(client_->WriteReg(reg::kChunkModeActive, 0), GEV_STATUS_BUSY);
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStop, 1), 0);
  EXPECT_EQ(client_->WriteReg(reg::kChunkModeActive, 0), 0);
  EXPECT_EQ(Read(reg::kPayloadSize), image);
}

// An image with chunks ends in the extended-chunk trailer: the height, the length of
// the whole chunk payload and a layout id that changes with the set of chunks.
TEST_F(SimFeatures, ChunkTrailerCarriesTheLengthAndLayout) {
  OpenChannel();
  uint32_t previous_layout = 0;
  for (uint32_t height_on : {0u, 1u}) {
    SCOPED_TRACE(height_on ? "timestamp and height" : "timestamp");
    ASSERT_EQ(client_->WriteRegs({reg::kChunkModeActive, reg::kChunkSelector, reg::kChunkEnable, reg::kChunkSelector,
                                  reg::kChunkEnable},
                                 {1, 0, 1, 2, height_on}),
              0);
    const uint32_t payload = Read(reg::kPayloadSize);
    ASSERT_EQ(client_->WriteRegs({reg::kAcquisitionMode, reg::kAcquisitionStart}, {1, 1}), 0);
    auto frames = ReceiveFrames(*rx_, 1, kFrameTimeoutMs);
    ASSERT_TRUE(WaitStopped());
    rx_->Drain();
    ASSERT_EQ(frames.size(), 1u);
    const Frame& f = frames.begin()->second;
    ASSERT_TRUE(f.have_leader && f.have_trailer);
    EXPECT_EQ(f.leader.payload_type, GVSP_PAYLOAD_IMAGE | GVSP_PAYLOAD_EXTENDED_CHUNK);
    EXPECT_EQ(f.trailer.payload_type, GVSP_PAYLOAD_IMAGE | GVSP_PAYLOAD_EXTENDED_CHUNK);
    ASSERT_TRUE(f.trailer.has_chunk_fields);
    EXPECT_EQ(f.trailer.size_y, 16u);
    EXPECT_EQ(f.trailer.chunk_data_payload_length, payload);
    size_t received = 0;
    for (const auto& [id, bytes] : f.payload) received += bytes.size();
    EXPECT_EQ(received, payload);
    EXPECT_NE(f.trailer.chunk_layout_id, 0u);
    EXPECT_NE(f.trailer.chunk_layout_id, previous_layout);
    previous_layout = f.trailer.chunk_layout_id;
  }
}

TEST_F(SimFeatures, SoftwareTriggerGivesExactlyOneFrameEach) {
  OpenChannel();
  ASSERT_EQ(client_->WriteReg(reg::kTriggerMode, 1), 0);
  // A trigger before the acquisition starts is not kept for it.
  ASSERT_EQ(client_->WriteReg(reg::kTriggerSoftware, 1), 0);
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStart, 1), 0);
  EXPECT_EQ(PacketsWithin(kQuietPeriod), 0u) << "frames without a trigger";
  ASSERT_EQ(client_->WriteReg(reg::kTriggerSoftware, 1), 0);
  EXPECT_EQ(CompleteFrames(1), 1u);
  EXPECT_EQ(PacketsWithin(kQuietPeriod), 0u) << "more than one frame for one trigger";
  EXPECT_EQ(cam_->Counters().frames, 1u);
  ASSERT_EQ(client_->WriteReg(reg::kTriggerSoftware, 1), 0);
  ASSERT_EQ(client_->WriteReg(reg::kTriggerSoftware, 1), 0);
  EXPECT_EQ(CompleteFrames(2), 2u);
  EXPECT_EQ(PacketsWithin(kQuietPeriod), 0u);
  EXPECT_EQ(cam_->Counters().frames, 3u);
  // Trigger mode off: the camera runs freely again.
  ASSERT_EQ(client_->WriteReg(reg::kTriggerMode, 0), 0);
  EXPECT_EQ(CompleteFrames(3), 3u);
}

TEST_F(SimFeatures, SingleAndMultiFrameSendTheirCountThenStop) {
  OpenChannel();
  for (uint32_t mode : {1u, 2u}) {
    const uint32_t count = mode == 1 ? 1 : 5;
    SCOPED_TRACE(mode == 1 ? "SingleFrame" : "MultiFrame");
    const uint64_t before = cam_->Counters().frames;
    ASSERT_EQ(
        client_->WriteRegs({reg::kAcquisitionMode, reg::kAcquisitionFrameCount, reg::kAcquisitionStart}, {mode, 5, 1}),
        0);
    EXPECT_EQ(CompleteFrames(count), count);
    EXPECT_TRUE(WaitStopped());
    EXPECT_EQ(PacketsWithin(kQuietPeriod), 0u);
    EXPECT_EQ(cam_->Counters().frames - before, count);
  }
  // MultiFrame with software triggers: one frame per trigger, stopped after the count.
  ASSERT_EQ(client_->WriteRegs({reg::kAcquisitionMode, reg::kAcquisitionFrameCount, reg::kTriggerMode}, {2, 2, 1}), 0);
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStart, 1), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client_->WriteReg(reg::kTriggerSoftware, 1), 0);
    EXPECT_EQ(CompleteFrames(1), 1u);
  }
  EXPECT_TRUE(WaitStopped());
}

// Exposure and gain scale the pattern: each frame matches the documented pattern
// at the brightness the settings give, bit for bit.
TEST_F(SimFeatures, ExposureAndGainSetThePatternsBrightness) {
  OpenChannel();
  struct Case {
    uint32_t pixel_format;
    float exposure_us, gain_db;
  } cases[] = {
      {GVSP_PIX_MONO8, 10000, 0},   // the reset values: the plain pattern
      {GVSP_PIX_MONO8, 5000, 0},    // half
      {GVSP_PIX_MONO16, 40000, 0},  // four times
      {GVSP_PIX_MONO8, 10000, 24},  // most pixels held at 255
      {GVSP_PIX_MONO12_PACKED, 20000, 3.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exposure_us) + " us, " + std::to_string(c.gain_db) + " dB");
    ASSERT_EQ(client_->WriteRegs(
                  {reg::kPixelFormat, reg::kExposureTime, reg::kGain, reg::kAcquisitionMode, reg::kAcquisitionStart},
                  {c.pixel_format, Bits(c.exposure_us), Bits(c.gain_db), 1, 1}),
              0);
    auto frames = ReceiveFrames(*rx_, 1, kFrameTimeoutMs);
    ASSERT_TRUE(WaitStopped());
    rx_->Drain();
    ASSERT_EQ(frames.size(), 1u);
    const Frame& f = frames.begin()->second;
    ASSERT_TRUE(f.have_leader && f.have_trailer);
    std::vector<uint8_t> image;
    for (const auto& [id, bytes] : f.payload) image.insert(image.end(), bytes.begin(), bytes.end());
    const double factor = c.exposure_us / 10000.0 * std::pow(10.0, double{c.gain_db} / 20.0);
    const auto brightness = static_cast<uint32_t>(std::round(factor * 65536));
    std::vector<uint8_t> expected = ExpectedImage(64, 16, 0, 0, c.pixel_format, f.block_id, brightness);
    ASSERT_GE(image.size(), expected.size());
    image.resize(expected.size());
    EXPECT_EQ(image, expected);
  }
}

TEST_F(SimFeatures, FrameRateEnableOffRunsAtTheExposuresRate) {
  // At 0.1 fps a camera sends a frame at the start and the next 10 s later; from a
  // 2 ms exposure it sends 500 a second. Each half can only fail when the wrong rate
  // is in effect (a slow machine makes fewer frames, never more).
  OpenChannel();
  ASSERT_EQ(client_->WriteRegs({reg::kAcquisitionFrameRate, reg::kExposureTime, reg::kAcquisitionFrameRateEnable},
                               {Bits(0.1f), Bits(2000.0f), 0}),
            0);
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStart, 1), 0);
  EXPECT_EQ(CompleteFrames(20), 20u);
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStop, 1), 0);
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionFrameRateEnable, 1), 0);
  Quiesce();
  const uint64_t before = cam_->Counters().frames;
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStart, 1), 0);
  EXPECT_EQ(CompleteFrames(1), 1u);
  PacketsWithin(kQuietPeriod);
  EXPECT_LE(cam_->Counters().frames - before, 2u);
}

// The description file: every feature a client looks for is there, of its standard
// type, and resolves to a register the camera answers for.
TEST(SimFeatureNodes, EveryFeatureResolvesToARegister) {
  CameraConfig c = TestConfig("127.0.78.12");
  Camera cam(c);
  std::string err;
  ASSERT_TRUE(cam.Start(&err)) << err;
  GvcpClient client(Ip(c.address), cam.Port());
  pugi::xml_document doc;
  const std::string xml = cam.DescriptionXml();
  ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
  pugi::xml_node root = doc.child("RegisterDescription");
  auto node = [&](const std::string& name) { return root.find_child_by_attribute("Name", name.c_str()); };

  struct Expect {
    const char* name;
    const char* type;
    std::vector<const char*> entries;  // enumerations
  } expected[] = {
      {"ExposureTime", "Float", {}},
      {"Gain", "Float", {}},
      {"AcquisitionFrameRate", "Float", {}},
      {"AcquisitionFrameRateEnable", "Boolean", {}},
      {"AcquisitionMode", "Enumeration", {"Continuous", "SingleFrame", "MultiFrame"}},
      {"AcquisitionFrameCount", "Integer", {}},
      {"TriggerSelector", "Enumeration", {"FrameStart"}},
      {"TriggerMode", "Enumeration", {"Off", "On"}},
      {"TriggerSource", "Enumeration", {"Software"}},
      {"TriggerSoftware", "Command", {}},
      {"ChunkModeActive", "Boolean", {}},
      {"ChunkSelector", "Enumeration", {"Timestamp", "Width", "Height", "ExposureTime"}},
      {"ChunkEnable", "Boolean", {}},
      {"ChunkTimestamp", "IntReg", {}},
      {"ChunkWidth", "IntReg", {}},
      {"ChunkHeight", "IntReg", {}},
      {"ChunkExposureTime", "FloatReg", {}},
  };
  for (const Expect& e : expected) {
    pugi::xml_node n = node(e.name);
    ASSERT_TRUE(n) << e.name;
    EXPECT_STREQ(n.name(), e.type) << e.name;
    EXPECT_STREQ(n.attribute("NameSpace").value(), "Standard") << e.name;
    for (const char* entry : e.entries) EXPECT_TRUE(n.find_child_by_attribute("EnumEntry", "Name", entry)) << entry;
  }
  for (const char* f : {"ExposureTime", "Gain", "AcquisitionFrameRate"}) {
    EXPECT_TRUE(node(f).child("Unit")) << f;
    EXPECT_LT(node(f).child("Min").text().as_double(), node(f).child("Max").text().as_double()) << f;
  }
  EXPECT_EQ(node("TriggerSoftware").child("CommandValue").text().as_uint(), 1u);

  // Every feature of every category, followed through its value nodes to a register.
  ASSERT_EQ(client.WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
  std::set<std::string> chunk_ids;
  size_t features = 0;
  for (pugi::xml_node category : root.children("Category")) {
    for (pugi::xml_node f : category.children("pFeature")) {
      const std::string name = f.text().get();
      SCOPED_TRACE(name);
      pugi::xml_node n = node(name);
      ASSERT_TRUE(n);
      if (std::string(n.name()) == "Category") continue;
      ++features;
      // A bounded walk: a cycle of value nodes would otherwise never end.
      for (int hops = 0; n && !n.child("Address") && hops < 8; ++hops) n = node(n.child("pValue").text().get());
      ASSERT_TRUE(n && n.child("Address")) << "no register behind the feature";
      pugi::xml_node port = node(n.child("pPort").text().get());
      ASSERT_TRUE(port);
      if (port.child("ChunkID")) {
        // Chunk values are read from the image's chunk of that id.
        EXPECT_TRUE(chunk_ids.insert(port.child("ChunkID").text().get()).second) << "ChunkID used twice";
        EXPECT_STREQ(n.child("AccessMode").text().get(), "RO");
        continue;
      }
      EXPECT_STREQ(port.attribute("Name").value(), "Device");
      if (std::string(n.child("AccessMode").text().get()) == "WO") continue;
      const auto address = static_cast<uint32_t>(std::stoul(n.child("Address").text().get(), nullptr, 0));
      std::vector<uint8_t> data;
      EXPECT_EQ(client.ReadMem(address, (n.child("Length").text().as_uint() + 3) & ~3u, &data), 0);
    }
  }
  EXPECT_GT(features, 40u);
  EXPECT_EQ(chunk_ids.size(), 4u);

  // The Float limits are the ones the registers keep to.
  for (const char* f : {"ExposureTime", "Gain", "AcquisitionFrameRate"}) {
    SCOPED_TRACE(f);
    pugi::xml_node reg_node = node(node(f).child("pValue").text().get());
    const auto address = static_cast<uint32_t>(std::stoul(reg_node.child("Address").text().get(), nullptr, 0));
    const float min = node(f).child("Min").text().as_float(), max = node(f).child("Max").text().as_float();
    EXPECT_EQ(client.WriteReg(address, Bits(min)), 0);
    EXPECT_EQ(client.WriteReg(address, Bits(max)), 0);
    EXPECT_EQ(client.WriteReg(address, Bits(std::nextafter(min, -INFINITY))), GEV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.WriteReg(address, Bits(std::nextafter(max, INFINITY))), GEV_STATUS_INVALID_PARAMETER);
  }
}

}  // namespace
}  // namespace vexa::sim::test
