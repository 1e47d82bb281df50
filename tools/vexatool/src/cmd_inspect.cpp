// Commands that look at the system and the camera: list, info, read, write, xml.
#include <cstdio>
#include <cstring>
#include <optional>

#include "commands.h"
#include "node_map.h"
#include "image_file.h"
#include "json.h"
#include "session.h"
#include "vexa/vexa_ext.h"

namespace vexatool {

namespace {

constexpr uint32_t kMaxTransfer = VEXA_DESCRIPTION_MAX_FILE;  // bytes of one read or write command

// Bootstrap registers of stream channel i (GigE Vision).
constexpr uint32_t kRegScp = 0x0D00, kRegScps = 0x0D04, kRegScda = 0x0D18, kStreamChannelStride = 0x40;

std::string Hex32(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(v));
  return b;
}

std::string IpText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

std::string InterfaceInfo(IF_HANDLE h, INTERFACE_INFO_CMD cmd) {
  char text[512] = {};
  uint32_t size = sizeof text;
  if (TLGetInterfaceInfo(h, cmd, nullptr, text, &size) != GC_ERR_SUCCESS) return "";
  text[sizeof text - 1] = 0;
  return text;
}

std::string LibraryInfo(TL_INFO_CMD cmd) {
  char text[1024] = {};
  uint32_t size = sizeof text;
  if (GCInfo(nullptr, cmd, nullptr, text, &size) != GC_ERR_SUCCESS) return "";
  text[sizeof text - 1] = 0;
  return text;
}

void NoArguments(const char* command, const GlobalOptions& g) {
  ArgReader r(command, g.args);
  if (!r.Done()) r.Unexpected();
}

// An address range the device port can take: 32-bit, at most kMaxTransfer bytes.
void CheckRange(ArgReader& r, uint64_t address, uint64_t size) {
  if (address > 0xFFFFFFFFu) r.Fail("address " + Hex32(address) + " is beyond the 32-bit device memory");
  if (size == 0 || size > kMaxTransfer) r.Fail("size must be 1 to 16 MiB");
  if (address + size > 0x100000000ull) r.Fail("the range runs past the end of the 32-bit device memory");
}

}  // namespace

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
        hex += "   ";
      }
    }
    out += hex + "  |" + text + "|\n";
  }
  return out;
}

// ---- list ----

void CmdList(const GlobalOptions& g, Io& io) {
  NoArguments("list", g);
  Session s(g);
  const std::vector<std::string> interfaces = s.SelectedInterfaces();
  const std::vector<DeviceEntry> devices = s.SelectedDevices();
  Json j = Json::Object();
  Json& jifs = j.Set("interfaces", Json::Array());
  const std::vector<std::string> all = s.AllInterfaces();
  for (const auto& ifname : interfaces) {
    size_t ifIndex = 0;
    while (ifIndex < all.size() && all[ifIndex] != ifname) ++ifIndex;
    const std::string ifmac = InterfaceInfo(s.Interface(ifname), INTERFACE_INFO_MAC_STRING);
    Json& jif = jifs.Push(Json::Object());
    jif.Set("index", static_cast<uint64_t>(ifIndex));
    jif.Set("name", ifname);
    jif.Set("mac", ifmac);
    Json& jdevs = jif.Set("devices", Json::Array());
    if (!g.json) io.out << "Interface " << ifIndex << ": " << ifname << (ifmac.empty() ? "" : "  " + ifmac) << "\n";
    size_t shown = 0;
    for (const auto& d : devices) {
      if (d.interfaceName != ifname) continue;
      ++shown;
      std::string ip, vendor, model, version, note;
      try {
        auto dev = s.Open(d, DEVICE_ACCESS_READONLY);
        ip = dev->InfoString(DEVICE_INFO_IP_STRING);
        vendor = dev->InfoString(DEVICE_INFO_VENDOR);
        model = dev->InfoString(DEVICE_INFO_MODEL);
        version = dev->InfoString(DEVICE_INFO_VERSION);
      } catch (const ToolError& e) {
        note = e.what();  // listed all the same: the name came from discovery
      }
      Json& jd = jdevs.Push(Json::Object());
      jd.Set("index", static_cast<uint64_t>(d.index));
      jd.Set("name", d.name);
      jd.Set("ip", ip);
      jd.Set("mac", d.mac);
      jd.Set("vendor", vendor);
      jd.Set("model", model);
      jd.Set("version", version);
      if (!note.empty()) jd.Set("error", note);
      if (!g.json) {
        io.out << "  [" << d.index << "] " << d.name << "\n";
        io.out << "      IP " << (ip.empty() ? "?" : ip) << "  MAC " << d.mac;
        if (!version.empty()) io.out << "  version " << version;
        io.out << "\n";
        if (!note.empty()) io.out << "      (" << note << ")\n";
      }
    }
    if (!g.json && shown == 0) io.out << "  no camera found\n";
  }
  if (g.json) io.out << j.Dump() << "\n";
}

// ---- info ----

void CmdInfo(const GlobalOptions& g, Io& io) {
  NoArguments("info", g);
  Session s(g);
  Json j = Json::Object();
  std::string text;
  auto line = [&](const std::string& label, const std::string& value) {
    text += "  " + label + std::string(label.size() < 22 ? 22 - label.size() : 1, ' ') + value + "\n";
  };

  // Library.
  Json& jlib = j.Set("library", Json::Object());
  text += "Library\n";
  const std::pair<TL_INFO_CMD, const char*> libInfo[] = {
      {TL_INFO_VENDOR, "vendor"}, {TL_INFO_MODEL, "model"},   {TL_INFO_VERSION, "version"},
      {TL_INFO_TLTYPE, "type"},   {TL_INFO_NAME, "name"},     {TL_INFO_PATHNAME, "path"},
      {TL_INFO_DISPLAYNAME, "display_name"}};
  for (const auto& [cmd, key] : libInfo) {
    const std::string v = LibraryInfo(cmd);
    jlib.Set(key, v);
    line(key, v);
  }
  // The transport layer's settings (its own register port).
  struct TlReg {
    uint32_t address;
    const char* key;
    bool isFloat;
  };
  const TlReg regs[] = {{TLC_REGISTER_COMM_TIMEOUT, "comm_timeout_ms", true},
                        {TLC_REGISTER_NUM_OF_RETRIES, "retries", false},
                        {TLC_REGISTER_HEARTBEAT_MGMT, "heartbeat", false},
                        {TLC_REGISTER_MAX_IMAGE_TIME, "max_image_time_ms", true},
                        {TLC_REGISTER_MAX_RETRANS_TIME, "max_resend_time_ms", true},
                        {TLC_REGISTER_RETRANS_ENABLED, "resend_enabled", false},
                        {TLC_REGISTER_MTU_CHECK_ENABLED, "packet_size_test", false},
                        {TLC_REGISTER_DRIVER_TYPE_INUSE, "driver_type", false}};
  Json& jset = jlib.Set("settings", Json::Object());
  for (const auto& r : regs) {
    uint8_t raw[4] = {};
    uint32_t size = 4;
    if (GCReadData(s.Tl(), r.address, raw, &size) != GC_ERR_SUCCESS) continue;
    if (r.isFloat) {
      float f;
      std::memcpy(&f, raw, 4);
      jset.Set(r.key, static_cast<double>(f));
      char b[32];
      std::snprintf(b, sizeof b, "%g", static_cast<double>(f));
      line(r.key, b);
    } else {
      uint32_t v;
      std::memcpy(&v, raw, 4);
      jset.Set(r.key, v);
      line(r.key, std::to_string(v));
    }
  }

  // Interfaces.
  Json& jifs = j.Set("interfaces", Json::Array());
  for (const auto& ifname : s.SelectedInterfaces()) {
    IF_HANDLE h = s.Interface(ifname);
    Json& ji = jifs.Push(Json::Object());
    ji.Set("name", ifname);
    ji.Set("mac", InterfaceInfo(h, INTERFACE_INFO_MAC_STRING));
    text += "Interface " + ifname + "\n";
    line("mac", InterfaceInfo(h, INTERFACE_INFO_MAC_STRING));
  }

  // The camera, when there is one.
  std::unique_ptr<Device> dev;
  std::optional<DeviceEntry> entry;
  try {
    entry = s.SelectDevice();
  } catch (const ToolError& e) {
    if (g.device) throw;  // asked for a camera that is not there
    j.Set("device", Json());
    text += "Camera\n  none found\n";
  }
  if (entry) {
    dev = s.Open(*entry, DEVICE_ACCESS_READONLY);
    Json& jd = j.Set("device", Json::Object());
    text += "Camera " + entry->name + "\n";
    const std::pair<DEVICE_INFO_CMD, const char*> devInfo[] = {
        {DEVICE_INFO_VENDOR, "vendor"}, {DEVICE_INFO_MODEL, "model"},       {DEVICE_INFO_VERSION, "version"},
        {DEVICE_INFO_TLTYPE, "type"},   {DEVICE_INFO_IP_STRING, "ip"},      {DEVICE_INFO_MAC_STRING, "mac"}};
    jd.Set("name", entry->name);
    jd.Set("interface", entry->interfaceName);
    for (const auto& [cmd, key] : devInfo) {
      const std::string v = dev->InfoString(cmd);
      jd.Set(key, v);
      line(key, v);
    }
    uint32_t access = 0, size = 4;
    static const char* const kAccess[] = {"unknown", "open (no application has control)",
                                          "control switch-over enabled", "control access", "exclusive access"};
    if (DevGetInfo(dev->Handle(), DEVICE_INFO_ACCESS_STATUS, nullptr, &access, &size) == GC_ERR_SUCCESS) {
      jd.Set("access_status", access);
      line("privilege", access < 5 ? kAccess[access] : std::to_string(access));
    }
    const std::string url = dev->Url();
    jd.Set("url", url);
    line("description file", url);

    // Stream channels as the camera has them configured.
    uint32_t streams = 0;
    DevGetNumDataStreams(dev->Handle(), &streams);
    Json& jss = jd.Set("streams", Json::Array());
    line("stream channels", std::to_string(streams));
    for (uint32_t i = 0; i < streams && i < 64; ++i) {
      const uint32_t base = i * kStreamChannelStride;
      try {
        const uint32_t port = dev->ReadRegister(kRegScp + base) & 0xFFFF;
        const uint32_t packet = dev->ReadRegister(kRegScps + base) & 0xFFFF;
        const uint32_t dest = dev->ReadRegister(kRegScda + base);
        Json& js = jss.Push(Json::Object());
        js.Set("index", i);
        js.Set("host_port", port);
        js.Set("destination", IpText(dest));
        js.Set("packet_size", packet);
        line("stream " + std::to_string(i),
             "packet size " + std::to_string(packet) + ", destination " + IpText(dest) + ":" + std::to_string(port));
      } catch (const ToolError& e) {
        line("stream " + std::to_string(i), e.what());
      }
    }

    // Image format through the camera's own description.
    try {
      const FeatureMap map = FeatureMap::Parse(dev->DescriptionXml());
      Json& jf = jd.Set("features", Json::Object());
      for (const char* f : {"Width", "Height", "PayloadSize"}) {
        if (!map.Register(f)) continue;
        const int64_t v = ReadFeature(*dev, map, f);
        jf.Set(f, v);
        line(f, std::to_string(v));
      }
      if (map.Register("PixelFormat")) {
        const std::string name = ReadEnumEntry(*dev, map, "PixelFormat");
        const int64_t v = ReadFeature(*dev, map, "PixelFormat");
        jf.Set("PixelFormat", name.empty() ? Hex32(static_cast<uint64_t>(v)) : name);
        line("PixelFormat", (name.empty() ? "" : name + " ") + "(" + Hex32(static_cast<uint64_t>(v)) + ")");
      }
    } catch (const ToolError& e) {
      jd.Set("features_error", e.what());
      line("features", e.what());
    }
  }
  if (g.json) io.out << j.Dump() << "\n";
  else io.out << text;
}

// ---- read / write ----

void CmdRead(const GlobalOptions& g, Io& io) {
  ArgReader r("read", g.args);
  auto a = r.Positional();
  if (!a) r.Fail("missing ADDR");
  const uint64_t address = ParseAddress(*a, "address");
  uint64_t size = 4;
  if (auto s = r.Positional()) size = ParseNumber(*s, "size");
  if (!r.Done()) r.Unexpected();
  CheckRange(r, address, size);

  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_READONLY);
  const bool reg = size == 4 && address % 4 == 0;
  const std::vector<uint8_t> data = dev->ReadMemory(address, static_cast<uint32_t>(size));
  const uint32_t value = reg ? (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3]
                             : 0;
  if (g.json) {
    Json j = Json::Object();
    j.Set("device", dev->Entry().name);
    j.Set("address", address);
    j.Set("size", size);
    std::string hex;
    for (uint8_t b : data) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
    j.Set("data", hex);
    if (reg) j.Set("value", value);
    io.out << j.Dump() << "\n";
    return;
  }
  if (reg) io.out << Hex32(address) << ": " << Hex32(value) << " (" << value << ")\n";
  else io.out << HexDump(address, data);
}

void CmdWrite(const GlobalOptions& g, Io& io) {
  ArgReader r("write", g.args);
  std::optional<std::string> addressText, valueText, bytesText;
  while (!r.Done()) {
    if (r.Option("--bytes")) {
      bytesText = r.Value();
    } else if (auto p = r.Positional()) {
      if (!addressText) addressText = p;
      else if (!valueText) valueText = p;
      else r.Fail("unexpected argument '" + *p + "'");
    }
  }
  if (!addressText) r.Fail("missing ADDR");
  if (valueText.has_value() == bytesText.has_value()) r.Fail("give either VALUE or --bytes HEX");
  const uint64_t address = ParseAddress(*addressText, "address");
  std::vector<uint8_t> data;
  if (bytesText) {
    const std::string& h = *bytesText;
    if (h.empty() || h.size() % 2) r.Fail("--bytes needs two hex digits per byte");
    for (size_t i = 0; i < h.size(); i += 2) data.push_back(static_cast<uint8_t>(ParseAddress(h.substr(i, 2), "byte")));
  } else {
    const uint64_t v = ParseNumber(*valueText, "value");
    if (v > 0xFFFFFFFFu) r.Fail("VALUE must fit in 32 bits");
    if (address % 4) r.Fail("a register address must be a multiple of 4");
    data = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
  }
  CheckRange(r, address, data.size());

  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_EXCLUSIVE_CONTROL);
  dev->WriteMemory(address, data);
  if (g.json) {
    Json j = Json::Object();
    j.Set("device", dev->Entry().name);
    j.Set("address", address);
    j.Set("size", static_cast<uint64_t>(data.size()));
    io.out << j.Dump() << "\n";
  } else {
    io.out << "wrote " << data.size() << " byte" << (data.size() == 1 ? "" : "s") << " at " << Hex32(address) << "\n";
  }
}

// ---- xml ----

void CmdXml(const GlobalOptions& g, Io& io) {
  ArgReader r("xml", g.args);
  std::optional<std::string> output;
  while (!r.Done()) {
    if (r.Option("--output") || r.Option("-o")) output = r.Value();
    else r.Unexpected();
  }
  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_READONLY);
  const std::string xml = dev->DescriptionXml();
  if (output) WriteFile(*output, std::vector<uint8_t>(xml.begin(), xml.end()));
  if (g.json) {
    Json j = Json::Object();
    j.Set("device", dev->Entry().name);
    j.Set("url", dev->Url());
    j.Set("bytes", static_cast<uint64_t>(xml.size()));
    if (output) j.Set("output", *output);
    else j.Set("xml", xml);
    io.out << j.Dump() << "\n";
  } else if (output) {
    io.out << "wrote " << xml.size() << " bytes of " << dev->Url() << " to " << *output << "\n";
  } else {
    io.out << xml;
    if (!xml.empty() && xml.back() != '\n') io.out << "\n";
  }
}

}  // namespace vexatool
