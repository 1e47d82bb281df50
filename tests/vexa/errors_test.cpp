// The last-error store, its formatted history and the device status texts.
#include "vexa/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/ErrorLog.h"
#include "vexa/platform/debug.h"

using namespace vexa;

namespace {
// SetUp empties the history and the current code so each test starts from an empty store; TearDown
// empties it again so nothing carries into later tests.
class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiscardErrors();
    ClearError();
  }
  void TearDown() override { DiscardErrors(); }

  // The buffer is prefilled with 0x7f so any text returned comes from the call. A null result
  // becomes "<null>"; each call takes one record off the store.
  static std::string Next(uint32_t size = 2048) {
    std::string buf(size, '\x7f');
    char* r = Vexa_GetLastErrorInfo(buf.data(), size);
    return r ? std::string(r) : std::string("<null>");
  }
};
}  // namespace

TEST_F(ErrorLogTest, EmptyStoreHasNoCodeAndNoRecord) {
  EXPECT_EQ(Vexa_GetLastError(), 0u);
  char buf[512];
  EXPECT_EQ(Vexa_GetLastErrorInfo(buf, sizeof buf), nullptr);
}

TEST_F(ErrorLogTest, HistoryIsReadNewestFirst) {
  RecordError("dev A", "F::a", 10, VEXA_E_SOCKET_OPEN);
  RecordError("dev B", "F::b", 20, VEXA_E_OUT_OF_MEMORY);
  RecordError("dev C", "F::c", 58, VEXA_E_BAD_PARAMETER);
  EXPECT_EQ(Vexa_GetLastError(), VEXA_E_BAD_PARAMETER);
  // The line number is padded to five digits (58 gives 00058) and the code is printed as lowercase
  // hex.
  EXPECT_EQ(Next(),
            "Object: dev C\nFunction: F::c\nError Code: 80ff0005\nError Message: System - Bad Parameter\nLine #:00058");
  EXPECT_NE(Next().find("Object: dev B"), std::string::npos);
  EXPECT_NE(Next().find("Object: dev A"), std::string::npos);
  EXPECT_EQ(Next(), "<null>");
}

TEST_F(ErrorLogTest, HistoryIsBoundedAndKeepsTheNewest) {
  // A long-running process that never reads its errors: the store stays bounded.
  const uint32_t total = static_cast<uint32_t>(kMaxErrorHistory) * 4;
  for (uint32_t i = 1; i <= total; ++i) {
    RecordError("dev", "F::f", i, VEXA_E_SOCKET_OPEN);
    if (i % 3 == 0) ClearError();  // clearing retires the current record too
  }
  // With H = kMaxErrorHistory, lines total-H through total survive, which makes H+1 records: the
  // current one plus H in history.
  EXPECT_EQ(PendingErrorCount(), kMaxErrorHistory + 1) << "the current record and a bounded history";
  ErrorRecord rec{};
  ASSERT_TRUE(PopError(&rec));
  EXPECT_EQ(rec.line, total) << "the newest record comes first";
  uint32_t oldest = 0;
  while (PopError(&rec)) oldest = rec.line;
  EXPECT_EQ(oldest, total - kMaxErrorHistory) << "the oldest records were the ones dropped";
}

TEST_F(ErrorLogTest, ClearKeepsTheRecordButResetsTheCode) {
  RecordError("adapter", "CSocketManager::Open", 1, VEXA_E_OUT_OF_MEMORY);
  ClearError();
  EXPECT_EQ(Vexa_GetLastError(), 0u);
  // Only the code is reset; the record stays readable, with the code printed in full including its
  // severity bits.
  EXPECT_NE(Next().find("Error Code: c0ff0003\nError Message: System - Out of Memory"), std::string::npos);
}

TEST_F(ErrorLogTest, MessagesComeFromTheTable) {
  struct Case {
    uint32_t code;
    const char* message;
  } cases[] = {
      {VEXA_E_GVCP_STATUS(0x0380), "GVCP Error - Invalid Address"},
      {VEXA_E_GVCP_STATUS(0x0480), "GVCP Error - Register is Write-Protected"},
      {VEXA_E_GVCP_STATUS(0xFF8F), "GVCP Error - General Error (Non-specified)"},
      {VEXA_E_NO_HIDDEN_MEMORY, "VEXA DLL - No Hidden Memory Found"},
      {VEXA_E_LOST_HEARTBEAT, "VEXA DLL - Lost heartbeat while grabbing"},
      {0x80020280, "(Unknown Error Code)"},
      {0xC00F0380, "(Unknown Error Code)"},  // same facility and code, other severity
      {0, "(Unknown Error Code)"},           // empty rows never match
  };
  // Each record is read straight after it is made, so only the newest one is checked; the message
  // ends with a newline because the line number follows.
  for (const auto& c : cases) {
    RecordError("obj", "fn", 1, c.code);
    std::string text = Next();
    EXPECT_NE(text.find(std::string("Error Message: ") + c.message + "\n"), std::string::npos)
        << std::hex << c.code << ": " << text;
  }
}

TEST_F(ErrorLogTest, SpecialCodesReplaceTheTextAndDropTheHistory) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {VEXA_E_NO_LINK, "Error - No Ethernet Link, Check Connections"},
      {VEXA_E_NO_ZEPHRA_NIC, "Error - No Zephra-supported NIC is installed"},
      {VEXA_E_NO_DEVICE, "No Device was found"},
  };
  for (const auto& c : cases) {
    RecordError("older", "fn", 1, VEXA_E_BAD_PARAMETER);
    RecordError("obj", "fn", 2, c.code);
    // The text is the whole output, without the Object and Function fields, and the earlier record
    // is discarded with it.
    EXPECT_EQ(Next(), c.text);
    EXPECT_EQ(Next(), "<null>") << "the rest of the history is dropped";
  }
}

TEST_F(ErrorLogTest, BufferMustHoldTheWholeTextAndItsNul) {
  RecordError("obj", "fn", 7, VEXA_E_NO_DEVICE);
  RecordError("obj", "fn", 7, VEXA_E_NO_DEVICE);
  const uint32_t len = static_cast<uint32_t>(std::strlen("No Device was found"));
  std::string buf(64, 'x');
  // A buffer exactly the text's length has no room for the NUL, so the call fails and copies
  // nothing.
  EXPECT_EQ(Vexa_GetLastErrorInfo(buf.data(), len), nullptr);
  EXPECT_EQ(buf, std::string(64, 'x')) << "no partial copy";
  RecordError("obj", "fn", 7, VEXA_E_NO_DEVICE);
  EXPECT_EQ(Vexa_GetLastErrorInfo(buf.data(), len + 1), buf.data());
  EXPECT_STREQ(buf.c_str(), "No Device was found");
  RecordError("obj", "fn", 7, VEXA_E_BAD_OBJECT);
  EXPECT_EQ(Vexa_GetLastErrorInfo(nullptr, 4096), nullptr);
  EXPECT_EQ(PendingErrorCount(), 0u) << "a refused call still consumes its record";
}

TEST_F(ErrorLogTest, NamesAreCutAndNullObjectsRefused) {
  platform::DebugCapture dbg;
  std::string longName(300, 'n');
  EXPECT_TRUE(RecordError(longName.c_str(), nullptr, 3, VEXA_E_BAD_OBJECT));
  EXPECT_FALSE(RecordError(nullptr, "fn", 4, VEXA_E_OUT_OF_MEMORY));
  EXPECT_EQ(Vexa_GetLastError(), VEXA_E_BAD_OBJECT) << "a refused record leaves the code";
  EXPECT_EQ(dbg.Count("QRXVEXAEM: "), 2u) << "both calls still write their debug line";
  EXPECT_NE(dbg.Text().find(" 4 3237937155\n"), std::string::npos) << dbg.Text();
  ErrorRecord rec;
  ASSERT_TRUE(PopError(&rec));
  // The 300-character object name is cut to 127 characters, and a null function name is stored as
  // empty.
  EXPECT_EQ(std::string(rec.objectName), std::string(127, 'n'));
  EXPECT_STREQ(rec.functionName, "");
}

TEST(GcErrorText, FixedTextsAndNames) {
  EXPECT_STREQ(GetErrorText(GC_ERR_ERROR), "General error");
  EXPECT_STREQ(GetErrorText(GC_ERR_FILE_IO), "File I/O");
  // Values outside the table, such as -12 and 1, give null rather than a fallback text.
  EXPECT_EQ(GetErrorText(-12), nullptr);
  EXPECT_EQ(GetErrorText(1), nullptr);
  EXPECT_STREQ(GetErrorName(GC_ERR_INVALID_HANDLE), "GC_ERR_INVALID_HANDLE");
  platform::DebugCapture dbg;
  TraceApiError(42, "src/x.cpp", "CTLC::ReadData", GC_ERR_INVALID_ADDRESS);
  // The trace line has the form "name at file:line (function)".
  EXPECT_EQ(dbg.Text(), "QRXVEXA: GC_ERR_INVALID_ADDRESS at src/x.cpp:42 (CTLC::ReadData)\n");
}

TEST(DeviceStatusTexts, DefaultsFillTheTable) {
  Errors e;
  EXPECT_EQ(e.Count(), 15);
  // The default text shows the status with its two bytes swapped (0x0380 as 0x8003, 0xFF8F as
  // 0x8FFF).
  EXPECT_STREQ(e.GetErrorMsg(0x0380), "GEV_STATUS_INVALID_ADDRESS \n\n Error code : 0x8003");
  EXPECT_STREQ(e.GetErrorMsg(0xFF8F), "GEV_STATUS_ERROR \n\n Error code : 0x8FFF");
  EXPECT_EQ(e.GetErrorMsg(0x1234), nullptr);
  EXPECT_FALSE(e.InsertErrorCode(0x1234, "new")) << "the table is full";
  EXPECT_EQ(e.Count(), 15);
  // Inserting an existing code replaces its text in place, so the count stays 15.
  EXPECT_TRUE(e.InsertErrorCode(0x0380, "replaced"));
  EXPECT_STREQ(e.GetErrorMsg(0x0380), "replaced");
}

TEST(DeviceStatusTexts, DeleteFreesTheSlotButKeepsTheCount) {
  Errors e;
  // Deleting 0x0180 zeroes the code in slot 0; a second delete finds nothing.
  EXPECT_TRUE(e.DeleteErrorCode(0x0180));
  EXPECT_FALSE(e.DeleteErrorCode(0x0180));
  EXPECT_EQ(e.GetErrorCode(0), 0);
  EXPECT_EQ(e.Count(), 15);
  EXPECT_FALSE(e.InsertErrorCode(0x1234, "x")) << "count unchanged, so still full";
  std::string longText(400, 't');
  EXPECT_TRUE(e.SetErrorMsg(3, longText.c_str()));
  // Text set by slot index is cut to 255 characters.
  EXPECT_EQ(std::strlen(e.GetErrorMsg(e.GetErrorCode(3))), 255u);
  Errors copy = e;
  copy.SetErrorMsg(3, "changed");
  // Changing the copy leaves the original's 255-character text as it was.
  EXPECT_EQ(std::strlen(e.GetErrorMsg(e.GetErrorCode(3))), 255u) << "copies are independent";
}
