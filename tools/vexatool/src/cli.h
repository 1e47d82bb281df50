// The command line of vexa-tool: global options anywhere, one command, its options.
// Parsing is CLI11's; the help texts and the error messages are the tool's own.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vexatool {

struct Io;

struct GlobalOptions {
  std::optional<std::string> interface;  // --interface NAME|INDEX
  std::optional<std::string> device;     // --device NAME|INDEX|MAC|IP
  bool json = false;
  bool help = false;
  std::string command;  // empty: none given
};

// A command's part of the command line: Add registers its options on the CLI11
// sub-command and returns what runs it once everything is parsed. The runner
// checks the values first (UsageError) and only then touches the camera.
using CommandRunner = std::function<void(Io&)>;
using CommandAdder = CommandRunner (*)(CLI::App& sub, const GlobalOptions& g);

// The commands (in the file of each).
CommandRunner AddList(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddInfo(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddRead(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddWrite(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddXml(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddAcquire(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddBindings(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddEvents(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddSettings(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddFeatures(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddGet(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddSet(CLI::App& sub, const GlobalOptions& g);
CommandRunner AddExecute(CLI::App& sub, const GlobalOptions& g);

struct ParsedCommandLine {
  GlobalOptions global;
  CommandRunner run;  // empty without a command
  std::string stray;  // without a command: the first argument nothing took
};

// Parses argv[1..]. Throws ToolError(kExitUsage) with the tool's messages
// ("<command>: unknown option '--x' (see 'vexa-tool <command> --help')").
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& argv);

// Ends a command with a usage error naming it and its help.
[[noreturn]] void UsageError(const std::string& command, const std::string& message);

// Numbers on the command line. Addresses are hexadecimal with or without 0x;
// other numbers are decimal unless they start with 0x. Throw ToolError(kExitUsage).
uint64_t ParseAddress(const std::string& text, const std::string& what);
uint64_t ParseNumber(const std::string& text, const std::string& what);

std::string MainUsage();
// The help text of a command, or empty when there is no such command.
std::string CommandUsage(const std::string& command);

}  // namespace vexatool
