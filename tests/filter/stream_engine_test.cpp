// The filter manager's stream engines as the manager sees them: registrations of
// streams that come and go, and the counters and grabbing flag of the engines its
// streams hold.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../e2e/e2e_support.h"
#include "control/Device.h"
#include "stream/ImageStream.h"
#include "test_env.h"
#include "transport/NICManager.h"
#include "vexa/common/tarvo_records.h"
#include "vexa/errors.h"

namespace {

class FilterStreams : public ::testing::Test {
 protected:
  vexa::test::ScopedConfigDir cfg_;
  std::unique_ptr<vexa::sim::Camera> cam_;
  TL_HANDLE tl_ = nullptr;
  IF_HANDLE if_ = nullptr;
  DEV_HANDLE dev_ = nullptr;

  void SetUp() override {
    ASSERT_EQ(TLOpen(&tl_), GC_ERR_SUCCESS);
    uint32_t n;
    TLGetNumInterfaces(tl_, &n);
    ASSERT_EQ(TLOpenInterface(tl_, "Filter\\lo", &if_), GC_ERR_SUCCESS);
    vexa::sim::CameraConfig c;
    c.address = vexa::test::LoopbackAddress(44);
    c.width = 64;
    c.height = 48;
    c.fps = 50;
    cam_ = std::make_unique<vexa::sim::Camera>(c);
    std::string err;
    ASSERT_TRUE(cam_->Start(&err)) << err;
    std::string name = vexa::test::FindDeviceName(if_, *cam_);
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev_), GC_ERR_SUCCESS);
  }
  void TearDown() override {
    if (dev_) DevClose(dev_);
    if (if_) TLCloseInterface(if_);
    if (tl_) TLClose(tl_);
    if (cam_) cam_->Stop();
  }
  CDevice* Device() { return CHandleBase::As<CDevice>(dev_); }
};

}  // namespace

TEST_F(FilterStreams, StreamsThatComeAndGoNeverFillTheRegistrationTable) {
  CDevice* d = Device();
  ASSERT_TRUE(d);
  // Each stream registers a semaphore with its manager; a table that keeps the
  // entries of destroyed streams is full after 512 of them.
  for (int cycle = 0; cycle < CNICManager::kRegistrations + 20; ++cycle) {
    auto s = std::make_unique<CImageStream>(d, 1);
    ASSERT_EQ(Vexa_GetLastError(), 0u) << "stream " << cycle << " could not register";
    ASSERT_NE(s->GetVideoSemaphore(), nullptr);
  }
  // The device's own stream still works through the C interface.
  DS_HANDLE ds = nullptr;
  EXPECT_EQ(DevCreateDataStream(dev_, 0, &ds), GC_ERR_SUCCESS);
}

TEST_F(FilterStreams, ManagerReportsTheAcquisitionOfItsStreams) {
  CDevice* d = Device();
  ASSERT_TRUE(d);
  CNICManager* nic = d->GetTheNIC();
  ASSERT_TRUE(nic);
  TARVO_STREAM_STATS stats{};
  EXPECT_EQ(nic->IsGrabbing(), 0);
  EXPECT_EQ(nic->GetStats(0, 0, &stats), 0) << "no stream acquires";

  vexa::test::Grab g;
  g.Start(dev_, 64, 48);
  ASSERT_FALSE(HasFatalFailure());
  int bad = 0, incomplete = 0;
  for (int i = 0; i < 3; ++i) g.Next(&bad, &incomplete);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(bad, 0);
  CImageStream* s = CHandleBase::As<CImageStream>(g.ds);
  ASSERT_TRUE(s);

  EXPECT_EQ(nic->IsGrabbing(), 1) << "the stream's engine acquires";
  ASSERT_EQ(nic->GetStats(0, s->GetHostPort(), &stats), 1);

  EXPECT_GE(+stats.ImagesDelivered, 3u) << "the counters of the stream's driver stream";
  EXPECT_EQ(nic->GetStats(0, 0, &stats), 1) << "port 0: the first acquiring stream";
  EXPECT_EQ(nic->GetStats(0, static_cast<uint16_t>(s->GetHostPort() + 1000), &stats), 0) << "no stream on that port";

  g.Stop();
  EXPECT_EQ(nic->IsGrabbing(), 0);
  EXPECT_EQ(nic->GetStats(0, s->GetHostPort(), &stats), 0) << "the driver stream is closed";
}
