// The adapter manager of an adapter the filter capture engine is bound to: GVCP
// control traffic through ordinary sockets, images through the engine's streams,
// one driver stream (and buffer table) per image stream.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "stream/ImageStream.h"
#include "transport/SocketManager.h"

namespace vexa {
class FilterStreamEngine;
}

class VEXA_API CFilterManager : public CSocketManager, public vexa::IStreamEngineFactory {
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

  // The acquisition operations of the manager itself act on one engine of its own;
  // image streams get one each (CreateStreamEngine).
  int AnnounceBuffer(void* buffer, unsigned long size, void* userPtr, uintptr_t* handle) override;
  int RevokeBuffer(uintptr_t handle, void** buffer, void** userPtr) override;
  int AllocAndAnnounceBuffer(unsigned long size, void* userPtr, void** buffer, uintptr_t* handle) override;
  int QueueBuffer(uintptr_t handle) override;
  int FlushQueue(_OldGenTL::ACQ_QUEUE_TYPE type) override;
  int GetStatus(_OldGenTL::ACQ_STATUS_CMD cmd, void* data, unsigned long* size) override;
  int GetBufferInfo(uintptr_t handle, _OldGenTL::BUF_INFO* info, unsigned long size) override;
  int StartAcquisition(CImageStream* stream, _OldGenTL::ACQ_START_FLAGS flags, uint64_t count) override;
  int StopAcquisition(_OldGenTL::ACQ_STOP_FLAGS flags) override;
  int WaitForBuffer(unsigned timeoutMs, _OldGenTL::ACQ_WAIT_FLAGS flags, _OldGenTL::ACQ_INFO* info,
                    void** buffer) override;

  std::unique_ptr<vexa::IStreamEngine> CreateStreamEngine(CImageStream* stream) override;

  const MacAddr& HostMac() const { return m_hostMac; }
  bool IsLoopback() const { return m_loopback; }

 private:
  std::unique_ptr<vexa::FilterStreamEngine> m_engine;
  uint32_t m_configDeviceIp = 0;
  uint8_t m_configSocket = kNoSocket;
  bool m_loopback = false;
};
