// The last-error store, error texts, trace lines and the library's event log.
#include "base/ErrorLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>

#include "vexa/platform/debug.h"
#include "vexa/platform/eventlog.h"

namespace vexa {
namespace {

// Rows in table_. The constructor fills only the first 32; Lookup skips the all-zero rest.
constexpr int kTableRows = 60;

struct CodeText {
  uint32_t code;
  const char* text;
};

// The error-text table in its fixed row order.
constexpr CodeText kErrorTexts[] = {
    {0x40010001, "VEXA DLL - No Hidden Memory Found"},
    {0x800F0000, "GVCP Communication Error, code:"},
    {0x80020000, "GVCP API Bad Parameter Error, code:"},
    {0xC0030001, "VEXA DLL - Trying to start grabbing on an already grabbing NIC"},
    {0xC0030002, "VEXA DLL - Image Stream Init - cannot read a valid configuration from the board's flash"},
    {0xC0030003, "VEXA DLL - Not enough Memory for image grabbing"},
    {0xC0030004, "VEXA DLL - Illegal packet size"},
    {0x80030005, "VEXA DLL - Lost heartbeat while grabbing"},
    {0x80050001, "Zephra - No Zephra-supported NIC is installed"},
    {0x80050002, "Zephra - No registry keys for this NIC were found"},
    {0xC0050003, "Zephra - Driver unable to start"},
    {0xC0FF0001, "System - Failed to open socket"},
    {0xC0FF0002, "System - Failed to start thread (Out of Memory)"},
    {0xC0FF0003, "System - Out of Memory"},
    {0x80FF0004, "System - Invalid image buffer allocation (too small)"},
    {0x80FF0005, "System - Bad Parameter"},
    {0x80FF0006, "System - Attempted to use a bad object (construction failed)"},
    {0x80FF0007, "System - There is no Link up on the NIC"},
    {0x80FF0008, "System - There was no Device Found"},
    {0x800F0380, "GVCP Error - Invalid Address"},
    {0x800F0480, "GVCP Error - Register is Write-Protected"},
    {0x800F0580, "GVCP Error - Badly aligned Address offset or Data size"},
    {0x800F0680, "GVCP Error - Access Denied"},
    {0x800F0780, "GVCP Error - Busy"},
    {0x800F0880, "GVCP Error - Local Problem"},
    {0x800F0980, "GVCP Error - Message Mismatch"},
    {0x800F0A80, "GVCP Error - Invalid Protocol Version"},
    {0x800F0B80, "GVCP Error - No Message (Timeout)"},
    {0x800F0C80, "GVCP Error - Packet Unavailable"},
    {0x800F0D80, "GVCP Error - Internal Memory Overrun"},
    {0x800F0E80, "GVCP Error - Invalid Header"},
    {0x800FFF8F, "GVCP Error - General Error (Non-specified)"},
};
// Keeps the row count fixed, and within kTableRows.
static_assert(std::size(kErrorTexts) == 32);

// Message templates found by event id through EventMessageText. %1 and %2 mark where the strings
// passed to ReportEvent belong.
constexpr CodeText kEventTexts[] = {
    {0x40020001, "VEXA loaded\r\n"},
    {0x40020002, "VEXA unloaded\r\n"},
    {0x40020003, "Register values initialized: %1\r\n"},
    {0xC0020004, "Error reading register at %1: %2\r\n"},
    {0xC0020005, "Error writing register at %1: %2\r\n"},
    {0xC0020006, "Error reading memory at %1: %2\r\n"},
    {0xC0020007, "Error writing memory at %1: %2\r\n"},
    {0xC0020008, "Error while opening filter stream: %1\r\n"},
    {0xC0020009, "Error while closing filter stream: %1\r\n"},
    {0xC002000A, "Error while getting image from filter: %1\r\n"},
    {0xC002000B, "Bad image from filter: %1\r\n"},
    {0xC002000C, "Error while opening Intel adapter: %1\r\n"},
    {0xC002000D, "Error while opening Intel socket: %1\r\n"},
    {0xC002000E, "Error while sending on Intel socket: %1\r\n"},
    {0xC002000F, "Error while receiving on Intel socket: %1\r\n"},
    {0xC0020010, "Error while opening Intel stream: %1\r\n"},
    {0xC0020011, "Error while closing Intel stream: %1\r\n"},
    {0xC0020012, "Error while getting image from Intel: %1\r\n"},
    {0xC0020013, "Bad image from Intel: %1\r\n"},
};

// The name always ends in a NUL: it is zeroed, then gets at most 127 characters. A null source
// leaves it empty.
void CopyName(char (&dst)[128], const char* src) {
  std::memset(dst, 0, sizeof dst);
  if (src) std::strncpy(dst, src, sizeof dst - 1);
}

// The store itself. A function-local static keeps it alive for threads that
// report while the process shuts down.
class ErrorLog {
 public:
  // Splits each code into bit 31, bit 30, the facility in bits 16–23 and the low 16 bits, the same
  // fields Lookup compares. Texts are cut to leave a NUL in the zeroed table.
  ErrorLog() {
    std::memset(table_, 0, sizeof table_);
    int row = 0;
    for (const auto& e : kErrorTexts) {
      ErrorTextEntry& t = table_[row++];
      t.severityHigh = (e.code >> 31) & 1;
      t.severityLow = (e.code >> 30) & 1;
      t.facility = static_cast<uint8_t>(e.code >> 16);
      t.code = static_cast<uint16_t>(e.code);
      std::strncpy(t.text, e.text, sizeof t.text - 1);
    }
  }

  // The debug line is written even when the object is null. Such a report stores nothing and
  // returns false. The record is built before the lock is taken.
  bool Record(const char* object, const char* function, uint32_t line, uint32_t code, std::string detail = {}) {
    char dbg[512];
    std::snprintf(dbg, sizeof dbg, "QRXVEXAEM: %s %s %u %u\n", object ? object : "(null)", function ? function : "",
                  line, code);
    platform::OutputDebugString(dbg);
    if (!object) return false;
    auto rec = std::make_unique<Stored>();
    rec->detail = std::move(detail);
    CopyName(rec->objectName, object);
    CopyName(rec->functionName, function);
    rec->line = line;
    rec->code = code;
    std::lock_guard lk(lock_);
    // The previous current record moves to the history first, so current_ is always the newest.
    Retire();
    current_ = std::move(rec);
    // Kept in an atomic so that Vexa_GetLastError reads it without taking the lock.
    last_.store(code, std::memory_order_relaxed);
    return true;
  }

  void Clear() {
    std::lock_guard lk(lock_);
    last_.store(0, std::memory_order_relaxed);
    Retire();
  }

  // Returns the newest record: current_ first, then the history from its back. Each call removes
  // what it returns, so repeated calls walk back in time until none are left.
  bool Pop(ErrorRecord* out, std::string* detail = nullptr) {
    std::lock_guard lk(lock_);
    std::unique_ptr<Stored> rec;
    if (current_) {
      rec = std::move(current_);
    } else if (!history_.empty()) {
      rec = std::move(history_.back());
      history_.pop_back();
    } else {
      return false;
    }
    *out = *rec;
    if (detail) *detail = std::move(rec->detail);
    return true;
  }

  // Drops every stored record but leaves last_ alone. Clear does the opposite: it zeroes last_ and
  // keeps the records in the history.
  void Discard() {
    std::lock_guard lk(lock_);
    history_.clear();
    current_.reset();
  }

  size_t Pending() {
    std::lock_guard lk(lock_);
    return history_.size() + (current_ ? 1 : 0);
  }

  const char* Lookup(uint32_t code) const {
    for (const auto& row : table_) {
      // The skip stops an unfilled row from ever matching a code of 0.
      if (row.text[0] == 0 && row.code == 0 && row.facility == 0 && row.severityHigh == 0 && row.severityLow == 0)
        continue;  // empty rows never match
      // The first row whose four fields all match wins.
      if (row.severityHigh == ((code >> 31) & 1) && row.severityLow == ((code >> 30) & 1) &&
          row.facility == static_cast<uint8_t>(code >> 16) && row.code == static_cast<uint16_t>(code))
        return row.text;
    }
    return nullptr;
  }

  uint32_t Last() const { return last_.load(std::memory_order_relaxed); }
  std::mutex& FormatLock() { return formatLock_; }

 private:
  // A record and, for failures the code's text cannot explain, what happened and what to do.
  struct Stored : ErrorRecord {
    std::string detail;
  };
  // Moves the current record to the history; a process that never reads its errors
  // keeps only the newest kMaxErrorHistory of them.
  void Retire() {
    if (!current_) return;
    history_.push_back(std::move(current_));
    while (history_.size() > kMaxErrorHistory) history_.pop_front();
  }
  ErrorTextEntry table_[kTableRows];
  std::atomic<uint32_t> last_{0};
  std::unique_ptr<Stored> current_;
  std::list<std::unique_ptr<Stored>> history_;
  std::mutex lock_;
  std::mutex formatLock_;
};

ErrorLog& Log() {
  // Allocated and never deleted, so no destructor runs at exit.
  static ErrorLog* log = new ErrorLog;  // never destroyed: reporters may run during exit
  return *log;
}

const char* EventLookup(uint32_t id) { return EventMessageText(id); }

platform::EventSourceHandle Source() {
  // Registered once, on first use; static initialisation makes that first use thread-safe.
  static platform::EventSourceHandle h = platform::RegisterEventSource("VEXA", &EventLookup);
  return h;
}

struct GcName {
  GC_ERROR value;
  const char* name;
  const char* text;
};
constexpr GcName kGcNames[] = {
    {GC_ERR_SUCCESS, "GC_ERR_SUCCESS", "Success"},
    {GC_ERR_INVALID_BUFFER_SIZE, "GC_ERR_INVALID_BUFFER_SIZE", "Invalid buffer size"},
    {GC_ERR_INVALID_HANDLE, "GC_ERR_INVALID_HANDLE", "Invalid handle"},
    {GC_ERR_INVALID_ID, "GC_ERR_INVALID_ID", "Invalid ID"},
    {GC_ERR_ACCESS_DENIED, "GC_ERR_ACCESS_DENIED", "Access denied"},
    {GC_ERR_NO_DATA, "GC_ERR_NO_DATA", "No data"},
    {GC_ERR_ERROR, "GC_ERR_ERROR", "General error"},
    {GC_ERR_INVALID_PARAMETER, "GC_ERR_INVALID_PARAMETER", "Invalid parameter"},
    {GC_ERR_TIMEOUT, "GC_ERR_TIMEOUT", "Timeout"},
    {GC_ERR_INVALID_FILENAME, "GC_ERR_INVALID_FILENAME", "Invalid filename"},
    {GC_ERR_INVALID_ADDRESS, "GC_ERR_INVALID_ADDRESS", "Invalid address"},
    {GC_ERR_FILE_IO, "GC_ERR_FILE_IO", "File I/O"},
};

}  // namespace

bool RecordError(const char* objectName, const char* functionName, uint32_t line, uint32_t code) {
  try {
    // Only allocation failure is caught, and it is reported as false.
    return Log().Record(objectName, functionName, line, code);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
bool RecordError(const char* objectName, const char* functionName, uint32_t line, uint32_t code,
                 const std::string& detail) {
  try {
    return Log().Record(objectName, functionName, line, code, detail);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
void ClearError() { Log().Clear(); }
// A null out returns false without touching the log.
bool PopError(ErrorRecord* out) { return out && Log().Pop(out); }
void DiscardErrors() { Log().Discard(); }
const char* LookupErrorText(uint32_t code) { return Log().Lookup(code); }
size_t PendingErrorCount() { return Log().Pending(); }

const char* GetErrorText(GC_ERROR value) {
  for (const auto& n : kGcNames)
    if (n.value == value) return n.text;
  return nullptr;
}

const char* GetErrorName(GC_ERROR value) {
  for (const auto& n : kGcNames)
    if (n.value == value) return n.name;
  return nullptr;
}

void TraceApiError(int line, const char* sourceFile, const char* functionName, const char* errorName) {
  if (!platform::DebugOutputWanted()) return;  // failures an application expects (an empty queue) stay cheap
  char buf[1024];
  std::snprintf(buf, sizeof buf, "QRXVEXA: %s at %s:%d (%s)\n", errorName ? errorName : "",
                sourceFile ? sourceFile : "", line, functionName ? functionName : "");
  platform::OutputDebugString(buf);
}

void TraceApiError(int line, const char* sourceFile, const char* functionName, GC_ERROR value) {
  if (!platform::DebugOutputWanted()) return;
  const char* name = GetErrorName(value);
  char unknown[32];
  if (!name) {
    // A value with no name is traced by number, for example "GC_ERROR(-5000)".
    std::snprintf(unknown, sizeof unknown, "GC_ERROR(%d)", value);
    name = unknown;
  }
  TraceApiError(line, sourceFile, functionName, name);
}

const char* EventMessageText(uint32_t eventId) {
  for (const auto& e : kEventTexts)
    if (e.code == eventId) return e.text;
  return nullptr;
}

void ReportEvent(uint32_t eventId, const std::vector<std::string>& strings) {
  // The top two bits of the id pick the entry type: 3 means error, 2 warning, 0 or 1 information.
  // For example, 0xC0020004 >> 30 is 3, so it is logged as an error.
  uint16_t type = (eventId >> 30) == 3   ? platform::kEventError
                  : (eventId >> 30) == 2 ? platform::kEventWarning
                                         : platform::kEventInformation;
  platform::ReportEvent(Source(), type, 0, eventId, strings);
}

namespace {
// Load and unload of the library.
struct LibraryLifetime {
  // Creates the log and the event source during static initialisation, before any other report,
  // then logs the load and resets the last error.
  LibraryLifetime() {
    Log();
    Source();
    ReportEvent(kEvLoaded);
    ClearError();
  }
  // Logs the unload, then zeroes the last error and drops every stored record.
  ~LibraryLifetime() {
    ReportEvent(kEvUnloaded);
    ClearError();
    DiscardErrors();
  }
};
LibraryLifetime g_lifetime;
}  // namespace

}  // namespace vexa

using namespace vexa;

// Gives the code of the newest report, even if that record has already been popped; it is 0 only
// after Clear.
extern "C" VEXA_API uint32_t Vexa_GetLastError(void) { return Log().Last(); }

extern "C" VEXA_API char* Vexa_GetLastErrorInfo(char* buffer, uint32_t size) {
  ErrorRecord rec;
  std::string detail;
  try {
    // Each call pops one record, so successive calls report ever older errors and return null once
    // none remain.
    if (!Log().Pop(&rec, &detail)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::lock_guard lk(Log().FormatLock());
  char message[1024];
  const char* text = LookupErrorText(rec.code);
  if (!detail.empty())
    std::snprintf(message, sizeof message, "%.256s: %.700s", text ? text : "(Unknown Error Code)", detail.c_str());
  else
    std::snprintf(message, sizeof message, "%.256s", text ? text : "(Unknown Error Code)");
  char out[2048];
  // out has room for both names (at most 127 characters each), a message of at most 1023
  // characters and the fixed labels.
  std::snprintf(out, sizeof out, "Object: %s\nFunction: %s\nError Code: %8.8x\nError Message: %s\nLine #:%5.5d",
                rec.objectName, rec.functionName, rec.code, message, static_cast<int>(rec.line));
  bool discard = true;
  // For these three codes, the full report is replaced by one fixed sentence, and every remaining
  // stored error is dropped.
  switch (rec.code) {
    case VEXA_E_NO_LINK:
      std::snprintf(out, sizeof out, "Error - No Ethernet Link, Check Connections");
      break;
    case VEXA_E_NO_ZEPHRA_NIC:
      std::snprintf(out, sizeof out, "Error - No Zephra-supported NIC is installed");
      break;
    case VEXA_E_NO_DEVICE:
      std::snprintf(out, sizeof out, "No Device was found");
      break;
    default:
      discard = false;
  }
  if (discard) DiscardErrors();
  size_t len = std::strlen(out);
  // The buffer needs room for the text and its NUL. A null buffer, or a size not above the length,
  // returns null.
  if (!buffer || len >= size) return nullptr;
  std::memcpy(buffer, out, len + 1);
  return buffer;
}
