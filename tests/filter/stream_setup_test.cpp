// Stream channel setup on a simulated camera: host ports, destination, the
// packet-size test and what it leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../e2e/e2e_support.h"
#include "control/Device.h"
#include "stream/ImageStream.h"
#include "test_env.h"
#include "transport/TLC.h"
#include "vexa/common/bootstrap.h"

namespace {

// Each test opens the transport layer and the "Filter\\lo" interface. Cameras and device handles
// accumulate through Open, and TearDown closes the devices before the interface and the layer,
// then stops the cameras.
class StreamSetup : public ::testing::Test {
 protected:
  vexa::test::ScopedConfigDir cfg_;
  std::vector<std::unique_ptr<vexa::sim::Camera>> cams_;
  TL_HANDLE tl_ = nullptr;
  IF_HANDLE if_ = nullptr;
  std::vector<DEV_HANDLE> devs_;

  void SetUp() override {
    ASSERT_EQ(TLOpen(&tl_), GC_ERR_SUCCESS);
    uint32_t n;
    TLGetNumInterfaces(tl_, &n);
    ASSERT_EQ(TLOpenInterface(tl_, "Filter\\lo", &if_), GC_ERR_SUCCESS);
  }
  void TearDown() override {
    for (auto d : devs_) DevClose(d);
    TLCloseInterface(if_);
    TLClose(tl_);
    for (auto& c : cams_) c->Stop();
  }
  // n selects the camera's loopback address. The checks here are non-fatal, so a failed open can
  // still return a null device; each caller checks the result with ASSERT_TRUE.
  CDevice* Open(int n) {
    vexa::sim::CameraConfig c;
    c.address = vexa::test::LoopbackAddress(n);
    cams_.push_back(std::make_unique<vexa::sim::Camera>(c));
    std::string err;
    EXPECT_TRUE(cams_.back()->Start(&err)) << err;
    std::string name = vexa::test::FindDeviceName(if_, *cams_.back());
    EXPECT_FALSE(name.empty());
    DEV_HANDLE d = nullptr;
    EXPECT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &d), GC_ERR_SUCCESS);
    devs_.push_back(d);
    return CHandleBase::As<CDevice>(d);
  }
  // Reads the register straight from the simulated camera, not through the library. v starts at 0
  // in case the read leaves it untouched.
  uint32_t Reg(int cam, uint32_t address) {
    uint32_t v = 0;
    cams_[cam]->ReadRegister(address, &v);
    return v;
  }
};

}  // namespace

TEST_F(StreamSetup, EachStreamGetsAPortOfItsOwnAndTheHostAsDestination) {
  CDevice* a = Open(40);
  CDevice* b = Open(41);
  ASSERT_TRUE(a && b);
  CImageStream* sa = a->GetImageStream(0);
  CImageStream* sb = b->GetImageStream(0);
  ASSERT_TRUE(sa && sb);
  // Stream indices run from 0 to the count less one, so the count itself gives nullptr.
  EXPECT_EQ(a->GetImageStream(a->GetNumDataStreams()), nullptr) << "index equal to the stream count";
  EXPECT_GE(sa->GetHostPort(), 12221);
  EXPECT_NE(sa->GetHostPort(), sb->GetHostPort()) << "two cameras' channel 0 on one adapter";
  ASSERT_EQ(sa->InitImageStream(), 1);
  ASSERT_EQ(sb->InitImageStream(), 1);
  // The low 16 bits of the SCP register hold the host port that InitImageStream wrote for each
  // camera.
  EXPECT_EQ(Reg(0, vexa::common::GevRegScp(0)) & 0xFFFF, sa->GetHostPort());
  EXPECT_EQ(Reg(1, vexa::common::GevRegScp(0)) & 0xFFFF, sb->GetHostPort());
  EXPECT_EQ(Reg(0, vexa::common::GevRegScda(0)), 0x7F000001u) << "the adapter's own address";
  // The received test packet is at least the packet size held in the low 16 bits of the
  // packet-size value.
  EXPECT_GE(sa->GetTestPacketSize(), sa->GetPacketSize() & 0xFFFF) << "the test packet arrived whole";
  EXPECT_EQ(Reg(0, vexa::common::GevRegScps(0)) & 0x80000000u, 0u) << "the fire-test bit is cleared again";
}

TEST_F(StreamSetup, PacketSizeTestLeavesTheLibrarySettingsAsTheyWere) {
  CDevice* d = Open(42);
  ASSERT_TRUE(d);
  CImageStream* s = d->GetImageStream(0);
  CTLC* tlc = CurrentTLC();
  tlc->SetRegVal(TLC_REGISTER_COMM_TIMEOUT, 300);
  tlc->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 2);
  // The timeout of 300 and the two retries are set before the packet-size test runs, so the checks
  // after each DiscoverMTU show whether that call put them back.
  ASSERT_EQ(s->InitImageStream(), 1) << "destination and port set, packet-size test passed";
  EXPECT_EQ(s->DiscoverMTU(), 0);
  EXPECT_EQ(tlc->GetRegVal(TLC_REGISTER_COMM_TIMEOUT), 300u);
  EXPECT_EQ(tlc->GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 2u);

  // A camera that stops answering: the check fails, the settings still come back.
  vexa::sim::GvcpFault f;
  f.drop = true;
  cams_[0]->SetGvcpFault(f);
  // With GVCP dropped the test fails and returns nonzero. The settings are checked after the fault
  // is cleared, so this is also the restore path for failures.
  EXPECT_NE(s->DiscoverMTU(), 0);
  cams_[0]->ClearGvcpFault();
  EXPECT_EQ(tlc->GetRegVal(TLC_REGISTER_COMM_TIMEOUT), 300u);
  EXPECT_EQ(tlc->GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 2u);

  // With the check switched off no test packet is asked for, but SCPS is written back.
  tlc->SetRegVal(TLC_REGISTER_MTU_CHECK_ENABLED, 0);
  // The counters are taken just before the call, so exactly one more register write and no new
  // test packet are expected.
  uint64_t tests = cams_[0]->Counters().test_packets, writes = cams_[0]->Counters().writereg;
  EXPECT_EQ(s->DiscoverMTU(), 0);
  EXPECT_EQ(cams_[0]->Counters().test_packets, tests);
  EXPECT_EQ(cams_[0]->Counters().writereg, writes + 1);
}

TEST_F(StreamSetup, PacketDelayBelowTwentyIsRefusedWithoutTraffic) {
  CDevice* d = Open(43);
  ASSERT_TRUE(d);
  CImageStream* s = d->GetImageStream(0);
  // The heartbeat reads the camera meanwhile: count only writes.
  uint64_t writes = cams_[0]->Counters().writereg;
  // 19 is refused with 0x0280 before anything is sent, so the write counter stays as it was; 20 is
  // accepted and reaches SCPD.
  EXPECT_EQ(s->SetPacketDelay(19), 0x0280);
  EXPECT_EQ(cams_[0]->Counters().writereg, writes);
  EXPECT_EQ(s->SetPacketDelay(20), 0);
  EXPECT_EQ(Reg(0, vexa::common::GevRegScpd(0)), 20u);
}

TEST_F(StreamSetup, MulticastDestinationIsKeptAndJoined) {
  CDevice* d = Open(44);
  ASSERT_TRUE(d);
  ASSERT_EQ(cams_[0]->WriteRegister(vexa::common::GevRegScda(0), 0xEF010203u), 0);  // 239.1.2.3
  // The test packet would go to the group; the check itself is covered elsewhere.
  CurrentTLC()->SetRegVal(TLC_REGISTER_MTU_CHECK_ENABLED, 0);
  CImageStream* s = d->GetImageStream(0);
  ASSERT_EQ(s->InitImageStream(), 1);
  EXPECT_EQ(Reg(0, vexa::common::GevRegScda(0)), 0xEF010203u) << "a multicast destination stays";
  std::ifstream igmp("/proc/net/igmp");
  std::stringstream all;
  all << igmp.rdbuf();
  EXPECT_NE(all.str().find("030201EF"), std::string::npos) << "the adapter joined 239.1.2.3:\n" << all.str();
}
