// One stream channel of an opened camera: its configuration on the camera
// (destination, port, packet size, packet-size check) and the object through
// which every data-stream call reaches the acquisition engine.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/HandleBase.h"
#include "stream/OldGenTL.h"
#include "stream/StreamEngine.h"
#include "transport/NICManager.h"
#include "vexa/common/netframe.h"
#include "vexa/gentl.h"
#include "vexa/platform/sync.h"

class CDevice;
class CDeviceRegisterAccess;

class VEXA_API CImageStream : public CHandleBase {
 public:
  using MacAddr = vexa::common::_MAC_ADDR_TAG;
  // Channel x streams to 12221 + x, or the next port up that no other stream of
  // this process uses on the same adapter.
  static constexpr uint16_t kBaseHostPort = 12221;

  CImageStream(CDevice* device, int channelIndex);
  // Stops a running acquisition (every buffer goes back to the application).
  ~CImageStream() override;
  CImageStream(const CImageStream&) = delete;
  CImageStream& operator=(const CImageStream&) = delete;

  // Configuration; results are statuses in the carried form, 0 = success.
  int InitImageStream();
  bool IsControlled(uint32_t* destination);
  uint16_t SetStreamUdpPort();
  uint16_t SetStreamIPAddress(uint32_t ipNetworkOrder);
  uint16_t SetPacketSize(uint32_t value);
  uint16_t SetPacketDelay(uint32_t delay);
  uint16_t ReadPacketSize(uint32_t* size);
  uint16_t ReadHeartBeatRate(uint32_t* ms);
  uint16_t DiscoverMTU();
  uint32_t GetPacketSize() const { return m_packetSize; }

  int RegisterVideoSemaphore();
  vexa::platform::Semaphore* GetVideoSemaphore() const { return m_semaphore.get(); }
  int SetCallback(NIC_CALLBACK callback, void* context);
  void RemoveCallback();
  int LinkStateChanged() const;
  unsigned long GetAllocatedMemory() const;
  void SetAllocatedMemory(unsigned long bytes);
  int QueueBuffer(int index);

  // Data-stream operations (GC_ERROR results).
  int StreamAnnounceBuffer(void* buffer, unsigned long size, void* userPtr, uintptr_t* handle);
  int StreamAllocAndAnnounceBuffer(unsigned long size, void* userPtr, void** buffer, uintptr_t* handle);
  int StreamRevokeBuffer(uintptr_t handle, void** buffer, void** userPtr);
  int StreamQueueBuffer(uintptr_t handle);
  int StreamFlushQueue(_OldGenTL::ACQ_QUEUE_TYPE type);
  int StreamGetBufferInfo(uintptr_t handle, _OldGenTL::BUF_INFO* info, unsigned long* size);
  int StreamStartAcquisition(_OldGenTL::ACQ_START_FLAGS flags, uint64_t count);
  int StreamStopAcquisition(_OldGenTL::ACQ_STOP_FLAGS flags);
  int StreamWaitForBuffer(unsigned timeoutMs, _OldGenTL::ACQ_WAIT_FLAGS flags, _OldGenTL::ACQ_INFO* info,
                          void** buffer);
  int StreamGetStatus(_OldGenTL::ACQ_STATUS_CMD cmd, void* data, unsigned long* size);
  // See IStreamEngine::SetImageNotify.
  bool StreamSetImageNotify(int eventFd) { return Engine().SetImageNotify(eventFd); }

  // What the acquisition engines read of the stream.
  const std::string& GetName() const { return m_name; }
  int GetChannelIndex() const { return m_channel; }
  CDevice* GetDevice() const { return m_device; }
  CNICManager* GetNIC() const { return m_nic; }
  uint32_t GetHostIP() const { return m_hostIp; }
  uint32_t GetDeviceIP() const { return m_deviceIp; }
  const MacAddr& GetDeviceMAC() const { return m_deviceMac; }
  uint16_t GetHostPort() const { return m_hostPort; }
  uint32_t GetDestination() const { return m_destination; }  // SCDA at the last set-up, host order
  uint32_t GetTestPacketSize() const { return m_testPacketSize; }
  uint32_t GetMaxImageTime() const { return m_maxImageTime; }
  uint32_t GetMaxRetransTime() const { return m_maxRetransTime; }
  uint32_t GetRetransEnabled() const { return m_retransEnabled; }
  uint32_t GetWaitCount() const { return m_waitCount.load(); }

 private:
  uint16_t ReadReg(uint32_t address, uint32_t* hostValue);
  uint16_t WriteReg(uint32_t address, uint32_t hostValue);

  int m_channel = 0;
  std::string m_name;
  CDevice* m_device;
  CNICManager* m_nic = nullptr;
  CDeviceRegisterAccess* m_access = nullptr;
  uint32_t m_hostIp = 0;
  uint32_t m_deviceIp = 0;
  MacAddr m_deviceMac{};
  uint16_t m_hostPort = kBaseHostPort;
  uint32_t m_packetSize = 0;
  uint32_t m_testPacketSize = 0;
  uint32_t m_destination = 0;        // SCDA as read at the last set-up, host order
  std::string m_packetCheckFailure;  // why the last packet-size check failed, for the error record
  void DescribePacketCheckFailure(uint32_t packetSize);
  uint32_t m_maxImageTime = 0;
  uint32_t m_maxRetransTime = 0;
  uint32_t m_retransEnabled = 0;
  std::unique_ptr<vexa::platform::Semaphore> m_semaphore;
  NIC_CALLBACK m_callback = nullptr;
  void* m_callbackContext = nullptr;
  // The event thread waits while the application starts and stops.
  std::atomic<uint32_t> m_waitCount{0};
  std::atomic<int64_t> m_lastWait{0};
  std::atomic<uint64_t> m_waitInterval{0};
  int m_multicastSocket = -1;
  bool m_portClaimed = false;
  // This stream's engine from its manager, made at construction (never null);
  // entered in the manager's list of stream engines for its whole life.
  std::unique_ptr<vexa::IStreamEngine> m_engine;
  vexa::IStreamEngine& Engine() { return *m_engine; }
};
