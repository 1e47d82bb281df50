// Commands that look at the system and the camera: list, info, read, write, xml.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <optional>

#include "camera_features.h"
#include "commands.h"
#include "image_file.h"
#include "json.h"
#include "session.h"
#include "vexa/vexa_ext.h"

namespace vexatool {

namespace {

// Upper bound for one read or write, checked by CheckRange.
constexpr uint32_t kMaxTransfer = VEXA_DESCRIPTION_MAX_FILE;  // bytes of one read or write command

// Bootstrap registers of stream channel i (GigE Vision).
constexpr uint32_t kRegScp = 0x0D00, kRegScps = 0x0D04, kRegScda = 0x0D18, kStreamChannelStride = 0x40;

// Pads to at least eight uppercase hex digits after 0x, e.g. 0xD18 gives "0x00000D18"; wider
// values print in full.
std::string Hex32(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(v));
  return b;
}

std::string IpText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

// Returns an empty string on any error.
std::string InterfaceInfo(IF_HANDLE h, INTERFACE_INFO_CMD cmd) {
  char text[512] = {};
  uint32_t size = sizeof text;
  if (TLGetInterfaceInfo(h, cmd, nullptr, text, &size) != GC_ERR_SUCCESS) return "";
  // Forcing the last byte to zero keeps an unterminated reply from running past the buffer.
  text[sizeof text - 1] = 0;
  return text;
}

std::string LibraryInfo(TL_INFO_CMD cmd) {
  char text[1024] = {};
  uint32_t size = sizeof text;
  // Asks GCInfo with a null handle; returns an empty string on error and terminates the buffer the
  // same way as InterfaceInfo.
  if (GCInfo(nullptr, cmd, nullptr, text, &size) != GC_ERR_SUCCESS) return "";
  text[sizeof text - 1] = 0;
  return text;
}

// An address range the device port can take: 32-bit, at most kMaxTransfer bytes.
void CheckRange(const char* command, uint64_t address, uint64_t size) {
  if (address > 0xFFFFFFFFu) UsageError(command, "address " + Hex32(address) + " is beyond the 32-bit device memory");
  if (size == 0 || size > kMaxTransfer) UsageError(command, "size must be 1 to 16 MiB");
  // The end may reach exactly 2^32. For example, address 0xFFFFFFFC with size 4 ends at
  // 0x100000000 and passes, while size 8 is rejected.
  if (address + size > 0x100000000ull) UsageError(command, "the range runs past the end of the 32-bit device memory");
}

}  // namespace

// Each row covers 16 bytes: the row address, hex bytes with an extra gap after the eighth, then
// printable ASCII between bars and '.' for other bytes. Empty data gives an empty string.
std::string HexDump(uint64_t address, const std::vector<uint8_t>& data) {
  std::string out;
  for (size_t row = 0; row < data.size(); row += 16) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "%08llX ", static_cast<unsigned long long>(address + row));
    std::string hex(line, static_cast<size_t>(n)), text;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) hex += " ";
      if (row + i < data.size()) {
        const uint8_t b = data[row + i];
        std::snprintf(line, sizeof line, " %02x", b);
        hex += line;
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        // Missing bytes in a short last row become three spaces, so the ASCII column stays
        // aligned.
        hex += "   ";
      }
    }
    out += hex + "  |" + text + "|\n";
  }
  return out;
}

// ---- list ----

namespace {
void List(const GlobalOptions& g, Io& io) {
  Session s(g);
  const std::vector<std::string> interfaces = s.SelectedInterfaces();
  const std::vector<DeviceEntry> devices = s.SelectedDevices();
  Json j = Json::object();
  Json& jifs = (j["interfaces"] = Json::array());
  const std::vector<std::string> all = s.AllInterfaces();
  for (const auto& ifname : interfaces) {
    // Position of the interface in AllInterfaces. An interface absent from that list gets
    // all.size().
    size_t ifIndex = 0;
    while (ifIndex < all.size() && all[ifIndex] != ifname) ++ifIndex;
    const std::string ifmac = InterfaceInfo(s.Interface(ifname), INTERFACE_INFO_MAC_STRING);
    Json& jif = jifs.emplace_back(Json::object());
    jif["index"] = static_cast<uint64_t>(ifIndex);
    jif["name"] = ifname;
    jif["mac"] = ifmac;
    Json& jdevs = (jif["devices"] = Json::array());
    if (!g.json)
      io.out << "Interface " << ifIndex << ": " << Printable(ifname) << (ifmac.empty() ? "" : "  " + Printable(ifmac))
             << "\n";
    size_t shown = 0;
    for (const auto& d : devices) {
      if (d.interfaceName != ifname) continue;
      // Checked before each camera so an interrupt stops the listing between opens.
      ThrowIfInterrupted();
      ++shown;
      std::string ip, vendor, model, version, note;
      try {
        // If opening or querying fails, ip, vendor, model and version stay empty and the message
        // is kept. Only an interrupt is rethrown.
        auto dev = s.Open(d, DEVICE_ACCESS_READONLY);
        ip = dev->InfoString(DEVICE_INFO_IP_STRING);
        vendor = dev->InfoString(DEVICE_INFO_VENDOR);
        model = dev->InfoString(DEVICE_INFO_MODEL);
        version = dev->InfoString(DEVICE_INFO_VERSION);
      } catch (const ToolError& e) {
        if (e.ExitCode() == kExitInterrupted) throw;
        note = e.what();  // listed all the same: the name came from discovery
      }
      Json& jd = jdevs.emplace_back(Json::object());
      jd["index"] = static_cast<uint64_t>(d.index);
      jd["name"] = d.name;
      jd["ip"] = ip;
      jd["mac"] = d.mac;
      jd["vendor"] = vendor;
      jd["model"] = model;
      jd["version"] = version;
      if (!note.empty()) jd["error"] = note;
      if (!g.json) {
        // Names and versions come from the camera: shown escaped, never raw.
        io.out << "  [" << d.index << "] " << Printable(d.name) << "\n";
        io.out << "      IP " << (ip.empty() ? "?" : Printable(ip)) << "  MAC " << Printable(d.mac);
        if (!version.empty()) io.out << "  version " << Printable(version);
        io.out << "\n";
        if (!note.empty()) io.out << "      (" << Printable(note) << ")\n";
      }
    }
    if (!g.json && shown == 0) io.out << "  no camera found\n";
  }
  // Text is streamed as each device is handled, while JSON is printed once at the end.
  if (g.json) io.out << DumpJson(j) << "\n";
}
}  // namespace

CommandRunner AddList(CLI::App&, const GlobalOptions& g) {
  return [&g](Io& io) { List(g, io); };
}

// ---- info ----

namespace {
void Info(const GlobalOptions& g, Io& io) {
  Session s(g);
  Json j = Json::object();
  std::string text;
  auto line = [&](const std::string& label, const std::string& value) {
    // Labels are padded to column 22; a label of 22 or more characters gets one space. For
    // example, "vendor" (6 characters) gets 16 spaces.
    text += "  " + label + std::string(label.size() < 22 ? 22 - label.size() : 1, ' ') + Printable(value) + "\n";
  };

  // Library.
  Json& jlib = (j["library"] = Json::object());
  text += "Library\n";
  const std::pair<TL_INFO_CMD, const char*> libInfo[] = {{TL_INFO_VENDOR, "vendor"},
                                                         {TL_INFO_MODEL, "model"},
                                                         {TL_INFO_VERSION, "version"},
                                                         {TL_INFO_TLTYPE, "type"},
                                                         {TL_INFO_NAME, "name"},
                                                         {TL_INFO_PATHNAME, "path"},
                                                         {TL_INFO_DISPLAYNAME, "display_name"}};
  for (const auto& [cmd, key] : libInfo) {
    const std::string v = LibraryInfo(cmd);
    jlib[key] = v;
    line(key, v);
  }
  // The transport layer's settings (its own register port).
  Json& jset = (jlib["settings"] = Json::object());
  // Settings that cannot be read are skipped. Float settings are stored as double in JSON, but the
  // text line shows the raw integer.
  for (const auto& r : TlSettings()) {
    const std::optional<uint32_t> v = s.ReadSetting(r);
    if (!v) continue;
    if (r.isFloat)
      jset[r.key] = static_cast<double>(*v);
    else
      jset[r.key] = *v;
    line(r.key, std::to_string(*v));
  }

  // Interfaces.
  Json& jifs = (j["interfaces"] = Json::array());
  for (const auto& ifname : s.SelectedInterfaces()) {
    IF_HANDLE h = s.Interface(ifname);
    Json& ji = jifs.emplace_back(Json::object());
    ji["name"] = ifname;
    ji["mac"] = InterfaceInfo(h, INTERFACE_INFO_MAC_STRING);
    text += "Interface " + Printable(ifname) + "\n";
    line("mac", InterfaceInfo(h, INTERFACE_INFO_MAC_STRING));
  }

  // The camera, when there is one.
  std::unique_ptr<Device> dev;
  std::optional<DeviceEntry> entry;
  try {
    // Without a camera, info still reports library and interfaces with device null. The failure is
    // rethrown only when a device was explicitly asked for, or on interrupt.
    entry = s.SelectDevice();
  } catch (const ToolError& e) {
    if (e.ExitCode() == kExitInterrupted) throw;
    if (g.device) throw;  // asked for a camera that is not there
    j["device"] = Json();
    text += "Camera\n  none found\n";
  }
  if (entry) {
    dev = s.Open(*entry, DEVICE_ACCESS_READONLY);
    Json& jd = (j["device"] = Json::object());
    text += "Camera " + Printable(entry->name) + "\n";
    const std::pair<DEVICE_INFO_CMD, const char*> devInfo[] = {
        {DEVICE_INFO_VENDOR, "vendor"}, {DEVICE_INFO_MODEL, "model"},  {DEVICE_INFO_VERSION, "version"},
        {DEVICE_INFO_TLTYPE, "type"},   {DEVICE_INFO_IP_STRING, "ip"}, {DEVICE_INFO_MAC_STRING, "mac"}};
    jd["name"] = entry->name;
    jd["interface"] = entry->interfaceName;
    for (const auto& [cmd, key] : devInfo) {
      const std::string v = dev->InfoString(cmd);
      jd[key] = v;
      line(key, v);
    }
    uint32_t access = 0, size = 4;
    static const char* const kAccess[] = {"unknown", "open (no application has control)", "control switch-over enabled",
                                          "control access", "exclusive access"};
    if (DevGetInfo(dev->Handle(), DEVICE_INFO_ACCESS_STATUS, nullptr, &access, &size) == GC_ERR_SUCCESS) {
      jd["access_status"] = access;
      // Access codes 0 to 4 are named from kAccess; any other code is shown as its number.
      line("privilege", access < 5 ? kAccess[access] : std::to_string(access));
    }
    const std::string url = dev->Url();
    jd["url"] = url;
    line("description file", url);

    // Stream channels as the camera has them configured.
    uint32_t streams = 0;
    // streams starts at 0 and the loop below is capped at 64 channels.
    DevGetNumDataStreams(dev->Handle(), &streams);
    Json& jss = (jd["streams"] = Json::array());
    line("stream channels", std::to_string(streams));
    for (uint32_t i = 0; i < streams && i < 64; ++i) {
      // Each channel's registers sit kStreamChannelStride apart. For example, channel 1's
      // destination register is at 0x0D18 + 0x40 = 0x0D58.
      const uint32_t base = i * kStreamChannelStride;
      try {
        // Only the low 16 bits of the port and packet-size registers are kept.
        const uint32_t port = dev->ReadRegister(kRegScp + base) & 0xFFFF;
        const uint32_t packet = dev->ReadRegister(kRegScps + base) & 0xFFFF;
        const uint32_t dest = dev->ReadRegister(kRegScda + base);
        Json& js = jss.emplace_back(Json::object());
        js["index"] = i;
        js["host_port"] = port;
        js["destination"] = IpText(dest);
        js["packet_size"] = packet;
        line("stream " + std::to_string(i),
             "packet size " + std::to_string(packet) + ", destination " + IpText(dest) + ":" + std::to_string(port));
      } catch (const ToolError& e) {
        if (e.ExitCode() == kExitInterrupted) throw;
        line("stream " + std::to_string(i), e.what());
      }
    }

    // Image format through the camera's own description.
    try {
      // A failure building or reading the description is recorded as features_error instead of
      // failing the whole info command.
      Features features(*dev);
      Json& jf = (jd["features"] = Json::object());
      for (const char* f : {"Width", "Height", "PayloadSize"}) {
        if (!features.Has(f)) continue;
        const int64_t v = features.Integer(f);
        jf[f] = v;
        line(f, std::to_string(v));
      }
      if (features.Has("PixelFormat")) {
        const std::string name = features.Get("PixelFormat");
        // PixelFormat is shown both as its entry name and as its integer value.
        const int64_t v = features.Integer("PixelFormat");
        jf["PixelFormat"] = name;
        line("PixelFormat", Printable(name) + " (" + Hex32(static_cast<uint64_t>(v)) + ")");
      }
    } catch (const ToolError& e) {
      if (e.ExitCode() == kExitInterrupted) throw;
      jd["features_error"] = e.what();
      line("features", e.what());
    }
  }
  if (g.json)
    io.out << DumpJson(j) << "\n";
  else
    io.out << text;
}
}  // namespace

CommandRunner AddInfo(CLI::App&, const GlobalOptions& g) {
  return [&g](Io& io) { Info(g, io); };
}

// ---- read / write ----

namespace {
struct ReadArgs {
  std::string address, size;
};

void Read(const GlobalOptions& g, const ReadArgs& a, Io& io) {
  if (a.address.empty()) UsageError("read", "missing ADDR");
  const uint64_t address = ParseAddress(a.address, "address");
  // SIZE defaults to 4 bytes.
  const uint64_t size = a.size.empty() ? 4 : ParseNumber(a.size, "size");
  CheckRange("read", address, size);

  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_READONLY);
  // Exactly four bytes at an aligned address are shown as one big-endian 32-bit value. For
  // example, bytes 00 00 01 2C give 0x0000012C (300). Anything else is hex-dumped.
  const bool reg = size == 4 && address % 4 == 0;
  const std::vector<uint8_t> data = dev->ReadMemory(address, static_cast<uint32_t>(size));
  const uint32_t value =
      reg ? (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3] : 0;
  if (g.json) {
    Json j = Json::object();
    j["device"] = dev->Entry().name;
    j["address"] = address;
    j["size"] = size;
    std::string hex;
    // JSON carries the bytes as one lowercase hex string, two digits per byte.
    for (uint8_t b : data) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
    j["data"] = hex;
    if (reg) j["value"] = value;
    io.out << DumpJson(j) << "\n";
    return;
  }
  if (reg)
    io.out << Hex32(address) << ": " << Hex32(value) << " (" << value << ")\n";
  else
    io.out << HexDump(address, data);
}
}  // namespace

CommandRunner AddRead(CLI::App& sub, const GlobalOptions& g) {
  auto a = std::make_shared<ReadArgs>();
  sub.add_option("ADDR", a->address);
  sub.add_option("SIZE", a->size);
  return [&g, a](Io& io) { Read(g, *a, io); };
}

namespace {
struct WriteArgs {
  std::string address;
  std::optional<std::string> value, bytes;
};

void Write(const GlobalOptions& g, const WriteArgs& a, Io& io) {
  if (a.address.empty()) UsageError("write", "missing ADDR");
  // Exactly one of VALUE or --bytes must be given.
  if (a.value.has_value() == a.bytes.has_value()) UsageError("write", "give either VALUE or --bytes HEX");
  const uint64_t address = ParseAddress(a.address, "address");
  std::vector<uint8_t> data;
  if (a.bytes) {
    const std::string& h = *a.bytes;
    if (h.empty() || h.size() % 2) UsageError("write", "--bytes needs two hex digits per byte");
    // Each two-character slice goes through ParseAddress and is truncated to one byte.
    for (size_t i = 0; i < h.size(); i += 2) data.push_back(static_cast<uint8_t>(ParseAddress(h.substr(i, 2), "byte")));
  } else {
    const uint64_t v = ParseNumber(*a.value, "value");
    if (v > 0xFFFFFFFFu) UsageError("write", "VALUE must fit in 32 bits");
    // Only the VALUE form requires 4-byte alignment; --bytes may start at any address.
    if (address % 4) UsageError("write", "a register address must be a multiple of 4");
    // VALUE is laid out big-endian, most significant byte first.
    data = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
  }
  // The range is checked after the bytes are built, so the size is the real byte count.
  CheckRange("write", address, data.size());

  Session s(g);
  // Writing needs exclusive control, unlike the read-only opens elsewhere.
  auto dev = s.OpenSelected(DEVICE_ACCESS_EXCLUSIVE_CONTROL);
  dev->WriteMemory(address, data);
  if (g.json) {
    Json j = Json::object();
    j["device"] = dev->Entry().name;
    j["address"] = address;
    j["size"] = static_cast<uint64_t>(data.size());
    io.out << DumpJson(j) << "\n";
  } else {
    io.out << "wrote " << data.size() << " byte" << (data.size() == 1 ? "" : "s") << " at " << Hex32(address) << "\n";
  }
}
}  // namespace

CommandRunner AddWrite(CLI::App& sub, const GlobalOptions& g) {
  auto a = std::make_shared<WriteArgs>();
  sub.add_option("ADDR", a->address);
  // The optional is set only when the argument appears, so Write can tell an absent VALUE from an
  // empty one.
  sub.add_option_function<std::string>("VALUE", [a](const std::string& v) { a->value = v; });
  sub.add_option_function<std::string>("--bytes", [a](const std::string& v) { a->bytes = v; });
  return [&g, a](Io& io) { Write(g, *a, io); };
}

// ---- xml ----

namespace {
void Xml(const GlobalOptions& g, const std::optional<std::string>& output, Io& io) {
  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_READONLY);
  const std::string xml = dev->DescriptionXml();
  // The file is written before any output. JSON then names the file instead of embedding the XML.
  if (output) WriteFile(*output, std::vector<uint8_t>(xml.begin(), xml.end()));
  if (g.json) {
    Json j = Json::object();
    j["device"] = dev->Entry().name;
    j["url"] = dev->Url();
    j["bytes"] = static_cast<uint64_t>(xml.size());
    if (output)
      j["output"] = *output;
    else
      j["xml"] = xml;
    io.out << DumpJson(j) << "\n";
  } else if (output) {
    io.out << "wrote " << xml.size() << " bytes of " << Printable(dev->Url()) << " to " << Printable(*output) << "\n";
  } else {
    io.out << xml;
    // A final newline is added only when the XML lacks one.
    if (!xml.empty() && xml.back() != '\n') io.out << "\n";
  }
}

}  // namespace

CommandRunner AddXml(CLI::App& sub, const GlobalOptions& g) {
  auto output = std::make_shared<std::optional<std::string>>();
  sub.add_option_function<std::string>("-o,--output", [output](const std::string& v) { *output = v; });
  return [&g, output](Io& io) { Xml(g, *output, io); };
}

}  // namespace vexatool
