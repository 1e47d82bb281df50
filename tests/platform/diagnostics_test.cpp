// Event log formatting, debugger output capture and module file names.
#include <gtest/gtest.h>

#include "vexa/platform/clock.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/eventlog.h"
#include "vexa/platform/module.h"

using namespace vexa::platform;

namespace {
// Message table handed to RegisterEventSource: ids 1 and 2 have format text and every other id
// gets nullptr, so the id 99 reported below takes the path for an event without text.
const char* Lookup(uint32_t id) {
  switch (id) {
    case 1:
      return "Error at %1: %2\r\n";
    case 2:
      return "100%% of %1, %3 missing is empty, %12 two digits";
    default:
      return nullptr;
  }
}
}  // namespace

// Each case pins one rule of FormatEventMessage. "%%" becomes a single "%". An insertion number
// past the last string expands to nothing. "%10" is read as two digits, so it picks the tenth
// string "j" and not "%1" followed by "0". A lone "%" at the end is kept as it is.
TEST(EventLog, FormatsInsertionStrings) {
  struct Case {
    const char* fmt;
    std::vector<std::string> strings;
    std::string expected;
  } cases[] = {
      {"Error at %1: %2\r\n", {"0x00000A00", "0x8003"}, "Error at 0x00000A00: 0x8003\r\n"},
      {"100%% of %1", {"x"}, "100% of x"},
      {"%3 missing", {"a"}, " missing"},
      {"%10|%1", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "j|a"},
      {"trailing %", {}, "trailing %"},
  };
  // The format is streamed into the failure message, so a mismatch names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(FormatEventMessage(c.fmt, c.strings), c.expected) << c.fmt;
}

TEST(EventLog, ReportsThroughTheSourceTableToTheHook) {
  EventCapture cap;
  EventSourceHandle h = RegisterEventSource("TESTSRC", Lookup);
  ASSERT_NE(h, nullptr);
  // Registering an existing name again must return the same handle and not create a second source.
  EXPECT_EQ(RegisterEventSource("TESTSRC", Lookup), h) << "one source per name";
  EXPECT_TRUE(ReportEvent(h, kEventError, 0, 1, {"addr", "status"}));
  EXPECT_TRUE(ReportEvent(h, kEventInformation, 0, 99, {}));
  // A null handle is refused before the hook is reached, which is why exactly two events are
  // captured below.
  EXPECT_FALSE(ReportEvent(nullptr, kEventError, 0, 1, {}));
  auto ev = cap.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].source, "TESTSRC");
  EXPECT_EQ(ev[0].type, kEventError);
  EXPECT_EQ(ev[0].text, "Error at addr: status\r\n");
  EXPECT_EQ(ev[1].eventId, 99u);
  // Lookup has no text for 99, so the reported text must still contain the id.
  EXPECT_NE(ev[1].text.find("99"), std::string::npos) << "an id without text still says which event it was";
}

// When inner is destroyed, the outer capture becomes the sink again. The outer text being exactly
// "two\n" shows that "one" reached only the inner capture.
TEST(Debug, CaptureSeesLinesAndRestoresThePreviousSink) {
  DebugCapture outer;
  {
    DebugCapture inner;
    OutputDebugString("one\n");
    EXPECT_EQ(inner.Text(), "one\n");
    EXPECT_EQ(inner.Count("one"), 1u);
  }
  OutputDebugString("two\n");
  EXPECT_EQ(outer.Text(), "two\n");
}

TEST(Module, NamesTheFileHoldingAnAddress) {
  // The address of ModuleFileName lies inside the platform library itself, so the result must be
  // that library's absolute path.
  std::string self = ModuleFileName(reinterpret_cast<const void*>(&ModuleFileName));
  EXPECT_NE(self.find("libvexa_platform.so"), std::string::npos) << self;
  EXPECT_EQ(self.front(), '/');
  EXPECT_EQ(ModuleFileName(nullptr), "");
  std::string err;
  EXPECT_EQ(LoadLibrary("/nonexistent/libnothing.so", &err), nullptr);
  EXPECT_FALSE(err.empty());
}

TEST(Clock, TickCountAndCounterAdvance) {
  uint32_t t0 = GetTickCount();
  int64_t c0 = QueryPerformanceCounter();
  Sleep(20);
  // The difference is taken in uint32_t, so it stays right even if the tick count wraps between
  // the two reads. The bound of 15 ms leaves slack below the 20 ms sleep.
  EXPECT_GE(GetTickCount() - t0, 15u);
  // A frequency divided by 100 is 10 ms worth of counts, half the sleep.
  EXPECT_GE(QueryPerformanceCounter() - c0, QueryPerformanceFrequency() / 100);
  EXPECT_GT(GetSystemTimeAsFileTime(), 130000000000000000ull) << "file time after the year 2012";
}
