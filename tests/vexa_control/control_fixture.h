// Fixture of the loopback control tests: a controller with small time-outs and a
// socket adapter manager on a test adapter of its own.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_peer.h"
#include "transport/SocketManager.h"
#include "transport/TLC.h"

namespace vexa::test {

class LoopbackControlTest : public ::testing::Test {
 protected:
  LoopbackControlTest(const char* adapter, uint32_t timeoutMs, uint32_t retries)
      : adapters_({LoopbackAdapter(adapter)}),
        name_(std::string(CSocketManager::kNamePrefix) + adapter),
        timeoutMs_(timeoutMs),
        retries_(retries) {}
  void SetUp() override {
    tlc_ = GetTLC();
    ASSERT_NE(tlc_, nullptr);
    tlc_->SetRegVal(TLC_REGISTER_COMM_TIMEOUT, timeoutMs_);
    tlc_->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, retries_);
    nic_ = std::make_unique<CSocketManager>(name_.c_str());
    ASSERT_TRUE(nic_->IsValid());
  }
  void TearDown() override {
    nic_.reset();
    ReleaseTLC();
  }

  platform::ScopedAdapterList adapters_;
  const std::string name_;
  const uint32_t timeoutMs_;
  const uint32_t retries_;
  CTLC* tlc_ = nullptr;
  std::unique_ptr<CSocketManager> nic_;
};

}  // namespace vexa::test
