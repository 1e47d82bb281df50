// The user library through the device-I/O layer: opening, image waits with
// time-outs, passed-over completions, failures and their per-thread codes.
#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "test_env.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/store.h"

namespace vexa::test {
namespace {

using LibraryTest = EngineTest;

// Unbinding the only adapter makes the presence check report no driver and set
// TARVO_ERR_OPEN_DEVICE; TARVOGetNextReqId then returns 0 but leaves that code untouched. Clearing
// binding_ keeps TearDown from unbinding the adapter a second time.
TEST_F(LibraryTest, DriverPresenceFollowsTheBindings) {
  EXPECT_EQ(TARVOIsDriverInstalled(), 1);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_NONE);
  vt::UnbindAdapter(*driver_, binding_);
  binding_ = nullptr;
  EXPECT_EQ(TARVOIsDriverInstalled(), 0);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_OPEN_DEVICE);
  EXPECT_EQ(TARVOGetNextReqId(cam_.ip), 0u) << "no engine, no id";
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_OPEN_DEVICE) << "the request-id call sets no code";
}

// A frame size of 10 leaves no room for a payload, so the configuration is refused. The handle is
// preset to 77 so that any write to it on failure would show. Afterwards neither a device handle
// nor an engine stream may remain.
TEST_F(LibraryTest, OpenFailuresLeaveNothingBehind) {
  const size_t before = vp::OpenHandleCount();
  TARVO_STREAM_CONFIG bad = cam_.Config();
  bad.FrameSize = 10;
  TARVO_HANDLE h = 77;
  EXPECT_EQ(TARVOOpenStream(&bad, &h), 0);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_CONFIG);
  EXPECT_EQ(h, 77u) << "the handle is written on success only";
  EXPECT_EQ(TARVOOpenStream(nullptr, &h), 0);
  EXPECT_EQ(vp::OpenHandleCount(), before);
  EXPECT_EQ(vt::StreamCount(*driver_), 0u);
}

TEST_F(LibraryTest, ATimedOutRequestStaysQueuedAndNoSecondOneIsIssued) {
  {
    vp::StoreKey k;
    // LogMask is stored before Open() because the engine reads the mask when it creates the
    // stream.
    vp::StoreOpenKey(vp::RootKey::LocalMachine, vt::kServiceKey, vp::kKeySetValue, true, &k);
    vp::StoreSetValue(k, vp::MakeDword("LogMask", vt::kLogImageListEmpty));
    vp::StoreCloseKey(&k);
  }
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> a(cam_.ImageBytes()), b(cam_.ImageBytes());
  ASSERT_EQ(TARVOPutBuffer(h, a.data(), cam_.ImageBytes()), 1);
  ASSERT_EQ(TARVOPutBuffer(h, b.data(), cam_.ImageBytes()), 1);
  TARVO_STREAM_STATS st;
  ASSERT_EQ(TARVOGetStatistics(h, &st), 1);  // its completion is passed over by the next wait
  // With a 0 ms time-out the wait fails with TARVO_ERR_TIMEOUT, but its image request stays queued
  // in the engine.
  Image none = Get(h, 0);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, TARVO_ERR_TIMEOUT);
  vp::DebugCapture cap;
  SendBlock(1);  // completes the request that is still queued
  // Block 1 completes the request that timed out, so this wait takes buffer a without issuing a
  // new request. If it issued one, the capture would show a "GetImageList empty" line.
  Image img = Get(h, 1000);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.address, reinterpret_cast<uintptr_t>(a.data()));
  EXPECT_EQ(cap.Count("GetImageList empty"), 0u);
  // Block 2 fills buffer b while no request is queued, so exactly one empty-list line is logged.
  // The 0 ms wait below then takes the ready image at once.
  SendBlock(2);
  EXPECT_EQ(cap.Count("GetImageList empty"), 1u) << "no request was waiting for the second image";
  Image second = Get(h, 0);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.address, reinterpret_cast<uintptr_t>(b.data()));
  vp::StoreKey k;
  vp::StoreOpenKey(vp::RootKey::LocalMachine, vt::kServiceKey, vp::kKeySetValue, true, &k);
  // The value is removed so that tests run later in the same configuration folder do not inherit
  // this mask.
  vp::StoreDeleteValue(k, "LogMask");
  vp::StoreCloseKey(&k);
}

TEST_F(LibraryTest, AWaitEndsAtOnceWhenTheBuffersAreTakenBack) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  ASSERT_EQ(TARVOPutBuffer(h, buf.data(), cam_.ImageBytes()), 1);
  Image got;
  std::atomic<bool> returned{false};
  // The wait's own time-out (10 minutes) is far beyond the bound below, so only the
  // cancellation can end it in time.
  std::thread waiter([&] {
    got = Get(h, 600000);
    returned = true;
  });
  // The 50 ms pause lets the waiter issue its request before the engine is destroyed. binding_ is
  // cleared first so that TearDown does not unbind through a driver that no longer exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  binding_ = nullptr;
  driver_.reset();  // the engine goes away: every request completes as cancelled
  // The 60 s bound is far below the wait's own 10-minute time-out, so a true result can only come
  // from the cancellation.
  EXPECT_TRUE(vexa::test::WaitFor([&] { return returned.load(); }, std::chrono::seconds(60)));
  waiter.join();
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, TARVO_ERR_GET_IMAGE);
  // With the engine gone, the statistics call fails and records TARVO_ERR_STATISTICS.
  EXPECT_EQ(TARVOGetStatistics(h, nullptr), 0);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_STATISTICS);
}

TEST_F(LibraryTest, FailuresSetTheirCodesPerThread) {
  TARVO_HANDLE h = Open();
  EXPECT_EQ(TARVOPutBuffer(h, nullptr, 0), 0);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_PUT_BUFFER);
  uint32_t other = 99;
  std::thread t([&] {
    // 0x4000 was never handed over, so freeing it fails. The code is set on this thread only.
    EXPECT_EQ(TARVOFreeBuffer(h, 0x4000), 0);
    other = TARVOGetLastError();
  });
  t.join();
  EXPECT_EQ(other, TARVO_ERR_FREE_BUFFER);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_PUT_BUFFER) << "each thread keeps its own code";
  // A thread that has made no call sees TARVO_ERR_NONE.
  std::thread fresh([&] { other = TARVOGetLastError(); });
  fresh.join();
  EXPECT_EQ(other, TARVO_ERR_NONE);
  EXPECT_EQ(TARVOGetImage(0xDEAD, 0, nullptr, nullptr, nullptr), 0) << "unknown handle";
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_GET_IMAGE);
  // Closing a handle that is not known still reports success.
  EXPECT_EQ(TARVOCloseStream(0xDEAD), 1);
}

// The test runs three rounds, so a handle kept back in each round would show up in the count at
// the end.
TEST_F(LibraryTest, ClosingWithRequestsOutstandingReleasesEverything) {
  const size_t before = vp::OpenHandleCount();
  for (int round = 0; round < 3; ++round) {
    TARVO_HANDLE h = 0;
    TARVO_STREAM_CONFIG c = cam_.Config();
    ASSERT_EQ(TARVOOpenStream(&c, &h), 1);
    std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(cam_.ImageBytes()));
    for (auto& b : bufs) TARVOPutBuffer(h, b.data(), cam_.ImageBytes());
    SendBlock(1);
    EXPECT_TRUE(Get(h, 0).ok) << "a ready image is taken at once";
    // Block 1 filled one of the four buffers and was taken by the first wait. This second wait
    // times out, and its request stays queued while three buffers and one request are still
    // outstanding at close.
    EXPECT_FALSE(Get(h, 0).ok) << "this request stays queued into the close";
    EXPECT_EQ(TARVOCloseStream(h), 1);
  }
  EXPECT_EQ(vp::OpenHandleCount(), before);
  EXPECT_EQ(vt::StreamCount(*driver_), 0u);
}

// Three buffers are kept in circulation: each delivered image is freed at once so the engine can
// fill that buffer again.
TEST_F(LibraryTest, AcquisitionLoopDeliversEveryImageOnce) {
  TARVO_HANDLE h = Open();
  std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(cam_.ImageBytes()));
  for (auto& b : bufs) TARVOPutBuffer(h, b.data(), cam_.ImageBytes());
  // The camera sends 200 whole blocks about 100 µs apart, so blocks the engine cannot place (for
  // lack of a free buffer) are dropped, not delayed.
  std::thread camera([&] {
    for (uint32_t block = 1; block <= 200; ++block) {
      SendBlock(block);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  uint32_t got = 0, last = 0;
  while (got < 200) {
    uintptr_t addr = 0;
    uint32_t status = 9;
    TARVO_IMAGE_INFO info;
    // Once blocks have been dropped, fewer than 200 images arrive; the last wait then times out
    // after 2 s and ends the loop.
    if (!TARVOGetImage(h, 2000, &addr, &status, &info)) break;
    EXPECT_EQ(status, TARVO_IMAGE_COMPLETE);
    ++got;
    auto* p = reinterpret_cast<uint8_t*>(addr);
    // The block id is recoverable from the pixels; blocks arrive in order.
    uint32_t block = 0;
    // Pixel(b, i) is i*7 + b*13 + 1 modulo 256. Because 13 is odd, byte 0 differs for every b from
    // 1 to 200, so the match is unique. For example, block 3 gives byte 0 = 40 and byte 100 = 740
    // mod 256 = 228.
    for (uint32_t b = last + 1; b <= 200 && !block; ++b)
      if (p[0] == Camera::Pixel(b, 0) && p[100] == Camera::Pixel(b, 100)) block = b;
    EXPECT_GT(block, last);
    last = block;
    ASSERT_EQ(TARVOFreeBuffer(h, addr), 1);
  }
  camera.join();
  TARVO_STREAM_STATS st;
  TARVOGetStatistics(h, &st);
  // The loop can end by time-out, so the count is checked together with the engine's dropped-block
  // count instead of on its own.
  EXPECT_EQ(got + st.BlocksDropped, 200u) << "every block is either delivered or counted as dropped";
}

}  // namespace
}  // namespace vexa::test
