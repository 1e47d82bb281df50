// The call log "urt.log" in the current folder: opened for appending at the start
// of a call and closed at its end. A log that cannot be opened loses its lines,
// never the call. The file is bounded: past kUrtLogLimit bytes it becomes
// "urt.log.1" (replacing the previous one) and a new log starts.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace vexa::clser {

inline constexpr uint64_t kUrtLogLimit = 1u << 20;
inline constexpr const char* kUrtLogName = "urt.log";
inline constexpr const char* kUrtLogPrevious = "urt.log.1";

class UrtLog {
 public:
  UrtLog();
  ~UrtLog();
  UrtLog(const UrtLog&) = delete;
  UrtLog& operator=(const UrtLog&) = delete;

  // "OS date:\t<MM/DD/YY>\t\n" (unless timeOnly) and "OS time:\t<HH:MM:SS>\t".
  void Header(bool timeOnly = false);
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::unique_lock<std::mutex> hold_;  // one call's lines stay together
  FILE* file_ = nullptr;
};

}  // namespace vexa::clser
