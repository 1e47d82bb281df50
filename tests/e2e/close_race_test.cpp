// Closing under running calls: TLClose with open devices, streams and event
// registrations, and application threads still calling on a device while another
// thread closes it (or the whole transport layer). Every call answers success or
// GC_ERR_INVALID_HANDLE, nothing crashes, and the camera is released. Meant to run
// under ThreadSanitizer and AddressSanitizer too.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "test_env.h"
#include "vexa/common/byteorder.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"

namespace {

constexpr uint32_t kCcp = 0x0A00;

using vexa::test::WaitFor;

class CloseRace : public ::testing::Test {
 protected:
  void SetUp() override {
    vexa::sim::CameraConfig c;
    c.address = vexa::test::LoopbackAddress(60);
    c.width = 64;
    c.height = 48;
    c.fps = 200;
    cam_ = vexa::test::StartCamera(c);
    ASSERT_FALSE(HasFailure());
    OpenTransportLayer();
  }
  void TearDown() override {
    if (tl_) TLClose(tl_);
    cam_->Stop();
  }

  void OpenTransportLayer() {
    transport_.Open();
    ASSERT_FALSE(HasFatalFailure());
    if (name_.empty()) name_ = vexa::test::FindDeviceName(iface_, *cam_);
    ASSERT_FALSE(name_.empty());
  }

  DEV_HANDLE Open() {
    DEV_HANDLE dev = nullptr;
    EXPECT_EQ(TLOpenDevice(iface_, name_.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
    return dev;
  }

  uint32_t Privilege() {
    uint32_t v = 0xFFFFFFFF;
    cam_->ReadRegister(kCcp, &v);
    return v;
  }

  // Two application threads calling on the device (register reads, info, stream
  // calls) until the device is gone; `close` runs once both have made some calls.
  void RaceAgainst(DEV_HANDLE dev, DS_HANDLE ds, const std::function<void()>& close) {
    std::atomic<int> calls[2] = {0, 0};
    std::atomic<int> unexpected{0};
    std::atomic<bool> gone[2] = {false, false};
    auto check = [&](GC_ERROR e, int who) {
      if (e == GC_ERR_INVALID_HANDLE) {
        gone[who] = true;
      } else if (e != GC_ERR_SUCCESS && e != GC_ERR_ERROR) {
        // GC_ERR_ERROR: stream statistics answer it while not acquiring.
        ++unexpected;
      }
    };
    std::thread reader([&] {
      while (!gone[0]) {
        uint32_t v = 0, four = 4;
        check(GCReadData(dev, vexa::sim::reg::kWidth, &v, &four), 0);
        char text[256];
        uint32_t size = sizeof text;
        if (!gone[0]) check(DevGetInfo(dev, DEVICE_INFO_MODEL, nullptr, text, &size), 0);
        ++calls[0];
      }
    });
    std::thread streamer([&] {
      std::vector<uint8_t> buffer(64 * 48);
      while (!gone[1]) {
        uint64_t value = 0;
        uint32_t size = sizeof value;
        check(DSGetStreamInfo(ds, STREAM_INFO_IMAGES_DELIVERED, nullptr, &value, &size), 1);
        BUFFER_HANDLE h = nullptr;
        GC_ERROR e = DSAnnounceBuffer(ds, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr, &h);
        check(e, 1);
        if (e == GC_ERR_SUCCESS) check(DSRevokeBuffer(ds, h, nullptr, nullptr), 1);
        uint32_t count = 0;
        check(DevGetNumDataStreams(dev, &count), 1);
        ++calls[1];
      }
    });
    const bool busy = WaitFor([&] { return calls[0] > 5 && calls[1] > 5; });
    close();
    // Both threads see the device gone by themselves.
    const bool ended = WaitFor([&] { return gone[0] && gone[1]; });
    if (!ended) gone[0] = gone[1] = true;
    reader.join();
    streamer.join();
    EXPECT_TRUE(busy) << "the calling threads never got going";
    EXPECT_TRUE(ended) << "calls after the close still found the device";
    EXPECT_EQ(unexpected.load(), 0);
  }

  std::unique_ptr<vexa::sim::Camera> cam_;
  vexa::test::ScopedConfigDir cfg_;
  // Closed by the tests themselves (TLClose with the interface open), not by Close().
  vexa::test::LoopbackTransport transport_;
  TL_HANDLE& tl_ = transport_.tl;
  IF_HANDLE& iface_ = transport_.iface;
  std::string name_;
};

TEST_F(CloseRace, TLCloseWithOpenDevicesStreamsAndEventsClosesThemFirst) {
  DEV_HANDLE dev = Open();
  ASSERT_NE(dev, nullptr);
  vexa::test::Grab g;
  g.Start(dev, 64, 48);
  int bad = 0, incomplete = 0;
  for (int i = 0; i < 3 && !HasFatalFailure(); ++i) g.Next(&bad, &incomplete);
  int deviceFd = eventfd(0, EFD_CLOEXEC);
  EVENT_HANDLE deviceEvents = nullptr;
  ASSERT_EQ(GCRegisterEvent(dev, EVENT_TYPE_DEVICE, deviceFd, &deviceEvents), GC_ERR_SUCCESS);
  ASSERT_NE(Privilege(), 0u);

  // Acquiring, with both kinds of registration live: the transport layer goes.
  ASSERT_EQ(TLClose(tl_), GC_ERR_SUCCESS);
  tl_ = nullptr;
  EXPECT_EQ(Privilege(), 0u) << "the device released control";
  uint32_t n = 0;
  EXPECT_EQ(DevGetNumDataStreams(dev, &n), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(DSStopAcquisition(g.ds, 0), GC_ERR_INVALID_HANDLE);
  uint32_t size = 8;
  void* h = nullptr;
  EXPECT_EQ(GCGetEventData(g.ev, &h, &size), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(GCUnregisterEvent(deviceEvents, nullptr), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(TLCloseInterface(iface_), GC_ERR_INVALID_HANDLE);
  close(deviceFd);
  close(g.fd);

  // A new transport layer opens the same camera again.
  ASSERT_NO_FATAL_FAILURE(OpenTransportLayer());
  DEV_HANDLE again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(DevClose(again), GC_ERR_SUCCESS);
}

TEST_F(CloseRace, TwoThreadsCallOnTheDeviceWhileAThirdClosesIt) {
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    DEV_HANDLE dev = Open();
    ASSERT_NE(dev, nullptr);
    DS_HANDLE ds = nullptr;
    ASSERT_EQ(DevCreateDataStream(dev, 0, &ds), GC_ERR_SUCCESS);
    std::atomic<GC_ERROR> closed{1};
    RaceAgainst(dev, ds, [&] { closed = DevClose(dev); });
    EXPECT_EQ(closed.load(), GC_ERR_SUCCESS);
    EXPECT_EQ(DevClose(dev), GC_ERR_INVALID_HANDLE) << "closed once only";
    EXPECT_TRUE(WaitFor([&] { return Privilege() == 0; })) << "the device released control";
  }
}

TEST_F(CloseRace, TwoThreadsCallOnTheDeviceWhileAThirdClosesTheTransportLayer) {
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    if (!tl_) {
      ASSERT_NO_FATAL_FAILURE(OpenTransportLayer());
    }
    DEV_HANDLE dev = Open();
    ASSERT_NE(dev, nullptr);
    DS_HANDLE ds = nullptr;
    ASSERT_EQ(DevCreateDataStream(dev, 0, &ds), GC_ERR_SUCCESS);
    std::atomic<GC_ERROR> closed{1};
    RaceAgainst(dev, ds, [&] { closed = TLClose(tl_); });
    tl_ = nullptr;
    EXPECT_EQ(closed.load(), GC_ERR_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return Privilege() == 0; })) << "the device released control";
  }
}

}  // namespace

TEST(InterfaceList, TwoThreadsListTheInterfacesAtOnce) {
  vexa::test::ScopedConfigDir cfg;
  TL_HANDLE tl = nullptr;
  ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
  std::atomic<int> failures{0};
  auto lister = [&] {
    for (int i = 0; i < 40; ++i) {
      uint32_t n = 0;
      if (TLGetNumInterfaces(tl, &n) != GC_ERR_SUCCESS || n == 0) ++failures;
      char name[512];
      uint32_t size = sizeof name;
      // The list never shrinks under the caller: the loopback adapter is always there.
      if (TLGetInterfaceName(tl, 0, name, &size) != GC_ERR_SUCCESS || name[0] == 0) ++failures;
      if (TLUpdateInterfaceList(tl, nullptr) != GC_ERR_SUCCESS) ++failures;
    }
  };
  std::thread a(lister), b(lister);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(TLClose(tl), GC_ERR_SUCCESS);
}
