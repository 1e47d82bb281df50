// A concrete adapter manager over whole Ethernet frames, for tests and fuzz
// targets of the raw-frame IP stack: what it sends is recorded, its acquisition
// side is the base one, which refuses every operation.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "transport/NICManager.h"
#include "vexa/common/byteorder.h"

namespace vexa::test {

inline constexpr common::_MAC_ADDR_TAG kHostMac{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline const uint32_t kHostIp = common::HostToNet32(0xA9FE0001);  // 169.254.0.1
inline const uint32_t kHostMask = common::HostToNet32(0xFFFF0000);

// A manager whose adapter is a list of frames: what it sends is recorded.
class FrameManager : public CNICManager {
 public:
  explicit FrameManager(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {
    m_hostMac = kHostMac;
    m_hostIP = kHostIp;
    m_subnetMask = kHostMask;
    SetValid(1);
  }
  ~FrameManager() override {
    if (destroyed_) ++*destroyed_;
  }
  void GetMacAddress(MacAddr* mac) override { *mac = m_hostMac; }
  int GetNICType() override { return 0; }
  int ConfigChannel(int, uint8_t, uint32_t, uint16_t, CDeviceRegisterAccess*) override { return 1; }
  int StartGrab(int, uint16_t) override { return 0; }
  int StopGrab(int, uint16_t) override { return 0; }
  int GetImageInfo(int, uint16_t, unsigned, void*, int) override { return 0; }
  int GetStats(int, uint16_t, void*) override { return 0; }
  int UnlockImage(int) override { return 0; }
  int AllocateMemory(int, int, int, unsigned) override { return 1; }
  void FreeMemory() override {}
  unsigned long GetMemoryAllocation() override { return 0; }
  void SetMemoryAllocation(unsigned long) override {}
  void RaiseParallelBit(int) override {}
  void LowerParallelBit(int) override {}
  void ToggleParallelBit(int) override {}
  int SendRawPacket(const uint8_t* frame, uint16_t length) override {
    sent.emplace_back(frame, frame + length);
    return 1;
  }
  uint16_t GetNextReqId(uint32_t) override { return 0; }
  void changeIp() override { ++ipClaims; }

  using CNICManager::BuildTXMACIPHeader;
  std::vector<std::vector<uint8_t>> sent;
  int ipClaims = 0;

 private:
  std::atomic<int>* destroyed_;
};

}  // namespace vexa::test
