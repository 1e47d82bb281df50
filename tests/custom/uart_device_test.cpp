// The serial exchange through an opened device: GVCP register and memory
// commands to a scripted camera on loopback that keeps a UART in its registers.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "control/CustomFeature.h"
#include "control/Device.h"
#include "control_fixture.h"

using namespace vexa::test;
namespace vc = vexa::common;

namespace {

// A camera whose registers are all zero except the UART: each read of the
// receive count makes the next scripted reply chunk waiting.
class UartCamera {
 public:
  // Every datagram the device sends to this peer goes through Handle, which takes m, so the test
  // must take m too before it touches the public members.
  explicit UartCamera(FakePeer& peer) : peer_(peer) {
    peer_.SetHandler([this](const Received& r) { return Handle(r); });
  }
  // Stopping the peer here comes before the deque and vectors that Handle uses are destroyed.
  ~UartCamera() { peer_.Stop(); }

  std::mutex m;
  std::deque<std::string> replies;
  std::vector<std::vector<uint8_t>> transmitted;
  // Nonzero makes each UART transmit write be acknowledged with this status and leaves transmitted
  // unchanged.
  uint16_t transmitStatus = 0;

 private:
  // A receive-count read discards any unread rest of the last chunk, moves the next reply in and
  // returns its length big-endian; an empty reply or an empty deque reads as 0. A receive-data
  // read hands out up to four bytes of that chunk; other registers read as zero apart from the one
  // noted below.
  std::vector<uint8_t> Word(uint32_t address) {
    std::vector<uint8_t> w(4, 0);
    if (address == CustomFeatures::kUartReceiveCount) {
      pending_.clear();
      if (!replies.empty()) {
        pending_ = replies.front();
        replies.pop_front();
      }
      vc::StoreBE32(w.data(), static_cast<uint32_t>(pending_.size()));
    } else if (address == CustomFeatures::kUartReceiveData) {
      Take(w.data(), 4);
    } else if (address == 0x0938) {
      vc::StoreBE32(w.data(), 3000);  // heartbeat time-out
    }
    return w;
  }
  void Take(uint8_t* out, size_t n) {
    // Copies at most n bytes and then drops the whole chunk, so a reply longer than one read is
    // cut and never kept for the next read; the caller's zeros fill the rest.
    std::memcpy(out, pending_.data(), std::min(n, pending_.size()));
    pending_.clear();
  }
  std::vector<Datagram> Transmit(uint16_t ack, uint16_t reqId, const uint8_t* bytes, size_t n,
                                 std::vector<uint8_t> answer) {
    // A refusal records nothing, so the test sees transmitted stay empty.
    if (transmitStatus) return {{Ack(transmitStatus, ack, reqId, answer)}};
    transmitted.emplace_back(bytes, bytes + n);
    return {{Ack(0, ack, reqId, answer)}};
  }

  std::vector<Datagram> Handle(const Received& r) {
    std::lock_guard lk(m);
    vc::GvcpCommandView c;
    // Datagrams that do not parse, and commands not handled below, get no answer at all.
    if (vc::ParseGvcpCommand(r.bytes.data(), r.bytes.size(), &c) != vc::ParseStatus::kOk) return {};
    switch (c.command) {
      case vc::GVCP_READREG_CMD: {
        std::vector<uint8_t> p;
        // The payload is a list of 4-byte addresses; each is answered with one word, in order.
        for (size_t i = 0; i < c.payload_len / 4; ++i) {
          auto w = Word(vc::LoadBE32(c.payload + 4 * i));
          p.insert(p.end(), w.begin(), w.end());
        }
        return {{Ack(0, vc::GVCP_READREG_ACK, c.req_id, p)}};
      }
      case vc::GVCP_WRITEREG_CMD: {
        // The payload holds address and value pairs, and only the first address is looked at. For
        // the transmit register exactly the 4-byte value after it is recorded. Other writes are
        // acknowledged with the pair count, so a 16-byte payload gives 2.
        if (vc::LoadBE32(c.payload) == CustomFeatures::kUartTransmit)
          return Transmit(vc::GVCP_WRITEREG_ACK, c.req_id, c.payload + 4, 4, Be32s({transmitStatus ? 0u : 1u}));
        return {{Ack(0, vc::GVCP_WRITEREG_ACK, c.req_id, Be32s({static_cast<uint32_t>(c.payload_len / 8)}))}};
      }
      case vc::GVCP_READMEM_CMD: {
        uint32_t a = vc::LoadBE32(c.payload);
        // The address is at offset 0 and a 16-bit length at offset 6; the answer echoes the
        // address, then that many bytes, zero for every address but receive data.
        uint16_t len = vc::LoadBE16(c.payload + 6);
        auto p = Be32s({a});
        std::vector<uint8_t> data(len, 0);
        if (a == CustomFeatures::kUartReceiveData) Take(data.data(), len);
        p.insert(p.end(), data.begin(), data.end());
        return {{Ack(0, vc::GVCP_READMEM_ACK, c.req_id, p)}};
      }
      case vc::GVCP_WRITEMEM_CMD: {
        uint32_t a = vc::LoadBE32(c.payload);
        // Every byte after the address is recorded, so a memory write carries the whole transmit
        // block.
        if (a == CustomFeatures::kUartTransmit)
          return Transmit(vc::GVCP_WRITEMEM_ACK, c.req_id, c.payload + 4, c.payload_len - 4,
                          Be32s({transmitStatus ? a : 0u}));  // refused: no word written
        return {{Ack(0, vc::GVCP_WRITEMEM_ACK, c.req_id, Be32s({0}))}};
      }
    }
    return {};
  }

  FakePeer& peer_;
  std::string pending_;
};

class UartDevice : public LoopbackControlTest {
 protected:
  UartDevice() : LoopbackControlTest("vexa custom uart", 60, 2) {}
  void SetUp() override {
    LoopbackControlTest::SetUp();
    // peer_ and camera_ are members built with the fixture, so the handler is in place before
    // CDevice starts talking to the address.
    ASSERT_TRUE(peer_.ok());
    device_ = std::make_unique<CDevice>(nic_.get(), dev_, &kMac);
    ASSERT_TRUE(device_->IsValid());
  }
  void TearDown() override {
    // Resetting the device first closes it before the base fixture's own tear-down runs.
    device_.reset();
    LoopbackControlTest::TearDown();
  }
  GC_ERROR Send(const std::string& text, bool hex, uint32_t timeoutMs, char* out, uint32_t* size) {
    auto q = std::make_unique<CF_QUERY_SEND_UART>();
    // Zeroing leaves prefix and suffix at 0, so the request carries only the text.
    std::memset(q.get(), 0, sizeof *q);
    q->featureId = CF_SEND_UART;
    q->hex = hex;
    std::memcpy(q->data, text.data(), text.size());
    q->dataLength = static_cast<uint32_t>(text.size());
    q->timeoutMs = timeoutMs;
    return DevQueryCustomFeature(device_.get(), q.get(), sizeof *q, out, size);
  }

  static constexpr vc::_MAC_ADDR_TAG kMac{{0x00, 0x0C, 0xDF, 0x01, 0x02, 0x0B}};
  const uint32_t dev_ = LoopbackIp(2);
  // Declaration order matters: dev_ is set before peer_ uses it, and camera_, which keeps a
  // reference to peer_, is destroyed before it.
  FakePeer peer_{dev_};
  UartCamera camera_{peer_};
  std::unique_ptr<CDevice> device_;
};

}  // namespace

TEST_F(UartDevice, RequestAndReplyThroughTheDevicePort) {
  {
    std::lock_guard lk(camera_.m);
    // A 150 ms time-out gives four polls of the receive count, one per reply here; the empty
    // replies stand for polls that find nothing.
    camera_.replies = {"", "OK", "", "\r\n>1234567"};  // 2 bytes read as one register, 10 as memory
  }
  char out[32] = {};
  uint32_t size = sizeof out;
  ASSERT_EQ(Send("0D0A", true, 150, out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(out, size), "OK\r\n>1234567");
  std::lock_guard lk(camera_.m);
  ASSERT_EQ(camera_.transmitted.size(), 1u);
  // The block is the 4-byte little-endian count, 2, then 0x0D 0x0A padded to a whole word. A
  // register write records only four bytes, so these eight came by memory write.
  EXPECT_EQ(camera_.transmitted[0], (std::vector<uint8_t>{2, 0, 0, 0, 0x0D, 0x0A, 0, 0}));
}

TEST_F(UartDevice, EmptyRequestIsOneRegisterWrite) {
  uint32_t size = 0;
  // With time-out 0 the single poll finds no reply left, so no output buffer is needed.
  ASSERT_EQ(Send("", false, 0, nullptr, &size), GC_ERR_SUCCESS);
  std::lock_guard lk(camera_.m);
  ASSERT_EQ(camera_.transmitted.size(), 1u);
  EXPECT_EQ(camera_.transmitted[0], (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(UartDevice, CameraRefusingTheRequest) {
  {
    std::lock_guard lk(camera_.m);
    // The result expected below is this status as the camera acknowledged it.
    camera_.transmitStatus = vc::GEV_STATUS_ACCESS_DENIED;
  }
  char out[8];
  uint32_t size = sizeof out;
  EXPECT_EQ(Send("41", true, 100, out, &size), GC_ERR_ACCESS_DENIED);
}
