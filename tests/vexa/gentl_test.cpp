// The C interface frame: library and port information, the transport layer's
// port, and how every call treats bad handles and buffers.
#include "vexa/gentl.h"

#include <gtest/gtest.h>

#include <string>

#include "test_env.h"
#include "transport/TLC.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/module.h"

using vexa::platform::DebugCapture;

namespace {
// Fixture shared by the tests below: cfg_ is constructed before SetUp runs, so TLOpen already sees
// the per-test settings directory, and tl_ holds the handle SetUp opened.
class GenTLTest : public ::testing::Test {
 protected:
  vexa::test::ScopedConfigDir cfg_;
  TL_HANDLE tl_ = nullptr;
  void SetUp() override { ASSERT_EQ(TLOpen(&tl_), GC_ERR_SUCCESS); }
  // Closes whatever controller is current rather than tl_, because a test may close it itself;
  // CurrentTLC() is then null and the close is skipped, since TLClose(nullptr) answers
  // GC_ERR_INVALID_HANDLE.
  void TearDown() override {
    if (CurrentTLC()) TLClose(CurrentTLC());
  }
  // Fetches one library string with the two-call size protocol: a query with no buffer must answer
  // GC_ERR_INVALID_BUFFER_SIZE and the needed size, then a read into exactly that size must
  // succeed with a string type. The markers "<no size>" and "<fail>" show which step failed. The
  // size counts the NUL, so for "GenTL" it is 6 and the resize keeps 5 characters.
  static std::string Info(TL_INFO_CMD cmd) {
    uint32_t size = 0;
    if (GCInfo(nullptr, cmd, nullptr, nullptr, &size) != GC_ERR_INVALID_BUFFER_SIZE) return "<no size>";
    std::string s(size, '\0');
    INFO_DATATYPE type = 0;
    if (GCInfo(nullptr, cmd, &type, s.data(), &size) != GC_ERR_SUCCESS || type != INFO_DATATYPE_STRING) return "<fail>";
    s.resize(size - 1);
    return s;
  }
};

// An object of another kind than the port calls accept.
struct OtherHandle : CHandleBase {};
}  // namespace

TEST_F(GenTLTest, LibraryInformation) {
  const std::pair<TL_INFO_CMD, std::string> cases[] = {{TL_INFO_VENDOR, "Corvane_Meltrix_Electric_Inc"},
                                                       {TL_INFO_MODEL, "Kesmo Vexa"},
                                                       {TL_INFO_VERSION, "4.0"},
                                                       {TL_INFO_TLTYPE, "GenTL"},
                                                       {TL_INFO_NAME, "vexa.dll"},
                                                       {TL_INFO_DISPLAYNAME, "Kesmo Vexa Frame Grabber"}};
  for (const auto& [cmd, text] : cases) EXPECT_EQ(Info(cmd), text) << cmd;
  std::string path = Info(TL_INFO_PATHNAME);
  EXPECT_EQ(path.front(), '/');
  // This program holds the library's objects itself; the C program of this folder
  // checks the path from the shared library.
  EXPECT_EQ(path, vexa::platform::ModuleFileName(reinterpret_cast<const void*>(&TLInfo)));

  // Sixteen bytes hold "GenTL" and its NUL; type starts at -1 so the check below proves TLInfo
  // wrote it.
  char buf[16];
  uint32_t size = sizeof buf;
  INFO_DATATYPE type = -1;
  EXPECT_EQ(TLInfo(tl_, TL_INFO_TLTYPE, &type, buf, &size), GC_ERR_SUCCESS) << "TLInfo answers like GCInfo";
  EXPECT_STREQ(buf, "GenTL");
  EXPECT_EQ(type, INFO_DATATYPE_STRING);
}

// "GenTL" needs 6 bytes. A size of 0 or 5 is answered with GC_ERR_INVALID_BUFFER_SIZE and the
// needed 6; a null buffer with a large enough size succeeds and still reports 6; a null size
// pointer is an invalid parameter.
TEST_F(GenTLTest, BufferSizeProtocol) {
  uint32_t size = 0;
  EXPECT_EQ(GCInfo(nullptr, TL_INFO_TLTYPE, nullptr, nullptr, &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, 6u);
  // Seven 'x' and a NUL, so any partial copy would change the string compared below.
  char buf[8] = "xxxxxxx";
  size = 5;
  EXPECT_EQ(GCInfo(nullptr, TL_INFO_TLTYPE, nullptr, buf, &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(buf, "xxxxxxx") << "nothing copied into a short buffer";
  size = 100;
  EXPECT_EQ(GCInfo(nullptr, TL_INFO_TLTYPE, nullptr, nullptr, &size), GC_ERR_SUCCESS) << "null buffer, size enough";
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(GCInfo(nullptr, TL_INFO_TLTYPE, nullptr, buf, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(GenTLTest, UnknownCommandsAreInvalidParameters) {
  DebugCapture dbg;
  uint32_t size = 64;
  char buf[64];
  // Each of these commands must be refused with GC_ERR_INVALID_PARAMETER and leave exactly one
  // trace line naming GenICam::Client::GCInfo; the capture is cleared first so the count is per
  // command.
  for (TL_INFO_CMD cmd : {7, -1, 1000}) {
    dbg.Clear();
    EXPECT_EQ(GCInfo(nullptr, cmd, nullptr, buf, &size), GC_ERR_INVALID_PARAMETER) << cmd;
    EXPECT_EQ(dbg.Count("QRXVEXA: GC_ERR_INVALID_PARAMETER at "), 1u);
    EXPECT_NE(dbg.Text().find("(GenICam::Client::GCInfo)"), std::string::npos) << dbg.Text();
  }
  // The port refuses 4, 7, 12 and -3 the same way; the commands it answers are listed in
  // TransportLayerPortInformation.
  for (PORT_INFO_CMD cmd : {4, 7, 12, -3})
    EXPECT_EQ(GCGetPortInfo(tl_, cmd, nullptr, buf, &size), GC_ERR_INVALID_PARAMETER);
}

// Every answered port command with its type and value; a BOOL8 answer is one byte, and a string
// answer's size counts its NUL, so "VEXA" reports 5.
TEST_F(GenTLTest, TransportLayerPortInformation) {
  struct Case {
    PORT_INFO_CMD cmd;
    INFO_DATATYPE type;
    std::string value;  // flags as "0"/"1"
  } cases[] = {
      {PORT_INFO_ACCESS_READ, INFO_DATATYPE_BOOL8, "1"},
      {PORT_INFO_ACCESS_WRITE, INFO_DATATYPE_BOOL8, "1"},
      {PORT_INFO_LITTLE_ENDIAN, INFO_DATATYPE_BOOL8, "1"},
      {PORT_INFO_ACCESS_NA, INFO_DATATYPE_BOOL8, "0"},
      {PORT_INFO_ACCESS_NI, INFO_DATATYPE_BOOL8, "0"},
      {PORT_INFO_BIG_ENDIAN, INFO_DATATYPE_BOOL8, "0"},
      {PORT_INFO_VENDOR, INFO_DATATYPE_STRING, "Corvane_Meltrix_Electric"},
      {PORT_INFO_MODEL, INFO_DATATYPE_STRING, "VEXA"},
      {PORT_INFO_VERSION, INFO_DATATYPE_STRING, "3.0"},
      {PORT_INFO_PORTNAME, INFO_DATATYPE_STRING, "GrabberPort"},
  };
  for (const auto& c : cases) {
    char buf[64] = {};
    uint32_t size = sizeof buf;
    INFO_DATATYPE type = -1;
    ASSERT_EQ(GCGetPortInfo(tl_, c.cmd, &type, buf, &size), GC_ERR_SUCCESS) << c.cmd;
    EXPECT_EQ(type, c.type) << c.cmd;
    // to_string of the byte turns the value 1 into "1", so flags compare as text with the expected
    // strings.
    std::string got = c.type == INFO_DATATYPE_BOOL8 ? std::to_string(buf[0]) : std::string(buf);
    EXPECT_EQ(got, c.value) << c.cmd;
    EXPECT_EQ(size, c.type == INFO_DATATYPE_BOOL8 ? 1u : c.value.size() + 1);
  }
  uint32_t size = 0;
  EXPECT_EQ(GCGetPortInfo(tl_, PORT_INFO_ACCESS_READ, nullptr, nullptr, &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, 1u);
}

// The transport layer's registers are read and written through its own handle with 4-byte
// accesses: NUM_OF_RETRIES reads as the integer 3, MAX_RETRANS_TIME as the float 200.0, and 0x0020
// is no register.
TEST_F(GenTLTest, TransportLayerRegistersThroughThePort) {
  uint32_t v = 0, size = 4;
  ASSERT_EQ(GCReadData(tl_, TLC_REGISTER_NUM_OF_RETRIES, &v, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 3u);
  float f = 0;
  ASSERT_EQ(GCReadData(tl_, TLC_REGISTER_MAX_RETRANS_TIME, &f, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(f, 200.0f);
  EXPECT_EQ(GCReadData(tl_, 0x0020, &v, &size), GC_ERR_INVALID_ADDRESS);
  EXPECT_EQ(GCReadData(tl_, 0x100000000ull | TLC_REGISTER_NUM_OF_RETRIES, &v, &size), GC_ERR_SUCCESS)
      << "the port uses the low 32 bits of the address";

  // The write leaves a trace line with the address in eight hex digits, and 750.5 is kept as 750.
  DebugCapture dbg;
  f = 750.5f;
  ASSERT_EQ(GCWriteData(tl_, TLC_REGISTER_MAX_IMAGE_TIME, &f, &size), GC_ERR_SUCCESS);
  EXPECT_NE(dbg.Text().find("Writing to address 0x0000000C\n"), std::string::npos);
  EXPECT_EQ(CurrentTLC()->GetRegVal(TLC_REGISTER_MAX_IMAGE_TIME), 750u);
  EXPECT_EQ(size, 4u) << "the size is not changed";
  // DRIVER_TYPE_INUSE is refused for writing with GC_ERR_ERROR, and a read with no size pointer is
  // an invalid parameter.
  EXPECT_EQ(GCWriteData(tl_, TLC_REGISTER_DRIVER_TYPE_INUSE, &v, &size), GC_ERR_ERROR);
  EXPECT_EQ(GCReadData(tl_, TLC_REGISTER_NUM_OF_RETRIES, &v, nullptr), GC_ERR_INVALID_PARAMETER);
}

// Four kinds of bad handle; with each, the four port calls must answer GC_ERR_INVALID_HANDLE with
// exactly one trace line per call, so four per handle.
TEST_F(GenTLTest, BadHandlesAreRefusedWithOneTraceLine) {
  OtherHandle other;
  auto* gone = new OtherHandle;
  volatile uintptr_t goneAddress =
      reinterpret_cast<uintptr_t>(gone);  // hidden from the compiler's use-after-free check
  delete gone;
  // closed is the address of an object already deleted; the test only passes it as a value.
  void* closed = reinterpret_cast<void*>(goneAddress);
  int stackWord = 0;
  void* foreign = &stackWord;
  char buf[64];
  uint32_t v = 0;
  struct Case {
    const char* what;
    void* handle;
  } handles[] = {{"null", nullptr}, {"wrong kind", &other}, {"closed", closed}, {"foreign", foreign}};
  for (const auto& h : handles) {
    DebugCapture dbg;
    uint32_t size = sizeof buf, four = 4;
    EXPECT_EQ(GCGetURL(h.handle, buf, &size), GC_ERR_INVALID_HANDLE) << h.what;
    EXPECT_EQ(GCGetPortInfo(h.handle, PORT_INFO_MODEL, nullptr, buf, &size), GC_ERR_INVALID_HANDLE) << h.what;
    EXPECT_EQ(GCReadData(h.handle, 8, &v, &four), GC_ERR_INVALID_HANDLE) << h.what;
    EXPECT_EQ(GCWriteData(h.handle, 8, &v, &four), GC_ERR_INVALID_HANDLE) << h.what;
    EXPECT_EQ(dbg.Count("QRXVEXA: GC_ERR_INVALID_HANDLE"), 4u) << h.what << "\n" << dbg.Text();
  }
  // A null handle is refused by TLClose, but a handle of another kind is answered with success and
  // the open controller stays.
  EXPECT_EQ(TLClose(nullptr), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(TLClose(&other), GC_ERR_SUCCESS) << "closing something else is ignored";
  EXPECT_NE(CurrentTLC(), nullptr);
  EXPECT_EQ(TLOpen(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GCGetLastError(nullptr, nullptr, nullptr), GC_ERR_ERROR);
}

TEST_F(GenTLTest, UrlOfTheTransportLayer) {
  uint32_t size = 0;
  EXPECT_EQ(GCGetURL(tl_, nullptr, &size), GC_ERR_INVALID_BUFFER_SIZE);
  std::string url(size, '\0');
  ASSERT_EQ(GCGetURL(tl_, url.data(), &size), GC_ERR_SUCCESS);
  EXPECT_STREQ(url.c_str(), "file:TLCGigE_Kesmo_v1.xml");
  EXPECT_EQ(GCGetURL(tl_, url.data(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// A second TLOpen returns the same handle and raises m_Ref to 2, yet one TLClose destroys the
// controller. The port write persists at once and the SetRegVal value is saved on destruction, so
// after reopening both read back: 42.0 and 8.
TEST_F(GenTLTest, OpenTwiceSameHandleAndCloseDestroysAtOnce) {
  TL_HANDLE again = nullptr;
  ASSERT_EQ(TLOpen(&again), GC_ERR_SUCCESS);
  EXPECT_EQ(again, tl_);
  EXPECT_EQ(CTLC::m_Ref, 2u);
  float f = 42.0f;
  uint32_t size = 4;
  ASSERT_EQ(GCWriteData(tl_, TLC_REGISTER_COMM_TIMEOUT, &f, &size), GC_ERR_SUCCESS);
  CurrentTLC()->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 8);  // saved only when the controller goes
  EXPECT_EQ(TLClose(tl_), GC_ERR_SUCCESS);
  EXPECT_EQ(CurrentTLC(), nullptr) << "closed whatever the count";
  uint32_t v = 0;
  EXPECT_EQ(GCReadData(tl_, TLC_REGISTER_NUM_OF_RETRIES, &v, &size), GC_ERR_INVALID_HANDLE) << "stale handle";
  ASSERT_EQ(TLOpen(&tl_), GC_ERR_SUCCESS);
  ASSERT_EQ(GCReadData(tl_, TLC_REGISTER_NUM_OF_RETRIES, &v, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 8u);
  ASSERT_EQ(GCReadData(tl_, TLC_REGISTER_COMM_TIMEOUT, &f, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(f, 42.0f);
}
