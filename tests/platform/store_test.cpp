// The settings store: typed values under case-insensitive keys, atomic writes,
// damaged files moved aside, concurrent writers from several processes.
#include "vexa/platform/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_env.h"
#include "vexa/platform/debug.h"

using namespace vexa::platform;
namespace fs = std::filesystem;

namespace {
// Key path shared by most store tests. Path parts are separated by backslashes and matched without
// regard to case, as the lower-case lookup of its parent below shows.
const char* kKey = "Software\\Corvane\\Vexa\\Parameters";

// Returns the whole file as a string, or an empty string if it cannot be opened. It is used to
// check the set-aside copy byte for byte.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(Store, MissingKeyIsNotFoundUnlessCreated) {
  vexa::test::ScopedConfigDir cfg;
  StoreKey k;
  // With create false, a missing key yields NotFound. The next line checks that the attempt did
  // not create it.
  EXPECT_EQ(StoreOpenKey(RootKey::CurrentUser, kKey, kKeyQueryValue, false, &k), StoreStatus::NotFound);
  EXPECT_FALSE(StoreKeyExists(RootKey::CurrentUser, kKey));
  // Creating a key also creates every missing parent, so "Software\Corvane" exists afterwards.
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, kKey, kKeyQueryValue | kKeySetValue, true, &k), StoreStatus::Ok);
  EXPECT_TRUE(StoreKeyExists(RootKey::CurrentUser, kKey));
  EXPECT_TRUE(StoreKeyExists(RootKey::CurrentUser, "software\\corvane")) << "parents exist too";
  EXPECT_FALSE(StoreKeyExists(RootKey::LocalMachine, kKey)) << "roots are separate";
}

TEST(Store, ValuesRoundTripWithTheirTypes) {
  vexa::test::ScopedConfigDir cfg;
  StoreKey k;
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, kKey, kKeyQueryValue | kKeySetValue, true, &k), StoreStatus::Ok);
  // The names include '=', brackets and a newline, characters that also act as structure in the
  // store's file text (see the damaged examples below). An empty binary value is included too.
  const std::vector<StoreValue> values = {
      MakeDword("TLC_REGISTER_COMM_TIMEOUT", 500), {"Text = with [odd] chars\n", kRegSz, {'h', 'i', 0}},
      {"Blob", kRegBinary, {0, 1, 2, 255}},        {"Empty", kRegBinary, {}},
      {"Q", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& v : values) ASSERT_EQ(StoreSetValue(k, v), StoreStatus::Ok) << v.name;
  uint32_t count = 0;
  ASSERT_EQ(StoreValueCount(k, &count), StoreStatus::Ok);
  EXPECT_EQ(count, values.size());
  // Enumeration by index must return values in the order they were set, with name, type and bytes
  // unchanged.
  for (uint32_t i = 0; i < count; ++i) {
    StoreValue got;
    ASSERT_EQ(StoreEnumValue(k, i, &got), StoreStatus::Ok);
    EXPECT_EQ(got.name, values[i].name);
    EXPECT_EQ(got.type, values[i].type);
    EXPECT_EQ(got.data, values[i].data);
  }
  StoreValue v;
  // Index count is one past the last value, so it must report NotFound.
  EXPECT_EQ(StoreEnumValue(k, count, &v), StoreStatus::NotFound);
  ASSERT_EQ(StoreQueryValue(k, "tlc_register_comm_timeout", &v), StoreStatus::Ok) << "names ignore case";
  uint32_t d = 0;
  EXPECT_TRUE(AsDword(v, &d));
  EXPECT_EQ(d, 500u);
  // Setting an existing name, matched without regard to case, replaces the value in place; the
  // count stays the same.
  ASSERT_EQ(StoreSetValue(k, MakeDword("TLC_REGISTER_COMM_TIMEOUT", 123)), StoreStatus::Ok);
  ASSERT_EQ(StoreValueCount(k, &count), StoreStatus::Ok);
  EXPECT_EQ(count, values.size()) << "overwriting keeps one value";
  // Deleting also matches the name without regard to case, so "BLOB" removes "Blob".
  ASSERT_EQ(StoreDeleteValue(k, "BLOB"), StoreStatus::Ok);
  EXPECT_EQ(StoreQueryValue(k, "Blob", &v), StoreStatus::NotFound);
}

// StoreReadDword returns the stored number only if the value exists, is kRegDword with exactly 4
// bytes, and lies in [min, max] with both ends included. Otherwise it returns the default.
// Example: 9 with range [10, 20] gives 7.
TEST(Store, ReadDwordFallsBackOnAnythingButAValueInRange) {
  vexa::test::ScopedConfigDir cfg;
  const char* key = "System\\Services\\Engine";
  // Here the key does not exist at all; it is created only on the next lines.
  EXPECT_EQ(StoreReadDword(RootKey::LocalMachine, key, "Mask", 7), 7u) << "no key";
  StoreKey k;
  ASSERT_EQ(StoreOpenKey(RootKey::LocalMachine, key, kKeyQueryValue | kKeySetValue, true, &k), StoreStatus::Ok);
  struct Case {
    StoreValue stored;
    uint32_t min, max, want;
  };
  const Case cases[] = {
      {MakeDword("Other", 5), 0, UINT32_MAX, 7},  // the value is missing
      {MakeDword("Mask", 0x20005), 0, UINT32_MAX, 0x20005},
      {MakeDword("Mask", 0), 0, UINT32_MAX, 0},  // zero is a value, not a missing one
      {MakeDword("Mask", 10), 10, 20, 10},       // both bounds belong to the range
      {MakeDword("Mask", 20), 10, 20, 20},
      {MakeDword("Mask", 9), 10, 20, 7},
      {MakeDword("Mask", 21), 10, 20, 7},
      {{"Mask", kRegSz, {'1', '2', 0}}, 0, UINT32_MAX, 7},
      {{"Mask", kRegDword, {1, 2}}, 0, UINT32_MAX, 7},  // a 32-bit type with the wrong length
      {{"Mask", kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}}, 0, UINT32_MAX, 7},
  };
  for (const Case& c : cases) {
    // Clears the previous case's "Mask", so the "Other" case really finds no "Mask". On the first
    // pass there is nothing to delete, and the result is ignored.
    StoreDeleteValue(k, "Mask");
    ASSERT_EQ(StoreSetValue(k, c.stored), StoreStatus::Ok);
    // The name is asked for in lower case, with default 7 and the case's bounds.
    EXPECT_EQ(StoreReadDword(RootKey::LocalMachine, key, "mask", 7, c.min, c.max), c.want)
        << c.stored.name << " type " << c.stored.type << " in [" << c.min << ", " << c.max << "]";
  }
  // The same key path under CurrentUser does not exist, so its own default of 3 comes back.
  EXPECT_EQ(StoreReadDword(RootKey::CurrentUser, key, "Mask", 3), 3u) << "roots are separate";
}

TEST(Store, AccessRightsOfTheOpenKeyAreEnforced) {
  vexa::test::ScopedConfigDir cfg;
  StoreKey k;
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, kKey, kKeyQueryValue, true, &k), StoreStatus::Ok);
  // The key was opened with query rights only, so writing through it is refused.
  EXPECT_EQ(StoreSetValue(k, MakeDword("x", 1)), StoreStatus::AccessDenied);
  StoreKey closed;
  // A default-constructed StoreKey was never opened and counts as an invalid argument.
  EXPECT_EQ(StoreSetValue(closed, MakeDword("x", 1)), StoreStatus::InvalidArgument);
}

TEST(Store, DeleteTreeRemovesSubKeys) {
  vexa::test::ScopedConfigDir cfg;
  StoreKey k;
  // This creates A, A\B and A\B\C; the next line adds AB as a sibling.
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, "A\\B\\C", kKeySetValue, true, &k), StoreStatus::Ok);
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, "AB", kKeySetValue, true, &k), StoreStatus::Ok);
  // Deleting the lower-case "a\b" removes A\B together with A\B\C. It leaves A and AB, so the
  // match is by path part and not by string prefix.
  ASSERT_EQ(StoreDeleteTree(RootKey::CurrentUser, "a\\b"), StoreStatus::Ok);
  EXPECT_TRUE(StoreKeyExists(RootKey::CurrentUser, "A"));
  EXPECT_FALSE(StoreKeyExists(RootKey::CurrentUser, "A\\B\\C"));
  EXPECT_TRUE(StoreKeyExists(RootKey::CurrentUser, "AB")) << "a sibling with a common prefix stays";
  EXPECT_EQ(StoreDeleteTree(RootKey::CurrentUser, "nothing"), StoreStatus::NotFound);
}

TEST(Store, DamagedFileIsKeptAsideAndReported) {
  // Each text breaks the file format in a different way. The last one has an explicit length of 17
  // so that the embedded NUL inside the section name stays in the std::string.
  const std::string damaged[] = {
      "[HKCU\\Software]\nname=4:f401\x01zz\n", "value-before-any-key=4:00000000\n",     "[HKXX\\Software]\n",
      "[HKCU\\Software]\nname=4:abc\n",        std::string("[HKCU\\Soft\0ware]\n", 17),
  };
  for (const std::string& text : damaged) {
    vexa::test::ScopedConfigDir cfg;
    { std::ofstream(StoreFile()) << text; }
    DebugCapture dbg;
    // The first access loads the file, reports it as damaged through debug output and then behaves
    // as an empty store.
    EXPECT_FALSE(StoreKeyExists(RootKey::CurrentUser, "Software"));
    EXPECT_NE(dbg.Text().find("damaged"), std::string::npos) << text;
    int aside = 0;
    // Exactly one copy named settings.store.corrupt-… must appear in the config directory,
    // identical to what was written.
    for (auto& e : fs::directory_iterator(cfg.path()))
      if (e.path().filename().string().find("settings.store.corrupt-") == 0) {
        ++aside;
        EXPECT_EQ(ReadFile(e.path()), text) << "the damaged copy is kept unchanged";
      }
    EXPECT_EQ(aside, 1);
    StoreKey k;
    EXPECT_EQ(StoreOpenKey(RootKey::CurrentUser, "Software", kKeySetValue, true, &k), StoreStatus::Ok)
        << "a fresh store works after the damaged one was moved aside";
  }
}

// A store path that is no regular file (a FIFO would block a reader forever, a link
// to /dev/zero would grow memory without end) is damaged: defaults apply, it is left
// where it is, and no write ever replaces it. An oversized regular file is set aside.
TEST(Store, OnlyABoundedRegularFileIsRead) {
  // Four ways the store path can be unusable: a FIFO, a symlink to /dev/zero, a directory, and a
  // regular file that is too large.
  enum Kind { kFifo, kDevice, kFolder, kOversized };
  for (Kind kind : {kFifo, kDevice, kFolder, kOversized}) {
    // The trace prints the enum value, so a failure shows which kind it came from.
    SCOPED_TRACE(kind);
    vexa::test::ScopedConfigDir cfg;
    const std::string file = StoreFile();
    switch (kind) {
      case kFifo:
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
      case kDevice:
        ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0);
        break;
      case kFolder:
        ASSERT_TRUE(fs::create_directory(file));
        break;
      case kOversized: {
        std::ofstream out(file);
        out << "[HKCU\\Software]\n";
        // Two loops write 80,000 well-formed values into one section, so only the file's size can
        // make it count as damaged.
        for (int i = 0; i < 40000; ++i) out << "v" << i << "=4:00000000\n";  // about 0.7 MB of values
        for (int i = 0; i < 40000; ++i) out << "w" << i << "=4:00000000\n";
        break;
      }
    }
    // The capture is created after the path is prepared, so it holds only the store's own
    // messages.
    DebugCapture dbg;
    EXPECT_FALSE(StoreKeyExists(RootKey::CurrentUser, "Software"));
    StoreKey k;
    StoreStatus opened = StoreOpenKey(RootKey::CurrentUser, kKey, kKeySetValue, true, &k);
    int aside = 0;
    for (auto& e : fs::directory_iterator(cfg.path()))
      if (e.path().filename().string().find("settings.store.corrupt-") == 0) ++aside;
    if (kind == kOversized) {
      EXPECT_NE(dbg.Text().find("damaged (larger than"), std::string::npos) << dbg.Text();
      EXPECT_EQ(aside, 1);
      EXPECT_EQ(opened, StoreStatus::Ok) << "a fresh store works after the oversized one was moved aside";
    } else {
      EXPECT_NE(dbg.Text().find("is not a regular file"), std::string::npos) << dbg.Text();
      EXPECT_EQ(aside, 0) << "only a regular file is moved aside";
      EXPECT_EQ(opened, StoreStatus::IoError) << "nothing replaces what is at the path";
      struct stat st {};
      // lstat examines the path itself: for the symlink this is the link, not /dev/zero.
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode)) << "still what it was";
    }
  }
}

TEST(Store, UnwritableLocationFailsCleanly) {
  vexa::test::ScopedConfigDir cfg;
  std::string blocker = cfg.path() + "/file";
  { std::ofstream(blocker) << "x"; }
  ::setenv("VEXA_CONFIG_DIR", (blocker + "/sub").c_str(), 1);  // a folder below a plain file cannot exist
  StoreKey k;
  EXPECT_EQ(StoreOpenKey(RootKey::CurrentUser, kKey, kKeySetValue, true, &k), StoreStatus::IoError);
  // The failed open must not leave a key behind that could later be found.
  EXPECT_FALSE(StoreKeyExists(RootKey::CurrentUser, kKey));
}

// Four forked children each write 25 distinct names into one key. Only if no process's write
// replaced another's file contents does the parent find all 100.
TEST(Store, ConcurrentProcessesLoseNoWrites) {
  vexa::test::ScopedConfigDir cfg;
  constexpr int kProcs = 4, kWrites = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StoreKey k;
      int bad = 0;
      // Children end with _exit, so the forked copy runs no atexit handlers or static destructors.
      // Exit code 2 means the open failed; 1 means at least one write failed.
      if (StoreOpenKey(RootKey::CurrentUser, kKey, kKeySetValue, true, &k) != StoreStatus::Ok) ::_exit(2);
      for (int i = 0; i < kWrites; ++i)
        if (StoreSetValue(k, MakeDword("p" + std::to_string(p) + "_" + std::to_string(i), static_cast<uint32_t>(i))) !=
            StoreStatus::Ok)
          ++bad;
      ::_exit(bad ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal also fails this check, because WIFEXITED is false for it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  StoreKey k;
  // The key is reopened read-only without create, so an absent key fails here rather than being
  // made empty.
  ASSERT_EQ(StoreOpenKey(RootKey::CurrentUser, kKey, kKeyQueryValue, false, &k), StoreStatus::Ok);
  uint32_t count = 0;
  ASSERT_EQ(StoreValueCount(k, &count), StoreStatus::Ok);
  EXPECT_EQ(count, static_cast<uint32_t>(kProcs * kWrites));
}
