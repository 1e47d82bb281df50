// Event log on syslog.
#include "vexa/platform/eventlog.h"

#include <syslog.h>

#include <cstring>
#include <list>
#include <mutex>

namespace vexa::platform {

// Handles given out are pointers to these records.
struct EventSource {
  std::string name;
  MessageLookup lookup;
};

namespace {
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
std::list<EventSource>& Sources() {
  static std::list<EventSource> s;  // list: handles stay valid as sources are added
  return s;
}
EventHook& Hook() {
  static EventHook h;
  return h;
}
int SyslogPriority(uint16_t type) {
  switch (type) {
    case kEventError:
      return LOG_ERR;
    case kEventWarning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}
}  // namespace

// The same name returns the same handle. A non-null lookup replaces the stored one; a null lookup
// keeps it. A null or empty name gives nullptr.
EventSourceHandle RegisterEventSource(const char* sourceName, MessageLookup lookup) {
  if (!sourceName || !*sourceName) return nullptr;
  std::lock_guard lk(LogMutex());
  for (auto& s : Sources()) {
    if (s.name == sourceName) {
      if (lookup) s.lookup = lookup;
      return &s;
    }
  }
  Sources().push_back(EventSource{sourceName, lookup});
  return &Sources().back();
}

// "%%" gives "%". "%1" to "%99" insert strings, counting from 1, and take one or two digits: "%1x"
// inserts the first string then "x", while "%12" with three strings inserts nothing. A "%" before
// any other character is kept as it is.
std::string FormatEventMessage(const char* format, const std::vector<std::string>& strings) {
  std::string out;
  if (!format) return out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    if (p[1] >= '1' && p[1] <= '9') {
      unsigned n = static_cast<unsigned>(p[1] - '0');
      ++p;
      if (p[1] >= '0' && p[1] <= '9') {
        n = n * 10 + static_cast<unsigned>(p[1] - '0');
        ++p;
      }
      if (n <= strings.size()) out += strings[n - 1];
      continue;
    }
    out.push_back('%');
  }
  return out;
}

// The format and hook are taken under the lock; syslog and the hook are called after it is
// released. Without a message lookup the text is "event <id>".
bool ReportEvent(EventSourceHandle source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings) {
  if (!source) return false;
  EventRecord rec;
  EventHook hook;
  {
    std::lock_guard lk(LogMutex());
    rec.source = source->name;
    const char* fmt = source->lookup ? source->lookup(eventId) : nullptr;
    rec.text = fmt ? FormatEventMessage(fmt, strings) : "event " + std::to_string(eventId);
    hook = Hook();
  }
  rec.type = type;
  rec.category = category;
  rec.eventId = eventId;
  rec.strings = strings;

  // Trailing line breaks are dropped and inner ones become spaces, so syslog gets one line; the
  // hook still sees the unchanged text.
  std::string line = rec.text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  ::syslog(LOG_USER | SyslogPriority(type), "%s[0x%08X]: %s", rec.source.c_str(), eventId, line.c_str());
  if (hook) hook(rec);
  return true;
}

// Returns the hook it replaces, so the caller can put it back.
EventHook SetEventLogHook(EventHook hook) {
  std::lock_guard lk(LogMutex());
  EventHook old = std::move(Hook());
  Hook() = std::move(hook);
  return old;
}

struct EventCapture::State {
  mutable std::mutex m;
  std::vector<EventRecord> events;
};

// Routes every reported event into its own list until destroyed; the destructor then reinstalls
// the hook that was set at construction.
EventCapture::EventCapture() : state_(new State) {
  State* s = state_;
  previous_ = SetEventLogHook([s](const EventRecord& r) {
    std::lock_guard lk(s->m);
    s->events.push_back(r);
  });
}

EventCapture::~EventCapture() {
  SetEventLogHook(std::move(previous_));
  delete state_;
}

std::vector<EventRecord> EventCapture::Events() const {
  std::lock_guard lk(state_->m);
  return state_->events;
}

void EventCapture::Clear() {
  std::lock_guard lk(state_->m);
  state_->events.clear();
}

}  // namespace vexa::platform
