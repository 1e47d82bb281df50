// The filter-engine adapter manager and its acquisition engine over tarvo.
#include "transport/FilterManager.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/ErrorLog.h"
#include "stream/BufferEngine.h"
#include "stream/ImageStream.h"
#include "stream/StreamConfig.h"
#include "transport/Factories.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/gvcp.h"
#include "vexa/common/netframe.h"
#include "vexa/platform/adapters.h"
#include "vexa/tarvo/tarvo.h"
#include "vexa/tarvosetup/tarvosetup.h"

using namespace vexa::common;
using MacAddr = vexa::common::_MAC_ADDR_TAG;

namespace vexa {

// One driver stream: the tarvo calls and events of the filter path.
class FilterStreamDriver final : public IAcquisitionDriver {
 public:
  // The driver keeps a reference to its manager for the loopback flag, MAC and IP; the manager's
  // destructor drops its own engine first.
  explicit FilterStreamDriver(CFilterManager& mgr) : m_mgr(mgr) {}
  ~FilterStreamDriver() override {
    if (m_open) TARVOCloseStream(m_handle.load());
  }

  // The configuration is rebuilt on each open. The handle and the open flag are stored only after
  // the stream is open and the recorded notify descriptor has been applied.
  bool OpenStream(CImageStream* stream) override {
    if (!stream) return false;
    BuildConfig(*stream);
    TARVO_HANDLE h = 0;
    if (!TARVOOpenStream(&m_config, &h)) {
      Event(kEvFilterOpenStreamError, TARVOGetLastError());
      return false;
    }
    // Without the descriptor its waiter would never be woken: no stream then.
    if (m_notifyFd >= 0 && !TARVOSetImageNotify(h, m_notifyFd)) {
      Event(kEvFilterOpenStreamError, TARVOGetLastError());
      TARVOCloseStream(h);
      return false;
    }
    m_handle.store(h);
    m_open.store(true);
    return true;
  }
  // Before a stream is open, the descriptor is only recorded for OpenStream. While open, it is
  // applied at once and recorded only if the engine accepts it.
  bool SetImageNotify(int eventFd) override {
    if (m_open.load() && !TARVOSetImageNotify(m_handle.load(), eventFd)) return false;
    m_notifyFd = eventFd;
    return true;
  }
  bool PutBuffer(void* base, uint32_t size) override { return TARVOPutBuffer(m_handle.load(), base, size) != 0; }
  // When the free succeeds, true is returned at once; the buffer is put again only when the free
  // fails.
  bool RequeueBuffer(void* base, uint32_t size) override {
    return TARVOFreeBuffer(m_handle.load(), reinterpret_cast<uintptr_t>(base)) ||
           TARVOPutBuffer(m_handle.load(), base, size);
  }
  // On failure m_open stays true, so the destructor tries the close once more.
  bool CloseStream() override {
    if (!TARVOCloseStream(m_handle.load())) {
      Event(kEvFilterCloseStreamError, TARVOGetLastError());
      return false;
    }
    m_open.store(false);
    return true;
  }
  bool ReadStats(TARVO_STREAM_STATS* stats) override { return TARVOGetStatistics(m_handle.load(), stats) != 0; }
  // A time-out is returned as its own result and writes no event; any other failure is reported
  // with the engine's error code.
  WaitResult GetImage(uint32_t timeoutMs, uintptr_t* address, uint32_t* status, TARVO_IMAGE_INFO* info) override {
    if (!TARVOGetImage(m_handle.load(), timeoutMs, address, status, info)) {
      uint32_t code = TARVOGetLastError();
      if (code == TARVO_ERR_TIMEOUT) return WaitResult::Timeout;
      Event(kEvFilterGetImageError, code);
      return WaitResult::Failed;
    }
    return WaitResult::Image;
  }
  void ReportBadImage(uint32_t status) override { Event(kEvFilterBadImage, status); }

  const TARVO_STREAM_CONFIG& Config() const { return m_config; }
  TARVO_HANDLE Handle() const { return m_handle.load(); }

 private:
  // The number goes into the event as decimal text.
  static void Event(uint32_t id, uint32_t number) { ReportEvent(id, {std::to_string(number)}); }

  void BuildConfig(const CImageStream& s) {
    // On the loopback adapter every station has the all-zero address; a frame to
    // the camera's own MAC would be dropped there as meant for another host.
    BuildStreamConfig(s, m_mgr.IsLoopback() ? MacAddr{} : s.GetDeviceMAC(), m_mgr.HostMac(), m_mgr.GetHostIP(),
                      &m_config);
  }

  CFilterManager& m_mgr;
  TARVO_STREAM_CONFIG m_config{};
  // Read by the event thread's waits while the application starts and stops.
  std::atomic<TARVO_HANDLE> m_handle{0};
  std::atomic<bool> m_open{false};
  int m_notifyFd = -1;  // set and read under the engine's control lock
};

constexpr EngineTraits kFilterTraits{"CFilterManager", true, false, false};

}  // namespace vexa

namespace {
// The filter engine's adapters are the first kind the system factory lists.
const bool g_registered = [] {
  CSystemFactory::RegisterBusProvider(
      {"filter", [](std::vector<std::string>& names) { CFilterManager::GetAdaptersList(&names); },
       [](const std::string& name) -> CNICManager* { return new CFilterManager(name.c_str()); }});
  return true;
}();
}  // namespace

// When the engine is not installed the constructor returns before SetValid, so the system
// factory's Open drops the manager and keeps a null factory.
CFilterManager::CFilterManager(const char* adapterName) {
  TarvoSetupStartBindings();
  if (!TARVOIsDriverInstalled()) return;
  std::vector<std::string> names;
  m_adapterCount = GetAdaptersList(&names);
  SetAdapterName(adapterName ? adapterName : "");
  GetIPAddress();
  InitTrayIcon(GetAdapterName().c_str(), 0);
  SetValid(1);
  vexa::ClearError();
}

CFilterManager::~CFilterManager() {
  // The manager's own engine closes its driver stream while the manager is whole.
  std::lock_guard lk(m_engineLock);
  m_ownEngine.reset();
}

// Each host adapter's description is cut before " - " and compared with every binding name. The
// first enabled match adds "Filter\" plus the description, so "Port A - Miniport" is listed as
// "Filter\Port A".
int CFilterManager::GetAdaptersList(std::vector<std::string>* list) {
  TarvoSetupStartBindings();
  if (!TARVOIsDriverInstalled() || !list) return 0;
  list->clear();
  auto adapters = vexa::platform::GetAdapters();
  std::vector<TARVO_BINDING_ITEM> items(TARVO_MAX_BINDINGS);
  uint32_t count = 0;
  TarvoSetupControlBindingsEx(1, items.data(), static_cast<uint32_t>(items.size()), &count);
  // The count reported by the engine is clamped to the table size, so the loop never reads past
  // the items.
  count = std::min<uint32_t>(count, static_cast<uint32_t>(items.size()));
  for (const auto& a : adapters) {
    std::string description = a.description.substr(0, a.description.find(" - "));
    for (uint32_t i = 0; i < count; ++i) {
      std::string name;
      // At most 256 characters are read; any character at or above 0x80 becomes '?', so such a
      // name only matches a description with '?' in the same place.
      for (size_t k = 0; k < 256 && items[i].name[k]; ++k)
        name.push_back(items[i].name[k] < 0x80 ? static_cast<char>(items[i].name[k]) : '?');
      if (name == description && items[i].enabled) {
        list->push_back(std::string(kNamePrefix) + description);
        break;
      }
    }
  }
  vexa::ClearError();
  // The return is the number of host adapters, not the number listed.
  return static_cast<int>(adapters.size());
}

int CFilterManager::GetIPAddress() {
  int found = CSocketManager::GetIPAddress();
  vexa::platform::AdapterInfo a;
  const std::string& name = GetAdapterName();
  // The MAC and loopback flag are looked up by the description after the prefix; when no adapter
  // matches, both keep their earlier values.
  if (name.size() > kNamePrefixLength && vexa::platform::FindAdapterByDescription(name.substr(kNamePrefixLength), &a)) {
    std::memcpy(m_hostMac.addr, a.mac, 6);
    m_loopback = a.loopback;
  }
  return found;
}

void CFilterManager::GetMacAddress(MacAddr* mac) {
  if (mac) *mac = m_hostMac;
}

// The engine's request id is cut to its low 16 bits.
uint16_t CFilterManager::GetNextReqId(uint32_t deviceIp) { return static_cast<uint16_t>(TARVOGetNextReqId(deviceIp)); }

// Only the device address and socket are recorded; the call always reports success.
int CFilterManager::ConfigChannel(int, uint8_t socket, uint32_t deviceIp, uint16_t, CDeviceRegisterAccess*) {
  m_configDeviceIp = deviceIp;
  m_configSocket = socket;
  return 1;
}

int CFilterManager::GetStats(int, uint16_t port, void* stats) { return ReadStreamStats(port, stats); }

int CFilterManager::LockImage(int* index) {
  if (!index) return 0;
  // A start outside 1 to kImageSlots-1 falls back to 1. With the four slots of the header, a start
  // of 3 tries 3, 4, 1 and 2, and taking slot 3 sets m_lastImageId to 4.
  int start = *index >= kImageSlots || *index < 1 ? 1 : *index;
  // Walks slots 1..4 from the start slot, wrapping inside them; slot 0 is never chosen.
  for (int k = 0; k < kImageSlots - 1; ++k) {
    int slot = 1 + (start - 1 + k) % (kImageSlots - 1);
    if (m_slots[slot].locked) continue;
    m_slots[slot].locked = 1;
    m_lastImageId = slot + 1;
    *index = slot;
    return 1;
  }
  return 0;
}

// Each call builds a new engine over a new driver stream bound to this manager.
std::unique_ptr<vexa::IStreamEngine> CFilterManager::CreateStreamEngine(CImageStream*) {
  return std::make_unique<vexa::CBufferEngine>(std::make_unique<vexa::FilterStreamDriver>(*this), vexa::kFilterTraits);
}
