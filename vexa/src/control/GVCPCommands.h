// GVCP command objects. Building one performs the whole exchange: the arguments are
// checked, the packet composed and sent through an adapter manager's socket, the
// acknowledge awaited, checked and retried, and the outcome left in the object.
// Statuses are carried in the library's form: the 16-bit number the two wire bytes
// form when read little-endian (NO_MSG 0x800B is 0x0B80; 0 is success).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/NICManager.h"
#include "vexa/common/gvcp.h"

// What the commands run for one device note about it. Shared by the device's register
// access and its heartbeat thread, so it outlives a heartbeat left to finish on its own.
struct GvcpDeviceNotes {
  // Commands run so far (each counts when it is destroyed).
  std::atomic<int> queueItr{0};
  // Whether the camera answered the last command that waited for an answer.
  std::atomic<bool> answering{true};
};

class GVCP_CMD {
 public:
  using MacAddr = vexa::common::_MAC_ADDR_TAG;
  // Largest command or acknowledge: 8 + 135 * 4 bytes.
  static constexpr size_t kBufferSize = 548;
  // Least time between two attempts of one command.
  static constexpr uint32_t kMinAttemptIntervalMs = 20;

  virtual ~GVCP_CMD();
  GVCP_CMD(const GVCP_CMD&) = delete;
  GVCP_CMD& operator=(const GVCP_CMD&) = delete;

  // Outcome, carried form.
  uint16_t GetStatus() const { return m_status; }
  // The request id this command sent, and the ack_id of the last acknowledge examined.
  uint16_t GetReqId() const { return m_reqId; }
  uint16_t GetAckId() const { return m_ackId; }
  uint8_t GetSocket() const { return m_socket; }
  // The command as composed (header and payload).
  const uint8_t* GetCommand() const { return m_cmd; }
  size_t GetCommandLength() const { return vexa::common::GVCP_HEADER_SIZE + m_payloadLength; }

  // The request id most recently chosen by any command of the library.
  static uint16_t CurrentRequestId();
  // The 15-bit pseudo-random generator behind request ids and control ports.
  static void SeedRandom(uint32_t seed);
  static int Random15();

  // While one lives on a thread, the commands that thread runs stop waiting for an
  // acknowledge soon after `*flag` is set: their status stays NO_MSG and the camera is
  // not judged by them. A closing device cuts its heartbeat's read short this way.
  class AbortWaitsWhen {
   public:
    explicit AbortWaitsWhen(const std::atomic<bool>* flag);
    ~AbortWaitsWhen();
    AbortWaitsWhen(const AbortWaitsWhen&) = delete;
    AbortWaitsWhen& operator=(const AbortWaitsWhen&) = delete;

   private:
    const std::atomic<bool>* m_previous;
  };

 protected:
  enum class Outcome { kDone, kNextAttempt };

  GVCP_CMD(CNICManager* nic, uint8_t socket, GvcpDeviceNotes* device);
  // From the adapter manager when it runs for a device, else pseudo-random (1..32768).
  void ChooseRequestId(uint32_t deviceIp);
  void ComposeHeader(uint8_t flag, uint16_t command);
  // Takes the length of the command a common/ builder wrote into m_cmd.
  void Built(size_t commandLength);
  // READREG / WRITEREG payload (`values` null for a read; `haveBuffer`: the caller's
  // value array exists); false with the status set.
  bool PlaceRegisters(const uint32_t* addresses, const uint32_t* values, bool haveBuffer, int count, int maxCount);
  void Send(uint32_t ip, const MacAddr* mac);
  // Receives one datagram into the acknowledge buffer; returns the bytes delivered.
  uint16_t ReceiveAck(uint32_t* ip, uint16_t* port);
  // Waits up to one communication time-out for a datagram on the socket; false when
  // none came or the thread's abort flag was set (then m_aborted).
  bool WaitForData();
  // The attempt loop of register and memory commands. `readerRules` selects the
  // rules of reads (they keep draining the socket on strangers and stale answers).
  template <class Evaluate>
  void Transact(uint32_t deviceIp, const char* what, bool readerRules, Evaluate evaluate);
  // Writes the event-log entry of a failed command.
  void ReportFailure(uint32_t eventId, uint32_t address) const;

  CNICManager* m_nic;
  uint8_t m_socket;
  uint8_t m_cmd[kBufferSize] = {};
  // Four bytes beyond the largest acknowledge, so that a longer datagram is noticed.
  uint8_t m_ack[kBufferSize + 4] = {};
  uint16_t m_payloadLength = 0;
  uint16_t m_ackId = 0;
  uint16_t m_status;
  uint16_t m_reqId = 0;
  uint8_t m_flag = 0;
  bool m_aborted = false;
  GvcpDeviceNotes* m_device;
};

// READREG: `count` (1..135) registers at host-order addresses; values arrive in network order.
class CReadReg : public GVCP_CMD {
 public:
  CReadReg(CNICManager* nic, uint8_t socket, uint32_t deviceIp, const uint32_t* addresses, uint32_t* values,
           GvcpDeviceNotes* device, int count, uint8_t flag);
  ~CReadReg() override;
  // Number of registers the device returned.
  int GetCount() const { return m_count; }

 private:
  int m_count = 0;
};

// WRITEREG: `count` (1..67) pairs; values are sent as given (network order).
class CWriteReg : public GVCP_CMD {
 public:
  CWriteReg(CNICManager* nic, uint8_t socket, uint32_t deviceIp, const uint32_t* addresses, const uint32_t* values,
            GvcpDeviceNotes* device, int count, uint8_t flag);
  ~CWriteReg() override;
  // The index the device returned.
  uint32_t GetIndex() const { return m_index; }

 private:
  uint32_t m_index = 0;
};

// READMEM: `words` (1..132) 32-bit words from a host-order start address; data as on the wire.
class CReadMem : public GVCP_CMD {
 public:
  CReadMem(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint32_t address, void* data, GvcpDeviceNotes* device,
           int words);
  ~CReadMem() override;
  // Data bytes in the acknowledge.
  int GetDataLength() const { return m_dataLength; }

 private:
  int m_dataLength = 0;
};

// WRITEMEM: `words` (1..132) 32-bit words to a host-order start address.
class CWriteMem : public GVCP_CMD {
 public:
  CWriteMem(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint32_t address, const void* data,
            GvcpDeviceNotes* device, int words);
  ~CWriteMem() override;
  uint32_t GetIndex() const { return m_index; }

 private:
  uint32_t m_index = 0;
};

// PACKETRESEND: sent once, no acknowledge.
class CResend : public GVCP_CMD {
 public:
  CResend(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint16_t channel, uint16_t blockId,
          uint32_t lastPacketId, uint32_t firstPacketId, GvcpDeviceNotes* device);
  ~CResend() override;

 protected:
  // Composes the packet without sending it.
  CResend(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint16_t channel, uint16_t blockId,
          uint32_t lastPacketId, uint32_t firstPacketId, GvcpDeviceNotes* device, bool send);
};

// The PACKETRESEND of CResend built into a complete Ethernet frame held by the object.
class CResendMEM : public CResend {
 public:
  static constexpr size_t kFrameCapacity = 4096;
  CResendMEM(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint16_t channel, uint16_t blockId,
             uint32_t lastPacketId, uint32_t firstPacketId, GvcpDeviceNotes* device);
  ~CResendMEM() override;
  const uint8_t* GetFrame() const { return m_frame; }
  uint16_t GetFrameLength() const { return m_frameLength; }

 private:
  uint8_t m_frame[kFrameCapacity] = {};
  uint16_t m_frameLength = 0;
};

// DISCOVERY: to one address, or (target 0) to the adapter's subnet-directed
// broadcast, the limited broadcast 255.255.255.255 and any further addresses given;
// collects answers until the socket stays silent for 1100 ms. Answers are merged by
// MAC: a device keeps the place of its first answer and takes the record and source
// address of its latest one (its current address). Answers with an error status are
// not devices; the list stops at kMaxDevices.
class CDiscovery : public GVCP_CMD {
 public:
  static constexpr uint32_t kCollectTimeoutMs = 1100;
  // Upper bound of datagrams examined, so that a chattering peer cannot hold discovery open.
  static constexpr int kMaxDatagrams = 4096;
  // Upper bound of devices listed per adapter.
  static constexpr int kMaxDevices = 256;
  static constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

  CDiscovery(CNICManager* nic, uint8_t socket, uint32_t targetIp, const std::vector<uint32_t>& alsoAsk = {});
  ~CDiscovery() override;

  // Number of devices found (in order of their first answer).
  int GetNumDevices() const { return static_cast<int>(m_macs.size()); }
  const vexa::common::DISCOVERY_ACK& GetAck(int i) const { return m_acks[static_cast<size_t>(i)]; }
  const MacAddr& GetMac(int i) const { return m_macs[static_cast<size_t>(i)]; }
  // Source address (network order) of answer i.
  uint32_t GetSourceIP(int i) const { return m_sourceIps[static_cast<size_t>(i)]; }
  // Datagrams taken from the socket, answers or not.
  int GetDatagramCount() const { return m_datagrams; }
  // Valid answers taken, repeated ones included.
  int GetAnswerCount() const { return m_answers; }

 private:
  void Take(const vexa::common::DISCOVERY_ACK& record, uint32_t sourceIp);

  std::vector<vexa::common::DISCOVERY_ACK> m_acks;
  std::vector<MacAddr> m_macs;
  std::vector<uint32_t> m_sourceIps;
  int m_datagrams = 0;
  int m_answers = 0;
  bool m_capped = false;
};
