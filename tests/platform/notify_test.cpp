// The application's event descriptor: reset leaves it unset whatever kind it is,
// never blocks on a blocking one, and one read suffices only where the kernel
// says a read takes the whole count.
#include "vexa/platform/notify.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace vexa::platform;

namespace {

struct Kind {
  const char* name;
  int flags;
  bool readsAll;
};

class EventFdKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(EventFdKinds, ResetLeavesItUnset) {
  const Kind& k = GetParam();
  const int fd = eventfd(0, EFD_CLOEXEC | k.flags);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(EventFdReadsAll(fd), k.readsAll);
  ResetEventFd(fd, EventFdReadsAll(fd));  // unset: returns at once, even on a blocking descriptor
  for (int i = 0; i < 3; ++i) SetEventFd(fd);
  EXPECT_TRUE(IsEventFdSet(fd));
  ResetEventFd(fd, EventFdReadsAll(fd));
  EXPECT_FALSE(IsEventFdSet(fd)) << "three sets, one reset";
  SetEventFd(fd);
  ResetEventFd(fd);  // without the hint: the same result
  EXPECT_FALSE(IsEventFdSet(fd));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Notify, EventFdKinds,
                         ::testing::Values(Kind{"plain", EFD_NONBLOCK, true}, Kind{"blocking", 0, true},
                                           Kind{"semaphore", EFD_SEMAPHORE | EFD_NONBLOCK, false},
                                           Kind{"blocking_semaphore", EFD_SEMAPHORE, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Notify, OtherDescriptorsAreNotTakenForEventFds) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(EventFdReadsAll(p[0]));
  EXPECT_FALSE(EventFdReadsAll(-1));
  close(p[0]);
  close(p[1]);
  EXPECT_FALSE(EventFdReadsAll(p[0])) << "closed";
  ResetEventFd(-1, true);  // harmless
  SetEventFd(-1);
}

}  // namespace
