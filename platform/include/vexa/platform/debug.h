// Debugger output: lines the library writes for developers. They go to stderr
// when VEXA_DEBUG is set and to an optional sink that tests install.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace vexa::platform {

void OutputDebugString(std::string_view text);
// Whether a line written now would go anywhere: callers skip formatting it if not.
bool DebugOutputWanted();

using DebugSink = std::function<void(std::string_view)>;
// Installs a sink that sees every line; returns the previous one. Pass {} to remove.
DebugSink SetDebugSink(DebugSink sink);

// Captures debugger output for the lifetime of the object (tests).
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  std::string Text() const;
  void Clear();
  size_t Count(std::string_view needle) const;

 private:
  struct State;
  State* state_;
  DebugSink previous_;
};

}  // namespace vexa::platform
