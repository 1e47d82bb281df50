// The serial exchange of DevQueryCustomFeature (CF_SEND_UART) against simulated
// cameras with a loopback peer, a scripted peer and no serial port at all.
#include <memory>

#include "events_fixture.h"

namespace vexa::test {
namespace {

constexpr uint8_t kGuard = 0xEE;

struct Exchange {
  std::string data;
  bool hex = false;
  uint8_t prefix = 0, suffix = 0;
  uint32_t timeout_ms = 0;
};

class Uart : public CameraFixture {
 protected:
  void SetUp() override {
    auto loop = Config(21);
    loop.uart.peer = vexa::sim::UartPeer::kLoopback;
    auto script = Config(22);
    script.uart.peer = vexa::sim::UartPeer::kScript;
    script.uart.script = {{"ID?\r", "vexa-sim 1.0\r\n"}, {"\x01\x02", std::string("\0\xFF", 2)}};
    loop_ = &AddCamera(loop);
    script_ = &AddCamera(script);
    bare_ = &AddCamera(Config(23));
    OpenLoopback();
    loop_dev_ = Open(*loop_);
    script_dev_ = Open(*script_);
    bare_dev_ = Open(*bare_);
    ASSERT_TRUE(loop_dev_ && script_dev_ && bare_dev_);
  }

  // Runs one exchange into a buffer of `capacity` bytes followed by guard bytes;
  // `reply` gets the bytes the call reported, and the guard is checked.
  GC_ERROR Send(DEV_HANDLE dev, const Exchange& x, uint32_t capacity, std::string* reply) {
    auto q = std::make_unique<CF_QUERY_SEND_UART>();
    std::memset(q.get(), 0, sizeof *q);
    q->featureId = CF_SEND_UART;
    q->prefix = x.prefix;
    q->suffix = x.suffix;
    q->hex = x.hex;
    std::memcpy(q->data, x.data.data(), std::min(x.data.size(), sizeof q->data));
    q->dataLength = static_cast<uint32_t>(x.data.size());
    q->timeoutMs = x.timeout_ms;
    std::vector<uint8_t> out(capacity + 64, kGuard);
    uint32_t size = capacity;
    GC_ERROR r = DevQueryCustomFeature(dev, q.get(), sizeof *q, out.data(), &size);
    for (size_t i = capacity; i < out.size(); ++i)
      if (out[i] != kGuard) {
        ADD_FAILURE() << "written past the caller's buffer at " << i;
        break;
      }
    reply->assign(reinterpret_cast<const char*>(out.data()), std::min(size, capacity));
    return r;
  }

  // Reads away what a failed exchange left waiting in the camera.
  void Drain(DEV_HANDLE dev) {
    std::string ignored;
    EXPECT_EQ(Send(dev, Exchange{"", false, 0, 0, 1000}, 8192, &ignored), GC_ERR_SUCCESS);
  }

  vexa::sim::Camera *loop_ = nullptr, *script_ = nullptr, *bare_ = nullptr;
  DEV_HANDLE loop_dev_ = nullptr, script_dev_ = nullptr, bare_dev_ = nullptr;
};

TEST_F(Uart, HexAndRawExchangesWithTheLoopbackPeer) {
  std::string all(CF_UART_DATA_SIZE, '\0');
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i * 31 + 7);
  struct Case {
    const char* what;
    Exchange x;
    std::string sent;  // what reaches the serial line, and so comes back
  } cases[] = {
      {"hex with prefix and suffix", {"48656c6C6F", true, 0x02, 0x03, 0}, "\x02Hello\x03"},
      {"hex of every digit case", {"0aFf7e", true, 0, 0, 0}, "\x0A\xFF\x7E"},
      {"raw", {"PING\r", false, 0, 0, 0}, "PING\r"},
      {"raw bytes of any value", {std::string("\0\x80\xFF", 3), false, 0, '\n', 0}, std::string("\0\x80\xFF\n", 4)},
      // The camera hands out 256 bytes per poll: 4097 bytes need 17 polls (800 ms / 50 + 1).
      {"the largest request", {all, false, 0, 0, 800}, all},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply;
    ASSERT_EQ(Send(loop_dev_, c.x, 8192, &reply), GC_ERR_SUCCESS);
    EXPECT_EQ(reply, c.sent);
    auto sent = loop_->UartRequests();
    ASSERT_EQ(sent.size(), ++requests);
    EXPECT_EQ(sent.back(), c.sent);
  }
  auto k = loop_->Counters();
  EXPECT_EQ(k.uart_bytes_from_host, k.uart_bytes_to_host);
}

TEST_F(Uart, RepliesThatDoNotFitAreRefusedWithoutWritingPastTheBuffer) {
  std::string reply;
  // Fits, though its last word does not: only the counted bytes are written.
  ASSERT_EQ(Send(loop_dev_, Exchange{"123456789"}, 10, &reply), GC_ERR_SUCCESS);
  EXPECT_EQ(reply, "123456789");
  // Longer than the buffer at once.
  EXPECT_EQ(Send(loop_dev_, Exchange{std::string(20, 'x')}, 10, &reply), GC_ERR_INVALID_BUFFER_SIZE);
  Drain(loop_dev_);
  // The first part fits, the second does not.
  std::string long_text(300, 'y');
  EXPECT_EQ(Send(loop_dev_, Exchange{long_text, false, 0, 0, 50}, 280, &reply), GC_ERR_INVALID_BUFFER_SIZE);
  Drain(loop_dev_);
  // No buffer at all: a reply is too long for it.
  uint32_t size = 0;
  auto q = std::make_unique<CF_QUERY_SEND_UART>();
  std::memset(q.get(), 0, sizeof *q);
  q->featureId = CF_SEND_UART;
  q->data[0] = 'z';
  q->dataLength = 1;
  EXPECT_EQ(DevQueryCustomFeature(loop_dev_, q.get(), sizeof *q, nullptr, &size), GC_ERR_INVALID_BUFFER_SIZE);
  Drain(loop_dev_);
  // A null size pointer counts as a size of 0.
  EXPECT_EQ(DevQueryCustomFeature(loop_dev_, q.get(), sizeof *q, nullptr, nullptr), GC_ERR_INVALID_BUFFER_SIZE);
  Drain(loop_dev_);
  // An odd hex text is refused before anything is sent.
  const size_t before = loop_->UartRequests().size();
  EXPECT_EQ(Send(loop_dev_, Exchange{"0D0", true}, 16, &reply), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(loop_->UartRequests().size(), before);
}

TEST_F(Uart, ScriptedPeerAndACameraWithoutSerialPort) {
  std::string reply;
  ASSERT_EQ(Send(script_dev_, Exchange{"ID?", false, 0, '\r'}, 64, &reply), GC_ERR_SUCCESS);
  EXPECT_EQ(reply, "vexa-sim 1.0\r\n");
  ASSERT_EQ(Send(script_dev_, Exchange{"0102", true}, 64, &reply), GC_ERR_SUCCESS);
  EXPECT_EQ(reply, std::string("\0\xFF", 2));
  ASSERT_EQ(Send(script_dev_, Exchange{"unknown", false, 0, 0, 100}, 64, &reply), GC_ERR_SUCCESS);
  EXPECT_EQ(reply, "") << "no answer within the time-out is an empty reply";
  EXPECT_NE(Send(bare_dev_, Exchange{"ID?"}, 64, &reply), GC_ERR_SUCCESS);
  EXPECT_TRUE(bare_->UartRequests().empty());
}

}  // namespace
}  // namespace vexa::test
