// Events and semaphores keep the wake-up rules the engines rely on.
#include "vexa/platform/sync.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace vexa::platform;

// Event(true, false) is used as a manual-reset event that starts unset, and Wait(0) only polls.
// Four threads each wait up to 5 s, and one Set must wake all of them.
TEST(Event, ManualResetReleasesEveryWaiterUntilReset) {
  Event ev(true, false);
  EXPECT_FALSE(ev.Wait(0));
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (ev.Wait(5000)) ++woke;
    });
  ev.Set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(ev.Wait(0)) << "a manual-reset event stays set";
  ev.Reset();
  EXPECT_FALSE(ev.Wait(0));
}

// Event(false, true) starts set and resets itself. The first Wait(0) consumes the set state.
// Later, one Set must wake exactly one of the two waiters; the other times out after 300 ms.
TEST(Event, AutoResetReleasesOneWaiterAndClears) {
  Event ev(false, true);
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0)) << "an auto-reset event clears itself";
  std::atomic<int> woke{0};
  std::thread a([&] {
    if (ev.Wait(300)) ++woke;
  });
  std::thread b([&] {
    if (ev.Wait(300)) ++woke;
  });
  ev.Set();
  a.join();
  b.join();
  EXPECT_EQ(woke, 1);
}

TEST(Event, TimedWaitTimesOut) {
  Event ev;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ev.Wait(50));
  // The bound of 45 ms, not 50, leaves room for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
}

TEST(Semaphore, CountsAndRefusesToPassMaximum) {
  // Start count 1, maximum 3. Release(2) raises it to 3 and reports the old count 1. A further
  // Release(1) would make 4 and is refused, leaving 3 to be taken by three waits.
  Semaphore s(1, 3);
  int32_t prev = -1;
  EXPECT_TRUE(s.Release(2, &prev));
  EXPECT_EQ(prev, 1);
  EXPECT_FALSE(s.Release(1)) << "count would pass the maximum";
  EXPECT_EQ(s.Count(), 3);
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(10));
  // A release of zero is refused too.
  EXPECT_FALSE(s.Release(0));
}

// The owner can enter a second time. After one Leave it still holds the section, so another
// thread's TryEnter fails. Only after the second Leave can a new thread take it.
TEST(CriticalSection, IsReentrantForItsOwner) {
  CriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
  std::thread other([&] { EXPECT_FALSE(cs.TryEnter()); });
  other.join();
  cs.Leave();
  std::thread again([&] {
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
  });
  again.join();
}

// top -H and perf show the engines' threads by name; a name longer than the
// kernel keeps is cut rather than refused.
TEST(ThreadName, LongNamesAreCutNotRefused) {
  // The name is set in a fresh thread, so the test thread's own name stays as it was.
  auto nameOf = [](const char* want) {
    std::string got;
    std::thread([&] {
      NameThisThread(want);
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      got = buf;
    }).join();
    return got;
  };
  EXPECT_EQ(nameOf("vexa-udp"), "vexa-udp");
  // Linux keeps 16 bytes including the terminating NUL, so 15 characters remain:
  // "vexa-a-much-lon".
  EXPECT_EQ(nameOf("vexa-a-much-longer-thread-name"), "vexa-a-much-lon");
}
