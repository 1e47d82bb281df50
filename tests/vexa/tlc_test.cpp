// The transport-layer controller: register defaults, float representation at the
// port, persistence in the settings store and the controller's reference count.
#include "transport/TLC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/Registry.h"
#include "test_env.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/eventlog.h"
#include "vexa/platform/store.h"

namespace fs = std::filesystem;
using namespace vexa::platform;

namespace {
// The key, under the current user, where the controller's register values live.
constexpr const char* kKey = "Software\\Corvane\\Vexa\\Parameters";

// True only when the key opens without being created, the value exists and it converts to a DWORD.
bool StoredDword(const char* name, uint32_t* out) {
  StoreKey k;
  if (StoreOpenKey(RootKey::CurrentUser, kKey, kKeyQueryValue, false, &k) != StoreStatus::Ok) return false;
  StoreValue v;
  return StoreQueryValue(k, name, &v) == StoreStatus::Ok && AsDword(v, out);
}

// Creates the key if needed; an ASSERT failure here returns from this helper only, so the test
// carries on.
void StoreDword(const char* name, uint32_t value) {
  StoreKey k;
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, kKey, kKeySetValue, true, &k), StoreStatus::Ok);
  ASSERT_EQ(StoreSetValue(k, MakeDword(name, value)), StoreStatus::Ok);
}

// Reads through the controller's port with a 4-byte access; a failed read marks the test and the
// helper still returns v.
uint32_t ReadU32(const CTLC& t, uint32_t addr) {
  uint32_t size = 4, v = 0;
  EXPECT_EQ(t.ReadData(&v, &addr, &size), GC_ERR_SUCCESS);
  return v;
}

// The same for the float representation of a register.
float ReadF(const CTLC& t, uint32_t addr) {
  uint32_t size = 4;
  float f = 0;
  EXPECT_EQ(t.ReadData(&f, &addr, &size), GC_ERR_SUCCESS);
  return f;
}

// TearDown destroys any global controller a test made through GetTLC, so none carries into the
// next test.
class TlcTest : public ::testing::Test {
 protected:
  vexa::test::ScopedConfigDir cfg_;
  void TearDown() override { DestroyTLC(); }
};
}  // namespace

// A controller made with no store has the defaults below and writes nothing at construction; its
// destruction saves the seven writable registers but not DRIVER_TYPE_INUSE, and its first event
// lists them with flags written as Enabled.
TEST_F(TlcTest, DefaultsWithoutStoreAndSavedOnDestruction) {
  EventCapture events;
  {
    CTLC t;
    const std::pair<uint32_t, uint32_t> defaults[] = {
        {TLC_REGISTER_COMM_TIMEOUT, 500},     {TLC_REGISTER_HEARTBEAT_MGMT, 1},     {TLC_REGISTER_NUM_OF_RETRIES, 3},
        {TLC_REGISTER_MAX_IMAGE_TIME, 10000}, {TLC_REGISTER_MAX_RETRANS_TIME, 200}, {TLC_REGISTER_RETRANS_ENABLED, 1},
        {TLC_REGISTER_MTU_CHECK_ENABLED, 1},  {TLC_REGISTER_DRIVER_TYPE_INUSE, 0}};
    for (auto [addr, value] : defaults) EXPECT_EQ(t.GetRegVal(addr), value) << std::hex << addr;
    EXPECT_FALSE(StoreKeyExists(RootKey::CurrentUser, kKey)) << "creating the controller writes nothing";
  }
  const std::pair<const char*, uint32_t> saved[] = {
      {"TLC_REGISTER_COMM_TIMEOUT", 500},   {"TLC_REGISTER_HEARTBEAT_MGMT", 1},
      {"TLC_REGISTER_NUM_OF_RETRIES", 3},   {"TLC_REGISTER_MAX_IMAGE_TIME", 10000},
      {"TLC_REGISTER_RETRANS_ENABLED", 1},  {"TLC_REGISTER_MAX_RETRANS_TIME", 200},
      {"TLC_REGISTER_MTU_CHECK_ENABLED", 1}};
  for (auto [name, value] : saved) {
    uint32_t v = 0;
    EXPECT_TRUE(StoredDword(name, &v)) << name;
    EXPECT_EQ(v, value) << name;
  }
  uint32_t v;
  EXPECT_FALSE(StoredDword("TLC_REGISTER_DRIVER_TYPE_INUSE", &v)) << "the read-only register is not persisted";

  auto ev = events.Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].eventId, 0x40020003u);
  EXPECT_EQ(ev[0].text,
            "Register values initialized: \nTLC_REGISTER_COMM_TIMEOUT=500\nTLC_REGISTER_HEARTBEAT_MGMT=Enabled"
            "\nTLC_REGISTER_NUM_OF_RETRIES=3\nTLC_REGISTER_MAX_IMAGE_TIME=10000\nTLC_REGISTER_RETRANS_ENABLED=Enabled"
            "\nTLC_REGISTER_MAX_RETRANS_TIME=200\nTLC_REGISTER_MTU_CHECK_ENABLED=Enabled\r\n");
}

// Stored values replace the defaults they name, and missing ones leave defaults; the text "0x1F4"
// is read as hexadecimal 500.
TEST_F(TlcTest, StoredValuesReplaceDefaults) {
  StoreDword("TLC_REGISTER_NUM_OF_RETRIES", 7);
  StoreDword("tlc_register_heartbeat_mgmt", 0);  // value names ignore case
  {
    // A text value with a hexadecimal number is read as that number.
    StoreKey k;
    // The key exists already from StoreDword, so it is opened without create.
    ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, kKey, kKeySetValue, false, &k), StoreStatus::Ok);
    ASSERT_EQ(StoreSetValue(k, StoreValue{"TLC_REGISTER_COMM_TIMEOUT", kRegSz, {'0', 'x', '1', 'F', '4', 0}}),
              StoreStatus::Ok);
  }
  CTLC t;
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 7u);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_HEARTBEAT_MGMT), 0u);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_COMM_TIMEOUT), 500u);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_MAX_IMAGE_TIME), 10000u) << "missing values keep their defaults";
}

// The port shows the float registers as floats: 500 reads as 500.0f. A float written is truncated
// into the integer register and stored at once, so 123.9 becomes 123; an integer write stores only
// its own register.
TEST_F(TlcTest, PortReadsAndWritesFloatsAndIntegers) {
  CTLC t;
  EXPECT_EQ(ReadF(t, TLC_REGISTER_COMM_TIMEOUT), 500.0f);
  EXPECT_EQ(ReadF(t, TLC_REGISTER_MAX_IMAGE_TIME), 10000.0f);
  EXPECT_EQ(ReadU32(t, TLC_REGISTER_NUM_OF_RETRIES), 3u);

  float f = 123.9f;
  uint32_t addr = TLC_REGISTER_COMM_TIMEOUT, size = 4;
  ASSERT_EQ(t.WriteData(&f, &addr, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_COMM_TIMEOUT), 123u) << "floats are truncated toward zero";
  uint32_t stored = 0;
  EXPECT_TRUE(StoredDword("TLC_REGISTER_COMM_TIMEOUT", &stored)) << "port writes persist at once";
  EXPECT_EQ(stored, 123u);

  uint32_t n = 9;
  addr = TLC_REGISTER_NUM_OF_RETRIES;
  ASSERT_EQ(t.WriteData(&n, &addr, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadU32(t, TLC_REGISTER_NUM_OF_RETRIES), 9u);
  EXPECT_FALSE(StoredDword("TLC_REGISTER_MAX_IMAGE_TIME", &stored)) << "only the written register is stored";

  uint32_t nullSizeRead = TLC_REGISTER_NUM_OF_RETRIES;
  EXPECT_EQ(t.ReadData(nullptr, &nullSizeRead, &size), GC_ERR_SUCCESS) << "a null buffer only checks";
}

// Each bad access must fail with the expected code, leave one trace line and leave size, buf and
// the registers as they were, with no store key created. Addresses 0x0020, 0x0002 and 0x1000 are
// invalid addresses; sizes 0, 2 and 8, a null write buffer and a write at 0x0108 are general
// errors.
TEST_F(TlcTest, PortRejectsBadAccessAndChangesNothing) {
  CTLC t;
  vexa::platform::DebugCapture dbg;
  uint32_t buf = 77;
  struct Case {
    bool write;
    uint32_t addr;
    uint32_t size;
    bool nullBuffer;
    GC_ERROR expected;
  } cases[] = {
      {false, 0x0020, 4, false, GC_ERR_INVALID_ADDRESS},
      {false, 0x0002, 4, false, GC_ERR_INVALID_ADDRESS},
      {false, 0x0004, 8, false, GC_ERR_ERROR},
      {false, 0x0004, 0, false, GC_ERR_ERROR},
      {true, 0x0108, 4, false, GC_ERR_ERROR},
      {true, 0x0004, 2, false, GC_ERR_ERROR},
      {true, 0x0004, 4, true, GC_ERR_ERROR},
      {true, 0x1000, 4, false, GC_ERR_INVALID_ADDRESS},
  };
  for (const auto& c : cases) {
    uint32_t addr = c.addr, size = c.size;
    dbg.Clear();
    // nullBuffer chooses a null pointer in place of &buf for the same call.
    GC_ERROR e = c.write ? t.WriteData(c.nullBuffer ? nullptr : &buf, &addr, &size)
                         : t.ReadData(c.nullBuffer ? nullptr : &buf, &addr, &size);
    EXPECT_EQ(e, c.expected) << std::hex << c.addr << " size " << c.size;
    EXPECT_EQ(dbg.Count("QRXVEXA: "), 1u) << "one trace line per failure";
    EXPECT_EQ(size, c.size);
  }
  EXPECT_EQ(buf, 77u);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_HEARTBEAT_MGMT), 1u);
  EXPECT_FALSE(StoreKeyExists(RootKey::CurrentUser, kKey)) << "failed writes persist nothing";
}

// The URL has 25 characters, so size 25 is refused, set to 26, and buf is left zero; the second
// call uses that 26 and succeeds.
TEST_F(TlcTest, DescriptionUrlFollowsTheSizeProtocol) {
  CTLC t;
  const std::string url = "file:TLCGigE_Kesmo_v1.xml";
  uint32_t size = static_cast<uint32_t>(url.size());
  char buf[64] = {};
  EXPECT_EQ(t.GetTLXML(buf, &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, url.size() + 1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(t.GetTLXML(buf, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(buf), url);
}

// GetTLC creates the controller once and counts each call; ReleaseTLC returns the count left, so
// two releases give 1 then 0, and at 0 the controller is destroyed and saves its registers. A
// release with none left returns 0.
TEST_F(TlcTest, ReferenceCountingCreatesOnceAndSavesOnLastRelease) {
  CTLC* a = GetTLC();
  CTLC* b = GetTLC();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(CTLC::m_Ref, 2u);
  a->SetRegVal(TLC_REGISTER_NUM_OF_RETRIES, 5);  // not persisted until the controller goes
  uint32_t v = 0;
  EXPECT_FALSE(StoredDword("TLC_REGISTER_NUM_OF_RETRIES", &v));
  EXPECT_EQ(ReleaseTLC(), 1u);
  EXPECT_EQ(CurrentTLC(), a);
  EXPECT_EQ(ReleaseTLC(), 0u);
  EXPECT_EQ(CurrentTLC(), nullptr);
  EXPECT_EQ(ReleaseTLC(), 0u) << "releasing without a controller is harmless";
  EXPECT_TRUE(StoredDword("TLC_REGISTER_NUM_OF_RETRIES", &v));
  EXPECT_EQ(v, 5u);
  CTLC* c = GetTLC();
  EXPECT_EQ(c->GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 5u) << "a new controller reads the store again";
  EXPECT_EQ(CTLC::m_Ref, 1u);
}

// A value written as "4:zz" makes the store unreadable: the controller falls back to the default 3
// with a debug line naming the damage, exactly one copy of the old file is kept under a name
// starting settings.store.corrupt-, and destruction writes a fresh store.
TEST_F(TlcTest, DamagedStoreFallsBackToDefaultsAndKeepsTheBadCopy) {
  fs::create_directories(cfg_.path());
  { std::ofstream(StoreFile()) << "[HKCU\\Software\\Corvane\\Vexa\\Parameters]\nTLC_REGISTER_NUM_OF_RETRIES=4:zz\n"; }
  vexa::platform::DebugCapture dbg;
  {
    CTLC t;
    EXPECT_EQ(t.GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 3u);
  }
  EXPECT_NE(dbg.Text().find("damaged"), std::string::npos);
  int aside = 0;
  for (auto& e : fs::directory_iterator(cfg_.path()))
    aside += e.path().filename().string().rfind("settings.store.corrupt-", 0) == 0;
  EXPECT_EQ(aside, 1);
  uint32_t v = 0;
  EXPECT_TRUE(StoredDword("TLC_REGISTER_NUM_OF_RETRIES", &v)) << "a fresh store was written on destruction";
  EXPECT_EQ(v, 3u);
}

// The settings directory is set below a regular file, so it cannot be created; the port write
// still succeeds and the register holds 6, with a debug line saying it could not be saved.
TEST_F(TlcTest, UnwritableStoreKeepsTheValueInForceAndSaysSo) {
  std::string blocker = cfg_.path() + "/file";
  { std::ofstream(blocker) << "x"; }
  ::setenv("VEXA_CONFIG_DIR", (blocker + "/sub").c_str(), 1);
  vexa::platform::DebugCapture dbg;
  CTLC t;
  uint32_t n = 6, addr = TLC_REGISTER_NUM_OF_RETRIES, size = 4;
  EXPECT_EQ(t.WriteData(&n, &addr, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 6u);
  EXPECT_NE(dbg.Text().find("could not be saved"), std::string::npos) << dbg.Text();
}

// A CRegistry made with flags 0 does not create a missing key; one made with kCreate does. Entry
// names ignore case and give the same object. Strings convert with C number prefixes: "0x1F4" is
// 500 and "010" is octal 8. An empty binary value writes nothing.
TEST(Registry, EntriesCacheAndWriteThrough) {
  vexa::test::ScopedConfigDir cfg;
  {
    CRegistry none(0);
    EXPECT_FALSE(none.OpenKey("Software\\Missing", HKEY_CURRENT_USER, kKeyQueryValue)) << "flags 0 never create";
  }
  CRegistry reg(CRegistry::kCreate);
  ASSERT_TRUE(reg.OpenKey("Software\\Test", HKEY_CURRENT_USER, kKeyQueryValue | kKeySetValue));
  reg.GetEntry("VALUE").SetDword(42);
  EXPECT_EQ(&reg.GetEntry("value"), &reg.GetEntry("VALUE")) << "names ignore case";
  EXPECT_TRUE(reg.ValueExists("Value"));
  reg.GetEntry("Text").SetString("0x1F4");
  EXPECT_EQ(reg.GetEntry("Text").AsDword(), 500u);
  reg.GetEntry("Octal").SetString("010");
  EXPECT_EQ(reg.GetEntry("Octal").AsDword(), 8u);
  // sizeof multi is 9: both strings with their NULs plus the literal's own closing NUL, which ends
  // the list.
  const char multi[] = "one\0two\0";
  reg.GetEntry("Multi").SetMultiString(multi, sizeof multi);
  EXPECT_EQ(reg.GetEntry("Multi").AsMultiString(), (std::vector<std::string>{"one", "two"}));
  reg.GetEntry("Bin").SetBinary(nullptr, 0);
  EXPECT_FALSE(reg.ValueExists("Bin")) << "an empty binary value writes nothing";
  reg.CloseKey();

  // A second store sees what the first wrote; other types are left alone by the load.
  StoreKey k;
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, "Software\\Test", kKeySetValue, false, &k), StoreStatus::Ok);
  // Eight bytes of QWORD data and an EXPAND_SZ string are added beside the entries written above.
  ASSERT_EQ(StoreSetValue(k, StoreValue{"Q", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}}), StoreStatus::Ok);
  ASSERT_EQ(StoreSetValue(k, StoreValue{"E", kRegExpandSz, {'a', 0}}), StoreStatus::Ok);
  CRegistry again(0);
  ASSERT_TRUE(again.OpenKey("Software\\Test", HKEY_CURRENT_USER, kKeyQueryValue));
  EXPECT_EQ(again.EntryCount(), 4u) << "VALUE, Text, Octal, Multi; the QWORD and EXPAND_SZ values are skipped";
  EXPECT_EQ(again.GetEntry("value").AsDword(), 42u);
}

// Opening an existing key, even with kCreate and write access, must leave the store file's
// modification time unchanged.
TEST(Registry, LoadingWritesNothingBack) {
  vexa::test::ScopedConfigDir cfg;
  StoreKey k;
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, "Software\\Test", kKeySetValue, true, &k), StoreStatus::Ok);
  ASSERT_EQ(StoreSetValue(k, MakeDword("A", 1)), StoreStatus::Ok);
  auto before = fs::last_write_time(StoreFile());
  std::string text;
  {
    std::ifstream in(StoreFile());
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ::usleep(20000);
  // The 20 ms pause before this lets a rewrite show as a later modification time.
  CRegistry reg(CRegistry::kCreate);
  ASSERT_TRUE(reg.OpenKey("Software\\Test", HKEY_CURRENT_USER, kKeyQueryValue | kKeySetValue));
  EXPECT_EQ(fs::last_write_time(StoreFile()), before);
  EXPECT_EQ(reg.GetEntry("A").AsDword(), 1u);
}

// Every time, count and period is range-checked where it enters: a port write out of
// range is refused and changes nothing; a stored value out of range is ignored with a
// debug line (a time-out of 2^31 ms or more would wrap every deadline).
TEST_F(TlcTest, RegistersOutOfRangeAreRefusedAtThePortAndIgnoredInTheStore) {
  // Each pair is refused with GC_ERR_INVALID_PARAMETER and the register keeps its value.
  // COMM_TIMEOUT accepts 10..60000, so 2^31, -1, 0.5, 60001, NaN and infinity all fall outside;
  // the image and retransmission times reject the values listed for them.
  struct FloatCase {
    uint32_t addr;
    float value;
  } floats[] = {
      {TLC_REGISTER_COMM_TIMEOUT, 2147483648.0f}, {TLC_REGISTER_COMM_TIMEOUT, -1.0f},
      {TLC_REGISTER_COMM_TIMEOUT, 0.5f},          {TLC_REGISTER_COMM_TIMEOUT, 60001.0f},
      {TLC_REGISTER_COMM_TIMEOUT, NAN},           {TLC_REGISTER_COMM_TIMEOUT, INFINITY},
      {TLC_REGISTER_MAX_IMAGE_TIME, 0.0f},        {TLC_REGISTER_MAX_IMAGE_TIME, 4e9f},
      {TLC_REGISTER_MAX_RETRANS_TIME, -5.0f},     {TLC_REGISTER_MAX_RETRANS_TIME, 1e7f},
  };
  {
    CTLC t;
    for (const auto& c : floats) {
      uint32_t addr = c.addr, size = 4;
      const uint32_t before = t.GetRegVal(c.addr);
      EXPECT_EQ(t.WriteData(&c.value, &addr, &size), GC_ERR_INVALID_PARAMETER) << std::hex << c.addr << " " << c.value;
      EXPECT_EQ(t.GetRegVal(c.addr), before);
    }
    uint32_t addr = TLC_REGISTER_NUM_OF_RETRIES, size = 4;
    // NUM_OF_RETRIES accepts 0..50: 51 and above are refused and the default 3 stays.
    for (uint32_t bad : {51u, 1000000u, 0xFFFFFFFFu}) {
      EXPECT_EQ(t.WriteData(&bad, &addr, &size), GC_ERR_INVALID_PARAMETER) << bad;
      EXPECT_EQ(t.GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 3u);
    }
    // The limits themselves are accepted.
    for (uint32_t good : {0u, 50u}) {
      EXPECT_EQ(t.WriteData(&good, &addr, &size), GC_ERR_SUCCESS);
      EXPECT_EQ(t.GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), good);
    }
    const float edges[] = {10.0f, 60000.0f};
    addr = TLC_REGISTER_COMM_TIMEOUT;
    for (float f : edges) {
      EXPECT_EQ(t.WriteData(&f, &addr, &size), GC_ERR_SUCCESS);
      // 10.0 and 60000.0 are stored as the integers 10 and 60000.
      EXPECT_EQ(t.GetRegVal(TLC_REGISTER_COMM_TIMEOUT), static_cast<uint32_t>(f));
    }
  }
  // The inner controller saved its registers on leaving the block; these DWORDs then overwrite
  // four of them.
  DestroyTLC();
  // 0x80000000 is 2147483648, above 60000; 2000000 retries is above 50; an image time of 0 is
  // below its range; 250 is taken. The three ignored values fall back to their defaults 500, 3 and
  // 10000, each with one "is ignored" line.
  StoreDword("TLC_REGISTER_COMM_TIMEOUT", 0x80000000u);
  StoreDword("TLC_REGISTER_NUM_OF_RETRIES", 2000000u);
  StoreDword("TLC_REGISTER_MAX_IMAGE_TIME", 0u);
  StoreDword("TLC_REGISTER_MAX_RETRANS_TIME", 250u);  // in range: taken
  DebugCapture dbg;
  CTLC t;
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_COMM_TIMEOUT), 500u);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), 3u);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_MAX_IMAGE_TIME), 10000u);
  EXPECT_EQ(t.GetRegVal(TLC_REGISTER_MAX_RETRANS_TIME), 250u);
  EXPECT_EQ(dbg.Count("is ignored"), 3u) << dbg.Text();
  EXPECT_NE(dbg.Text().find("stored TLC_REGISTER_COMM_TIMEOUT=2147483648 is outside 10..60000"), std::string::npos)
      << dbg.Text();
}
