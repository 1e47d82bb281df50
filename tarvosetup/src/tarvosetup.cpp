// Bindings of the filter engine: which adapters it serves and through which
// packet path, kept in the settings store, and starting the engine on them.
#include "vexa/tarvosetup/tarvosetup.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/platform/adapters.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/store.h"
#include "vexa/tarvod/tarvod.h"

using namespace vexa::platform;

namespace {

// Both keys sit under the same root: the component key holds the "Installed" flag, and each
// binding gets a subkey of the bindings key named after its adapter's description.
constexpr const char* kComponentKey = "Software\\Corvane\\Vexa\\Network\\qr_TARVOd";
constexpr const char* kBindingsKey = "Software\\Corvane\\Vexa\\Network\\qr_TARVOd\\Bindings";
constexpr RootKey kRoot = RootKey::LocalMachine;

// The AF_PACKET ring's block time-out: default and the range a stored value must lie in.
constexpr uint32_t kDefaultBlockTimeoutMs = 2, kMaxBlockTimeoutMs = 100;

struct Binding {
  std::string name;  // the adapter's description
  bool enabled = true;
  std::string backend = "auto";
  uint32_t blockTimeoutMs = kDefaultBlockTimeoutMs;
};

// Installed unless explicitly uninstalled: a fresh machine serves its adapters at once.
bool IsInstalled() {
  StoreKey k;
  if (StoreOpenKey(kRoot, kComponentKey, kKeyQueryValue, false, &k) != StoreStatus::Ok) return true;
  StoreValue v;
  uint32_t installed = 1;
  if (StoreQueryValue(k, "Installed", &v) == StoreStatus::Ok) AsDword(v, &installed);
  return installed != 0;
}

// An adapter is served only while it is up, and only if it is the loopback adapter or has a MAC
// address with at least one non-zero byte.
bool Serves(const AdapterInfo& a) {
  bool hasMac = false;
  for (uint8_t b : a.mac) hasMac |= b != 0;
  return a.up && (a.loopback || hasMac);
}

std::string BindingKey(const std::string& name) { return std::string(kBindingsKey) + "\\" + name; }

// The list is built from the adapters present now, not from the store. Stored settings of an
// adapter that is absent or not served are ignored, and an adapter with no stored key gets the
// defaults: enabled, "auto" and 2 ms.
std::vector<Binding> Bindings() {
  std::vector<Binding> out;
  for (const auto& a : GetAdapters()) {
    if (!Serves(a)) continue;
    Binding b;
    b.name = a.description;
    StoreKey k;
    if (StoreOpenKey(kRoot, BindingKey(b.name), kKeyQueryValue, false, &k) == StoreStatus::Ok) {
      StoreValue v;
      uint32_t enabled = 1;
      if (StoreQueryValue(k, "Enabled", &v) == StoreStatus::Ok && AsDword(v, &enabled)) b.enabled = enabled != 0;
      if (StoreQueryValue(k, "Backend", &v) == StoreStatus::Ok && v.type == kRegSz)
        b.backend = std::string(v.data.begin(), v.data.end()).c_str();
      uint32_t ms = 0;
      if (StoreQueryValue(k, "BlockTimeoutMs", &v) == StoreStatus::Ok && AsDword(v, &ms)) {
        // A stored value outside 1 to 100 ms, 0 included, keeps the default of 2 ms and leaves a
        // debug line.
        if (ms >= 1 && ms <= kMaxBlockTimeoutMs)
          b.blockTimeoutMs = ms;
        else
          OutputDebugString("tarvosetup: adapter " + b.name + ": stored block time-out " + std::to_string(ms) +
                            " ms is outside 1 to " + std::to_string(kMaxBlockTimeoutMs) + " ms; 2 ms used\n");
      }
    }
    out.push_back(b);
  }
  return out;
}

bool SetBindingValue(const std::string& name, const StoreValue& value) {
  StoreKey k;
  // The key is created when it does not exist, so setting a value also makes a binding's subkey.
  return StoreOpenKey(kRoot, BindingKey(name), kKeyQueryValue | kKeySetValue, true, &k) == StoreStatus::Ok &&
         StoreSetValue(k, value) == StoreStatus::Ok;
}

std::u16string ToUtf16(const std::string& s) {
  // Adapter names are ASCII interface names; other bytes are carried as they are.
  return std::u16string(s.begin(), s.end());
}

bool SameName(const uint16_t* name, size_t capacity, const std::string& adapter) {
  std::u16string wide = ToUtf16(adapter);
  // The scan stops at the first NUL or at `capacity`, so a name with no NUL in its array is
  // compared over all 1024 units.
  size_t n = 0;
  while (n < capacity && name[n]) ++n;
  if (n != wide.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (name[i] != static_cast<uint16_t>(wide[i])) return false;
  return true;
}

bool ReadableFile(const uint16_t* path) {
  std::string narrow;
  // The path is read up to 4096 units, and every unit of 0x80 or above becomes '?' before the
  // readability check.
  for (size_t i = 0; path[i] && i < 4096; ++i) narrow.push_back(path[i] < 0x80 ? static_cast<char>(path[i]) : '?');
  return ::access(narrow.c_str(), R_OK) == 0;
}

// ---- running bindings ----

class NullSink final : public vexa::tarvod::FrameSink {
 public:
  // Refuses every frame; Check uses it only to find out whether a path can be opened.
  bool OnFrame(const uint8_t*, uint32_t) override { return false; }
};

struct Running {
  // Stays in the running table until UnbindAdapter is called on it in TarvoSetupStartBindings or
  // TarvoSetupStopBindings.
  vexa::tarvod::Binding* binding;
  std::string kind;
  // The kernel's index of the interface when it was bound: an interface removed and
  // made again under the same name gets a new one, and a path opened on the old
  // interface receives nothing from the new.
  unsigned kernelIndex = 0;
};

std::mutex& RunLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Running>& RunningBindings() {
  // The map is never destroyed, so it can still be reached while static objects are being torn
  // down at exit.
  static auto* m = new std::map<std::string, Running>;
  return *m;
}

uint32_t FirstAddress(const AdapterInfo& a) { return a.addresses.empty() ? 0 : a.addresses.front().ip; }

// Only "af_packet" and "udp" make a path; "auto" and any other name give null, so callers expand
// "auto" themselves. A "udp" path also gives null when the adapter has no IPv4 address.
std::unique_ptr<vexa::tarvod::PacketPath> MakePath(const AdapterInfo& a, const std::string& backend,
                                                   uint32_t blockTimeoutMs = kDefaultBlockTimeoutMs) {
  if (backend == "af_packet") {
    vexa::tarvod::AfPacketOptions o;
    o.blockTimeoutMs = blockTimeoutMs;
    return vexa::tarvod::CreateAfPacketPath(a.name, o);
  }
  if (backend == "udp") {
    vexa::tarvod::UdpPathOptions o;
    o.bindAddress = FirstAddress(a);
    if (!o.bindAddress) return nullptr;
    return vexa::tarvod::CreateUdpPath(o);
  }
  return nullptr;
}

bool Check(const AdapterInfo& a, const std::string& backend, std::string* reason) {
  if (backend == "udp" && !FirstAddress(a)) {
    *reason = "adapter " + a.description + " has no IPv4 address for UDP sockets";
    return false;
  }
  // The default block time-out is enough here, because the path is opened only to see whether it
  // can be and is closed at once.
  auto path = MakePath(a, backend);
  if (!path) {
    *reason = "unknown packet path \"" + backend + "\" (use auto, af_packet or udp)";
    return false;
  }
  NullSink sink;
  if (!path->Open(&sink, reason)) return false;
  path->Close();
  return true;
}

bool FindAdapter(const std::string& name, AdapterInfo* out) { return FindAdapterByDescription(name, out); }

}  // namespace

extern "C" {

// Only the description files are checked and the flag is set. No binding records are written,
// because Bindings() already treats every served adapter without a record as enabled.
uint32_t TarvoSetupInstall(const uint16_t* protocolInf, const uint16_t* miniportInf) {
  if ((protocolInf && !ReadableFile(protocolInf)) || (miniportInf && !ReadableFile(miniportInf)))
    return TARVOSETUP_ERR_COPY_INF;
  StoreKey k;
  if (StoreOpenKey(kRoot, kComponentKey, kKeyQueryValue | kKeySetValue, true, &k) != StoreStatus::Ok)
    return TARVOSETUP_ERR_CONFIG;
  if (StoreSetValue(k, MakeDword("Installed", 1)) != StoreStatus::Ok) return TARVOSETUP_ERR_APPLY;
  return TARVOSETUP_OK;
}

uint32_t TarvoSetupUninstall(void) {
  if (!IsInstalled()) return TARVOSETUP_OK;
  // Running bindings are stopped before their records are deleted and the flag is cleared.
  TarvoSetupStopBindings();
  StoreDeleteTree(kRoot, kBindingsKey);
  StoreKey k;
  if (StoreOpenKey(kRoot, kComponentKey, kKeyQueryValue | kKeySetValue, true, &k) != StoreStatus::Ok)
    return TARVOSETUP_ERR_CONFIG;
  if (StoreSetValue(k, MakeDword("Installed", 0)) != StoreStatus::Ok) return TARVOSETUP_ERR_REMOVE;
  return TARVOSETUP_OK;
}

uint32_t TarvoSetupControlBindingsEx(uint32_t query, TARVO_BINDING_ITEM* items, uint32_t capacity, uint32_t* count) {
  if (!count) return TARVOSETUP_ERR_BINDING_PATHS;
  if (!IsInstalled()) return TARVOSETUP_ERR_NOT_INSTALLED;
  std::vector<Binding> bindings = Bindings();
  if (query) {
    *count = 0;
    for (const auto& b : bindings) {
      if (items && *count < capacity) {
        TARVO_BINDING_ITEM& it = items[*count];
        std::memset(it.name, 0, sizeof it.name);
        std::u16string wide = ToUtf16(b.name);
        // At most 1023 units are copied, so the zeroed last unit always ends the name.
        for (size_t i = 0; i < wide.size() && i < 1023; ++i) it.name[i] = static_cast<uint16_t>(wide[i]);
        it.enabled = b.enabled ? 1 : 0;
      }
      ++*count;
    }
    return TARVOSETUP_OK;
  }
  // A null array is accepted only with a count of 0, which then changes nothing.
  if (!items && *count) return TARVOSETUP_ERR_BINDING_CHANGE;
  // For example, with `*count` 150 and `capacity` 100, only the first 100 items are looked at.
  uint32_t n = std::min(*count, capacity);
  for (const auto& b : bindings) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!SameName(items[i].name, 1024, b.name)) continue;
      if (!SetBindingValue(b.name, MakeDword("Enabled", items[i].enabled ? 1 : 0)))
        return TARVOSETUP_ERR_BINDING_CHANGE;
      // Only the first item naming a binding is applied; later items with the same name are
      // ignored.
      break;
    }
  }
  return TARVOSETUP_OK;
}

uint32_t TarvoSetupControlBindings(uint32_t query, TARVO_BINDING_ITEM* items, uint32_t* count) {
  return TarvoSetupControlBindingsEx(query, items, TARVO_MAX_BINDINGS, count);
}

uint32_t TarvoSetupSetBackend(const char* adapterName, const char* backend) {
  if (!adapterName || !backend) return TARVOSETUP_ERR_BINDING_CHANGE;
  std::string b = backend;
  if (b != "auto" && b != "af_packet" && b != "udp") return TARVOSETUP_ERR_BINDING_CHANGE;
  StoreValue v{"Backend", kRegSz, std::vector<uint8_t>(b.begin(), b.end())};
  // The NUL is stored with the string and trimmed again when Bindings() reads it.
  v.data.push_back(0);
  return SetBindingValue(adapterName, v) ? TARVOSETUP_OK : TARVOSETUP_ERR_BINDING_CHANGE;
}

uint32_t TarvoSetupSetBlockTimeout(const char* adapterName, uint32_t ms) {
  if (!adapterName || ms < 1 || ms > kMaxBlockTimeoutMs) return TARVOSETUP_ERR_BINDING_CHANGE;
  return SetBindingValue(adapterName, MakeDword("BlockTimeoutMs", ms)) ? TARVOSETUP_OK : TARVOSETUP_ERR_BINDING_CHANGE;
}

uint32_t TarvoSetupGetBlockTimeout(const char* adapterName, uint32_t* ms) {
  if (!adapterName || !ms) return TARVOSETUP_ERR_BINDING_PATHS;
  // Only adapters that are present and served are found. Any other name gives NOT_INSTALLED, even
  // when a value is stored for it.
  for (const auto& b : Bindings()) {
    if (b.name != adapterName) continue;
    *ms = b.blockTimeoutMs;
    return TARVOSETUP_OK;
  }
  return TARVOSETUP_ERR_NOT_INSTALLED;
}

uint32_t TarvoSetupGetBackend(const char* adapterName, char* buffer, uint32_t size) {
  if (!adapterName || !buffer || size == 0) return TARVOSETUP_ERR_BINDING_PATHS;
  for (const auto& b : Bindings()) {
    if (b.name != adapterName) continue;
    // The buffer needs room for the NUL: "af_packet" needs a size of 10, and "udp" needs 4.
    if (b.backend.size() + 1 > size) return TARVOSETUP_ERR_BINDING_PATHS;
    std::memcpy(buffer, b.backend.c_str(), b.backend.size() + 1);
    return TARVOSETUP_OK;
  }
  return TARVOSETUP_ERR_NOT_INSTALLED;
}

int TarvoSetupCheckBackend(const char* adapterName, const char* backend, char* reason, uint32_t reasonSize) {
  std::string why;
  AdapterInfo a;
  bool ok = false;
  if (!adapterName || !backend) {
    why = "no adapter or packet path given";
  } else if (!FindAdapter(adapterName, &a)) {
    why = std::string("no adapter named ") + adapterName;
  } else if (std::string(backend) == "auto") {
    std::string w1, w2;
    // The packet socket is tried first, and the UDP check runs only if that fails. When both fail,
    // the two reasons are joined with "; ".
    ok = Check(a, "af_packet", &w1) || Check(a, "udp", &w2);
    if (!ok) why = w1 + "; " + w2;
  } else {
    ok = Check(a, backend, &why);
  }
  if (reason && reasonSize) {
    // Copies at most reasonSize - 1 bytes and always writes a terminator; a size of 1 yields an
    // empty reason, and success always clears it.
    std::strncpy(reason, ok ? "" : why.c_str(), reasonSize - 1);
    reason[reasonSize - 1] = 0;
  }
  return ok ? 1 : 0;
}

uint32_t TarvoSetupStartBindings(void) {
  // All changes to the running table and all lookups in it happen under this lock.
  std::lock_guard lk(RunLock());
  auto& running = RunningBindings();
  // When not installed, nothing is started or dropped, and the bindings already running are still
  // counted.
  if (!IsInstalled()) return static_cast<uint32_t>(running.size());
  auto& driver = vexa::tarvod::SystemDriver();
  for (auto it = running.begin(); it != running.end();) {
    AdapterInfo a;
    // An adapter that cannot be found is given its recorded index, so its entry is kept. An
    // adapter whose index changed is unbound and erased, so the loop below binds it again.
    const unsigned index = FindAdapter(it->first, &a) ? if_nametoindex(a.name.c_str()) : it->second.kernelIndex;
    if (index == it->second.kernelIndex) {
      ++it;
      continue;
    }
    OutputDebugString("tarvosetup: adapter " + it->first + " was made again (interface index " +
                      std::to_string(it->second.kernelIndex) + ", now " + std::to_string(index) + "): bound anew\n");
    vexa::tarvod::UnbindAdapter(driver, it->second.binding);
    it = running.erase(it);
  }
  for (const auto& b : Bindings()) {
    // Disabled bindings are skipped, and so is any adapter already in the table.
    if (!b.enabled || running.count(b.name)) continue;
    AdapterInfo a;
    if (!FindAdapter(b.name, &a)) continue;
    std::vector<std::string> tries =
        b.backend == "auto" ? std::vector<std::string>{"af_packet", "udp"} : std::vector<std::string>{b.backend};
    std::string errors;
    for (const auto& kind : tries) {
      auto path = MakePath(a, kind, b.blockTimeoutMs);
      // A null path, such as "udp" on an adapter without IPv4, is skipped and adds nothing to
      // `errors`.
      if (!path) continue;
      std::string why;
      vexa::tarvod::Binding* bound = vexa::tarvod::BindAdapter(driver, std::move(path), b.name, &why);
      if (bound) {
        // The interface index is recorded at binding time for the check at the top of the next
        // call.
        running[b.name] = Running{bound, kind, if_nametoindex(a.name.c_str())};
        break;
      }
      errors += (errors.empty() ? "" : "; ") + kind + ": " + why;
    }
    // Logged only when no kind succeeded; `errors` is empty if every path was null.
    if (!running.count(b.name)) OutputDebugString("tarvosetup: adapter " + b.name + " not served: " + errors + "\n");
  }
  return static_cast<uint32_t>(running.size());
}

const char* TarvoSetupRunningBackend(const char* adapterName) {
  static thread_local std::string answer;  // a copy: the running table may change meanwhile
  std::lock_guard lk(RunLock());
  auto it = adapterName ? RunningBindings().find(adapterName) : RunningBindings().end();
  answer = it == RunningBindings().end() ? "" : it->second.kind;
  return answer.c_str();
}

void TarvoSetupStopBindings(void) {
  std::lock_guard lk(RunLock());
  // Every binding is unbound before the table is emptied.
  for (auto& [name, r] : RunningBindings()) vexa::tarvod::UnbindAdapter(vexa::tarvod::SystemDriver(), r.binding);
  RunningBindings().clear();
}

}  // extern "C"
