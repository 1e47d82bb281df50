// vexa-tool against cameras that misbehave and users who make mistakes: what it
// reports, with which exit code, and what it leaves behind (output paths, the
// settings store, the camera's privilege).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "image_file.h"
#include "json_reader.h"
#include "tool_fixture.h"
#include "vexa/genicam/node_map.h"

namespace {

using namespace vexa::tooltest;
using vexatool::kExitBusy;
using vexatool::kExitFailure;
using vexatool::kExitIncomplete;
using vexatool::kExitInterrupted;
using vexatool::kExitNoAnswer;
using vexatool::kExitTimeout;
using vexatool::kExitUsage;

constexpr uint16_t kReadRegCmd = 0x0080, kReadMemCmd = 0x0084;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> ToolArgs(SimCamera& sim, std::vector<std::string> command) {
  std::vector<std::string> a = {VEXA_TOOL_PATH};
  for (auto& s : sim.Args(std::move(command))) a.push_back(s);
  return a;
}

// Waits for `done` with a generous bound (the machine may be busy).
template <class F>
bool WaitFor(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- the exit codes of the help, each produced below or in the other suites ----

TEST(ToolExitCodes, TheHelpListsExactlyTheCodesTheToolUses) {
  const std::string help = vexatool::MainUsage();
  std::set<int> listed;
  const std::regex line("\n  ([0-9]+) +[a-z]");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), line); it != std::sregex_iterator(); ++it)
    listed.insert(std::stoi((*it)[1]));
  // 0 and 2 to 4: tool_sim_test and tool_process_test; 1, 5 to 7 and 130: here.
  const std::set<int> used = {vexatool::kExitOk, kExitFailure,    kExitUsage,    vexatool::kExitNotFound, kExitBusy,
                              kExitTimeout,      kExitIncomplete, kExitNoAnswer, kExitInterrupted};
  EXPECT_EQ(listed, used) << help;
}

// ---- what a refused or unanswered command is called (exit 4 for access denied only) ----

TEST(ToolFailures, EachFailedReadIsReportedAsWhatHappened) {
  struct Case {
    const char* what;
    vexa::sim::GvcpFault fault;
    int code;
    const char* message;
  };
  vexa::sim::GvcpFault silent;
  silent.command = kReadRegCmd;
  silent.drop = true;
  vexa::sim::GvcpFault badAddress;
  badAddress.command = kReadRegCmd;
  badAddress.status = 0x8003;
  vexa::sim::GvcpFault busy;
  busy.command = kReadRegCmd;
  busy.status = 0x8007;
  const Case cases[] = {
      {"a silent camera", silent, kExitTimeout, "did not answer in time"},
      // The library may carry a register refusal as the generic status 0x8FFF: the tool names what it gets.
      {"a refusal", badAddress, kExitFailure, "refused with status 0x8"},
      {"a busy camera", busy, kExitFailure, "refused with status 0x8"},
  };
  int n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimCamera sim(SmallCamera(n++));
    ASSERT_TRUE(sim.Started()) << sim.Error();
    sim.Cam().SetGvcpFault(c.fault);
    Result r = RunTool(sim.Args({"read", "a000"}));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_FALSE(Has(r.err, "exclusive access")) << r.err;
  }
}

// Every path that fails with 1: here, an output that is a folder.
TEST(ToolFailures, AnOutputThatIsAFolderIsRefused) {
  TempDir dir;
  SimCamera sim(SmallCamera(30));
  ASSERT_TRUE(sim.Started()) << sim.Error();
  Result r = RunTool(sim.Args({"xml", "--output", dir.path()}));
  EXPECT_EQ(r.code, kExitFailure) << r.err;
  EXPECT_TRUE(Has(r.err, "cannot write " + dir.path() + ": it is a folder")) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

// ---- acquire: 0 only with every image complete ----

TEST(ToolAcquireResult, LostPacketsThatStayLostFailWithIncomplete) {
  auto config = SmallCamera(31);
  config.stream_faults.drop = {{vexa::sim::kAnyBlock, 2}};  // payload packet 2 of every image
  config.stream_faults.drop_resends = true;                 // and no resend brings it
  SimCamera sim(config);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  Result r = RunTool(sim.Args({"acquire", "--count", "3"}));
  EXPECT_EQ(r.code, kExitIncomplete) << r.err;
  EXPECT_TRUE(Has(r.err, "3 of 3 images incomplete")) << r.err;
  EXPECT_TRUE(Has(r.out, "incomplete frames   3")) << "the statistics come first: " << r.out;

  Result j = RunTool(sim.Args({"--json", "acquire", "--count", "2"}));
  EXPECT_EQ(j.code, kExitIncomplete) << j.err;
  auto doc = JsonReader::Parse(j.out);
  ASSERT_TRUE(doc) << "one JSON document, with the error in it: " << j.out;
  EXPECT_EQ((*doc)["incomplete"].number, 2);
  EXPECT_EQ((*doc)["exit_code"].number, kExitIncomplete);
  EXPECT_FALSE(sim.Cam().Acquiring());
}

// A camera that vanishes mid-acquisition stopped answering; it is not a stream problem.
TEST(ToolAcquireResult, ACameraThatVanishesStoppedAnswering) {
  TempDir dir;
  auto config = SmallCamera(32);
  config.fps = 20;
  SimCamera sim(config);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  Child tool(ToolArgs(sim, {"acquire", "--count", "100000", "--timeout", "3000"}), dir, "tool");
  ASSERT_TRUE(tool.Started());
  ASSERT_TRUE(WaitFor([&] { return sim.Cam().Counters().frames >= 3; })) << tool.Err();
  vexa::sim::GvcpFault gone;
  gone.drop = true;  // no answer to anything
  sim.Cam().SetGvcpFault(gone);
  sim.Cam().StopAcquisition();
  ASSERT_TRUE(tool.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(tool.Code(), kExitNoAnswer) << tool.Err();
  EXPECT_TRUE(Has(tool.Err(), "stopped answering")) << tool.Err();
  EXPECT_FALSE(Has(tool.Err(), "stream to this host")) << tool.Err();
}

// ---- signals: every command ends on SIGINT/SIGTERM with 130, the camera released ----

TEST(ToolSignals, ACommandWaitingOnASilentCameraEndsOnSignal) {
  TempDir dir;
  SimCamera sim(SmallCamera(33));
  ASSERT_TRUE(sim.Started()) << sim.Error();
  vexa::sim::GvcpFault silent;
  silent.command = kReadMemCmd;
  silent.drop = true;
  sim.Cam().SetGvcpFault(silent);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const uint64_t before = sim.Cam().Counters().readmem;
    Child tool(ToolArgs(sim, {"xml"}), dir, "tool" + std::to_string(sig));
    ASSERT_TRUE(tool.Started());
    // The tool is in its memory read, which the camera leaves unanswered.
    ASSERT_TRUE(WaitFor([&] { return sim.Cam().Counters().readmem > before; })) << tool.Err();
    ::kill(tool.Pid(), sig);
    ASSERT_TRUE(tool.Wait(std::chrono::seconds(60)));
    EXPECT_FALSE(tool.Signalled()) << "the tool handles the signal itself";
    EXPECT_EQ(tool.Code(), kExitInterrupted) << tool.Err();
    EXPECT_TRUE(Has(tool.Err(), "vexa-tool: interrupted")) << tool.Err();
  }
}

// ---- camera strings reach the terminal escaped ----

TEST(ToolHostileNames, EscapeSequencesAndNewlinesInNamesArePrintedEscaped) {
  auto config = SmallCamera(34);
  config.manufacturer = "Evil\x1b]0;title\x07\x1b[31m";
  config.device_version = "1.0\nvexa-tool: forged line";
  SimCamera sim(config);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  Result r = RunTool(sim.Args({"list"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_TRUE(Has(r.out, "Evil\\x1b]0;title\\x07\\x1b[31m::vexa-sim")) << r.out;
  EXPECT_TRUE(Has(r.out, "version 1.0\\x0avexa-tool: forged line")) << r.out;
  EXPECT_FALSE(Has(r.out, "\nvexa-tool: forged")) << r.out;

  Result info = RunTool(sim.Args({"info"}));
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_EQ(info.out.find('\x1b'), std::string::npos) << info.out;
  // JSON keeps the exact name (escaped the JSON way).
  Result j = RunTool(sim.Args({"--json", "list"}));
  auto doc = JsonReader::Parse(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_EQ((*doc)["interfaces"][0]["devices"][0]["vendor"].text, config.manufacturer);
  // An error message that names the camera is escaped too.
  vexa::sim::GvcpFault silent;
  silent.command = kReadRegCmd;
  silent.drop = true;
  sim.Cam().SetGvcpFault(silent);
  Result err = RunTool(sim.Args({"read", "a000"}));
  EXPECT_NE(err.code, 0);
  EXPECT_EQ(err.err.find('\x1b'), std::string::npos) << err.err;
  EXPECT_TRUE(Has(err.err, "Evil\\x1b")) << err.err;
}

// ---- output paths ----

class ToolOutputPaths : public ::testing::Test {
 protected:
  static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
  // Files in the folder other than the ones named: temporary files left behind.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.insert(e.path().filename());
    return names;
  }
  TempDir dir_;
};

TEST_F(ToolOutputPaths, NewAndRegularFilesAreReplacedWhole) {
  const std::string path = dir_ / "cam.xml";
  vexatool::WriteFile(path, Bytes("first"));
  EXPECT_EQ(ReadFile(path), "first");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  vexatool::WriteFile(path, Bytes("second, longer"));
  EXPECT_EQ(ReadFile(path), "second, longer");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, never half-written in place";
  EXPECT_EQ(Names(), (std::set<std::string>{"cam.xml"})) << "no temporary file is left";
}

TEST_F(ToolOutputPaths, WhatIsNotARegularFileStaysWhatItIs) {
  // A link to a regular file: the link stays, the file gets the bytes.
  const std::string target = dir_ / "target", link = dir_ / "link";
  vexatool::WriteFile(target, Bytes("old old old"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  vexatool::WriteFile(link, Bytes("new"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "new");

  // A FIFO with a reader gets the bytes; without one the write is refused, not a hang.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(vexatool::WriteFile(fifo, Bytes("nobody")), vexatool::ToolError);
  std::string got;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char b[64];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
  });
  bool written = false;
  for (int i = 0; i < 1000 && !written; ++i) {  // until the reader has opened its end
    try {
      vexatool::WriteFile(fifo, Bytes("through the fifo"));
      written = true;
    } catch (const vexatool::ToolError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(got, "through the fifo");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link to nothing and a folder are refused.
  const std::string dangling = dir_ / "dangling";
  ASSERT_EQ(::symlink((dir_ / "nothing").c_str(), dangling.c_str()), 0);
  EXPECT_THROW(vexatool::WriteFile(dangling, Bytes("x")), vexatool::ToolError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nothing"));
  EXPECT_THROW(vexatool::WriteFile(dir_.path(), Bytes("x")), vexatool::ToolError);
  EXPECT_EQ(Names(), (std::set<std::string>{"target", "link", "fifo", "dangling"}));
}

TEST(ToolOutputDevice, XmlToDevNullLeavesTheDevice) {
  SimCamera sim(SmallCamera(35));
  ASSERT_TRUE(sim.Started()) << sim.Error();
  struct stat before {};
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  ASSERT_TRUE(S_ISCHR(before.st_mode));
  Result r = RunTool(sim.Args({"xml", "--output", "/dev/null"}));
  EXPECT_EQ(r.code, 0) << r.err;
  // acquire writes into a folder: /dev/null is refused and left alone.
  Result a = RunTool(sim.Args({"acquire", "--count", "1", "--output", "/dev/null"}));
  EXPECT_EQ(a.code, kExitFailure) << a.err;
  EXPECT_TRUE(Has(a.err, "--output /dev/null is not a folder")) << a.err;
  struct stat after {};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode)) << "/dev/null is still a device";
  EXPECT_EQ(before.st_rdev, after.st_rdev);
  EXPECT_FALSE(std::filesystem::exists("/dev/null.part"));
}

// ---- a deeply nested description ----

TEST(ToolHostileDescription, SixtyThousandNestedElementsAreWalkedWithoutRecursion) {
  constexpr int kDepth = 60000;
  std::string xml = "<RegisterDescription>";
  for (int i = 0; i < kDepth; ++i) xml += "<Group>";
  xml += "<IntReg Name=\"Deep\"><Address>0x20</Address><Length>4</Length><pPort>Device</pPort></IntReg>";
  for (int i = 0; i < kDepth; ++i) xml += "</Group>";
  xml += "<Integer Name=\"Width\"><pValue>Deep</pValue></Integer><Port Name=\"Device\"/></RegisterDescription>";
  vexa::genicam::CNodeMapRef map;
  map.LoadXMLFromString(xml);
  ASSERT_NE(map.GetNode("Deep"), nullptr) << "the node at the bottom is found";
  EXPECT_EQ(map.GetNode("Deep")->AsRegister()->GetAddress(), 0x20);
}

// ---- settings ----

TEST(ToolSettings, ListSetAndKeepTheTransportLayersRegisters) {
  vexa::test::ScopedConfigDir config;
  Result list = RunTool({"settings"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(Has(list.out, "TLC_REGISTER_NUM_OF_RETRIES")) << list.out;
  EXPECT_TRUE(Has(list.out, "TLC_REGISTER_MTU_CHECK_ENABLED")) << list.out;
  EXPECT_TRUE(Has(list.out, "TLC_REGISTER_DRIVER_TYPE_INUSE")) << list.out;

  Result set = RunTool({"settings", "NUM_OF_RETRIES", "5"});
  ASSERT_EQ(set.code, 0) << set.err;
  // A later program sees it: the library kept it in the store.
  Result j = RunTool({"--json", "settings"});
  ASSERT_EQ(j.code, 0) << j.err;
  auto doc = JsonReader::Parse(j.out);
  ASSERT_TRUE(doc) << j.out;
  bool seen = false;
  for (const auto& s : (*doc)["settings"].items) {
    if (s["name"].text != "TLC_REGISTER_NUM_OF_RETRIES") continue;
    seen = true;
    EXPECT_EQ(s["value"].number, 5);
  }
  EXPECT_TRUE(seen) << j.out;

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{"settings", "DRIVER_TYPE_INUSE", "4"}, kExitUsage, "is read-only"},
      {{"settings", "NUM_OF_RETRIES", "lots"}, kExitUsage, "invalid value 'lots'"},
      {{"settings", "NUM_OF_RETRIES", "0x100000000"}, kExitUsage, "VALUE must fit in 32 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
  }
}

// --no-packet-size-test lasts for one run: the stored setting is untouched afterwards.
TEST(ToolSettings, NoPacketSizeTestIsForOneRunOnly) {
  vexa::test::ScopedConfigDir config;
  SimCamera sim(SmallCamera(36));
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const uint64_t testsBefore = sim.Cam().Counters().test_packets;
  Result r = RunTool(sim.Args({"acquire", "--count", "2", "--no-packet-size-test"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sim.Cam().Counters().test_packets, testsBefore) << "no test packet was asked for";
  Result j = RunTool({"--json", "settings"});
  auto doc = JsonReader::Parse(j.out);
  ASSERT_TRUE(doc) << j.out;
  for (const auto& s : (*doc)["settings"].items) {
    if (s["name"].text == "TLC_REGISTER_MTU_CHECK_ENABLED") {
      EXPECT_EQ(s["value"].number, 1) << "still on";
    }
  }
  Result with = RunTool(sim.Args({"acquire", "--count", "1"}));
  ASSERT_EQ(with.code, 0) << with.err;
  EXPECT_GT(sim.Cam().Counters().test_packets, testsBefore) << "the test runs again";
}

}  // namespace
