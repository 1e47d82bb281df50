// Discovery through the C interface against cameras that differ in what they hear
// and how they answer: only the limited broadcast, only the directed broadcast, only
// their own address, answers by broadcast, repeated answers, refusals. On loopback
// (each test names the loopback adapter) and over a veth pair into a namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tarvod/netns_link.h"
#include "e2e_support.h"
#include "test_env.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"
#include "vexa/gentl.h"
#include "vexa/platform/adapters.h"
#include "vexa/sim/camera.h"
#include "vexa/vexa_ext.h"

namespace {

using vexa::sim::DiscoveryListen;

struct Found {
  int entries = 0;  // device names ending in the camera's MAC
  std::string name;
};

Found Look(IF_HANDLE iface, const vexa::sim::Camera& cam) {
  Found f;
  const std::string mac = vexa::test::MacText(cam);
  for (const auto& n : vexa::test::DeviceNames(iface)) {
    if (n.size() < mac.size() || n.compare(n.size() - mac.size(), mac.size(), mac) != 0) continue;
    ++f.entries;
    f.name = n;
  }
  return f;
}

class Discovery : public vexa::test::SimCameras {
 protected:
  vexa::sim::Camera& AddCamera(const std::string& address, DiscoveryListen listen, bool ackBroadcast) {
    vexa::sim::CameraConfig c;
    c.address = address;
    c.width = 64;
    c.height = 16;
    c.discovery_listen = listen;
    c.discovery_ack_broadcast = ackBroadcast;
    return SimCameras::AddCamera(c);
  }

  void OpenInterface(const std::string& name) { transport_.Open(name.c_str()); }

  // Opens the camera by its listed name and reads its IP register: the listed
  // entry leads to a camera that can be controlled.
  void ExpectUsable(const std::string& name, const std::string& address) {
    DEV_HANDLE dev = nullptr;
    ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_CONTROL, &dev), GC_ERR_SUCCESS) << name;
    uint32_t wire = 0, four = 4;
    EXPECT_EQ(GCReadData(dev, 0x0024, &wire, &four), GC_ERR_SUCCESS);
    uint32_t expected = 0;
    ASSERT_TRUE(vexa::platform::ParseIp(address, &expected));
    EXPECT_EQ(wire, expected) << "the current IP register";
    EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
  }
};

// Each kind of camera, found (once) or not, with and without its address asked by unicast.
TEST_F(Discovery, EveryKindOfCameraIsFoundOnceOnLoopback) {
  struct Case {
    const char* what;
    DiscoveryListen listen;
    bool ackBroadcast;
    bool askAddress;
    bool found;
  };
  const Case cases[] = {
      {"hears everything (answers twice: merged)", DiscoveryListen::kAll, false, false, true},
      {"hears only 255.255.255.255 and its address", DiscoveryListen::kLimited, false, false, true},
      {"hears only the directed broadcast", DiscoveryListen::kDirected, false, false, true},
      {"answers by broadcast", DiscoveryListen::kAll, true, false, true},
      {"hears only the limited broadcast, answers by broadcast", DiscoveryListen::kLimited, true, false, true},
      {"hears no broadcast, address not asked", DiscoveryListen::kUnicast, false, false, false},
      {"hears no broadcast, address asked by unicast", DiscoveryListen::kUnicast, false, true, true},
      {"hears everything, address asked as well (three answers)", DiscoveryListen::kAll, false, true, true},
  };
  OpenInterface("Filter\\lo");
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string address = vexa::test::LoopbackAddress(n++);
    auto& cam = AddCamera(address, c.listen, c.ackBroadcast);
    if (c.askAddress) {
      ASSERT_EQ(VexaAddDeviceAddress(if_, address.c_str()), GC_ERR_SUCCESS);
    }
    Found f = Look(if_, cam);
    EXPECT_EQ(f.entries, c.found ? 1 : 0);
    if (f.entries == 1) ExpectUsable(f.name, address);
    cam.Stop();
  }
}

TEST_F(Discovery, AddressesThatNameNoSingleCameraAreRefused) {
  OpenInterface("Filter\\lo");
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "10.1.2.300", "0.0.0.0", "255.255.255.255", "239.1.2.3",
                          "10.1.2.3 ", "host.example"})
    EXPECT_EQ(VexaAddDeviceAddress(if_, bad), GC_ERR_INVALID_PARAMETER) << '"' << bad << '"';
  EXPECT_EQ(VexaAddDeviceAddress(if_, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(VexaAddDeviceAddress(nullptr, "10.1.2.3"), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(VexaAddDeviceAddress(if_, "10.1.2.3"), GC_ERR_SUCCESS);
  EXPECT_EQ(VexaAddDeviceAddress(if_, "10.1.2.3"), GC_ERR_SUCCESS) << "asking again is harmless";
}

// A camera that refuses discovery (an error status with its record) is not a camera to list.
TEST_F(Discovery, AnAnswerWithAnErrorStatusIsNotListed) {
  OpenInterface("Filter\\lo");
  auto& refusing = AddCamera(vexa::test::LoopbackAddress(30), DiscoveryListen::kAll, false);
  vexa::sim::GvcpFault f;
  f.command = vexa::common::GVCP_DISCOVERY_CMD;
  f.status = 0x8006;  // access denied
  refusing.SetGvcpFault(f);
  auto& good = AddCamera(vexa::test::LoopbackAddress(31), DiscoveryListen::kAll, false);
  EXPECT_EQ(Look(if_, refusing).entries, 0);
  EXPECT_EQ(Look(if_, good).entries, 1);
}

// Over a real link: the discovery leaves on the test's own veth and finds cameras
// inside the namespace that hear only one kind of broadcast.
TEST_F(Discovery, CamerasBehindAVethLinkAreFound) {
  if (!vexa::test::IsRoot()) GTEST_SKIP() << "needs root to create a network namespace and a veth pair";
  vexa::test::NetnsLink link;
  ASSERT_TRUE(link.ok()) << "could not set up the namespace and veth pair (ip netns / ip link)";
  struct Case {
    const char* what;
    DiscoveryListen listen;
    bool ackBroadcast;
    bool askAddress;  // from this case on (an asked address stays asked)
  };
  const Case cases[] = {
      {"hears only 255.255.255.255 and its address", DiscoveryListen::kLimited, false, false},
      {"hears only the directed broadcast, answers by broadcast", DiscoveryListen::kDirected, true, false},
      {"hears only its address", DiscoveryListen::kUnicast, false, true},
  };
  OpenInterface("Filter\\" + link.hostIf());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.askAddress) {
      ASSERT_EQ(VexaAddDeviceAddress(if_, link.CameraIp().c_str()), GC_ERR_SUCCESS);
    }
    vexa::sim::CameraConfig config;
    config.address = link.CameraIp();
    config.subnet_mask = "255.255.255.0";
    link.CameraMac(config.mac.data());
    config.width = 64;
    config.height = 16;
    config.discovery_listen = c.listen;
    config.discovery_ack_broadcast = c.ackBroadcast;
    std::unique_ptr<vexa::sim::Camera> cam;
    std::string err;
    ASSERT_TRUE(link.RunInside([&] {
      cam = std::make_unique<vexa::sim::Camera>(config);
      if (!cam->Start(&err)) cam.reset();
    }));
    ASSERT_TRUE(cam) << err;
    Found f = Look(if_, *cam);
    EXPECT_EQ(f.entries, 1);
    if (f.entries == 1) ExpectUsable(f.name, link.CameraIp());
    cam->Stop();
  }
}

}  // namespace
