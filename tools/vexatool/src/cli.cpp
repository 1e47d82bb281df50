// Command-line parsing and help texts of vexa-tool.
#include "cli.h"

#include <map>

#include "tool.h"

namespace vexatool {

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

uint64_t ParseDigits(const std::string& digits, int base, const std::string& original, const std::string& what) {
  if (digits.empty() || digits.size() > (base == 16 ? 16u : 20u))
    throw ToolError(kExitUsage, "invalid " + what + " '" + original + "'");
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else throw ToolError(kExitUsage, "invalid " + what + " '" + original + "'");
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      throw ToolError(kExitUsage, what + " '" + original + "' is too large");
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

const std::map<std::string, std::string>& Usages() {
  static const std::map<std::string, std::string> usages = {
      {"list",
       "usage: vexa-tool [--interface NAME|INDEX] [--device SELECTOR] [--json] list\n"
       "\n"
       "Lists the interfaces and the cameras that answer a discovery on them, with\n"
       "their name, IP and MAC address. Each camera is opened read-only for a moment\n"
       "to learn its IP address; --device limits the list to the cameras it selects.\n"},
      {"info",
       "usage: vexa-tool [--interface NAME|INDEX] [--device SELECTOR] [--json] info\n"
       "\n"
       "Shows the library's information and settings, the interface, and the camera\n"
       "(identity, access status, description file URL, stream channels and image\n"
       "format). Without a camera only the library and the interfaces are shown.\n"},
      {"read",
       "usage: vexa-tool [global options] read ADDR [SIZE]\n"
       "\n"
       "Reads SIZE bytes (default 4) at the camera address ADDR (hexadecimal, 0x\n"
       "optional). Four bytes at an aligned address are shown as a 32-bit register\n"
       "value; anything else as a hex dump of device memory. SIZE is decimal or\n"
       "0x-prefixed hexadecimal, at most 16 MiB.\n"},
      {"write",
       "usage: vexa-tool [global options] write ADDR VALUE\n"
       "       vexa-tool [global options] write ADDR --bytes HEX\n"
       "\n"
       "Writes the 32-bit register at ADDR (hexadecimal) with VALUE (decimal or\n"
       "0x-prefixed hexadecimal), or the bytes HEX (two hex digits per byte, in\n"
       "device order) to device memory at ADDR. The camera is opened with control.\n"},
      {"xml",
       "usage: vexa-tool [global options] xml [--output FILE]\n"
       "\n"
       "Reads the camera's GenICam description file from its memory (unzipping it\n"
       "when needed) and writes the XML to FILE or to standard output.\n"},
      {"acquire",
       "usage: vexa-tool [global options] acquire [--count N] [--output DIR] [--format pgm|png]\n"
       "                 [--backend auto|af_packet|udp] [--timeout MS] [--buffers N]\n"
       "\n"
       "Acquires N images (default 10) and, with --output, writes each to DIR as\n"
       "frame-NNNNNN.pgm (Mono8, Mono16) or .png. A progress bar is drawn on a\n"
       "terminal; statistics follow: frames, rate, MB/s, late (resent or reordered)\n"
       "and lost packets. --backend picks the filter engine's packet path for this\n"
       "run; --timeout is the longest wait for one image (default 5000 ms);\n"
       "--buffers the number of image buffers (default 8). Ctrl-C stops early.\n"},
      {"bindings",
       "usage: vexa-tool [--json] bindings [--set ADAPTER on|off] [--backend ADAPTER auto|af_packet|udp]\n"
       "\n"
       "Shows the adapters the filter engine serves: enabled or not, the configured\n"
       "packet path, the path running in this process and whether the configured path\n"
       "can be opened. --set enables or disables an adapter; --backend sets its path.\n"
       "Both are kept in the settings store; they may be repeated.\n"},
      {"events",
       "usage: vexa-tool [global options] events [--count N] [--timeout MS]\n"
       "\n"
       "Registers for the camera's events on its message channel and prints each as it\n"
       "arrives, until N events (default: no limit) or Ctrl-C. --timeout ends the wait\n"
       "after MS milliseconds; fewer than N events by then is a time-out.\n"},
  };
  return usages;
}

}  // namespace

GlobalOptions ParseGlobal(const std::vector<std::string>& argv) {
  GlobalOptions g;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string n = name;
      if (a == n) {
        if (i + 1 >= argv.size()) throw ToolError(kExitUsage, "option " + n + " needs a value");
        return argv[++i];
      }
      if (StartsWith(a, (n + "=").c_str())) return a.substr(n.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--interface")) {
      g.interface = *v;
    } else if (auto d = value("--device")) {
      g.device = *d;
    } else if (a == "--json") {
      g.json = true;
    } else if (a == "--help" || a == "-h") {
      g.help = true;
    } else if (a == "--") {
      g.args.insert(g.args.end(), argv.begin() + static_cast<ptrdiff_t>(i), argv.end());
      break;
    } else if (g.command.empty() && !StartsWith(a, "-")) {
      g.command = a;
    } else {
      g.args.push_back(a);
    }
  }
  return g;
}

ArgReader::ArgReader(std::string command, std::vector<std::string> args)
    : command_(std::move(command)), args_(std::move(args)) {}

bool ArgReader::Option(const char* name) {
  if (Done()) return false;
  const std::string& a = args_[pos_];
  const std::string n = name;
  if (a == n) {
    lastOption_ = n;
    inlineValue_.reset();
    ++pos_;
    return true;
  }
  if (StartsWith(a, (n + "=").c_str())) {
    lastOption_ = n;
    inlineValue_ = a.substr(n.size() + 1);
    ++pos_;
    return true;
  }
  return false;
}

std::string ArgReader::Value() {
  if (inlineValue_) {
    std::string v = *inlineValue_;
    inlineValue_.reset();
    return v;
  }
  if (Done()) Fail("option " + lastOption_ + " needs a value");
  return args_[pos_++];
}

std::optional<std::string> ArgReader::Positional() {
  if (Done()) return std::nullopt;
  const std::string& a = args_[pos_];
  if (a == "--") {
    ++pos_;
    return Positional();
  }
  // A lone "-" or a negative number is not an option.
  if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) Unexpected();
  return args_[pos_++];
}

void ArgReader::Unexpected() const {
  const std::string& a = args_[pos_];
  if (a.size() > 1 && a[0] == '-') Fail("unknown option '" + a + "'");
  Fail("unexpected argument '" + a + "'");
}

void ArgReader::Fail(const std::string& message) const {
  throw ToolError(kExitUsage, command_ + ": " + message + " (see 'vexa-tool " + command_ + " --help')");
}

uint64_t ParseAddress(const std::string& text, const std::string& what) {
  std::string digits = text;
  if (StartsWith(digits, "0x") || StartsWith(digits, "0X")) digits = digits.substr(2);
  return ParseDigits(digits, 16, text, what);
}

uint64_t ParseNumber(const std::string& text, const std::string& what) {
  if (StartsWith(text, "0x") || StartsWith(text, "0X")) return ParseDigits(text.substr(2), 16, text, what);
  return ParseDigits(text, 10, text, what);
}

std::string MainUsage() {
  return "usage: vexa-tool [global options] COMMAND [command options]\n"
         "\n"
         "A command-line client of the vexa GigE Vision transport layer.\n"
         "\n"
         "Commands:\n"
         "  list                     interfaces and the cameras on them (name, IP, MAC)\n"
         "  info                     library, interface, camera and stream information\n"
         "  read ADDR [SIZE]         read a register or device memory (hex dump)\n"
         "  write ADDR VALUE         write a register (or --bytes HEX to memory)\n"
         "  xml [--output FILE]      the camera's GenICam description file\n"
         "  acquire --count N ...    acquire images, write PGM/PNG files, show statistics\n"
         "  bindings [...]           the filter engine's adapters and packet paths\n"
         "  events [--count N]       print the camera's events as they arrive\n"
         "\n"
         "Global options:\n"
         "  --interface NAME|INDEX   the interface to use, by name (\"Filter\\lo\" or just \"lo\")\n"
         "                           or index; default: every interface\n"
         "  --device SELECTOR        the camera: index, full name, MAC address\n"
         "                           (02:56:58:7F:00:02), IP address, or a unique part of its\n"
         "                           name; default: the first camera found\n"
         "  --json                   machine-readable output on standard output\n"
         "  --help                   this text; 'vexa-tool COMMAND --help' for a command\n"
         "\n"
         "Exit codes: 0 success, 1 failure, 2 bad arguments, 3 interface or camera not\n"
         "found, 4 camera busy (controlled by another application), 5 time-out.\n";
}

std::string CommandUsage(const std::string& command) {
  auto it = Usages().find(command);
  return it == Usages().end() ? std::string() : it->second;
}

}  // namespace vexatool
