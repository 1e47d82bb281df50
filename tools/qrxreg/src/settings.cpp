// qrxreg's settings from the environment and the settings store.
#include "settings.h"

#include <cstdlib>

#include "vexa/platform/store.h"

namespace qrxreg {
namespace {

namespace platform = vexa::platform;

// Accepts plain decimal digits only, with no sign or spaces; at most 10 digits keeps v within
// uint64_t, and for example "20001" is refused against a maximum of 20000.
bool ToNumber(const std::string& text, uint32_t max, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Only string-typed values count; trailing NULs stored with the string are dropped, and an empty
// result gives nullopt so it leaves the current value in place.
std::optional<std::string> StoreString(const platform::StoreKey& key, const char* name) {
  platform::StoreValue v;
  if (platform::StoreQueryValue(key, name, &v) != platform::StoreStatus::Ok || v.type != platform::kRegSz)
    return std::nullopt;
  std::string s(v.data.begin(), v.data.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

bool LoadSettings(Settings* s, std::string* error) {
  platform::StoreKey key;
  // The store is read before the environment, so environment values written later override it; a
  // missing key leaves the defaults as they are.
  if (platform::StoreOpenKey(platform::RootKey::CurrentUser, kStoreKey, platform::kKeyQueryValue, false, &key) ==
      platform::StoreStatus::Ok) {
    if (auto v = StoreString(key, "Interface")) s->interface = v;
    if (auto v = StoreString(key, "Device")) s->device = v;
    platform::StoreValue v;
    uint32_t n = 0;
    if (platform::StoreQueryValue(key, "ReadTimeout", &v) == platform::StoreStatus::Ok && platform::AsDword(v, &n)) {
      // An out-of-range store value fails the load instead of being clamped; the key is closed on
      // this path too.
      if (n > kMaxReadTimeoutMs) {
        *error = std::string(kStoreKey) + "\\ReadTimeout: " + std::to_string(n) + " ms is above the limit of " +
                 std::to_string(kMaxReadTimeoutMs);
        platform::StoreCloseKey(&key);
        return false;
      }
      s->readTimeoutMs = n;
    }
    platform::StoreCloseKey(&key);
  }
  // Set but empty variables are ignored, like unset ones.
  if (const char* v = std::getenv("VEXA_QRXREG_INTERFACE"); v && *v) s->interface = v;
  if (const char* v = std::getenv("VEXA_QRXREG_DEVICE"); v && *v) s->device = v;
  if (const char* v = std::getenv("VEXA_QRXREG_READ_TIMEOUT"); v && *v) {
    // A bad value fails the load; idle time is not read from the store or environment here.
    if (!ToNumber(v, kMaxReadTimeoutMs, &s->readTimeoutMs)) {
      *error = std::string("VEXA_QRXREG_READ_TIMEOUT: '") + v + "' is not a number of milliseconds up to " +
               std::to_string(kMaxReadTimeoutMs);
      return false;
    }
  }
  // The bus choice comes from the component library's own selection.
  s->bus = vexa::component::SelectedBus();
  return true;
}

}  // namespace qrxreg
