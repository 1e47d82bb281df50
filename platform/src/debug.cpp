// Debugger output sink.
#include "vexa/platform/debug.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vexa::platform {

namespace {
std::mutex& SinkMutex() {
  // Function-local statics are built on first use, so output written during other files' static
  // initialisation finds them ready.
  static std::mutex m;
  return m;
}
DebugSink& Sink() {
  static DebugSink s;
  return s;
}
bool ToStderr() {
  // VEXA_DEBUG is read once; setting or clearing it later in the process changes nothing.
  static const bool on = std::getenv("VEXA_DEBUG") != nullptr;
  return on;
}
// Mirrors whether Sink() is non-empty, so DebugOutputWanted can check without the mutex. The load
// is relaxed, so a sink installed at that moment may be missed briefly.
std::atomic<bool> g_sinkSet{false};
}  // namespace

bool DebugOutputWanted() { return ToStderr() || g_sinkSet.load(std::memory_order_relaxed); }

void OutputDebugString(std::string_view text) {
  if (ToStderr()) {
    // One write call per line keeps lines of concurrent threads apart.
    ssize_t r = ::write(2, text.data(), text.size());
    (void)r;
  }
  // The sink runs under SinkMutex, which is not recursive, so a sink that calls OutputDebugString
  // or SetDebugSink deadlocks.
  std::lock_guard lk(SinkMutex());
  if (Sink()) Sink()(text);
}

DebugSink SetDebugSink(DebugSink sink) {
  std::lock_guard lk(SinkMutex());
  DebugSink old = std::move(Sink());
  Sink() = std::move(sink);
  g_sinkSet.store(static_cast<bool>(Sink()), std::memory_order_relaxed);
  return old;
}

struct DebugCapture::State {
  mutable std::mutex m;
  std::string text;
};

DebugCapture::DebugCapture() : state_(new State) {
  State* s = state_;
  // The lambda captures the State pointer rather than this.
  previous_ = SetDebugSink([s](std::string_view t) {
    std::lock_guard lk(s->m);
    s->text.append(t);
  });
}

DebugCapture::~DebugCapture() {
  // The previous sink is restored before the state is deleted. SetDebugSink takes SinkMutex, so no
  // sink call still using the state can be in progress afterwards.
  SetDebugSink(std::move(previous_));
  delete state_;
}

std::string DebugCapture::Text() const {
  std::lock_guard lk(state_->m);
  return state_->text;
}

void DebugCapture::Clear() {
  std::lock_guard lk(state_->m);
  state_->text.clear();
}

size_t DebugCapture::Count(std::string_view needle) const {
  std::lock_guard lk(state_->m);
  size_t n = 0;
  // The search resumes at pos + 1, so overlapping matches count: "aa" in "aaa" gives 2. An empty
  // needle matches at every position, giving size + 1.
  for (size_t pos = state_->text.find(needle); pos != std::string::npos; pos = state_->text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace vexa::platform
