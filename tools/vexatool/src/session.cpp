// Opening the transport layer, choosing interfaces and cameras, and the device
// port calls of vexa-tool.
#include "session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tool.h"
#include "vexa/errors.h"
#include "vexa/vexa_ext.h"

namespace vexatool {

namespace {

constexpr uint32_t kRegCcp = 0x0A00;               // control channel privilege (GigE Vision bootstrap)
constexpr uint16_t kCarriedAccessDenied = 0x0680;  // status 0x8006 as the library carries it

// Empty text is not all digits, so an empty selector never becomes an index.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Only a full dotted quad that inet_pton accepts counts; e.g. 10.0.0 is not an address.
bool IsIpv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Takes what follows the last ::MAC in a device name, e.g. Cam::MAC0011223344AA gives
// 00:11:22:33:44:AA; a name without it gives an empty string.
std::string MacFromName(const std::string& name) {
  const size_t at = name.rfind("::MAC");
  if (at == std::string::npos) return "";
  return NormalizeMac(name.substr(at + 5));
}

// After upper-casing and dropping an optional MAC prefix, accepts exactly 12 hex digits, either
// bare or with a ':' or '-' at every third position (the two may be mixed); e.g. 00-11-22-33-44-aa
// gives 00:11:22:33:44:AA, and anything else gives an empty string.
std::string NormalizeMac(const std::string& text) {
  std::string s = Upper(text);
  if (s.rfind("MAC", 0) == 0) s = s.substr(3);
  std::string hex;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += c;
    } else if ((c == ':' || c == '-') && i % 3 == 2) {
      continue;
    } else {
      // Any other character, or a separator off its position, rejects the text.
      return "";
    }
  }
  if (hex.size() != 12) return "";
  // Separators, when present, must sit between every pair.
  if (s.size() != 12 && s.size() != 17) return "";
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// ---- Device ----

Device::~Device() {
  if (handle_) DevClose(handle_);
}

std::string Device::InfoString(DEVICE_INFO_CMD cmd) const {
  char text[512] = {};
  uint32_t size = sizeof text;
  if (DevGetInfo(handle_, cmd, nullptr, text, &size) != GC_ERR_SUCCESS) return "";
  // Terminated by hand so a full buffer without a NUL still ends inside it.
  text[sizeof text - 1] = 0;
  return text;
}

void Device::CheckRead(GC_ERROR e, const std::string& what) const {
  // The probe goes to CheckAccess as a callable, so the extra read of the privilege register
  // happens only when CheckAccess calls it; a refusal counts either as GC_ERR_ACCESS_DENIED or as
  // the library's last error carrying the GVCP access-denied status.
  CheckAccess(e, what, entry_.name, [this] {
    // The privilege register read as memory: a camera under another application's
    // exclusive access refuses it with "access denied".
    uint8_t raw[8] = {};
    uint32_t size = sizeof raw;
    const GC_ERROR r = GCReadData(handle_, kRegCcp, raw, &size);
    return r == GC_ERR_ACCESS_DENIED ||
           (r != GC_ERR_SUCCESS && Vexa_GetLastError() == VEXA_E_GVCP_STATUS(kCarriedAccessDenied));
  });
}

uint32_t Device::ReadRegister(uint32_t address) const {
  uint8_t raw[4] = {};
  uint32_t size = 4;
  char what[64];
  std::snprintf(what, sizeof what, "reading register 0x%08X", address);
  CheckRead(GCReadData(handle_, address, raw, &size), what);
  // Bytes are big-endian: 00 00 01 02 reads as 0x102.
  return (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) | raw[3];
}

void Device::WriteRegister(uint32_t address, uint32_t value) const {
  const uint8_t raw[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  uint32_t size = 4;
  char what[64];
  std::snprintf(what, sizeof what, "writing register 0x%08X", address);
  CheckAccess(GCWriteData(handle_, address, raw, &size), what, entry_.name);
}

std::vector<uint8_t> Device::ReadMemory(uint64_t address, uint32_t size) const {
  // The result is always size bytes long, zero-filled before the read.
  std::vector<uint8_t> data(size);
  uint32_t n = size;
  char what[80];
  // E.g. reading 4 bytes at 0x00000A00; the address is padded to at least 8 hex digits.
  std::snprintf(what, sizeof what, "reading %u bytes at 0x%08llX", size, static_cast<unsigned long long>(address));
  CheckRead(GCReadData(handle_, address, data.data(), &n), what);
  return data;
}

void Device::WriteMemory(uint64_t address, const std::vector<uint8_t>& data) const {
  uint32_t n = static_cast<uint32_t>(data.size());
  char what[80];
  std::snprintf(what, sizeof what, "writing %u bytes at 0x%08llX", n, static_cast<unsigned long long>(address));
  CheckAccess(GCWriteData(handle_, address, data.data(), &n), what, entry_.name);
}

std::string Device::Url() const {
  char url[1024] = {};
  uint32_t size = sizeof url;
  // An empty result tells DescriptionXml that the URL registers could not be read.
  if (GCGetURL(handle_, url, &size) != GC_ERR_SUCCESS) return "";
  url[sizeof url - 1] = 0;
  return url;
}

std::string Device::DescriptionXml() const {
  ThrowIfInterrupted();
  // The first call asks only for the size, the second fills the buffer; the reported size counts
  // the terminating NUL.
  uint32_t size = 0;
  GC_ERROR e = VexaGetDescriptionFile(handle_, nullptr, &size);
  std::string xml;
  if (e == GC_ERR_SUCCESS) {
    xml.resize(size);
    e = VexaGetDescriptionFile(handle_, xml.data(), &size);
  }
  if (e == GC_ERR_SUCCESS) {
    // A reported size of 0 yields an empty string rather than an unsigned wrap.
    xml.resize(size ? size - 1 : 0);  // the terminating NUL
    return xml;
  }
  // Say why in the camera's own terms: the URL tells what was refused.
  const std::string url = Url();
  VEXA_DESCRIPTION_URL parsed{};
  std::string why;
  if (url.empty()) {
    why = "its URL registers cannot be read";
  } else if (VexaParseDescriptionUrl(url.c_str(), &parsed) != GC_ERR_SUCCESS) {
    // The parse fails for file and HTTP URLs as well as for malformed ones; the scheme it fills in
    // tells which, so the message can name the refused kind of source.
    if (parsed.scheme == VEXA_URL_FILE)
      why = "the URL \"" + url + "\" names a file on the host, which is never opened on a camera's word";
    else if (parsed.scheme == VEXA_URL_HTTP)
      why = "the URL \"" + url + "\" names a file on the network, which is never fetched on a camera's word";
    else
      why = "the URL \"" + url + "\" is malformed or gives an impossible range";
  } else if (e == GC_ERR_FILE_IO) {
    // With the URL valid, a file I/O error is reported as a corrupt file and any other error as a
    // failed read.
    why = "the file " + std::string(parsed.fileName) + " read from the camera is corrupt (" + GcErrorText(e) + ")";
  } else {
    why = "reading " + std::string(parsed.fileName) + " from the camera failed: " + GcErrorText(e);
  }
  throw ToolError(ExitCodeFor(e), "cannot read the description file of " + entry_.name + ": " + why);
}

// ---- Session ----

Session::Session(const GlobalOptions& options) : options_(options) {
  Check(TLOpen(&tl_), "opening the transport layer (TLOpen)");
}

Session::~Session() {
  // Interfaces opened through tl_ are closed before tl_ itself.
  for (auto& [name, handle] : interfaces_) TLCloseInterface(handle);
  if (tl_) TLClose(tl_);
}

std::optional<uint32_t> Session::ReadSetting(const TlSetting& s) const {
  uint8_t raw[4] = {};
  uint32_t size = 4;
  // Transport-layer settings are read in host byte order, unlike device registers, which are
  // big-endian.
  if (GCReadData(tl_, s.address, raw, &size) != GC_ERR_SUCCESS) return std::nullopt;
  if (!s.isFloat) {
    uint32_t v;
    std::memcpy(&v, raw, 4);
    return v;
  }
  float f;
  std::memcpy(&f, raw, 4);
  // !(f >= 0) also catches NaN; negative, NaN or too large values give nullopt, and a fraction is
  // cut, e.g. 2.7 reads as 2.
  if (!(f >= 0) || f > 4294967295.0f) return std::nullopt;
  return static_cast<uint32_t>(f);
}

GC_ERROR Session::WriteSetting(const TlSetting& s, uint32_t value) const {
  uint8_t raw[4];
  if (s.isFloat) {
    // Above 2^24 the float rounds: 16777217 is written as 16777216.
    const float f = static_cast<float>(value);
    std::memcpy(raw, &f, 4);
  } else {
    std::memcpy(raw, &value, 4);
  }
  uint32_t size = 4;
  // The error is returned, not thrown, so each caller decides what a failure means.
  return GCWriteData(tl_, s.address, raw, &size);
}

std::vector<std::string> Session::AllInterfaces() {
  // The count and each name are read from the adapters as they are now: an adapter
  // that goes away half-way through makes a later index vanish, and the listing is
  // taken again.
  constexpr int kAttempts = 3;
  // Up to three attempts; only on the third does a failed name read reach Check instead of
  // clearing the list and starting over. A full list returns at once, and a count of 0 returns an
  // empty list.
  for (int attempt = 1;; ++attempt) {
    uint32_t n = 0;
    Check(TLGetNumInterfaces(tl_, &n), "listing the interfaces");
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n; ++i) {
      char name[1024] = {};
      uint32_t size = sizeof name;
      const GC_ERROR e = TLGetInterfaceName(tl_, i, name, &size);
      if (e != GC_ERR_SUCCESS) {
        if (attempt == kAttempts) Check(e, "reading the name of interface " + std::to_string(i));
        names.clear();
        break;
      }
      name[sizeof name - 1] = 0;
      names.push_back(name);
    }
    if (names.size() == n) return names;
  }
}

std::vector<std::string> Session::SelectedInterfaces() {
  std::vector<std::string> all = AllInterfaces();
  if (!options_.interface) {
    if (all.empty())
      throw ToolError(kExitNotFound, "no interface: the filter engine serves no adapter (see 'vexa-tool bindings')");
    return all;
  }
  const std::string& want = *options_.interface;
  // Digits select by index: with two interfaces, 1 gives the second. Only the first 9 digits are
  // parsed so stoull cannot overflow; a longer string is refused anyway.
  if (AllDigits(want)) {
    const uint64_t i = std::stoull(want.substr(0, 9));
    if (want.size() > 9 || i >= all.size())
      throw ToolError(kExitNotFound, "no interface with index " + want + " (there are " + std::to_string(all.size()) +
                                         "; see 'vexa-tool list')");
    return {all[i]};
  }
  for (const auto& n : all)
    if (n == want) return {n};
  // "lo" for "Filter\lo": the part after the kind prefix.
  for (const auto& n : all) {
    const size_t slash = n.find('\\');
    if (slash != std::string::npos && n.substr(slash + 1) == want) return {n};
  }
  std::string known;
  for (const auto& n : all) known += (known.empty() ? "" : ", ") + n;
  throw ToolError(kExitNotFound, "no interface named '" + want + "' (known: " + (known.empty() ? "none" : known) + ")");
}

IF_HANDLE Session::Interface(const std::string& name) {
  // Each interface is opened once per session and reused, and stored only after Check passes; the
  // destructor closes the stored handles.
  auto it = interfaces_.find(name);
  if (it != interfaces_.end()) return it->second;
  IF_HANDLE h = nullptr;
  Check(TLOpenInterface(tl_, name.c_str(), &h), "opening interface " + name);
  interfaces_[name] = h;
  return h;
}

std::vector<DeviceEntry> Session::Devices() {
  // The first complete discovery is cached, so later selection calls reuse it; an exception
  // part-way leaves nothing cached and the next call discovers again.
  if (devices_) return *devices_;
  std::vector<DeviceEntry> out;
  for (const auto& ifname : SelectedInterfaces()) {
    ThrowIfInterrupted();
    IF_HANDLE h = Interface(ifname);
    uint32_t n = 0;
    // A camera named by its address is also asked by unicast, for when broadcasts
    // do not reach it; an adapter that cannot reach the address just finds nothing.
    if (options_.device && IsIpv4(*options_.device)) VexaAddDeviceAddress(h, options_.device->c_str());
    // Counting runs a fresh discovery: the names below come from its answers.
    Check(TLGetNumDevices(h, &n), "discovering the cameras on " + ifname);
    for (uint32_t i = 0; i < n; ++i) {
      char name[1024] = {};
      uint32_t size = sizeof name;
      // A camera may vanish between the count and the name: skip it.
      if (TLGetDeviceName(h, i, name, &size) != GC_ERR_SUCCESS) continue;
      name[sizeof name - 1] = 0;
      DeviceEntry e;
      // Indexes run on across interfaces and skipped cameras take none: two cameras on the first
      // interface and one on the second are 0, 1 and 2.
      e.index = out.size();
      e.interfaceName = ifname;
      e.name = name;
      e.mac = MacFromName(e.name);
      out.push_back(e);
    }
  }
  devices_ = out;
  return out;
}

bool Session::Matches(const DeviceEntry& e, const std::string& selector, bool* byIp) {
  // Tried in order: exact name, MAC, IPv4 address, then substring of the name. A selector that
  // parses as a MAC is decided by the MAC alone, with no substring fallback.
  if (e.name == selector) return true;
  if (const std::string mac = NormalizeMac(selector); !mac.empty()) return mac == e.mac;
  if (IsIpv4(selector)) {
    ThrowIfInterrupted();
    *byIp = true;
    // The IP is only known to an opened camera: open it read-only for a moment.
    DEV_HANDLE h = nullptr;
    GC_ERROR r = TLOpenDevice(Interface(e.interfaceName), e.name.c_str(), DEVICE_ACCESS_READONLY, &h);
    // A handle can come back with an error; the Device closes it when Matches returns, and only a
    // successful open can match.
    if (!h) return false;
    Device d(h, e);
    return r == GC_ERR_SUCCESS && d.InfoString(DEVICE_INFO_IP_STRING) == selector;
  }
  return e.name.find(selector) != std::string::npos;
}

std::vector<DeviceEntry> Session::SelectedDevices() {
  std::vector<DeviceEntry> all = Devices();
  if (!options_.device) return all;
  const std::string& want = *options_.device;
  // All-digit text is an index, so a MAC written as 12 decimal digits such as 001122334455 is
  // refused here as too long rather than matched.
  if (AllDigits(want)) {
    if (want.size() > 9 || std::stoull(want) >= all.size())
      throw ToolError(kExitNotFound, "no camera with index " + want + " (found " + std::to_string(all.size()) +
                                         "; see 'vexa-tool list')");
    return {all[std::stoull(want)]};
  }
  std::vector<DeviceEntry> hits;
  bool byIp = false;
  for (const auto& e : all) {
    // An exact name returns at once, even when other cameras would also match.
    if (e.name == want) return {e};
    if (Matches(e, want, &byIp)) {
      hits.push_back(e);
      if (byIp) break;  // an address names one camera: stop opening the others
    }
  }
  if (hits.empty()) {
    throw ToolError(kExitNotFound, "no camera matches '" + want + "' (found " + std::to_string(all.size()) + " camera" +
                                       (all.size() == 1 ? "" : "s") + "; see 'vexa-tool list')");
  }
  return hits;
}

DeviceEntry Session::SelectDevice() {
  std::vector<DeviceEntry> hits = SelectedDevices();
  // Empty only without --device, since SelectedDevices throws when a selector matches nothing; the
  // interfaces are listed again for the message.
  if (hits.empty()) {
    std::string where;
    for (const auto& n : SelectedInterfaces()) where += (where.empty() ? "" : ", ") + n;
    throw ToolError(kExitNotFound, "no camera found on " + where + " (is the camera on and in the same subnet?)");
  }
  // Without --device several hits are fine and the first camera, index 0, is taken.
  if (options_.device && hits.size() > 1) {
    std::string names;
    for (const auto& h : hits) names += (names.empty() ? " " : ", ") + h.name;
    throw ToolError(kExitUsage, "'" + *options_.device + "' matches " + std::to_string(hits.size()) +
                                    " cameras; be more precise (MAC or IP address):" + names);
  }
  return hits.front();
}

std::unique_ptr<Device> Session::Open(const DeviceEntry& entry, uint32_t accessFlags) {
  ThrowIfInterrupted();
  DEV_HANDLE h = nullptr;
  GC_ERROR e = TLOpenDevice(Interface(entry.interfaceName), entry.name.c_str(), accessFlags, &h);
  // The library keeps the handle when only the privilege write failed: close it with the Device.
  auto device = h ? std::make_unique<Device>(h, entry) : nullptr;
  // Access denied is checked before CheckAccess so that it gets kExitBusy.
  if (e == GC_ERR_ACCESS_DENIED)
    throw ToolError(kExitBusy, "camera " + entry.name + " is busy: another application controls it");
  CheckAccess(e, "cannot open camera " + entry.name, entry.name);
  // A success without a handle still fails.
  if (!device) throw ToolError(kExitFailure, "cannot open camera " + entry.name + ": no handle");
  return device;
}

std::unique_ptr<Device> Session::OpenSelected(uint32_t accessFlags) { return Open(SelectDevice(), accessFlags); }

}  // namespace vexatool
