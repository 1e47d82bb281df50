// The device object.
#include "control/Device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api/Events.h"
#include "base/ErrorLog.h"
#include "control/CommSettings.h"
#include "control/DeviceRegisterAccess.h"
#include "control/MessageStream.h"
#include "stream/ImageStream.h"
#include "transport/NICManager.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"
#include "vexa/platform/clock.h"

using namespace vexa::common;

namespace {
// Zeroes the whole buffer and then copies at most kTextSize - 1 bytes, so the text always ends in
// a NUL; a 300-character model name keeps its first 255 characters, and a null source leaves an
// empty string.
void CopyText(char (&dst)[CDevice::kTextSize], const char* src) {
  std::memset(dst, 0, sizeof dst);
  if (src) std::strncpy(dst, src, sizeof dst - 1);
}
}  // namespace

// The name is built from the device MAC, so the MAC must be copied before GetName is called.
CDevice::CDevice(CNICManager* nic, uint32_t deviceIp, const MacAddr* deviceMac, int)
    : m_nic(nic), m_deviceIp(deviceIp) {
  if (deviceMac) m_deviceMac = *deviceMac;
  // The device keeps its manager alive: the factory that built it may go first.
  if (m_nic) m_nic->AddRef();
  if (m_nic) m_nic->GetMacAddress(&m_adapterMac);
  const std::string name = GetName();

  if (m_nic) {
    m_access = std::make_unique<CDeviceRegisterAccess>(m_nic, deviceIp, name.c_str(), m_deviceMac);
    // A register access that failed to set up is dropped, so a non-null m_access always means
    // usable; every other method checks it before sending commands.
    if (!m_access->IsValid()) m_access.reset();
  }
  m_numStreams = 1;
  if (m_access) {
    uint32_t value = 0, address = GEV_REG_NUM_STREAM_CHANNELS;
    int count = 1;
    // The register arrives in network order; if the read fails, m_numStreams stays at 1.
    if (m_access->ReadRegisters(&value, &address, &count) == 0) m_numStreams = static_cast<int>(NetToHost32(value));
  }
  // A camera reporting absurd numbers must not make us build thousands of streams;
  // GigE Vision allows at most 512 stream channels.
  if (m_numStreams < 0 || m_numStreams > 512) m_numStreams = 1;

  m_messages = std::make_unique<CMessageStream>(this);
  m_messages->InitEvent(0);

  // A null adapter manager leaves m_access empty, so such a device is never valid and is reported
  // as out of memory.
  if (m_access && m_messages) {
    m_valid = 1;
  } else {
    m_valid = 0;
    vexa::RecordError(name.c_str(), "CDevice::CDevice", __LINE__, VEXA_E_OUT_OF_MEMORY);
  }
  vexa::ClearError();

  if (m_valid) {
    m_streams.reserve(static_cast<size_t>(m_numStreams));
    // Streams exist only for a valid device, and each stream's index is its stream channel number.
    for (int i = 0; i < m_numStreams; ++i) m_streams.push_back(std::make_unique<CImageStream>(this, i));
  }
}

void CDevice::DetachEvents() {
  // Detaches every stream before the device itself.
  for (auto& s : m_streams) vexa::DetachEventSource(s.get());
  vexa::DetachEventSource(this);
}

CDevice::~CDevice() {
  // Event threads polling this device or its streams end before the objects go.
  DetachEvents();
  // Runs while m_access still exists, because closing writes 0 to the message channel port
  // register through it.
  if (m_messageSocket != CNICManager::kNoSocket) CloseMessageChannel();
  // Streams next: stopping them needs the register access and the adapter manager.
  m_streams.clear();
  m_access.reset();
  m_messages.reset();
  // Balances the AddRef in the constructor, after everything that might still use the manager is
  // gone.
  if (m_nic) m_nic->Release();
}

void CDevice::GetName(char* buffer) const {
  if (!buffer) return;
  // Six two-digit lowercase hex bytes and five dashes make 17 characters, plus the NUL, which
  // fills 18 bytes exactly.
  std::snprintf(buffer, 18, "%2.2x-%2.2x-%2.2x-%2.2x-%2.2x-%2.2x", m_deviceMac.addr[0], m_deviceMac.addr[1],
                m_deviceMac.addr[2], m_deviceMac.addr[3], m_deviceMac.addr[4], m_deviceMac.addr[5]);
}

std::string CDevice::GetName() const {
  char buf[18];
  GetName(buf);
  return buf;
}

void CDevice::SetIdentity(const char* manufacturer, const char* model, const char* version) {
  CopyText(m_manufacturer, manufacturer);
  CopyText(m_model, model);
  CopyText(m_version, version);
}

// Reads the first URL block and falls back to the second. Once a read succeeds, *size is set to
// the length plus 1. A smaller size gives GC_ERR_INVALID_BUFFER_SIZE, and a null buffer with
// enough size only reports it. For a 16-character URL, needed is 17.
int CDevice::DevGetXml(char* buffer, uint32_t* size) {
  if (!size) return GC_ERR_INVALID_PARAMETER;
  if (!m_access) return GC_ERR_ERROR;
  // The extra zeroed byte keeps the text terminated even if the device fills all GEV_URL_SIZE
  // bytes.
  char block[GEV_URL_SIZE + 1] = {};
  int words = GEV_URL_SIZE / 4;
  if (m_access->ReadMem(block, GEV_REG_FIRST_URL, &words) != 0) {
    // The failed ReadMem left the count it managed in words, so the count is reset before the
    // second attempt.
    words = GEV_URL_SIZE / 4;
    std::memset(block, 0, sizeof block);
    if (m_access->ReadMem(block, GEV_REG_SECOND_URL, &words) != 0) return GC_ERR_ERROR;
  }
  uint32_t needed = static_cast<uint32_t>(strnlen(block, GEV_URL_SIZE)) + 1;
  uint32_t given = *size;
  *size = needed;
  if (given < needed) return GC_ERR_INVALID_BUFFER_SIZE;
  if (buffer) {
    std::memcpy(buffer, block, needed - 1);
    buffer[needed - 1] = 0;
  }
  return GC_ERR_SUCCESS;
}

CImageStream* CDevice::GetImageStream(int index) {
  const std::string name = GetName();
  if (!m_valid) {
    vexa::RecordError(name.c_str(), "CDevice::GetImageStream", __LINE__, VEXA_E_BAD_OBJECT);
    return nullptr;
  }
  // Checks both the reported count and the vector size, so a mismatch between the two cannot index
  // past the streams.
  if (index < 0 || index >= m_numStreams || static_cast<size_t>(index) >= m_streams.size()) {
    vexa::RecordError(name.c_str(), "CDevice::GetImageStream", __LINE__, VEXA_E_BAD_PARAMETER);
    return nullptr;
  }
  return m_streams[static_cast<size_t>(index)].get();
}

unsigned long CDevice::AddRef() { return static_cast<unsigned long>(++m_ref); }

unsigned long CDevice::Release() {
  // The count never goes below zero, and an invalid device returns 0 unchanged; nothing here
  // deletes the object.
  if (!m_valid || m_ref == 0) return 0;
  return static_cast<unsigned long>(--m_ref);
}

// ---------------------------------------------------------------- message channel

namespace {
// Marks request fields the caller leaves unset.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr size_t kMaxMessage = GVCP_MAX_MESSAGE_PACKET;
}  // namespace

int CDevice::OpenMessageChannel(const _QR_OPEN_MESSAGE_CHANNEL& r) {
  if (!m_access || !m_nic) return 0;
  auto writeReg = [this](uint32_t address, uint32_t valueNetworkOrder) {
    int count = 1;
    m_access->WriteRegisters(&valueNetworkOrder, &address, &count);
  };
  // Timeout and retry registers are written only when given. Values go to the device as the
  // request holds them, so the caller supplies network order.
  if (r.timeout != kUnset) writeReg(GEV_REG_MCTT, r.timeout);
  if (r.retries != kUnset) writeReg(GEV_REG_MCRC, r.retries);
  // The destination is always written, defaulting to this adapter's host IP.
  writeReg(GEV_REG_MCDA, r.destinationIp == kUnset ? m_nic->GetHostIP() : r.destinationIp);
  if (m_messageSocket != CNICManager::kNoSocket) m_nic->CloseSS(m_messageSocket);
  // 0xFFFF would give every device the same port, and all but the first no socket.
  uint16_t port = r.hostPort == 0xFFFF ? 0 : r.hostPort;
  // Port 0 asks the manager for any free port; the port actually bound is read back below.
  m_messageSocket = m_nic->OpenSS(HostToNet16(port), false);
  m_messagePort = m_messageSocket == CNICManager::kNoSocket ? 0 : NetToHost16(m_nic->GetSocketPort(m_messageSocket));
  // On a failed socket this writes port 0 to the device.
  writeReg(GEV_REG_MCP, HostToNet32(m_messagePort));
  return 0;
}

int CDevice::CloseMessageChannel() {
  if (m_access) {
    uint32_t address = GEV_REG_MCP, zero = 0;
    int count = 1;
    m_access->WriteRegisters(&zero, &address, &count);
  }
  if (m_nic && m_messageSocket != CNICManager::kNoSocket) m_nic->CloseSS(m_messageSocket);
  m_messageSocket = CNICManager::kNoSocket;
  m_messagePort = 0;
  return 0;
}

// The inner loop waits for data and the outer loop receives and validates it. A rejected packet
// loops back, but the time-out is still measured from the same start. Unsigned tick subtraction
// keeps elapsed right across tick wraparound.
int CDevice::GetEvent(const _QR_GET_EVENT& request, _QR_EVENT* event) {
  if (!event || !m_nic) return GC_ERR_INVALID_PARAMETER;
  const uint32_t start = vexa::platform::GetTickCount();
  for (;;) {
    // Each wait is bounded by the caller's time-out as well as the communication
    // time-out, so a 10 ms poll takes about 10 ms and an unregistration is quick.
    for (;;) {
      uint32_t elapsed = vexa::platform::GetTickCount() - start;
      uint32_t wait = vexa::CommTimeoutMs();
      if (request.timeoutMs != kUnset)
        wait = elapsed >= request.timeoutMs ? 0 : std::min(wait, request.timeoutMs - elapsed);
      if (m_messageSocket != CNICManager::kNoSocket && m_nic->IsDataAvailableWithin(m_messageSocket, wait)) break;
      // With no socket yet, it sleeps at most 10 ms per turn instead of spinning, so a channel
      // opened later is picked up.
      if (m_messageSocket == CNICManager::kNoSocket) vexa::platform::Sleep(std::min<uint32_t>(wait, 10));
      if (request.timeoutMs != kUnset && vexa::platform::GetTickCount() - start >= request.timeoutMs)
        return VEXA_FAIL(GC_ERR_TIMEOUT, "CDevice::GetEvent");
    }
    uint8_t packet[kMaxMessage];
    uint16_t length = sizeof packet;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint16_t got = m_nic->RecvSSMessage(m_messageSocket, packet, &length, &ip, &port, nullptr);
    if (got == 0) continue;
    if (ip != m_deviceIp) {
      // Only the camera may raise its events; anything else is dropped unread.
      ++m_foreignDatagrams;
      continue;
    }
    // Remembered so that SendEventAck replies to the port the camera sent from.
    m_eventSourceIp = ip;
    m_eventSourcePort = port;
    const size_t len = std::min<size_t>(got, sizeof packet);
    vexa::common::EventPacketView view;
    vexa::common::GvcpCommandView header;
    if (vexa::common::ParseEventPacket(packet, len, &view) != vexa::common::ParseStatus::kOk) continue;
    // The payload length the header declares must be what arrived.
    if (vexa::common::ParseGvcpCommand(packet, len, &header) != vexa::common::ParseStatus::kOk ||
        header.length + vexa::common::GVCP_HEADER_SIZE != len)
      continue;
    auto item = [&](size_t k, _QR_EVENT_ITEM* out) {
      const vexa::common::EventEntry e = vexa::common::EventEntryAt(view, k);
      out->eventId = e.event_id;
      out->channel = e.stream_channel;
      out->blockId = e.block_id;
      // Timestamps are stored in network order.
      out->timestampHigh = HostToNet32(e.timestamp_high);
      out->timestampLow = HostToNet32(e.timestamp_low);
    };
    std::memset(event, 0, sizeof *event);
    // Held in network order; SendEventAck converts it back when building the acknowledgement.
    event->reqId = HostToNet16(view.req_id);
    if (view.command == vexa::common::GVCP_EVENT_CMD) {
      event->kind = 0;
      // An event command carries several entries; any beyond the capacity of items are dropped.
      const size_t n = std::min<size_t>(view.count, std::size(event->events.items));
      event->events.count = static_cast<uint8_t>(n);
      for (size_t k = 0; k < n; ++k) item(k, &event->events.items[k]);
      return GC_ERR_SUCCESS;
    }
    // Any other command is treated as an event with data: one entry plus data truncated to the
    // buffer.
    event->kind = 1;
    item(0, &event->withData.item);
    const size_t dataLength = std::min<size_t>(view.data_len, sizeof event->withData.data);
    event->withData.dataLength = static_cast<uint16_t>(dataLength);
    std::memcpy(event->withData.data, view.data, dataLength);
    return GC_ERR_SUCCESS;
  }
}

int CDevice::SendEventAck(const _QR_SEND_EVENT_ACK& ack) {
  // Without an open socket or a known event source there is no one to answer, and the call still
  // returns 0.
  if (!m_nic || m_messageSocket == CNICManager::kNoSocket || !m_eventSourceIp) return 0;
  // Status and request id are held as their wire bytes.
  uint8_t packet[vexa::common::GVCP_HEADER_SIZE];
  const size_t length = vexa::common::BuildEventAck(packet, sizeof packet, NetToHost16(ack.status), ack.kind != 0,
                                                    NetToHost16(ack.reqId));
  m_nic->SendSS(m_messageSocket, packet, static_cast<uint16_t>(length), m_eventSourceIp, m_eventSourcePort, nullptr);
  return 0;
}
