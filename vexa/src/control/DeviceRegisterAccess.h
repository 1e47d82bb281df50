// A device's control channel: its GVCP socket on the adapter manager, control of
// the device through the Control Channel Privilege register kept alive by a
// heartbeat thread, and register and memory access of any length split into GVCP
// commands. Every command of every device runs under one library-wide lock, one
// command (chunk) at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "control/GVCPCommands.h"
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
  // How long closing waits for the heartbeat thread to end (it then finishes alone).
  static constexpr uint32_t kHeartbeatJoinMs = 5000;

  // Opens the control socket, takes control of the device and creates the heartbeat
  // thread, which waits until ResumeHeartbeat. `nic` is not owned; IP in network order.
  CDeviceRegisterAccess(CNICManager* nic, uint32_t deviceIp, const char* deviceName, const MacAddr& deviceMac);
  // Releases control, ends the heartbeat and closes the socket. Waits at most
  // kHeartbeatJoinMs for the heartbeat thread (which writes the release); a thread
  // still busy then (a camera that stopped answering) is left to finish on its own:
  // its waits are cut, it shares what it uses, and it closes the socket when done.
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
  void SetHearBeatTO(unsigned periodMs) { m_channel->hbPeriod.store(periodMs); }
  unsigned GetHeartBeatPeriod() const { return m_channel->hbPeriod.load(); }
  void SetHeartBeatMngmtState(int state) { m_hbMgmtState.store(state); }
  int GetHeartBeatMngmtState() const { return m_hbMgmtState.load(); }
  // Heartbeat reads made so far (diagnostics).
  uint32_t GetHeartbeatCount() const { return m_channel->hbCount.load(); }
  // Heartbeat threads of the library not yet ended, those left to finish included.
  static int LiveHeartbeatThreads() { return s_liveHeartbeats.load(); }
  // Whether the camera answered the last transaction that waited for an answer (the
  // heartbeat's included): false once every attempt of one went unanswered, true
  // again with the next answer.
  bool IsAnswering() const { return m_channel->answering.load(); }
  void NoteAnswered(bool answered) { m_channel->answering.store(answered); }

  uint8_t GetSocket() const { return m_channel->socket; }
  uint32_t GetDeviceIP() const { return m_channel->deviceIp; }
  const MacAddr& GetDeviceMAC() const { return m_deviceMac; }
  const std::string& GetDeviceName() const { return m_channel->deviceName; }
  CNICManager* GetNIC() const { return m_channel->nic; }
  // Status of the privilege request made at construction (0: control was granted).
  uint16_t GetControlStatus() const { return m_controlStatus; }
  int AddRequest() { return m_requests++; }
  int GetQueueItr() const { return m_channel->queueItr.load(); }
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
  // What the heartbeat thread uses. The thread holds a share of it, so a thread left
  // to finish touches nothing freed; the last owner closes the socket.
  struct Channel : GvcpDeviceNotes {
    Channel(CNICManager* nic, uint32_t deviceIp);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    uint16_t ReadCCP(uint32_t* value);
    uint16_t WriteCCP(uint32_t value, uint8_t flag);

    CNICManager* const nic;  // a reference is held
    const uint32_t deviceIp;
    std::string deviceName;
    uint8_t socket = CNICManager::kNoSocket;
    // The device closes: no more beats, and a read in flight stops waiting.
    std::atomic<bool> stopping{false};
    // Closing stopped waiting for the thread: the release write stops waiting too.
    std::atomic<bool> abandoned{false};
    // Control was asked for: the thread writes the release when it ends.
    std::atomic<bool> release{false};
    vexa::platform::Semaphore hbSemaphore{0, 1};
    vexa::platform::Event resume{true, false};
    vexa::platform::Event finished{true, false};
    std::atomic<unsigned> hbPeriod{kDefaultHeartbeatPeriodMs};
    std::atomic<uint32_t> hbCount{0};
  };
  static void HeartbeatMain(std::shared_ptr<Channel> channel);
  void EndHeartbeat();

  static std::atomic<int> s_liveHeartbeats;

  int m_valid = 0;
  MacAddr m_deviceMac;
  // The socket, the adapter and the device's address and name live in the channel alone.
  std::shared_ptr<Channel> m_channel;
  std::thread m_thread;
  std::atomic<int> m_hbMgmtState{1};
  int m_requests = 0;
  uint16_t m_controlStatus = 0;
  double m_microcodeVersion = 0;
  double m_fpgaVersion = 0;
  Errors m_errors;
};
