// Time sources on the monotonic and real-time clocks.
#include "vexa/platform/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace vexa::platform {

uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds since the monotonic clock's origin. The cast to 32 bits makes the value wrap
  // every 2^32 ms, about 49.7 days.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

int64_t QueryPerformanceCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds, which matches the frequency of 1000000000 returned below.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t QueryPerformanceFrequency() { return 1000000000; }

uint64_t GetSystemTimeAsFileTime() {
  constexpr uint64_t kEpochDelta = 11644473600ull;  // seconds from 1601 to 1970
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The result is in 100 ns units. For example, tv_sec 0 and tv_nsec 0 give 11644473600 * 10000000
  // = 116444736000000000.
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vexa::platform
