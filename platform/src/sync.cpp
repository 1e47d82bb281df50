// Event and semaphore on a mutex and condition variable.
#include "vexa/platform/sync.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

namespace vexa::platform {

namespace {
// With kInfinite this waits until pred holds. Otherwise it returns false only when the time ran
// out with pred still false. A zero timeout tests pred once, and the predicate absorbs spurious
// wakeups.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint32_t timeoutMs, Pred pred) {
  if (timeoutMs == kInfinite) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), pred);
}
}  // namespace

void NameThisThread(const char* name) {
  char shortName[16] = {};  // the kernel refuses a longer name outright
  std::strncpy(shortName, name, sizeof shortName - 1);
  pthread_setname_np(pthread_self(), shortName);
}

void Event::Set() {
  {
    std::lock_guard lk(m_);
    set_ = true;
  }
  // A manual event wakes every waiter. An auto event wakes one, and that waiter clears the flag in
  // Wait.
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard lk(m_);
  set_ = false;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock lk(m_);
  if (!WaitFor(cv_, lk, timeoutMs, [this] { return set_; })) return false;
  // Clearing under the lock lets only one waiter through per Set of an auto event.
  if (!manual_) set_ = false;
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lk(m_);
  return set_;
}

bool Semaphore::Release(int32_t n, int32_t* previous) {
  if (n <= 0) return false;
  {
    std::lock_guard lk(m_);
    // Testing against max_ - n rather than count_ + n avoids overflow. Example: max 10, count 8, n
    // 3 gives 8 > 7, so the call fails and the count is unchanged.
    if (count_ > max_ - n) return false;
    if (previous) *previous = count_;
    count_ += n;
  }
  // Wakes all waiters because n counts may let several of them proceed.
  cv_.notify_all();
  return true;
}

bool Semaphore::Wait(uint32_t timeoutMs) {
  std::unique_lock lk(m_);
  if (!WaitFor(cv_, lk, timeoutMs, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

int32_t Semaphore::Count() const {
  std::lock_guard lk(m_);
  return count_;
}

}  // namespace vexa::platform
