// A cached view of one settings-store key whose values are read by name and
// written back at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/platform/store.h"

using HKEY_ROOT = vexa::platform::RootKey;
inline constexpr HKEY_ROOT HKEY_CURRENT_USER = vexa::platform::RootKey::CurrentUser;
inline constexpr HKEY_ROOT HKEY_LOCAL_MACHINE = vexa::platform::RootKey::LocalMachine;

class CRegistry;

class CRegEntry {
 public:
  CRegEntry(CRegistry* owner, const std::string& name);

  const std::string& Name() const { return m_name; }
  uint32_t Type() const { return m_type; }
  bool HasValue() const { return m_hasValue; }

  void SetDword(uint32_t value);
  void SetString(const std::string& text);
  void SetBinary(const uint8_t* bytes, uint32_t length);
  // `block` holds NUL-terminated texts followed by an empty one.
  void SetMultiString(const char* block, uint32_t length);

  uint32_t AsDword();
  const std::string& AsString() const { return m_text; }
  const std::vector<uint8_t>& AsBinary() const { return m_binary; }
  const std::vector<std::string>& AsMultiString() const { return m_multi; }

  static constexpr size_t kMaxText = 2048;

 private:
  void WriteThrough(const std::vector<uint8_t>& data);

  std::string m_name;
  uint32_t m_type = 0;
  CRegistry* m_owner;
  std::string m_text;
  std::vector<uint8_t> m_binary;
  uint32_t m_dword = 0;
  std::vector<std::string> m_multi;
  bool m_hasValue = false;
};

class CRegistry {
 public:
  enum Flags : uint32_t {
    kCreate = 1,        // create the key when it does not exist
    kPerOperation = 2,  // open the key only for the duration of each operation
    kAutoRefresh = 4,   // reload all values before a value is read
    kLoading = 8,       // set while values are loaded: nothing is written back
  };

  explicit CRegistry(uint32_t flags = 0);
  ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  bool OpenKey(const std::string& subKey, HKEY_ROOT root, uint32_t access, bool keepEntries = false);
  static bool KeyExists(const std::string& subKey, HKEY_ROOT root);
  bool ValueExists(const std::string& name);
  CRegEntry& GetEntry(const std::string& name);
  void CloseKey();
  bool IsOpen() const { return m_key.open; }
  size_t EntryCount() const { return m_entries.size(); }

 private:
  friend class CRegEntry;
  bool LoadValues();
  // Opens the key for one write in per-operation mode; false when that is not possible.
  bool BeginWrite();
  void EndWrite();
  bool Refresh();

  uint32_t m_flags;
  vexa::platform::StoreKey m_key;
  HKEY_ROOT m_root = HKEY_CURRENT_USER;
  std::string m_path;
  uint32_t m_access = 0;
  std::vector<std::unique_ptr<CRegEntry>> m_entries;
};
