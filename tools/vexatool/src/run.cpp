// vexa-tool's dispatcher: help, the command, and the one place where failures
// become messages and exit codes.
#include <new>

#include "commands.h"
#include "json.h"

namespace vexatool {

int Run(const std::vector<std::string>& args, Io& io) {
  bool json = false;
  auto fail = [&](int code, const std::string& message) {
    // Messages carry camera names and paths: nothing in them may steer the terminal.
    io.err << "vexa-tool: " << Printable(message) << "\n";
    if (json) {
      Json j = Json::object();
      j["error"] = message;
      j["exit_code"] = code;
      io.out << DumpJson(j) << "\n";
    }
    io.out.flush();
    return code;
  };
  try {
    // --json is known before parsing can fail, so that a usage error is a JSON document too.
    for (const auto& a : args) json |= a == "--json";
    const ParsedCommandLine p = ParseCommandLine(args);
    const GlobalOptions& g = p.global;
    json = g.json;
    if (g.command.empty()) {
      if (g.help && p.stray.empty()) {
        io.out << MainUsage();
        return kExitOk;
      }
      if (!p.stray.empty() && p.stray[0] != '-' && !g.help)
        return fail(kExitUsage, "unknown command '" + p.stray + "' (see 'vexa-tool --help')");
      io.err << MainUsage();
      return fail(kExitUsage, p.stray.empty() ? "no command given" : "unknown option '" + p.stray + "'");
    }
    if (g.help) {
      io.out << CommandUsage(g.command);
      return kExitOk;
    }
    p.run(io);
    io.out.flush();
    return InterruptRequested() ? kExitInterrupted : kExitOk;
  } catch (const ToolError& e) {
    if (e.Reported()) json = false;
    // A library call that a signal cut short fails in its own way: the user asked to stop.
    if (InterruptRequested() && e.ExitCode() != kExitUsage && e.ExitCode() != kExitInterrupted)
      return fail(kExitInterrupted, std::string("interrupted: ") + e.what());
    return fail(e.ExitCode(), e.what());
  } catch (const std::bad_alloc&) {
    return fail(kExitFailure, "out of memory");
  } catch (const std::exception& e) {
    return fail(kExitFailure, std::string("internal error: ") + e.what());
  } catch (...) {
    return fail(kExitFailure, "internal error");
  }
}

}  // namespace vexatool
