// System and device factories, and the discovery cache.
#include "transport/Factories.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/ErrorLog.h"
#include "control/Device.h"
#include "control/DeviceRegisterAccess.h"
#include "control/GVCPCommands.h"
#include "transport/NICManager.h"
#include "transport/TLC.h"
#include "vexa/common/byteorder.h"
#include "vexa/platform/clock.h"

namespace {

// One cached discovery per bus name. tick is the clock reading taken after the discovery finished.
// The discovery is shared, so a factory holding it keeps it after the entry is erased or replaced.
struct CacheEntry {
  uint32_t tick;
  std::shared_ptr<CDiscovery> discovery;  // shared with every factory that uses it
};

std::mutex g_cacheLock;
std::map<std::string, CacheEntry> s_discoveryCache;
// Counts discoveries actually run; a cache hit does not add to it.
std::atomic<uint32_t> g_discoveries{0};

// A registered provider and the names its list call gave on the last GetBusNames. Open searches
// these saved names, so a bus can be opened only after it has been listed.
struct ProviderState {
  CSystemFactory::BusProvider provider;
  std::vector<std::string> names;
};

// Static state of the system factory. The adapter tables grow with the number of
// adapters instead of stopping at eight, so no index ever falls outside them.
struct SystemState {
  std::mutex lock;
  std::vector<ProviderState> providers;
  std::vector<std::string> busList;
  std::vector<CDeviceFactory*> factories;            // newest per adapter index
  std::list<std::unique_ptr<CDeviceFactory>> owned;  // every factory handed out, until the end
  // Count kept by AddRef and Release; when Release brings it to zero, the tables are emptied.
  unsigned long ref = 0;
};

// Allocated once and never deleted, so the state is never torn down, whatever order other static
// objects are destroyed in.
SystemState& State() {
  static SystemState* s = new SystemState;
  return *s;
}

// Copies a fixed-width text field up to its first NUL or its full width n. A field that fills its
// width without a NUL is therefore still read within bounds.
std::string FixedText(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }

// Reads exactly two characters as one hex byte, in either case; for example "4d" gives 4*16+13 =
// 77. A non-hex character in either place gives false and leaves *out untouched.
bool ParseHexByte(const char* p, uint8_t* out) {
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int h = val(p[0]), l = val(p[1]);
  if (h < 0 || l < 0) return false;
  *out = static_cast<uint8_t>(h * 16 + l);
  return true;
}

// The decimal number after `marker` in `text`, when there is one.
bool VersionAfter(const std::string& text, const char* marker, double* out) {
  size_t pos = text.find(marker);
  if (pos == std::string::npos) return false;
  const char* start = text.c_str() + pos + std::strlen(marker);
  char* end = nullptr;
  // strtod stops at the first character that cannot continue the number; for example, after "uC:v"
  // in "uC:v1.25 FPGA" it reads 1.25.
  double v = std::strtod(start, &end);
  if (end == start) return false;
  *out = v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- CDeviceFactory

CDeviceFactory::CDeviceFactory(CNICManager* nic, const std::string& busName) : m_busName(busName), m_nic(nic) {
  if (m_nic) m_nic->AddRef();
}

// This factory's share of the discovery is dropped before its manager reference; the cache may
// still hold the same discovery.
CDeviceFactory::~CDeviceFactory() {
  m_discovery.reset();
  if (m_nic) m_nic->Release();
}

uint32_t CDeviceFactory::DiscoveryCount() { return g_discoveries.load(); }

void CDeviceFactory::ClearDiscoveryCache() {
  std::lock_guard lk(g_cacheLock);
  s_discoveryCache.clear();
}

void CDeviceFactory::Discover() {
  uint32_t now = vexa::platform::GetTickCount();
  {
    std::lock_guard lk(g_cacheLock);
    auto it = s_discoveryCache.find(m_busName);
    if (it != s_discoveryCache.end()) {
      // Unsigned subtraction keeps the age right across a tick wrap: a stored 0xFFFFFF00 and a now
      // of 0x00000100 give 0x200, which is 512 ms and still fresh.
      if (now - it->second.tick < kCacheLifetimeMs) {
        m_discovery = it->second.discovery;
        return;
      }
      s_discoveryCache.erase(it);
    }
  }
  // Cleared first, so that a failure below leaves no answers from an earlier discovery.
  m_discovery.reset();
  if (!m_nic) return;
  uint8_t socket = m_nic->OpenDiscoverySS(vexa::common::HostToNet16(kDiscoveryPort));
  // Cameras answer to the sender's port: when another program holds 4212 (a second
  // application, a concurrent discovery), a port of the system's choice does as well.
  if (socket == CNICManager::kNoSocket) socket = m_nic->OpenDiscoverySS(0);
  if (socket == CNICManager::kNoSocket) return;
  // The targets are copied under their lock, so the discovery runs without holding it while
  // AddUnicastTarget is called from elsewhere.
  std::vector<uint32_t> targets;
  {
    std::lock_guard lk(m_targetLock);
    targets = m_unicastTargets;
  }
  m_discovery = std::make_shared<CDiscovery>(m_nic, socket, 0, targets);
  ++g_discoveries;
  // The socket is closed as soon as the discovery object is built; the answers read later come
  // from that object.
  m_nic->CloseSS(socket);
  std::lock_guard lk(g_cacheLock);
  s_discoveryCache[m_busName] = CacheEntry{vexa::platform::GetTickCount(), m_discovery};
}

// An address already held is not added again and still returns true. On both success paths the
// bus's cache entry is erased, so the next discovery includes the target.
bool CDeviceFactory::AddUnicastTarget(uint32_t ip) {
  {
    std::lock_guard lk(m_targetLock);
    if (std::find(m_unicastTargets.begin(), m_unicastTargets.end(), ip) == m_unicastTargets.end()) {
      if (m_unicastTargets.size() >= kMaxUnicastTargets) return false;
      m_unicastTargets.push_back(ip);
    }
  }
  std::lock_guard lk(g_cacheLock);
  s_discoveryCache.erase(m_busName);
  return true;
}

int CDeviceFactory::GetNumDevices() {
  // The whole cache, for every bus, is dropped, so the count always comes from a new discovery.
  // This also replaces the entry that other factories on the bus would reuse.
  ClearDiscoveryCache();
  Discover();
  return m_discovery ? m_discovery->GetNumDevices() : 0;
}

std::vector<std::string> CDeviceFactory::GetDeviceNames() {
  Discover();
  std::vector<std::string> names;
  if (!m_discovery) return names;
  for (int i = 0; i < m_discovery->GetNumDevices(); ++i) {
    const auto& ack = m_discovery->GetAck(i);
    const auto& mac = m_discovery->GetMac(i);
    // "MAC" and six two-digit groups come to 20 characters, which fit the 32-byte buffer with the
    // NUL.
    char macText[32];
    std::snprintf(macText, sizeof macText, "MAC%02X:%02X:%02X:%02X:%02X:%02X", mac.addr[0], mac.addr[1], mac.addr[2],
                  mac.addr[3], mac.addr[4], mac.addr[5]);
    names.push_back(FixedText(ack.manufacturer_name, sizeof ack.manufacturer_name) +
                    "::" + FixedText(ack.model_name, sizeof ack.model_name) + "::" + macText);
  }
  return names;
}

CDevice* CDeviceFactory::Open(const std::string& name) {
  Discover();
  // The name must end in the 17 characters of a MAC text such as "00:1A:2B:3C:4D:5E"; a shorter
  // name cannot hold one.
  if (!m_discovery || name.size() < 17) return nullptr;
  const char* mac17 = name.c_str() + name.size() - 17;
  vexa::common::_MAC_ADDR_TAG mac{};
  // Hex pairs are read at offsets 0, 3, ..., 15 of that tail; the separators between them are not
  // checked.
  for (int i = 0; i < 6; ++i)
    if (!ParseHexByte(mac17 + 3 * i, &mac.addr[i])) return nullptr;
  for (int i = 0; i < m_discovery->GetNumDevices(); ++i) {
    if (!(m_discovery->GetMac(i) == mac)) continue;
    const auto& ack = m_discovery->GetAck(i);
    // Every matching call builds a new device, even for a MAC opened before.
    auto* device = new CDevice(m_nic, ack.current_ip, &mac, 1);
    std::string version = FixedText(ack.device_version, sizeof ack.device_version);
    device->SetIdentity(FixedText(ack.manufacturer_name, sizeof ack.manufacturer_name).c_str(),
                        FixedText(ack.model_name, sizeof ack.model_name).c_str(), version.c_str());
    double uc = 0, fpga = 0;
    // Both versions are set only when the text holds both markers; for example "uC:v1.25
    // FPGA:v3.0" gives 1.25 and 3.0.
    if (device->GetRegisterAccess() && VersionAfter(version, "uC:v", &uc) && VersionAfter(version, "FPGA:v", &fpga)) {
      device->GetRegisterAccess()->SetMicrocodeVersion(uc);
      device->GetRegisterAccess()->SetFPGAVersion(fpga);
    }
    if (const auto tlc = ControllerRef())
      tlc->SetRegVal(TLC_REGISTER_DRIVER_TYPE_INUSE, static_cast<uint32_t>(m_nic->GetNICType()));
    return device;
  }
  return nullptr;
}

int CDeviceFactory::IsLinkUp() { return m_nic ? m_nic->IsLinkUp() : 0; }

int CDeviceFactory::IsLinkingInProgress() {
  if (!m_nic || !m_nic->IsLinkUp()) return 0;
  return m_nic->StillEstablishingLinkTime(GetSystemTimeUtc()) ? 1 : 0;
}

void CDeviceFactory::ForceNicInit() {
  if (m_nic) m_nic->ForceNicInit();
}

unsigned long CDeviceFactory::GetAllocatedMemory() { return m_nic ? m_nic->GetMemoryAllocation() : 0; }

// ---------------------------------------------------------------- CSystemFactory

void CSystemFactory::RegisterBusProvider(BusProvider provider) {
  auto& s = State();
  std::lock_guard lk(s.lock);
  // A provider of a kind already registered is replaced in place, keeping its position in the
  // listing order and its last listed names.
  for (auto& p : s.providers)
    if (std::strcmp(p.provider.kind, provider.kind) == 0) {
      p.provider = std::move(provider);
      return;
    }
  s.providers.push_back(ProviderState{std::move(provider), {}});
}

std::vector<std::string> CSystemFactory::GetBusNames() {
  auto& s = State();
  std::lock_guard lk(s.lock);
  // Names are cleared before each provider lists again, so a provider without a list call
  // contributes nothing.
  s.busList.clear();
  for (auto& p : s.providers) {
    p.names.clear();
    if (p.provider.list) p.provider.list(p.names);
    s.busList.insert(s.busList.end(), p.names.begin(), p.names.end());
  }
  return s.busList;
}

CDeviceFactory* CSystemFactory::Open(const std::string& busName) {
  auto& s = State();
  std::lock_guard lk(s.lock);
  // index is the bus's position in the flat list of all providers' names, in the order GetBusNames
  // returns, and factories is indexed by it.
  size_t index = 0;
  for (auto& p : s.providers) {
    for (const auto& n : p.names) {
      if (n == busName) {
        if (s.factories.size() <= index) s.factories.resize(index + 1, nullptr);
        // One manager and factory per adapter for the life of the system factory:
        // building a fresh pair on every call would pile up managers and their
        // sockets. Devices hold their own reference on the manager.
        if (s.factories[index] && s.factories[index]->GetBusName() == busName) {
          vexa::ClearError();
          return s.factories[index];
        }
        CNICManager* nic = p.provider.create ? p.provider.create(busName) : nullptr;
        CDeviceFactory* factory = nullptr;
        if (nic && nic->IsValid()) {
          // The owned list keeps every factory alive until DestroyAll, so a factory whose slot is
          // later overwritten stays usable.
          s.owned.push_back(std::make_unique<CDeviceFactory>(nic, busName));
          factory = s.owned.back().get();
        }
        if (nic) nic->Release();  // the factory holds its own reference
        // A manager that could not be built or is not valid leaves null in the slot, so a later
        // Open tries again.
        s.factories[index] = factory;
        vexa::ClearError();
        return factory;
      }
      ++index;
    }
  }
  return nullptr;
}

unsigned long CSystemFactory::AddRef() {
  auto& s = State();
  std::lock_guard lk(s.lock);
  return ++s.ref;
}

unsigned long CSystemFactory::RefCount() {
  auto& s = State();
  std::lock_guard lk(s.lock);
  return s.ref;
}

unsigned long CSystemFactory::Release() {
  auto& s = State();
  std::unique_lock lk(s.lock);
  // A Release without a matching AddRef does nothing and returns 0.
  if (s.ref == 0) return 0;
  if (--s.ref > 0) return s.ref;
  // The lock is released first because DestroyAll takes the same non-recursive mutex.
  lk.unlock();
  DestroyAll();
  return 0;
}

void CSystemFactory::DestroyAll() {
  auto& s = State();
  std::lock_guard lk(s.lock);
  s.factories.clear();
  s.owned.clear();  // each factory lets go of its manager
  s.busList.clear();
}
