// Time sources: a millisecond tick count, a high-resolution counter and sleep.
#pragma once
#include <cstdint>

namespace vexa::platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 like a tick count.
uint32_t GetTickCount();
// Monotonic high-resolution counter and its frequency in counts per second.
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();
// Wall-clock time in 100 ns units since 1601-01-01 (the file-time epoch).
uint64_t GetSystemTimeAsFileTime();
void Sleep(uint32_t ms);

}  // namespace vexa::platform
