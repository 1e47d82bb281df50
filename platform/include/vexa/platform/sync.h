// Synchronisation objects with the semantics the engines were designed around:
// recursive critical sections, manual/auto-reset events and counting semaphores
// with timed waits.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vexa::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Names the calling thread as top -H, perf and debuggers show it (at most 15 characters kept).
void NameThisThread(const char* name);

// Re-entrant by the owning thread, like the critical sections the design assumes.
class CriticalSection {
 public:
  void Enter() { m_.lock(); }
  bool TryEnter() { return m_.try_lock(); }
  void Leave() { m_.unlock(); }
  // Satisfies BasicLockable so std::lock_guard / std::unique_lock work.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

using CriticalSectionLock = std::lock_guard<CriticalSection>;

// A manual-reset event stays set until Reset(); an auto-reset event releases
// exactly one waiter and clears itself.
class Event {
 public:
  explicit Event(bool manualReset = false, bool initiallySet = false) : manual_(manualReset), set_(initiallySet) {}
  void Set();
  void Reset();
  // Returns true when the event was signalled, false on time-out.
  bool Wait(uint32_t timeoutMs = kInfinite);
  bool IsSet() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  const bool manual_;
  bool set_;
};

class Semaphore {
 public:
  Semaphore(int32_t initial, int32_t maximum) : count_(initial), max_(maximum) {}
  // Fails (and changes nothing) when the count would pass the maximum.
  bool Release(int32_t n = 1, int32_t* previous = nullptr);
  bool Wait(uint32_t timeoutMs = kInfinite);
  int32_t Count() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int32_t count_;
  const int32_t max_;
};

}  // namespace vexa::platform
