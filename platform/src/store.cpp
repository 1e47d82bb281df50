// The settings store file: parse, modify and write back under a lock file.
//
// File format (text, one item per line):
//   # comment
//   [HKCU\Software\Some\Key]          a key; path segments percent-encoded
//   name=4:f4010000                   a value: encoded name, type, data as hex bytes
#include "vexa/platform/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "vexa/platform/debug.h"

namespace vexa::platform {

namespace {

// One key section of the store: its root, its path (backslash-separated, empty for the root
// itself) and its values in file order.
struct KeyData {
  RootKey root;
  std::string path;
  std::vector<StoreValue> values;
};

// The whole store in memory, with keys in file order. Parse appends a section for every header it
// reads, so a repeated header gives two entries, and FindKey only ever reaches the first.
struct StoreData {
  std::vector<KeyData> keys;
};

// Compares character by character through std::tolower. Key paths and value names therefore match
// whatever their case, so "Foo" and "FOO" name the same item.
bool IEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Turns '/' into '\', collapses doubled separators and drops leading and trailing ones. Example:
// "/a//b/" becomes "a\b", the same shape DecodePath accepts.
std::string NormalisePath(const std::string& in) {
  std::string out;
  for (char c : in) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Any root other than LocalMachine is written as HKCU.
const char* RootName(RootKey r) { return r == RootKey::LocalMachine ? "HKLM" : "HKCU"; }

// Matches exactly and with case, so "[hkcu]" makes the line malformed.
bool ParseRoot(const std::string& s, RootKey* r) {
  if (s == "HKCU") {
    *r = RootKey::CurrentUser;
    return true;
  }
  if (s == "HKLM") {
    *r = RootKey::LocalMachine;
    return true;
  }
  return false;
}

// These characters are written as they are. Every other byte is percent-encoded, so '=', ':', ']'
// and '\' never appear raw inside an encoded name or segment.
bool SafeChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; }

// Each unsafe byte becomes '%' and two lowercase hex digits. Example: "a b" becomes "a%20b" and
// "x\y" becomes "x%5cy".
std::string Encode(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (SafeChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts only the two forms Encode produces: a '%' followed by two hex digits, or a safe
// character. A raw space or a '%' near the end fails the whole string. The decoded result may hold
// any byte, including '\'.
bool Decode(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out->push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (SafeChar(static_cast<unsigned char>(s[i]))) {
      out->push_back(s[i]);
    } else {
      return false;
    }
  }
  return true;
}

// Encodes each segment between backslashes separately and rejoins them with '\'. Example: "a b\c"
// becomes "a%20b\c". Serialise never passes an empty path here.
std::string EncodePath(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (!out.empty() || start > 0) out.push_back('\\');
    out += Encode(path.substr(start, end - start));
    start = end + 1;
    if (end == path.size()) break;
  }
  return out;
}

// Rejects an empty segment ("a\\b", a trailing '\') and a segment that decodes to contain '\'
// ("%5c"). A parsed path thus always has the shape NormalisePath produces.
bool DecodePath(const std::string& s, std::string* out) {
  out->clear();
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\\', start);
    if (end == std::string::npos) end = s.size();
    std::string seg;
    if (!Decode(s.substr(start, end - start), &seg) || seg.empty() || seg.find('\\') != std::string::npos) return false;
    if (!out->empty()) out->push_back('\\');
    *out += seg;
    if (end == s.size()) break;
    start = end + 1;
  }
  return true;
}

// Parses the whole text; returns false (and the first bad line) when any line is malformed.
bool Parse(const std::string& text, StoreData* data, size_t* badLine) {
  // Appends to *data rather than replacing it. badLine is updated before each line is checked, so
  // on failure it names the offending line.
  std::istringstream in(text);
  std::string line;
  size_t lineNo = 0;
  KeyData* current = nullptr;
  while (std::getline(in, line)) {
    ++lineNo;
    *badLine = lineNo;
    // Accepts CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return false;
      // "[HKCU]" has no separator, so the whole inner text is the root and the path stays empty.
      std::string inner = line.substr(1, line.size() - 2);
      size_t sep = inner.find('\\');
      RootKey root;
      if (!ParseRoot(inner.substr(0, sep), &root)) return false;
      std::string path;
      if (sep != std::string::npos && !DecodePath(inner.substr(sep + 1), &path)) return false;
      data->keys.push_back(KeyData{root, path, {}});
      // Stays valid while values are added, because keys only grow when the next header replaces
      // this pointer.
      current = &data->keys.back();
      continue;
    }
    // A value line before any header is malformed.
    if (!current) return false;
    size_t eq = line.find('=');
    // The first '=' is the separator, since an encoded name cannot contain a raw '='. An empty
    // name is rejected.
    if (eq == std::string::npos || eq == 0) return false;
    size_t colon = line.find(':', eq);
    if (colon == std::string::npos || colon == eq + 1) return false;
    StoreValue v;
    if (!Decode(line.substr(0, eq), &v.name)) return false;
    std::string type = line.substr(eq + 1, colon - eq - 1);
    // At most nine digits keeps the number below 2^32, so strtoul cannot overflow. Example:
    // "name=4:f4010000" gives type 4 and data f4 01 00 00. Empty data ("name=4:") is allowed.
    if (type.size() > 9 || !std::all_of(type.begin(), type.end(), ::isdigit)) return false;
    v.type = static_cast<uint32_t>(std::strtoul(type.c_str(), nullptr, 10));
    std::string hex = line.substr(colon + 1);
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
      int h = HexVal(hex[i]), l = HexVal(hex[i + 1]);
      if (h < 0 || l < 0) return false;
      v.data.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    current->values.push_back(std::move(v));
  }
  return true;
}

// Writes the form Parse reads back: a comment line, then a blank line, a header and one value line
// per value for each key, with data as lowercase hex.
std::string Serialise(const StoreData& data) {
  static const char* hexd = "0123456789abcdef";
  std::string out = "# vexa settings store: written by the library, one key per [section]\n";
  for (const auto& k : data.keys) {
    out += "\n[";
    out += RootName(k.root);
    if (!k.path.empty()) out += "\\" + EncodePath(k.path);
    out += "]\n";
    for (const auto& v : k.values) {
      out += Encode(v.name) + "=" + std::to_string(v.type) + ":";
      for (uint8_t b : v.data) {
        out.push_back(hexd[b >> 4]);
        out.push_back(hexd[b & 15]);
      }
      out.push_back('\n');
    }
  }
  return out;
}

// Root must match exactly, and the path matches without case. The returned pointer is only good
// until d.keys grows.
KeyData* FindKey(StoreData& d, RootKey root, const std::string& path) {
  for (auto& k : d.keys)
    if (k.root == root && IEquals(k.path, path)) return &k;
  return nullptr;
}

// Sends each message both to debug output and to syslog as a warning.
void Report(const std::string& msg) {
  OutputDebugString("vexa store: " + msg + "\n");
  ::syslog(LOG_USER | LOG_WARNING, "vexa store: %s", msg.c_str());
}

// Calls mkdir (mode 0700) on each prefix that ends before a '/', then on the whole path. Position
// 0 is skipped so an absolute path does not try "". Example: "/h/u/.config/vexa" makes "/h",
// "/h/u", "/h/u/.config", then the full path. Existing entries are accepted only if stat shows a
// directory.
bool MakeDirs(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      cur = dir.substr(0, i);
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
      struct stat st {};
      if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
  }
  return true;
}

// Holds the store's lock file for one operation. Every operation takes it
// exclusively: reads may have to move a corrupt file aside.
class StoreLock {
 public:
  // For a read, a missing directory leaves no lock and fd_ at -1. Readers do not check held(), so
  // they go on to see an empty store. Writers create the directory first.
  explicit StoreLock(bool forWrite) {
    std::string dir = StoreDirectory();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      if (!forWrite) return;  // nothing stored yet: reads see an empty store
      if (!MakeDirs(dir)) return;
    }
    fd_ = ::open((dir + "/settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A read can still lock through a read-only descriptor when the lock file cannot be opened for
    // writing, because flock does not depend on the open mode.
    if (fd_ < 0 && !forWrite) fd_ = ::open((dir + "/settings.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Closing the descriptor drops the flock.
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  // -1 means no lock file was opened.
  int fd_ = -1;
};

// Largest settings file read; a larger one is damaged (the store holds a few values).
constexpr size_t kMaxStoreFileBytes = 1u << 20;

// Reads the store; a missing file is an empty store. Only a regular file of at most
// kMaxStoreFileBytes is read: anything else at the path (a FIFO that would block, a
// device that never ends) is a damaged store and the defaults apply. A damaged
// regular file is moved aside; anything else is left where it is.
StoreStatus Load(StoreData* data) {
  std::string file = StoreFile();
  // O_NONBLOCK keeps the open itself from waiting for a writer when a FIFO sits at the path. Any
  // open failure other than ENOENT is an IoError.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? StoreStatus::Ok : StoreStatus::IoError;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    data->keys.clear();
    Report("settings file " + file + " is not a regular file; it is left as it is and the defaults apply");
    return StoreStatus::Ok;
  }
  std::string text;
  char buf[8192];
  bool tooLarge = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return StoreStatus::IoError;
    }
    if (n == 0) break;
    // A file of exactly kMaxStoreFileBytes (1048576) is read in full; one byte more sets tooLarge.
    if (text.size() + static_cast<size_t>(n) > kMaxStoreFileBytes) {
      tooLarge = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t bad = 0;
  // A NUL byte marks the text as damaged before parsing.
  if (!tooLarge && text.find('\0') == std::string::npos && Parse(text, data, &bad)) return StoreStatus::Ok;
  // Parse may already have added keys before it failed, so they are dropped.
  data->keys.clear();
  const std::string why =
      tooLarge ? "larger than " + std::to_string(kMaxStoreFileBytes) + " bytes" : "line " + std::to_string(bad);
  // The time and process id keep names from different seconds or processes apart. If the rename
  // fails, the damaged file stays and the next Load reports it again.
  std::string aside = file + ".corrupt-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid());
  if (::rename(file.c_str(), aside.c_str()) == 0)
    Report("settings file " + file + " is damaged (" + why + "); kept as " + aside + ", starting from defaults");
  else
    Report("settings file " + file + " is damaged (" + why + ") and could not be moved aside: " + std::strerror(errno) +
           "; using defaults");
  return StoreStatus::Ok;
}

// Writes a temporary file beside the store, syncs it and renames it over the target. A reader
// therefore sees either the old file or the new one whole. On any failure the temporary file is
// removed and the old file is kept.
StoreStatus Save(const StoreData& data) {
  std::string dir = StoreDirectory();
  if (!MakeDirs(dir)) return StoreStatus::IoError;
  std::string file = StoreFile();
  // The new file replaces only a regular file (or nothing): a FIFO, device or folder
  // at the path is never turned into a settings file.
  struct stat existing {};
  if (::stat(file.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) return StoreStatus::IoError;
  std::string tmp = file + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return StoreStatus::IoError;
  std::string text = Serialise(data);
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 counts as failure, so the loop cannot spin forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return StoreStatus::IoError;
  }
  // Syncs the directory so the rename itself survives a crash. A failure here is ignored, because
  // the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return StoreStatus::Ok;
}

// Adds every missing ancestor, then the key itself, in that order. Example: "a\b\c" checks "a",
// then "a\b", then "a\b\c". Ancestors already present in any case are not added again.
void AddKeyWithParents(StoreData& d, RootKey root, const std::string& path) {
  std::string cur;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    cur = path.substr(0, end);
    if (!FindKey(d, root, cur)) d.keys.push_back(KeyData{root, cur, {}});
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// An empty parent matches every key. Example with parent "a\b": "a\b\c" and "A\B" match, but
// "a\bc" does not, because the character after the prefix is 'c'.
bool IsPrefixKey(const std::string& parent, const std::string& child) {
  if (parent.empty()) return true;
  if (child.size() < parent.size()) return false;
  if (!IEquals(child.substr(0, parent.size()), parent)) return false;
  return child.size() == parent.size() || child[parent.size()] == '\\';
}

}  // namespace

// Takes the first non-empty setting in this order: VEXA_CONFIG_DIR, XDG_CONFIG_HOME + "/vexa",
// HOME + "/.config/vexa". Failing all of these, uid 1000 gets "/tmp/vexa-config-1000".
std::string StoreDirectory() {
  if (const char* d = std::getenv("VEXA_CONFIG_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/vexa";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/vexa";
  return "/tmp/vexa-config-" + std::to_string(::getuid());
}

std::string StoreFile() { return StoreDirectory() + "/settings.store"; }

// Takes the write lock only when create is set. The root (an empty path) opens without needing a
// section. A missing key is added with its ancestors and saved, while an existing one causes no
// write. The result records root, path and access but holds nothing open, so a later deletion
// shows up as NotFound at use.
StoreStatus StoreOpenKey(RootKey root, const std::string& rawPath, uint32_t access, bool create, StoreKey* out) {
  if (!out) return StoreStatus::InvalidArgument;
  // Cleared first so every failing return leaves a closed key.
  out->open = false;
  std::string path = NormalisePath(rawPath);
  StoreLock lock(create);
  StoreData d;
  if (StoreStatus s = Load(&d); s != StoreStatus::Ok) return s;
  if (!FindKey(d, root, path) && !path.empty()) {
    if (!create) return StoreStatus::NotFound;
    if (!lock.held()) return StoreStatus::IoError;
    AddKeyWithParents(d, root, path);
    if (StoreStatus s = Save(d); s != StoreStatus::Ok) return s;
  }
  out->root = root;
  out->path = path;
  out->access = access;
  out->open = true;
  return StoreStatus::Ok;
}

// Only clears the flag; there is nothing else to release. A null key is ignored.
void StoreCloseKey(StoreKey* key) {
  if (key) key->open = false;
}

// For an empty path this is true unless the file cannot be read.
bool StoreKeyExists(RootKey root, const std::string& path) {
  StoreKey k;
  return StoreOpenKey(root, path, kKeyQueryValue, false, &k) == StoreStatus::Ok;
}

namespace {
// Loads the store and finds an open key's data; NotFound when the key was deleted meanwhile.
StoreStatus LoadKey(const StoreKey& key, uint32_t needAccess, StoreData* d, KeyData** kd) {
  if (!key.open) return StoreStatus::InvalidArgument;
  if ((key.access & needAccess) != needAccess) return StoreStatus::AccessDenied;
  if (StoreStatus s = Load(d); s != StoreStatus::Ok) return s;
  *kd = FindKey(*d, key.root, key.path);
  if (!*kd && key.path.empty()) {
    d->keys.push_back(KeyData{key.root, "", {}});
    *kd = &d->keys.back();
  }
  return *kd ? StoreStatus::Ok : StoreStatus::NotFound;
}
}  // namespace

// Reloads the file under the lock, so the count reflects the file at this call.
StoreStatus StoreValueCount(const StoreKey& key, uint32_t* count) {
  StoreLock lock(false);
  StoreData d;
  KeyData* kd = nullptr;
  if (StoreStatus s = LoadKey(key, kKeyQueryValue, &d, &kd); s != StoreStatus::Ok) return s;
  *count = static_cast<uint32_t>(kd->values.size());
  return StoreStatus::Ok;
}

// The index follows file order. Each call reloads, so values added or removed between calls shift
// later indices.
StoreStatus StoreEnumValue(const StoreKey& key, uint32_t index, StoreValue* out) {
  StoreLock lock(false);
  StoreData d;
  KeyData* kd = nullptr;
  if (StoreStatus s = LoadKey(key, kKeyQueryValue, &d, &kd); s != StoreStatus::Ok) return s;
  if (index >= kd->values.size()) return StoreStatus::NotFound;
  *out = kd->values[index];
  return StoreStatus::Ok;
}

// Matches the name without case. A null out only tests that the value exists.
StoreStatus StoreQueryValue(const StoreKey& key, const std::string& name, StoreValue* out) {
  StoreLock lock(false);
  StoreData d;
  KeyData* kd = nullptr;
  if (StoreStatus s = LoadKey(key, kKeyQueryValue, &d, &kd); s != StoreStatus::Ok) return s;
  for (const auto& v : kd->values) {
    if (IEquals(v.name, name)) {
      if (out) *out = v;
      return StoreStatus::Ok;
    }
  }
  return StoreStatus::NotFound;
}

// An existing value, matched without case, keeps its stored spelling of the name and takes the new
// type and data. A new name is appended. The whole file is rewritten either way.
StoreStatus StoreSetValue(const StoreKey& key, const StoreValue& value) {
  StoreLock lock(true);
  if (!lock.held()) return StoreStatus::IoError;
  StoreData d;
  KeyData* kd = nullptr;
  if (StoreStatus s = LoadKey(key, kKeySetValue, &d, &kd); s != StoreStatus::Ok) return s;
  auto it = std::find_if(kd->values.begin(), kd->values.end(),
                         [&](const StoreValue& v) { return IEquals(v.name, value.name); });
  if (it != kd->values.end()) {
    it->type = value.type;
    it->data = value.data;
  } else {
    kd->values.push_back(value);
  }
  return Save(d);
}

// When the name is absent, nothing is written.
StoreStatus StoreDeleteValue(const StoreKey& key, const std::string& name) {
  StoreLock lock(true);
  if (!lock.held()) return StoreStatus::IoError;
  StoreData d;
  KeyData* kd = nullptr;
  if (StoreStatus s = LoadKey(key, kKeySetValue, &d, &kd); s != StoreStatus::Ok) return s;
  auto it =
      std::find_if(kd->values.begin(), kd->values.end(), [&](const StoreValue& v) { return IEquals(v.name, name); });
  if (it == kd->values.end()) return StoreStatus::NotFound;
  kd->values.erase(it);
  return Save(d);
}

// Removes the key and every key below it within that root; an empty path removes all keys of the
// root. Its ancestors stay. If nothing matched, the file is not written.
StoreStatus StoreDeleteTree(RootKey root, const std::string& rawPath) {
  std::string path = NormalisePath(rawPath);
  StoreLock lock(true);
  if (!lock.held()) return StoreStatus::IoError;
  StoreData d;
  if (StoreStatus s = Load(&d); s != StoreStatus::Ok) return s;
  size_t before = d.keys.size();
  std::erase_if(d.keys, [&](const KeyData& k) { return k.root == root && IsPrefixKey(path, k.path); });
  if (d.keys.size() == before) return StoreStatus::NotFound;
  return Save(d);
}

// Stores the value little-endian: 500 (0x1f4) becomes f4 01 00 00.
StoreValue MakeDword(const std::string& name, uint32_t v) {
  StoreValue s;
  s.name = name;
  s.type = kRegDword;
  s.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
  return s;
}

// Requires both the DWORD type and exactly four bytes, then reverses MakeDword.
bool AsDword(const StoreValue& v, uint32_t* out) {
  if (v.type != kRegDword || v.data.size() != 4) return false;
  *out = static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
         static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
  return true;
}

// Every failure gives fallback: a missing key or value, a wrong type or size, or a value outside
// the inclusive [min, max]. Example: with min 1, max 100 and fallback 10, a stored 500 yields 10.
uint32_t StoreReadDword(RootKey root, const std::string& path, const std::string& name, uint32_t fallback, uint32_t min,
                        uint32_t max) {
  StoreKey k;
  if (StoreOpenKey(root, path, kKeyQueryValue, false, &k) != StoreStatus::Ok) return fallback;
  StoreValue v;
  uint32_t value = 0;
  const bool found = StoreQueryValue(k, name, &v) == StoreStatus::Ok && AsDword(v, &value);
  StoreCloseKey(&k);
  return found && value >= min && value <= max ? value : fallback;
}

}  // namespace vexa::platform
