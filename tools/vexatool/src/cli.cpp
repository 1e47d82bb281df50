// Command-line parsing and help texts of vexa-tool.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <map>

#include "commands.h"
#include "tool.h"

namespace vexatool {

namespace {

// rfind starting at position 0 can match only at the very start, so this is a prefix test that
// never scans the rest of the string.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Accepts at most 16 hex or 20 decimal digits, the widths of UINT64_MAX, before any arithmetic;
// leading zeros count toward that limit. Empty digits, for example from a bare "0x", are invalid.
// Any other character, including a sign or a space, is invalid too. Messages quote `original`, the
// text as typed, not the stripped digits.
uint64_t ParseDigits(const std::string& digits, int base, const std::string& original, const std::string& what) {
  if (digits.empty() || digits.size() > (base == 16 ? 16u : 20u))
    throw ToolError(kExitUsage, "invalid " + what + " '" + original + "'");
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      throw ToolError(kExitUsage, "invalid " + what + " '" + original + "'");
    // Checking v > (MAX - d) / base keeps v * base + d within 64 bits. For decimal
    // "18446744073709551616", the last step has v = 1844674407370955161 and d = 6. The bound is
    // (MAX - 6) / 10 = 1844674407370955160, so v is larger and the text is rejected. With a last
    // digit of 5 the bound is 1844674407370955161, v is not larger, and the result is exactly
    // UINT64_MAX.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      throw ToolError(kExitUsage, what + " '" + original + "' is too large");
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

// The map is a function-local static, built once on first use and shared by every later call. Its
// keys are the command names of kCommands; a command missing here has no help text in
// CommandUsage.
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
       "                 [--no-packet-size-test] [--set NAME=VALUE]...\n"
       "\n"
       "Acquires N images (default 10) and, with --output, writes each to DIR as\n"
       "frame-NNNNNN.pgm (Mono8, Mono16) or .png. A progress bar is drawn on a\n"
       "terminal; statistics follow: frames, rate, MB/s, late (resent or reordered)\n"
       "and lost packets. --backend picks the filter engine's packet path for this\n"
       "run; --timeout is the longest wait for one image (default 5000 ms);\n"
       "--buffers the number of image buffers (default 8); --no-packet-size-test\n"
       "skips the stream's packet-size test for this run (for cameras that send no\n"
       "test packet); --set sets a feature before the start (repeatable, in order,\n"
       "as 'set' does). Ctrl-C stops early. Exit code 0 only when all N images arrived\n"
       "complete; 5 when the camera stopped delivering, 6 when images were incomplete\n"
       "or lost, 7 when the camera stopped answering.\n"},
      {"features",
       "usage: vexa-tool [global options] features [CATEGORY] [--all]\n"
       "\n"
       "Shows the camera's features as the tree of its description file (from Root,\n"
       "or from CATEGORY) with their values and access modes (RW, RO, WO, NA).\n"
       "Invisible features are left out unless --all is given.\n"},
      {"get",
       "usage: vexa-tool [global options] get NAME...\n"
       "\n"
       "Reads features by name (Width, PixelFormat, ExposureTime, ...): integers,\n"
       "floats, enumeration entries by name, booleans and strings. The camera is\n"
       "opened read-only.\n"},
      {"set",
       "usage: vexa-tool [global options] set NAME=VALUE...\n"
       "\n"
       "Sets features by name, in the order given, and shows the value each holds\n"
       "afterwards. Integers are decimal or 0x-prefixed hexadecimal (addresses may be\n"
       "dotted: 192.168.1.20), enumerations take an entry name, booleans true or\n"
       "false. Limits and increments are checked before anything is written.\n"},
      {"execute",
       "usage: vexa-tool [global options] execute COMMAND [--timeout MS]\n"
       "\n"
       "Executes a command feature (AcquisitionStart, TriggerSoftware, ...) and waits\n"
       "up to MS milliseconds (default 3000) for the camera to report it done; not\n"
       "done by then is a time-out (exit 5).\n"},
      {"settings",
       "usage: vexa-tool [--json] settings [NAME VALUE]\n"
       "\n"
       "Lists the transport layer's settings (its internal registers) by name with\n"
       "their values; with NAME and VALUE, sets one first. NAME is the register's name\n"
       "(TLC_REGISTER_COMM_TIMEOUT, or just COMM_TIMEOUT) or the short name 'info'\n"
       "shows; times are in milliseconds. The library keeps the values in the settings\n"
       "store, so they hold for every later program.\n"},
      {"bindings",
       "usage: vexa-tool [--json] bindings [--set ADAPTER on|off] [--backend ADAPTER auto|af_packet|udp]\n"
       "                                  [--block-timeout ADAPTER MS]\n"
       "\n"
       "Shows the adapters the filter engine serves: enabled or not, the configured\n"
       "packet path, the packet ring's block time-out, the path running in this process\n"
       "and whether the configured path can be opened. --set enables or disables an\n"
       "adapter; --backend sets its path; --block-timeout (1 to 100 ms, 2 by default)\n"
       "bounds how long the af_packet path holds a finished image before the\n"
       "application hears of it: shorter wakes the receive thread more often.\n"
       "All are kept in the settings store, apply when the adapter is next bound, and\n"
       "may be repeated. Then come the supported Intel 8254x adapters for the\n"
       "dedicated-NIC engine: the interface it gives each one it runs\n"
       "(\"Zephra I\\Adapter N\"), the PCI address, the driver holding it and the link;\n"
       "they are shown also when the filter engine is not installed.\n"},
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

namespace {

// The commands in the order of the main help.
struct CommandEntry {
  // The sub-command's name on the command line and its key in Usages.
  const char* name;
  // Registers the command's options on its sub-command and returns the runner that
  // ParseCommandLine hands back when that command was given.
  CommandAdder add;
};
// Sub-commands are created in this order; it matches the command list of MainUsage.
const CommandEntry kCommands[] = {
    {"list", AddList},         {"info", AddInfo},         {"read", AddRead},         {"write", AddWrite},
    {"xml", AddXml},           {"acquire", AddAcquire},   {"bindings", AddBindings}, {"events", AddEvents},
    {"settings", AddSettings}, {"features", AddFeatures}, {"get", AddGet},           {"set", AddSet},
    {"execute", AddExecute},
};

// CLI11 names an option "--count" or "-n,--count" in its messages; "--count" reads best.
std::string OptionNameOf(const std::string& message) {
  // Keeps the text before the first ':' of the CLI11 message, then the part after the last comma.
  // For example, "-n,--count: ..." gives "--count". A message without a colon gives an empty name.
  const size_t colon = message.find(':');
  std::string name = message.substr(0, colon == std::string::npos ? 0 : colon);
  const size_t comma = name.rfind(',');
  if (comma != std::string::npos) name = name.substr(comma + 1);
  return name;
}

}  // namespace

// Without a command the message stands alone. With one, it is prefixed with the command name and
// ends with a pointer to that command's help, so the help stays command-specific.
void UsageError(const std::string& command, const std::string& message) {
  if (command.empty()) throw ToolError(kExitUsage, message);
  throw ToolError(kExitUsage, command + ": " + message + " (see 'vexa-tool " + command + " --help')");
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& argv) {
  ParsedCommandLine p;
  GlobalOptions& g = p.global;
  CLI::App app("vexa-tool", "vexa-tool");
  // Help is the tool's own text; unknown arguments get the tool's own messages.
  app.set_help_flag();
  app.allow_extras();
  // Sub-commands created from here on hand the global options up to the main command.
  app.fallthrough();
  app.add_option_function<std::string>("--interface", [&g](const std::string& v) { g.interface = v; });
  app.add_option_function<std::string>("--device", [&g](const std::string& v) { g.device = v; });
  app.add_flag("--json", g.json);
  app.add_flag("-h,--help", g.help);
  // Each adder receives g by reference, so its runner reads the global options as they stand after
  // the whole line is parsed, including --device given after the command.
  std::vector<std::pair<CLI::App*, CommandRunner>> runners;
  for (const auto& c : kCommands) {
    CLI::App* sub = app.add_subcommand(c.name);
    sub->allow_extras();
    sub->set_help_flag();
    runners.emplace_back(sub, c.add(*sub, g));
  }
  // At most one command; none is allowed, so a bare --help or a stray word still parses.
  app.require_subcommand(0, 1);

  // Reports the command CLI11 marked as parsed, so error messages can name it even when parsing
  // failed partway through.
  auto parsedCommand = [&]() -> std::string {
    for (const auto& [sub, run] : runners)
      if (sub->parsed()) return sub->get_name();
    return "";
  };
  // CLI11's vector overload of parse takes the arguments in reverse order and consumes them from
  // the back, so the list is reversed to keep the user's order.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    UsageError(parsedCommand(), "option " + OptionNameOf(e.what()) + " needs a value");
  } catch (const CLI::ParseError& e) {
    UsageError(parsedCommand(), e.what());
  }
  g.command = parsedCommand();
  // Left over: an unknown option or a surplus argument, wherever it stood.
  const std::vector<std::string> rest = app.remaining(true);
  // With --help and a command, leftovers are ignored so that the command's help is still shown.
  // Without a command, only the first leftover is kept, and Run tells what it was.
  if (!rest.empty() && !(g.help && !g.command.empty())) {
    const std::string& a = rest.front();
    // A lone "-" counts as an argument, not an option.
    const bool option = a.size() > 1 && a[0] == '-';
    if (g.command.empty()) {
      p.stray = a;  // Run tells an unknown option from an unknown command
      return p;
    }
    UsageError(g.command, (option ? "unknown option '" : "unexpected argument '") + a + "'");
  }
  // The runner is moved out of the local runners list. p.run stays empty when no sub-command was
  // parsed.
  for (auto& [sub, run] : runners)
    if (sub->parsed()) p.run = std::move(run);
  return p;
}

// Always hexadecimal: "10" and "0x10" both give 16. Only a leading "0x" or "0X" is removed.
uint64_t ParseAddress(const std::string& text, const std::string& what) {
  std::string digits = text;
  if (StartsWith(digits, "0x") || StartsWith(digits, "0X")) digits = digits.substr(2);
  return ParseDigits(digits, 16, text, what);
}

// Decimal unless prefixed: "10" gives 10 and "0x10" gives 16. ParseDigits is given the full text
// so its messages show what was typed.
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
         "  settings [NAME VALUE]    the transport layer's settings, or set one\n"
         "  features [CATEGORY]      the camera's features as a tree, with values\n"
         "  get NAME...              read features by name (Width, PixelFormat, ...)\n"
         "  set NAME=VALUE...        set features by name\n"
         "  execute COMMAND          execute a command feature (AcquisitionStart, ...)\n"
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
         "Exit codes:\n"
         "  0    success\n"
         "  1    failure (the library, the camera or a file)\n"
         "  2    bad arguments\n"
         "  3    interface or camera not found\n"
         "  4    access denied: another application controls the camera\n"
         "  5    time-out: the camera did not answer or deliver in time\n"
         "  6    acquire: fewer complete images than asked for (incomplete or lost)\n"
         "  7    the camera stopped answering\n"
         "  130  interrupted (Ctrl-C or SIGTERM); the camera is released\n";
}

// Looks the name up in Usages; an unknown command gives an empty string rather than an error.
std::string CommandUsage(const std::string& command) {
  auto it = Usages().find(command);
  return it == Usages().end() ? std::string() : it->second;
}

}  // namespace vexatool
