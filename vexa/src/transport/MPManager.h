// The adapter manager of an Intel 8254x adapter run by the dedicated-NIC engine:
// GVCP traffic through the engine's UDP sockets, images through its streams, all
// by the user library zephraif, on the link-local network with the fixed host
// address 169.254.99.99.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/NICManager.h"
#include "vexa/zephraif/zephraif.h"

class VEXA_API CMPManager : public CNICManager {
 public:
  static constexpr const char* kNameFormat = "Zephra I\\Adapter %u";
  static constexpr uint32_t kHostIp = 0x6363FEA9;     // 169.254.99.99, network order
  static constexpr uint32_t kNetmask = 0x0000FEA9;    // 169.254.0.0 as the netmask field
  static constexpr uint32_t kBroadcast = 0xFFFFFEA9;  // 169.254.255.255
  static constexpr int kMaxDriverSockets = 128;
  static constexpr uint32_t kMaxAdapters = 16;

  // A manager for "Zephra I\Adapter <n>": opens adapter n with its rings configured.
  explicit CMPManager(const char* adapterName);
  ~CMPManager() override;

  // "Zephra I\Adapter 0".."n-1" for the first adapters that open. Returns 1.
  static int GetAdaptersList(std::vector<std::string>* list);

  uint8_t OpenSS(uint16_t port, bool blocking) override;
  int16_t SendSS(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                 const MacAddr* mac) override;
  uint16_t RecvSS(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port, MacAddr* mac) override;
  uint16_t RecvSSMessage(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port,
                         MacAddr* mac) override;
  int IsDataAvailable(uint8_t socket) override;
  int IsDataAvailableWithin(uint8_t socket, uint32_t timeoutMs) override;
  uint32_t IPBroadcastAddress() override { return kBroadcast; }
  MacAddr* ArpLookForIP(uint32_t ip) override;
  void CloseSS(uint8_t socket) override;
  void GetMacAddress(MacAddr*) override {}
  int GetNICType() override { return 0; }
  int ConfigChannel(int, uint8_t, uint32_t, uint16_t, CDeviceRegisterAccess*) override { return 1; }
  int StartGrab(int, uint16_t) override { return 0; }
  int StopGrab(int, uint16_t) override { return 0; }
  int GetImageInfo(int, uint16_t, unsigned, void*, int) override { return 0; }
  int GetStats(int channel, uint16_t port, void* stats) override;
  int UnlockImage(int) override { return 0; }
  int AllocateMemory(int, int, int, unsigned) override { return 0; }
  void FreeMemory() override {}
  unsigned long GetMemoryAllocation() override { return 0; }
  void SetMemoryAllocation(unsigned long) override {}
  void RaiseParallelBit(int) override {}
  void LowerParallelBit(int) override {}
  void ToggleParallelBit(int) override {}
  int SendRawPacket(const uint8_t*, uint16_t) override { return 0; }
  int GetIPAddress() override;
  uint16_t GetNextReqId(uint32_t deviceIp) override;
  std::unique_ptr<vexa::IStreamEngine> CreateStreamEngine(CImageStream* stream) override;

  ZPAPI_ADAPTER Adapter() const { return m_adapter; }
  const MacAddr& HostMac() const { return m_hostMac; }

 private:
  struct DriverSocket {
    ZPAPI_SOCKET* socket = nullptr;
    bool blocking = false;
  };
  DriverSocket Find(uint8_t socket);

  uint32_t m_number = 0;
  ZPAPI_ADAPTER m_adapter = nullptr;
  std::mutex m_socketLock;  // the table only; never held across a driver call
  std::map<uint8_t, DriverSocket> m_driverSockets;
  std::mutex m_arpAnswerLock;
  MacAddr m_arpAnswer{};
};
