// The adapter manager of an adapter the filter capture engine is bound to: GVCP
// control traffic through ordinary sockets, images through the engine's streams,
// one driver stream (and buffer table) per image stream.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "transport/SocketManager.h"

class VEXA_API CFilterManager : public CSocketManager {
 public:
  static constexpr const char* kNamePrefix = "Filter\\";
  static constexpr const char* kEnumerationContext = "Std. Win FilterDriver\\";

  // A manager for "Filter\<adapter description>"; valid when the engine runs on it.
  explicit CFilterManager(const char* adapterName);
  ~CFilterManager() override;

  // Appends "Filter\<description>" for every adapter with an enabled binding.
  // Returns the number of host adapters; 0 (list untouched) when the engine is not installed.
  static int GetAdaptersList(std::vector<std::string>* list);

  int GetIPAddress() override;
  void GetMacAddress(MacAddr* mac) override;
  int GetNICType() override { return 4; }
  uint16_t GetNextReqId(uint32_t deviceIp) override;
  int ConfigChannel(int channel, uint8_t socket, uint32_t deviceIp, uint16_t hostPort,
                    CDeviceRegisterAccess* access) override;
  int GetStats(int channel, uint16_t port, void* stats) override;
  // Older frame interface: the filter manager hands out slots 1 to 4 only.
  int LockImage(int* index) override;

  // Each image stream gets an engine of its own over a driver stream of the
  // filter engine, so several cameras on one adapter acquire at the same time.
  std::unique_ptr<vexa::IStreamEngine> CreateStreamEngine(CImageStream* stream) override;

  const MacAddr& HostMac() const { return m_hostMac; }
  bool IsLoopback() const { return m_loopback; }

 private:
  uint32_t m_configDeviceIp = 0;
  uint8_t m_configSocket = kNoSocket;
  bool m_loopback = false;
};
