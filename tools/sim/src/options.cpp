// vexa-sim command-line parsing.
#include "vexa/sim/options.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <type_traits>
#include <vector>

#include "udp.h"
#include "vexa/common/gvsp.h"

namespace vexa::sim {

using namespace vexa::common;

namespace {

// An unsigned number (decimal, 0x hexadecimal or 0 octal) in [min, max], stored into *out.
template <typename T>
bool ToUnsigned(const std::string& s, uint64_t min, uint64_t max, T* out) {
  // The assertion rejects signed types at compile time, because the range checks below compare
  // against unsigned values and the result is cast straight into T.
  static_assert(std::is_unsigned_v<T>);
  // strtoull would skip leading whitespace, accept a sign and negate "-1" into 2^64-1, so these
  // are refused before it runs; an empty text also fails here.
  if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  // errno is cleared so that an ERANGE left over from an earlier call cannot fail this parse; only
  // this call's overflow counts.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: "0x10" is 16, "010" is 8 and "10" is 10. "08" stops at
  // the '8', so the *end test below rejects it.
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // The text is refused on overflow, trailing characters or a value outside [min, max]. The last
  // test catches a max wider than T, so the cast below cannot truncate.
  if (errno || *end || v < min || v > max || v > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(v);
  return true;
}

// A finite real number in [min, max].
bool ToReal(const std::string& s, double min, double max, double* out) {
  // strtod skips leading whitespace, so whitespace is refused here. A leading sign is allowed, and
  // the min bound decides whether the value is accepted.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The negated range test also fails for NaN, because every comparison with NaN is false. An
  // infinity or an overflowed HUGE_VAL fails the max bound, so errno is not needed.
  if (*end || !(v >= min && v <= max)) return false;
  *out = v;
  return true;
}

// The parsed value only validates the text. The caller's field keeps the dotted text exactly as it
// was given.
bool ToAddress(const std::string& s, std::string* out) {
  uint32_t ip;
  if (!ParseIpv4(s, &ip)) return false;
  *out = s;
  return true;
}

// A text the camera shows in its registers and description (no control characters).
bool ToText(const std::string& s, std::string* out) {
  // Only C0 controls and DEL are refused. Bytes from 0x80 up, such as UTF-8, pass, and an empty
  // text is accepted.
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7F) return false;
  *out = s;
  return true;
}

// The trailing %c makes sscanf return 7 when anything follows the sixth byte, so only exactly six
// fields succeed. %2x takes one or two digits, so "a:b:c:d:e:f" is also accepted.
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
  // Items are split on commas: "*:0,5:T" gives {kAnyBlock, 0} and {5, kTrailerPacket}. An empty
  // item between two commas has no colon and fails.
  std::stringstream in(s);
  std::string item;
  std::vector<PacketRef> refs;
  while (std::getline(in, item, ',')) {
    size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    // The split is at the first colon, so "1:2:3" leaves the packet "2:3", which ToUnsigned
    // rejects. Block 0 is out of range.
    std::string b = item.substr(0, colon), p = item.substr(colon + 1);
    PacketRef ref;
    if (b == "*")
      ref.block_id = kAnyBlock;
    else if (!ToUnsigned(b, 1, 0xFFFF, &ref.block_id))
      return false;
    if (p == "T" || p == "t")
      ref.packet_id = kTrailerPacket;
    else if (!ToUnsigned(p, 0, GVSP_MAX_PACKET_ID, &ref.packet_id))
      return false;
    refs.push_back(ref);
  }
  // An empty text yields no items and is a bad value. It does not clear an earlier list.
  if (refs.empty()) return false;
  *out = std::move(refs);
  return true;
}

// "0x9000,36865,..." event identifiers.
bool ToIdList(const std::string& s, std::vector<uint16_t>* out) {
  // Items are split as in ToDropList: "0x9000,36865" gives 0x9000 and 0x9001.
  std::stringstream in(s);
  std::string item;
  std::vector<uint16_t> ids;
  while (std::getline(in, item, ',')) {
    uint16_t v;
    if (!ToUnsigned(item, 0, 0xFFFF, &v)) return false;
    ids.push_back(v);
  }
  if (ids.empty()) return false;
  *out = std::move(ids);
  return true;
}

// A script longer than this is not a serial-port script.
constexpr std::streamsize kMaxUartScript = 1 << 20;

// "loopback", "reply:TEXT" or "script:FILE".
bool ToUart(const std::string& s, UartConfig* uart) {
  if (s == "loopback") {
    uart->peer = UartPeer::kLoopback;
    return true;
  }
  // rfind with position 0 tests only whether s starts with "reply:".
  if (s.rfind("reply:", 0) == 0) {
    // One fixed reply to every request: a script of one line, with the script's escapes.
    std::string why;
    // The text is wrapped as the script line `* => "TEXT"` so that QuotedText handles its escapes.
    // "reply:OK\r\n" becomes the reply O K CR LF. A bare quote inside TEXT ends the text early,
    // and the rest then fails as text after the reply. A size of 6 means nothing follows the
    // prefix.
    if (s.size() == 6 || !ParseUartScript("* => \"" + s.substr(6) + "\"", &uart->script, &why))
      throw CLI::ValidationError("--uart reply:TEXT needs a text (C escapes, \\\" for a quote)" +
                                 (why.empty() ? std::string() : ": " + why));
    uart->peer = UartPeer::kScript;
    return true;
  }
  // Any other form, or "script:" with no path, is a bad value and gets the table's generic
  // message.
  if (s.rfind("script:", 0) != 0 || s.size() == 7) return false;
  const std::string path = s.substr(7);
  struct stat st {};
  // A regular file only: a FIFO or a device would block or never end.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw CLI::ValidationError("cannot read the UART script " + path + " (not a readable regular file)");
  // The size is checked before the buffer of st_size bytes is allocated.
  if (st.st_size > kMaxUartScript) throw CLI::ValidationError("the UART script " + path + " is larger than 1 MiB");
  std::ifstream f(path, std::ios::binary);
  if (!f) throw CLI::ValidationError("cannot read the UART script " + path);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  f.read(text.data(), st.st_size);
  // The text is trimmed to the bytes actually read, in case the file shrank between stat and read.
  text.resize(static_cast<size_t>(f.gcount()));
  std::string why;
  // The error text from ParseUartScript already carries the line number.
  if (!ParseUartScript(text, &uart->script, &why)) throw CLI::ValidationError(path + ": " + why);
  uart->peer = UartPeer::kScript;
  return true;
}

// Returns -1 for a non-hexadecimal character, and the caller tests the sign.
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
    // A backslash at the very end of the line breaks out of the loop and is reported as an
    // unterminated text.
    if (++i >= line.size()) break;
    switch (line[i]) {
      case 'r':
        out->push_back('\r');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '0':
        out->push_back('\0');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '"':
        out->push_back('"');
        break;
      case 'x': {
        // Each digit position is checked against the line length before it is read, so a line
        // ending in "\x4" fails cleanly.
        int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
        int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *why = "\\x needs two hexadecimal digits";
          return false;
        }
        // "\x4A" gives 4 * 16 + 10 = 74.
        out->push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's ++i then moves past the second one.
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

// '\r' counts as space, so lines with CRLF endings parse once getline has stripped the '\n'.
void SkipSpace(const std::string& line, size_t* pos) {
  while (*pos < line.size() && (line[*pos] == ' ' || line[*pos] == '\t' || line[*pos] == '\r')) ++*pos;
}

}  // namespace

// Lines are numbered from 1, and blank and '#' lines still count toward the number. On any error,
// *out is left untouched and *error names the line. Pairs are kept in file order.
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
    // An unquoted '*' stores the request "*", the same string that a quoted "*" produces.
    if (line[pos] == '*') {
      request = "*";
      ++pos;
    } else {
      ok = QuotedText(line, &pos, &request, &why);
    }
    if (ok) {
      SkipSpace(line, &pos);
      // pos never exceeds line.size() here, so compare does not throw. At the end of the line it
      // just compares unequal.
      if (line.compare(pos, 2, "=>") != 0) {
        ok = false;
        why = "=> expected after the request";
      } else {
        pos += 2;
        SkipSpace(line, &pos);
        ok = QuotedText(line, &pos, &reply, &why);
        if (ok) {
          SkipSpace(line, &pos);
          // Only spaces may follow the reply. A trailing '#' comment on a pair line is an error.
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
    // The pair is added only after the whole line has parsed.
    pairs.emplace_back(std::move(request), std::move(reply));
  }
  *out = std::move(pairs);
  return true;
}

// Returns 0 for an unknown name, and the --pixel-format handler treats 0 as a bad value.
uint32_t PixelFormatFromName(const std::string& name) {
  if (name == "Mono8") return GVSP_PIX_MONO8;
  if (name == "Mono12Packed") return GVSP_PIX_MONO12_PACKED;
  if (name == "Mono16") return GVSP_PIX_MONO16;
  return 0;
}

// Returns nullptr for a format that has no name here.
const char* PixelFormatName(uint32_t pixel_format) {
  switch (pixel_format) {
    case GVSP_PIX_MONO8:
      return "Mono8";
    case GVSP_PIX_MONO12_PACKED:
      return "Mono12Packed";
    case GVSP_PIX_MONO16:
      return "Mono16";
    default:
      return nullptr;
  }
}

namespace {

// The option table of vexa-sim. Each option is one call: its name, the name of its
// value in --help (none for a flag), the help text and what it does with the value.
// A value handler returns false for a bad value ("bad value for --x: v"), or throws
// CLI::ValidationError with a message of its own.
class OptionTable {
 public:
  using Handler = std::function<bool(const std::string&)>;

  // The table only adds options to app and does not own it. The app must outlive the table's use.
  explicit OptionTable(CLI::App* app) : app_(app) {}

  void Flag(const std::string& name, const std::string& help, std::function<void()> set) {
    // The handler ignores CLI11's count argument. Each set function here only sets a field to
    // true, so repeating a flag does nothing more.
    app_->add_flag_function(
        name, [set](int64_t) { set(); }, help);
  }

  void Value(const std::string& name, const std::string& value_name, const std::string& help, Handler set) {
    // name is copied into the callback for the error message. The handler runs during app.parse
    // and writes straight into the target fields.
    app_->add_option_function<std::string>(
            name,
            [name, set](const std::string& v) {
              // A false return from the handler becomes the generic "bad value for --x: v"
              // message.
              if (!set(v)) throw CLI::ValidationError("bad value for " + name + ": " + v);
            },
            help)
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

 private:
  CLI::App* app_;
};

// Every option of vexa-sim, in the order --help lists them.
void DefineOptions(OptionTable& t, SimOptions* out) {
  // Every handler captures c or out by reference and runs inside app.parse, so *out must stay
  // alive until parsing ends.
  CameraConfig& c = out->config;
  t.Value("--address", "A", "IPv4 address to answer on (default 127.0.0.1)",
          [&c](const std::string& v) { return ToAddress(v, &c.address); });
  t.Value("--port", "P", "GVCP port (default 3956)",
          [&c](const std::string& v) { return ToUnsigned(v, 0, 65535, &c.port); });
  t.Value("--count", "N", "N cameras on consecutive addresses from A (default 1)",
          [out](const std::string& v) { return ToUnsigned(v, 1, 254, &out->count); });
  t.Value("--subnet-mask", "M", "subnet mask (default by address class of loopback/link-local, else /24)",
          [&c](const std::string& v) { return ToAddress(v, &c.subnet_mask); });
  t.Value("--serial", "S", "serial number (with --count, the camera number is appended)",
          [&c](const std::string& v) { return ToText(v, &c.serial); });
  t.Value("--mac", "M", "MAC address aa:bb:cc:dd:ee:ff (default derived from the address)",
          [&c](const std::string& v) { return ToMac(v, &c.mac); });
  t.Value("--manufacturer", "S", "manufacturer name (default Vexa)",
          [&c](const std::string& v) { return ToText(v, &c.manufacturer); });
  t.Value("--model", "S", "model name (default vexa-sim)", [&c](const std::string& v) { return ToText(v, &c.model); });
  t.Value("--user-name", "S", "user-defined name (default empty)",
          [&c](const std::string& v) { return ToText(v, &c.user_name); });
  t.Value("--width", "W", "image width, a multiple of 4 from 16 (default 640)",
          [&c](const std::string& v) { return ToUnsigned(v, 16, c.sensor_width, &c.width) && c.width % 4 == 0; });
  t.Value("--height", "H", "image height (default 480)",
          [&c](const std::string& v) { return ToUnsigned(v, 1, c.sensor_height, &c.height); });
  t.Value("--pixel-format", "F", "Mono8, Mono12Packed or Mono16 (default Mono8)", [&c](const std::string& v) {
    c.pixel_format = PixelFormatFromName(v);
    return c.pixel_format != 0;
  });
  t.Value("--fps", "R", "frames per second (default 30)",
          [&c](const std::string& v) { return ToReal(v, 0.1, 1000, &c.fps); });
  t.Value("--packet-size", "N", "stream packet size, IP datagram bytes (default 1500)",
          [&c](const std::string& v) { return ToUnsigned(v, 576, 65535, &c.packet_size); });
  t.Value("--max-packet-size", "N", "largest packet size the camera accepts (default 9000)",
          [&c](const std::string& v) { return ToUnsigned(v, 576, 65535, &c.max_packet_size); });
  t.Value("--link-mbps", "N", "pace the stream to this link speed, 0 = unpaced (default 1000)",
          [&c](const std::string& v) { return ToUnsigned(v, 0, 1000000, &c.link_speed_mbps); });
  t.Value("--first-block-id", "N", "block id of the first frame (default 1)",
          [&c](const std::string& v) { return ToUnsigned(v, 1, 0xFFFF, &c.first_block_id); });
  t.Value("--heartbeat-ms", "N", "heartbeat time-out reset value (default 3000)",
          [&c](const std::string& v) { return ToUnsigned(v, 1, 600000, &c.heartbeat_timeout_ms); });
  t.Flag("--strict-privilege", "refuse writes while no application has control", [&c] { c.strict_privilege = true; });
  t.Value("--discovery-on", "WHERE",
          "where discovery is heard: all (default), limited (255.255.255.255 and the\n"
          "camera's address), directed (the subnet broadcast only), unicast",
          [&c](const std::string& v) {
            // The name table is built once and searched linearly. A name that matches no entry is
            // a bad value.
            static const std::pair<const char*, DiscoveryListen> kWhere[] = {{"all", DiscoveryListen::kAll},
                                                                             {"limited", DiscoveryListen::kLimited},
                                                                             {"directed", DiscoveryListen::kDirected},
                                                                             {"unicast", DiscoveryListen::kUnicast}};
            for (const auto& [name, where] : kWhere)
              if (v == name) {
                c.discovery_listen = where;
                return true;
              }
            return false;
          });
  t.Flag("--discovery-ack-broadcast", "answer discovery by broadcast, as a camera outside the client's subnet",
         [&c] { c.discovery_ack_broadcast = true; });
  t.Flag("--zip-xml", "serve the GenICam description zipped", [&c] { c.zip_xml = true; });
  t.Value("--loss", "PCT", "lose this percentage of stream packets",
          [&c](const std::string& v) { return ToReal(v, 0, 100, &c.stream_faults.loss_percent); });
  t.Value("--duplicate", "PCT", "send this percentage of stream packets twice",
          [&c](const std::string& v) { return ToReal(v, 0, 100, &c.stream_faults.duplicate_percent); });
  t.Value("--reorder", "PCT", "swap this percentage of stream packets with the next",
          [&c](const std::string& v) { return ToReal(v, 0, 100, &c.stream_faults.reorder_percent); });
  t.Value("--drop", "LIST",
          "never send these packets first time: block:packet,... (block * = every\n"
          "block, packet 0 = leader, T = trailer)",
          [&c](const std::string& v) { return ToDropList(v, &c.stream_faults.drop); });
  t.Flag("--no-resend", "ignore PACKETRESEND requests", [&c] { c.stream_faults.drop_resends = true; });
  t.Flag("--no-test-packet", "ignore the fire-test-packet bit of the packet size register",
         [&c] { c.stream_behaviour.no_test_packet = true; });
  t.Flag("--trailer-height-zero", "send image trailers with size_y 0",
         [&c] { c.stream_behaviour.trailer_size_y_zero = true; });
  t.Flag("--pad-last-packet", "pad the last payload packet of a block to the full packet size",
         [&c] { c.stream_behaviour.pad_last_packet = true; });
  t.Value("--multicast", "G", "stream to multicast group G (224.0.0.0-239.255.255.255) until a host sets another",
          [&c](const std::string& v) {
            uint32_t ip;
            if (!ParseIpv4(v, &ip) || (NetToHost32(ip) >> 28) != 0xE) return false;
            c.stream_behaviour.multicast_group = v;
            return true;
          });
  t.Value("--chunks", "MODE", "off, data (chunk-data blocks) or image (images followed by chunks) (default off)",
          [&c](const std::string& v) {
            if (v == "off")
              c.stream_behaviour.chunks = ChunkPayload::kOff;
            else if (v == "data")
              c.stream_behaviour.chunks = ChunkPayload::kData;
            else if (v == "image")
              c.stream_behaviour.chunks = ChunkPayload::kImage;
            else
              return false;
            return true;
          });
  t.Value("--seed", "N", "seed of the random stream faults (default 1)",
          [&c](const std::string& v) { return ToUnsigned(v, 0, UINT64_MAX, &c.stream_faults.seed); });
  t.Value("--event-rate", "R", "raise R camera events per second on the message channel (default 0)",
          [&c](const std::string& v) { return ToReal(v, 0, 10000, &c.event_generator.rate_hz); });
  t.Value("--event-ids", "LIST", "their identifiers, raised in turn: id,... (default 0x9000)",
          [&c](const std::string& v) { return ToIdList(v, &c.event_generator.ids); });
  t.Value("--event-data", "N", "send them as EVENTDATA_CMD with N data bytes (0..540; default 0, EVENT_CMD)",
          [&c](const std::string& v) { return ToUnsigned(v, 0, kMaxEventData, &c.event_generator.data_bytes); });
  t.Flag("--event-no-ack", "send events without asking for an acknowledge (never repeated)",
         [&c] { c.event_ack_required = false; });
  t.Value("--uart", "PEER",
          "serial port at 0x80000: loopback (echo), reply:TEXT (the same reply to\n"
          "every request) or script:FILE with lines \"request\" => \"reply\" (C\n"
          "escapes; * as request matches anything else)",
          [&c](const std::string& v) { return ToUart(v, &c.uart); });
  t.Value("--uart-delay", "MS", "the serial peer answers this late (default 0)",
          [&c](const std::string& v) { return ToUnsigned(v, 0, 600000, &c.uart.reply_delay_ms); });
  t.Flag("--json", "print each camera when it starts, and its counters at the end, as a JSON line",
         [out] { out->json = true; });
  t.Value("--uart-window", "N", "serial bytes offered per read of the receive count (1..256, default 256)",
          [&c](const std::string& v) { return ToUnsigned(v, 1, reg::kUartReceiveWindow, &c.uart.receive_window); });
  // set_help_flag() removed CLI11's own help flag, so this flag only sets out->help and parsing
  // continues.
  t.Flag("--help,-h", "this text", [out] { out->help = true; });
}

// A help line per option: name and value, then the text from column 23 (its own
// line when the name is long), continuation lines indented to the same column.
std::string OptionLines(const CLI::App& app) {
  // "  --port P" is 10 characters, so 13 spaces pad its text to column 23. "
  // --discovery-ack-broadcast" is 27 characters, so its text starts on the next line after 23
  // spaces.
  constexpr size_t kColumn = 23;
  std::string text;
  for (const CLI::Option* o : app.get_options()) {
    // get_lnames() gives the long name without dashes, so "--help,-h" is listed as "--help".
    std::string lead = "  --" + o->get_lnames().front();
    if (!o->get_type_name().empty()) lead += " " + o->get_type_name();
    text += lead;
    if (lead.size() + 2 > kColumn) {
      text += "\n";
      lead.clear();
    }
    std::stringstream help(o->get_description());
    std::string line;
    for (bool first = true; std::getline(help, line); first = false) {
      // The comma operator both breaks the line and clears lead, so each continuation line gets
      // the full 23-space indent.
      if (!first) text += "\n", lead.clear();
      text += std::string(kColumn - lead.size(), ' ') + line;
    }
    text += "\n";
  }
  return text;
}

}  // namespace

std::string Usage() {
  // The options are defined against a throwaway SimOptions so that the help text comes from the
  // same DefineOptions table that parsing uses.
  SimOptions ignored;
  CLI::App app;
  app.set_help_flag();
  OptionTable table(&app);
  DefineOptions(table, &ignored);
  return "usage: vexa-sim --address A [options]\n"
         "Simulates GigE Vision cameras until interrupted (SIGINT/SIGTERM).\n"
         "\n" +
         OptionLines(app);
}

bool ParseOptions(int argc, const char* const* argv, SimOptions* out, std::string* error) {
  CLI::App app;
  app.set_help_flag();
  OptionTable table(&app);
  DefineOptions(table, out);
  try {
    // With no positionals defined, a stray argument is left over and CLI11 raises ExtrasError.
    // That argument is reported as unknown.
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError& e) {
    *error = "unknown argument: " + app.remaining().front();
    return false;
  } catch (const CLI::ParseError& e) {
    *error = e.what();
    return false;
  }
  const CameraConfig& c = out->config;
  // This check is made only after parsing, because either size option may come first on the
  // command line.
  if (c.packet_size > c.max_packet_size) {
    *error = "--packet-size is larger than --max-packet-size";
    return false;
  }
  return true;
}

}  // namespace vexa::sim
