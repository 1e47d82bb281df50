// Simulated cameras on this process's loopback addresses, the "Filter\lo"
// interface opened through the C interface, and devices found by their MAC text
// (other tests may run cameras on loopback at the same time).
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/MessageRecords.h"
#include "e2e_support.h"
#include "test_env.h"
#include "vexa/common/bootstrap.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"

namespace vexa::test {

class CameraFixture : public ::testing::Test {
 protected:
  vexa::test::ScopedConfigDir cfg_;
  std::vector<std::unique_ptr<vexa::sim::Camera>> cams_;
  TL_HANDLE tl_ = nullptr;
  IF_HANDLE if_ = nullptr;
  std::vector<DEV_HANDLE> devs_;
  std::vector<std::string> names_;

  static vexa::sim::CameraConfig Config(int n) {
    vexa::sim::CameraConfig c;
    c.address = LoopbackAddress(n);
    c.other_address = LoopbackAddress(n + 100);  // a stranger, and not the host's own 127.0.0.1
    c.serial = "EV" + std::to_string(n);
    return c;
  }

  vexa::sim::Camera& AddCamera(const vexa::sim::CameraConfig& c) {
    cams_.push_back(std::make_unique<vexa::sim::Camera>(c));
    std::string err;
    EXPECT_TRUE(cams_.back()->Start(&err)) << err;
    return *cams_.back();
  }

  void OpenLoopback() {
    ASSERT_EQ(TLOpen(&tl_), GC_ERR_SUCCESS);
    uint32_t interfaces = 0;
    ASSERT_EQ(TLGetNumInterfaces(tl_, &interfaces), GC_ERR_SUCCESS);  // builds the interface list
    // An idle event poll lasts as long as the communication time-out, and so may
    // unregistering: loopback answers at once, so a short one keeps the tests quick.
    float timeoutMs = 100;
    uint32_t four = sizeof timeoutMs;
    ASSERT_EQ(GCWriteData(tl_, TLC_REGISTER_COMM_TIMEOUT, &timeoutMs, &four), GC_ERR_SUCCESS);
    ASSERT_EQ(TLOpenInterface(tl_, "Filter\\lo", &if_), GC_ERR_SUCCESS)
        << "the loopback adapter is served by the filter engine without set-up";
  }

  // Opens the device of a camera of ours.
  DEV_HANDLE Open(vexa::sim::Camera& cam) {
    const std::string mac = MacText(cam);
    // A discovery takes a second: the list is reused while it names the camera.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1 || names_.empty()) names_ = DeviceNames(if_);
      for (const std::string& s : names_) {
        if (s.size() < mac.size() || s.compare(s.size() - mac.size(), mac.size(), mac) != 0) continue;
        DEV_HANDLE dev = nullptr;
        EXPECT_EQ(TLOpenDevice(if_, s.c_str(), DEVICE_ACCESS_CONTROL, &dev), GC_ERR_SUCCESS);
        if (dev) devs_.push_back(dev);
        return dev;
      }
    }
    ADD_FAILURE() << "discovery does not find " << mac;
    return nullptr;
  }

  // Closes a device opened by Open before TearDown would.
  void Close(DEV_HANDLE dev) {
    for (auto it = devs_.begin(); it != devs_.end(); ++it) {
      if (*it != dev) continue;
      devs_.erase(it);
      EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
      return;
    }
  }

  void TearDown() override {
    for (DEV_HANDLE d : devs_) DevClose(d);
    if (if_) TLCloseInterface(if_);
    if (tl_) TLClose(tl_);
    for (auto& c : cams_) c->Stop();
  }
};

// An eventfd the test owns.
struct EventFd {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() {
    if (fd >= 0) close(fd);
  }
  bool Set(int timeout_ms = 0) const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }
};

inline uint32_t Queued(EVENT_HANDLE ev) {
  uint32_t n = 0, size = sizeof n;
  EXPECT_EQ(GCGetEventInfo(ev, EVENT_INFO_NUM_IN_QUEUE, nullptr, &n, &size), GC_ERR_SUCCESS);
  return n;
}

inline uint64_t Fired(EVENT_HANDLE ev) {
  uint64_t n = 0;
  uint32_t size = sizeof n;
  EXPECT_EQ(GCGetEventInfo(ev, EVENT_INFO_NUM_FIRED, nullptr, &n, &size), GC_ERR_SUCCESS);
  return n;
}

// Waits until `count` entries are queued (the worker threads poll on their own).
inline bool WaitQueued(EVENT_HANDLE ev, uint32_t count, int timeout_ms = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Queued(ev) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vexa::test
