// Test bench for the dedicated-NIC engine: a software 8254x adapter on a manual
// kernel queue, its device opened, the rings configured, and a wire side that
// records what the adapter transmits and can answer resend requests.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../tarvod/engine_fixture.h"
#include "vexa/common/zephra_records.h"
#include "vexa/zephra/hw_model.h"
#include "vexa/zephra/regs_8254x.h"
#include "vexa/zephra/zephra.h"

namespace vexa::test {

namespace vz = vexa::zephra;

inline constexpr uint8_t kAdapterMac[6] = {0x02, 0x5A, 0x50, 0x00, 0x00, 0x07};

class ZephraTest : public ::testing::Test {
 public:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  void Start(uint32_t rx = 64, uint32_t tx = 16) {
    queue_ = systemQueue_ ? nullptr : vp::KernelQueue::CreateManual();
    vz::ModelOptions mo;
    std::memcpy(mo.mac, kAdapterMac, 6);
    model_ = vz::DeviceModel::Create(mo);
    model_->SetWireReceiver([this](const uint8_t* f, uint32_t n) { OnWire(f, n); });
    vz::AdapterOptions ao;
    ao.queue = queue_.get();
    if (!serviceKey_.empty()) ao.serviceKey = serviceKey_;
    std::string err;
    adapter_ = vz::StartAdapter(model_->CreateAccess(), ao, &err);
    ASSERT_NE(adapter_, nullptr) << err;
    dev_ = OpenDevice();
    ASSERT_NE(dev_, vp::INVALID_HANDLE_VALUE);
    ZP_ADAPTER_CONFIG c{rx, tx};
    ASSERT_TRUE(Call(IOCTL_ZP_CONFIG_ADAPTER, &c, sizeof c, nullptr, 0));
  }
  void Stop() {
    if (dev_ && dev_ != vp::INVALID_HANDLE_VALUE) vp::CloseHandle(dev_);
    dev_ = nullptr;
    if (adapter_) vz::RemoveAdapter(adapter_);
    adapter_ = nullptr;
  }

  vp::HANDLE OpenDevice() {
    return vp::CreateFileA(vz::AdapterDeviceName(adapter_).c_str(), vp::SYNCHRONIZE | vp::FILE_READ_ATTRIBUTES,
                           vp::FILE_SHARE_READ | vp::FILE_SHARE_WRITE, nullptr, vp::OPEN_EXISTING,
                           vp::FILE_FLAG_OVERLAPPED, nullptr);
  }

  // A request that completes at once. The last error tells a failure apart.
  bool Call(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* bytes = nullptr,
            vp::HANDLE h = nullptr) {
    return vp::DeviceIoControl(h ? h : dev_, code, in, inLen, out, outLen, bytes, nullptr);
  }
  static uint32_t Err(vp::NTSTATUS s) { return vp::RtlNtStatusToDosError(s); }

  // A request that may pend: issued overlapped; the record lives in the test.
  struct Pending {
    vp::OVERLAPPED ov;
    std::vector<uint8_t> in, out;
    bool issued = false;
  };
  void Issue(Pending& p, uint32_t code, vp::HANDLE h = nullptr) {
    p.issued = vp::DeviceIoControl(h ? h : dev_, code, p.in.data(), static_cast<uint32_t>(p.in.size()),
                                   p.out.empty() ? nullptr : p.out.data(), static_cast<uint32_t>(p.out.size()), nullptr,
                                   &p.ov) ||
               vp::GetLastError() == vp::ERROR_IO_PENDING;
  }
  // Waits (20 s at most) for completion; returns the status word, STATUS_PENDING if none came.
  vp::NTSTATUS Wait(Pending& p, uint32_t* bytes = nullptr) {
    for (int i = 0; i < 20000 && !vp::HasOverlappedIoCompleted(&p.ov); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!vp::HasOverlappedIoCompleted(&p.ov)) ADD_FAILURE() << "request did not complete";
    if (bytes) *bytes = static_cast<uint32_t>(p.ov.InternalHigh.load());
    return static_cast<vp::NTSTATUS>(p.ov.Internal.load());
  }

  uint32_t OpenSocket(uint16_t port, uint32_t ip = Ip("169.254.99.99")) {
    ZP_ENDPOINT e{};
    e.Address = ip;
    e.Port = htons(port);
    uint32_t h = 0, bytes = 0;
    EXPECT_TRUE(Call(IOCTL_ZP_OPEN_SOCKET, &e, sizeof e, &h, sizeof h, &bytes));
    EXPECT_EQ(bytes, 4u);
    return h;
  }
  uint32_t OpenStream(const TARVO_STREAM_CONFIG& t) {
    const ZP_STREAM_CONFIG c = vexa::common::ToZpStreamConfig(t);
    uint32_t h = 0;
    EXPECT_TRUE(Call(IOCTL_ZP_OPEN_STREAM, &c, sizeof c, &h, sizeof h)) << vp::GetLastError();
    return h;
  }

  // A UDP datagram from `src` to the adapter.
  std::vector<uint8_t> Udp(uint16_t dstPort, const std::vector<uint8_t>& payload, uint32_t src = Ip("169.254.1.10"),
                           uint16_t srcPort = 3956) {
    vc::UdpFrameAddresses a;
    std::memcpy(a.dst_mac.addr, kAdapterMac, 6);
    const uint8_t cam[6] = {0x02, 0, 0, 0, 0, 2};
    std::memcpy(a.src_mac.addr, cam, 6);
    a.src_ip = src;
    a.dst_ip = Ip("169.254.99.99");
    a.src_port = htons(srcPort);
    a.dst_port = htons(dstPort);
    std::vector<uint8_t> f(payload.size() + 60);
    f.resize(vc::BuildUdpFrame(f.data(), f.size(), a, 1, payload.data(), payload.size()));
    return f;
  }
  // Puts a frame on the wire toward the adapter (a camera frame gets the adapter's address).
  bool Wire(std::vector<uint8_t> f) {
    if (f.size() >= 6) std::memcpy(f.data(), kAdapterMac, 6);
    return model_->ReceiveFromWire(f.data(), static_cast<uint32_t>(f.size()));
  }
  // Runs the deferred calls the adapter's interrupts queued (on the system
  // queue: waits for those queued so far).
  void Process() { queue_ ? queue_->FlushDpcs() : vp::KernelQueue::System().FlushDpcs(); }

  void OnWire(const uint8_t* f, uint32_t n) {
    std::lock_guard lk(m_);
    wire_.emplace_back(f, f + n);
  }
  std::vector<std::vector<uint8_t>> WireFrames() {
    std::lock_guard lk(m_);
    return wire_;
  }

  Camera cam_;
  std::string serviceKey_;    // the adapter's settings key; empty: the default one
  bool systemQueue_ = false;  // deferred calls on the system queue's thread, for callers that block
  std::unique_ptr<vp::KernelQueue> queue_;
  std::shared_ptr<vz::DeviceModel> model_;
  vz::Adapter* adapter_ = nullptr;
  vp::HANDLE dev_ = nullptr;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> wire_;
};

}  // namespace vexa::test
