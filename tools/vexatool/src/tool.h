// vexa-tool: what every command shares: exit codes, the error type that ends a
// command with a message, the output streams and GC_ERROR texts.
#pragma once
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexa/gentl.h"

namespace vexatool {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,        // the library, the camera or a file failed
  kExitUsage = 2,          // bad arguments
  kExitNotFound = 3,       // no such interface, device or adapter
  kExitBusy = 4,           // access denied: another application controls the camera
  kExitTimeout = 5,        // the camera did not answer or deliver in time
  kExitIncomplete = 6,     // acquire: fewer complete images than asked for (incomplete or lost)
  kExitNoAnswer = 7,       // the camera stopped answering during the command
  kExitInterrupted = 130,  // SIGINT or SIGTERM (128 + SIGINT, as shells report Ctrl-C)
};

// Ends a command: Run prints "vexa-tool: <message>" and returns the exit code.
class ToolError : public std::runtime_error {
 public:
  // `reported`: the command already wrote its --json document, which carries the error.
  ToolError(int exitCode, const std::string& message, bool reported = false)
      : std::runtime_error(message), exit_(exitCode), reported_(reported) {}
  int ExitCode() const { return exit_; }
  bool Reported() const { return reported_; }

 private:
  int exit_;
  bool reported_;
};

struct Io {
  std::ostream& out;
  std::ostream& err;
  bool progress = false;  // draw the progress bar on err (a terminal)
};

// Text from a camera made safe for a terminal: every byte outside printable ASCII
// (escape sequences, newlines, UTF-8 too) as \xHH.
std::string Printable(const std::string& text);

// "GC_ERR_TIMEOUT (time-out)" and friends.
std::string GcErrorText(GC_ERROR e);
// The exit code that suits a failed library call.
int ExitCodeFor(GC_ERROR e);
// Throws ToolError("<what>: <GcErrorText>") unless e is GC_ERR_SUCCESS.
void Check(GC_ERROR e, const std::string& what);
// The library's own account of its last failure (GCGetLastError), or "".
std::string LastErrorText();

// Check for register and memory access of the camera `device`: says what happened
// (no answer in time, refused with a status, access denied) from the library's
// last error, and uses kExitBusy for access denied only. A refusal without a
// telling status asks `privilegeRefused` (when given) whether the camera also
// refuses to show its privilege register: then another application holds it.
void CheckAccess(GC_ERROR e, const std::string& what, const std::string& device,
                 const std::function<bool()>& privilegeRefused = {});

// The transport layer's own registers (GCReadData/GCWriteData on the TL handle):
// times in ms travel as 32-bit floats, the rest as 32-bit integers.
struct TlSetting {
  uint32_t address;
  const char* name;  // the register's name, as the settings store keeps it
  const char* key;   // the short name of `info`
  bool isFloat;
  bool writable;
};
const std::vector<TlSetting>& TlSettings();

// Set by the SIGINT/SIGTERM handler of the program; every command ends early.
bool InterruptRequested();
void RequestInterrupt();
// Throws ToolError(kExitInterrupted) once a signal asked the tool to stop: the
// steps between library calls end the command, and the camera is released.
void ThrowIfInterrupted();

}  // namespace vexatool
