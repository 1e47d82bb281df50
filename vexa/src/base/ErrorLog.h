// The library-wide last-error store, the GC_ERROR texts, the debugger trace line
// and the event log of the library. Every part of the library reports through here.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vexa/errors.h"
#include "vexa/gentl.h"

#pragma pack(push, 1)
// One row of the error-text table.
struct ErrorTextEntry {
  uint8_t severityHigh;  // bit 31
  uint8_t severityLow;   // bit 30
  uint8_t facility;      // bits 23..16
  uint8_t reserved;
  uint16_t code;  // bits 15..0
  char text[256];
};
#pragma pack(pop)
static_assert(sizeof(ErrorTextEntry) == 262);

struct ErrorRecord {
  char objectName[128];
  char functionName[128];
  uint32_t line;
  uint32_t code;
};
static_assert(sizeof(ErrorRecord) == 264);

namespace vexa {

// Stores a failure as the current record (the previous one moves to the history)
// and makes `code` the last code. Returns false when nothing was stored.
bool RecordError(const char* objectName, const char* functionName, uint32_t line, uint32_t code);
// The same with a text saying what happened and what to do, shown after the code's text.
bool RecordError(const char* objectName, const char* functionName, uint32_t line, uint32_t code,
                 const std::string& detail);
// Sets the last code to 0 and moves the current record to the history.
void ClearError();
// Takes the newest record out of the store.
bool PopError(ErrorRecord* out);
// Frees every record; the last code stays.
void DiscardErrors();
// The text of a library error code from the error-text table, or nullptr.
const char* LookupErrorText(uint32_t code);
// The history keeps at most this many records besides the current one; older ones are dropped.
constexpr size_t kMaxErrorHistory = 256;
// Number of records held (current + history); for tests and diagnostics.
size_t PendingErrorCount();

// Fixed text and name of a GC_ERROR value, or nullptr when it has none.
const char* GetErrorText(GC_ERROR value);
const char* GetErrorName(GC_ERROR value);

// Writes "QRXVEXA: <name> at <file>:<line> (<function>)" to the debugger output.
void TraceApiError(int line, const char* sourceFile, const char* functionName, const char* errorName);
void TraceApiError(int line, const char* sourceFile, const char* functionName, GC_ERROR value);

// Writes a failure's trace line and passes the value on: `return VEXA_FAIL(GC_ERR_..., "CTLC::ReadData");`
#define VEXA_FAIL(value, function) ::vexa::TraceFail((value), __LINE__, __FILE__, (function))
inline GC_ERROR TraceFail(GC_ERROR value, int line, const char* file, const char* function) {
  TraceApiError(line, file, function, value);
  return value;
}

// Event-log entries of the library (source "VEXA", the library's message table).
enum EventId : uint32_t {
  kEvLoaded = 0x40020001,
  kEvUnloaded = 0x40020002,
  kEvRegistersInitialized = 0x40020003,
  kEvReadRegError = 0xC0020004,
  kEvWriteRegError = 0xC0020005,
  kEvReadMemError = 0xC0020006,
  kEvWriteMemError = 0xC0020007,
  kEvFilterOpenStreamError = 0xC0020008,
  kEvFilterCloseStreamError = 0xC0020009,
  kEvFilterGetImageError = 0xC002000A,
  kEvFilterBadImage = 0xC002000B,
  kEvIntelOpenAdapterError = 0xC002000C,
  kEvIntelOpenSocketError = 0xC002000D,
  kEvIntelSendError = 0xC002000E,
  kEvIntelReceiveError = 0xC002000F,
  kEvIntelOpenStreamError = 0xC0020010,
  kEvIntelCloseStreamError = 0xC0020011,
  kEvIntelGetImageError = 0xC0020012,
  kEvIntelBadImage = 0xC0020013,
};
// The event type follows the id's severity bits: information (4) or error (1).
void ReportEvent(uint32_t eventId, const std::vector<std::string>& strings = {});
// The message-table text of an event id, or nullptr.
const char* EventMessageText(uint32_t eventId);

}  // namespace vexa
