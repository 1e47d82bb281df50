// Every information command of every information call, each with a null buffer, a
// buffer one byte too short, an exact one and a larger one, fenced by guard bytes:
// nothing is ever written beyond the size the caller gave, a short buffer fails with
// the size it needs, and the size protocol is the same everywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_env.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"

namespace {

using InfoCall = std::function<GC_ERROR(INFO_DATATYPE* type, void* buffer, uint32_t* size)>;

struct Row {
  std::string name;
  InfoCall call;
};

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kFence = 32;  // guard bytes in front of and behind the room
constexpr size_t kExtra = 24;  // room beyond the needed size in the "larger" case

// A buffer of `room` bytes between two fences, all filled with the guard byte.
struct Fenced {
  explicit Fenced(size_t room) : bytes(room + 2 * kFence, kGuard), room(room) {}
  uint8_t* Data() { return bytes.data() + kFence; }
  // The first index at or after `from` (counted from the room's start) that is not a guard byte, or -1.
  long Touched(size_t from) const {
    for (size_t i = kFence + from; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return static_cast<long>(i - kFence);
    for (size_t i = 0; i < kFence; ++i)
      if (bytes[i] != kGuard) return static_cast<long>(i) - static_cast<long>(kFence);
    return -1;
  }
  std::vector<uint8_t> bytes;
  size_t room;
};

void CheckRow(const Row& row) {
  SCOPED_TRACE(row.name);
  // No size pointer: nothing to check against, so nothing is written (the custom
  // features take a missing size as a size of 0).
  Fenced none(16);
  const GC_ERROR noSize = row.call(nullptr, none.Data(), nullptr);
  EXPECT_TRUE(noSize == GC_ERR_INVALID_PARAMETER || noSize == GC_ERR_INVALID_BUFFER_SIZE) << noSize;
  EXPECT_EQ(none.Touched(0), -1);

  // Null buffer: the call says the size it needs.
  uint32_t needed = 0;
  INFO_DATATYPE type = 0x7777;
  ASSERT_EQ(row.call(&type, nullptr, &needed), GC_ERR_INVALID_BUFFER_SIZE);
  ASSERT_GT(needed, 0u);
  ASSERT_LT(needed, 4096u);

  // One byte short: fails, says the size again, writes nothing at all.
  {
    Fenced b(needed - 1 + kExtra);
    uint32_t size = needed - 1;
    EXPECT_EQ(row.call(&type, b.Data(), &size), GC_ERR_INVALID_BUFFER_SIZE);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(b.Touched(0), -1) << "a short buffer is written";
  }

  // Exact and larger: the same answer, `needed` bytes written, nothing past them.
  GC_ERROR results[2];
  INFO_DATATYPE types[2] = {0x7777, 0x7777};
  for (int larger = 0; larger < 2; ++larger) {
    Fenced b(needed + kExtra);
    uint32_t size = needed + (larger ? static_cast<uint32_t>(kExtra) : 0);
    results[larger] = row.call(&types[larger], b.Data(), &size);
    EXPECT_NE(results[larger], GC_ERR_INVALID_BUFFER_SIZE) << (larger ? "larger" : "exact");
    EXPECT_NE(results[larger], GC_ERR_INVALID_PARAMETER) << (larger ? "larger" : "exact");
    EXPECT_EQ(size, needed) << (larger ? "larger" : "exact");
    EXPECT_EQ(b.Touched(needed), -1) << (larger ? "larger" : "exact") << ": written past the answer";
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(types[0], types[1]);
}

class InfoSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      vexa::sim::CameraConfig c;
      c.address = vexa::test::LoopbackAddress(40 + i);
      c.width = 64;
      c.height = 48;
      c.fps = 100;
      cams_.push_back(vexa::test::StartCamera(c));
      ASSERT_FALSE(HasFailure());
    }
    transport_.Open();
    ASSERT_FALSE(HasFatalFailure());
    name_ = vexa::test::FindDeviceName(iface_, *cams_[0]);
    other_ = vexa::test::FindDeviceName(iface_, *cams_[1]);
    ASSERT_FALSE(name_.empty());
    ASSERT_FALSE(other_.empty());
    ASSERT_EQ(TLOpenDevice(iface_, name_.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev_), GC_ERR_SUCCESS);
  }
  void TearDown() override {
    if (dev_) DevClose(dev_);
    transport_.Close();
    for (auto& c : cams_) c->Stop();
  }

  vexa::test::ScopedConfigDir cfg_;
  std::vector<std::unique_ptr<vexa::sim::Camera>> cams_;
  vexa::test::LoopbackTransport transport_;
  TL_HANDLE& tl_ = transport_.tl;
  IF_HANDLE& iface_ = transport_.iface;
  DEV_HANDLE dev_ = nullptr;
  std::string name_, other_;
};

TEST_F(InfoSizes, EveryCommandOfEveryInfoCallKeepsToTheCallersSize) {
  // A stream that has delivered images (so every statistic and buffer field has a
  // value), stopped, and a new-buffer registration with entries.
  vexa::test::Grab g;
  g.Start(dev_, 64, 48);
  int bad = 0, incomplete = 0;
  for (int i = 0; i < 6 && !HasFatalFailure(); ++i) g.Next(&bad, &incomplete);
  ASSERT_FALSE(HasFatalFailure());
  uint32_t one = vexa::common::HostToNet32(1), four = 4;
  GCWriteData(dev_, vexa::sim::reg::kAcquisitionStop, &one, &four);
  ASSERT_EQ(DSStopAcquisition(g.ds, 0), GC_ERR_SUCCESS);
  BUFFER_HANDLE buffer = g.buffers[0].data();

  // A device-event record with data: 10 bytes of it.
  std::vector<uint8_t> event(559, 0);
  event[0] = 1;
  event[17] = 10;

  std::vector<Row> rows;
  auto add = [&rows](std::string name, InfoCall call) { rows.push_back({std::move(name), std::move(call)}); };
  for (int cmd = 0; cmd <= 6; ++cmd) {
    add("GCInfo " + std::to_string(cmd), [cmd](auto t, auto b, auto s) { return GCInfo(nullptr, cmd, t, b, s); });
    add("TLInfo " + std::to_string(cmd), [cmd](auto t, auto b, auto s) { return TLInfo(nullptr, cmd, t, b, s); });
  }
  for (int cmd : {0, 1, 2, 3, 5, 6, 8, 9, 10, 11}) {
    add("GCGetPortInfo TL " + std::to_string(cmd),
        [this, cmd](auto t, auto b, auto s) { return GCGetPortInfo(tl_, cmd, t, b, s); });
    add("GCGetPortInfo device " + std::to_string(cmd),
        [this, cmd](auto t, auto b, auto s) { return GCGetPortInfo(dev_, cmd, t, b, s); });
  }
  for (int cmd = 0; cmd <= 3; ++cmd)
    add("TLGetInterfaceInfo " + std::to_string(cmd),
        [this, cmd](auto t, auto b, auto s) { return TLGetInterfaceInfo(iface_, cmd, t, b, s); });
  for (int cmd : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    add("DevGetInfo " + std::to_string(cmd),
        [this, cmd](auto t, auto b, auto s) { return DevGetInfo(dev_, cmd, t, b, s); });
  }
  for (int cmd : {1, 4, 7}) {
    add("TLGetDeviceInfo " + std::to_string(cmd),
        [this, cmd](auto t, auto b, auto s) { return TLGetDeviceInfo(iface_, other_.c_str(), cmd, t, b, s); });
  }
  for (int cmd : {1, 2, 3, 1001, 1400, 1401, 1402, 1403, 1404, 1405, 1406, 1407, 1408, 1409}) {
    add("DSGetStreamInfo " + std::to_string(cmd),
        [&g, cmd](auto t, auto b, auto s) { return DSGetStreamInfo(g.ds, cmd, t, b, s); });
  }
  for (int cmd : {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 19}) {
    add("DSGetBufferInfo " + std::to_string(cmd),
        [&g, buffer, cmd](auto t, auto b, auto s) { return DSGetBufferInfo(g.ds, buffer, cmd, t, b, s); });
  }
  for (int cmd : {0, 1})
    add("GCGetEventInfo " + std::to_string(cmd),
        [&g, cmd](auto t, auto b, auto s) { return GCGetEventInfo(g.ev, cmd, t, b, s); });
  for (int cmd = 0; cmd <= 4; ++cmd) {
    add("GCGetEventDataInfo " + std::to_string(cmd), [&g, &event, cmd](auto t, auto b, auto s) {
      return GCGetEventDataInfo(g.ev, event.data(), static_cast<uint32_t>(event.size()), cmd, t, b, s);
    });
  }
  const CF_QUERY_IMAGE_BUFFER_SIZE imageSize{CF_IMAGE_BUFFER_SIZE, 0x01100005, 640, 480};
  add("DevQueryCustomFeature image size", [this, &imageSize](auto, auto b, auto s) {
    return DevQueryCustomFeature(dev_, &imageSize, sizeof imageSize, b, s);
  });
  static const uint8_t packed[24] = {};
  const CF_QUERY_UNPACK_MONO12_PACKED unpack{CF_UNPACK_MONO12_PACKED, reinterpret_cast<uintptr_t>(packed), 24};
  add("DevQueryCustomFeature unpack",
      [this, &unpack](auto, auto b, auto s) { return DevQueryCustomFeature(dev_, &unpack, sizeof unpack, b, s); });
  const CF_QUERY_CREATE_DISPLAY_HEADER header{CF_CREATE_DISPLAY_HEADER, 0x01080001, 64, 48, 1};
  add("DevQueryCustomFeature display header", [this, &header](auto, auto b, auto s) {
    GC_ERROR e = DevQueryCustomFeature(dev_, &header, sizeof header, b, s);
    if (e == GC_ERR_SUCCESS && b) {
      // Freed at once; the answer (the header's address) stays in the buffer.
      CF_QUERY_FREE_DISPLAY_HEADER f{CF_FREE_DISPLAY_HEADER, 0};
      std::memcpy(&f.header, b, sizeof f.header);
      EXPECT_EQ(DevQueryCustomFeature(dev_, &f, sizeof f, nullptr, nullptr), GC_ERR_SUCCESS);
    }
    return e;
  });

  for (const Row& row : rows) {
    CheckRow(row);
    if (HasFatalFailure()) break;
  }
  EXPECT_GT(rows.size(), 80u);
  g.Stop();
}

TEST_F(InfoSizes, StreamStatisticsAnswerWithTheirOwnWidth) {
  // The stream's answer widths as the caller sees them: 4 or 8 bytes, the type by command.
  vexa::test::Grab g;
  g.Start(dev_, 64, 48);
  int bad = 0, incomplete = 0;
  for (int i = 0; i < 3 && !HasFatalFailure(); ++i) g.Next(&bad, &incomplete);
  struct Case {
    STREAM_INFO_CMD cmd;
    uint32_t width;
    INFO_DATATYPE type;
  } cases[] = {
      {STREAM_INFO_GRABBING, 4, INFO_DATATYPE_BOOL8},
      {STREAM_INFO_IMAGES_DELIVERED, 4, INFO_DATATYPE_INT64},
      {STREAM_INFO_TEST_PACKET_SIZE, 8, INFO_DATATYPE_INT64},
      {STREAM_INFO_PACKETS_MISSING, 4, INFO_DATATYPE_INT64},
      {STREAM_INFO_PACKETS_OUTSTANDING, 8, INFO_DATATYPE_INT64},
      {STREAM_INFO_IMAGE_RATE, 8, INFO_DATATYPE_INT64},
  };
  for (const auto& c : cases) {
    uint32_t size = 0;
    INFO_DATATYPE type = 0;
    EXPECT_EQ(DSGetStreamInfo(g.ds, c.cmd, &type, nullptr, &size), GC_ERR_INVALID_BUFFER_SIZE) << c.cmd;
    EXPECT_EQ(size, c.width) << c.cmd;
    EXPECT_EQ(type, c.type) << c.cmd;
  }
  uint64_t delivered = 0;
  uint32_t size = 8;
  EXPECT_EQ(DSGetStreamInfo(g.ds, STREAM_INFO_IMAGES_DELIVERED, nullptr, &delivered, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_GT(delivered, 0u);
  // The type is set even when the stream refuses the command.
  INFO_DATATYPE type = 0;
  size = 8;
  EXPECT_NE(DSGetStreamInfo(g.ds, 77, &type, &delivered, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(type, INFO_DATATYPE_INT64);
  g.Stop();
}

}  // namespace
