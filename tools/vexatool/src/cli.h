// The command line of vexa-tool: global options anywhere, one command, its options.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexatool {

struct GlobalOptions {
  std::optional<std::string> interface;  // --interface NAME|INDEX
  std::optional<std::string> device;     // --device NAME|INDEX|MAC|IP
  bool json = false;
  bool help = false;
  std::string command;                // empty: none given
  std::vector<std::string> args;      // the command's own arguments, globals removed
};

// Splits argv[1..] into the global options and the command's arguments. Throws
// ToolError(kExitUsage) on a global option without its value.
GlobalOptions ParseGlobal(const std::vector<std::string>& argv);

// Walks a command's arguments: options (with "--name value" or "--name=value")
// and positionals. Every error is a ToolError(kExitUsage) naming the command.
class ArgReader {
 public:
  ArgReader(std::string command, std::vector<std::string> args);

  // True (and advances) when the next argument is the option `name`.
  bool Option(const char* name);
  // The value of the option just taken; throws when it is missing.
  std::string Value();
  // The next positional argument, or nullopt when the arguments are used up.
  // Throws on an unknown option.
  std::optional<std::string> Positional();
  bool Done() const { return pos_ >= args_.size(); }
  // Throws "unknown option" or "unexpected argument" for the next argument.
  [[noreturn]] void Unexpected() const;
  [[noreturn]] void Fail(const std::string& message) const;

 private:
  std::string command_;
  std::vector<std::string> args_;
  size_t pos_ = 0;
  std::string lastOption_;
  std::optional<std::string> inlineValue_;
};

// Numbers on the command line. Addresses are hexadecimal with or without 0x;
// other numbers are decimal unless they start with 0x. Throw ToolError(kExitUsage).
uint64_t ParseAddress(const std::string& text, const std::string& what);
uint64_t ParseNumber(const std::string& text, const std::string& what);

std::string MainUsage();
// The help text of a command, or empty when there is no such command.
std::string CommandUsage(const std::string& command);

}  // namespace vexatool
