// The acquisition engine's buffer rules against a scripted driver.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "stream/BufferEngine.h"
#include "vexa/platform/debug.h"

using namespace vexa;
using namespace _OldGenTL;

namespace {

// Tests use a buffer's address as its handle, which is what AnnounceBuffer is shown to return.
uintptr_t H(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Records each driver call as text in call order and lets a test make open, put or close fail.
// GetImage serves scripted images first in, first out.
struct FakeDriver : IAcquisitionDriver {
  std::vector<std::string> calls;
  bool openOk = true, closeOk = true, putOk = true;
  bool freeOk = false;             // the driver returns a delivered buffer to its pool
  // Counts down on each accepted put. At 0, every later put is refused whatever putOk says: with
  // 1, the first put passes and the second fails. SIZE_MAX leaves puts unlimited.
  size_t putsAccepted = SIZE_MAX;  // hand-overs the driver takes before it refuses
  struct Image {
    WaitResult result;
    uintptr_t address;
    uint32_t status;
    TARVO_IMAGE_INFO info;
  };
  std::deque<Image> images;
  TARVO_STREAM_STATS stats{};
  // Statuses passed to ReportBadImage, so tests can count bad-image reports.
  std::vector<uint32_t> badImages;

  // std::to_string gives the pointer value in decimal. The strings are only compared with each
  // other.
  static std::string Hex(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }
  bool OpenStream(CImageStream*) override {
    calls.push_back("open");
    return openOk;
  }
  // The call is recorded before any refusal, so a refused hand-over still appears in calls.
  bool PutBuffer(void* base, uint32_t) override {
    calls.push_back("put " + Hex(base));
    if (putsAccepted == 0) return false;
    --putsAccepted;
    return putOk;
  }
  bool RequeueBuffer(void* base, uint32_t) override {
    calls.push_back("requeue " + Hex(base));
    return true;
  }
  bool CloseStream() override {
    calls.push_back("close");
    return closeOk;
  }
  bool ReadStats(TARVO_STREAM_STATS* out) override {
    calls.push_back("stats");
    *out = stats;
    return true;
  }
  // An empty queue reads as a time-out. Otherwise the front entry's scripted result is returned
  // with its address, status and info, even when that result is not Image.
  WaitResult GetImage(uint32_t, uintptr_t* address, uint32_t* status, TARVO_IMAGE_INFO* info) override {
    calls.push_back("image");
    if (images.empty()) return WaitResult::Timeout;
    Image im = images.front();
    images.pop_front();
    *address = im.address;
    *status = im.status;
    *info = im.info;
    return im.result;
  }
  void ReportBadImage(uint32_t status) override { badImages.push_back(status); }
  bool notifies = false;  // the driver can set a descriptor for ready images
  int notifyFd = -1;
  // Every request is recorded. Only with notifies set is it accepted and its descriptor stored, -1
  // included.
  bool SetImageNotify(int fd) override {
    calls.push_back("notify " + std::to_string(fd));
    if (!notifies) return false;
    notifyFd = fd;
    return true;
  }

  // Queues a successful delivery of buffer with the given status. Of the info, only SizeX is set;
  // the rest stays zero.
  void PushImage(void* buffer, uint32_t status, uint64_t width) {
    Image im{WaitResult::Image, reinterpret_cast<uintptr_t>(buffer), status, {}};
    im.info.SizeX = width;
    images.push_back(im);
  }
};

// The tests show the filter traits reading statistics before the image. The NIC traits read them
// after it, and their name appears in the idle-status trace.
constexpr EngineTraits kFilterTraits{"CFilterManager", true, false, false};
constexpr EngineTraits kNicTraits{"CMPManager", false, true, true};

// Each test gets a fresh driver and an engine over it with the filter traits.
class BufferEngineTest : public ::testing::Test {
 protected:
  FakeDriver drv;
  CBufferEngine engine{drv, kFilterTraits};
  // Three 4096-byte regions, each starting 4096 bytes after the previous one, so A < B < C by
  // address.
  alignas(64) uint8_t mem[3][4096];
  void* A = mem[0];
  void* B = mem[1];
  void* C = mem[2];
  // Announced in the order C, A, B, so any address order seen later cannot come from announcement
  // order. Each buffer is also its own user pointer.
  void AnnounceAll() {
    for (void* p : {C, A, B}) ASSERT_EQ(engine.AnnounceBuffer(p, 4096, p, nullptr), GC_ERR_SUCCESS);
  }
};

}  // namespace

// C is queued before A, yet A goes to the driver first. B, announced but not queued, is not handed
// over.
TEST_F(BufferEngineTest, StartHandsQueuedBuffersOverInAddressOrder) {
  AnnounceAll();
  ASSERT_EQ(engine.QueueBuffer(H(C)), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.QueueBuffer(H(A)), GC_ERR_SUCCESS);
  // Flushing succeeds and leaves both buffers queued, since both are handed over at the start.
  ASSERT_EQ(engine.FlushQueue(0), GC_ERR_SUCCESS) << "flushing clears nothing";
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(drv.calls, (std::vector<std::string>{"open", "put " + FakeDriver::Hex(A), "put " + FakeDriver::Hex(C)}));
  // Once handed over, A counts as with the driver, no longer as queued.
  EXPECT_FALSE(engine.IsQueued(H(A)));
  EXPECT_FALSE(engine.IsWithDriver(H(B))) << "B stays announced";
  EXPECT_TRUE(engine.IsWithDriver(H(C)));
}

// While acquiring, a queued buffer goes straight to the driver through RequeueBuffer, not
// PutBuffer. A buffer the driver holds cannot be queued again.
TEST_F(BufferEngineTest, QueueDuringAcquisitionGoesToTheDriverOnce) {
  AnnounceAll();
  ASSERT_EQ(engine.QueueBuffer(H(A)), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  drv.calls.clear();
  ASSERT_EQ(engine.QueueBuffer(H(B)), GC_ERR_SUCCESS) << "an announced buffer is handed over";
  EXPECT_EQ(engine.QueueBuffer(H(B)), GC_ERR_ACCESS_DENIED) << "queueing twice would enter it twice";
  EXPECT_EQ(engine.QueueBuffer(H(A)), GC_ERR_ACCESS_DENIED) << "A is with the driver since the start";
  EXPECT_EQ(drv.calls, (std::vector<std::string>{"requeue " + FakeDriver::Hex(B)}));
  // Delivering A through a wait hands it back to the application, so it may be queued once more.
  drv.PushImage(A, 0, 640);
  ACQ_INFO info;
  ASSERT_EQ(engine.WaitForBuffer(100, 0, &info, nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(engine.QueueBuffer(H(A)), GC_ERR_SUCCESS) << "a delivered buffer may go back";
}

// A fast camera fills a re-queued buffer and the waiter takes it back before the
// hand-over call returns; the buffer is then the application's, not the driver's.
TEST(BufferEngineRace, ABufferReturnedDuringItsHandOverIsTheApplications) {
  // Its RequeueBuffer fills the buffer at once and calls WaitForBuffer from inside the hand-over,
  // as a waiting thread could. A null engine turns this off.
  struct Instant : FakeDriver {
    CBufferEngine* engine = nullptr;
    ACQ_INFO taken{};
    int waitResult = -1;
    bool RequeueBuffer(void* base, uint32_t size) override {
      FakeDriver::RequeueBuffer(base, size);
      // The start hands buffers over with PutBuffer, so only the queue during acquisition reaches
      // this path.
      if (!engine) return true;
      PushImage(base, 0, 64);
      waitResult = engine->WaitForBuffer(100, 0, &taken, nullptr);
      return true;
    }
  } drv;
  CBufferEngine engine{drv, kFilterTraits};
  drv.engine = &engine;
  // Static, so both arrays live for the whole program, longer than the engine that refers to them.
  alignas(64) static uint8_t a[4096], b[4096];
  ASSERT_EQ(engine.AnnounceBuffer(a, sizeof a, a, nullptr), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.AnnounceBuffer(b, sizeof b, b, nullptr), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.QueueBuffer(H(a)), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.QueueBuffer(H(b)), GC_ERR_SUCCESS);
  ASSERT_EQ(drv.waitResult, GC_ERR_SUCCESS) << "the image came back during the hand-over";
  // The engine must not mark b as held after the hand-over returns, since b was delivered during
  // it.
  EXPECT_FALSE(engine.IsWithDriver(H(b))) << "the delivered buffer is not marked as held";
  // Cleared so that the next requeue is an ordinary hand-over.
  drv.engine = nullptr;
  EXPECT_EQ(engine.QueueBuffer(H(b)), GC_ERR_SUCCESS) << "the application may queue it again";
  EXPECT_TRUE(engine.IsWithDriver(H(b)));
}

TEST_F(BufferEngineTest, WaitFillsAcqInfoFromTheImageAndStatistics) {
  AnnounceAll();
  ASSERT_EQ(engine.QueueBuffer(H(B)), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  // The statistics are set before the wait so the engine's read during it picks them up.
  drv.stats.ImagesDelivered = 7;
  drv.stats.BlocksDropped = 2;
  drv.stats.MissingBlockIds = 3;
  drv.stats.ImagesWithError = 4;
  drv.PushImage(B, 0, 1280);
  drv.calls.clear();
  ACQ_INFO info;
  // Filled with 0xAB so any field the engine leaves unwritten would show.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(engine.WaitForBuffer(100, 0, &info, nullptr), GC_ERR_SUCCESS);
  // The filter traits read statistics before taking the image.
  EXPECT_EQ(drv.calls, (std::vector<std::string>{"stats", "image"})) << "statistics first on this engine";
  EXPECT_EQ(+info.newData, 1);
  EXPECT_EQ(+info.buffer.base, reinterpret_cast<uintptr_t>(B));
  EXPECT_EQ(+info.buffer.userPointer, reinterpret_cast<uintptr_t>(B));
  EXPECT_EQ(+info.buffer.sizeX, 1280u);
  EXPECT_EQ(+info.imagesDelivered, 7u);
  EXPECT_EQ(+info.blocksDropped, 2u);
  EXPECT_EQ(+info.imagesLost, 7u);
  EXPECT_EQ(+info.reserved1[0], 0) << "the record is zeroed first";
  BUF_INFO bi;
  ASSERT_EQ(engine.GetBufferInfo(H(B), &bi, sizeof(BUF_INFO)), GC_ERR_SUCCESS);
  // sizeX comes from the delivered image's SizeX.
  EXPECT_EQ(+bi.sizeX, 1280u) << "the buffer keeps the last image's information";
}

TEST_F(BufferEngineTest, WaitOutcomes) {
  AnnounceAll();
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  // An address never announced, static so it stays valid across the cases.
  static int stranger;
  // Each case scripts one driver result and checks the error code, newData and the number of
  // bad-image reports. No buffer was queued, yet the fake driver delivers A and B anyway. Statuses
  // 1 and 2 are reported bad and still delivered. An unknown buffer is an error with newData 1 but
  // no report.
  struct Case {
    const char* what;
    IAcquisitionDriver::WaitResult result;
    void* buffer;
    uint32_t status;
    GC_ERROR expected;
    uint8_t newData;
    size_t badEvents;
  } cases[] = {
      {"time-out", IAcquisitionDriver::WaitResult::Timeout, nullptr, 0, GC_ERR_TIMEOUT, 0, 0},
      {"driver failure", IAcquisitionDriver::WaitResult::Failed, nullptr, 0, GC_ERR_NO_DATA, 0, 0},
      {"too large", IAcquisitionDriver::WaitResult::Image, A, 1, GC_ERR_INVALID_BUFFER_SIZE, 1, 1},
      {"incomplete", IAcquisitionDriver::WaitResult::Image, B, 2, GC_ERR_ERROR, 1, 1},
      {"unknown buffer", IAcquisitionDriver::WaitResult::Image, &stranger, 0, GC_ERR_ERROR, 1, 0},
  };
  for (const auto& c : cases) {
    drv.badImages.clear();
    drv.images.push_back({c.result, reinterpret_cast<uintptr_t>(c.buffer), c.status, {}});
    ACQ_INFO info;
    // Filled with 0xCD, so a time-out must write the whole record to leave it all zero.
    std::memset(&info, 0xCD, sizeof info);
    // Collects the engine's trace output for this case only.
    platform::DebugCapture dbg;
    EXPECT_EQ(engine.WaitForBuffer(10, 0, &info, nullptr), c.expected) << c.what;
    EXPECT_EQ(+info.newData, c.newData) << c.what;
    EXPECT_EQ(drv.badImages.size(), c.badEvents) << c.what;
    if (c.expected == GC_ERR_TIMEOUT) {
      ACQ_INFO zero{};
      EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0) << "a time-out leaves the record all zero";
      EXPECT_EQ(dbg.Text(), "") << "a time-out is not traced";
    }
    // A non-zero status still hands the buffer back, with the record filled.
    if (c.status != 0) {
      EXPECT_EQ(+info.buffer.base, reinterpret_cast<uintptr_t>(c.buffer)) << "still delivered";
    }
  }
}

TEST_F(BufferEngineTest, StatusCommands) {
  // v starts at 99, and only its low 32 bits are checked for the running flag.
  uint64_t v = 99;
  unsigned long size = 0;
  drv.stats.ImagesDelivered = 50;
  drv.stats.ElapsedTime = 1000;
  drv.stats.LastTransferTime2 = 0;
  // Idle: the running flag is 0 and succeeds; the rest report the last values with an error.
  EXPECT_EQ(engine.GetStatus(ACQ_STATUS_GRABBING, &v, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(v & 0xFFFFFFFF, 0u);
  // GRAB_CHECK fails while idle and succeeds once acquiring.
  EXPECT_EQ(engine.GetStatus(ACQ_STATUS_GRAB_CHECK, nullptr, nullptr), GC_ERR_ERROR);
  EXPECT_EQ(engine.GetStatus(ACQ_STATUS_IMAGES_DELIVERED, &v, &size), GC_ERR_ERROR);

  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  ACQ_INFO info;
  engine.WaitForBuffer(1, 0, &info, nullptr);  // times out, but refreshes the statistics
  EXPECT_EQ(engine.GetStatus(ACQ_STATUS_GRAB_CHECK, nullptr, nullptr), GC_ERR_SUCCESS);
  struct Case {
    ACQ_STATUS_CMD cmd;
    uint32_t size;
    uint64_t value;
    GC_ERROR result;
  } cases[] = {
      {ACQ_STATUS_IMAGES_DELIVERED, 4, 50, GC_ERR_SUCCESS},
      {ACQ_STATUS_IMAGE_COUNT, 4, 50, GC_ERR_SUCCESS},
      {ACQ_STATUS_ELAPSED_TIME, 4, 1000, GC_ERR_SUCCESS},
      {ACQ_STATUS_IMAGE_RATE, 8, 0, GC_ERR_ERROR},        // elapsed time too short
      {ACQ_STATUS_LAST_TRANSFER_US, 8, 0, GC_ERR_ERROR},  // nothing measured yet
  };
  // v is refilled with all ones for each case. For 4-byte results only the low half is compared. A
  // failed 8-byte result must write 0.
  for (const auto& c : cases) {
    v = 0xFFFFFFFFFFFFFFFFull;
    size = 0;
    EXPECT_EQ(engine.GetStatus(c.cmd, &v, &size), c.result) << c.cmd;
    EXPECT_EQ(size, c.size) << c.cmd;
    EXPECT_EQ(c.size == 4 ? (v & 0xFFFFFFFF) : v, c.value) << c.cmd;
  }
  // An elapsed time of 1000 was too short for a rate, but 2000 is accepted. 50 images then give
  // 25, that is 50 × 1000 / 2000.
  drv.stats.ElapsedTime = 2000;
  // A value above 32 bits; the query reports it as 8 bytes.
  drv.stats.OutstandingMissing = 0x100000001ull;
  engine.WaitForBuffer(1, 0, &info, nullptr);
  EXPECT_EQ(engine.GetStatus(ACQ_STATUS_IMAGE_RATE, &v, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 25u);
  EXPECT_EQ(engine.GetStatus(ACQ_STATUS_PACKETS_OUTSTANDING, nullptr, &size), GC_ERR_SUCCESS) << "null data: size only";
  EXPECT_EQ(size, 8u);
  // v = 7 lets the next two refusals show that they write nothing.
  v = 7;
  EXPECT_EQ(engine.GetStatus(ACQ_STATUS_WAIT_INTERVAL_US, &v, &size), GC_ERR_ERROR) << "not the engine's command";
  EXPECT_EQ(engine.GetStatus(12345, &v, &size), GC_ERR_ERROR);
  EXPECT_EQ(v, 7u) << "unknown commands write nothing";
}

// Under the NIC traits, an idle status request is traced with the traits' name, and statistics are
// read after the image.
TEST(BufferEngineTraits, DedicatedNicReadsStatisticsAfterTheImageAndTracesIdleStatus) {
  FakeDriver drv;
  CBufferEngine engine(drv, kNicTraits);
  static uint8_t buf[256];
  // A null user pointer is accepted.
  ASSERT_EQ(engine.AnnounceBuffer(buf, sizeof buf, nullptr, nullptr), GC_ERR_SUCCESS);
  platform::DebugCapture dbg;
  EXPECT_EQ(engine.GetStatus(ACQ_STATUS_GRAB_CHECK, nullptr, nullptr), GC_ERR_ERROR);
  EXPECT_NE(dbg.Text().find("(CMPManager::GetStatus)"), std::string::npos) << dbg.Text();
  ASSERT_EQ(engine.QueueBuffer(H(buf)), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  drv.PushImage(buf, 0, 16);
  drv.calls.clear();
  ACQ_INFO info;
  ASSERT_EQ(engine.WaitForBuffer(10, 0, &info, nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(drv.calls, (std::vector<std::string>{"image", "stats"}));
}

TEST_F(BufferEngineTest, AnnounceRevokeAndBufferInfo) {
  uintptr_t handle = 0;
  int user = 0;
  // The returned handle is the buffer's address.
  ASSERT_EQ(engine.AnnounceBuffer(A, 4096, &user, &handle), GC_ERR_SUCCESS);
  EXPECT_EQ(handle, H(A));
  // Re-announcing A succeeds without replacing the record: its size stays 4096 and the count stays
  // one.
  EXPECT_EQ(engine.AnnounceBuffer(A, 100, nullptr, &handle), GC_ERR_SUCCESS) << "announcing again keeps the record";
  BUF_INFO bi;
  // A record size one byte short of BUF_INFO is refused.
  EXPECT_EQ(engine.GetBufferInfo(H(A), &bi, sizeof(BUF_INFO) - 1), GC_ERR_ERROR);
  ASSERT_EQ(engine.GetBufferInfo(H(A), &bi, sizeof(BUF_INFO)), GC_ERR_SUCCESS);
  EXPECT_EQ(+bi.size, 4096u);
  EXPECT_EQ(+bi.announcedByUser, 1);

  // A null pointer, a zero size, and two ranges sharing bytes with A's 4096: A+4000 through
  // A+4063, and A-16 through A+47.
  struct Bad {
    const char* what;
    void* buffer;
    uint32_t size;
  } bad[] = {{"null", nullptr, 64},
             {"empty", B, 0},
             {"overlaps the end of A", static_cast<uint8_t*>(A) + 4000, 64},
             {"covers A", static_cast<uint8_t*>(A) - 16, 64}};
  for (const auto& b : bad)
    EXPECT_EQ(engine.AnnounceBuffer(b.buffer, b.size, nullptr, nullptr), GC_ERR_INVALID_PARAMETER) << b.what;
  // None of the refused ranges, and not the repeat of A, added a record.
  EXPECT_EQ(engine.BufferCount(), 1u);

  void* mem = nullptr;
  // The engine allocates the memory, and its handle is its address.
  ASSERT_EQ(engine.AllocAndAnnounceBuffer(1024, &user, &mem, &handle), GC_ERR_SUCCESS);
  EXPECT_EQ(H(mem), handle);
  std::memset(mem, 0x5A, 1024);  // under ASan: the memory is really there
  void* gotBuffer = nullptr;
  void* gotUser = nullptr;
  // Revoking hands back the buffer and the user pointer given at announcement.
  EXPECT_EQ(engine.RevokeBuffer(H(A), &gotBuffer, &gotUser), GC_ERR_SUCCESS);
  EXPECT_EQ(gotBuffer, A);
  EXPECT_EQ(gotUser, &user);
  EXPECT_EQ(engine.RevokeBuffer(H(A), nullptr, nullptr), GC_ERR_ERROR) << "already revoked";
  EXPECT_EQ(engine.RevokeBuffer(H(mem), nullptr, nullptr), GC_ERR_SUCCESS);  // freed: ASan reports a leak otherwise
  // A revoked handle is unknown to QueueBuffer.
  EXPECT_EQ(engine.QueueBuffer(H(A)), GC_ERR_ERROR);
}

TEST_F(BufferEngineTest, StopReturnsBuffersAsAnnouncedAndGuardsRevoke) {
  AnnounceAll();
  ASSERT_EQ(engine.QueueBuffer(H(A)), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  // A second start while acquiring is refused.
  EXPECT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_ERROR) << "one driver stream at a time";
  EXPECT_EQ(engine.RevokeBuffer(H(A), nullptr, nullptr), GC_ERR_ACCESS_DENIED) << "the driver still writes into A";
  EXPECT_EQ(engine.RevokeBuffer(H(B), nullptr, nullptr), GC_ERR_SUCCESS) << "B was never handed over";
  // A failing close makes the stop fail.
  drv.closeOk = false;
  EXPECT_EQ(engine.StopAcquisition(0), GC_ERR_ERROR);
  EXPECT_TRUE(engine.IsAcquiring()) << "a failed close leaves the engine acquiring";
  drv.closeOk = true;
  EXPECT_EQ(engine.StopAcquisition(0), GC_ERR_SUCCESS);
  drv.calls.clear();
  // A stop while idle succeeds without calling the driver.
  EXPECT_EQ(engine.StopAcquisition(0), GC_ERR_SUCCESS);
  EXPECT_TRUE(drv.calls.empty()) << "a second stop does not reach the driver";
  EXPECT_FALSE(engine.IsQueued(H(A))) << "back as announced: must be queued again";
  EXPECT_EQ(engine.RevokeBuffer(H(A), nullptr, nullptr), GC_ERR_SUCCESS);
}

TEST_F(BufferEngineTest, FailedStartsLeaveTheEngineIdle) {
  AnnounceAll();
  ASSERT_EQ(engine.QueueBuffer(H(A)), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.QueueBuffer(H(B)), GC_ERR_SUCCESS);
  // A failed open leaves the engine idle with every queued flag in place.
  drv.openOk = false;
  EXPECT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_ERROR);
  EXPECT_FALSE(engine.IsAcquiring());
  EXPECT_TRUE(engine.IsQueued(H(A)));
  drv.openOk = true;
  // With putOk false, the very first hand-over is refused.
  drv.putOk = false;
  EXPECT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_ERROR);
  EXPECT_FALSE(engine.IsAcquiring());
  EXPECT_TRUE(engine.IsQueued(H(A)) && engine.IsQueued(H(B))) << "buffers not handed over keep their flags";
}

TEST_F(BufferEngineTest, HandOverFailureMidStartUndoesTheStart) {
  AnnounceAll();
  for (void* p : {A, B, C}) ASSERT_EQ(engine.QueueBuffer(H(p)), GC_ERR_SUCCESS);
  drv.putsAccepted = 1;  // A goes over, B is refused
  // B's refusal ends the start: C is never offered, and the stream is closed.
  EXPECT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_ERROR);
  EXPECT_EQ(drv.calls,
            (std::vector<std::string>{"open", "put " + FakeDriver::Hex(A), "put " + FakeDriver::Hex(B), "close"}))
      << "the half-started driver stream is closed, not left open on the endpoint";
  EXPECT_FALSE(engine.IsAcquiring());
  for (void* p : {A, B, C}) {
    EXPECT_FALSE(engine.IsWithDriver(H(p))) << "no buffer stays marked as held";
    EXPECT_TRUE(engine.IsQueued(H(p))) << "every buffer waits for the next start";
  }
  drv.putsAccepted = SIZE_MAX;
  drv.calls.clear();
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  // The second start, with unlimited puts, opens the stream and hands over A, B and C.
  EXPECT_EQ(drv.calls.size(), 4u) << "open and all three buffers";
  ASSERT_EQ(engine.StopAcquisition(0), GC_ERR_SUCCESS);
  // Revoking all three empties the engine for the second half.
  for (void* p : {A, B, C}) EXPECT_EQ(engine.RevokeBuffer(H(p), nullptr, nullptr), GC_ERR_SUCCESS);

  // A driver that cannot close the half-started stream keeps it: the engine stays
  // acquiring with the handed-over buffer held, and a stop closes it later.
  AnnounceAll();
  for (void* p : {A, B}) ASSERT_EQ(engine.QueueBuffer(H(p)), GC_ERR_SUCCESS);
  // A goes over, B is refused, and the close fails too.
  drv.putsAccepted = 1;
  drv.closeOk = false;
  EXPECT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_ERROR);
  EXPECT_TRUE(engine.IsAcquiring());
  EXPECT_TRUE(engine.IsWithDriver(H(A)));
  EXPECT_EQ(engine.RevokeBuffer(H(A), nullptr, nullptr), GC_ERR_ACCESS_DENIED);
  drv.closeOk = true;
  ASSERT_EQ(engine.StopAcquisition(0), GC_ERR_SUCCESS);
  EXPECT_EQ(engine.RevokeBuffer(H(A), nullptr, nullptr), GC_ERR_SUCCESS);
}

TEST(BufferEngineOwnership, AnEngineOverItsOwnDriverClosesTheStreamWhenDestroyed) {
  // The driver's calls outlive it here, so what the engine did last can be read.
  struct Recorded : FakeDriver {
    // Must outlive the driver, which the engine destroys.
    std::vector<std::string>* out;
    explicit Recorded(std::vector<std::string>* o) : out(o) {}
    // Copies the call log out as the driver is destroyed.
    ~Recorded() override { *out = calls; }
  };
  std::vector<std::string> calls;
  {
    // The engine owns the driver through the unique_ptr, so leaving the block destroys both.
    CBufferEngine engine(std::make_unique<Recorded>(&calls), kFilterTraits);
    TARVO_STREAM_STATS stats{};
    // No stats call is recorded for this refusal; the log holds only open, stats and close.
    EXPECT_FALSE(engine.ReadStats(&stats)) << "no driver stream, no statistics";
    ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
    EXPECT_TRUE(engine.ReadStats(&stats));
  }
  // The close comes from the engine's destruction, since the test never stops.
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "stats", "close"}));
}

// A waiter the driver notifies: one descriptor at a time, empty looks cost no
// statistics request, and images ready at the stop are not lost with the stream.
TEST_F(BufferEngineTest, NotifiedWaiter) {
  // The refused request still reaches the driver; its record is cleared later.
  EXPECT_FALSE(engine.SetImageNotify(5)) << "a driver that cannot notify refuses";
  drv.notifies = true;
  ASSERT_TRUE(engine.SetImageNotify(5));
  // While descriptor 5 is set, another is refused and the driver keeps 5.
  EXPECT_FALSE(engine.SetImageNotify(6)) << "a second waiter waits as before";
  EXPECT_EQ(drv.notifyFd, 5);
  AnnounceAll();
  for (void* p : {A, B, C}) ASSERT_EQ(engine.QueueBuffer(H(p)), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  drv.calls.clear();
  ACQ_INFO info;
  // A zero time-out with nothing ready returns at once.
  EXPECT_EQ(engine.WaitForBuffer(0, 0, &info, nullptr), GC_ERR_TIMEOUT);
  EXPECT_EQ(drv.calls, (std::vector<std::string>{"image"})) << "no statistics request for an empty look";
  drv.stats.ImagesDelivered = 3;
  drv.PushImage(A, 0, 64);
  drv.calls.clear();
  ASSERT_EQ(engine.WaitForBuffer(0, 0, &info, nullptr), GC_ERR_SUCCESS);
  // In this mode statistics follow the image, even on the filter traits, which otherwise read them
  // first.
  EXPECT_EQ(drv.calls, (std::vector<std::string>{"image", "stats"}));
  EXPECT_EQ(+info.imagesDelivered, 3u);
  // Two images ready when the acquisition stops: both come after the stop, in order.
  drv.PushImage(B, 0, 65);
  // C carries status 2, an incomplete image.
  drv.PushImage(C, 2, 66);
  // The stop drains both images from the driver before closing its stream, and later waits return
  // them in order.
  ASSERT_EQ(engine.StopAcquisition(0), GC_ERR_SUCCESS);
  EXPECT_TRUE(drv.images.empty()) << "taken from the driver before its stream closed";
  ASSERT_EQ(engine.WaitForBuffer(0, 0, &info, nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(+info.buffer.base, H(B));
  EXPECT_EQ(+info.buffer.sizeX, 65u);
  // C is still delivered, together with its error.
  EXPECT_EQ(engine.WaitForBuffer(0, 0, &info, nullptr), GC_ERR_ERROR) << "an incomplete image keeps its status";
  EXPECT_EQ(+info.buffer.base, H(C));
  EXPECT_EQ(engine.WaitForBuffer(0, 0, &info, nullptr), GC_ERR_TIMEOUT);
  // A revoked buffer's kept image is dropped with it.
  ASSERT_EQ(engine.StartAcquisition(nullptr, 0, 0), GC_ERR_SUCCESS);
  // A was delivered earlier and not queued again. The script delivers it anyway, and the stop
  // keeps its image.
  drv.PushImage(A, 0, 64);
  ASSERT_EQ(engine.StopAcquisition(0), GC_ERR_SUCCESS);
  ASSERT_EQ(engine.RevokeBuffer(H(A), nullptr, nullptr), GC_ERR_SUCCESS);
  // Revoking A dropped its kept image, so nothing is left.
  EXPECT_EQ(engine.WaitForBuffer(0, 0, &info, nullptr), GC_ERR_TIMEOUT);
  // -1 removes the waiter and is passed on to the driver.
  ASSERT_TRUE(engine.SetImageNotify(-1));
  EXPECT_EQ(drv.notifyFd, -1);
  EXPECT_TRUE(engine.SetImageNotify(6)) << "free again once removed";
}
