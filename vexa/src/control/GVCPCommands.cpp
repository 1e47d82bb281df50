// GVCP transactions: request ids, the attempt loop with its acknowledge checks,
// and the evaluation of each command's acknowledge.
#include "control/GVCPCommands.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ErrorLog.h"
#include "control/CommSettings.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/netframe.h"
#include "vexa/platform/clock.h"
#include "vexa/platform/debug.h"

namespace vc = vexa::common;
using vexa::platform::GetTickCount;

namespace {

std::atomic<uint16_t> g_currentReqId{0};
std::atomic<uint32_t> g_randomState{1};
// The abort flag of the commands this thread runs (AbortWaitsWhen).
thread_local const std::atomic<bool>* t_abortWaits = nullptr;
// How often an abortable wait looks at its flag.
constexpr uint32_t kAbortSliceMs = 20;

// An acknowledge is exactly its header and the payload its length field announces,
// except that a dedicated-NIC socket also hands over the Ethernet padding of a short
// frame (up to the 18 payload bytes of a 60-byte frame): that much is not "oversized".
bool AckLengthFits(size_t received, uint16_t length) {
  const size_t exact = vc::GVCP_HEADER_SIZE + length;
  return received == exact || (received > exact && received <= vc::ETH_MIN_FRAME - vc::UDP_FRAME_HEADER_SIZE);
}

constexpr uint16_t kGvcpPortNet = vc::HostToNet16(vc::GVCP_PORT);

void Debug(const char* format, int attempt) {
  char line[128];
  std::snprintf(line, sizeof line, format, attempt);
  vexa::platform::OutputDebugString(line);
}

// 127.0.0.0/8, address in network order.
bool IsLoopback(uint32_t ip) { return (vc::NetToHost32(ip) >> 24) == 127; }

uint32_t Remaining(uint32_t deadline) {
  int32_t left = static_cast<int32_t>(deadline - GetTickCount());
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// The debugger texts of one kind of command.
struct Texts {
  const char* noAnswer;
  const char* wrongSource;
};
Texts TextsFor(const char* what) {
  if (std::strcmp(what, "read reg") == 0)
    return {"QRXVEXATO: No answer for read reg attempt %d\n", "QRXVEXATO: Incorrect socket for read reg attempt %d\n"};
  if (std::strcmp(what, "write reg") == 0)
    return {"QRXVEXATO: No answer for write reg attempt %d\n",
            "QRXVEXATO: Incorrect socket for write reg attempt %d\n"};
  if (std::strcmp(what, "read mem") == 0)
    return {"QRXVEXATO: No answer for read mem attempt %d\n", "QRXVEXATO: Incorrect socket for read mem attempt %d\n"};
  return {"QRXVEXATO: No answer for write mem attempt %d\n", "QRXVEXATO: Incorrect socket for write mem attempt %d\n"};
}

}  // namespace

// ---- Request ids ----

uint16_t GVCP_CMD::CurrentRequestId() { return g_currentReqId.load(); }

void GVCP_CMD::SeedRandom(uint32_t seed) { g_randomState.store(seed); }

int GVCP_CMD::Random15() {
  uint32_t state = g_randomState.load();
  uint32_t next;
  do {
    next = state * 214013u + 2531011u;
  } while (!g_randomState.compare_exchange_weak(state, next));
  return static_cast<int>((next >> 16) & 0x7FFF);
}

GVCP_CMD::AbortWaitsWhen::AbortWaitsWhen(const std::atomic<bool>* flag) : m_previous(t_abortWaits) {
  t_abortWaits = flag;
}

GVCP_CMD::AbortWaitsWhen::~AbortWaitsWhen() { t_abortWaits = m_previous; }

GVCP_CMD::GVCP_CMD(CNICManager* nic, uint8_t socket, GvcpDeviceNotes* device)
    : m_nic(nic), m_socket(socket), m_status(vc::GEV_CARRIED_NO_MSG), m_device(device) {}

GVCP_CMD::~GVCP_CMD() {
  if (m_device) ++m_device->queueItr;
}

void GVCP_CMD::ChooseRequestId(uint32_t deviceIp) {
  uint16_t id = 0;
  if (m_device && m_nic) id = m_nic->GetNextReqId(deviceIp);
  if (id == 0) id = static_cast<uint16_t>(Random15() % 65535 + 1);
  m_reqId = id;
  g_currentReqId.store(id);
}

void GVCP_CMD::ComposeHeader(uint8_t flag, uint16_t command) {
  m_flag = flag;
  Built(vc::BuildGvcpCommand(m_cmd, sizeof m_cmd, flag, command, m_reqId, nullptr, 0));
}

void GVCP_CMD::Built(size_t commandLength) {
  m_payloadLength =
      static_cast<uint16_t>(commandLength > vc::GVCP_HEADER_SIZE ? commandLength - vc::GVCP_HEADER_SIZE : 0);
}

void GVCP_CMD::Send(uint32_t ip, const MacAddr* mac) {
  m_nic->SendSS(m_socket, m_cmd, static_cast<uint16_t>(GetCommandLength()), ip, kGvcpPortNet, mac);
}

uint16_t GVCP_CMD::ReceiveAck(uint32_t* ip, uint16_t* port) {
  std::memset(m_ack, 0, vc::GVCP_HEADER_SIZE);
  uint16_t length = sizeof m_ack;
  *ip = 0;
  *port = 0;
  if (m_nic->RecvSS(m_socket, m_ack, &length, ip, port, nullptr) == 0) return 0;
  return length;
}

bool GVCP_CMD::WaitForData() {
  const std::atomic<bool>* abort = t_abortWaits;
  if (!abort) return m_nic->IsDataAvailable(m_socket) != 0;
  const uint32_t timeout = vexa::CommTimeoutMs();
  const uint32_t start = GetTickCount();
  for (;;) {
    if (abort->load()) {
      m_aborted = true;
      return false;
    }
    const uint32_t spent = GetTickCount() - start;
    if (spent >= timeout) return false;
    if (m_nic->IsDataAvailableWithin(m_socket, std::min(kAbortSliceMs, timeout - spent))) return true;
  }
}

void GVCP_CMD::ReportFailure(uint32_t eventId, uint32_t address) const {
  // A wait given up on purpose says nothing about the camera.
  if (m_aborted) return;
  char addressText[16];
  char statusText[16];
  std::snprintf(addressText, sizeof addressText, "0x%08X", address);
  std::snprintf(statusText, sizeof statusText, "0x%04X", vc::GevStatusFromCarried(m_status));
  vexa::ReportEvent(eventId, {addressText, statusText});
}

// Attempts while the attempt number is below the retry count. Each attempt sends
// the same packet and waits for its acknowledge; an attempt ends at the latest one
// communication time-out after its last wait began, however many strangers or
// stale answers arrive meanwhile.
template <class Evaluate>
void GVCP_CMD::Transact(uint32_t deviceIp, const char* what, bool readerRules, Evaluate evaluate) {
  const Texts texts = TextsFor(what);
  const uint32_t retries = vexa::RetryRegister();
  // Tells the device whether its camera answered, however the attempts end.
  struct AnswerNote {
    GVCP_CMD* cmd;
    bool sent = false;
    ~AnswerNote() {
      if (sent && !cmd->m_aborted && cmd->m_device && cmd->m_flag == vc::GVCP_FLAG_ACK_REQUIRED)
        cmd->m_device->answering.store(cmd->m_status != vc::GEV_CARRIED_NO_MSG);
    }
  } note{this};
  uint32_t lastSend = 0;
  for (uint32_t attempt = 0; attempt < retries; ++attempt) {
    const int n = static_cast<int>(attempt);
    // Attempts that end at once (a refused port, a stream of strangers) must not
    // turn a large retry count into a flood.
    if (attempt > 0) {
      const uint32_t since = GetTickCount() - lastSend;
      if (since < kMinAttemptIntervalMs) vexa::platform::Sleep(kMinAttemptIntervalMs - since);
    }
    lastSend = GetTickCount();
    note.sent = true;
    Send(deviceIp, m_nic->ArpLookForIP(deviceIp));
    if (m_flag != vc::GVCP_FLAG_ACK_REQUIRED) return;
    const uint32_t deadline = GetTickCount() + vexa::CommTimeoutMs();
    bool first = true;
    for (;;) {
      if ((!first && Remaining(deadline) == 0) || !WaitForData()) {
        if (m_aborted) return;
        Debug(texts.noAnswer, n);
        break;
      }
      first = false;
      uint32_t srcIp;
      uint16_t srcPort;
      uint16_t received = ReceiveAck(&srcIp, &srcPort);
      if (srcIp != deviceIp || srcPort != kGvcpPortNet) {
        Debug(texts.wrongSource, n);
        if (readerRules) continue;
        break;
      }
      // Too short to carry an ack_id: not an answer to anything.
      if (received < vc::GVCP_HEADER_SIZE) {
        if (readerRules) continue;
        break;
      }
      m_ackId = vc::LoadBE16(m_ack + 6);
      if (m_ackId != m_reqId) {
        if (!readerRules) {
          m_status = vc::GEV_CARRIED_MSG_MISMATCH;
          break;
        }
        // An older answer (a late one to an earlier request) is dropped quietly.
        if (static_cast<int16_t>(m_ackId) >= static_cast<int16_t>(m_reqId)) m_status = vc::GEV_CARRIED_MSG_MISMATCH;
        continue;
      }
      // The acknowledge must be exactly its header and the payload its length field
      // announces: a truncated or oversized datagram is not trusted.
      vc::GvcpAckView ack;
      if (received > kBufferSize || vc::ParseGvcpAck(m_ack, received, &ack) != vc::ParseStatus::kOk ||
          !AckLengthFits(received, ack.length)) {
        m_status = vc::GEV_CARRIED_ERROR;
        return;
      }
      if (evaluate(ack) == Outcome::kDone) return;
      break;
    }
  }
}

// Checks the count and places the big-endian addresses (and, for writes, the
// values as given) into the payload, stopping at the first unaligned address.
bool GVCP_CMD::PlaceRegisters(const uint32_t* addresses, const uint32_t* values, bool haveBuffer, int count,
                              int maxCount) {
  if (count < 1 || count > maxCount || !addresses || !haveBuffer) {
    m_status = vc::GEV_CARRIED_INVALID_PARAMETER;
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (addresses[i] % 4) {
      m_status = vc::GEV_CARRIED_BAD_ALIGNMENT;
      return false;
    }
  }
  const auto n = static_cast<size_t>(count);
  if (!values) {
    Built(vc::BuildReadRegCmd(m_cmd, sizeof m_cmd, m_reqId, addresses, n, m_flag));
    return true;
  }
  uint32_t hostValues[vc::GVCP_MAX_WRITEREG];  // the builder takes host order; ours arrive as on the wire
  for (size_t i = 0; i < n; ++i) hostValues[i] = vc::NetToHost32(values[i]);
  Built(vc::BuildWriteRegCmd(m_cmd, sizeof m_cmd, m_reqId, addresses, hostValues, n, m_flag));
  return true;
}

// ---- READREG ----

CReadReg::CReadReg(CNICManager* nic, uint8_t socket, uint32_t deviceIp, const uint32_t* addresses, uint32_t* values,
                   GvcpDeviceNotes* device, int count, uint8_t flag)
    : GVCP_CMD(nic, socket, device) {
  ChooseRequestId(deviceIp);
  ComposeHeader(flag, vc::GVCP_READREG_CMD);
  if (PlaceRegisters(addresses, nullptr, values != nullptr, count, static_cast<int>(vc::GVCP_MAX_READREG))) {
    Transact(deviceIp, "read reg", true, [&](const vc::GvcpAckView& ack) {
      uint32_t host[vc::GVCP_MAX_READREG];
      size_t n = 0;
      // A refusal carries the values of the registers read before the refused one,
      // never all of them; the device's status says why, and the caller is told.
      if (ack.status != vc::GEV_STATUS_SUCCESS && ack.answer == vc::GVCP_READREG_ACK && ack.length % 4 == 0 &&
          ack.length / 4 < static_cast<size_t>(count)) {
        std::memcpy(values, ack.payload, ack.length);
        m_count = static_cast<int>(ack.length / 4);
        m_status = vc::GevStatusToCarried(ack.status);
        return Outcome::kDone;
      }
      if (ack.status != vc::GEV_STATUS_SUCCESS ||
          vc::ParseReadRegAck(ack, static_cast<size_t>(count), host, &n) != vc::ParseStatus::kOk) {
        m_status = vc::GEV_CARRIED_ERROR;
        return Outcome::kDone;
      }
      std::memcpy(values, ack.payload, 4 * n);
      m_count = static_cast<int>(n);
      m_status = vc::GEV_CARRIED_SUCCESS;
      return Outcome::kDone;
    });
  }
  if (m_status != vc::GEV_CARRIED_SUCCESS)
    ReportFailure(vexa::kEvReadRegError, addresses && count > 0 ? addresses[0] : 0);
}

CReadReg::~CReadReg() = default;

// ---- WRITEREG ----

CWriteReg::CWriteReg(CNICManager* nic, uint8_t socket, uint32_t deviceIp, const uint32_t* addresses,
                     const uint32_t* values, GvcpDeviceNotes* device, int count, uint8_t flag)
    : GVCP_CMD(nic, socket, device) {
  ChooseRequestId(deviceIp);
  ComposeHeader(flag, vc::GVCP_WRITEREG_CMD);
  if (PlaceRegisters(addresses, values, values != nullptr, count, static_cast<int>(vc::GVCP_MAX_WRITEREG))) {
    Transact(deviceIp, "write reg", false, [&](const vc::GvcpAckView& ack) {
      uint32_t index = 0;
      if (vc::ParseIndexAck(ack, vc::GVCP_WRITEREG_ACK, &index) != vc::ParseStatus::kOk) {
        m_status = vc::GEV_CARRIED_ERROR;
        return Outcome::kDone;
      }
      m_index = index;
      m_status = vc::GevStatusToCarried(ack.status);
      bool indexOk = ack.status == vc::GEV_STATUS_SUCCESS
                         ? index == static_cast<uint32_t>(count)
                         : static_cast<int32_t>(index) >= 0 && index < static_cast<uint32_t>(count);
      if (!indexOk) m_status = vc::GEV_CARRIED_ERROR;
      return Outcome::kDone;
    });
  }
  if (m_status != vc::GEV_CARRIED_SUCCESS)
    ReportFailure(vexa::kEvWriteRegError, addresses && count > 0 ? addresses[0] : 0);
}

CWriteReg::~CWriteReg() = default;

// Arguments of a memory command: a count of whole words that fits one packet,
// data to read into or write from, an aligned address. 0 when they pass, else
// the status to report.
static uint16_t MemArgumentsStatus(int words, const void* data, uint32_t address) {
  if (words < 1 || 4 * words > static_cast<int>(vc::GVCP_MAX_MEM_BYTES) || !data)
    return vc::GEV_CARRIED_INVALID_PARAMETER;
  if (address % 4) return vc::GEV_CARRIED_BAD_ALIGNMENT;
  return 0;
}

// ---- READMEM ----

CReadMem::CReadMem(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint32_t address, void* data,
                   GvcpDeviceNotes* device, int words)
    : GVCP_CMD(nic, socket, device) {
  ChooseRequestId(deviceIp);
  ComposeHeader(vc::GVCP_FLAG_ACK_REQUIRED, vc::GVCP_READMEM_CMD);
  const int bytes = 4 * words;
  if (uint16_t bad = MemArgumentsStatus(words, data, address)) {
    m_status = bad;
  } else {
    Built(vc::BuildReadMemCmd(m_cmd, sizeof m_cmd, m_reqId, address, static_cast<size_t>(bytes)));
    Transact(deviceIp, "read mem", true, [&](const vc::GvcpAckView& ack) {
      if (ack.answer != vc::GVCP_READMEM_ACK) {
        m_status = vc::GEV_CARRIED_ERROR;
        return Outcome::kDone;
      }
      m_status = vc::GevStatusToCarried(ack.status);
      if (ack.status != vc::GEV_STATUS_SUCCESS) {
        if (ack.length != 0) m_status = vc::GEV_CARRIED_ERROR;
        return Outcome::kDone;
      }
      vc::ReadMemAckView mem;
      if (vc::ParseReadMemAck(ack, &mem) != vc::ParseStatus::kOk) {
        m_status = vc::GEV_CARRIED_ERROR;
        return Outcome::kDone;
      }
      m_dataLength = static_cast<int>(mem.data_len);
      if (mem.data_len != static_cast<size_t>(bytes) || mem.address != address) {
        m_status = vc::GEV_CARRIED_ERROR;
        return Outcome::kDone;
      }
      std::memcpy(data, mem.data, mem.data_len);
      return Outcome::kDone;
    });
  }
  if (m_status != vc::GEV_CARRIED_SUCCESS) ReportFailure(vexa::kEvReadMemError, address);
}

CReadMem::~CReadMem() = default;

// ---- WRITEMEM ----

CWriteMem::CWriteMem(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint32_t address, const void* data,
                     GvcpDeviceNotes* device, int words)
    : GVCP_CMD(nic, socket, device) {
  ChooseRequestId(deviceIp);
  ComposeHeader(vc::GVCP_FLAG_ACK_REQUIRED, vc::GVCP_WRITEMEM_CMD);
  const int bytes = 4 * words;
  if (uint16_t bad = MemArgumentsStatus(words, data, address)) {
    m_status = bad;
  } else {
    Built(vc::BuildWriteMemCmd(m_cmd, sizeof m_cmd, m_reqId, address, static_cast<const uint8_t*>(data),
                               static_cast<size_t>(bytes)));
    Transact(deviceIp, "write mem", false, [&](const vc::GvcpAckView& ack) {
      uint32_t index = 0;
      vc::ParseStatus parsed = vc::ParseIndexAck(ack, vc::GVCP_WRITEMEM_ACK, &index);
      if (parsed == vc::ParseStatus::kBadCode) {
        // A wrong answer code: the command is sent again.
        m_status = vc::GEV_CARRIED_ERROR;
        return Outcome::kNextAttempt;
      }
      if (parsed != vc::ParseStatus::kOk) {
        m_status = vc::GEV_CARRIED_ERROR;
        return Outcome::kDone;
      }
      m_index = index;
      m_status = vc::GevStatusToCarried(ack.status);
      const uint32_t last = address + 4u * static_cast<uint32_t>(words - 1);
      if (ack.status != vc::GEV_STATUS_SUCCESS && (index < address || index > last)) m_status = vc::GEV_CARRIED_ERROR;
      return Outcome::kDone;
    });
  }
  if (m_status != vc::GEV_CARRIED_SUCCESS) ReportFailure(vexa::kEvWriteMemError, address);
}

CWriteMem::~CWriteMem() = default;

// ---- PACKETRESEND ----

CResend::CResend(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint16_t channel, uint16_t blockId,
                 uint32_t lastPacketId, uint32_t firstPacketId, GvcpDeviceNotes* device)
    : CResend(nic, socket, deviceIp, channel, blockId, lastPacketId, firstPacketId, device, true) {}

CResend::CResend(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint16_t channel, uint16_t blockId,
                 uint32_t lastPacketId, uint32_t firstPacketId, GvcpDeviceNotes* device, bool send)
    : GVCP_CMD(nic, socket, device) {
  ChooseRequestId(deviceIp);
  m_flag = 0x00;
  Built(vc::BuildPacketResendCmd(m_cmd, sizeof m_cmd, m_reqId, channel, blockId, firstPacketId, lastPacketId));
  if (send && m_nic) Send(deviceIp, m_nic->ArpLookForIP(deviceIp));
}

CResend::~CResend() = default;

CResendMEM::CResendMEM(CNICManager* nic, uint8_t socket, uint32_t deviceIp, uint16_t channel, uint16_t blockId,
                       uint32_t lastPacketId, uint32_t firstPacketId, GvcpDeviceNotes* device)
    : CResend(nic, socket, deviceIp, channel, blockId, lastPacketId, firstPacketId, device, false) {
  if (m_nic)
    m_frameLength = m_nic->SendSSMEM(m_socket, m_cmd, static_cast<uint16_t>(GetCommandLength()), deviceIp, kGvcpPortNet,
                                     m_nic->ArpLookForIP(deviceIp), m_frame, sizeof m_frame);
}

CResendMEM::~CResendMEM() = default;

// ---- DISCOVERY ----

CDiscovery::CDiscovery(CNICManager* nic, uint8_t socket, uint32_t targetIp, const std::vector<uint32_t>& alsoAsk)
    : GVCP_CMD(nic, socket, nullptr) {
  ChooseRequestId(0);
  ComposeHeader(vc::GVCP_FLAG_DISCOVERY, vc::GVCP_DISCOVERY_CMD);
  if (!m_nic || !m_nic->IsValid()) return;
  if (targetIp) {
    Send(targetIp, m_nic->ArpLookForIP(targetIp));
  } else {
    // Some devices hear only the directed broadcast, others only the limited one;
    // the socket sends both out of this adapter alone.
    const uint32_t directed = m_nic->IPBroadcastAddress();
    Send(directed, &vc::MAC_BROADCAST);
    if (directed != kLimitedBroadcast) Send(kLimitedBroadcast, &vc::MAC_BROADCAST);
    for (uint32_t ip : alsoAsk)
      if (ip) Send(ip, m_nic->ArpLookForIP(ip));
  }
  // The host hears its own limited broadcast too: a program of this host answering
  // from a loopback address is no camera on a real adapter's link.
  const bool loopbackAdapter = IsLoopback(m_nic->GetHostIP());
  vexa::ScopedCommSettings collect(kCollectTimeoutMs, 1);
  while (m_datagrams < kMaxDatagrams && m_nic->IsDataAvailable(m_socket)) {
    uint32_t srcIp;
    uint16_t srcPort;
    uint16_t received = ReceiveAck(&srcIp, &srcPort);
    ++m_datagrams;
    if (!loopbackAdapter && IsLoopback(srcIp)) continue;
    // Only a well-formed answer to this request, from the GVCP port (and from the
    // target when there is one), is taken as a device; it may come by broadcast.
    vc::GvcpAckView ack;
    if (srcPort != kGvcpPortNet || (targetIp && srcIp != targetIp) || received > kBufferSize ||
        vc::ParseGvcpAck(m_ack, received, &ack) != vc::ParseStatus::kOk || !AckLengthFits(received, ack.length) ||
        ack.answer != vc::GVCP_DISCOVERY_ACK || ack.ack_id != m_reqId)
      continue;
    m_ackId = ack.ack_id;
    // A device that refuses (any error status) is not listed.
    if (ack.length == 0 || ack.status != vc::GEV_STATUS_SUCCESS) {
      m_status = vc::GevStatusToCarried(ack.status);
      continue;
    }
    vc::DISCOVERY_ACK record;
    if (vc::ParseDiscoveryAck(ack, &record) != vc::ParseStatus::kOk) continue;
    Take(record, srcIp);
  }
}

void CDiscovery::Take(const vc::DISCOVERY_ACK& record, uint32_t sourceIp) {
  ++m_answers;
  const MacAddr mac = vc::DiscoveryAckMac(record);
  for (size_t i = 0; i < m_macs.size(); ++i) {
    if (!(m_macs[i] == mac)) continue;
    m_acks[i] = record;
    m_sourceIps[i] = sourceIp;
    return;
  }
  if (m_macs.size() >= static_cast<size_t>(kMaxDevices)) {
    if (!m_capped) {
      char line[192];
      std::snprintf(line, sizeof line,
                    "QRXVEXA: discovery on %s: more than %d devices answered; the rest are not listed\n",
                    m_nic->GetAdapterName().c_str(), kMaxDevices);
      vexa::platform::OutputDebugString(line);
    }
    m_capped = true;
    return;
  }
  m_acks.push_back(record);
  m_macs.push_back(mac);
  m_sourceIps.push_back(sourceIp);
}

CDiscovery::~CDiscovery() = default;
