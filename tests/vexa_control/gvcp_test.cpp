// GVCP transactions over the socket manager against a scripted peer on loopback:
// retries, request-id checks, acknowledge validation, statuses, event-log entries
// and discovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "control/GVCPCommands.h"
#include "control_fixture.h"
#include "fake_peer.h"
#include "transport/SocketManager.h"
#include "transport/TLC.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/eventlog.h"

namespace vc = vexa::common;
using namespace vexa::test;
using Clock = std::chrono::steady_clock;

namespace {

const char* kAdapter = "vexa control gvcp";

// Fixture for every test below except the last: a 60 ms time-out, 3 retries, a socket opened in
// SetUp and a scripted peer. Members are built in declaration order, so dev_ and stranger_ hold
// their addresses before peer_ binds them, and the peer's thread is already polling before SetUp
// opens the socket.
class Gvcp : public LoopbackControlTest {
 protected:
  // The base SetUp writes these two values into the TLC registers before each test, so a test that
  // changes them affects only itself; the broadcast discovery test checks that they read back as
  // 60 and 3 afterwards.
  Gvcp() : LoopbackControlTest(kAdapter, 60, 3) {}
  void SetUp() override {
    LoopbackControlTest::SetUp();
    // A fixed seed makes the request ids repeat from run to run, so any failure can be reproduced.
    GVCP_CMD::SeedRandom(12345);  // request ids away from the signed 16-bit edges
    // Every command in this fixture goes out on this one socket; SetUp asserts on it, and the test
    // body does not run if the assertion fails.
    sock_ = nic_->OpenSS(0, false);
    ASSERT_NE(sock_, CNICManager::kNoSocket);
    ASSERT_TRUE(peer_.ok());
  }

  // Reads one register with an acknowledge required. Constructing the command runs the whole
  // transaction, with every retry, before GetStatus is called. The value is copied out only when a
  // pointer is given, and it stays in network order. The helper returns the carried status, which
  // is 0 on success.
  uint16_t ReadReg(uint32_t address, uint32_t* value = nullptr) {
    uint32_t v = 0;
    CReadReg cmd(nic_.get(), sock_, dev_, &address, &v, nullptr, 1, vc::GVCP_FLAG_ACK_REQUIRED);
    if (value) *value = v;
    return cmd.GetStatus();
  }

  uint8_t sock_ = CNICManager::kNoSocket;
  // Host .2 on the adapter's /24, in network order; stranger_ is .3 on the same subnet, with its
  // own socket on port 3956 in peer_.
  const uint32_t dev_ = LoopbackIp(2);
  const uint32_t stranger_ = LoopbackIp(3);
  // Answers from the device socket, from another port of the device, from another address.
  FakePeer peer_{dev_, {{dev_, 3957}, {stranger_, 3956}}};
};

// With no handler the peer records commands but never answers, so all three attempts time out.
// Each attempt logs one debug line numbered from 0, and one event is written after the last
// attempt with the address as eight hex digits followed by the status string.
TEST_F(Gvcp, DeviceThatNeverAnswersGetsThreeIdenticalPacketsThenNoMsg) {
  // Both captures must exist before the read starts, or they would miss its output.
  vexa::platform::DebugCapture debug;
  vexa::platform::EventCapture events;
  EXPECT_EQ(ReadReg(0x0A00), vc::GEV_CARRIED_NO_MSG);
  // Waiting for the marker makes sure the third attempt has arrived before the commands are
  // counted.
  auto cmds = peer_.SettledCommands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].bytes, cmds[1].bytes);
  EXPECT_EQ(cmds[1].bytes, cmds[2].bytes);
  // 12 bytes are the 8-byte header plus one 4-byte register address.
  EXPECT_EQ(cmds[0].bytes.size(), 12u);
  EXPECT_EQ(cmds[0].bytes[0], 0x42);
  EXPECT_EQ(cmds[0].bytes[1], 0x01);
  EXPECT_EQ(CommandOf(cmds[0]), vc::GVCP_READREG_CMD);
  // The address sits big-endian right after the header, at offset 8.
  EXPECT_EQ(vc::LoadBE32(cmds[0].bytes.data() + 8), 0x0A00u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(debug.Count("QRXVEXATO: No answer for read reg attempt " + std::to_string(i) + "\n"), 1u) << i;
  auto ev = events.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].eventId, 0xC0020004u);
  EXPECT_EQ(ev[0].strings, (std::vector<std::string>{"0x00000A00", "0x800B"}));
}

TEST_F(Gvcp, ZeroRetriesSendsNothing) {
  // This overrides the fixture's value of 3 for this test only.
  tlc_->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 0);
  // With zero retries no attempt is made at all, yet the status is still no-message rather than
  // success.
  EXPECT_EQ(ReadReg(0x0A00), vc::GEV_CARRIED_NO_MSG);
  EXPECT_EQ(peer_.SettledCommands().size(), 0u);
}

// Within one attempt the read skips an acknowledge with an older id and takes the next one. For
// example, for request id 1000 the peer sends id 995 carrying 0xBAD, then id 1000 carrying
// 0x12345678. Only one command is sent.
TEST_F(Gvcp, StaleAcknowledgeIsSkippedAndTheReadSucceedsOnItsFirstAttempt) {
  peer_.SetHandler([](const Received& r) {
    uint16_t id = ReqIdOf(r);
    return std::vector<Datagram>{{Ack(0, vc::GVCP_READREG_ACK, static_cast<uint16_t>(id - 5), Be32s({0xBAD}))},
                                 {Ack(0, vc::GVCP_READREG_ACK, id, Be32s({0x12345678}))}};
  });
  uint32_t v = 0;
  EXPECT_EQ(ReadReg(0x0A00, &v), 0);
  EXPECT_EQ(vc::NetToHost32(v), 0x12345678u) << "values are delivered in network order";
  EXPECT_EQ(peer_.CommandCount(), 1u);
}

// Each acknowledge carries the request id plus one. Every attempt therefore ends on it, and after
// the three attempts the status is mismatch, not no-message.
TEST_F(Gvcp, OnlyNewerAcknowledgesGiveMsgMismatch) {
  peer_.SetHandler([](const Received& r) {
    return std::vector<Datagram>{{Ack(0, vc::GVCP_READREG_ACK, static_cast<uint16_t>(ReqIdOf(r) + 1), Be32s({1}))}};
  });
  EXPECT_EQ(ReadReg(0x0A00), vc::GEV_CARRIED_MSG_MISMATCH);
  EXPECT_EQ(peer_.CommandCount(), 3u);
}

TEST_F(Gvcp, LateAnswersToAnOldRequestDoNotSatisfyANewOne) {
  // First read: the device answers nothing. Its answer shows up during the second read.
  uint16_t firstId = 0;
  // The first request id seen is remembered. The peer stays silent for it, and when the second
  // read arrives it replays an answer under that first id ahead of the correct one.
  peer_.SetHandler([&](const Received& r) {
    if (firstId == 0) firstId = ReqIdOf(r);
    if (ReqIdOf(r) == firstId) return std::vector<Datagram>{};
    return std::vector<Datagram>{{Ack(0, vc::GVCP_READREG_ACK, firstId, Be32s({0xBAD}))},
                                 {Ack(0, vc::GVCP_READREG_ACK, ReqIdOf(r), Be32s({0x600D}))}};
  });
  // With one retry, the first read is a single attempt that times out.
  tlc_->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 1);
  EXPECT_EQ(ReadReg(0x0A00), vc::GEV_CARRIED_NO_MSG);
  uint32_t v = 0;
  // Whether the old id counts as older or newer, its value is never taken.
  EXPECT_EQ(ReadReg(0x0A00, &v), 0);
  // Only the acknowledge carrying the second request's own id supplies the value.
  EXPECT_EQ(vc::NetToHost32(v), 0x600Du);
}

TEST_F(Gvcp, AnswersFromAnotherPortOrAddressAreNotTrusted) {
  // via 1 answers from the device's address on port 3957, and via 2 from the stranger's address on
  // port 3956. Each case gets its own debug capture.
  for (size_t via : {1u, 2u}) {
    vexa::platform::DebugCapture debug;
    peer_.SetHandler([via](const Received& r) {
      return std::vector<Datagram>{{Ack(0, vc::GVCP_READREG_ACK, ReqIdOf(r), Be32s({0xBAD})), via}};
    });
    EXPECT_EQ(ReadReg(0x0A00), vc::GEV_CARRIED_NO_MSG) << via;
    // GE rather than EQ, because the expectation only requires that the first attempt logged the
    // wrong source at least once.
    EXPECT_GE(debug.Count("QRXVEXATO: Incorrect socket for read reg attempt 0\n"), 1u);

    // The read keeps draining: a stranger first, then the device.
    peer_.SetHandler([via](const Received& r) {
      // The stranger's acknowledge comes first and the device's second. A read keeps reading past
      // the stranger within the same attempt and takes 0x600D. A register write instead ends the
      // attempt, as the write test further down shows.
      return std::vector<Datagram>{{Ack(0, vc::GVCP_READREG_ACK, ReqIdOf(r), Be32s({0xBAD})), via},
                                   {Ack(0, vc::GVCP_READREG_ACK, ReqIdOf(r), Be32s({0x600D})), 0}};
    });
    uint32_t v = 0;
    EXPECT_EQ(ReadReg(0x0A00, &v), 0) << via;
    EXPECT_EQ(vc::NetToHost32(v), 0x600Du);
  }
}

// Each case must return its status without sending anything, which the final count of zero
// commands proves. 136 read addresses and 68 written address-value pairs both make 544 payload
// bytes, since a one-register write is 8 bytes after the header. Alignment is checked on every
// address, not only the first.
TEST_F(Gvcp, ArgumentsOutsideTheLimitsAreRefusedBeforeSending) {
  // 136 entries let the largest case pass real arrays. mem holds 600 bytes, which covers the
  // 133-word case (532 bytes).
  std::vector<uint32_t> addr(136, 0x100), values(136, 0);
  std::vector<uint8_t> mem(600);
  struct Case {
    const char* name;
    std::function<uint16_t()> run;
    uint16_t status;
  } cases[] = {
      {"READREG of 136",
       [&] { return CReadReg(nic_.get(), sock_, dev_, addr.data(), values.data(), nullptr, 136, 1).GetStatus(); },
       vc::GEV_CARRIED_INVALID_PARAMETER},
      {"READREG of 0",
       [&] { return CReadReg(nic_.get(), sock_, dev_, addr.data(), values.data(), nullptr, 0, 1).GetStatus(); },
       vc::GEV_CARRIED_INVALID_PARAMETER},
      {"WRITEREG of 68",
       [&] { return CWriteReg(nic_.get(), sock_, dev_, addr.data(), values.data(), nullptr, 68, 1).GetStatus(); },
       vc::GEV_CARRIED_INVALID_PARAMETER},
      {"READMEM of 133 words",
       [&] { return CReadMem(nic_.get(), sock_, dev_, 0x200, mem.data(), nullptr, 133).GetStatus(); },
       vc::GEV_CARRIED_INVALID_PARAMETER},
      {"WRITEMEM of 0 words",
       [&] { return CWriteMem(nic_.get(), sock_, dev_, 0x200, mem.data(), nullptr, 0).GetStatus(); },
       vc::GEV_CARRIED_INVALID_PARAMETER},
      {"register 0x0A02", [&] { return ReadReg(0x0A02); }, vc::GEV_CARRIED_BAD_ALIGNMENT},
      {"second of two registers misaligned",
       [&] {
         // The first address is aligned and the second, 0x0A01, is not, so the check must cover
         // the whole list.
         uint32_t a[2] = {0x0A00, 0x0A01}, v[2] = {};
         return CWriteReg(nic_.get(), sock_, dev_, a, v, nullptr, 2, 1).GetStatus();
       },
       vc::GEV_CARRIED_BAD_ALIGNMENT},
      {"memory at 0x202", [&] { return CReadMem(nic_.get(), sock_, dev_, 0x202, mem.data(), nullptr, 4).GetStatus(); },
       vc::GEV_CARRIED_BAD_ALIGNMENT},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.status) << c.name;
  // Settling catches any command that was sent despite the refusal.
  EXPECT_EQ(peer_.SettledCommands().size(), 0u);
}

// One command against one scripted acknowledge.
struct AckCase {
  const char* name;
  uint16_t command;  // which command to run
  // Builds the scripted acknowledge for the id of the request being answered, so a wrong id is
  // never the reason a case fails.
  std::function<std::vector<uint8_t>(uint16_t id)> ack;
  uint16_t status;
  // The number of commands expected during the call: 1 when the acknowledge ends the transaction
  // on its first attempt, 3 when every attempt is used.
  size_t sends;
};

// Each case installs its handler, runs one command and compares both the status and how many
// commands that call sent. READREG reads one register, WRITEREG writes three, and READMEM and
// WRITEMEM use 4 words (16 bytes) at kMem.
TEST_F(Gvcp, AcknowledgesAreCheckedBeforeTheyAreTrusted) {
  const uint32_t kMem = 0x1000;
  std::vector<uint8_t> data16(16, 0x5A);
  // With a 600-byte payload the acknowledge is 608 bytes, larger than any acknowledge these
  // commands accept.
  std::vector<uint8_t> pad(600, 0);
  AckCase cases[] = {
      {"READREG device status 0x8003", vc::GVCP_READREG_CMD,
       [](uint16_t id) { return Ack(0x8003, vc::GVCP_READREG_ACK, id, Be32s({0})); }, vc::GEV_CARRIED_ERROR, 1},
      // A refusal without the refused register's value says why: the caller can tell
      // access denied from a time-out or a broken answer.
      {"READREG refused with 0x8006", vc::GVCP_READREG_CMD,
       [](uint16_t id) { return Ack(0x8006, vc::GVCP_READREG_ACK, id, {}); }, vc::GEV_CARRIED_ACCESS_DENIED, 1},
      {"READREG refused with 0x8003", vc::GVCP_READREG_CMD,
       [](uint16_t id) { return Ack(0x8003, vc::GVCP_READREG_ACK, id, {}); }, vc::GEV_CARRIED_INVALID_ADDRESS, 1},
      {"READREG pending acknowledge", vc::GVCP_READREG_CMD,
       [](uint16_t id) { return Ack(0, vc::GVCP_PENDING_ACK, id, Be32s({100})); }, vc::GEV_CARRIED_ERROR, 1},
      {"READREG length not a multiple of 4", vc::GVCP_READREG_CMD,
       [](uint16_t id) {
         // A 6-byte payload is not a whole number of 4-byte words.
         return Ack(0, vc::GVCP_READREG_ACK, id, {0, 0, 0, 1, 0, 0});
       },
       vc::GEV_CARRIED_ERROR, 1},
      {"READREG no words", vc::GVCP_READREG_CMD, [](uint16_t id) { return Ack(0, vc::GVCP_READREG_ACK, id, {}); },
       vc::GEV_CARRIED_ERROR, 1},
      {"READREG more words than asked", vc::GVCP_READREG_CMD,
       [](uint16_t id) {
         // Two words answer a read of one register.
         return Ack(0, vc::GVCP_READREG_ACK, id, Be32s({1, 2}));
       },
       vc::GEV_CARRIED_ERROR, 1},
      {"READREG truncated: length field beyond the datagram", vc::GVCP_READREG_CMD,
       [](uint16_t id) {
         // The length field at offset 4 declares 8 payload bytes, but the datagram carries only 4.
         auto a = Ack(0, vc::GVCP_READREG_ACK, id, Be32s({1}));
         vc::StoreBE16(a.data() + 4, 8);
         return a;
       },
       vc::GEV_CARRIED_ERROR, 1},
      {"READREG oversized: bytes beyond the length field", vc::GVCP_READREG_CMD,
       [](uint16_t id) {
         // Eight zero bytes follow the declared payload.
         auto a = Ack(0, vc::GVCP_READREG_ACK, id, Be32s({1}));
         a.resize(a.size() + 8);
         return a;
       },
       vc::GEV_CARRIED_ERROR, 1},
      // A dedicated-NIC socket hands over a short frame's Ethernet padding as well.
      {"READREG padded to a 60-byte frame", vc::GVCP_READREG_CMD,
       [](uint16_t id) {
         // This trailing zero padding is accepted, unlike the 8 extra bytes in the case above.
         auto a = Ack(0, vc::GVCP_READREG_ACK, id, Be32s({1}));
         a.resize(vc::ETH_MIN_FRAME - vc::UDP_FRAME_HEADER_SIZE, 0);
         return a;
       },
       0, 1},
      {"READREG datagram larger than any acknowledge", vc::GVCP_READREG_CMD,
       [&](uint16_t id) { return Ack(0, vc::GVCP_READREG_ACK, id, pad); }, vc::GEV_CARRIED_ERROR, 1},
      {"READMEM device status 0x8003 without payload", vc::GVCP_READMEM_CMD,
       [](uint16_t id) { return Ack(0x8003, vc::GVCP_READMEM_ACK, id, {}); }, vc::GEV_CARRIED_INVALID_ADDRESS, 1},
      {"READMEM device status with payload", vc::GVCP_READMEM_CMD,
       [](uint16_t id) { return Ack(0x8003, vc::GVCP_READMEM_ACK, id, Be32s({kMem})); }, vc::GEV_CARRIED_ERROR, 1},
      {"READMEM wrong echoed address", vc::GVCP_READMEM_CMD,
       [&](uint16_t id) {
         // The echoed address is kMem + 4 instead of kMem.
         auto p = Be32s({kMem + 4});
         p.insert(p.end(), data16.begin(), data16.end());
         return Ack(0, vc::GVCP_READMEM_ACK, id, p);
       },
       vc::GEV_CARRIED_ERROR, 1},
      {"READMEM short data", vc::GVCP_READMEM_CMD,
       [&](uint16_t id) {
         // Only 12 of the 16 requested bytes follow the address.
         auto p = Be32s({kMem});
         p.insert(p.end(), data16.begin(), data16.begin() + 12);
         return Ack(0, vc::GVCP_READMEM_ACK, id, p);
       },
       vc::GEV_CARRIED_ERROR, 1},
      {"READMEM status 0 and no payload at all", vc::GVCP_READMEM_CMD,
       [](uint16_t id) { return Ack(0, vc::GVCP_READMEM_ACK, id, {}); }, vc::GEV_CARRIED_ERROR, 1},
      {"READMEM good", vc::GVCP_READMEM_CMD,
       [&](uint16_t id) {
         // The echoed address plus exactly 16 bytes gives status 0, and the loop also checks the
         // copied data and its length.
         auto p = Be32s({kMem});
         p.insert(p.end(), data16.begin(), data16.end());
         return Ack(0, vc::GVCP_READMEM_ACK, id, p);
       },
       0, 1},
      {"WRITEREG of 3 with index 3", vc::GVCP_WRITEREG_CMD,
       [](uint16_t id) { return Ack(0, vc::GVCP_WRITEREG_ACK, id, Be32s({3})); }, 0, 1},
      {"WRITEREG of 3 with index 2", vc::GVCP_WRITEREG_CMD,
       [](uint16_t id) { return Ack(0, vc::GVCP_WRITEREG_ACK, id, Be32s({2})); }, vc::GEV_CARRIED_ERROR, 1},
      {"WRITEREG refused at the second register", vc::GVCP_WRITEREG_CMD,
       [](uint16_t id) { return Ack(0x8006, vc::GVCP_WRITEREG_ACK, id, Be32s({1})); }, vc::GEV_CARRIED_ACCESS_DENIED,
       1},
      {"WRITEREG refused with index 3", vc::GVCP_WRITEREG_CMD,
       [](uint16_t id) { return Ack(0x8006, vc::GVCP_WRITEREG_ACK, id, Be32s({3})); }, vc::GEV_CARRIED_ERROR, 1},
      {"WRITEREG wrong answer code", vc::GVCP_WRITEREG_CMD,
       [](uint16_t id) { return Ack(0, vc::GVCP_READREG_ACK, id, Be32s({3})); }, vc::GEV_CARRIED_ERROR, 1},
      {"WRITEREG index payload cut", vc::GVCP_WRITEREG_CMD,
       [](uint16_t id) {
         // Two bytes are too short for the 4-byte index word.
         return Ack(0, vc::GVCP_WRITEREG_ACK, id, {0, 3});
       },
       vc::GEV_CARRIED_ERROR, 1},
      {"WRITEMEM good", vc::GVCP_WRITEMEM_CMD,
       [](uint16_t id) { return Ack(0, vc::GVCP_WRITEMEM_ACK, id, Be32s({0})); }, 0, 1},
      {"WRITEMEM refused inside the range", vc::GVCP_WRITEMEM_CMD,
       [](uint16_t id) { return Ack(0x8004, vc::GVCP_WRITEMEM_ACK, id, Be32s({kMem + 8})); },
       vc::GevStatusToCarried(0x8004), 1},
      {"WRITEMEM refused with an index outside the range", vc::GVCP_WRITEMEM_CMD,
       [](uint16_t id) { return Ack(0x8004, vc::GVCP_WRITEMEM_ACK, id, Be32s({kMem + 16})); }, vc::GEV_CARRIED_ERROR,
       1},
      {"WRITEMEM wrong answer code is sent again", vc::GVCP_WRITEMEM_CMD,
       [](uint16_t id) { return Ack(0, vc::GVCP_READMEM_ACK, id, Be32s({0})); }, vc::GEV_CARRIED_ERROR, 3},
  };
  for (const auto& c : cases) {
    // The handler captures the case by reference; c lives in the array for the whole loop.
    peer_.SetHandler([&c](const Received& r) { return std::vector<Datagram>{{c.ack(ReqIdOf(r))}}; });
    // The peer's list accumulates over all cases, so the sends are counted as a difference from
    // here.
    size_t before = peer_.CommandCount();
    // 0xFFFF stays only if no switch branch ran, which no case's expected status matches.
    uint16_t status = 0xFFFF;
    // READREG uses only the first address (count 1), while WRITEREG writes all three; these are
    // the three registers that the index cases refer to.
    uint32_t addr[3] = {0x100, 0x104, 0x108}, values[3] = {};
    std::vector<uint8_t> buf(16, 0);
    switch (c.command) {
      case vc::GVCP_READREG_CMD:
        status = CReadReg(nic_.get(), sock_, dev_, addr, values, nullptr, 1, 1).GetStatus();
        break;
      case vc::GVCP_WRITEREG_CMD:
        status = CWriteReg(nic_.get(), sock_, dev_, addr, values, nullptr, 3, 1).GetStatus();
        break;
      case vc::GVCP_READMEM_CMD: {
        CReadMem cmd(nic_.get(), sock_, dev_, kMem, buf.data(), nullptr, 4);
        status = cmd.GetStatus();
        // The buffer and length are checked only on success, because a failed read's buffer is not
        // specified here.
        if (status == 0) {
          EXPECT_EQ(buf, data16) << c.name;
          EXPECT_EQ(cmd.GetDataLength(), 16);
        }
        break;
      }
      case vc::GVCP_WRITEMEM_CMD:
        status = CWriteMem(nic_.get(), sock_, dev_, kMem, data16.data(), nullptr, 4).GetStatus();
        break;
    }
    EXPECT_EQ(status, c.status) << c.name << std::hex << " got 0x" << status;
    // Settling waits for retries still in flight, such as the three sends of the last case.
    EXPECT_EQ(peer_.SettledCommands().size() - before, c.sends) << c.name;
  }
}

// The peer refuses a register write with 0x8004 and a memory write with 0x8003. Each command
// writes its own event id, with the address and the device status as strings.
TEST_F(Gvcp, FailedCommandsWriteTheirEventWithAddressAndStatus) {
  peer_.SetHandler([](const Received& r) {
    return std::vector<Datagram>{{CommandOf(r) == vc::GVCP_WRITEREG_CMD
                                      ? Ack(0x8004, vc::GVCP_WRITEREG_ACK, ReqIdOf(r), Be32s({0}))
                                      : Ack(0x8003, vc::GVCP_WRITEMEM_ACK, ReqIdOf(r), Be32s({0x20000}))}};
  });
  vexa::platform::EventCapture events;
  uint32_t a = 0x0B00, v = 0;
  EXPECT_EQ(CWriteReg(nic_.get(), sock_, dev_, &a, &v, nullptr, 1, 1).GetStatus(), vc::GevStatusToCarried(0x8004));
  uint8_t data[8] = {};
  // The echoed 0x20000 is the first byte of the 8-byte write, which lies inside the range, so the
  // refusal is taken as given.
  EXPECT_EQ(CWriteMem(nic_.get(), sock_, dev_, 0x20000, data, nullptr, 2).GetStatus(), vc::GEV_CARRIED_INVALID_ADDRESS);
  auto ev = events.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].eventId, 0xC0020005u);
  EXPECT_EQ(ev[0].strings, (std::vector<std::string>{"0x00000B00", "0x8004"}));
  EXPECT_EQ(ev[1].eventId, 0xC0020007u);
  EXPECT_EQ(ev[1].strings, (std::vector<std::string>{"0x00020000", "0x8003"}));
}

// Every acknowledge comes from the stranger (via 2). For a write, this ends each attempt at once,
// so three commands go out and the status is no-message.
TEST_F(Gvcp, WritesSendValuesAsGivenAndDoNotDrainStrangers) {
  peer_.SetHandler([](const Received& r) {
    return std::vector<Datagram>{{Ack(0, vc::GVCP_WRITEREG_ACK, ReqIdOf(r), Be32s({1})), 2}};
  });
  // v is already in network order, and the write puts it on the wire unchanged, so the bytes read
  // back big-endian as 0xCAFEF00D.
  uint32_t a = 0x0B00, v = vc::HostToNet32(0xCAFEF00D);
  EXPECT_EQ(CWriteReg(nic_.get(), sock_, dev_, &a, &v, nullptr, 1, 1).GetStatus(), vc::GEV_CARRIED_NO_MSG);
  // Plain Commands is enough here, because the peer answered each of the three commands, so all of
  // them had been recorded before the write returned.
  auto cmds = peer_.Commands();
  ASSERT_EQ(cmds.size(), 3u) << "a stranger's answer ends the attempt";
  ASSERT_EQ(cmds[0].bytes.size(), 16u);
  EXPECT_EQ(vc::LoadBE32(cmds[0].bytes.data() + 8), 0x0B00u);
  EXPECT_EQ(vc::LoadBE32(cmds[0].bytes.data() + 12), 0xCAFEF00Du);
}

TEST_F(Gvcp, ResendIsSentOnceWithoutWaiting) {
  // Arguments 40 and 30 appear on the wire as first id 30 and last id 40. No answer is awaited, so
  // the status is no-message.
  CResend cmd(nic_.get(), sock_, dev_, 2, 0x1234, 40, 30, nullptr);
  EXPECT_EQ(cmd.GetStatus(), vc::GEV_CARRIED_NO_MSG);
  auto cmds = peer_.SettledCommands();
  ASSERT_EQ(cmds.size(), 1u);
  const auto& b = cmds[0].bytes;
  ASSERT_EQ(b.size(), 20u);
  // Byte 1 is 0 here, whereas the register read above carries 0x01.
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(CommandOf(cmds[0]), vc::GVCP_PACKETRESEND_CMD);
  // The length field counts the 12 bytes after the 8-byte header: 20 - 8.
  EXPECT_EQ(vc::LoadBE16(b.data() + 4), 12);
  EXPECT_EQ(vc::LoadBE16(b.data() + 8), 2);
  EXPECT_EQ(vc::LoadBE16(b.data() + 10), 0x1234);
  EXPECT_EQ(vc::LoadBE32(b.data() + 12), 30u) << "first packet id";
  EXPECT_EQ(vc::LoadBE32(b.data() + 16), 40u) << "last packet id";

  // The same resend request is built into a frame with 42 bytes ahead of the command, giving 62
  // bytes in all: the 8-byte header is copied at offset 42 and the 12-byte payload at 50.
  CResendMEM mem(nic_.get(), sock_, dev_, 2, 0x1234, 40, 30, nullptr);
  EXPECT_EQ(mem.GetFrameLength(), 20 + 42);
  EXPECT_EQ(std::memcmp(mem.GetFrame() + 42, mem.GetCommand(), 8), 0);
  EXPECT_EQ(std::memcmp(mem.GetFrame() + 50, b.data() + 8, 12), 0);
  EXPECT_EQ(peer_.SettledCommands().size(), 1u) << "the frame is built, not sent";
}

// ---- Discovery ----

vc::DISCOVERY_ACK Record(const char* maker, const char* model, uint8_t macLast, uint32_t ip) {
  // The record is zero-initialised, so the fields not set below are 0.
  vc::DISCOVERY_ACK d{};
  d.mac_high = vc::HostToNet16(0x000C);
  // Together with mac_high this gives the MAC 00:0C:DF:01:02:<macLast>, which the GetMac checks
  // compare against.
  d.mac_low = vc::HostToNet32(0xDF0102u << 8 | macLast);
  d.current_ip = ip;
  vc::SetFixedText(d.manufacturer_name, sizeof d.manufacturer_name, maker);
  vc::SetFixedText(d.model_name, sizeof d.model_name, model);
  return d;
}

std::vector<uint8_t> DiscoveryAck(uint16_t id, const vc::DISCOVERY_ACK& d) {
  // 8 bytes of header followed by the whole record.
  std::vector<uint8_t> out(8 + sizeof d);
  vc::BuildDiscoveryAck(out.data(), out.size(), id, d);
  return out;
}

TEST_F(Gvcp, BroadcastDiscoveryCollectsEveryCameraUntilSilence) {
  const uint32_t cam1 = LoopbackIp(10), cam2 = LoopbackIp(11);
  // The adapter's directed broadcast is 127.a.b.255; the "network" answers from two cameras.
  FakePeer network(LoopbackIp(255), {{cam1, 3956}, {cam2, 3956}, {cam1, 4000}});
  ASSERT_TRUE(network.ok());
  // Of the six datagrams only Maker A (from cam1) and Maker B (from cam2) should be listed. The
  // others are an empty answer, a wrong id, a wrong source port and a record cut to 100 bytes.
  network.SetHandler([&](const Received& r) {
    uint16_t id = ReqIdOf(r);
    auto cut = DiscoveryAck(id, Record("Cut", "Short", 0x0E, cam2));
    cut.resize(100);
    return std::vector<Datagram>{
        {DiscoveryAck(id, Record("Maker A", "Model 1", 0x0A, cam1)), 1},
        {Ack(0, vc::GVCP_DISCOVERY_ACK, id, {}), 2},                                          // stray empty answer
        {DiscoveryAck(static_cast<uint16_t>(id + 1), Record("Wrong", "Id", 0x0C, cam2)), 2},  // another request's
        {DiscoveryAck(id, Record("Wrong", "Port", 0x0D, cam1)), 3},                           // not from port 3956
        {cut, 2},                                                                             // truncated
        {DiscoveryAck(id, Record("Maker B", "Model 2", 0x0B, cam2)), 2},
    };
  });
  auto start = Clock::now();
  // Address 0 asks for the broadcast discovery.
  CDiscovery d(nic_.get(), sock_, 0);
  auto elapsed = Clock::now() - start;
  // A lower bound only (a busy machine makes it longer): answers are collected until
  // the time-out's silence; the single discovery command shows there is no retry.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1100));
  const auto commands = network.SettledCommands();
  ASSERT_EQ(commands.size(), 1u);
  auto cmd = commands[0];
  // The discovery command is a bare 8-byte header.
  EXPECT_EQ(cmd.bytes.size(), 8u);
  EXPECT_EQ(cmd.bytes[1], 0x11);
  EXPECT_EQ(CommandOf(cmd), vc::GVCP_DISCOVERY_CMD);

  // The limited broadcast also reaches cameras of tests running beside this one on
  // loopback: the two of this network are the entries from its addresses, in order.
  std::vector<int> ours;
  for (int i = 0; i < d.GetNumDevices(); ++i)
    if (d.GetSourceIP(i) == cam1 || d.GetSourceIP(i) == cam2) ours.push_back(i);
  ASSERT_EQ(ours.size(), 2u);
  // The datagram count includes the rejected answers, so all six of ours count; more may come from
  // neighbouring tests.
  EXPECT_GE(d.GetDatagramCount(), 6);
  EXPECT_EQ(vc::FixedText(d.GetAck(ours[0]).manufacturer_name, 32), "Maker A");
  EXPECT_EQ(vc::FixedText(d.GetAck(ours[1]).model_name, 32), "Model 2");
  EXPECT_EQ(d.GetSourceIP(ours[0]), cam1);
  EXPECT_EQ(d.GetSourceIP(ours[1]), cam2);
  EXPECT_EQ(d.GetAck(ours[1]).current_ip, cam2);
  EXPECT_EQ(d.GetMac(ours[0]), (vc::_MAC_ADDR_TAG{{0x00, 0x0C, 0xDF, 0x01, 0x02, 0x0A}}));
  EXPECT_EQ(d.GetMac(ours[1]), (vc::_MAC_ADDR_TAG{{0x00, 0x0C, 0xDF, 0x01, 0x02, 0x0B}}));
  // The time-out and retry registers are back.
  EXPECT_EQ(tlc_->GetRegVal(TLC_REGISTER_COMM_TIMEOUT), 60u);
  EXPECT_EQ(tlc_->GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 3u);
}

TEST_F(Gvcp, DiscoveryOfOneAddressAcceptsOnlyThatAddress) {
  // The stranger's record arrives first (via 2) and the device's second. Only the device is
  // listed, because the discovery asked for dev_ alone.
  peer_.SetHandler([&](const Received& r) {
    uint16_t id = ReqIdOf(r);
    return std::vector<Datagram>{{DiscoveryAck(id, Record("Other", "Host", 0x01, stranger_)), 2},
                                 {DiscoveryAck(id, Record("Target", "Cam", 0x02, dev_)), 0}};
  });
  CDiscovery d(nic_.get(), sock_, dev_);
  ASSERT_EQ(d.GetNumDevices(), 1);
  EXPECT_EQ(vc::FixedText(d.GetAck(0).manufacturer_name, 32), "Target");
}

// One device answering several times is one entry: it keeps the place of its first
// answer and takes the record and address of its latest. A refusal is no device.
TEST_F(Gvcp, RepeatedAnswersMergeByMacAndRefusalsAreNotListed) {
  const uint32_t elsewhere = LoopbackIp(40);
  peer_.SetHandler([&](const Received& r) {
    uint16_t id = ReqIdOf(r);
    auto refusal = DiscoveryAck(id, Record("Refusing", "Cam", 0x0C, dev_));
    // Overwriting the first 16 bits, the acknowledge status, turns this record into a refusal.
    vc::StoreBE16(refusal.data(), 0x8006);
    return std::vector<Datagram>{{DiscoveryAck(id, Record("Maker A", "First", 0x0A, dev_)), 0},
                                 {DiscoveryAck(id, Record("Maker B", "Other", 0x0B, dev_)), 0},
                                 {refusal, 0},
                                 {DiscoveryAck(id, Record("Maker A", "Latest", 0x0A, elsewhere)), 0}};
  });
  CDiscovery d(nic_.get(), sock_, dev_);
  // The two Maker A answers share a MAC and merge into one entry, which together with Maker B
  // makes 2. The answer count is 3 because the refusal is excluded, yet the refusal still sets the
  // status.
  ASSERT_EQ(d.GetNumDevices(), 2);
  EXPECT_EQ(d.GetAnswerCount(), 3) << "the refusal is not an answer";
  EXPECT_EQ(d.GetMac(0), (vc::_MAC_ADDR_TAG{{0x00, 0x0C, 0xDF, 0x01, 0x02, 0x0A}}));
  EXPECT_EQ(vc::FixedText(d.GetAck(0).model_name, 32), "Latest");
  EXPECT_EQ(d.GetAck(0).current_ip, elsewhere) << "the latest answer's address";
  EXPECT_EQ(vc::FixedText(d.GetAck(1).model_name, 32), "Other");
  EXPECT_EQ(d.GetStatus(), vc::GEV_CARRIED_ACCESS_DENIED);
}

// A flood of distinct devices stops at the cap, with a debug line; nothing else breaks.
TEST_F(Gvcp, TheDeviceListIsCapped) {
  // 60 more distinct devices than the cap, so the cap is reached even if loopback drops some
  // datagrams.
  constexpr int kSent = CDiscovery::kMaxDevices + 60;
  peer_.SetHandler([&](const Received& r) {
    const uint16_t id = ReqIdOf(r);
    for (int i = 0; i < kSent; ++i) {
      vc::DISCOVERY_ACK rec = Record("Many", "Cam", 0, dev_);
      // A distinct mac_low for each record makes every one a separate device.
      rec.mac_low = vc::HostToNet32(0x01000000u + static_cast<uint32_t>(i));
      // The records are sent straight from the handler thread, which then returns an empty list so
      // nothing more is sent.
      peer_.SendTo(0, DiscoveryAck(id, rec), r.srcIp, r.srcPort);
      // Paced so that the receive buffer on loopback does not overflow.
      if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::vector<Datagram>{};
  });
  vexa::platform::DebugCapture debug;
  CDiscovery d(nic_.get(), sock_, dev_);
  // Answers may be fewer than kSent if datagrams are dropped, so the checks depend on how many
  // were actually taken.
  const int taken = d.GetAnswerCount();
  ASSERT_GT(taken, 0);
  EXPECT_EQ(d.GetNumDevices(), std::min(taken, CDiscovery::kMaxDevices));
  // The cap's debug line is checked only when more answers arrived than the cap allows.
  if (taken > CDiscovery::kMaxDevices) {
    EXPECT_EQ(debug.Count("devices answered; the rest are not listed"), 1u) << debug.Text();
  }
}

// Attempts that end at once (every answer a stranger's) are spaced, not fired back to
// back: a large retry count never becomes a flood of commands.
TEST_F(Gvcp, AttemptsAreSpacedEvenWhenEachEndsAtOnce) {
  // Eight retries mean eight attempts, and so seven gaps between them.
  tlc_->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 8);
  peer_.SetHandler([&](const Received& r) {
    // An acknowledge to another request: a write starts its next attempt at once.
    return std::vector<Datagram>{{Ack(0, vc::GVCP_WRITEREG_ACK, static_cast<uint16_t>(ReqIdOf(r) + 1), Be32s({1}))}};
  });
  uint32_t a = 0x0B00, v = 0;
  const auto start = Clock::now();
  EXPECT_EQ(CWriteReg(nic_.get(), sock_, dev_, &a, &v, nullptr, 1, 1).GetStatus(), vc::GEV_CARRIED_MSG_MISMATCH);
  const auto spent = Clock::now() - start;
  EXPECT_EQ(peer_.SettledCommands().size(), 8u);
  // A lower bound only (a busy machine makes it longer): seven waits between eight
  // attempts, each at least the interval less one millisecond tick.
  EXPECT_GE(spent, 7 * std::chrono::milliseconds(GVCP_CMD::kMinAttemptIntervalMs - 1));
}

TEST(GvcpDiscovery, InvalidManagerSendsNothing) {
  // A default-constructed manager is not valid. Discovery sends nothing and returns zero devices
  // with a no-message status.
  CSocketManager nic;  // base only: not valid
  CDiscovery d(&nic, 0, 0);
  EXPECT_EQ(d.GetNumDevices(), 0);
  EXPECT_EQ(d.GetStatus(), vc::GEV_CARRIED_NO_MSG);
}

}  // namespace
