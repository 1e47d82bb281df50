// The settings store: hierarchical keys holding named, typed values, kept in one
// text file under the user's configuration folder ($VEXA_CONFIG_DIR, else
// $XDG_CONFIG_HOME/vexa, else ~/.config/vexa). Key and value names compare
// case-insensitively. Every change is written atomically (temporary file, fsync,
// rename) under a lock file, so concurrent processes never see half a file and
// never lose each other's changes. A file that cannot be parsed is moved aside
// (never deleted), reported, and the store starts empty.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::platform {

enum class RootKey : uint32_t { CurrentUser = 1, LocalMachine = 2 };

// Value types, numbered as the stored files and callers expect.
enum : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// Access bits of an open key.
enum : uint32_t {
  kKeyQueryValue = 1,
  kKeySetValue = 2,
  kKeyCreateSubKey = 4,
};

enum class StoreStatus { Ok, NotFound, AccessDenied, IoError, InvalidArgument };

struct StoreValue {
  std::string name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

struct StoreKey {
  RootKey root = RootKey::CurrentUser;
  std::string path;  // backslash-separated, no leading or trailing separator
  uint32_t access = 0;
  bool open = false;
};

// Folder and file of the store for the current environment.
std::string StoreDirectory();
std::string StoreFile();

// Opens an existing key, or creates it (with its parents) when `create` is set.
StoreStatus StoreOpenKey(RootKey root, const std::string& path, uint32_t access, bool create, StoreKey* out);
void StoreCloseKey(StoreKey* key);
bool StoreKeyExists(RootKey root, const std::string& path);
StoreStatus StoreValueCount(const StoreKey& key, uint32_t* count);
// Values are enumerated in the order they were first written.
StoreStatus StoreEnumValue(const StoreKey& key, uint32_t index, StoreValue* out);
StoreStatus StoreQueryValue(const StoreKey& key, const std::string& name, StoreValue* out);
StoreStatus StoreSetValue(const StoreKey& key, const StoreValue& value);
StoreStatus StoreDeleteValue(const StoreKey& key, const std::string& name);
// Removes a key with all its sub-keys and values.
StoreStatus StoreDeleteTree(RootKey root, const std::string& path);

// Convenience for 32-bit values.
StoreValue MakeDword(const std::string& name, uint32_t v);
bool AsDword(const StoreValue& v, uint32_t* out);
// One 32-bit value of a key, for settings read at start-up: `fallback` when the
// key or the value is missing, the value is not a 32-bit one, or it lies outside
// [min, max] (a damaged or hand-edited store must not reach the caller).
uint32_t StoreReadDword(RootKey root, const std::string& path, const std::string& name, uint32_t fallback,
                        uint32_t min = 0, uint32_t max = UINT32_MAX);

}  // namespace vexa::platform
