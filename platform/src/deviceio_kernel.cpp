// Kernel timers and deferred calls for in-process engines: one queue per clock,
// calls run one at a time in queue order, timers fire in due-time order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "vexa/platform/deviceio.h"
#include "vexa/platform/sync.h"

namespace vexa::platform {

struct KernelQueue::State {
  std::mutex m;
  std::condition_variable wake;  // worker: new timer or call, or stop
  std::condition_variable idle;  // FlushDpcs waiters
  std::set<std::pair<int64_t, KTimer*>> timers;
  KDpc* head = nullptr;
  KDpc* tail = nullptr;
  uint64_t inserted = 0;           // calls queued so far
  uint64_t finished = 0;           // calls run or removed so far
  int64_t manualNow = 10'000'000;  // manual clock, 100 ns units (starts at 1 s)
  // When the worker sleeps, the due time it sleeps until (INT64_MAX: no timer);
  // INT64_MIN while it is awake and will look at the timers again before sleeping.
  // A timer due later than that needs no wake-up: most timers are cancelled unfired.
  int64_t sleepUntil = INT64_MIN;
};

namespace {

int64_t MonotonicTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// Both under the queue lock.
void Enqueue(KernelQueue::State& s, KDpc* d) {
  d->queued = true;
  d->next = nullptr;
  if (s.tail)
    s.tail->next = d;
  else
    s.head = d;
  s.tail = d;
  ++s.inserted;
}

KDpc* Dequeue(KernelQueue::State& s) {
  KDpc* d = s.head;
  if (!d) return nullptr;
  s.head = d->next;
  if (!s.head) s.tail = nullptr;
  d->queued = false;
  d->next = nullptr;
  return d;
}

// Fires every timer due at `now` (queue lock held).
void FireDue(KernelQueue::State& s, int64_t now) {
  while (!s.timers.empty() && s.timers.begin()->first <= now) {
    KTimer* t = s.timers.begin()->second;
    s.timers.erase(s.timers.begin());
    t->inserted = false;
    t->firedGeneration = t->generation;
    if (t->dpc && !t->dpc->queued) Enqueue(s, t->dpc);
  }
}

// Set while this thread runs a deferred call: a call cannot wait for itself.
thread_local int tInCall = 0;

// Runs queued calls until none is left; takes and releases the lock around each.
void RunCalls(KernelQueue::State& s, std::unique_lock<std::mutex>& lk) {
  while (KDpc* d = Dequeue(s)) {
    KDpc::Routine r = d->routine;
    void* ctx = d->context;
    void* a1 = d->arg1;
    void* a2 = d->arg2;
    lk.unlock();
    ++tInCall;
    r(d, ctx, a1, a2);
    --tInCall;
    lk.lock();
    ++s.finished;
    s.idle.notify_all();
  }
}

}  // namespace

KernelQueue::KernelQueue(bool manual) : manual_(manual), s_(std::make_unique<State>()) {}

KernelQueue::~KernelQueue() = default;

KernelQueue& KernelQueue::System() {
  // Lives for the whole process: engines may still arm timers from static destructors.
  static KernelQueue* q = [] {
    auto* k = new KernelQueue(false);
    std::lock_guard lk(k->s_->m);
    std::thread t([k] {
      NameThisThread("vexa-driver");
      k->RunLoop();
    });
    t.detach();
    return k;
  }();
  return *q;
}

std::unique_ptr<KernelQueue> KernelQueue::CreateManual() { return std::unique_ptr<KernelQueue>(new KernelQueue(true)); }

void KernelQueue::RunLoop() {
  std::unique_lock lk(s_->m);
  for (;;) {
    FireDue(*s_, MonotonicTicks());
    if (s_->head) {
      RunCalls(*s_, lk);
      continue;
    }
    if (s_->timers.empty()) {
      s_->sleepUntil = INT64_MAX;
      s_->wake.wait(lk);
    } else {
      s_->sleepUntil = s_->timers.begin()->first;
      int64_t wait = s_->sleepUntil - MonotonicTicks();
      if (wait > 0) s_->wake.wait_for(lk, std::chrono::nanoseconds(wait * 100));
    }
    s_->sleepUntil = INT64_MIN;
  }
}

int64_t KernelQueue::Now() const {
  if (!manual_) return MonotonicTicks();
  std::lock_guard lk(s_->m);
  return s_->manualNow;
}

int64_t KernelQueue::PerformanceCounter() const {
  if (manual_) return Now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t KernelQueue::PerformanceFrequency() const { return manual_ ? 10'000'000 : 1'000'000'000; }

void KernelQueue::Advance(uint32_t ms) { AdvanceTicks(int64_t{ms} * 10'000); }

void KernelQueue::AdvanceTicks(int64_t ticks) {
  if (!manual_) return;
  std::unique_lock lk(s_->m);
  const int64_t target = s_->manualNow + ticks;
  RunCalls(*s_, lk);
  while (!s_->timers.empty() && s_->timers.begin()->first <= target) {
    s_->manualNow = std::max(s_->manualNow, s_->timers.begin()->first);
    FireDue(*s_, s_->manualNow);
    RunCalls(*s_, lk);
  }
  s_->manualNow = target;
  RunCalls(*s_, lk);
}

void KernelQueue::FlushDpcs() {
  std::unique_lock lk(s_->m);
  const uint64_t target = s_->inserted;
  // A manual queue's calls run on whichever thread moves it, this one included.
  if (manual_) RunCalls(*s_, lk);
  if (tInCall) return;
  s_->idle.wait(lk, [&] { return s_->finished >= target; });
}

void KeInitializeDpc(KDpc* dpc, KDpc::Routine routine, void* context, KernelQueue* queue) {
  *dpc = KDpc{};
  dpc->routine = routine;
  dpc->context = context;
  dpc->queue = queue;
}

bool KeInsertQueueDpc(KDpc* dpc, void* arg1, void* arg2) {
  KernelQueue::State& s = *dpc->queue->s_;
  {
    std::lock_guard lk(s.m);
    if (dpc->queued) return false;
    dpc->arg1 = arg1;
    dpc->arg2 = arg2;
    Enqueue(s, dpc);
  }
  s.wake.notify_one();
  return true;
}

bool KeRemoveQueueDpc(KDpc* dpc) {
  KernelQueue::State& s = *dpc->queue->s_;
  std::lock_guard lk(s.m);
  if (!dpc->queued) return false;
  KDpc* prev = nullptr;
  for (KDpc* d = s.head; d; prev = d, d = d->next) {
    if (d != dpc) continue;
    if (prev)
      prev->next = d->next;
    else
      s.head = d->next;
    if (s.tail == d) s.tail = prev;
    break;
  }
  dpc->queued = false;
  dpc->next = nullptr;
  ++s.finished;
  s.idle.notify_all();
  return true;
}

void KeInitializeTimer(KTimer* timer, KernelQueue* queue) {
  *timer = KTimer{};
  timer->queue = queue;
}

bool KeSetTimer(KTimer* timer, int64_t relative100ns, KDpc* dpc) {
  KernelQueue& q = *timer->queue;
  KernelQueue::State& s = *q.s_;
  const int64_t now = q.Now();
  bool was, earlier;
  {
    std::lock_guard lk(s.m);
    was = timer->inserted;
    if (was) s.timers.erase({timer->due, timer});
    timer->due = now + std::max<int64_t>(relative100ns, 0);
    timer->dpc = dpc;
    timer->inserted = true;
    ++timer->generation;
    s.timers.insert({timer->due, timer});
    earlier = timer->due < s.sleepUntil;
  }
  if (earlier) s.wake.notify_one();
  return was;
}

bool KeCancelTimer(KTimer* timer) {
  KernelQueue::State& s = *timer->queue->s_;
  std::lock_guard lk(s.m);
  if (!timer->inserted) return false;
  s.timers.erase({timer->due, timer});
  timer->inserted = false;
  return true;
}

bool KeAcceptTimerFiring(KTimer* timer) {
  KernelQueue::State& s = *timer->queue->s_;
  std::lock_guard lk(s.m);
  if (timer->inserted || timer->firedGeneration == 0 || timer->firedGeneration != timer->generation) return false;
  timer->firedGeneration = 0;
  return true;
}

}  // namespace vexa::platform
