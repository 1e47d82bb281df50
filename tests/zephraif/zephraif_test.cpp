// The dedicated-NIC user library over the engine on the software 8254x adapter,
// with the engine's deferred calls on the system queue so that blocking socket
// calls complete: adapters by number, sockets (send, receive, poll), streams
// (hand-over, images, time-out, statistics) and the last-error codes.
#include "vexa/zephraif/zephraif.h"

#include <thread>

#include "../zephra/zephra_fixture.h"

namespace vexa::test {
namespace {

class ZephraIfTest : public ZephraTest {
 public:
  void SetUp() override {
    systemQueue_ = true;
    ZephraTest::SetUp();
    ZP_ADAPTER_CONFIG c{2048, 256};
    adapter_if_ = ZPAPIOpenAdapter(static_cast<uint32_t>(vz::AdapterNumber(adapter_)), &c);
    ASSERT_NE(adapter_if_, nullptr) << ZPAPIGetLastError();
  }
  void TearDown() override {
    for (auto* s : streams_) ZPAPICloseStream(s);
    for (auto* k : sockets_) ZPAPICloseSocket(k);
    if (adapter_if_) {
      EXPECT_EQ(ZPAPICloseAdapter(adapter_if_), 1);
    }
    for (auto& t : repliers_) t.join();
    ZephraTest::TearDown();
  }
  ZPAPI_SOCKET* Socket(uint16_t port) {
    ZP_ENDPOINT e{};
    e.Address = Ip("169.254.99.99");
    e.Port = htons(port);
    ZPAPI_SOCKET* k = ZPAPIOpenSocket(adapter_if_, &e);
    if (k) sockets_.push_back(k);
    return k;
  }
  ZPAPI_STREAM* Stream() {
    const TARVO_STREAM_CONFIG t = cam_.Config(200, 100, true);
    const ZP_STREAM_CONFIG c = vexa::common::ToZpStreamConfig(t);
    ZPAPI_STREAM* s = ZPAPIOpenStream(adapter_if_, &c);
    if (s) streams_.push_back(s);
    return s;
  }
  ZPAPI_ADAPTER adapter_if_ = nullptr;
  std::mutex repliersLock_;
  std::vector<std::thread> repliers_;
  std::vector<ZPAPI_STREAM*> streams_;
  std::vector<ZPAPI_SOCKET*> sockets_;
};

TEST_F(ZephraIfTest, AnAdapterThatDoesNotExistIsRefusedWithCode8) {
  uint32_t missing = ZEPHRA_MAX_DEVICES;
  for (uint32_t n = 0; n < ZEPHRA_MAX_DEVICES && missing == ZEPHRA_MAX_DEVICES; ++n)
    if (!vz::FindAdapter(static_cast<int>(n))) missing = n;
  for (uint32_t n : {missing, 10u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ZPAPIOpenAdapter(n, nullptr), nullptr) << n;
    EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_OPEN_ADAPTER);
  }
  // With a null configuration an existing adapter is only checked.
  ZPAPI_ADAPTER a = ZPAPIOpenAdapter(static_cast<uint32_t>(vz::AdapterNumber(adapter_)), nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NONE);
  EXPECT_EQ(ZPAPICloseAdapter(a), 1);
}

TEST_F(ZephraIfTest, NullAndStaleObjectsAreRefusedWithTheirCodes) {
  uint8_t buf[3];
  uintptr_t addr;
  uint32_t status, len = 10;
  TARVO_IMAGE_INFO info;
  TARVO_STREAM_STATS st;
  ZP_ENDPOINT e{};
  EXPECT_EQ(ZPAPIPutBuffer(nullptr, buf, 3), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NULL_STREAM);
  EXPECT_EQ(ZPAPIGetImage(nullptr, 0, &addr, &status, &info), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NULL_STREAM);
  EXPECT_EQ(ZPAPIFreeBuffer(nullptr, 1), 0);
  EXPECT_EQ(ZPAPIGetStatistics(nullptr, &st), 0);
  EXPECT_EQ(ZPAPICloseStream(nullptr), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NULL_STREAM);
  EXPECT_EQ(ZPAPIReceiveData(nullptr, 0, &e, buf, &len), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NULL_SOCKET);
  EXPECT_EQ(ZPAPISendData(nullptr, 0, &e, buf, 3), 0);
  EXPECT_EQ(ZPAPICloseSocket(nullptr), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NULL_SOCKET);

  // A 3-byte buffer is refused before the engine sees it.
  ZPAPI_STREAM* s = Stream();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ZPAPIPutBuffer(s, buf, 3), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_BUFFER_TOO_SHORT);
  // A socket object is not a stream object, and a closed one is no object at all.
  ZPAPI_SOCKET* k = Socket(3956);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(ZPAPIGetStatistics(reinterpret_cast<ZPAPI_STREAM*>(k), &st), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NULL_STREAM);
  EXPECT_EQ(ZPAPICloseStream(s), 1);
  streams_.clear();
  EXPECT_EQ(ZPAPICloseStream(s), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NULL_STREAM);
  // A request id still comes, and a failed one is 19 with the code left at 0.
  EXPECT_EQ(ZPAPIGetNextReqId(adapter_if_, Ip("169.254.1.10")), 1u);
  EXPECT_EQ(ZPAPIGetNextReqId(nullptr, Ip("169.254.1.10")), ZPAPI_REQ_ID_FAILED);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_NONE);
}

TEST_F(ZephraIfTest, SocketsSendReceiveAndPoll) {
  // The camera answers every datagram sent to its control port with the same bytes reversed.
  model_->SetWireReceiver([this](const uint8_t* f, uint32_t n) {
    OnWire(f, n);
    if (n < 42 || vc::LoadBE16(f + 36) != 3956) return;
    std::vector<uint8_t> payload(f + 42, f + n);
    std::reverse(payload.begin(), payload.end());
    auto reply = Udp(vc::LoadBE16(f + 34), payload, Ip("169.254.1.10"), 3956);
    std::lock_guard lk(repliersLock_);  // as from the wire: not on the sender's thread
    repliers_.emplace_back([this, reply] { Wire(reply); });
  });
  ZPAPI_SOCKET* k = Socket(4212);
  ASSERT_NE(k, nullptr);
  uint32_t len = 0;
  uint8_t buf[64];
  EXPECT_EQ(ZPAPIReceiveData(k, 0, nullptr, buf, &len), 0);  // capacity 0: a poll, nothing waits
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_RECEIVE);

  ZP_ENDPOINT cam{};
  cam.Address = Ip("169.254.1.10");
  cam.Port = htons(3956);
  const uint8_t msg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(ZPAPISendData(k, 0, &cam, msg, sizeof msg), 1) << ZPAPIGetLastError();
  // The reply arrives from another thread; a blocking receive waits for it.
  ZP_ENDPOINT from{};
  len = sizeof buf;
  ASSERT_EQ(ZPAPIReceiveData(k, 0, &from, buf, &len), 1) << ZPAPIGetLastError();
  ASSERT_EQ(len, 18u);  // 8 bytes in a padded frame
  const uint8_t back[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(buf + 10, back, 8), 0);
  const uint32_t fromIp = from.Address;
  EXPECT_EQ(fromIp, Ip("169.254.1.10"));

  // A poll with one waiting returns at once and leaves it.
  ASSERT_EQ(ZPAPISendData(k, 0, &cam, msg, sizeof msg), 1);
  bool waiting = false;
  for (int i = 0; i < 20000 && !waiting; ++i) {
    len = 0;
    waiting = ZPAPIReceiveData(k, 0, nullptr, buf, &len) == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting);
  len = sizeof buf;
  EXPECT_EQ(ZPAPIReceiveData(k, 0, nullptr, buf, &len), 1);
  EXPECT_EQ(len, 18u);
}

TEST_F(ZephraIfTest, StreamDeliversImagesAndTimesOutWithCode18) {
  ZPAPI_STREAM* s = Stream();
  ASSERT_NE(s, nullptr);
  std::vector<std::vector<uint8_t>> bufs(2, std::vector<uint8_t>(cam_.ImageBytes()));
  for (auto& b : bufs) ASSERT_EQ(ZPAPIPutBuffer(s, b.data(), static_cast<uint32_t>(b.size())), 1);
  uintptr_t addr = 0;
  uint32_t status = 99;
  TARVO_IMAGE_INFO info{};
  EXPECT_EQ(ZPAPIGetImage(s, 0, &addr, &status, &info), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_TIMEOUT);
  for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid) Wire(cam_.Packet(7, pid));
  // The request the timed-out call left queued is taken over here.
  ASSERT_EQ(ZPAPIGetImage(s, 20000, &addr, &status, &info), 1) << ZPAPIGetLastError();
  EXPECT_EQ(status, TARVO_IMAGE_COMPLETE);
  const uint64_t sx = info.SizeX;
  EXPECT_EQ(sx, cam_.width);
  auto& b = reinterpret_cast<uint8_t*>(addr) == bufs[0].data() ? bufs[0] : bufs[1];
  for (uint32_t i = 0; i < cam_.ImageBytes(); ++i) ASSERT_EQ(b[i], Camera::Pixel(7, i)) << i;
  TARVO_STREAM_STATS st{};
  ASSERT_EQ(ZPAPIGetStatistics(s, &st), 1);
  EXPECT_EQ(uint32_t{st.ImagesDelivered}, 1u);
  EXPECT_EQ(ZPAPIFreeBuffer(s, addr), 1);
  EXPECT_EQ(ZPAPIFreeBuffer(s, addr), 0);
  EXPECT_EQ(ZPAPIGetLastError(), ZPAPI_ERR_FREE_BUFFER);
}

}  // namespace
}  // namespace vexa::test
