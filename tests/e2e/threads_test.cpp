// Several application threads on the C interface at once: register reads of two
// devices while a third thread acquires. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "test_env.h"
#include "vexa/common/byteorder.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"

// Two reader threads loop on register reads of both devices while this thread takes 30 frames from
// device 0's stream, so register traffic and acquisition overlap for the whole run.
TEST(Threads, RegisterReadsOfTwoDevicesWhileAThirdThreadAcquires) {
  vexa::test::ScopedConfigDir cfg;
  std::vector<std::unique_ptr<vexa::sim::Camera>> cams;
  for (int i = 0; i < 2; ++i) {
    vexa::sim::CameraConfig c;
    c.address = vexa::test::LoopbackAddress(20 + i);
    c.width = 160;
    c.height = 120;
    c.fps = 100;
    cams.push_back(vexa::test::StartCamera(c));
    // ASSERT on HasFailure stops at the first camera whose start recorded a failure, before later
    // code uses it.
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
  vexa::test::LoopbackTransport transport;
  transport.Open();
  // An ASSERT inside Open returns only from Open, so the fatal failure it records is checked here
  // to stop the test.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  TL_HANDLE tl = transport.tl;
  IF_HANDLE iface = transport.iface;
  DEV_HANDLE dev[2] = {};
  for (int i = 0; i < 2; ++i) {
    std::string name = vexa::test::FindDeviceName(iface, *cams[i]);
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(TLOpenDevice(iface, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev[i]), GC_ERR_SUCCESS);
  }

  // The acquiring thread: device 0's stream.
  DS_HANDLE ds = nullptr;
  ASSERT_EQ(DevCreateDataStream(dev[0], 0, &ds), GC_ERR_SUCCESS);
  // Four buffers of 160 * 120 = 19,200 bytes each, the frame size the cameras were given.
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(160 * 120));
  for (auto& b : bufs) {
    BUFFER_HANDLE h = nullptr;
    ASSERT_EQ(DSAnnounceBuffer(ds, b.data(), static_cast<uint32_t>(b.size()), nullptr, &h), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(ds, h), GC_ERR_SUCCESS);
  }
  // The new-buffer event signals this eventfd, and the frame loop below polls it.
  int fd = eventfd(0, EFD_CLOEXEC);
  EVENT_HANDLE ev = nullptr;
  ASSERT_EQ(GCRegisterEvent(ds, EVENT_TYPE_NEW_BUFFER, fd, &ev), GC_ERR_SUCCESS);
  ASSERT_EQ(DSStartAcquisition(ds, 0, UINT64_MAX), GC_ERR_SUCCESS);
  // The register value travels in network byte order; four is the byte count, passed by pointer.
  // The host stream is started before the camera is told to send.
  uint32_t one = vexa::common::HostToNet32(1), four = 4;
  ASSERT_EQ(GCWriteData(dev[0], vexa::sim::reg::kAcquisitionStart, &one, &four), GC_ERR_SUCCESS);
  std::atomic<bool> stop{false};
  // One counter per device, so each device must show its own progress.
  std::atomic<int> reads[2] = {0, 0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value so each thread keeps its own device; stop, the counters and dev are
    // shared by reference.
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        uint32_t width = 0, four = 4;
        if (GCReadData(dev[i], vexa::sim::reg::kWidth, &width, &four) != GC_ERR_SUCCESS ||
            vexa::common::NetToHost32(width) != 160)
          ++failures;
        ++reads[i];
      }
    });
  }

  // An ASSERT failing in the frame loop returns early; the destructor then stops and joins the
  // readers, because destroying a joinable std::thread calls std::terminate.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::atomic<bool>& stop;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{readers, stop};
  int frames = 0;
  while (frames < 30) {
    pollfd p{fd, POLLIN, 0};
    // Each wait allows 5 s for the next frame.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    void* h = nullptr;
    uint32_t size = sizeof h;
    while (GCGetEventData(ev, &h, &size) != GC_ERR_ERROR || size != sizeof h) {
      // Requeuing each delivered buffer keeps the four buffers circulating across 30 frames.
      ASSERT_EQ(DSQueueBuffer(ds, h), GC_ERR_SUCCESS);
      ++frames;
      // The size is in/out and the call overwrites it, so it is reset before the next call.
      size = sizeof h;
      if (frames >= 30) break;
    }
  }
  // Readers stop before acquisition and devices are closed; the Joiner later finds them not
  // joinable and skips them.
  stop = true;
  for (auto& t : readers) t.join();
  GCWriteData(dev[0], vexa::sim::reg::kAcquisitionStop, &one, &four);
  EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(GCUnregisterEvent(ev, nullptr), GC_ERR_SUCCESS);
  close(fd);
  EXPECT_EQ(failures.load(), 0);
  // More than ten reads per device shows both readers made progress while frames flowed.
  EXPECT_GT(reads[0].load(), 10);
  EXPECT_GT(reads[1].load(), 10);
  for (auto* d : dev) EXPECT_EQ(DevClose(d), GC_ERR_SUCCESS);
  TLCloseInterface(iface);
  TLClose(tl);
  for (auto& c : cams) c->Stop();
}
