// GC_ERROR texts and exit codes of vexa-tool.
#include "tool.h"

#include <atomic>
#include <cstdio>

#include "vexa/errors.h"

namespace vexatool {

namespace {
// RequestInterrupt stores to this flag and InterruptRequested loads it. Relaxed order is enough
// because only the flag's own value is shared; no other data is handed over through it.
std::atomic<bool> g_interrupt{false};
}

// Each byte is read as unsigned, so bytes from 0x80 up count as non-printable and index kHex
// correctly. For example, ESC (0x1B) becomes "\x1b" and a newline becomes "\x0a". The reserve
// covers only the case with no escapes, since each escaped byte takes four characters.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Codes outside the listed cases fall to the default, which shows the raw code in decimal, so an
// unknown code still reaches the message.
std::string GcErrorText(GC_ERROR e) {
  switch (e) {
    case GC_ERR_SUCCESS:
      return "GC_ERR_SUCCESS (success)";
    case GC_ERR_INVALID_BUFFER_SIZE:
      return "GC_ERR_INVALID_BUFFER_SIZE (buffer too small)";
    case GC_ERR_INVALID_HANDLE:
      return "GC_ERR_INVALID_HANDLE (invalid handle)";
    case GC_ERR_INVALID_ID:
      return "GC_ERR_INVALID_ID (invalid identifier)";
    case GC_ERR_ACCESS_DENIED:
      return "GC_ERR_ACCESS_DENIED (access denied)";
    case GC_ERR_NO_DATA:
      return "GC_ERR_NO_DATA (no data)";
    case GC_ERR_ERROR:
      return "GC_ERR_ERROR (failed)";
    case GC_ERR_INVALID_PARAMETER:
      return "GC_ERR_INVALID_PARAMETER (invalid parameter or device status)";
    case GC_ERR_TIMEOUT:
      return "GC_ERR_TIMEOUT (time-out)";
    case GC_ERR_INVALID_FILENAME:
      return "GC_ERR_INVALID_FILENAME (invalid file name or URL)";
    case GC_ERR_INVALID_ADDRESS:
      return "GC_ERR_INVALID_ADDRESS (invalid address)";
    case GC_ERR_FILE_IO:
      return "GC_ERR_FILE_IO (file content or I/O error)";
    default:
      return "GC_ERROR " + std::to_string(e);
  }
}

// Only access denied and time-out have exit codes of their own. Every other failed code, including
// unknown ones, gives kExitFailure. Check and the last throw of CheckAccess rely on this mapping.
int ExitCodeFor(GC_ERROR e) {
  if (e == GC_ERR_ACCESS_DENIED) return kExitBusy;
  if (e == GC_ERR_TIMEOUT) return kExitTimeout;
  return kExitFailure;
}

void Check(GC_ERROR e, const std::string& what) {
  if (e != GC_ERR_SUCCESS) throw ToolError(ExitCodeFor(e), what + ": " + GcErrorText(e));
}

// The static vector is built once, on the first call. Fields are, in order: address, register
// name, short key, isFloat, writable. The three time settings are the float ones, and the
// driver-type entry is the only one that cannot be written.
const std::vector<TlSetting>& TlSettings() {
  static const std::vector<TlSetting> settings = {
      {TLC_REGISTER_COMM_TIMEOUT, "TLC_REGISTER_COMM_TIMEOUT", "comm_timeout_ms", true, true},
      {TLC_REGISTER_NUM_OF_RETRIES, "TLC_REGISTER_NUM_OF_RETRIES", "retries", false, true},
      {TLC_REGISTER_HEARTBEAT_MGMT, "TLC_REGISTER_HEARTBEAT_MGMT", "heartbeat", false, true},
      {TLC_REGISTER_MAX_IMAGE_TIME, "TLC_REGISTER_MAX_IMAGE_TIME", "max_image_time_ms", true, true},
      {TLC_REGISTER_MAX_RETRANS_TIME, "TLC_REGISTER_MAX_RETRANS_TIME", "max_resend_time_ms", true, true},
      {TLC_REGISTER_RETRANS_ENABLED, "TLC_REGISTER_RETRANS_ENABLED", "resend_enabled", false, true},
      {TLC_REGISTER_MTU_CHECK_ENABLED, "TLC_REGISTER_MTU_CHECK_ENABLED", "packet_size_test", false, true},
      {TLC_REGISTER_DRIVER_TYPE_INUSE, "TLC_REGISTER_DRIVER_TYPE_INUSE", "driver_type", false, false},
  };
  return settings;
}

namespace {

// GigE Vision status words (the device's own, not the library's carried form).
constexpr uint16_t kStatusAccessDenied = 0x8006, kStatusBusy = 0x8007, kStatusNoMessage = 0x800B, kStatusError = 0x8FFF;

// Unlisted statuses give "", so CheckAccess then prints the hex code alone, with no name in
// brackets.
std::string StatusName(uint16_t s) {
  switch (s) {
    case 0x8001:
      return "not implemented";
    case 0x8002:
      return "invalid parameter";
    case 0x8003:
      return "invalid address";
    case 0x8004:
      return "write protect";
    case 0x8005:
      return "bad alignment";
    case kStatusAccessDenied:
      return "access denied";
    case kStatusBusy:
      return "busy";
    case kStatusNoMessage:
      return "no answer";
    case kStatusError:
      return "error";
    default:
      return "";
  }
}

}  // namespace

// The buffer starts zeroed and its last byte is forced to 0, so the text is terminated even if the
// library fills all 1024 bytes. A failing GCGetLastError gives "".
std::string LastErrorText() {
  GC_ERROR code = GC_ERR_SUCCESS;
  char text[1024] = {};
  uint32_t size = sizeof text;
  if (GCGetLastError(&code, text, &size) != GC_ERR_SUCCESS) return "";
  text[sizeof text - 1] = 0;
  return text;
}

// The decision order is: time-out (unless denied), then access denied or a confirmed generic
// refusal, then any other device status, then the library's own text. A time-out is therefore
// never probed with privilegeRefused.
void CheckAccess(GC_ERROR e, const std::string& what, const std::string& device,
                 const std::function<bool()>& privilegeRefused) {
  if (e == GC_ERR_SUCCESS) return;
  // The library keeps a device's refusal as 0x800F0000 | status, the status with its wire bytes swapped.
  const uint32_t last = Vexa_GetLastError();
  uint16_t status = 0;
  // A carried form with zero low bits leaves status 0, which later steps read as no device status.
  // Worked example: last = 0x800F0680. The low byte 0x80 moves up and 0x06 moves down, giving
  // 0x8006, which is kStatusAccessDenied.
  if ((last & 0xFFFF0000u) == 0x800F0000u && (last & 0xFFFFu) != 0)
    status = static_cast<uint16_t>(((last & 0xFFu) << 8) | ((last >> 8) & 0xFFu));
  // Denial wins over a time-out: a call that both timed out and carries the access-denied status
  // ends with kExitBusy.
  const bool denied = e == GC_ERR_ACCESS_DENIED || status == kStatusAccessDenied;
  if (!denied && (e == GC_ERR_TIMEOUT || status == kStatusNoMessage))
    throw ToolError(kExitTimeout, what + ": camera " + device + " did not answer in time (" + GcErrorText(e) + ")");
  // A refusal without a telling status: asked only now, so that a silent camera is never probed.
  const bool generic = status == kStatusError || (status == 0 && e == GC_ERR_INVALID_PARAMETER);
  // The || short-circuits, so the privilegeRefused callback runs only for a generic refusal, and
  // only when one was given.
  if (denied || (generic && privilegeRefused && privilegeRefused()))
    throw ToolError(kExitBusy, what + ": camera " + device +
                                   (what.rfind("writing", 0) == 0 ? " refuses writes" : " refuses reads") +
                                   ": another application has exclusive access to it (access denied)");
  // Example: status 0x8004 gives "refused with status 0x8004 (write protect)" and kExitFailure.
  if (status != 0) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%04X", status);
    const std::string name = StatusName(status);
    throw ToolError(kExitFailure, what + ": camera " + device + " refused with status " + s +
                                      (name.empty() ? "" : " (" + name + ")"));
  }
  // No device status was carried, so the library's own last-error text is appended when it has
  // one.
  const std::string detail = LastErrorText();
  throw ToolError(ExitCodeFor(e), what + ": " + GcErrorText(e) + (detail.empty() ? "" : " (" + detail + ")"));
}

// Call this between library calls; the thrown ToolError unwinds the command, and the camera is
// released on the way out.
void ThrowIfInterrupted() {
  if (InterruptRequested()) throw ToolError(kExitInterrupted, "interrupted");
}

bool InterruptRequested() { return g_interrupt.load(std::memory_order_relaxed); }
void RequestInterrupt() { g_interrupt.store(true, std::memory_order_relaxed); }

}  // namespace vexatool
