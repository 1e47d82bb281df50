// The dedicated-NIC adapter manager over zephraif.
#include "transport/MPManager.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/ErrorLog.h"
#include "control/CommSettings.h"
#include "stream/BufferEngine.h"
#include "stream/ImageStream.h"
#include "stream/StreamConfig.h"
#include "transport/Factories.h"

using MacAddr = vexa::common::_MAC_ADDR_TAG;

namespace vexa {
namespace {

void Event(uint32_t id, uint32_t number) { ReportEvent(id, {std::to_string(number)}); }

// The ARP table every dedicated-NIC manager of the process shares: learned from
// received datagrams, never emptied (bounded, oldest replaced first).
struct SharedArp {
  std::mutex lock;
  std::map<uint32_t, MacAddr> table;
};
SharedArp& Arp() {
  static auto* a = new SharedArp;
  return *a;
}
constexpr size_t kMaxArpEntries = 4096;

// One driver stream of the dedicated-NIC engine.
class MPStreamDriver final : public IAcquisitionDriver {
 public:
  explicit MPStreamDriver(CMPManager& mgr) : m_mgr(mgr) {}
  ~MPStreamDriver() override {
    if (m_stream) ZPAPICloseStream(m_stream);
  }
  bool OpenStream(CImageStream* stream) override {
    if (!stream || !m_mgr.Adapter()) return false;
    TARVO_STREAM_CONFIG t;
    BuildStreamConfig(*stream, stream->GetDeviceMAC(), m_mgr.HostMac(), CMPManager::kHostIp, &t);
    const ZP_STREAM_CONFIG c = vexa::common::ToZpStreamConfig(t);
    ZPAPI_STREAM* s = ZPAPIOpenStream(m_mgr.Adapter(), &c);
    if (!s) {
      Event(kEvIntelOpenStreamError, ZPAPIGetLastError());
      return false;
    }
    m_stream = s;
    return true;
  }
  bool PutBuffer(void* base, uint32_t size) override { return ZPAPIPutBuffer(m_stream, base, size) != 0; }
  bool RequeueBuffer(void* base, uint32_t size) override {
    return ZPAPIFreeBuffer(m_stream, reinterpret_cast<uintptr_t>(base)) || ZPAPIPutBuffer(m_stream, base, size);
  }
  bool CloseStream() override {
    ZPAPI_STREAM* s = m_stream;
    m_stream = nullptr;
    if (!ZPAPICloseStream(s)) {
      Event(kEvIntelCloseStreamError, ZPAPIGetLastError());
      return false;
    }
    return true;
  }
  bool ReadStats(TARVO_STREAM_STATS* stats) override { return ZPAPIGetStatistics(m_stream, stats) != 0; }
  WaitResult GetImage(uint32_t timeoutMs, uintptr_t* address, uint32_t* status, TARVO_IMAGE_INFO* info) override {
    if (!ZPAPIGetImage(m_stream, timeoutMs, address, status, info)) {
      const uint32_t code = ZPAPIGetLastError();
      if (code == ZPAPI_ERR_TIMEOUT) return WaitResult::Timeout;
      Event(kEvIntelGetImageError, code);
      return WaitResult::Failed;
    }
    return WaitResult::Image;
  }
  void ReportBadImage(uint32_t status) override { Event(kEvIntelBadImage, status); }

 private:
  CMPManager& m_mgr;
  // Set by the application's start and stop, read by the event thread's waits.
  std::atomic<ZPAPI_STREAM*> m_stream{nullptr};
};

// Statistics after the image, so that a returned wait counts it; traces on an idle
// status query and on a too short elapsed time.
constexpr EngineTraits kMPTraits{"CMPManager", false, true, true};

// The dedicated-NIC adapters are listed after the filter engine's.
const bool g_registered = [] {
  CSystemFactory::RegisterBusProvider(
      {"dedicated NIC",
       [](std::vector<std::string>& names) {
         std::vector<std::string> mine;
         CMPManager::GetAdaptersList(&mine);
         names.insert(names.end(), mine.begin(), mine.end());
       },
       [](const std::string& name) -> CNICManager* { return new CMPManager(name.c_str()); }});
  return true;
}();

}  // namespace
}  // namespace vexa

using namespace vexa;

CMPManager::CMPManager(const char* adapterName) {
  const std::string name = adapterName ? adapterName : "";
  SetAdapterName(name);
  GetIPAddress();
  const size_t space = name.rfind(' ');
  if (space == std::string::npos) return;
  // The number is decimal and one of the engine's (0..9); anything else names no adapter.
  const std::string digits = name.substr(space + 1);
  if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) return;
  m_number = static_cast<uint32_t>(std::stoul(digits));
  const ZP_ADAPTER_CONFIG config{2048, 256};
  m_adapter = ZPAPIOpenAdapter(m_number, &config);
  if (!m_adapter) {
    Event(kEvIntelOpenAdapterError, ZPAPIGetLastError());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SetValid(1);
}

CMPManager::~CMPManager() {
  // The manager's own engine closes its driver stream while the manager is whole.
  {
    std::lock_guard lk(m_engineLock);
    m_ownEngine.reset();
  }
  // The engine removes every stream and socket of the adapter with its last handle.
  if (m_adapter) ZPAPICloseAdapter(m_adapter);
}

int CMPManager::GetAdaptersList(std::vector<std::string>* list) {
  if (!list) return 1;
  list->clear();
  for (uint32_t n = 0; n < kMaxAdapters; ++n) {
    ZPAPI_ADAPTER a = ZPAPIOpenAdapter(n, nullptr);
    if (!a) break;
    char name[64];
    std::snprintf(name, sizeof name, kNameFormat, n);
    list->push_back(name);
    ZPAPICloseAdapter(a);
  }
  return 1;
}

int CMPManager::GetIPAddress() {
  m_hostIP = kHostIp;
  m_subnetMask = kNetmask;
  return 1;
}

uint16_t CMPManager::GetNextReqId(uint32_t deviceIp) {
  return static_cast<uint16_t>(ZPAPIGetNextReqId(m_adapter, deviceIp));
}

CMPManager::DriverSocket CMPManager::Find(uint8_t socket) {
  std::lock_guard lk(m_socketLock);
  auto it = m_driverSockets.find(socket);
  return it == m_driverSockets.end() ? DriverSocket{} : it->second;
}

uint8_t CMPManager::OpenSS(uint16_t port, bool blocking) {
  if (!m_adapter) return kNoSocket;
  ZP_ENDPOINT e{};
  e.Address = kHostIp;
  e.Port = port;
  ZPAPI_SOCKET* s = ZPAPIOpenSocket(m_adapter, &e);
  if (!s) {
    Event(kEvIntelOpenSocketError, ZPAPIGetLastError());
    return kNoSocket;
  }
  {
    std::lock_guard lk(m_socketLock);
    for (int n = 0; n < kMaxDriverSockets; ++n) {
      if (m_driverSockets.count(static_cast<uint8_t>(n))) continue;
      m_driverSockets[static_cast<uint8_t>(n)] = DriverSocket{s, blocking};
      return static_cast<uint8_t>(n);
    }
  }
  ReportEvent(kEvIntelOpenSocketError, {"Too many sockets"});
  ZPAPICloseSocket(s);  // no number to reach it by: it would only hold datagrams
  return kNoSocket;
}

void CMPManager::CloseSS(uint8_t socket) {
  if (!m_adapter) return;
  ZPAPI_SOCKET* s = nullptr;
  {
    std::lock_guard lk(m_socketLock);
    auto it = m_driverSockets.find(socket);
    if (it == m_driverSockets.end()) return;
    s = it->second.socket;
    m_driverSockets.erase(it);
  }
  ZPAPICloseSocket(s);
}

int16_t CMPManager::SendSS(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                           const MacAddr* mac) {
  DriverSocket s = Find(socket);
  if (!m_adapter || !s.socket) return static_cast<int16_t>(0xFFFF);
  ZP_ENDPOINT dst{};
  if (mac) {
    std::memcpy(dst.Mac, mac->addr, 6);
  } else if (ip == 0xFFFFFFFFu || ip == kBroadcast) {
    std::memset(dst.Mac, 0xFF, 6);  // a broadcast must reach every station
  } else {
    std::lock_guard lk(Arp().lock);
    auto it = Arp().table.find(ip);
    if (it != Arp().table.end()) std::memcpy(dst.Mac, it->second.addr, 6);
  }
  dst.Address = ip;
  dst.Port = port;
  if (!ZPAPISendData(s.socket, 0, &dst, data, length)) {
    Event(kEvIntelSendError, ZPAPIGetLastError());
    return static_cast<int16_t>(0xFFFF);
  }
  return static_cast<int16_t>(length);
}

uint16_t CMPManager::RecvSS(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port, MacAddr* mac) {
  DriverSocket s = Find(socket);
  if (!m_adapter || !s.socket || !length) return 0;
  if (!s.blocking && *length != 0 && !IsDataAvailable(socket)) return 0;
  uint32_t capacity = *length;
  ZP_ENDPOINT from{};
  if (!ZPAPIReceiveData(s.socket, 0, &from, data, &capacity)) {
    Event(kEvIntelReceiveError, ZPAPIGetLastError());
    return 0;
  }
  if (*length == 0) return 1;
  MacAddr sender;
  std::memcpy(sender.addr, from.Mac, 6);
  const uint32_t fromIp = from.Address;  // out of the packed record
  const uint16_t fromPort = from.Port;
  {
    std::lock_guard lk(Arp().lock);
    if (Arp().table.size() < kMaxArpEntries || Arp().table.count(fromIp)) Arp().table[fromIp] = sender;
  }
  if (mac) *mac = sender;
  if (ip) *ip = fromIp;
  if (port) *port = fromPort;
  *length = static_cast<uint16_t>(capacity);
  return static_cast<uint16_t>(capacity);
}

uint16_t CMPManager::RecvSSMessage(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port,
                                   MacAddr* mac) {
  return RecvSS(socket, data, length, ip, port, mac);
}

int CMPManager::IsDataAvailable(uint8_t socket) { return IsDataAvailableWithin(socket, CommTimeoutMs()); }

// Polls every 20 ms for the time-out. A poll that finds nothing is no failure and
// writes no event-log entry (that would be one entry per 20 ms of quiet).
int CMPManager::IsDataAvailableWithin(uint8_t socket, uint32_t timeoutMs) {
  DriverSocket s = Find(socket);
  if (!m_adapter || !s.socket) return 0;
  for (uint32_t attempt = 0; attempt < timeoutMs / 20 + 1; ++attempt) {
    uint32_t capacity = 0;
    if (ZPAPIReceiveData(s.socket, 0, nullptr, nullptr, &capacity)) return 1;
    if (ZPAPIGetLastError() != ZPAPI_ERR_RECEIVE) {
      Event(kEvIntelReceiveError, ZPAPIGetLastError());
      return 0;
    }
    if (attempt < timeoutMs / 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

MacAddr* CMPManager::ArpLookForIP(uint32_t ip) {
  std::lock_guard lk(Arp().lock);
  auto it = Arp().table.find(ip);
  if (it == Arp().table.end()) return nullptr;
  // The answer stays readable until this manager's next lookup.
  std::lock_guard al(m_arpAnswerLock);
  m_arpAnswer = it->second;
  return &m_arpAnswer;
}

int CMPManager::GetStats(int, uint16_t port, void* stats) { return stats ? ReadStreamStats(port, stats) : 0; }

std::unique_ptr<IStreamEngine> CMPManager::CreateStreamEngine(CImageStream*) {
  return std::make_unique<CBufferEngine>(std::make_unique<MPStreamDriver>(*this), kMPTraits);
}
