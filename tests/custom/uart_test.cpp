// The serial exchange against a scripted camera UART: the transmit block it
// writes, how often it polls, and how replies land in the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/HandleBase.h"
#include "control/CustomFeature.h"
#include "vexa/common/byteorder.h"
#include "vexa/platform/debug.h"

using namespace CustomFeatures;
using Bytes = std::vector<uint8_t>;

namespace {

// A camera UART in register space. Each poll of the receive count makes the next
// scripted chunk waiting; the data read must fetch it in whole words, and gets
// 0xEE in the padding so that padding delivered as data shows.
class FakeCameraUart : public UartPort {
 public:
  // One port call, kept in order in log so that tests can check what was read or written and when.
  struct Access {
    char kind;  // 'r' or 'w'
    uint32_t address;
    uint32_t size;
  };
  std::deque<Bytes> script;  // chunk made waiting by each poll; polls past the script find nothing
  std::vector<Bytes> transmitted;
  std::vector<Access> log;
  // Returned from every Write, after the bytes are recorded.
  GC_ERROR writeResult = GC_ERR_SUCCESS;
  int failCountReadAt = -1;  // 0-based poll whose count read fails
  int failDataReadAt = -1;   // 0-based data read that fails
  // Both counters are compared before they are incremented, so they count failed calls too and
  // match the 0-based fail indexes.
  int countReads = 0;
  int dataReads = 0;

  GC_ERROR Read(uint32_t address, void* buffer, uint32_t size) override {
    log.push_back({'r', address, size});
    auto* out = static_cast<uint8_t*>(buffer);
    // A failing poll returns before the script is touched, so the chunk meant for it stays queued
    // for the next poll.
    if (address == kUartReceiveCount) {
      EXPECT_EQ(size, 4u);
      if (countReads++ == failCountReadAt) return GC_ERR_ACCESS_DENIED;
      pending_.clear();
      if (!script.empty()) {
        pending_ = script.front();
        script.pop_front();
      }
      vexa::common::StoreBE32(out, static_cast<uint32_t>(pending_.size()));
      return GC_ERR_SUCCESS;
    }
    if (address == kUartReceiveData) {
      // For example, a 5-byte chunk must be read as 8 bytes.
      EXPECT_EQ(size, (pending_.size() + 3) / 4 * 4) << "the data register is read in whole words of the count";
      // A failing data read leaves the chunk pending; the next count read replaces it.
      if (dataReads++ == failDataReadAt) return GC_ERR_INVALID_PARAMETER;
      std::memset(out, 0xEE, size);
      std::memcpy(out, pending_.data(), std::min<size_t>(size, pending_.size()));
      pending_.clear();
      return GC_ERR_SUCCESS;
    }
    ADD_FAILURE() << "read of an unexpected address " << std::hex << address;
    return GC_ERR_INVALID_PARAMETER;
  }

  // Every write is expected at the transmit register, and its bytes are kept whatever writeResult
  // says.
  GC_ERROR Write(uint32_t address, const void* buffer, uint32_t size) override {
    log.push_back({'w', address, size});
    EXPECT_EQ(address, kUartTransmit);
    const auto* p = static_cast<const uint8_t*>(buffer);
    transmitted.emplace_back(p, p + size);
    return writeResult;
  }

 private:
  Bytes pending_;
};

std::unique_ptr<CF_QUERY_SEND_UART> Query(const std::string& data, bool hex, uint8_t prefix = 0, uint8_t suffix = 0,
                                          uint32_t timeoutMs = 0) {
  auto q = std::make_unique<CF_QUERY_SEND_UART>();
  std::memset(q.get(), 0, sizeof *q);
  q->featureId = CF_SEND_UART;
  q->prefix = prefix;
  q->suffix = suffix;
  q->hex = hex ? 1 : 0;
  // The copy is clamped to the data field, but dataLength keeps the string's full size.
  std::memcpy(q->data, data.data(), std::min(data.size(), sizeof q->data));
  q->dataLength = static_cast<uint32_t>(data.size());
  q->timeoutMs = timeoutMs;
  return q;
}

// The string's bytes, without a terminator.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// The block is a 4-byte little-endian count, then a nonzero prefix, the data bytes and a nonzero
// suffix, padded with zeros to a whole word. Hex text turns each pair of digits into one byte,
// with any non-hex character as 0, so "zA9g" gives 0x0A, 0x90. Raw "abc" with prefix 2 and suffix
// 3 counts 5 and pads to 8, 12 bytes in all.
TEST(Uart, TransmitBlock) {
  struct Case {
    const char* name;
    std::string data;
    bool hex;
    uint8_t prefix, suffix;
    Bytes block;
  } cases[] = {
      {"hex CR LF", "0D0A", true, 0, 0, {2, 0, 0, 0, 0x0D, 0x0A, 0, 0}},
      {"hex, either case, with prefix and suffix", "0d0A", true, 'S', 'E', {4, 0, 0, 0, 'S', 0x0D, 0x0A, 'E'}},
      {"hex with other characters as 0", "zA9g", true, 0, 0, {2, 0, 0, 0, 0x0A, 0x90, 0, 0}},
      {"raw", "abc", false, 2, 3, {5, 0, 0, 0, 2, 'a', 'b', 'c', 3, 0, 0, 0}},
      {"raw, a zero byte in the data is data", std::string("a\0b", 3), false, 0, 0, {3, 0, 0, 0, 'a', 0, 'b', 0}},
      {"nothing", "", false, 0, 0, {0, 0, 0, 0}},
      {"prefix only", "", true, '>', 0, {1, 0, 0, 0, '>', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    FakeCameraUart uart;
    auto q = Query(c.data, c.hex, c.prefix, c.suffix);
    uint32_t size = 0;
    // Time-out 0 still polls once after the write, and nothing is waiting, so a null output with
    // size 0 is accepted.
    ASSERT_EQ(CFSendUart(uart, *q, nullptr, &size), GC_ERR_SUCCESS) << c.name;
    ASSERT_EQ(uart.transmitted.size(), 1u) << c.name << ": one port write";
    EXPECT_EQ(uart.transmitted[0], c.block) << c.name;
  }

  FakeCameraUart uart;
  // The count of 4099 asserted below is the field size plus prefix and suffix; 4 count bytes plus
  // 4099 rounded up to 4100 give 4104.
  auto full = Query(std::string(CF_UART_DATA_SIZE, 'x'), false, 1, 2);
  uint32_t size = 0;
  ASSERT_EQ(CFSendUart(uart, *full, nullptr, &size), GC_ERR_SUCCESS);
  ASSERT_EQ(uart.transmitted.size(), 1u);
  EXPECT_EQ(uart.transmitted[0].size(), 4104u);  // 4 + 4099 rounded up
  // The low two bytes of the little-endian count.
  EXPECT_EQ(uart.transmitted[0][0] | uart.transmitted[0][1] << 8, 4099);
  // The last byte is padding.
  EXPECT_EQ(uart.transmitted[0][4103], 0);
}

// A rejected request is refused before any port call, so log stays empty, and it leaves exactly
// one trace line naming the function.
TEST(Uart, MalformedRequestsSendNothing) {
  struct Case {
    const char* name;
    std::unique_ptr<CF_QUERY_SEND_UART> q;
    GC_ERROR result;
  } cases[] = {
      {"odd hex length", Query("0D0", true), GC_ERR_INVALID_BUFFER_SIZE},
      {"length past the data field", Query("x", false), GC_ERR_INVALID_PARAMETER},
  };
  // Set after Query, so the copy stays inside the field while the declared length runs one past
  // it.
  cases[1].q->dataLength = CF_UART_DATA_SIZE + 1;
  for (auto& c : cases) {
    FakeCameraUart uart;
    vexa::platform::DebugCapture trace;
    uint32_t size = 16;
    uint8_t out[16];
    EXPECT_EQ(CFSendUart(uart, *c.q, out, &size), c.result) << c.name;
    EXPECT_TRUE(uart.log.empty()) << c.name;
    EXPECT_EQ(trace.Count("CustomFeatures::CFSendUart"), 1u) << c.name;
  }
  FakeCameraUart uart;
  // A missing size pointer is refused as a bad parameter, again without touching the port.
  EXPECT_EQ(CFSendUart(uart, *Query("41", true), nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(uart.log.empty());
}

// Polls equal timeout / 50 + 1 in integer division: 49 gives 1, 120 gives 3, 1000 gives 21. With
// nothing scripted, each poll reads a count of 0 and no data read follows.
TEST(Uart, PollsTheCountTimeoutBy50PlusOneTimes) {
  const std::pair<uint32_t, int> cases[] = {{0, 1}, {49, 1}, {50, 2}, {120, 3}, {1000, 21}};
  for (auto [timeout, polls] : cases) {
    FakeCameraUart uart;
    uint32_t size = 0;
    ASSERT_EQ(CFSendUart(uart, *Query("0D", true, 0, 0, timeout), nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(uart.countReads, polls) << "time-out " << timeout;
    EXPECT_EQ(uart.dataReads, 0) << "nothing waiting, nothing read";
    ASSERT_FALSE(uart.log.empty());
    EXPECT_EQ(uart.log[0].kind, 'w') << "the request goes out before the first poll";
  }
}

TEST(Uart, ReplyIsCollectedAcrossPolls) {
  FakeCameraUart uart;
  // 150 ms gives four polls. The two empty chunks are polls that find nothing, so only two data
  // reads happen, each of 4 bytes.
  uart.script = {Text("OK"), {}, Text("\r\n1"), {}};
  char out[16];
  std::memset(out, '#', sizeof out);
  uint32_t size = 10;
  ASSERT_EQ(CFSendUart(uart, *Query("?", false, 0, '\r', 150), out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 5u) << "the bytes the camera counted, not the words read";
  EXPECT_EQ(std::string(out, 5), "OK\r\n1");
  EXPECT_EQ(std::string(out + 10, 6), std::string(6, '#')) << "nothing past the room given";
  EXPECT_EQ(uart.countReads, 4);
  EXPECT_EQ(uart.dataReads, 2);
}

TEST(Uart, ReplyThatFillsTheBufferExactlyFitsEvenWhenItsWordsDoNot) {
  FakeCameraUart uart;
  uart.script = {Text("HELLO")};  // read as 8 bytes
  char out[8];
  std::memset(out, '#', sizeof out);
  // Room for exactly 5: the reply fits even though the 8-byte word read does not, so the padding
  // must not land in the caller's buffer, and bytes 5 to 7 keep '#'.
  uint32_t size = 5;
  ASSERT_EQ(CFSendUart(uart, *Query("", false), out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(out, 8), "HELLO###");
}

// In the first case, four bytes into room for three is refused and nothing is written. In the
// second, AB fits, but CD would bring the total to 4, so the call fails with size 2 and AB kept.
// In the third, any waiting byte overflows a null buffer of size 0.
TEST(Uart, ReplyLongerThanTheBufferIsRefusedAndNothingLandsPastIt) {
  struct Case {
    const char* name;
    std::deque<Bytes> script;
    uint32_t capacity;
    uint32_t sizeAfter;
    std::string contents;
  } cases[] = {
      {"first chunk too long", {Text("ABCD")}, 3, 0, "######"},
      {"second chunk overflows", {Text("AB"), Text("CD")}, 3, 2, "AB####"},
      {"no buffer at all", {Text("A")}, 0, 0, "######"},
  };
  for (auto& c : cases) {
    FakeCameraUart uart;
    uart.script = c.script;
    char out[6];
    std::memset(out, '#', sizeof out);
    uint32_t size = c.capacity;
    vexa::platform::DebugCapture trace;
    EXPECT_EQ(CFSendUart(uart, *Query("", false, 0, 0, 200), c.capacity ? out : nullptr, &size),
              GC_ERR_INVALID_BUFFER_SIZE)
        << c.name;
    EXPECT_EQ(size, c.sizeAfter) << c.name;
    EXPECT_EQ(std::string(out, 6), c.contents) << c.name;
    // One trace line per refusal.
    EXPECT_EQ(trace.Count("CustomFeatures::CFSendUart"), 1u);
  }
}

TEST(Uart, PortFailures) {
  {
    FakeCameraUart uart;
    // A failed write ends the call with the write's error before any poll.
    uart.writeResult = GC_ERR_ACCESS_DENIED;
    uint32_t size = 8;
    char out[8];
    EXPECT_EQ(CFSendUart(uart, *Query("0D", true, 0, 0, 500), out, &size), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(uart.countReads, 0) << "no reply is awaited for a request that did not go out";
  }
  {
    FakeCameraUart uart;
    uart.script = {Text("AB")};
    // The second poll fails. The first already delivered AB, and size reports those 2 bytes
    // together with the error.
    uart.failCountReadAt = 1;
    uint32_t size = 8;
    char out[8];
    EXPECT_EQ(CFSendUart(uart, *Query("0D", true, 0, 0, 500), out, &size), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(uart.countReads, 2) << "a failed count read ends the exchange";
    EXPECT_EQ(size, 2u);
  }
  {
    // A failed data read loses that chunk only; polling goes on.
    FakeCameraUart uart;
    uart.script = {Text("AB"), Text("CD")};
    // The first data read fails, losing AB. With 100 ms, three polls run: the second brings CD and
    // the third finds nothing.
    uart.failDataReadAt = 0;
    uint32_t size = 8;
    char out[8];
    EXPECT_EQ(CFSendUart(uart, *Query("0D", true, 0, 0, 100), out, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(std::string(out, 2), "CD");
    EXPECT_EQ(uart.countReads, 3);
  }
}

TEST(Uart, TheFeatureNeedsAnOpenedDevice) {
  auto q = Query("0D0A", true);
  // A handle type that is not a device.
  struct NotADevice : CHandleBase {
  } other;
  // A null handle, a handle of another kind, and a pointer that is no handle at all are all
  // refused the same way.
  for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&other), static_cast<void*>(q.get())}) {
    uint32_t size = 0;
    EXPECT_EQ(DevQueryCustomFeature(handle, q.get(), sizeof *q, nullptr, &size), GC_ERR_INVALID_HANDLE);
  }
  uint32_t size = 0;
  EXPECT_EQ(DevQueryCustomFeature(nullptr, q.get(), sizeof *q - 1, nullptr, &size), GC_ERR_INVALID_BUFFER_SIZE)
      << "a record cut short is refused before the handle is looked at";
}
