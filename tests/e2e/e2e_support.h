// Shared pieces of the end-to-end tests: finding a simulated camera among the
// devices of an interface, and acquiring checked images through the C interface.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_env.h"
#include "vexa/common/byteorder.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"
#include "vexa/tarvosetup/tarvosetup.h"

namespace vexa::test {

// "MACXX:XX:XX:XX:XX:XX" of a simulated camera, as device names end.
// Makes lo's binding run the packet path `backend`, or skips the test where this
// machine cannot run it. The caller returns when the test was skipped or failed:
//   UsePacketPathOnLo(backend);
//   if (IsSkipped() || HasFatalFailure()) return;
inline void UsePacketPathOnLo(const char* backend) {
  char reason[256];
  if (!TarvoSetupCheckBackend("lo", backend, reason, sizeof reason))
    GTEST_SKIP() << "packet path " << backend << " not available here: " << reason;
  TarvoSetupStopBindings();
  ASSERT_EQ(TarvoSetupSetBackend("lo", backend), 0u);
}

inline std::string MacText(const vexa::sim::Camera& cam) {
  auto& c = const_cast<vexa::sim::Camera&>(cam);
  uint32_t high = 0, low = 0;
  c.ReadRegister(0x0008, &high);
  c.ReadRegister(0x000C, &low);
  char mac[32];
  std::snprintf(mac, sizeof mac, "MAC%02X:%02X:%02X:%02X:%02X:%02X", (high >> 8) & 0xFF, high & 0xFF, low >> 24,
                (low >> 16) & 0xFF, (low >> 8) & 0xFF, low & 0xFF);
  return mac;
}

inline std::vector<std::string> DeviceNames(IF_HANDLE iface) {
  std::vector<std::string> names;
  uint32_t n = 0;
  EXPECT_EQ(TLGetNumDevices(iface, &n), GC_ERR_SUCCESS);
  for (uint32_t i = 0; i < n; ++i) {
    char name[256];
    uint32_t size = sizeof name;
    EXPECT_EQ(TLGetDeviceName(iface, i, name, &size), GC_ERR_SUCCESS);
    names.push_back(name);
  }
  return names;
}

// The device name of a camera of ours, or "" when discovery did not find it.
inline std::string FindDeviceName(IF_HANDLE iface, const vexa::sim::Camera& cam) {
  const std::string mac = MacText(cam);
  for (const auto& n : DeviceNames(iface))
    if (n.size() >= mac.size() && n.compare(n.size() - mac.size(), mac.size(), mac) == 0) return n;
  return "";
}

// Starts a simulated camera; a camera that cannot start fails the test with its reason.
inline std::unique_ptr<vexa::sim::Camera> StartCamera(const vexa::sim::CameraConfig& config) {
  auto cam = std::make_unique<vexa::sim::Camera>(config);
  std::string err;
  EXPECT_TRUE(cam->Start(&err)) << err;
  return cam;
}

// The transport layer and one of its interfaces (the loopback adapter unless named),
// opened as every end-to-end test begins and closed in reverse order. A failure to
// open is fatal for the calling test (see HasFatalFailure()).
struct LoopbackTransport {
  TL_HANDLE tl = nullptr;
  IF_HANDLE iface = nullptr;

  void Open(const char* interfaceName = "Filter\\lo") {
    ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
    uint32_t n = 0;
    ASSERT_EQ(TLGetNumInterfaces(tl, &n), GC_ERR_SUCCESS);
    ASSERT_EQ(TLOpenInterface(tl, interfaceName, &iface), GC_ERR_SUCCESS);
  }
  void Close() {
    if (iface) TLCloseInterface(iface);
    if (tl) TLClose(tl);
    iface = nullptr;
    tl = nullptr;
  }
};

// Simulated cameras and the transport layer opened beside them, each test with a
// settings folder of its own: the base of the end-to-end fixtures. At the end the
// transport layer closes and the cameras stop.
class SimCameras : public ::testing::Test {
 protected:
  vexa::sim::Camera& AddCamera(const vexa::sim::CameraConfig& config) {
    cams_.push_back(StartCamera(config));
    return *cams_.back();
  }
  void TearDown() override {
    transport_.Close();
    for (auto& c : cams_) c->Stop();
  }

  ScopedConfigDir cfg_;
  std::vector<std::unique_ptr<vexa::sim::Camera>> cams_;
  LoopbackTransport transport_;
  TL_HANDLE& tl_ = transport_.tl;
  IF_HANDLE& if_ = transport_.iface;
};

// Acquires images from an opened device and checks each against the pattern.
struct Grab {
  DEV_HANDLE dev = nullptr;
  DS_HANDLE ds = nullptr;
  EVENT_HANDLE ev = nullptr;
  int fd = -1;
  std::vector<std::vector<uint8_t>> buffers;
  vexa::sim::PatternGeometry geometry;
  std::function<void(BUFFER_HANDLE, const uint8_t*)> inspect;  // sees each image before it is queued again

  // `extra`: bytes beyond the image in each buffer (room for chunks).
  void Start(DEV_HANDLE device, uint32_t width, uint32_t height, int count = 4, size_t extra = 0) {
    dev = device;
    geometry.width = width;
    geometry.height = height;
    geometry.pixel_format = 0x01080001;
    ASSERT_EQ(DevCreateDataStream(dev, 0, &ds), GC_ERR_SUCCESS);
    buffers.assign(count, std::vector<uint8_t>(vexa::sim::PatternImageBytes(geometry) + extra));
    for (auto& b : buffers) {
      BUFFER_HANDLE h = nullptr;
      ASSERT_EQ(DSAnnounceBuffer(ds, b.data(), static_cast<uint32_t>(b.size()), nullptr, &h), GC_ERR_SUCCESS);
      ASSERT_EQ(DSQueueBuffer(ds, h), GC_ERR_SUCCESS);
    }
    fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(GCRegisterEvent(ds, EVENT_TYPE_NEW_BUFFER, fd, &ev), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(ds, 0, UINT64_MAX), GC_ERR_SUCCESS);
    uint32_t one = vexa::common::HostToNet32(1), four = 4;
    ASSERT_EQ(GCWriteData(dev, vexa::sim::reg::kAcquisitionStart, &one, &four), GC_ERR_SUCCESS);
  }

  // Takes the next image (waiting on the event object) and checks it; returns its block id.
  void Next(int* bad, int* incomplete) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no image within 5 s";
    void* handle = nullptr;
    uint32_t size = sizeof handle;
    GC_ERROR r = GCGetEventData(ev, &handle, &size);
    if (r != GC_ERR_SUCCESS) ++*incomplete;
    ASSERT_EQ(size, sizeof handle);
    auto* data = static_cast<uint8_t*>(handle);
    uint64_t width = 0, height = 0;
    uint32_t eight = 8;
    ASSERT_EQ(DSGetBufferInfo(ds, handle, BUFFER_INFO_WIDTH, nullptr, &width, &eight), GC_ERR_SUCCESS);
    ASSERT_EQ(DSGetBufferInfo(ds, handle, BUFFER_INFO_HEIGHT, nullptr, &height, &eight), GC_ERR_SUCCESS);
    EXPECT_EQ(width, geometry.width);
    EXPECT_EQ(height, geometry.height);
    // The pattern's frame number is the block id; for Mono8 only its low byte shows,
    // and the first pixel of the image is exactly that byte.
    uint16_t block = data[0] ? data[0] : 256;
    std::vector<uint8_t> expect(vexa::sim::PatternImageBytes(geometry));
    vexa::sim::FillPattern(geometry, block, 0, expect.data(), expect.size());
    bool matched = std::memcmp(expect.data(), data, expect.size()) == 0;
    if (!matched) ++*bad;
    if (inspect) inspect(handle, data);
    ASSERT_EQ(DSQueueBuffer(ds, handle), GC_ERR_SUCCESS);
  }

  // Takes `count` images, expecting each whole and as the pattern says, then stops.
  void TakeWholeImages(int count) {
    int bad = 0, incomplete = 0;
    for (int i = 0; i < count && !::testing::Test::HasFatalFailure(); ++i) Next(&bad, &incomplete);
    Stop();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(incomplete, 0);
  }

  void Stop() {
    uint32_t one = vexa::common::HostToNet32(1), four = 4;
    GCWriteData(dev, vexa::sim::reg::kAcquisitionStop, &one, &four);
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(GCUnregisterEvent(ev, nullptr), GC_ERR_SUCCESS);
    close(fd);
  }
};

}  // namespace vexa::test
