// The adapter's own behaviour against a stand-in library that counts its calls:
// loading failures, error values and texts, handle checks, the open and close
// algorithms, stale handles, and the fixed export set.
#include "adapter.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vexa/genicam/exceptions.h"
#include "vexa/platform/debug.h"

namespace {

using vexa::test::Adapter;
using vexa::test::LoadAdapter;

struct FakeTLState {
  int calls;
  void* lastHandle;
  GC_ERROR devCloseResult;
  GC_ERROR tlCloseResult;
  int streamsClosed;
};

// The adapter's own refusals carry VEXASYSTEM_ERROR around a GenTL code, while results the library
// produced arrive unwrapped. The expected value in each check therefore tells which side answered.
constexpr GC_ERROR kInvalidHandle = VEXASYSTEM_ERROR(GC_ERR_INVALID_HANDLE);
constexpr GC_ERROR kInvalidFilename = VEXASYSTEM_ERROR(GC_ERR_INVALID_FILENAME);
constexpr GC_ERROR kNoData = VEXASYSTEM_ERROR(GC_ERR_NO_DATA);

class AdapterTest : public ::testing::Test {
 protected:
  // One adapter per process, loaded through LoadAdapter. tl and fake stay null until OpenFake
  // runs.
  const Adapter& a = LoadAdapter();
  TL_HANDLE tl = nullptr;
  FakeTLState* fake = nullptr;

  void SetUp() override { ASSERT_NE(a.module, nullptr) << a.loadError; }

  // Opens the stand-in library through the adapter and finds its state.
  void OpenFake() {
    ASSERT_EQ(a.TLOpen(FAKE_TL_PATH, nullptr, &tl), GC_ERR_SUCCESS);
    ASSERT_NE(tl, nullptr);
    // RTLD_NOLOAD succeeds only for a library already loaded, so it proves the adapter holds it.
    // The dlclose drops just the reference this line took.
    void* lib = ::dlopen(FAKE_TL_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << "the adapter keeps the library loaded while it is open";
    fake = static_cast<FakeTLState*>(::dlsym(lib, "fake_tl_state"));
    ::dlclose(lib);
    ASSERT_NE(fake, nullptr);
  }

  // Two devices on the stand-in library, and a stream on the first.
  void OpenTwoDevices(DEV_HANDLE* first, DEV_HANDLE* second, DS_HANDLE* stream) {
    // A fatal assertion here ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    OpenFake();
    ASSERT_EQ(a.TLOpenDevice(tl, "if", "d1", first), GC_ERR_SUCCESS);
    ASSERT_EQ(a.TLOpenDevice(tl, "if", "d2", second), GC_ERR_SUCCESS);
    ASSERT_EQ(a.DevCreateDataStream(*first, 0, stream), GC_ERR_SUCCESS);
  }

  void TearDown() override {
    if (tl) {
      // The result is reset first, so a test that left a failing TLClose configured still closes
      // and unloads the library.
      fake->tlCloseResult = 0;
      EXPECT_EQ(a.TLClose(tl), GC_ERR_SUCCESS);
    }
  }
};

TEST_F(AdapterTest, FilesThatCannotBeLoadedAreReturnedAsInvalidFilename) {
  std::string text = "/tmp/vexasystem-not-a-library-" + std::to_string(::getpid()) + ".so";
  std::ofstream(text) << std::string(40, 'x') << " this is no shared object, though long enough to be looked at\n";
  vexa::platform::DebugCapture debug;
  // Covers a missing file, a text file, an empty name and null. Each gives the wrapped
  // invalid-filename value, and TLOpen writes null over the handle preset to 1.
  for (const char* name : {"/nonexistent/libnothing.so", text.c_str(), "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "(null)");
    TL_HANDLE h = reinterpret_cast<TL_HANDLE>(1);
    EXPECT_EQ(a.TLOpen(name, nullptr, &h), kInvalidFilename);
    EXPECT_EQ(h, nullptr);
    vexa::legacy::TL_INFO_RECORD rec{};
    uint32_t size = sizeof rec;
    EXPECT_EQ(a.TLInfo(name, &rec, &size), kInvalidFilename);
  }
  // The loader's own words reach the debug output.
  EXPECT_NE(debug.Text().find("VexaSystem: /nonexistent/libnothing.so"), std::string::npos) << debug.Text();
  // The loader's own message for the text file, as dlerror gives it.
  EXPECT_NE(debug.Text().find("invalid ELF header"), std::string::npos) << debug.Text();
  std::remove(text.c_str());
}

TEST_F(AdapterTest, BareNamesAreNotLookedUpInTheCurrentFolder) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vexasystem-cwd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(FAKE_TL_PATH, dir / "libvexasystem-cwd-copy.so", fs::copy_options::overwrite_existing);
  fs::path old = fs::current_path();
  fs::current_path(dir);
  TL_HANDLE h = nullptr;
  GC_ERROR bare = a.TLOpen("libvexasystem-cwd-copy.so", nullptr, &h);
  GC_ERROR relative = a.TLOpen("./libvexasystem-cwd-copy.so", nullptr, &h);
  // The old folder is restored before any check, so the process never stays in the folder removed
  // below.
  fs::current_path(old);
  EXPECT_EQ(bare, kInvalidFilename);
  EXPECT_EQ(relative, GC_ERR_SUCCESS) << "a name with a slash is a path";
  if (relative == GC_ERR_SUCCESS) {
    EXPECT_EQ(a.TLClose(h), GC_ERR_SUCCESS);
  }
  fs::remove_all(dir);
}

TEST_F(AdapterTest, MissingFunctionsRaiseRuntimeExceptions) {
  TL_HANDLE h = reinterpret_cast<TL_HANDLE>(1);
  try {
    // The library lacks DevSetCallback, so TLOpen throws instead of returning a code; the check
    // after the catch shows the handle was still set to null.
    a.TLOpen(FAKE_TL_NOCALLBACK_PATH, nullptr, &h);
    ADD_FAILURE() << "no exception";
  } catch (const vexa::genicam::GenericException& e) {
    EXPECT_STREQ(e.GetType(), "RuntimeException");
    EXPECT_STREQ(e.GetDescription(), "Unable to resolve DevSetCallback");
    EXPECT_NE(std::string(e.GetSourceFileName()).find("CTL.cpp"), std::string::npos);
    EXPECT_GT(e.GetSourceLine(), 0u);
  }
  EXPECT_EQ(h, nullptr);
  // The library's information call still works on its own.
  vexa::legacy::TL_INFO_RECORD rec{};
  uint32_t size = sizeof rec;
  EXPECT_EQ(a.TLInfo(FAKE_TL_NOCALLBACK_PATH, &rec, &size), GC_ERR_SUCCESS);
  EXPECT_STREQ(rec.model, "FakeTL");
}

TEST_F(AdapterTest, LibrariesWithoutTLInfoOfTheirOwnGiveNoData) {
  // The second library defines nothing of the interface but depends on the stand-in:
  // a dependency's functions of the same names are not the library's.
  for (const char* path : {VEXA_PLATFORM_PATH, FAKE_TL_DEPENDENT_PATH}) {
    // Neither library defines TLInfo of its own, so both calls give the wrapped no-data value, and
    // TLOpen still nulls the handle.
    SCOPED_TRACE(path);
    vexa::legacy::TL_INFO_RECORD rec{};
    uint32_t size = sizeof rec;
    EXPECT_EQ(a.TLInfo(path, &rec, &size), kNoData);
    TL_HANDLE h = reinterpret_cast<TL_HANDLE>(1);
    EXPECT_EQ(a.TLOpen(path, nullptr, &h), kNoData);
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(AdapterTest, TLInfoPassesTheLibrarysResultOn) {
  vexa::legacy::TL_INFO_RECORD rec{};
  uint32_t size = sizeof rec;
  EXPECT_EQ(a.TLInfo(FAKE_TL_PATH, &rec, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(rec.size, 776u);
  // The record is one byte short. The plain GC_ERR_INVALID_PARAMETER is the library's own answer,
  // passed on.
  size = sizeof rec - 1;
  EXPECT_EQ(a.TLInfo(FAKE_TL_PATH, &rec, &size), GC_ERR_INVALID_PARAMETER) << "an unfilled record is no success";
}

TEST_F(AdapterTest, ErrorTexts) {
  struct Case {
    GC_ERROR value;
    GC_ERROR result;
    const char* text;
  };
  // Values with no text give the wrapped no-data value and set the text pointer to null, replacing
  // the preset "unchanged".
  const Case cases[] = {
      {-2, GC_ERR_SUCCESS, "Invalid Handle"},
      {kInvalidHandle, GC_ERR_SUCCESS, "Invalid Handle"},
      {0, GC_ERR_SUCCESS, "Success"},
      {-1, GC_ERR_SUCCESS, "Invalid buffer size"},
      {VEXASYSTEM_ERROR(-6), GC_ERR_SUCCESS, "General Error"},
      {-7, kNoData, nullptr},
      {5, kNoData, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const char* text = "unchanged";
    EXPECT_EQ(a.GCGetErrorText(nullptr, c.value, &text), c.result);
    if (c.text) {
      EXPECT_STREQ(text, c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
  // A value of the library's own (bit 29) needs its transport layer.
  const char* text = nullptr;
  // Without a transport layer there is no library to ask, so a value of the library's own with a
  // null handle is refused as an invalid handle. With tl, the adapter forwards it as exactly one
  // library call.
  EXPECT_EQ(a.GCGetErrorText(nullptr, 0x20000007, &text), kInvalidHandle);
  OpenFake();
  int before = fake->calls;
  EXPECT_EQ(a.GCGetErrorText(tl, 0x20000007, &text), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "text of the library");
  EXPECT_EQ(fake->calls, before + 1);
}

// Calls every export that takes a handle object with `h`.
std::vector<std::pair<const char*, std::function<GC_ERROR()>>> HandleCalls(const Adapter& a, void* h) {
  // Each lambda copies these locals and holds the adapter by reference, so the calls stay usable
  // after this function returns. Lambdas that write through the copies are mutable, and the out
  // pointers then point into each lambda's own copies.
  uint64_t size64 = 4;
  uint32_t size = 4, n = 0;
  char buf[1024] = {};
  void* out = nullptr;
  const char* text = nullptr;
  _OldGenTL::ACQ_INFO info{};
  _OldGenTL::BUF_INFO binfo{};
  return {
      {"GCReadData", [=, &a]() mutable { return a.GCReadData(h, 0, 0, buf, &size64); }},
      {"GCWriteData", [=, &a]() mutable { return a.GCWriteData(h, 0, 0, buf, &size64); }},
      {"TLClose", [=, &a] { return a.TLClose(h); }},
      {"TLSetCallback", [=, &a] { return a.TLSetCallback(h, nullptr, nullptr); }},
      {"TLRemoveCallback", [=, &a] { return a.TLRemoveCallback(h, nullptr); }},
      {"TLGetXml", [=, &a]() mutable { return a.TLGetXml(h, buf, &size); }},
      {"TLGetNumInterfaces", [=, &a]() mutable { return a.TLGetNumInterfaces(h, &n); }},
      {"TLGetInterfaceName", [=, &a]() mutable { return a.TLGetInterfaceName(h, 0, buf, sizeof buf); }},
      {"TLUpdateInterfaceList", [=, &a] { return a.TLUpdateInterfaceList(h, nullptr); }},
      {"TLGetNumDevices", [=, &a]() mutable { return a.TLGetNumDevices(h, "x", &n); }},
      {"TLGetDeviceName", [=, &a]() mutable { return a.TLGetDeviceName(h, "x", 0, buf, sizeof buf); }},
      {"TLUpdateDeviceList", [=, &a] { return a.TLUpdateDeviceList(h, "x", nullptr); }},
      {"TLOpenDevice", [=, &a]() mutable { return a.TLOpenDevice(h, "x", "y", &out); }},
      {"DevGetXml", [=, &a]() mutable { return a.DevGetXml(h, buf, &size); }},
      {"DevGetNumDataStreams", [=, &a]() mutable { return a.DevGetNumDataStreams(h, &n); }},
      {"DevCreateDataStream", [=, &a]() mutable { return a.DevCreateDataStream(h, 0, &out); }},
      {"DevGetInfo", [=, &a]() mutable { return a.DevGetInfo(h, buf, nullptr); }},
      {"DevClose", [=, &a] { return a.DevClose(h); }},
      {"DevSetCallback", [=, &a] { return a.DevSetCallback(h, EVENT_TYPE_DEVICE, nullptr, nullptr); }},
      {"DevRemoveCallback", [=, &a] { return a.DevRemoveCallback(h, EVENT_TYPE_DEVICE); }},
      {"DSAnnounceBuffer", [=, &a]() mutable { return a.DSAnnounceBuffer(h, buf, 4, nullptr, &out); }},
      {"DSRevokeBuffer", [=, &a]() mutable { return a.DSRevokeBuffer(h, buf, &out, &out); }},
      {"DSQueueBuffer", [=, &a]() mutable { return a.DSQueueBuffer(h, buf); }},
      {"DSAllocAndAnnounceBuffer", [=, &a]() mutable { return a.DSAllocAndAnnounceBuffer(h, 4, nullptr, &out, &out); }},
      {"DSFlushQueue", [=, &a] { return a.DSFlushQueue(h, 0); }},
      {"DSStartAcquisition", [=, &a] { return a.DSStartAcquisition(h, 0, 1); }},
      {"DSWaitForBuffer", [=, &a]() mutable { return a.DSWaitForBuffer(h, 0, 0, &info, &out); }},
      {"DSStopAcquisition", [=, &a] { return a.DSStopAcquisition(h, 0); }},
      {"DSGetStatus", [=, &a]() mutable { return a.DSGetStatus(h, 0, buf, &size); }},
      {"DSGetBufferID", [=, &a]() mutable { return a.DSGetBufferID(h, 0, &out); }},
      {"DSGetBufferInfo", [=, &a]() mutable { return a.DSGetBufferInfo(h, buf, &binfo, &size); }},
      {"DSClose", [=, &a] { return a.DSClose(h); }},
      {"DevQueryCustomFeature", [=, &a]() mutable { return a.DevQueryCustomFeature(h, buf, 18, buf, &size); }},
      {"GCGetErrorText", [=, &a]() mutable { return a.GCGetErrorText(h, 0x20000001, &text); }},
  };
}

TEST_F(AdapterTest, NullStaleAndForeignHandlesNeverReachTheLibrary) {
  DEV_HANDLE dev = nullptr, closedDev = nullptr;
  DS_HANDLE ds = nullptr;
  // The first device is closed at once, taking its stream with it. That leaves closedDev and ds
  // stale while dev stays open.
  ASSERT_NO_FATAL_FAILURE(OpenTwoDevices(&closedDev, &dev, &ds));
  ASSERT_EQ(a.DevClose(closedDev), GC_ERR_SUCCESS);
  int local = 0;
  // The unchanged call count shows that each refusal happened in the adapter and no call reached
  // the library.
  const int before = fake->calls;
  // The stream went with its device; a pointer that is no handle at all is refused too.
  for (void* h : {static_cast<void*>(nullptr), closedDev, ds, static_cast<void*>(&local)}) {
    for (auto& [name, call] : HandleCalls(a, h)) EXPECT_EQ(call(), kInvalidHandle) << name << " with " << h;
  }
  EXPECT_EQ(fake->calls, before);
  // Handles of the wrong kind: a device is no transport layer and no stream.
  EXPECT_EQ(a.TLGetNumInterfaces(dev, nullptr), kInvalidHandle);
  EXPECT_EQ(a.DSStartAcquisition(dev, 0, 1), kInvalidHandle);
  EXPECT_EQ(a.DevGetInfo(tl, nullptr, nullptr), kInvalidHandle);
  EXPECT_EQ(fake->calls, before);
}

TEST_F(AdapterTest, ForwardingPassesTheLibrarysHandles) {
  OpenFake();
  DEV_HANDLE dev = nullptr;
  // The adapter hands out handles of its own. The library's handles are seen only through
  // lastHandle, and each forwarded call is checked to carry the library's handle matching the
  // adapter's one.
  DS_HANDLE ds = nullptr;
  ASSERT_EQ(a.TLOpenDevice(tl, "if", "dev", &dev), GC_ERR_SUCCESS);
  ASSERT_EQ(a.DevCreateDataStream(dev, 0, &ds), GC_ERR_SUCCESS);
  void* libDev = fake->lastHandle;  // the library saw its own device handle
  EXPECT_NE(libDev, dev);
  uint32_t n = 0;
  EXPECT_EQ(a.DevGetNumDataStreams(dev, &n), GC_ERR_SUCCESS);
  EXPECT_EQ(fake->lastHandle, libDev);
  EXPECT_EQ(a.DSStartAcquisition(ds, 0, 1), GC_ERR_SUCCESS);
  void* libStream = fake->lastHandle;
  EXPECT_NE(libStream, ds);
  EXPECT_NE(libStream, libDev);
  EXPECT_EQ(a.DevSetCallback(ds, EVENT_TYPE_NEW_BUFFER, nullptr, nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(fake->lastHandle, libStream) << "a callback's source may be a stream";
  uint32_t count = 0;
  EXPECT_EQ(a.TLGetNumInterfaces(tl, &count), GC_ERR_SUCCESS);
  void* libTL = fake->lastHandle;
  uint64_t size = 4;
  uint32_t word = 0;
  EXPECT_EQ(a.GCReadData(tl, 0, 0, &word, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(fake->lastHandle, libTL) << "the transport layer's port is the library's transport-layer handle";
}

TEST_F(AdapterTest, CloseAlgorithms) {
  DEV_HANDLE d1 = nullptr, d2 = nullptr;
  DS_HANDLE s1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenTwoDevices(&d1, &d2, &s1));

  // DSClose calls the library and takes the stream from its device; twice is a stale handle.
  int closed = fake->streamsClosed;
  // Closing a stream calls the library once. After that the handle is stale, and a device handle
  // given to DSClose is refused too.
  EXPECT_EQ(a.DSClose(s1), GC_ERR_SUCCESS);
  EXPECT_EQ(fake->streamsClosed, closed + 1);
  EXPECT_EQ(a.DSClose(s1), kInvalidHandle);
  // A stream handle given for a device, and a device for a stream.
  EXPECT_EQ(a.DSClose(d2), kInvalidHandle);

  // A device the library fails to close stays open and usable.
  fake->devCloseResult = GC_ERR_ACCESS_DENIED;
  // The library's refusal is passed on unwrapped. The device stays usable until a close succeeds,
  // after which its handle is stale.
  EXPECT_EQ(a.DevClose(d1), GC_ERR_ACCESS_DENIED);
  uint32_t n = 0;
  EXPECT_EQ(a.DevGetNumDataStreams(d1, &n), GC_ERR_SUCCESS);
  fake->devCloseResult = GC_ERR_SUCCESS;
  EXPECT_EQ(a.DevClose(d1), GC_ERR_SUCCESS);
  EXPECT_EQ(a.DevClose(d1), kInvalidHandle);

  // A failing TLClose leaves everything open; a good one ends the devices' handles too.
  fake->tlCloseResult = GC_ERR_ERROR;
  // A failing TLClose keeps d2 working. A successful one ends d2 and tl together and unloads the
  // library, and tl is nulled so TearDown does not close it again.
  EXPECT_EQ(a.TLClose(tl), GC_ERR_ERROR);
  EXPECT_EQ(a.DevGetNumDataStreams(d2, &n), GC_ERR_SUCCESS);
  fake->tlCloseResult = GC_ERR_SUCCESS;
  EXPECT_EQ(a.TLClose(tl), GC_ERR_SUCCESS);
  EXPECT_EQ(a.DevGetNumDataStreams(d2, &n), kInvalidHandle);
  EXPECT_EQ(a.TLClose(tl), kInvalidHandle);
  tl = nullptr;
  EXPECT_EQ(::dlopen(FAKE_TL_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "TLClose unloads the library";
}

TEST_F(AdapterTest, OutPointersAreChecked) {
  OpenFake();
  const int before = fake->calls;
  // Null out pointers are refused with the wrapped invalid-parameter value before anything is
  // opened in the library.
  EXPECT_EQ(a.TLOpen(FAKE_TL_PATH, nullptr, nullptr), VEXASYSTEM_ERROR(GC_ERR_INVALID_PARAMETER));
  EXPECT_EQ(a.TLOpenDevice(tl, "if", "d", nullptr), VEXASYSTEM_ERROR(GC_ERR_INVALID_PARAMETER));
  EXPECT_EQ(fake->calls, before) << "nothing opened that could not be handed out";
}

// The defined dynamic functions of a shared object, read from its ELF symbol table.
std::set<std::string> DynamicFunctions(const char* path) {
  // Maps the file read-only and walks its section headers as 64-bit ELF. For the dynamic symbol
  // table, it takes the string table named by sh_link and keeps symbols that are defined, of
  // function type and not local. A file that cannot be opened or mapped gives an empty set.
  std::set<std::string> names;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  struct stat st {};
  ::fstat(fd, &st);
  auto* base = static_cast<const uint8_t*>(::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0));
  ::close(fd);
  if (base == MAP_FAILED) return names;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
    const char* strtab = reinterpret_cast<const char*>(base + sh[sh[i].sh_link].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k)
      if (syms[k].st_shndx != SHN_UNDEF && ELF64_ST_TYPE(syms[k].st_info) == STT_FUNC &&
          ELF64_ST_BIND(syms[k].st_info) != STB_LOCAL)
        names.insert(strtab + syms[k].st_name);
  }
  ::munmap(const_cast<uint8_t*>(base), st.st_size);
  return names;
}

TEST(AdapterExports, TheOrdinalTableIsTheExportSet) {
  const Adapter& a = LoadAdapter();
  ASSERT_NE(a.module, nullptr) << a.loadError;
  uint32_t count = 0;
  // The table has 36 entries with strictly rising ordinals, each resolving to the address dlsym
  // finds for its name. Ordinal 704 and the entry ordinal give null.
  const VexaSystemExport* table = a.GetExports(&count);
  ASSERT_EQ(count, 36u);
  // The set starts with the two table functions. Together with the table's names, it must equal
  // the library's defined dynamic functions exactly.
  std::set<std::string> names = {"VexaSystemGetExports", "VexaSystemGetProcByOrdinal"};
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(table[i].name);
    if (i > 0) {
      EXPECT_LT(table[i - 1].ordinal, table[i].ordinal);
    }
    EXPECT_EQ(a.GetProcByOrdinal(table[i].ordinal), ::dlsym(a.module, table[i].name));
    names.insert(table[i].name);
  }
  EXPECT_EQ(a.GetProcByOrdinal(704), nullptr);
  EXPECT_EQ(a.GetProcByOrdinal(VEXASYSTEM_ENTRY_ORDINAL), nullptr);
  EXPECT_EQ(a.GetProcByOrdinal(300), ::dlsym(a.module, "GCReadData"));
  EXPECT_EQ(a.GetProcByOrdinal(800), ::dlsym(a.module, "DevQueryCustomFeature"));
  // Every loader-resolved name is exported, and nothing else is.
  for (const char* n : vexa::legacy::kFunctionNames) EXPECT_EQ(names.count(n), 1u) << n;
  EXPECT_EQ(DynamicFunctions(VEXASYSTEM_PATH), names);
  std::set<std::string> legacy(std::begin(vexa::legacy::kFunctionNames), std::end(vexa::legacy::kFunctionNames));
  // The legacy library must export exactly the loader-resolved names and nothing more.
  EXPECT_EQ(DynamicFunctions(VEXALEGACY_PATH), legacy);
}

}  // namespace
