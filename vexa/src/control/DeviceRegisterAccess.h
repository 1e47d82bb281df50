// A device's control channel: its GVCP socket on the adapter manager, control of
// the device through the Control Channel Privilege register kept alive by a
// heartbeat thread, and register and memory access of any length split into GVCP
// commands. Every command of every device runs under one library-wide lock, one
// command (chunk) at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "transport/NICManager.h"
#include "vexa/common/bootstrap.h"
#include "vexa/errors.h"
#include "vexa/platform/sync.h"

class VEXA_API CDeviceRegisterAccess {
 public:
  using MacAddr = vexa::common::_MAC_ADDR_TAG;

  // Bootstrap registers used here.
  static constexpr uint32_t kRegHeartbeatTimeout = vexa::common::GEV_REG_HEARTBEAT_TIMEOUT;
  static constexpr uint32_t kRegCCP = vexa::common::GEV_REG_CCP;
  // CCP values: control access, the fallback request, release.
  static constexpr uint32_t kCcpControl = 2;
  static constexpr uint32_t kCcpFallback = 4;
  static constexpr uint32_t kCcpRelease = 0;
  static constexpr uint32_t kDefaultHeartbeatPeriodMs = 2000;
  // Chunk sizes: every command fits one GVCP packet.
  static constexpr int kReadRegChunk = 120;
  static constexpr int kWriteRegChunk = 60;
  static constexpr int kMemChunkWords = 132;
  static constexpr int kPortTries = 1024;

  // Opens the control socket, takes control of the device and creates the heartbeat
  // thread, which waits until ResumeHeartbeat. `nic` is not owned; IP in network order.
  CDeviceRegisterAccess(CNICManager* nic, uint32_t deviceIp, const char* deviceName, const MacAddr& deviceMac);
  // Releases control, ends the heartbeat and closes the socket.
  ~CDeviceRegisterAccess();
  CDeviceRegisterAccess(const CDeviceRegisterAccess&) = delete;
  CDeviceRegisterAccess& operator=(const CDeviceRegisterAccess&) = delete;

  int IsValid() const { return m_valid; }

  // Results are statuses in the carried form; 0 is success. Addresses are host-order
  // numbers; register values are in network order both ways; memory data are bytes
  // as on the wire. `count` returns how much was done.
  uint16_t ReadRegisters(uint32_t* values, const uint32_t* addresses, int* count);
  uint16_t WriteRegisters(const uint32_t* values, const uint32_t* addresses, int* count);
  uint16_t ReadMem(void* data, uint32_t address, int* count);
  uint16_t WriteMem(const void* data, uint32_t address, int* count);
  // The privilege register, value in host order.
  uint16_t ReadCCP(uint32_t* value);
  uint16_t WriteCCP(uint32_t value);
  // Asks for packets [packetId, packetId + packetCount] of a block again, on stream channel 0.
  int SendRetransmit(CNICManager* nic, uint16_t blockId, uint32_t packetId, uint32_t packetCount);
  int MakeErrors(CNICManager*, int) { return 1; }

  // Starts the heartbeat thread (created waiting). Returns false when there is none.
  bool ResumeHeartbeat();
  // Non-null while the heartbeat thread exists.
  const std::thread* GetHbThread() const { return m_thread.joinable() ? &m_thread : nullptr; }
  void SetHearBeatTO(unsigned periodMs) { m_hbPeriod.store(periodMs); }
  unsigned GetHeartBeatPeriod() const { return m_hbPeriod.load(); }
  void SetHeartBeatMngmtState(int state) { m_hbMgmtState.store(state); }
  int GetHeartBeatMngmtState() const { return m_hbMgmtState.load(); }
  // Heartbeat reads made so far (diagnostics).
  uint32_t GetHeartbeatCount() const { return m_hbCount.load(); }
  // Whether the camera answered the last transaction that waited for an answer (the
  // heartbeat's included): false once every attempt of one went unanswered, true
  // again with the next answer.
  bool IsAnswering() const { return m_answering.load(); }
  void NoteAnswered(bool answered) { m_answering.store(answered); }

  uint8_t GetSocket() const { return m_socket; }
  uint32_t GetDeviceIP() const { return m_deviceIp; }
  const MacAddr& GetDeviceMAC() const { return m_deviceMac; }
  const std::string& GetDeviceName() const { return m_deviceName; }
  CNICManager* GetNIC() const { return m_nic; }
  // Status of the privilege request made at construction (0: control was granted).
  uint16_t GetControlStatus() const { return m_controlStatus; }
  int AddRequest() { return m_requests++; }
  int GetQueueItr() const { return m_queueItr.load(); }
  // Called when a command that ran for this device is destroyed.
  void IncQueueItr() { ++m_queueItr; }
  double GetMicrocodeVersion() const { return m_microcodeVersion; }
  void SetMicrocodeVersion(double v) { m_microcodeVersion = v; }
  double GetFPGAVersion() const { return m_fpgaVersion; }
  void SetFPGAVersion(double v) { m_fpgaVersion = v; }
  // The device's status texts.
  Errors& GetErrors() { return m_errors; }

  // Library-wide: the lock held around every command, live objects, last control port (host order).
  static vexa::platform::CriticalSection m_hbCS;
  static std::atomic<int> m_ref;
  static std::atomic<uint16_t> m_port;

 private:
  void HeartbeatMain();

  int m_valid = 0;
  CNICManager* m_nic;
  std::string m_deviceName;
  MacAddr m_deviceMac;
  uint32_t m_deviceIp;
  vexa::platform::Semaphore m_hbSemaphore{0, 1};
  vexa::platform::Event m_resume{true, false};
  std::thread m_thread;
  std::atomic<int> m_running{0};
  std::atomic<int> m_hbMgmtState{1};
  std::atomic<unsigned> m_hbPeriod{kDefaultHeartbeatPeriodMs};
  std::atomic<uint32_t> m_hbCount{0};
  std::atomic<bool> m_answering{true};
  int m_requests = 0;
  std::atomic<int> m_queueItr{0};
  uint8_t m_socket = CNICManager::kNoSocket;
  uint16_t m_controlStatus = 0;
  double m_microcodeVersion = 0;
  double m_fpgaVersion = 0;
  Errors m_errors;
};
