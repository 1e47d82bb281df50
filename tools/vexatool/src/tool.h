// vexa-tool: what every command shares: exit codes, the error type that ends a
// command with a message, the output streams and GC_ERROR texts.
#pragma once
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include "vexa/gentl.h"

namespace vexatool {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,   // the library, the camera or a file failed
  kExitUsage = 2,     // bad arguments
  kExitNotFound = 3,  // no such interface, device or adapter
  kExitBusy = 4,      // another application controls the camera
  kExitTimeout = 5,   // the camera did not deliver in time
};

// Ends a command: Run prints "vexa-tool: <message>" and returns the exit code.
class ToolError : public std::runtime_error {
 public:
  ToolError(int exitCode, const std::string& message) : std::runtime_error(message), exit_(exitCode) {}
  int ExitCode() const { return exit_; }

 private:
  int exit_;
};

struct Io {
  std::ostream& out;
  std::ostream& err;
  bool progress = false;  // draw the progress bar on err (a terminal)
};

// "GC_ERR_TIMEOUT (time-out)" and friends.
std::string GcErrorText(GC_ERROR e);
// The exit code that suits a failed library call.
int ExitCodeFor(GC_ERROR e);
// Throws ToolError("<what>: <GcErrorText>") unless e is GC_ERR_SUCCESS.
void Check(GC_ERROR e, const std::string& what);

// Set by the SIGINT handler of the program; long-running commands end early.
bool InterruptRequested();
void RequestInterrupt();

}  // namespace vexatool
