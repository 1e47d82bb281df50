// Event log: numbered events of a named source, formatted from the source's own
// message table ("%1".."%99" insertion strings) and written to syslog. Tests
// install a hook to see every event.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa::platform {

enum EventType : uint16_t {
  kEventError = 1,
  kEventWarning = 2,
  kEventInformation = 4,
};

// Returns the format text of an event id, or nullptr when the table has none.
using MessageLookup = const char* (*)(uint32_t eventId);

struct EventRecord {
  std::string source;
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t eventId = 0;
  std::vector<std::string> strings;
  std::string text;  // the formatted message
};

struct EventSource;
using EventSourceHandle = EventSource*;

// Sources live for the rest of the process; registering a name twice gives the same source.
EventSourceHandle RegisterEventSource(const char* sourceName, MessageLookup lookup);
bool ReportEvent(EventSourceHandle source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings);

// Expands "%n" with the n-th insertion string (1-based); "%%" stays a percent sign.
std::string FormatEventMessage(const char* format, const std::vector<std::string>& strings);

using EventHook = std::function<void(const EventRecord&)>;
EventHook SetEventLogHook(EventHook hook);

// Collects events for the lifetime of the object (tests).
class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  std::vector<EventRecord> Events() const;
  void Clear();

 private:
  struct State;
  State* state_;
  EventHook previous_;
};

}  // namespace vexa::platform
