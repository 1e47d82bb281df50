// vexa-tool's dispatcher: help, the command, and the one place where failures
// become messages and exit codes.
#include <map>
#include <new>

#include "commands.h"
#include "json.h"

namespace vexatool {

int Run(const std::vector<std::string>& args, Io& io) {
  bool json = false;
  auto fail = [&](int code, const std::string& message) {
    io.err << "vexa-tool: " << message << "\n";
    if (json) {
      Json j = Json::Object();
      j.Set("error", message);
      j.Set("exit_code", code);
      io.out << j.Dump() << "\n";
    }
    io.out.flush();
    return code;
  };
  try {
    const GlobalOptions g = ParseGlobal(args);
    json = g.json;
    static const std::map<std::string, void (*)(const GlobalOptions&, Io&)> commands = {
        {"list", CmdList},   {"info", CmdInfo},         {"read", CmdRead},     {"write", CmdWrite},
        {"xml", CmdXml},     {"acquire", CmdAcquire},   {"bindings", CmdBindings}, {"events", CmdEvents},
    };
    if (g.command.empty()) {
      if (g.help) {
        io.out << MainUsage();
        return kExitOk;
      }
      io.err << MainUsage();
      return fail(kExitUsage, g.args.empty() ? "no command given" : "unknown option '" + g.args.front() + "'");
    }
    auto it = commands.find(g.command);
    if (it == commands.end()) return fail(kExitUsage, "unknown command '" + g.command + "' (see 'vexa-tool --help')");
    if (g.help) {
      io.out << CommandUsage(g.command);
      return kExitOk;
    }
    it->second(g, io);
    io.out.flush();
    return kExitOk;
  } catch (const ToolError& e) {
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
