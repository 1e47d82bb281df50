// GC_ERROR texts and exit codes of vexa-tool.
#include "tool.h"

#include <atomic>

namespace vexatool {

namespace {
std::atomic<bool> g_interrupt{false};
}

std::string GcErrorText(GC_ERROR e) {
  switch (e) {
    case GC_ERR_SUCCESS: return "GC_ERR_SUCCESS (success)";
    case GC_ERR_INVALID_BUFFER_SIZE: return "GC_ERR_INVALID_BUFFER_SIZE (buffer too small)";
    case GC_ERR_INVALID_HANDLE: return "GC_ERR_INVALID_HANDLE (invalid handle)";
    case GC_ERR_INVALID_ID: return "GC_ERR_INVALID_ID (invalid identifier)";
    case GC_ERR_ACCESS_DENIED: return "GC_ERR_ACCESS_DENIED (access denied)";
    case GC_ERR_NO_DATA: return "GC_ERR_NO_DATA (no data)";
    case GC_ERR_ERROR: return "GC_ERR_ERROR (failed)";
    case GC_ERR_INVALID_PARAMETER: return "GC_ERR_INVALID_PARAMETER (invalid parameter or device status)";
    case GC_ERR_TIMEOUT: return "GC_ERR_TIMEOUT (time-out)";
    case GC_ERR_INVALID_FILENAME: return "GC_ERR_INVALID_FILENAME (invalid file name or URL)";
    case GC_ERR_INVALID_ADDRESS: return "GC_ERR_INVALID_ADDRESS (invalid address)";
    case GC_ERR_FILE_IO: return "GC_ERR_FILE_IO (file content or I/O error)";
    default: return "GC_ERROR " + std::to_string(e);
  }
}

int ExitCodeFor(GC_ERROR e) {
  if (e == GC_ERR_ACCESS_DENIED) return kExitBusy;
  if (e == GC_ERR_TIMEOUT) return kExitTimeout;
  return kExitFailure;
}

void Check(GC_ERROR e, const std::string& what) {
  if (e != GC_ERR_SUCCESS) throw ToolError(ExitCodeFor(e), what + ": " + GcErrorText(e));
}

bool InterruptRequested() { return g_interrupt.load(std::memory_order_relaxed); }
void RequestInterrupt() { g_interrupt.store(true, std::memory_order_relaxed); }

}  // namespace vexatool
