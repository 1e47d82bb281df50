// Camera control end to end against the simulator on loopback: discovery, register
// and memory access of every size, control privilege kept by the heartbeat, and
// the simulator's control-channel faults.
#if __has_include("vexa/sim/camera.h")
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "control/DeviceRegisterAccess.h"
#include "control/GVCPCommands.h"
#include "control_fixture.h"
#include "fake_peer.h"
#include "test_env.h"
#include "transport/SocketManager.h"
#include "transport/TLC.h"
#include "vexa/errors.h"
#include "vexa/platform/debug.h"
#include "vexa/sim/camera.h"

namespace vc = vexa::common;
using namespace vexa::test;
using std::chrono::milliseconds;

namespace {

const char* kAdapter = "vexa control sim";
constexpr uint32_t kFile = vexa::sim::reg::kDescriptionFile;
constexpr uint32_t kUserName = 0x00E8;  // 16 writable bytes

class SimControl : public LoopbackControlTest {
 protected:
  SimControl() : LoopbackControlTest(kAdapter, 100, 3) {}
  void TearDown() override {
    second_.reset();
    access_.reset();
    nic_.reset();
    if (cam_) cam_->Stop();
    LoopbackControlTest::TearDown();
  }
  void StartCamera(uint32_t heartbeatMs = 3000, bool strict = true) {
    vexa::sim::CameraConfig c;
    c.address = vexa::platform::IpToString(camIp_);
    c.subnet_mask = "255.255.255.0";
    std::copy(kMac.addr, kMac.addr + 6, c.mac.begin());
    c.manufacturer = "Vexa Test";
    c.model = "Control Cam";
    c.heartbeat_timeout_ms = heartbeatMs;
    c.strict_privilege = strict;
    cam_ = std::make_unique<vexa::sim::Camera>(c);
    std::string error;
    ASSERT_TRUE(cam_->Start(&error)) << error;
  }
  CDeviceRegisterAccess& Open() {
    access_ = std::make_unique<CDeviceRegisterAccess>(nic_.get(), camIp_, "00-0c-df-01-02-0a", kMac);
    return *access_;
  }
  uint16_t WriteUserWord(CDeviceRegisterAccess& ra, uint32_t value) {
    uint32_t a = kUserName, v = vc::HostToNet32(value);
    int count = 1;
    return ra.WriteRegisters(&v, &a, &count);
  }

  // Per process: the limited broadcast reaches the cameras of tests running beside this one.
  const vc::_MAC_ADDR_TAG kMac{{0x00, 0x0C, 0xDF, static_cast<uint8_t>(::getpid() >> 16),
                                static_cast<uint8_t>(::getpid() >> 8), static_cast<uint8_t>(::getpid())}};
  const uint32_t camIp_ = LoopbackIp(20);
  std::unique_ptr<vexa::sim::Camera> cam_;
  std::unique_ptr<CDeviceRegisterAccess> access_, second_;
};

TEST_F(SimControl, BroadcastDiscoveryFindsTheCameraWithItsNamesAndAddress) {
  StartCamera();
  uint8_t s = nic_->OpenSS(0, false);
  ASSERT_NE(s, CNICManager::kNoSocket);
  CDiscovery d(nic_.get(), s, 0);
  nic_->CloseSS(s);
  // The limited broadcast also reaches cameras of tests running beside this one: ours
  // is the one with our MAC, listed once.
  int ours = -1, entries = 0;
  for (int i = 0; i < d.GetNumDevices(); ++i)
    if (d.GetMac(i) == kMac) {
      ours = i;
      ++entries;
    }
  ASSERT_EQ(entries, 1);
  EXPECT_EQ(vc::FixedText(d.GetAck(ours).manufacturer_name, 32), "Vexa Test");
  EXPECT_EQ(vc::FixedText(d.GetAck(ours).model_name, 32), "Control Cam");
  EXPECT_EQ(d.GetSourceIP(ours), camIp_);
  EXPECT_EQ(d.GetAck(ours).current_ip, camIp_);
  // It heard the directed and the limited broadcast: two answers, one device (tests
  // beside this one may broadcast on loopback too).
  EXPECT_GE(cam_->Counters().discoveries, 2u);
}

TEST_F(SimControl, RegistersAndMemoryOfEverySize) {
  StartCamera();
  auto& ra = Open();
  ASSERT_TRUE(ra.IsValid());
  ASSERT_EQ(ra.GetControlStatus(), 0);
  const std::vector<uint8_t> file = cam_->DescriptionFile();
  ASSERT_GE(file.size(), 4000u);

  // Register reads of the file area: one word, a full READREG, a chunked run.
  for (int n : {1, 67, 135, 250}) {
    std::vector<uint32_t> addr(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) addr[static_cast<size_t>(i)] = kFile + 4u * static_cast<uint32_t>(i);
    uint64_t before = cam_->Counters().readreg;
    int count = n;
    ASSERT_EQ(ra.ReadRegisters(values.data(), addr.data(), &count), 0) << n;
    EXPECT_EQ(count, n);
    EXPECT_EQ(std::memcmp(values.data(), file.data(), 4 * static_cast<size_t>(n)), 0) << n;
    EXPECT_EQ(cam_->Counters().readreg - before, static_cast<uint64_t>((n + 119) / 120)) << n;
  }
  // Memory reads: 1 word, 528 bytes, and ranges that take several commands.
  for (int words : {1, 132, 133, 1000}) {
    std::vector<uint8_t> data(4 * static_cast<size_t>(words));
    uint64_t before = cam_->Counters().readmem;
    int count = words;
    ASSERT_EQ(ra.ReadMem(data.data(), kFile, &count), 0) << words;
    EXPECT_EQ(count, words);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin())) << words;
    EXPECT_EQ(cam_->Counters().readmem - before, static_cast<uint64_t>((words + 131) / 132)) << words;
  }
  // Writes: 67 register pairs (60 + 7) over the four user-name words, then memory.
  std::vector<uint32_t> addr(67), values(67);
  for (uint32_t i = 0; i < 67; ++i) {
    addr[i] = kUserName + 4 * (i % 4);
    values[i] = vc::HostToNet32(0x41424300 + i);
  }
  int count = 67;
  uint64_t before = cam_->Counters().writereg;
  ASSERT_EQ(ra.WriteRegisters(values.data(), addr.data(), &count), 0);
  EXPECT_EQ(count, 67);
  EXPECT_EQ(cam_->Counters().writereg - before, 2u);
  uint32_t last = 0;
  EXPECT_EQ(cam_->ReadRegister(kUserName + 8, &last), 0);
  EXPECT_EQ(last, 0x41424300u + 66);

  const char name[16] = "vexa control";
  count = 4;
  ASSERT_EQ(ra.WriteMem(name, kUserName, &count), 0);
  EXPECT_EQ(count, 4);
  char back[16] = {};
  count = 4;
  ASSERT_EQ(ra.ReadMem(back, kUserName, &count), 0);
  EXPECT_STREQ(back, "vexa control");
}

TEST_F(SimControl, HeartbeatKeepsControlAcrossSeveralTimeouts) {
  StartCamera(/*heartbeatMs=*/1000);
  auto& ra = Open();
  ASSERT_EQ(ra.GetControlStatus(), 0);
  EXPECT_EQ(ra.GetHeartBeatPeriod(), 233u);
  ASSERT_TRUE(ra.ResumeHeartbeat());
  // Beats spanning more than three of the camera's heartbeat time-outs (14 x 233 ms).
  ASSERT_TRUE(WaitFor([&] { return ra.GetHeartbeatCount() >= 14; }));
  EXPECT_EQ(cam_->Counters().heartbeat_expiries, 0u);
  EXPECT_EQ(WriteUserWord(ra, 1), 0) << "still in control";
  uint32_t ccp = 0;
  EXPECT_EQ(ra.ReadCCP(&ccp), 0);
  EXPECT_EQ(ccp, CDeviceRegisterAccess::kCcpControl);

  access_.reset();
  EXPECT_EQ(cam_->ReadRegister(CDeviceRegisterAccess::kRegCCP, &ccp), 0);
  EXPECT_EQ(ccp, 0u) << "control released on close";
}

TEST_F(SimControl, WithoutHeartbeatTheCameraTakesControlBack) {
  StartCamera(/*heartbeatMs=*/200);
  auto& ra = Open();
  ASSERT_EQ(ra.GetControlStatus(), 0);
  // Never resumed: the camera's heartbeat time-out passes.
  EXPECT_TRUE(WaitFor([&] { return cam_->Counters().heartbeat_expiries >= 1; }));
}

TEST_F(SimControl, SecondClientIsRefusedControlWhileTheFirstHoldsIt) {
  StartCamera();
  auto& first = Open();
  ASSERT_EQ(first.GetControlStatus(), 0);
  second_ = std::make_unique<CDeviceRegisterAccess>(nic_.get(), camIp_, "second", kMac);
  EXPECT_TRUE(second_->IsValid()) << "a refused privilege does not make the object invalid";
  EXPECT_EQ(second_->GetControlStatus(), vc::GEV_CARRIED_ACCESS_DENIED);
  EXPECT_EQ(WriteUserWord(*second_, 5), vc::GEV_CARRIED_ACCESS_DENIED);
  EXPECT_EQ(Vexa_GetLastError(), 0x800F0680u);
  uint32_t ccp = 0;
  EXPECT_EQ(second_->ReadCCP(&ccp), 0) << "reading is allowed";
  EXPECT_EQ(WriteUserWord(first, 6), 0);
  // The refused client's close must not take control from the first.
  second_.reset();
  EXPECT_EQ(WriteUserWord(first, 7), 0);
}

TEST_F(SimControl, DeviceDroppingControlRefusesFurtherWrites) {
  StartCamera();
  auto& ra = Open();
  ASSERT_TRUE(ra.ResumeHeartbeat());
  EXPECT_EQ(WriteUserWord(ra, 1), 0);
  cam_->DropControl();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(WriteUserWord(ra, 2), vc::GEV_CARRIED_ACCESS_DENIED);
  EXPECT_EQ(Vexa_GetLastError(), 0x800F0680u);
  uint32_t ccp = 1;
  EXPECT_EQ(ra.ReadCCP(&ccp), 0);
  EXPECT_EQ(ccp, 0u);
}

// The control-channel faults: each gives its status within the configured time-outs.
TEST_F(SimControl, FaultsGiveTheirResultWithoutHanging) {
  StartCamera();
  auto& ra = Open();
  ASSERT_EQ(ra.GetControlStatus(), 0);
  GVCP_CMD::SeedRandom(12345);  // request ids away from the signed 16-bit edge
  struct Case {
    const char* name;
    vexa::sim::GvcpFault fault;
    uint16_t status;
  };
  auto fault = [](auto set) {
    vexa::sim::GvcpFault f;
    f.command = vc::GVCP_READREG_CMD;
    set(f);
    return f;
  };
  Case cases[] = {
      {"no answer", fault([](auto& f) { f.drop = true; }), vc::GEV_CARRIED_NO_MSG},
      {"stale acknowledge first", fault([](auto& f) { f.stale_ack_first = true; }), 0},
      {"answer from another port", fault([](auto& f) { f.from_other_port = true; }), vc::GEV_CARRIED_NO_MSG},
      {"answer from another address", fault([](auto& f) { f.from_other_address = true; }), vc::GEV_CARRIED_NO_MSG},
      {"truncated acknowledge", fault([](auto& f) { f.truncate_to = 10; }), vc::GEV_CARRIED_ERROR},
      {"bytes beyond the length field", fault([](auto& f) { f.extra_bytes = 8; }), vc::GEV_CARRIED_ERROR},
      {"length field too long", fault([](auto& f) { f.length_delta = 4; }), vc::GEV_CARRIED_ERROR},
      {"wrong answer code", fault([](auto& f) { f.answer_code = vc::GVCP_WRITEREG_ACK; }), vc::GEV_CARRIED_ERROR},
      {"device error status", fault([](auto& f) { f.status = vc::GEV_STATUS_INVALID_ADDRESS; }), vc::GEV_CARRIED_ERROR},
      {"newer ack id", fault([](auto& f) { f.ack_id_delta = 1; }), vc::GEV_CARRIED_MSG_MISMATCH},
  };
  for (const auto& c : cases) {
    cam_->SetGvcpFault(c.fault);
    const uint32_t a = kFile;
    uint32_t v = 0;
    int count = 1;
    uint16_t status = ra.ReadRegisters(&v, &a, &count);
    cam_->ClearGvcpFault();
    EXPECT_EQ(status, c.status) << c.name << std::hex << " got 0x" << status;
    if (status == 0) {
      EXPECT_EQ(std::memcmp(&v, cam_->DescriptionFile().data(), 4), 0) << c.name;
    }
    std::this_thread::sleep_for(milliseconds(20));  // let late datagrams arrive before the next case
  }
  // After all that the channel works as before.
  EXPECT_EQ(WriteUserWord(ra, 3), 0);
}

TEST_F(SimControl, LateAnswerOfAnEarlierReadIsNotTakenForTheNextOne) {
  StartCamera();
  auto& ra = Open();
  vexa::sim::GvcpFault f;
  f.command = vc::GVCP_READREG_CMD;
  f.count = 1;
  f.delay_ms = 150;  // beyond the whole first read
  cam_->SetGvcpFault(f);
  tlc_->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 1);
  const uint32_t user = kUserName;
  uint32_t v = 0;
  int count = 1;
  EXPECT_EQ(ra.ReadRegisters(&v, &user, &count), vc::GEV_CARRIED_NO_MSG);
  tlc_->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 5);
  // The next read asks for another register; the late answer carries the old value.
  const uint32_t file = kFile;
  count = 1;
  EXPECT_EQ(ra.ReadRegisters(&v, &file, &count), 0);
  EXPECT_EQ(std::memcmp(&v, cam_->DescriptionFile().data(), 4), 0);
}

}  // namespace
#endif
