// Register access of one device against a small register-and-memory model on
// loopback: chunking, counts after failures, recorded errors, control privilege
// and the heartbeat.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "control/DeviceRegisterAccess.h"
#include "control/GVCPCommands.h"
#include "control_fixture.h"
#include "fake_peer.h"
#include "test_env.h"
#include "transport/SocketManager.h"
#include "transport/TLC.h"
#include "vexa/errors.h"

namespace vc = vexa::common;
using namespace vexa::test;

namespace {

// The adapter name handed to LoopbackControlTest in the RegisterAccess constructor.
const char* kAdapter = "vexa control access";

// Registers and a byte-addressed memory behind the scripted peer.
class DeviceModel {
 public:
  // Creates 64 KiB of memory and seeds register 0x0938 with 3000, from which the access object
  // derives its heartbeat period. The model then routes every command the peer receives to Handle.
  explicit DeviceModel(FakePeer& peer) : memory_(0x10000), peer_(peer) {
    regs_[0x0938] = 3000;
    peer_.SetHandler([this](const Received& r) { return Handle(r); });
  }
  // Stops the peer first. Because model_ is declared after peer_ in RegisterAccess, the model is
  // destroyed before the peer it refers to.
  ~DeviceModel() { peer_.Stop(); }
  // Commands of one code seen so far, in order.
  std::vector<Received> Of(uint16_t command) const {
    std::vector<Received> out;
    for (auto& r : peer_.Commands())
      if (CommandOf(r) == command) out.push_back(r);
    return out;
  }
  // Guards the registers, the memory and every knob below. Handle takes it for each command, and
  // tests take it to change knobs or read registers.
  std::mutex m;
  std::map<uint32_t, uint32_t> regs_;
  std::vector<uint8_t> memory_;
  int dropFrom = -1;            // the n-th command (0-based) and later get no answer
  uint16_t memStatus = 0;       // status of WRITEMEM answers
  uint32_t memIndexOffset = 0;  // index of a refused WRITEMEM: its address + this
  bool heartbeatUnreadable = false;
  bool dropCcpReads = false;  // reads of the CCP (the heartbeat's) get no answer
  bool silent = false;        // no command gets an answer

 private:
  // seen_ counts every command, including unanswered ones, so dropFrom is measured from the
  // model's creation. Returning an empty vector means the peer sends no answer.
  std::vector<Datagram> Handle(const Received& r) {
    std::lock_guard lk(m);
    int n = seen_++;
    if ((dropFrom >= 0 && n >= dropFrom) || silent) return {};
    vc::GvcpCommandView c;
    if (vc::ParseGvcpCommand(r.bytes.data(), r.bytes.size(), &c) != vc::ParseStatus::kOk) return {};
    switch (c.command) {
      case vc::GVCP_READREG_CMD: {
        std::vector<uint32_t> values;
        // The payload is a list of 4-byte addresses. Unknown addresses read 0, because
        // map::operator[] inserts them. A single CCP address when dropCcpReads is set, or an
        // unreadable 0x0938, decides the answer for the whole command.
        for (size_t i = 0; i < c.payload_len / 4; ++i) {
          uint32_t a = vc::LoadBE32(c.payload + 4 * i);
          if (a == 0x0A00 && dropCcpReads) return {};
          if (a == 0x0938 && heartbeatUnreadable)
            return {{Ack(vc::GEV_STATUS_INVALID_ADDRESS, vc::GVCP_READREG_ACK, c.req_id, {})}};
          values.push_back(regs_[a]);
        }
        std::vector<uint8_t> p;
        for (uint32_t v : values) {
          auto b = Be32s({v});
          p.insert(p.end(), b.begin(), b.end());
        }
        return {{Ack(0, vc::GVCP_READREG_ACK, c.req_id, p)}};
      }
      case vc::GVCP_WRITEREG_CMD:
        // Each 8-byte payload pair is an address followed by a value. The acknowledgement carries
        // the number of pairs written.
        for (size_t i = 0; i < c.payload_len / 8; ++i)
          regs_[vc::LoadBE32(c.payload + 8 * i)] = vc::LoadBE32(c.payload + 8 * i + 4);
        return {{Ack(0, vc::GVCP_WRITEREG_ACK, c.req_id, Be32s({static_cast<uint32_t>(c.payload_len / 8)}))}};
      case vc::GVCP_READMEM_CMD: {
        // The address is at payload offset 0 and the 16-bit length at offset 6. The answer echoes
        // the address, followed by that many memory bytes.
        uint32_t a = vc::LoadBE32(c.payload);
        uint16_t len = vc::LoadBE16(c.payload + 6);
        auto p = Be32s({a});
        p.insert(p.end(), memory_.begin() + a, memory_.begin() + a + len);
        return {{Ack(0, vc::GVCP_READMEM_ACK, c.req_id, p)}};
      }
      case vc::GVCP_WRITEMEM_CMD: {
        uint32_t a = vc::LoadBE32(c.payload);
        // Refuses the write without storing anything. The reported index is the command's address
        // plus memIndexOffset.
        if (memStatus) return {{Ack(memStatus, vc::GVCP_WRITEMEM_ACK, c.req_id, Be32s({a + memIndexOffset}))}};
        std::memcpy(memory_.data() + a, c.payload + 4, c.payload_len - 4);
        return {{Ack(0, vc::GVCP_WRITEMEM_ACK, c.req_id, Be32s({0}))}};
      }
    }
    return {};
  }
  FakePeer& peer_;
  int seen_ = 0;
};

class RegisterAccess : public LoopbackControlTest {
 protected:
  // Destroys the access object before the base tear-down, so that closing it, which releases
  // control over nic_, happens while the transport is still up.
  RegisterAccess() : LoopbackControlTest(kAdapter, 60, 2) {}
  void SetUp() override {
    LoopbackControlTest::SetUp();
    ASSERT_TRUE(peer_.ok());
  }
  void TearDown() override {
    access_.reset();
    LoopbackControlTest::TearDown();
  }
  CDeviceRegisterAccess& Open() {
    access_ = std::make_unique<CDeviceRegisterAccess>(nic_.get(), dev_, "00-0c-df-01-02-0a", kMac);
    return *access_;
  }
  // Sizes (in 32-bit words of payload) of the commands of one code.
  std::vector<size_t> Sizes(uint16_t command, size_t unit, size_t header = 0) {
    std::vector<size_t> out;
    // Each GVCP command has an 8-byte header. For example, a READREG of 120 addresses is 8 + 480
    // bytes, and (488 - 8) / 4 gives 120.
    for (auto& r : model_.Of(command)) out.push_back((r.bytes.size() - 8 - header) / unit);
    return out;
  }

  // The same address as the "00-0c-df-01-02-0a" string passed to the constructor.
  static constexpr vc::_MAC_ADDR_TAG kMac{{0x00, 0x0C, 0xDF, 0x01, 0x02, 0x0A}};
  const uint32_t dev_ = LoopbackIp(2);
  FakePeer peer_{dev_};
  DeviceModel model_{peer_};
  // Distinct heartbeat reads of the CCP the camera saw (the attempts of one share its request id).
  size_t CcpReads() const {
    std::set<uint16_t> ids;
    // A heartbeat read is a 12-byte READREG whose single address, at offset 8, is 0x0A00. Counting
    // distinct request ids, read at offset 6, makes a retried beat count once.
    for (auto& r : model_.Of(vc::GVCP_READREG_CMD))
      if (r.bytes.size() == 12 && vc::LoadBE32(r.bytes.data() + 8) == 0x0A00)
        ids.insert(vc::LoadBE16(r.bytes.data() + 6));
    return ids.size();
  }

  // Ten minutes, far longer than any test runs, so no second beat can fall inside one.
  static constexpr unsigned kLongPeriodMs = 600000;
  std::unique_ptr<CDeviceRegisterAccess> access_;
};

TEST_F(RegisterAccess, ConstructionTakesControlAndDerivesTheHeartbeatPeriod) {
  auto& ra = Open();
  EXPECT_TRUE(ra.IsValid());
  EXPECT_EQ(ra.GetControlStatus(), 0);
  // 3000 / 3 - 3000 / 10 = 1000 - 300 = 700.
  EXPECT_EQ(ra.GetHeartBeatPeriod(), 700u) << "3000 / 3 - 3000 / 10";
  {
    std::lock_guard lk(model_.m);
    // Construction wrote 2 to the CCP at 0x0A00, and closing the access object writes 0 there.
    EXPECT_EQ(model_.regs_[0x0A00], 2u);
  }
  uint16_t port = CDeviceRegisterAccess::m_port.load();
  // The class-wide port is drawn from [50000, 60000). The socket stores it in network order, while
  // m_port holds it in host order.
  EXPECT_GE(port, 50000);
  EXPECT_LT(port, 60000);
  EXPECT_EQ(nic_->GetSocketPort(ra.GetSocket()), vc::HostToNet16(port));
  EXPECT_EQ(Vexa_GetLastError(), 0u);
  uint32_t ccp = 0;
  EXPECT_EQ(ra.ReadCCP(&ccp), 0);
  EXPECT_EQ(ccp, 2u) << "host order";

  access_.reset();
  std::lock_guard lk(model_.m);
  EXPECT_EQ(model_.regs_[0x0A00], 0u) << "control released on close";
}

TEST_F(RegisterAccess, UnreadableHeartbeatTimeoutKeepsTheDefaultPeriod) {
  {
    std::lock_guard lk(model_.m);
    model_.heartbeatUnreadable = true;
  }
  EXPECT_EQ(Open().GetHeartBeatPeriod(), 2000u);
}

TEST_F(RegisterAccess, HeartbeatReadsTheCcpEveryPeriodOnceResumed) {
  {
    std::lock_guard lk(model_.m);
    // With 300 in 0x0938, the period is 100 - 30 = 70 ms.
    model_.regs_[0x0938] = 300;  // period 300 / 3 - 300 / 10 = 70 ms
  }
  auto& ra = Open();
  ASSERT_EQ(ra.GetHeartBeatPeriod(), 70u);
  // 150 ms is more than two periods, yet no CCP read may appear before ResumeHeartbeat.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(CcpReads(), 0u) << "the thread waits until it is resumed";
  ASSERT_TRUE(ra.ResumeHeartbeat());
  ASSERT_TRUE(WaitFor([&] { return CcpReads() >= 4; })) << CcpReads();
  // Beats are counted once answered (or given up): every counted beat was seen by the
  // camera, and at most one seen beat is still in flight. Attempts of one beat share
  // its request id, so a repeated attempt is not a second beat.
  const size_t seenBefore = CcpReads();
  const uint32_t counted = ra.GetHeartbeatCount();
  const size_t seenAfter = CcpReads();
  // The count is read between two samples of the reads the camera saw. It lies at most one below
  // the earlier sample and never above the later one.
  EXPECT_LE(seenBefore, counted + 1u);
  EXPECT_LE(counted, seenAfter);
}

TEST_F(RegisterAccess, HeartbeatWaitsItsPeriodBetweenReadsAndClosingWakesIt) {
  auto& ra = Open();
  ra.SetHearBeatTO(kLongPeriodMs);
  ASSERT_TRUE(ra.ResumeHeartbeat());
  ASSERT_TRUE(WaitFor([&] { return ra.GetHeartbeatCount() == 1; }));
  // Give a thread that does not wait its period plenty of chances to beat again.
  for (int i = 0; i < 20; ++i) {
    uint32_t v = 0;
    const uint32_t address = 0x0938;
    int count = 1;
    ASSERT_EQ(ra.ReadRegisters(&v, &address, &count), 0);
  }
  EXPECT_EQ(ra.GetHeartbeatCount(), 1u);
  EXPECT_EQ(CcpReads(), 1u) << "one beat at resume, the next one a period later";
  // Closing must return well within the ten-minute period; the pending wait is woken instead of
  // run out.
  EXPECT_TRUE(ReturnsWithin([&] { access_.reset(); })) << "the heartbeat is woken, not waited out";
  EXPECT_EQ(CcpReads(), 1u);
  std::lock_guard lk(model_.m);
  EXPECT_EQ(model_.regs_[0x0A00], 0u) << "control released after the last beat";
}

TEST_F(RegisterAccess, DeviceWhoseHeartbeatNeverStartedClosesAtOnce) {
  Open().SetHearBeatTO(kLongPeriodMs);
  EXPECT_TRUE(ReturnsWithin([&] { access_.reset(); }));
  EXPECT_EQ(CcpReads(), 0u);
  EXPECT_EQ(CDeviceRegisterAccess::LiveHeartbeatThreads(), 0);
  std::lock_guard lk(model_.m);
  EXPECT_EQ(model_.regs_[0x0A00], 0u) << "control released";
}

// A beat whose camera does not answer would hold the library-wide command lock for
// time-out x retries (here 50 minutes): closing cuts it short and still releases control.
TEST_F(RegisterAccess, ClosingCutsABeatWaitingForAnAnswerAndReleasesControl) {
  {
    std::lock_guard lk(model_.m);
    model_.regs_[0x0938] = 300;
    model_.dropCcpReads = true;
  }
  auto& ra = Open();
  // A 60000 time-out with 50 retries lets one unanswered beat hold on for 3,000,000 ms, which is
  // 50 minutes.
  tlc_->SetRegVal(TLC_REGISTER_COMM_TIMEOUT, 60000);
  tlc_->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 50);
  ASSERT_TRUE(ra.ResumeHeartbeat());
  ASSERT_TRUE(WaitFor([&] { return CcpReads() >= 1; }));
  EXPECT_EQ(ra.GetHeartbeatCount(), 0u) << "the beat is still waiting";
  EXPECT_TRUE(ReturnsWithin([&] { access_.reset(); }));
  EXPECT_EQ(CDeviceRegisterAccess::LiveHeartbeatThreads(), 0) << "the thread ended within the bound";
  std::lock_guard lk(model_.m);
  EXPECT_EQ(model_.regs_[0x0A00], 0u) << "control released";
}

// A camera that answers nothing at all: the release write would wait 50 minutes.
// Closing stops waiting after its bound; the thread, left alone, stops waiting too
// and ends by itself, using nothing the closed object owned (AddressSanitizer).
TEST_F(RegisterAccess, SilentCameraClosesWithinTheBoundAndTheHeartbeatEndsAlone) {
  {
    std::lock_guard lk(model_.m);
    model_.regs_[0x0938] = 300;
  }
  auto& ra = Open();
  tlc_->SetRegVal(TLC_REGISTER_COMM_TIMEOUT, 60000);
  tlc_->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 50);
  ASSERT_TRUE(ra.ResumeHeartbeat());
  ASSERT_TRUE(WaitFor([&] { return ra.GetHeartbeatCount() >= 1; }));
  size_t silentFrom = 0;
  {
    std::lock_guard lk(model_.m);
    // Measured under the model lock, so no command can be answered between sampling the count and
    // going silent.
    silentFrom = peer_.Commands().size();
    model_.silent = true;
  }
  ASSERT_TRUE(WaitFor([&] { return peer_.Commands().size() > silentFrom; })) << "a beat now waits in vain";
  EXPECT_TRUE(ReturnsWithin([&] { access_.reset(); }));
  ASSERT_TRUE(WaitFor([] { return CDeviceRegisterAccess::LiveHeartbeatThreads() == 0; }));
  auto writes = model_.Of(vc::GVCP_WRITEREG_CMD);
  ASSERT_FALSE(writes.empty());
  const auto& last = writes.back().bytes;
  // The release write is 16 bytes: the 8-byte header, the address 0x0A00 at offset 8, and the
  // value 0 at offset 12.
  ASSERT_EQ(last.size(), 16u);
  EXPECT_EQ(vc::LoadBE32(last.data() + 8), 0x0A00u);
  EXPECT_EQ(vc::LoadBE32(last.data() + 12), 0u) << "the release was sent";
}

TEST_F(RegisterAccess, RegistersAreSplitIntoChunksThatFitOnePacket) {
  auto& ra = Open();
  peer_.Commands();
  std::vector<uint32_t> addr(250), values(250, 0);
  {
    std::lock_guard lk(model_.m);
    for (uint32_t i = 0; i < 250; ++i) {
      // Distinct addresses with distinct values (1000 + i) make any misordering or misplacement
      // between chunks show up.
      addr[i] = 0x10000 + 4 * i;
      model_.regs_[addr[i]] = 1000 + i;
    }
  }
  size_t readsBefore = model_.Of(vc::GVCP_READREG_CMD).size();
  int count = 250;
  EXPECT_EQ(ra.ReadRegisters(values.data(), addr.data(), &count), 0);
  EXPECT_EQ(count, 250);
  // Values come back in network order, so they are converted before comparing.
  for (uint32_t i = 0; i < 250; ++i) ASSERT_EQ(vc::NetToHost32(values[i]), 1000 + i) << i;
  auto sizes = Sizes(vc::GVCP_READREG_CMD, 4);
  sizes.erase(sizes.begin(), sizes.begin() + static_cast<long>(readsBefore));
  // 250 addresses split into chunks of at most 120 (480 payload bytes) each: 120 + 120 + 10.
  EXPECT_EQ(sizes, (std::vector<size_t>{120, 120, 10}));

  std::vector<uint32_t> out(130);
  // Values are passed to WriteRegisters in network order.
  for (uint32_t i = 0; i < 130; ++i) out[i] = vc::HostToNet32(7000 + i);
  count = 130;
  EXPECT_EQ(ra.WriteRegisters(out.data(), addr.data(), &count), 0);
  EXPECT_EQ(count, 130);
  auto writes = Sizes(vc::GVCP_WRITEREG_CMD, 8);
  writes.erase(writes.begin());  // the privilege write of the construction
  // Each pair takes 8 bytes, so at most 60 pairs fit in 480 bytes. 130 writes go out as 60 + 60 +
  // 10.
  EXPECT_EQ(writes, (std::vector<size_t>{60, 60, 10}));
  std::lock_guard lk(model_.m);
  EXPECT_EQ(model_.regs_[addr[129]], 7129u);
}

TEST_F(RegisterAccess, MemoryIsSplitInto528ByteCommands) {
  auto& ra = Open();
  std::vector<uint8_t> pattern(1320 * 4);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  struct Case {
    int words;
    size_t commands;
  } cases[] = {{1, 1}, {67, 1}, {132, 1}, {133, 2}, {1320, 10}};
  for (const auto& c : cases) {
    size_t w0 = model_.Of(vc::GVCP_WRITEMEM_CMD).size(), r0 = model_.Of(vc::GVCP_READMEM_CMD).size();
    int count = c.words;
    EXPECT_EQ(ra.WriteMem(pattern.data(), 0x2000, &count), 0) << c.words;
    EXPECT_EQ(count, c.words);
    std::vector<uint8_t> back(static_cast<size_t>(c.words) * 4, 0);
    count = c.words;
    EXPECT_EQ(ra.ReadMem(back.data(), 0x2000, &count), 0) << c.words;
    EXPECT_EQ(count, c.words);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), pattern.begin())) << c.words;
    EXPECT_EQ(model_.Of(vc::GVCP_WRITEMEM_CMD).size() - w0, c.commands) << c.words;
    EXPECT_EQ(model_.Of(vc::GVCP_READMEM_CMD).size() - r0, c.commands) << c.words;
  }
  // Chunks follow each other in the address space.
  auto reads = model_.Of(vc::GVCP_READMEM_CMD);
  ASSERT_GE(reads.size(), 10u);
  const auto& last = reads.back();
  // The tenth chunk starts 9 × 528 bytes past the base address, and its length field at offset 14
  // is the full 528.
  EXPECT_EQ(vc::LoadBE32(last.bytes.data() + 8), 0x2000u + 9 * 528);
  EXPECT_EQ(vc::LoadBE16(last.bytes.data() + 14), 528);
  int zero = 0;
  // Unlike the register calls, a memory read with a count of 0 returns 0 and sends nothing that
  // fails.
  EXPECT_EQ(ra.ReadMem(pattern.data(), 0x2000, &zero), 0);
  EXPECT_EQ(zero, 0);
}

TEST_F(RegisterAccess, ReadWhoseSecondChunkTimesOutReportsTheFirstChunk) {
  auto& ra = Open();
  {
    std::lock_guard lk(model_.m);
    // Only the next command gets answered, so the first chunk of 120 succeeds and the second times
    // out. count reports the 120 words read before the failure.
    model_.dropFrom = static_cast<int>(peer_.CommandCount()) + 1;
  }
  std::vector<uint32_t> addr(250, 0x100), values(250);
  int count = 250;
  EXPECT_EQ(ra.ReadRegisters(values.data(), addr.data(), &count), vc::GEV_CARRIED_NO_MSG);
  EXPECT_EQ(count, 120);
  EXPECT_EQ(Vexa_GetLastError(), 0x800F0B80u);
  char text[1024];
  ASSERT_NE(Vexa_GetLastErrorInfo(text, sizeof text), nullptr);
  // The recorded error text names the failing method and the device's MAC string.
  EXPECT_NE(std::string(text).find("CDeviceRegisterAccess::ReadRegisters"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("00-0c-df-01-02-0a"), std::string::npos) << text;
}

TEST_F(RegisterAccess, CountsBelowOneAreRefused) {
  auto& ra = Open();
  size_t before = peer_.CommandCount();
  uint32_t a = 0x100, v = 0;
  int count = 0;
  // A count below one is refused before anything is sent, and the last error records it.
  EXPECT_EQ(ra.WriteRegisters(&v, &a, &count), vc::GEV_CARRIED_INVALID_PARAMETER);
  EXPECT_EQ(Vexa_GetLastError(), 0x80020280u);
  EXPECT_EQ(ra.ReadRegisters(&v, &a, &count), vc::GEV_CARRIED_INVALID_PARAMETER);
  // A command sent after them is answered only once it arrived, behind anything sent before.
  uint32_t ccp = 0;
  ASSERT_EQ(ra.ReadCCP(&ccp), 0);
  // A single CCP read afterwards adds exactly one command, confirming the refused calls sent none.
  EXPECT_EQ(peer_.CommandCount(), before + 1);
}

TEST_F(RegisterAccess, RefusedMemoryWriteCountsTheWordsTheDeviceWrote) {
  auto& ra = Open();
  std::vector<uint8_t> data(200 * 4, 1);
  {
    std::lock_guard lk(model_.m);
    model_.memStatus = vc::GEV_STATUS_WRITE_PROTECT;
    // The device reports index 0x3000 + 40, so 40 / 4 = 10 words of the first 132-word chunk count
    // as written.
    model_.memIndexOffset = 40;  // ten words of the first chunk written
  }
  int count = 200;
  EXPECT_EQ(ra.WriteMem(data.data(), 0x3000, &count), vc::GevStatusToCarried(vc::GEV_STATUS_WRITE_PROTECT));
  EXPECT_EQ(count, 10);
}

TEST_F(RegisterAccess, RetransmitAsksForTheRangeOnStreamChannelZero) {
  auto& ra = Open();
  // The command travels asynchronously, so the test waits for the peer to record it.
  EXPECT_EQ(ra.SendRetransmit(nic_.get(), 9, 100, 5), 1);
  ASSERT_TRUE(WaitFor([&] { return !model_.Of(vc::GVCP_PACKETRESEND_CMD).empty(); }));
  auto r = model_.Of(vc::GVCP_PACKETRESEND_CMD);
  ASSERT_EQ(r.size(), 1u);
  // The payload holds 0 at offset 8, 9 at offset 10, 105 (100 + 5) at offset 12, and 100 at offset
  // 16.
  EXPECT_EQ(vc::LoadBE16(r[0].bytes.data() + 8), 0);
  EXPECT_EQ(vc::LoadBE16(r[0].bytes.data() + 10), 9);
  EXPECT_EQ(vc::LoadBE32(r[0].bytes.data() + 12), 105u);
  EXPECT_EQ(vc::LoadBE32(r[0].bytes.data() + 16), 100u);
}

TEST_F(RegisterAccess, EveryCommandForTheDeviceAdvancesItsQueueIterator) {
  auto& ra = Open();
  int before = ra.GetQueueItr();
  uint32_t v;
  ra.ReadCCP(&v);
  ra.WriteCCP(2);
  // Each command for the device moves its queue iterator on by one, so a read followed by a write
  // adds 2.
  EXPECT_EQ(ra.GetQueueItr(), before + 2);
}

}  // namespace
