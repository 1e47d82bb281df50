// An acquisition over a real Ethernet link: the simulator inside a network
// namespace of its own, reached over a veth pair with link-local addresses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "../tarvod/netns_link.h"
#include "test_env.h"
#include "vexa/common/byteorder.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"

namespace {

// Builds and starts the camera from a thread inside the namespace: its sockets
// and threads stay there.
std::unique_ptr<vexa::sim::Camera> CameraInside(const std::string& ns, vexa::sim::CameraConfig config,
                                                std::string* error) {
  std::unique_ptr<vexa::sim::Camera> cam;
  // setns moves only the calling thread into the namespace, so the camera is created on a helper
  // thread and the test thread stays in the host namespace where the transport layer runs.
  std::thread t([&] {
    // Named namespaces are files under /var/run/netns, as ip netns creates them; the descriptor is
    // needed only for setns and is closed either way.
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      *error = "cannot enter namespace " + ns;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    // Sockets belong to the namespace of the thread that creates them, so construction and Start
    // must both happen here.
    cam = std::make_unique<vexa::sim::Camera>(config);
    if (!cam->Start(error)) cam.reset();
  });
  // Joining before returning is required because cam and error are captured by reference.
  t.join();
  return cam;
}

}  // namespace

TEST(Netns, HundredFramesOverAVethLinkWithLoss) {
  if (!vexa::test::IsRoot()) GTEST_SKIP() << "needs root to create a network namespace and a veth pair";
  vexa::test::ScopedConfigDir cfg;
  vexa::test::NetnsLink link;
  ASSERT_TRUE(link.ok()) << "could not set up the namespace and veth pair (ip netns / ip link)";
  vexa::sim::CameraConfig c;
  c.address = link.CameraIp();
  c.subnet_mask = "255.255.255.0";  // as the link was set up
  link.CameraMac(c.mac.data());     // the camera reports its link's real address
  c.width = 320;
  c.height = 240;
  c.fps = 60;
  // The simulator drops about one stream packet in a hundred, so frames arrive only if resends
  // work.
  c.stream_faults.loss_percent = 1.0;
  c.stream_faults.seed = 3;
  std::string err;
  auto cam = CameraInside(link.NsName(), c, &err);
  ASSERT_TRUE(cam) << err;

  TL_HANDLE tl = nullptr;
  ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
  uint32_t n = 0;
  ASSERT_EQ(TLGetNumInterfaces(tl, &n), GC_ERR_SUCCESS);
  std::string want = "Filter\\" + link.hostIf(), found;
  for (uint32_t i = 0; i < n; ++i) {
    char name[256];
    uint32_t size = sizeof name;
    if (TLGetInterfaceName(tl, i, name, &size) == GC_ERR_SUCCESS && want == name) found = name;
  }
  ASSERT_EQ(found, want) << "a new Ethernet adapter is served without set-up";
  IF_HANDLE iface = nullptr;
  ASSERT_EQ(TLOpenInterface(tl, found.c_str(), &iface), GC_ERR_SUCCESS);
  uint32_t devices = 0;
  ASSERT_EQ(TLGetNumDevices(iface, &devices), GC_ERR_SUCCESS);
  // Discovery on this adapter can only reach the namespace across the veth link, so anything other
  // than one device means a stray or a duplicate entry.
  ASSERT_EQ(devices, 1u) << "the namespace holds exactly our camera";
  char name[256];
  uint32_t size = sizeof name;
  ASSERT_EQ(TLGetDeviceName(iface, 0, name, &size), GC_ERR_SUCCESS);
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(iface, name, DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
  char ip[32];
  size = sizeof ip;
  // Reading the IP string back confirms that the opened entry leads to the camera at CameraIp.
  ASSERT_EQ(DevGetInfo(dev, DEVICE_INFO_IP_STRING, nullptr, ip, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(ip), link.CameraIp());

  DS_HANDLE ds = nullptr;
  ASSERT_EQ(DevCreateDataStream(dev, 0, &ds), GC_ERR_SUCCESS);
  vexa::sim::PatternGeometry geo{320, 240, 0, 0, 0x01080001};
  // Six buffers of exactly one image each; they keep cycling because each is queued again after it
  // is checked.
  std::vector<std::vector<uint8_t>> bufs(6, std::vector<uint8_t>(vexa::sim::PatternImageBytes(geo)));
  for (auto& b : bufs) {
    BUFFER_HANDLE h = nullptr;
    ASSERT_EQ(DSAnnounceBuffer(ds, b.data(), static_cast<uint32_t>(b.size()), nullptr, &h), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(ds, h), GC_ERR_SUCCESS);
  }
  int fd = eventfd(0, EFD_CLOEXEC);
  EVENT_HANDLE ev = nullptr;
  ASSERT_EQ(GCRegisterEvent(ds, EVENT_TYPE_NEW_BUFFER, fd, &ev), GC_ERR_SUCCESS);
  ASSERT_EQ(DSStartAcquisition(ds, 0, UINT64_MAX), GC_ERR_SUCCESS);
  uint32_t one = vexa::common::HostToNet32(1), four = 4;
  ASSERT_EQ(GCWriteData(dev, vexa::sim::reg::kAcquisitionStart, &one, &four), GC_ERR_SUCCESS);
  int frames = 0, bad = 0, failed = 0;
  std::vector<uint8_t> expect(bufs[0].size());
  while (frames < 100) {
    pollfd p{fd, POLLIN, 0};
    // A five-second poll turns a stalled stream into a fatal failure instead of a hang.
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no image within 5 s after " << frames;
    void* h = nullptr;
    uint32_t hs = sizeof h;
    GC_ERROR r = GCGetEventData(ev, &h, &hs);
    // Such an event is skipped without counting as a frame.
    if (r == GC_ERR_ERROR && hs == sizeof h && !h) continue;  // queue emptied meanwhile
    // Any other failure is counted but the buffer is still checked and queued again.
    if (r != GC_ERR_SUCCESS) ++failed;
    auto* data = static_cast<uint8_t*>(h);
    // The first pixel is the low byte of the block id: block 7 shows 7 and is rebuilt as frame 7,
    // while a 0 byte is taken as frame 256.
    vexa::sim::FillPattern(geo, data[0] ? data[0] : 256, 0, expect.data(), expect.size());
    if (std::memcmp(expect.data(), data, expect.size()) != 0) ++bad;
    ASSERT_EQ(DSQueueBuffer(ds, h), GC_ERR_SUCCESS);
    ++frames;
  }
  // The camera stops sending before the stream stops, and the event is unregistered before the
  // eventfd it signals is closed.
  GCWriteData(dev, vexa::sim::reg::kAcquisitionStop, &one, &four);
  EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(GCUnregisterEvent(ev, nullptr), GC_ERR_SUCCESS);
  close(fd);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(failed, 0) << "every lost packet was recovered by a resend";
  // Nonzero drop and resend counters show that loss really happened and was repaired, so the zero
  // failed count proves recovery.
  EXPECT_GT(cam->Counters().packets_dropped, 0u);
  EXPECT_GT(cam->Counters().packets_resent, 0u);
  // Handles close in reverse order of opening, and the camera stops last.
  EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
  TLCloseInterface(iface);
  TLClose(tl);
  cam->Stop();
}
