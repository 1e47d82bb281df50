// vexa-sim command-line parsing.
#include "vexa/sim/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "udp.h"
#include "vexa/common/gvsp.h"

namespace vexa::sim {

using namespace vexa::common;

namespace {

bool ToUnsigned(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

bool ToPercent(const std::string& s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || !(v >= 0 && v <= 100)) return false;
  *out = v;
  return true;
}

bool ToMac(const std::string& s, std::array<uint8_t, 6>* mac) {
  unsigned b[6];
  char tail;
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) (*mac)[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// "block:packet,..." with block "*" for every block and packet "T" for the trailer.
bool ToDropList(const std::string& s, std::vector<PacketRef>* out) {
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    std::string b = item.substr(0, colon), p = item.substr(colon + 1);
    PacketRef ref;
    uint64_t v;
    if (b == "*")
      ref.block_id = kAnyBlock;
    else if (ToUnsigned(b, 0xFFFF, &v) && v != 0)
      ref.block_id = static_cast<uint16_t>(v);
    else
      return false;
    if (p == "T" || p == "t")
      ref.packet_id = kTrailerPacket;
    else if (ToUnsigned(p, GVSP_MAX_PACKET_ID, &v))
      ref.packet_id = static_cast<uint32_t>(v);
    else
      return false;
    out->push_back(ref);
  }
  return !out->empty();
}

// "0x9000,36865,..." event identifiers.
bool ToIdList(const std::string& s, std::vector<uint16_t>* out) {
  std::stringstream in(s);
  std::string item;
  out->clear();
  while (std::getline(in, item, ',')) {
    uint64_t v;
    if (!ToUnsigned(item, 0xFFFF, &v)) return false;
    out->push_back(static_cast<uint16_t>(v));
  }
  return !out->empty();
}

// "loopback" or "script:FILE".
bool ToUart(const std::string& s, UartConfig* uart, std::string* error) {
  if (s == "loopback") {
    uart->peer = UartPeer::kLoopback;
    return true;
  }
  if (s.rfind("script:", 0) != 0 || s.size() == 7) return false;
  const std::string path = s.substr(7);
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "cannot read the UART script " + path;
    return false;
  }
  std::stringstream text;
  text << f.rdbuf();
  if (!ParseUartScript(text.str(), &uart->script, error)) {
    *error = path + ": " + *error;
    return false;
  }
  uart->peer = UartPeer::kScript;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted text at line[*pos]; moves *pos past the closing quote.
bool QuotedText(const std::string& line, size_t* pos, std::string* out, std::string* why) {
  size_t i = *pos;
  if (i >= line.size() || line[i] != '"') {
    *why = "a text in double quotes expected";
    return false;
  }
  out->clear();
  for (++i; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= line.size()) break;
    switch (line[i]) {
      case 'r': out->push_back('\r'); break;
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case '0': out->push_back('\0'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case 'x': {
        int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
        int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *why = "\\x needs two hexadecimal digits";
          return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        *why = std::string("unknown escape \\") + line[i];
        return false;
    }
  }
  *why = "unterminated text";
  return false;
}

void SkipSpace(const std::string& line, size_t* pos) {
  while (*pos < line.size() && (line[*pos] == ' ' || line[*pos] == '\t' || line[*pos] == '\r')) ++*pos;
}

}  // namespace

bool ParseUartScript(const std::string& text, std::vector<std::pair<std::string, std::string>>* out,
                     std::string* error) {
  std::stringstream in(text);
  std::string line;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int number = 1; std::getline(in, line); ++number) {
    size_t pos = 0;
    SkipSpace(line, &pos);
    if (pos == line.size() || line[pos] == '#') continue;
    std::string request, reply, why;
    bool ok = true;
    if (line[pos] == '*') {
      request = "*";
      ++pos;
    } else {
      ok = QuotedText(line, &pos, &request, &why);
    }
    if (ok) {
      SkipSpace(line, &pos);
      if (line.compare(pos, 2, "=>") != 0) {
        ok = false;
        why = "=> expected after the request";
      } else {
        pos += 2;
        SkipSpace(line, &pos);
        ok = QuotedText(line, &pos, &reply, &why);
        if (ok) {
          SkipSpace(line, &pos);
          if (pos != line.size()) {
            ok = false;
            why = "text after the reply";
          }
        }
      }
    }
    if (!ok) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    pairs.emplace_back(std::move(request), std::move(reply));
  }
  *out = std::move(pairs);
  return true;
}

uint32_t PixelFormatFromName(const std::string& name) {
  if (name == "Mono8") return GVSP_PIX_MONO8;
  if (name == "Mono12Packed") return GVSP_PIX_MONO12_PACKED;
  if (name == "Mono16") return GVSP_PIX_MONO16;
  return 0;
}

const char* PixelFormatName(uint32_t pixel_format) {
  switch (pixel_format) {
    case GVSP_PIX_MONO8: return "Mono8";
    case GVSP_PIX_MONO12_PACKED: return "Mono12Packed";
    case GVSP_PIX_MONO16: return "Mono16";
    default: return nullptr;
  }
}

std::string Usage() {
  return "usage: vexa-sim --address A [options]\n"
         "Simulates GigE Vision cameras until interrupted (SIGINT/SIGTERM).\n"
         "\n"
         "  --address A          IPv4 address to answer on (default 127.0.0.1)\n"
         "  --port P             GVCP port (default 3956)\n"
         "  --count N            N cameras on consecutive addresses from A (default 1)\n"
         "  --subnet-mask M      subnet mask (default by address class of loopback/link-local, else /24)\n"
         "  --serial S           serial number (with --count, the camera number is appended)\n"
         "  --mac M              MAC address aa:bb:cc:dd:ee:ff (default derived from the address)\n"
         "  --manufacturer S, --model S, --user-name S\n"
         "  --width W, --height H            image size (default 640 x 480)\n"
         "  --pixel-format F     Mono8, Mono12Packed or Mono16 (default Mono8)\n"
         "  --fps R              frames per second (default 30)\n"
         "  --packet-size N      stream packet size, IP datagram bytes (default 1500)\n"
         "  --max-packet-size N  largest packet size the camera accepts (default 9000)\n"
         "  --link-mbps N        pace the stream to this link speed, 0 = unpaced (default 1000)\n"
         "  --first-block-id N   block id of the first frame (default 1)\n"
         "  --heartbeat-ms N     heartbeat time-out reset value (default 3000)\n"
         "  --strict-privilege   refuse writes while no application has control\n"
         "  --zip-xml            serve the GenICam description zipped\n"
         "  --loss PCT           lose this percentage of stream packets\n"
         "  --duplicate PCT      send this percentage of stream packets twice\n"
         "  --reorder PCT        swap this percentage of stream packets with the next\n"
         "  --drop LIST          never send these packets first time: block:packet,... (block * = every\n"
         "                       block, packet 0 = leader, T = trailer)\n"
         "  --no-resend          ignore PACKETRESEND requests\n"
         "  --seed N             seed of the random stream faults (default 1)\n"
         "  --event-rate R       raise R camera events per second on the message channel (default 0)\n"
         "  --event-ids LIST     their identifiers, raised in turn: id,... (default 0x9000)\n"
         "  --event-data N       send them as EVENTDATA_CMD with N data bytes (0..540; default 0, EVENT_CMD)\n"
         "  --event-no-ack       send events without asking for an acknowledge (never repeated)\n"
         "  --uart PEER          serial port at 0x80000: loopback (echo) or script:FILE with lines\n"
         "                       \"request\" => \"reply\" (C escapes; * as request matches anything else)\n"
         "  --uart-delay MS      the serial peer answers this late (default 0)\n"
         "  --help               this text\n";
}

bool ParseOptions(int argc, const char* const* argv, SimOptions* out, std::string* error) {
  CameraConfig& c = out->config;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    auto flag = [&](const char* name) { return opt == name; };
    if (flag("--help") || flag("-h")) {
      out->help = true;
      continue;
    }
    if (flag("--zip-xml")) {
      c.zip_xml = true;
      continue;
    }
    if (flag("--strict-privilege")) {
      c.strict_privilege = true;
      continue;
    }
    if (flag("--no-resend")) {
      c.stream_faults.drop_resends = true;
      continue;
    }
    if (flag("--event-no-ack")) {
      c.event_ack_required = false;
      continue;
    }
    if (i + 1 >= argc) {
      *error = opt.rfind("--", 0) == 0 ? "missing value for " + opt : "unknown argument: " + opt;
      return false;
    }
    std::string val = argv[++i];
    uint64_t u = 0;
    double d = 0;
    bool ok = true;
    if (flag("--address")) {
      uint32_t ip;
      ok = ParseIpv4(val, &ip);
      c.address = val;
    } else if (flag("--subnet-mask")) {
      uint32_t ip;
      ok = ParseIpv4(val, &ip);
      c.subnet_mask = val;
    } else if (flag("--port")) {
      ok = ToUnsigned(val, 65535, &u);
      c.port = static_cast<uint16_t>(u);
    } else if (flag("--count")) {
      ok = ToUnsigned(val, 254, &u) && u > 0;
      out->count = static_cast<unsigned>(u);
    } else if (flag("--serial")) {
      c.serial = val;
    } else if (flag("--mac")) {
      ok = ToMac(val, &c.mac);
    } else if (flag("--manufacturer")) {
      c.manufacturer = val;
    } else if (flag("--model")) {
      c.model = val;
    } else if (flag("--user-name")) {
      c.user_name = val;
    } else if (flag("--width")) {
      ok = ToUnsigned(val, c.sensor_width, &u) && u >= 16 && u % 4 == 0;
      c.width = static_cast<uint32_t>(u);
    } else if (flag("--height")) {
      ok = ToUnsigned(val, c.sensor_height, &u) && u >= 1;
      c.height = static_cast<uint32_t>(u);
    } else if (flag("--pixel-format")) {
      c.pixel_format = PixelFormatFromName(val);
      ok = c.pixel_format != 0;
    } else if (flag("--fps")) {
      char* end = nullptr;
      d = std::strtod(val.c_str(), &end);
      ok = !val.empty() && !*end && d >= 0.1 && d <= 1000;
      c.fps = d;
    } else if (flag("--packet-size")) {
      ok = ToUnsigned(val, 65535, &u) && u >= 576;
      c.packet_size = static_cast<uint32_t>(u);
    } else if (flag("--max-packet-size")) {
      ok = ToUnsigned(val, 65535, &u) && u >= 576;
      c.max_packet_size = static_cast<uint32_t>(u);
    } else if (flag("--link-mbps")) {
      ok = ToUnsigned(val, 1000000, &u);
      c.link_speed_mbps = static_cast<uint32_t>(u);
    } else if (flag("--first-block-id")) {
      ok = ToUnsigned(val, 0xFFFF, &u) && u > 0;
      c.first_block_id = static_cast<uint16_t>(u);
    } else if (flag("--heartbeat-ms")) {
      ok = ToUnsigned(val, 600000, &u) && u > 0;
      c.heartbeat_timeout_ms = static_cast<uint32_t>(u);
    } else if (flag("--loss")) {
      ok = ToPercent(val, &c.stream_faults.loss_percent);
    } else if (flag("--duplicate")) {
      ok = ToPercent(val, &c.stream_faults.duplicate_percent);
    } else if (flag("--reorder")) {
      ok = ToPercent(val, &c.stream_faults.reorder_percent);
    } else if (flag("--drop")) {
      ok = ToDropList(val, &c.stream_faults.drop);
    } else if (flag("--seed")) {
      ok = ToUnsigned(val, UINT64_MAX, &u);
      c.stream_faults.seed = u;
    } else if (flag("--event-rate")) {
      char* end = nullptr;
      d = std::strtod(val.c_str(), &end);
      ok = !val.empty() && !*end && d >= 0 && d <= 10000;
      c.event_generator.rate_hz = d;
    } else if (flag("--event-ids")) {
      ok = ToIdList(val, &c.event_generator.ids);
    } else if (flag("--event-data")) {
      ok = ToUnsigned(val, kMaxEventData, &u);
      c.event_generator.data_bytes = static_cast<size_t>(u);
    } else if (flag("--uart")) {
      std::string why;
      ok = ToUart(val, &c.uart, &why);
      if (!ok && !why.empty()) {
        *error = why;
        return false;
      }
    } else if (flag("--uart-delay")) {
      ok = ToUnsigned(val, 600000, &u);
      c.uart.reply_delay_ms = static_cast<uint32_t>(u);
    } else {
      *error = "unknown option: " + opt;
      return false;
    }
    if (!ok) {
      *error = "bad value for " + opt + ": " + val;
      return false;
    }
  }
  if (c.packet_size > c.max_packet_size) {
    *error = "--packet-size is larger than --max-packet-size";
    return false;
  }
  return true;
}

}  // namespace vexa::sim
