// What a failed register read says through the C interface: no answer (and the
// device then reports that its camera stopped answering), refused for want of
// access, refused address. Against the simulator on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "test_env.h"
#include "vexa/common/byteorder.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"
#include "vexa/vexa_ext.h"

namespace {

class ControlErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    vexa::sim::CameraConfig c;
    c.address = vexa::test::LoopbackAddress(60);
    c.width = 64;
    c.height = 16;
    c.heartbeat_timeout_ms = 1000;  // a heartbeat read about every 230 ms
    cam_ = vexa::test::StartCamera(c);
    ASSERT_FALSE(HasFailure());
    transport_.Open();
    ASSERT_FALSE(HasFatalFailure());
    // Quick failures: 2 attempts of 100 ms.
    SetCommunication(100, 2);
    name_ = vexa::test::FindDeviceName(if_, *cam_);
    ASSERT_FALSE(name_.empty());
  }
  void TearDown() override {
    transport_.Close();
    if (cam_) cam_->Stop();
  }
  void SetCommunication(float timeoutMs, uint32_t retries) {
    uint32_t four = 4;
    ASSERT_EQ(GCWriteData(tl_, TLC_REGISTER_COMM_TIMEOUT, &timeoutMs, &four), GC_ERR_SUCCESS);
    ASSERT_EQ(GCWriteData(tl_, TLC_REGISTER_NUM_OF_RETRIES, &retries, &four), GC_ERR_SUCCESS);
  }
  static GC_ERROR Read(DEV_HANDLE dev, uint64_t address) {
    uint32_t v = 0, four = 4;
    return GCReadData(dev, address, &v, &four);
  }
  static int Answering(DEV_HANDLE dev) {
    uint8_t a = 7;
    EXPECT_EQ(VexaIsDeviceAnswering(dev, &a), GC_ERR_SUCCESS);
    return a;
  }

  vexa::test::ScopedConfigDir cfg_;
  std::unique_ptr<vexa::sim::Camera> cam_;
  vexa::test::LoopbackTransport transport_;
  TL_HANDLE& tl_ = transport_.tl;
  IF_HANDLE& if_ = transport_.iface;
  std::string name_;
};

TEST_F(ControlErrors, ASilentCameraIsATimeOutAndTheDeviceSaysItStoppedAnswering) {
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name_.c_str(), DEVICE_ACCESS_CONTROL, &dev), GC_ERR_SUCCESS);
  EXPECT_EQ(Read(dev, 0x0934), GC_ERR_SUCCESS);
  EXPECT_EQ(Answering(dev), 1);

  vexa::sim::GvcpFault silent;
  silent.drop = true;  // every command, until cleared
  cam_->SetGvcpFault(silent);
  EXPECT_EQ(Read(dev, 0x0934), GC_ERR_TIMEOUT);
  EXPECT_EQ(Answering(dev), 0);
  cam_->ClearGvcpFault();
  EXPECT_EQ(Read(dev, 0x0934), GC_ERR_SUCCESS);
  EXPECT_EQ(Answering(dev), 1);

  // Without any read of the application's, the heartbeat notices the silence.
  cam_->SetGvcpFault(silent);
  int answering = 1;
  for (int i = 0; i < 200 && answering; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answering = Answering(dev);
  }
  EXPECT_EQ(answering, 0) << "the heartbeat found the camera silent";
  cam_->ClearGvcpFault();
  for (int i = 0; i < 200 && !answering; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answering = Answering(dev);
  }
  EXPECT_EQ(answering, 1) << "and found it again";
  EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);

  uint8_t a = 0;
  EXPECT_EQ(VexaIsDeviceAnswering(nullptr, &a), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(VexaIsDeviceAnswering(if_, &a), GC_ERR_INVALID_HANDLE);
}

// A camera that stops answering while its heartbeat waits for an answer, with a
// time-out x retries of 50 minutes: closing the device returns all the same, and the
// camera takes a new owner afterwards.
TEST_F(ControlErrors, ClosingADeviceWhoseCameraStoppedAnsweringReturns) {
  DEV_HANDLE dev = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name_.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);
  SetCommunication(60000, 50);
  vexa::sim::GvcpFault silent;
  silent.drop = true;
  cam_->SetGvcpFault(silent);
  ASSERT_TRUE(vexa::test::WaitFor([&] { return cam_->Counters().acks_dropped > 0; })) << "a beat waits in vain";
  GC_ERROR closed = GC_ERR_ERROR;
  EXPECT_TRUE(vexa::test::ReturnsWithin([&] { closed = DevClose(dev); }));
  EXPECT_EQ(closed, GC_ERR_SUCCESS);
  EXPECT_EQ(Read(dev, 0x0934), GC_ERR_INVALID_HANDLE);

  cam_->ClearGvcpFault();
  SetCommunication(100, 2);
  // Released by the last write, or by the camera once no beat comes.
  EXPECT_TRUE(vexa::test::WaitFor([&] {
    uint32_t ccp = 1;
    return cam_->ReadRegister(0x0A00, &ccp) == 0 && ccp == 0;
  }));
  DEV_HANDLE again = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name_.c_str(), DEVICE_ACCESS_EXCLUSIVE, &again), GC_ERR_SUCCESS);
  EXPECT_EQ(Read(again, 0x0934), GC_ERR_SUCCESS);
  EXPECT_EQ(Answering(again), 1);
  EXPECT_EQ(DevClose(again), GC_ERR_SUCCESS);
}

TEST_F(ControlErrors, RefusalsSayWhy) {
  DEV_HANDLE owner = nullptr, other = nullptr;
  ASSERT_EQ(TLOpenDevice(if_, name_.c_str(), DEVICE_ACCESS_EXCLUSIVE, &owner), GC_ERR_SUCCESS);
  EXPECT_EQ(Read(owner, 0xFFFFFF00), GC_ERR_INVALID_ADDRESS) << "a register the camera does not have";
  // A second opening is a second control channel: the camera refuses it while the
  // first holds exclusive access.
  ASSERT_EQ(TLOpenDevice(if_, name_.c_str(), DEVICE_ACCESS_READONLY, &other), GC_ERR_SUCCESS);
  EXPECT_EQ(Read(other, 0x0934), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(Answering(other), 1) << "a refusal is an answer";
  EXPECT_EQ(DevClose(other), GC_ERR_SUCCESS);
  EXPECT_EQ(DevClose(owner), GC_ERR_SUCCESS);
}

}  // namespace
