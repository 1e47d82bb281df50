// The whole road of an acquisition through the C interface, against simulated
// cameras on loopback: list, discover, open, configure the stream, acquire with
// new-buffer events, check every byte of every image, stop, close.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_env.h"
#include "vexa/common/byteorder.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"
#include "vexa/tarvosetup/tarvosetup.h"

namespace {

using vexa::common::HostToNet32;

class SimFixture : public vexa::test::SimCameras {
 protected:
  // Every simulated camera here runs at 50 fps with 1500-byte packets; the reference returned is
  // the one the base hands back.
  vexa::sim::Camera& AddCamera(const std::string& address, uint32_t width = 320, uint32_t height = 240,
                               const std::string& model = "vexa-sim") {
    vexa::sim::CameraConfig c;
    c.address = address;
    c.width = width;
    c.height = height;
    c.fps = 50;
    c.model = model;
    c.packet_size = 1500;
    return SimCameras::AddCamera(c);
  }

  void OpenLoopback() {
    // A failed assertion here returns from this helper only, so the calling test keeps running.
    ASSERT_EQ(TLOpen(&tl_), GC_ERR_SUCCESS);
    uint32_t n = 0;
    ASSERT_EQ(TLGetNumInterfaces(tl_, &n), GC_ERR_SUCCESS);
    std::string lo;
    for (uint32_t i = 0; i < n; ++i) {
      char name[256];
      // size goes in as the room in name and is updated by the call.
      uint32_t size = sizeof name;
      ASSERT_EQ(TLGetInterfaceName(tl_, i, name, &size), GC_ERR_SUCCESS);
      // The C++ literal is the name Filter\lo. Only an exact match is taken, and other adapters
      // are passed over.
      if (std::string(name) == "Filter\\lo") lo = name;
    }
    ASSERT_FALSE(lo.empty()) << "the loopback adapter is served by the filter engine without set-up";
    ASSERT_EQ(TLOpenInterface(tl_, lo.c_str(), &if_), GC_ERR_SUCCESS);
  }

  static void WriteReg(DEV_HANDLE port, uint32_t address, uint32_t value) {
    uint32_t wire = HostToNet32(value), four = 4;
    ASSERT_EQ(GCWriteData(port, address, &wire, &four), GC_ERR_SUCCESS) << std::hex << address;
  }

  // The name of a camera of ours: other tests may run cameras on loopback at the same time.
  std::string NameOf(const vexa::sim::Camera& cam) { return vexa::test::FindDeviceName(if_, cam); }
};

}  // namespace

TEST_F(SimFixture, HundredFramesBitExactThroughTheCInterface) {
  auto& cam = AddCamera(vexa::test::LoopbackAddress(2));
  OpenLoopback();
  std::string name = NameOf(cam);
  ASSERT_FALSE(name.empty()) << "discovery finds the camera";
  // rfind at position 0 checks that the name starts with this text.
  EXPECT_EQ(name.rfind("Vexa::vexa-sim::MAC", 0), 0u) << name;
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
  vexa::test::Grab g;
  g.Start(dev, 320, 240);
  g.TakeWholeImages(100);
  EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
}

TEST_F(SimFixture, TwoCamerasOnOneInterfaceStreamInParallel) {
  // The 320 by 240 camera is model camB and the 160 by 120 one is camA, so the order by name is
  // the reverse of the order they were added in.
  auto& a = AddCamera(vexa::test::LoopbackAddress(4), 320, 240, "camB");
  auto& b = AddCamera(vexa::test::LoopbackAddress(5), 160, 120, "camA");
  OpenLoopback();
  std::string nameA = NameOf(a), nameB = NameOf(b);
  ASSERT_FALSE(nameA.empty());
  ASSERT_FALSE(nameB.empty());
  // Device indexes follow the names sorted byte-wise: "Vexa::camA" before "Vexa::camB".
  auto names = vexa::test::DeviceNames(if_);
  auto posA = std::find(names.begin(), names.end(), nameA), posB = std::find(names.begin(), names.end(), nameB);
  // posB comes first because the camA device sorts before camB.
  EXPECT_LT(posB, posA);
  DEV_HANDLE devA = nullptr, devB = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, nameA.c_str(), DEVICE_ACCESS_EXCLUSIVE, &devA), GC_ERR_SUCCESS);
  ASSERT_EQ(TLOpenDevice(if_, nameB.c_str(), DEVICE_ACCESS_EXCLUSIVE, &devB), GC_ERR_SUCCESS);
  vexa::test::Grab ga, gb;
  ga.Start(devA, 320, 240);
  gb.Start(devB, 160, 120);
  int bad = 0, incomplete = 0;
  // Images are taken from each camera in turn. The loop stops early on a fatal failure, since a
  // failed assertion inside a helper would not end the test.
  for (int i = 0; i < 30 && !HasFatalFailure(); ++i) {
    ga.Next(&bad, &incomplete);
    gb.Next(&bad, &incomplete);
  }
  ga.Stop();
  gb.Stop();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(incomplete, 0);
  EXPECT_EQ(DevClose(devA), GC_ERR_SUCCESS);
  EXPECT_EQ(DevClose(devB), GC_ERR_SUCCESS);
}

TEST_F(SimFixture, ExclusiveAccessIsRefusedToASecondOpen) {
  auto& cam = AddCamera(vexa::test::LoopbackAddress(6));
  OpenLoopback();
  std::string name = NameOf(cam);
  ASSERT_FALSE(name.empty());
  // second starts at a non-null value so the check below can show that the refused open did not
  // write it.
  DEV_HANDLE first = nullptr, second = reinterpret_cast<DEV_HANDLE>(0x1);
  ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &first), GC_ERR_SUCCESS);
  EXPECT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &second), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(second, reinterpret_cast<DEV_HANDLE>(0x1)) << "no half-open device is handed out";
  uint32_t status = 0, four = 4;
  ASSERT_EQ(DevGetInfo(first, DEVICE_INFO_ACCESS_STATUS, nullptr, &status, &four), GC_ERR_SUCCESS);
  EXPECT_EQ(status, 4u) << "the privilege register holds exclusive access";
  EXPECT_EQ(DevClose(first), GC_ERR_SUCCESS);
  // The same exclusive open now succeeds, which needs the first handle's control to be gone.
  ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &second), GC_ERR_SUCCESS)
      << "closing released control";
  EXPECT_EQ(DevClose(second), GC_ERR_SUCCESS);
}

TEST_F(SimFixture, StopWithQueuedBuffersAndAVanishingCamera) {
  auto& cam = AddCamera(vexa::test::LoopbackAddress(7));
  OpenLoopback();
  std::string name = NameOf(cam);
  ASSERT_FALSE(name.empty());
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
  vexa::test::Grab g;
  g.Start(dev, 320, 240, 6);
  int bad = 0, incomplete = 0;
  for (int i = 0; i < 5 && !HasFatalFailure(); ++i) g.Next(&bad, &incomplete);
  cam.Stop();  // the camera goes away in the middle of the acquisition
  pollfd p{g.fd, POLLIN, 0};
  EXPECT_LE(poll(&p, 1, 1500), 1);  // whatever was in flight may still arrive, then nothing
  // Both stops must return and succeed even though the camera no longer answers.
  EXPECT_EQ(DSStopAcquisition(g.ds, 0), GC_ERR_SUCCESS) << "stopping does not hang on a vanished camera";
  EXPECT_EQ(DSStopAcquisition(g.ds, 0), GC_ERR_SUCCESS) << "a second stop is harmless";
  EXPECT_EQ(GCUnregisterEvent(g.ev, nullptr), GC_ERR_SUCCESS);
  // Every buffer came back: all of them can be revoked now.
  for (auto& b : g.buffers) {
    void* base = nullptr;
    // Revoke hands back the base pointer the buffer was announced with, here the vector's memory.
    EXPECT_EQ(DSRevokeBuffer(g.ds, b.data(), &base, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(base, b.data());
  }
  close(g.fd);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS) << "closing a device whose camera is gone";
}

TEST_F(SimFixture, BufferMisuseThroughTheCInterface) {
  auto& cam = AddCamera(vexa::test::LoopbackAddress(8));
  OpenLoopback();
  std::string name = NameOf(cam);
  ASSERT_FALSE(name.empty());
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
  DS_HANDLE ds = nullptr;
  ASSERT_EQ(DevCreateDataStream(dev, 0, &ds), GC_ERR_SUCCESS);
  // mem is twice the size announced below, so the overlapping second buffer at offset 100 still
  // lies inside the vector.
  std::vector<uint8_t> mem(320 * 240 * 2);
  BUFFER_HANDLE h = nullptr;
  // A null buffer is refused.
  EXPECT_EQ(DSAnnounceBuffer(ds, nullptr, 100, nullptr, &h), GC_ERR_INVALID_PARAMETER);
  ASSERT_EQ(DSAnnounceBuffer(ds, mem.data(), 320 * 240, nullptr, &h), GC_ERR_SUCCESS);
  EXPECT_EQ(DSAnnounceBuffer(ds, mem.data() + 100, 320 * 240, nullptr, nullptr), GC_ERR_INVALID_PARAMETER)
      << "overlapping buffers would share image memory";
  ASSERT_EQ(DSQueueBuffer(ds, h), GC_ERR_SUCCESS);
  ASSERT_EQ(DSStartAcquisition(ds, 0, 10), GC_ERR_SUCCESS);
  // While acquiring, the same buffer can be neither queued twice nor revoked.
  EXPECT_EQ(DSQueueBuffer(ds, h), GC_ERR_ACCESS_DENIED) << "queued twice";
  EXPECT_EQ(DSRevokeBuffer(ds, h, nullptr, nullptr), GC_ERR_ACCESS_DENIED) << "the engine holds it";
  EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
  // A second stop also succeeds.
  EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
  // After the stop, the buffer can be revoked.
  EXPECT_EQ(DSRevokeBuffer(ds, h, nullptr, nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
  EXPECT_EQ(DSQueueBuffer(ds, h), GC_ERR_INVALID_HANDLE) << "the stream ended with its device";
}

// Every packet path of the engine delivers the same bytes: the simulator's pattern.
class BackendTest : public SimFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(BackendTest, DeliversBitExactFramesThroughEvents) {
  // UsePacketPathOnLo may mark the test skipped or fail fatally; either way the test ends here,
  // before a camera is added.
  const char* backend = GetParam();
  vexa::test::UsePacketPathOnLo(backend);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& cam = AddCamera(vexa::test::LoopbackAddress(30));
  OpenLoopback();
  // The setup library must report the requested backend as the one now running on lo.
  EXPECT_STREQ(TarvoSetupRunningBackend("lo"), backend);
  std::string name = NameOf(cam);
  ASSERT_FALSE(name.empty());
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
  vexa::test::Grab g;
  g.Start(dev, 320, 240);
  g.TakeWholeImages(30);
  EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
  // Reached only when no assertion above has returned early from the test.
  TarvoSetupStopBindings();
}

TEST_P(BackendTest, LostPacketsAreRecoveredByResends) {
  const char* backend = GetParam();
  vexa::test::UsePacketPathOnLo(backend);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& cam = AddCamera(vexa::test::LoopbackAddress(3));
  vexa::sim::StreamFaults faults;
  // One percent loss with a fixed seed. The checks below need both the camera's drops and its
  // resends to be nonzero.
  faults.loss_percent = 1.0;
  faults.seed = 7;
  cam.SetStreamFaults(faults);
  OpenLoopback();
  std::string name = NameOf(cam);
  ASSERT_FALSE(name.empty());
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
  vexa::test::Grab g;
  g.Start(dev, 320, 240);
  int bad = 0, incomplete = 0;
  for (int i = 0; i < 100 && !HasFatalFailure(); ++i) g.Next(&bad, &incomplete);
  uint64_t late = 0;
  uint32_t eight = 8;
  // eight is the size of late, and the count is read before Stop.
  EXPECT_EQ(DSGetStreamInfo(g.ds, STREAM_INFO_PACKETS_LATE, nullptr, &late, &eight), GC_ERR_SUCCESS);
  g.Stop();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(incomplete, 0) << "every lost packet came back through a resend";
  EXPECT_GT(cam.Counters().packets_dropped, 0u) << "the camera really lost packets";
  EXPECT_GT(cam.Counters().packets_resent, 0u)
      << "resend requests seen by the camera: " << cam.Counters().resend_requests;
  // Only the low 32 bits of the 64-bit value are checked.
  EXPECT_GT(late & 0xFFFFFFFF, 0u) << "resent packets are counted as late";
  EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
}

// Images the engine had ready when the acquisition stopped, and that no one had
// taken yet, still come as new-buffer events after the stop.
TEST_P(BackendTest, ImagesReadyAtTheStopStillArriveAsEvents) {
  const char* backend = GetParam();
  vexa::test::UsePacketPathOnLo(backend);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& cam = AddCamera(vexa::test::LoopbackAddress(31));
  OpenLoopback();
  std::string name = NameOf(cam);
  ASSERT_FALSE(name.empty());
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
  vexa::test::Grab g;
  // Three buffers, and the camera runs on until it has counted 12 frames, so every buffer is
  // filled while none is taken.
  g.Start(dev, 320, 240, 3);
  pollfd p{g.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "no image within 5 s";
  // Well past three images: every buffer is filled, and none was taken.
  for (int i = 0; i < 1000 && cam.Counters().frames < 12; ++i) usleep(10 * 1000);
  ASSERT_GE(cam.Counters().frames, 12u);
  uint32_t one = vexa::common::HostToNet32(1), four = 4;
  // The camera's acquisition-stop register is written big-endian before the stream stops; the
  // result of this write is not checked.
  GCWriteData(dev, vexa::sim::reg::kAcquisitionStop, &one, &four);
  ASSERT_EQ(DSStopAcquisition(g.ds, 0), GC_ERR_SUCCESS);
  std::set<void*> images;
  // Each event carries one buffer pointer, and the set collects them so that duplicates show.
  auto take = [&] {
    void* handle = nullptr;
    uint32_t size = sizeof handle;
    EXPECT_EQ(GCGetEventData(g.ev, &handle, &size), GC_ERR_SUCCESS);
    images.insert(handle);
  };
  // Taking one leaves the descriptor set for the two still ready.
  take();
  EXPECT_EQ(poll(&p, 1, 0), 1) << "two images wait, the descriptor must stay set";
  uint32_t queued = 0, size = sizeof queued;
  // EVENT_INFO_NUM_IN_QUEUE gives the events still waiting: 3 ready minus the 1 taken.
  EXPECT_EQ(GCGetEventInfo(g.ev, EVENT_INFO_NUM_IN_QUEUE, nullptr, &queued, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(queued, 2u);
  take();
  take();
  EXPECT_EQ(poll(&p, 1, 0), 0) << "all taken, the descriptor is reset";
  EXPECT_EQ(images.size(), 3u) << "each buffer once";
  // Every announced buffer appears exactly once among the events.
  for (const auto& b : g.buffers) EXPECT_EQ(images.count(const_cast<uint8_t*>(b.data())), 1u);
  g.Stop();
  EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
}

// Each BackendTest runs once per packet path: af_packet and udp.
INSTANTIATE_TEST_SUITE_P(PacketPaths, BackendTest, ::testing::Values("af_packet", "udp"));
