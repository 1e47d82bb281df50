// The simulator's serial port through GVCP: transmit blocks written by WRITEMEM
// and WRITEREG, the latched receive count and data window, the loopback and
// scripted peers, the reply delay, and the script and option parsing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "sim_client.h"
#include "test_env.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/options.h"

namespace vexa::sim::test {
namespace {

// The block the host writes: little-endian count, the bytes, zeros to whole words.
std::vector<uint8_t> Block(const std::string& bytes) {
  // Rounds the 4-byte count plus the bytes up to whole words: 7 bytes give (4 + 7 + 3) / 4 * 4 =
  // 12, so one zero pad byte; an empty string gives just the 4-byte count.
  std::vector<uint8_t> b((4 + bytes.size() + 3) / 4 * 4, 0);
  uint32_t n = static_cast<uint32_t>(bytes.size());
  // The count goes in least significant byte first, so 600 is stored as 0x58, 0x02, 0, 0.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(bytes.begin(), bytes.end(), b.begin() + 4);
  return b;
}

class SimUart : public SimFixture {
 protected:
  // Every test using this helper runs a camera at the same loopback address; the peer, script and
  // reply delay go into the config before the camera starts, since nothing here changes them
  // afterwards.
  void Start(UartPeer peer, std::vector<std::pair<std::string, std::string>> script = {}, uint32_t delay_ms = 0) {
    CameraConfig c = TestConfig(vexa::test::LoopbackAddress(41).c_str());
    c.uart.peer = peer;
    c.uart.script = std::move(script);
    c.uart.reply_delay_ms = delay_ms;
    StartCamera(c);
  }

  // Writes a block in WRITEMEM commands of at most 528 bytes, as the library does.
  void Send(const std::string& bytes) {
    auto b = Block(bytes);
    // Each write lands at kUartTransmit plus its offset and the last write carries the remainder,
    // so a long block arrives as consecutive pieces of one window.
    for (size_t off = 0; off < b.size(); off += GVCP_MAX_MEM_BYTES) {
      size_t n = std::min(b.size() - off, GVCP_MAX_MEM_BYTES);
      ASSERT_EQ(client_->WriteMem(reg::kUartTransmit + static_cast<uint32_t>(off),
                                  std::vector<uint8_t>(b.begin() + off, b.begin() + off + n)),
                0);
    }
  }

  uint32_t Count() {
    // The all-ones start value stays if the read fails; Poll treats it like an empty port, and the
    // EXPECT records the failure.
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(client_->ReadReg(reg::kUartReceiveCount, &v), 0);
    return v;
  }

  // One poll as the library makes it: the count, then that many bytes in whole words.
  std::string Poll() {
    uint32_t n = Count();
    if (n == 0 || n == 0xFFFFFFFF) return "";
    std::vector<uint8_t> data;
    // The read is rounded up to whole words (7 bytes read 8) and then cut back to n, which drops
    // the padding; the min keeps a short reply from being overrun.
    EXPECT_EQ(client_->ReadMem(reg::kUartReceiveData, (n + 3) / 4 * 4, &data), 0);
    return std::string(data.begin(), data.begin() + std::min<size_t>(n, data.size()));
  }

  // `polls` polls in a row: the size of each part, and all parts in *all.
  std::vector<uint32_t> PollParts(int polls, std::string* all) {
    std::vector<uint32_t> counts;
    for (int i = 0; i < polls; ++i) {
      std::string part = Poll();
      // An empty poll is recorded as 0, so a trailing 0 shows that the reply was fully drained.
      counts.push_back(static_cast<uint32_t>(part.size()));
      *all += part;
    }
    return counts;
  }
};

TEST_F(SimUart, WithoutAPeerThereIsNoSerialPort) {
  StartCamera(TestConfig(vexa::test::LoopbackAddress(42).c_str()));
  uint32_t v = 0;
  // With no peer configured, both UART registers are unmapped, and reads and writes alike get
  // INVALID_ADDRESS.
  EXPECT_EQ(client_->ReadReg(reg::kUartReceiveCount, &v), GEV_STATUS_INVALID_ADDRESS);
  EXPECT_EQ(client_->WriteReg(reg::kUartTransmit, 0), GEV_STATUS_INVALID_ADDRESS);
}

TEST_F(SimUart, LoopbackEchoesAndTheCountStaysUntilTheDataIsRead) {
  Start(UartPeer::kLoopback);
  EXPECT_EQ(Count(), 0u);
  Send("hello\r\n");
  // The request is taken as soon as the block is written, before anything is polled.
  ASSERT_EQ(cam_->UartRequests(), std::vector<std::string>{"hello\r\n"});
  EXPECT_EQ(Count(), 7u);
  EXPECT_EQ(Count(), 7u) << "counting again loses nothing";
  // Read word by word through READREG: the bytes come in order.
  std::string got;
  // Two READREG words cover the 7 echoed bytes plus one pad byte; StoreBE32 turns each register
  // value back into its four bytes in window order.
  for (uint32_t a = reg::kUartReceiveData; a < reg::kUartReceiveData + 8; a += 4) {
    uint32_t w = 0;
    ASSERT_EQ(client_->ReadReg(a, &w), 0);
    uint8_t b[4];
    StoreBE32(b, w);
    got.append(reinterpret_cast<char*>(b), 4);
  }
  EXPECT_EQ(got, std::string("hello\r\n\0", 8));
  // Reading the data window consumes what was read, so the latched count drops back to 0.
  EXPECT_EQ(Count(), 0u) << "read bytes are gone";
  auto k = cam_->Counters();
  EXPECT_EQ(k.uart_requests, 1u);
  EXPECT_EQ(k.uart_bytes_from_host, 7u);
  EXPECT_EQ(k.uart_bytes_to_host, 7u);
}

TEST_F(SimUart, LongRequestInSeveralWritesAndReplyInWindowSizedParts) {
  Start(UartPeer::kLoopback);
  std::string big(600, '\0');
  // Repeating A to Z makes any reordering or lost piece visible in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  Send(big);
  // The 604-byte block needs more than one WRITEMEM, yet only one request is recorded.
  ASSERT_EQ(cam_->UartRequests().size(), 1u) << "one request once its last word was written";
  EXPECT_EQ(cam_->UartRequests()[0], big);
  std::string echoed;
  std::vector<uint32_t> counts = PollParts(4, &echoed);
  // 600 echoed bytes are offered 256 at a time: 256 + 256 + 88, and the fourth poll finds nothing.
  EXPECT_EQ(counts, (std::vector<uint32_t>{256, 256, 88, 0}));
  EXPECT_EQ(echoed, big);
}

TEST_F(SimUart, SmallerReceiveWindowOffersLongRepliesInMoreParts) {
  CameraConfig c = TestConfig(vexa::test::LoopbackAddress(41).c_str());
  c.uart.peer = UartPeer::kLoopback;
  // With a 100-byte window, 250 bytes come as 100 + 100 + 50, then 0.
  c.uart.receive_window = 100;
  StartCamera(c);
  std::string big(250, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Send(big);
  std::string echoed;
  std::vector<uint32_t> counts = PollParts(4, &echoed);
  EXPECT_EQ(counts, (std::vector<uint32_t>{100, 100, 50, 0}));
  EXPECT_EQ(echoed, big);
}

TEST_F(SimUart, BlockOfNothingByRegisterWriteAndRefusedBlocks) {
  Start(UartPeer::kLoopback);
  // A register write of 0 is a whole block whose count is 0: an empty request is recorded, and the
  // loopback echoes nothing.
  EXPECT_EQ(client_->WriteReg(reg::kUartTransmit, 0), 0);
  EXPECT_EQ(cam_->UartRequests(), std::vector<std::string>{""});
  EXPECT_EQ(Count(), 0u);
  // A count past the transmit window, and writes to the receive side, are refused.
  EXPECT_EQ(client_->WriteReg(reg::kUartTransmit, 0x00200000), GEV_STATUS_INVALID_PARAMETER);  // LE 8192
  EXPECT_EQ(client_->WriteReg(reg::kUartReceiveCount, 1), GEV_STATUS_WRITE_PROTECT);
  EXPECT_EQ(client_->WriteReg(reg::kUartReceiveData, 1), GEV_STATUS_WRITE_PROTECT);
  // The refused writes add no request; only the empty one remains.
  EXPECT_EQ(cam_->UartRequests().size(), 1u);
}

TEST_F(SimUart, ScriptedPeerAnswersMatchingRequests) {
  // The "*" entry comes before PING, yet PING still gets PONG, and "ID?" without the \r falls to
  // "*": a request needs a whole exact match, and the wildcard answers only when none matches.
  Start(UartPeer::kScript, {{"ID?\r", "vexa-sim 1.0\r\n"}, {"*", "ERR\r\n"}, {"PING\r", "PONG\r\n"}});
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {{"ID?\r", "vexa-sim 1.0\r\n"}, {"PING\r", "PONG\r\n"}, {"what", "ERR\r\n"}, {"ID?", "ERR\r\n"}};
  for (const auto& c : cases) {
    Send(c.request);
    // Each reply is polled before the next request is sent, so replies cannot run together.
    EXPECT_EQ(Poll(), c.reply) << c.request;
  }
}

TEST_F(SimUart, UnmatchedRequestGetsNothing) {
  // With no "*" entry, a request that matches nothing gets no reply at all.
  Start(UartPeer::kScript, {{"A", "B"}});
  Send("C");
  EXPECT_EQ(Count(), 0u);
}

TEST_F(SimUart, DelayedReplyAndInjectedBytes) {
  // A delay far longer than a stall of this thread on a loaded machine, so the
  // reply cannot have come before the checks that say it has not.
  Start(UartPeer::kLoopback, {}, 2000);
  Send("late");
  EXPECT_EQ(Count(), 0u) << "the reply is not there before the delay";
  // Injected bytes skip the reply delay and are readable at once, apart from the pending delayed
  // reply.
  cam_->UartInject("now");
  EXPECT_EQ(Poll(), "now");
  std::string got;
  // Parts are accumulated in case the delayed reply is offered in more than one poll.
  EXPECT_TRUE(vexa::test::WaitFor([&] {
    got += Poll();
    return !got.empty();
  }));
  EXPECT_EQ(got, "late");
}

TEST(SimUartScript, ParsesPairsAndReportsTheBadLine) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string err;
  // Covers comment and blank lines, a CRLF line end, an unquoted * request, and the escapes \r,
  // \xNN, \0, \", \\, \n and \t.
  ASSERT_TRUE(
      ParseUartScript("# comment\n\n\"ID?\\r\" => \"cam\\x41\\0\\\"q\\\\\\n\"\r\n  * => \"ERR\\t\"\n", &pairs, &err))
      << err;
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "ID?\r");
  // The explicit length of 9 is needed because the reply contains a NUL byte.
  EXPECT_EQ(pairs[0].second, std::string("camA\0\"q\\\n", 9));
  EXPECT_EQ(pairs[1].first, "*");
  EXPECT_EQ(pairs[1].second, "ERR\t");
  struct Bad {
    const char* text;
    const char* line;
  } bad[] = {
      {"\"a\" \"b\"\n", "line 1"},      {"\"a\" =>\n", "line 1"},         {"\n\"a => \"b\"\n", "line 2"},
      {"\"a\" => \"b\" x\n", "line 1"}, {"\"\\q\" => \"b\"\n", "line 1"}, {"\"\\x4\" => \"b\"\n", "line 1"},
      {"ok => \"b\"\n", "line 1"},
  };
  for (const auto& b : bad) {
    // A sentinel entry shows that a failed parse leaves the output vector as it was.
    pairs = {{"keep", "me"}};
    err.clear();
    EXPECT_FALSE(ParseUartScript(b.text, &pairs, &err)) << b.text;
    // rfind at position 0 checks that the error starts with "line N".
    EXPECT_EQ(err.rfind(b.line, 0), 0u) << err;
    EXPECT_EQ(pairs.size(), 1u) << "untouched on failure";
  }
}

TEST(SimUartOptions, UartAndEventOptions) {
  // mkstemp creates a unique file; its descriptor is closed and the file is rewritten through
  // ofstream.
  char path[] = "/tmp/vexa-sim-uart-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "\"PING\\r\" => \"PONG\\r\\n\"\n";
  std::string script = std::string("script:") + path;
  std::vector<const char*> argv{"vexa-sim", "--uart",      script.c_str(), "--uart-delay", "25",  "--event-rate",
                                "12.5",     "--event-ids", "0x9000,7",     "--event-data", "540", "--event-no-ack"};
  SimOptions o;
  std::string err;
  ASSERT_TRUE(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &err)) << err;
  EXPECT_EQ(o.config.uart.peer, UartPeer::kScript);
  ASSERT_EQ(o.config.uart.script.size(), 1u);
  EXPECT_EQ(o.config.uart.script[0].second, "PONG\r\n");
  EXPECT_EQ(o.config.uart.reply_delay_ms, 25u);
  EXPECT_DOUBLE_EQ(o.config.event_generator.rate_hz, 12.5);
  // Event ids may be given in hex or in decimal.
  EXPECT_EQ(o.config.event_generator.ids, (std::vector<uint16_t>{0x9000, 7}));
  EXPECT_EQ(o.config.event_generator.data_bytes, 540u);
  EXPECT_FALSE(o.config.event_ack_required);
  std::remove(path);

  // A fixed reply to every request, and the receive window.
  const char* fixed[] = {"vexa-sim", "--uart", "reply:OK \\\"7\\\"\\r\\n", "--uart-window", "16"};
  // "reply:" becomes a single "*" pair, with its \" and \r\n escapes decoded.
  SimOptions fo;
  ASSERT_TRUE(ParseOptions(5, fixed, &fo, &err)) << err;
  EXPECT_EQ(fo.config.uart.peer, UartPeer::kScript);
  ASSERT_EQ(fo.config.uart.script.size(), 1u);
  EXPECT_EQ(fo.config.uart.script[0], (std::pair<std::string, std::string>{"*", "OK \"7\"\r\n"}));
  EXPECT_EQ(fo.config.uart.receive_window, 16u);

  // Rejected forms include an unknown peer kind, an empty or missing script path, an empty reply,
  // an unescaped quote, windows of 0 and 257, 541 event data bytes, an id above 16 bits, an empty
  // id list and a negative rate.
  const std::vector<std::vector<const char*>> bad = {
      {"--uart", "serial"},     {"--uart", "script:"},    {"--uart", "script:/nonexistent/vexa/uart"},
      {"--uart", "reply:"},     {"--uart", "reply:a\"b"}, {"--uart-window", "0"},
      {"--uart-window", "257"}, {"--event-data", "541"},  {"--event-ids", "0x10000"},
      {"--event-ids", ""},      {"--event-rate", "-1"},
  };
  for (const auto& b : bad) {
    std::vector<const char*> args{"vexa-sim"};
    args.insert(args.end(), b.begin(), b.end());
    SimOptions bo;
    err.clear();
    // Every bad case has two elements, so b[1] can always be printed.
    EXPECT_FALSE(ParseOptions(static_cast<int>(args.size()), args.data(), &bo, &err)) << b[0] << " " << b[1];
    EXPECT_FALSE(err.empty());
  }
  const char* loop[] = {"vexa-sim", "--uart", "loopback"};
  SimOptions lo;
  ASSERT_TRUE(ParseOptions(3, loop, &lo, &err)) << err;
  EXPECT_EQ(lo.config.uart.peer, UartPeer::kLoopback);
}

}  // namespace
}  // namespace vexa::sim::test
