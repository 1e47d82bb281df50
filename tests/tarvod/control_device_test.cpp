// Control device: request validation (a bad request changes nothing), pending
// hand-over and image requests with cancellation and cleanup, request ids,
// registration tied to bindings, and LogMask-filtered debug output.
#include "engine_fixture.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/store.h"

namespace vexa::test {
namespace {

using namespace vexa::platform;

// Works on the control device directly through device I/O requests, below the user library.
class ControlTest : public EngineTest {
 protected:
  HANDLE Raw() {
    // Each raw handle is opened for overlapped I/O and recorded, so that TearDown closes it before
    // the engine is destroyed.
    HANDLE h = CreateFileA(TARVOD_DEVICE_NAME, SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    raw_.push_back(h);
    return h;
  }
  void TearDown() override {
    // Raw handles are closed first, while the engine still exists. Closing them completes their
    // pending requests before EngineTest::TearDown unbinds and destroys the engine.
    CloseRaw();
    EngineTest::TearDown();
  }
  // Closes the raw handles; a test whose requests name its own locals calls it
  // before they go out of scope.
  void CloseRaw() {
    // Closing a handle completes its pending requests as cancelled. A test whose OVERLAPPED blocks
    // or buffers are locals must call this while they are still alive.
    for (HANDLE h : raw_) CloseHandle(h);
    raw_.clear();
  }
  // Issues a request and waits for it; returns the engine's status.
  NTSTATUS Ioctl(HANDLE h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t* bytes = nullptr) {
    OVERLAPPED ov;
    uint32_t n = 0;
    // A request that pends is waited for. In both cases the status is read from ov.Internal, where
    // the completion stores it.
    if (!DeviceIoControl(h, code, in, inLen, out, outLen, &n, &ov) && GetLastError() == ERROR_IO_PENDING)
      GetOverlappedResult(h, &ov, &n, true);
    if (bytes) *bytes = n;
    return static_cast<NTSTATUS>(ov.Internal.load());
  }
  std::vector<HANDLE> raw_;

  // A configured stream with one buffer handed over and one image request queued.
  struct PendingPair {
    // The configuration succeeds at once, but both requests stay pending because no image has
    // arrived. buf, put, get and result are members, so they live as long as the requests do.
    PendingPair(ControlTest* t, HANDLE h) : buf(t->cam_.ImageBytes()) {
      TARVO_STREAM_CONFIG c = t->cam_.Config();
      t->Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0);
      DeviceIoControl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, buf.data(), t->cam_.ImageBytes(), nullptr, &put);
      DeviceIoControl(h, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, &result, sizeof result, nullptr, &get);
    }
    std::vector<uint8_t> buf;
    OVERLAPPED put, get;
    TARVO_IMAGE_RESULT result;
  };
};

TEST_F(ControlTest, BadRequestsFailWithTheirStatusAndChangeNothing) {
  HANDLE h = Raw();
  TARVO_STREAM_CONFIG good = cam_.Config();
  ASSERT_EQ(Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &good, sizeof good, nullptr, 0), STATUS_SUCCESS);

  // Wrong lengths and invalid contents of the configuration.
  uint8_t raw[sizeof good + 1];
  std::memcpy(raw, &good, sizeof good);
  // raw is one byte longer than a configuration and carries HostPort 1. A wrongly accepted length
  // would leave a stream with a different port, which the Inject check further down would reveal.
  raw[sizeof good] = 0;
  TARVO_STREAM_CONFIG other = good;
  other.HostPort = htons(1);
  std::memcpy(raw, &other, sizeof other);
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, raw, 85, nullptr, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, raw, 87, nullptr, 0), STATUS_INVALID_PARAMETER);
  struct Bad {
    const char* what;
    std::function<void(TARVO_STREAM_CONFIG&)> spoil;
  } bad[] = {
      {"frame size leaves no payload", [](auto& c) { c.FrameSize = 50; }},
      {"frame size beyond a datagram", [](auto& c) { c.FrameSize = 0x10000 + 14; }},
      {"resend to another host", [](auto& c) { c.ResendFrame[33] ^= 1; }},
      {"resend not UDP", [](auto& c) { c.ResendFrame[23] = 6; }},
      {"resend not to the control port", [](auto& c) { c.ResendFrame[37] = 0; }},
      {"resend not a PACKETRESEND", [](auto& c) { c.ResendFrame[45] = 0x80; }},
      {"resend frame not IPv4", [](auto& c) { c.ResendFrame[12] = 0x86; }},
  };
  for (auto& b : bad) {
    TARVO_STREAM_CONFIG c = other;
    // Each entry spoils one field of `other`, which is otherwise valid.
    b.spoil(c);
    EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0), STATUS_INVALID_PARAMETER) << b.what;
  }
  // Without resend the frame is never sent and not checked.
  TARVO_STREAM_CONFIG noResend = good;
  noResend.ResendEnabled = 0;
  std::memset(noResend.ResendFrame, 0, sizeof noResend.ResendFrame);
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &noResend, sizeof noResend, nullptr, 0), STATUS_SUCCESS);
  // The good configuration is set again so that the Inject check tests it and not the resend-less
  // one.
  ASSERT_EQ(Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &good, sizeof good, nullptr, 0), STATUS_SUCCESS);
  // The stream kept the good configuration: its packets are still taken.
  EXPECT_TRUE(Inject(cam_.Leader(1)));

  TARVO_STREAM_STATS st;
  uint32_t n = 0;
  // A 128-byte output buffer is refused. The full-size call reports 129 bytes written, and
  // PacketsReceived counts only the leader injected above.
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_GET_STREAM_STATS, nullptr, 0, &st, 128, &n), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_GET_STREAM_STATS, nullptr, 0, &st, sizeof st, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 129u);
  EXPECT_EQ(+st.PacketsReceived, 1u);

  uint8_t result[sizeof(TARVO_IMAGE_RESULT) + 1];
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, result, sizeof(TARVO_IMAGE_RESULT) - 1),
            STATUS_INVALID_PARAMETER)
      << "a short image request fails at once, never queued";
  // Image requests need an output of exactly the result's size: one byte short is refused, and so
  // is one byte more.
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, result, sizeof result), STATUS_INVALID_PARAMETER);

  uintptr_t addr = 0x1000;
  // A 3-byte input is refused as malformed. A full-length address that was never handed over fails
  // with STATUS_UNSUCCESSFUL instead.
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_FREE_BUFFER, &addr, 3, nullptr, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_FREE_BUFFER, &addr, sizeof addr, nullptr, 0), STATUS_UNSUCCESSFUL);

  uint32_t ip = cam_.ip;
  uint8_t id[2];
  // The camera address must be 4 bytes; an output of fewer than 2 bytes gives
  // STATUS_BUFFER_TOO_SMALL instead.
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_GET_NEXT_REQ_ID, &ip, 3, id, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_GET_NEXT_REQ_ID, &ip, 4, id, 1), STATUS_BUFFER_TOO_SMALL);

  // A hand-over without a buffer keeps nothing.
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, nullptr, 0), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Ioctl(h, 0x222048, nullptr, 0, nullptr, 0), STATUS_INVALID_PARAMETER) << "unknown code";
}

TEST_F(ControlTest, RequestIdsRunPerCameraAndWrapSkippingZero) {
  HANDLE h = Raw();
  // Each id comes back as 2 bytes, low byte first.
  auto next = [&](uint32_t ip) {
    uint8_t id[4] = {};
    uint32_t n = 0;
    EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_GET_NEXT_REQ_ID, &ip, 4, id, 4, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 2u);
    return static_cast<uint32_t>(id[0] | id[1] << 8);
  };
  const uint32_t a = Ip("169.254.7.1"), b = Ip("169.254.7.2");
  EXPECT_EQ(next(a), 1u);
  EXPECT_EQ(next(a), 2u);
  EXPECT_EQ(next(b), 1u) << "independent sequences";
  // The loop makes 65531 calls (ids 3 to 65533). The counter then reaches 65535, skips 0 when it
  // wraps and restarts at 1, while b's sequence stays at its own count.
  for (uint32_t i = 3; i < 65534; ++i) next(a);
  EXPECT_EQ(next(a), 65534u);
  EXPECT_EQ(next(a), 65535u);
  EXPECT_EQ(next(a), 1u);
  EXPECT_EQ(next(a), 2u);
  EXPECT_EQ(next(b), 2u);
}

TEST_F(ControlTest, HandOverOfABufferItHoldsIsRefused) {
  HANDLE h = Raw();
  TARVO_STREAM_CONFIG c = cam_.Config();
  Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0);
  std::vector<uint8_t> buf(4096);
  OVERLAPPED a, b;
  // The first hand-over pends while the engine holds buf.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, buf.data(), 4096, nullptr, &a));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // Handing over the same buffer again fails at once, and the first request stays pending.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, buf.data(), 4096, nullptr, &b));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(HasOverlappedIoCompleted(&a));
  // Both pending requests name buf and a, so the handle is closed while they are still in scope.
  CloseRaw();
}

TEST_F(ControlTest, ClosingCompletesEveryPendingRequestAsCancelled) {
  HANDLE h = Raw();
  TARVO_STREAM_CONFIG c = cam_.Config();
  Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0);
  const uint32_t size = cam_.ImageBytes();
  std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(size));
  OVERLAPPED put[3], get[2];
  for (int i = 0; i < 3; ++i)
    DeviceIoControl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, bufs[i].data(), size, nullptr, &put[i]);
  // Buffer 0 delivered, buffer 1 ready and undelivered, buffer 2 filling, and an image request queued.
  TARVO_IMAGE_RESULT r0, r1;
  // Block 1 fills buffer 0, which the synchronous request takes. Block 2 fills buffer 1, and the
  // leader plus packet 1 of block 3 start filling buffer 2.
  SendBlock(1);
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, &r0, sizeof r0), STATUS_SUCCESS);
  SendBlock(2);
  Inject(cam_.Leader(3));
  Inject(cam_.Payload(3, 1));
  DeviceIoControl(h, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, &r1, sizeof r1, nullptr, &get[0]);
  EXPECT_TRUE(HasOverlappedIoCompleted(&get[0])) << "the ready image is taken at once";
  DeviceIoControl(h, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, &r1, sizeof r1, nullptr, &get[1]);
  // No image is left, so the second request is queued.
  EXPECT_FALSE(HasOverlappedIoCompleted(&get[1]));
  // A hand-over stays pending even after its buffer has been delivered.
  for (auto& p : put) EXPECT_FALSE(HasOverlappedIoCompleted(&p));

  EXPECT_EQ(vt::StreamCount(*driver_), 1u);
  CloseHandle(h);
  raw_.clear();
  // Closing cancels all three hand-overs and the queued image request, and frees the stream.
  for (auto& p : put) EXPECT_EQ(static_cast<NTSTATUS>(p.Internal.load()), STATUS_CANCELLED);
  EXPECT_EQ(static_cast<NTSTATUS>(get[1].Internal.load()), STATUS_CANCELLED);
  EXPECT_EQ(vt::StreamCount(*driver_), 0u);
  // Nothing of the stream is left to be touched by the timer it had armed.
  queue_->Advance(1000);
}

TEST_F(ControlTest, FlushReturnsEverythingAndKeepsTheConfiguration) {
  HANDLE h = Raw();
  PendingPair p(this, h);
  OVERLAPPED& put = p.put;
  OVERLAPPED& get = p.get;
  // The flush happens while a block is in progress, so the partly filled buffer is returned too.
  Inject(cam_.Leader(1));
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_FLUSH_STREAM, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<NTSTATUS>(put.Internal.load()), STATUS_CANCELLED);
  EXPECT_EQ(static_cast<NTSTATUS>(get.Internal.load()), STATUS_CANCELLED);
  // Timers armed before the flush fire here; the stream must survive them.
  queue_->Advance(1000);
  EXPECT_TRUE(Inject(cam_.Leader(2))) << "still configured and active";
  // After the reset the counters read zero, even though the leader of block 2 was taken before it.
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_RESET_STATS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  TARVO_STREAM_STATS st;
  Ioctl(h, IOCTL_TARVOD_GET_STREAM_STATS, nullptr, 0, &st, sizeof st);
  EXPECT_EQ(+st.PacketsReceived, 0u);
  EXPECT_EQ(+st.ElapsedTime, 0u) << "the elapsed time starts again with the next packet";
  EXPECT_EQ(+st.PacketRate, 0u);
}

TEST_F(ControlTest, CancellingAnImageRequestSilencesTheStream) {
  HANDLE h = Raw();
  PendingPair p(this, h);
  OVERLAPPED& put = p.put;
  OVERLAPPED& get = p.get;
  // One endpoint is registered on the link while the stream is receiving.
  EXPECT_EQ(link_->Endpoints().size(), 1u);
  ASSERT_TRUE(CancelIoEx(h, &get));
  EXPECT_EQ(static_cast<NTSTATUS>(get.Internal.load()), STATUS_CANCELLED);
  EXPECT_FALSE(HasOverlappedIoCompleted(&put));
  // Only the image request is cancelled, yet the stream stops taking packets: the leader goes to
  // the upper receiver and the link drops the stream's endpoint. The buffer request still pends
  // until it is cancelled on its own.
  EXPECT_FALSE(Inject(cam_.Leader(1))) << "later packets pass up as if the stream did not exist";
  EXPECT_EQ(PassedUp(), 1u);
  EXPECT_TRUE(link_->Endpoints().empty()) << "the path stops receiving for it";
  ASSERT_TRUE(CancelIoEx(h, &put));
  EXPECT_EQ(static_cast<NTSTATUS>(put.Internal.load()), STATUS_CANCELLED);
}

TEST_F(ControlTest, ConcurrentTrafficCancellationAndCloseLoseNoRequest) {
  // Packets on one thread, timers on another, cancels and closes on a third.
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    // Packet 2 is left out of two blocks in three. The third block skips id 99, which is never
    // sent, because Packets() is 4 and ids run from 0 to 5, so that block arrives whole. Block ids
    // cycle from 1 to 60000.
    for (uint32_t block = 1; !stop; block = block % 60000 + 1) SendBlock(block, {block % 3 ? 2u : 99u});
  });
  std::thread timers([&] {
    while (!stop) queue_->Advance(7);
  });
  for (int round = 0; round < 40; ++round) {
    HANDLE h = CreateFileA(TARVOD_DEVICE_NAME, SYNCHRONIZE, 3, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Image and resend times of 5 ms, with the timer thread advancing 7 ms per step, keep
    // time-outs firing while requests come and go.
    TARVO_STREAM_CONFIG c = cam_.Config(5, 5);
    Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0);
    std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(cam_.ImageBytes()));
    OVERLAPPED put[3], get[4];
    TARVO_IMAGE_RESULT r[4];
    for (int i = 0; i < 3; ++i)
      DeviceIoControl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, bufs[i].data(), cam_.ImageBytes(), nullptr, &put[i]);
    for (int i = 0; i < 4; ++i)
      DeviceIoControl(h, IOCTL_TARVOD_GET_IMAGE, nullptr, 0, &r[i], sizeof r[i], nullptr, &get[i]);
    // The delay varies from 0 to 800 µs. Odd rounds cancel one hand-over, every third round
    // cancels all requests, and every round closes, so the races hit different states.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    if (round % 2) CancelIoEx(h, &put[round % 3]);
    if (round % 3 == 0) CancelIoEx(h, nullptr);
    CloseHandle(h);
    // After the close returns, all seven requests of the round must have completed, whatever the
    // traffic and timers were doing.
    for (auto& p : put) ASSERT_TRUE(HasOverlappedIoCompleted(&p));
    for (auto& g : get) ASSERT_TRUE(HasOverlappedIoCompleted(&g));
  }
  stop = true;
  traffic.join();
  timers.join();
  EXPECT_EQ(vt::StreamCount(*driver_), 0u);
}

TEST_F(ControlTest, TheDeviceExistsWhileABindingRuns) {
  auto link2 = vt::VirtualLink::Create();
  // A second adapter on its own link keeps the device named after the first one is unbound.
  vt::Binding* second = vt::BindAdapter(*driver_, link2->CreatePath(), "vlink1");
  ASSERT_NE(second, nullptr);
  vt::UnbindAdapter(*driver_, binding_);
  binding_ = nullptr;
  EXPECT_EQ(TARVOIsDriverInstalled(), 1) << "one binding still runs";
  HANDLE h = Raw();  // a stream opened now outlives the device's name
  // With the last binding gone, the library can no longer open the device, but the raw handle
  // opened earlier still reaches its stream.
  vt::UnbindAdapter(*driver_, second);
  EXPECT_EQ(TARVOIsDriverInstalled(), 0);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_OPEN_DEVICE);
  TARVO_HANDLE t = 0;
  TARVO_STREAM_CONFIG c = cam_.Config();
  EXPECT_EQ(TARVOOpenStream(&c, &t), 0);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_OPEN_DEVICE);
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0), STATUS_SUCCESS)
      << "an open handle keeps working";
  // Rebinding brings the device back and gives TearDown a binding to undo.
  binding_ = vt::BindAdapter(*driver_, link_->CreatePath(), "vlink0");
  EXPECT_EQ(TARVOIsDriverInstalled(), 1);
}

TEST_F(ControlTest, HandlesOutliveAnUnloadedEngineSafely) {
  HANDLE h = Raw();
  TARVO_STREAM_CONFIG c = cam_.Config();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  OVERLAPPED put;
  Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0);
  DeviceIoControl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, buf.data(), cam_.ImageBytes(), nullptr, &put);
  // binding_ is cleared so that TearDown does not unbind through the destroyed engine. The raw
  // handle is closed later, in TearDown, after the unload.
  binding_ = nullptr;
  driver_.reset();
  EXPECT_EQ(static_cast<NTSTATUS>(put.Internal.load()), STATUS_CANCELLED) << "unload gives the buffer back";
  // Requests on a handle whose engine is gone are refused with STATUS_INVALID_DEVICE_REQUEST.
  EXPECT_EQ(Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ControlTest, DebugLinesFollowLogMask) {
  {
    StoreKey k;
    ASSERT_EQ(StoreOpenKey(RootKey::LocalMachine, vt::kServiceKey, kKeySetValue, true, &k), StoreStatus::Ok);
    StoreSetValue(k, MakeDword("LogMask", vt::kLogInfo | vt::kLogGaps));
    StoreCloseKey(&k);
  }
  // The capture starts before Raw(), because stream creation logs the "Added new stream" line.
  DebugCapture cap;
  HANDLE h = Raw();  // stream creation re-reads the mask
  EXPECT_EQ(vt::LogMask(*driver_), vt::kLogInfo | vt::kLogGaps);
  TARVO_STREAM_CONFIG c = cam_.Config();
  Ioctl(h, IOCTL_TARVOD_CONFIG_STREAM, &c, sizeof c, nullptr, 0);
  std::vector<uint8_t> buf(cam_.ImageBytes());
  OVERLAPPED put;
  DeviceIoControl(h, IOCTL_TARVOD_PUT_BUFFER, nullptr, 0, buf.data(), cam_.ImageBytes(), nullptr, &put);
  // Block 10 fills the only buffer, and no request takes it. Block 12 then has no free buffer, and
  // block 11 is missing, which gives the gap line.
  SendBlock(10);
  SendBlock(12, {2});
  EXPECT_EQ(cap.Count("TARVOD: TARVODCCreate(): Added new stream. Total: 1\n"), 1u);
  EXPECT_EQ(cap.Count("TARVOD: TARVOProcessStreamPacket(): Missing Block Ids [(prev)10 - (curr)12]\n"), 1u);
  EXPECT_EQ(cap.Count("No free buffers"), 0u) << "failures are not in the mask";
  EXPECT_EQ(cap.Count("[10][1]\n"), 0u) << "per-packet lines are off";
  std::string text = cap.Text();
  size_t start = 0;
  // Each line must start with "TARVOD: ". When there is no final newline, find returns npos and
  // substr takes the rest of the text.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.rfind("TARVOD: ", 0) == 0) << line;
    start = end == std::string::npos ? text.size() : end + 1;
  }
  {
    StoreKey k;
    StoreOpenKey(RootKey::LocalMachine, vt::kServiceKey, kKeySetValue, true, &k);
    StoreSetValue(k, MakeDword("LogMask", 0));
    StoreCloseKey(&k);
  }
  CloseRaw();
  // With the mask at 0, opening a new stream writes no output.
  cap.Clear();
  Raw();
  EXPECT_EQ(cap.Text(), "");
}

}  // namespace
}  // namespace vexa::test
