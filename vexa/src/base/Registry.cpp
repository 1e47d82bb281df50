// Settings-store key cache.
#include "base/Registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

using namespace vexa::platform;

namespace {
// Case-insensitive equality for value names and key paths; texts of different length never match.
bool IEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

// The name is cut to `kMaxText` characters.
CRegEntry::CRegEntry(CRegistry* owner, const std::string& name) : m_name(name.substr(0, kMaxText)), m_owner(owner) {}

// Nothing is written while values are being loaded, so loading never echoes them back to the
// store. Nothing is written either without an owner or a name. `BeginWrite` opens the key first
// when the owner works per operation.
void CRegEntry::WriteThrough(const std::vector<uint8_t>& data) {
  CRegistry* r = m_owner;
  if (!r || (r->m_flags & CRegistry::kLoading) || m_name.empty()) return;
  if (!r->BeginWrite()) return;
  StoreValue v;
  v.name = m_name;
  v.type = m_type;
  v.data = data;
  StoreSetValue(r->m_key, v);  // a refused write leaves only the cached value changed
  r->EndWrite();
}

// Written in little-endian order: 0x12345678 goes out as 78 56 34 12.
void CRegEntry::SetDword(uint32_t value) {
  m_type = kRegDword;
  m_dword = value;
  m_hasValue = true;
  WriteThrough({static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                static_cast<uint8_t>(value >> 24)});
}

// Cut to 2047 characters and at the first NUL, then written with a trailing zero. For example,
// "ab\0cd" is cached as "ab" and written as 61 62 00.
void CRegEntry::SetString(const std::string& text) {
  m_type = kRegSz;
  m_text = text.substr(0, std::min(text.size(), kMaxText - 1));
  if (auto nul = m_text.find('\0'); nul != std::string::npos) m_text.resize(nul);
  m_hasValue = true;
  std::vector<uint8_t> data(m_text.begin(), m_text.end());
  data.push_back(0);
  WriteThrough(data);
}

// A zero length or null `bytes` leaves the entry unchanged and writes nothing.
void CRegEntry::SetBinary(const uint8_t* bytes, uint32_t length) {
  if (length == 0 || !bytes) return;
  m_type = kRegBinary;
  m_binary.assign(bytes, bytes + length);
  m_hasValue = true;
  WriteThrough(m_binary);
}

// Each text runs up to its NUL; parsing stops at an empty text or at `length`. For example,
// "a\0bc\0\0" with length 6 yields {"a","bc"}. The raw block, not the parsed list, is what gets
// written.
void CRegEntry::SetMultiString(const char* block, uint32_t length) {
  m_type = kRegMultiSz;
  m_multi.clear();
  if (block) {
    uint32_t i = 0;
    while (i < length && block[i]) {
      uint32_t start = i;
      while (i < length && block[i]) ++i;
      m_multi.emplace_back(block + start, i - start);
      ++i;
    }
  }
  m_hasValue = true;
  WriteThrough(block ? std::vector<uint8_t>(block, block + length) : std::vector<uint8_t>{});
}

// With `kAutoRefresh` set, all values are reloaded first. Texts and binary data are parsed by
// `strtoul` with base 0, so "0x10" gives 16 and "010" gives 8; other types return `m_dword`.
uint32_t CRegEntry::AsDword() {
  if (m_owner && (m_owner->m_flags & CRegistry::kAutoRefresh)) m_owner->Refresh();
  switch (m_type) {
    case kRegSz:
      return static_cast<uint32_t>(std::strtoul(m_text.c_str(), nullptr, 0));
    case kRegBinary: {
      std::string text(m_binary.begin(), m_binary.end());
      return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
    }
    default:
      return m_dword;
  }
}

CRegistry::CRegistry(uint32_t flags) : m_flags(flags) {}

CRegistry::~CRegistry() { CloseKey(); }

// Unless `keepEntries` is set, a different path (compared case-insensitively) drops the cached
// entries, while the same path keeps them for loading to overwrite. With `keepEntries`, only the
// key is reopened and nothing is loaded.
bool CRegistry::OpenKey(const std::string& subKey, HKEY_ROOT root, uint32_t access, bool keepEntries) {
  if (!keepEntries) {
    if (!IEquals(subKey, m_path)) {
      m_entries.clear();
      m_path = subKey;
    }
    m_root = root;
  }
  CloseKey();
  if ((m_flags & kPerOperation) && !keepEntries)
    access = kKeyQueryValue | kKeyCreateSubKey;
  else if (m_flags & kCreate)
    access |= kKeyCreateSubKey;
  m_access = access;
  if (StoreOpenKey(root, subKey, access, (m_flags & kCreate) != 0, &m_key) != StoreStatus::Ok) return false;
  if (keepEntries) return true;
  return LoadValues();
}

bool CRegistry::KeyExists(const std::string& subKey, HKEY_ROOT root) { return StoreKeyExists(root, subKey); }

// In per-operation mode, a closed key is opened just for this query and closed again. Otherwise a
// closed key answers false.
bool CRegistry::ValueExists(const std::string& name) {
  bool opened = false;
  if (!m_key.open) {
    if (!(m_flags & kPerOperation) || StoreOpenKey(m_root, m_path, kKeyQueryValue, false, &m_key) != StoreStatus::Ok)
      return false;
    opened = true;
  }
  StoreKey q = m_key;
  q.access |= kKeyQueryValue;
  bool exists = StoreQueryValue(q, name, nullptr) == StoreStatus::Ok;
  if (opened) StoreCloseKey(&m_key);
  return exists;
}

// Searched newest first and case-insensitively. A miss creates the entry, so this never fails, and
// the returned reference stays valid as the vector grows because entries live behind `unique_ptr`.
CRegEntry& CRegistry::GetEntry(const std::string& name) {
  for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
    if (IEquals((*it)->Name(), name)) return **it;
  m_entries.push_back(std::make_unique<CRegEntry>(this, name));
  return *m_entries.back();
}

void CRegistry::CloseKey() { StoreCloseKey(&m_key); }

bool CRegistry::LoadValues() {
  bool perOp = (m_flags & kPerOperation) != 0;
  if (perOp && !m_key.open &&
      StoreOpenKey(m_root, m_path, kKeyQueryValue | kKeyCreateSubKey, false, &m_key) != StoreStatus::Ok)
    return false;
  StoreKey q = m_key;
  q.access |= kKeyQueryValue;
  uint32_t count = 0;
  if (StoreValueCount(q, &count) != StoreStatus::Ok) {
    if (perOp) CloseKey();
    return false;
  }
  uint32_t saved = m_flags;
  // `kLoading` stops the setters below from writing loaded values back; the saved flags are
  // restored afterwards.
  m_flags |= kLoading;
  m_entries.reserve(m_entries.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    StoreValue v;
    if (StoreEnumValue(q, i, &v) != StoreStatus::Ok) continue;
    // Names over 260 characters and data over `kMaxText` bytes are skipped.
    if (v.name.size() > 260 || v.data.size() > CRegEntry::kMaxText) continue;
    switch (v.type) {
      case kRegSz: {
        std::string text(v.data.begin(), v.data.end());
        if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        GetEntry(v.name).SetString(text);
        break;
      }
      case kRegBinary:
        GetEntry(v.name).SetBinary(v.data.data(), static_cast<uint32_t>(v.data.size()));
        break;
      case kRegDword: {
        uint32_t d = 0;
        if (AsDword(v, &d)) GetEntry(v.name).SetDword(d);
        break;
      }
      case kRegMultiSz:
        GetEntry(v.name).SetMultiString(reinterpret_cast<const char*>(v.data.data()),
                                        static_cast<uint32_t>(v.data.size()));
        break;
      default:
        break;  // other types are not ours to interpret
    }
  }
  m_flags = saved;
  if (perOp) CloseKey();
  return true;
}

// Returns true without loading while a load is already running.
bool CRegistry::Refresh() {
  if (m_flags & kLoading) return true;
  uint32_t saved = m_flags;
  m_flags &= ~static_cast<uint32_t>(kAutoRefresh);  // no recursion through AsDword
  bool ok = LoadValues();
  m_flags = saved;
  return ok;
}

// In per-operation mode the key is opened with query and set-value access, and `EndWrite` closes
// it. Otherwise writing needs the key already open.
bool CRegistry::BeginWrite() {
  if (m_flags & kPerOperation) {
    return StoreOpenKey(m_root, m_path, kKeyQueryValue | kKeySetValue, (m_flags & kCreate) != 0, &m_key) ==
           StoreStatus::Ok;
  }
  return m_key.open;
}

void CRegistry::EndWrite() {
  if (m_flags & kPerOperation) CloseKey();
}
