// The programs as a user runs them: the grab example against a vexa-sim program
// in the background, and vexa-tool's exit codes, a busy camera, a packet path
// chosen for one run, and Ctrl-C in the middle of an acquisition.
#include <gtest/gtest.h>

#include <regex>

#include "json_reader.h"
#include "tool_fixture.h"
#include "vexa/gentl.h"
#include "vexa/tarvosetup/tarvosetup.h"

namespace {

using namespace vexa::tooltest;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ToolProgram, GrabAcquiresTenFramesFromABackgroundSimulator) {
  TempDir dir;
  const std::string address = vexa::test::LoopbackAddress(7);
  Child sim({VEXA_SIM_PATH, "--address", address, "--width", "80", "--height", "60", "--fps", "100"}, dir, "sim");
  ASSERT_TRUE(sim.Started());
  ASSERT_TRUE(sim.WaitForOutput("description", std::chrono::seconds(10))) << sim.Out() << sim.Err();
  std::smatch m;
  const std::string banner = sim.Out();
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("MAC ([0-9A-F:]{17})"))) << banner;
  const std::string mac = m[1];

  Result grab = RunProgram({VEXA_GRAB_PATH, "--interface", "Filter\\lo", "--device", "MAC" + mac}, dir, "grab");
  ASSERT_EQ(grab.code, 0) << grab.out << grab.err;
  EXPECT_TRUE(Has(grab.out, "camera Vexa::vexa-sim::MAC" + mac + " on Filter\\lo")) << grab.out;
  for (int n = 1; n <= 10; ++n)
    EXPECT_TRUE(Has(grab.out, "frame " + std::to_string(n) + ": 80 x 60 pixels\n")) << grab.out;
  EXPECT_FALSE(Has(grab.out, "incomplete")) << grab.out;
  EXPECT_FALSE(Has(grab.out, "frame 11")) << grab.out;

  // Stopped as the demo stops it: the simulator reports what it sent.
  ::kill(sim.Pid(), SIGTERM);
  ASSERT_TRUE(sim.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(sim.Code(), 0);
  EXPECT_TRUE(Has(sim.Out(), address + ": ")) << sim.Out();

  // No camera that matches: a message and a failure, not a crash.
  Result none = RunProgram({VEXA_GRAB_PATH, "--interface", "Filter\\lo", "--device", "MAC" + mac}, dir, "none");
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(Has(none.err, "grab: no camera could be opened")) << none.err;
}

TEST(ToolProgram, HelpAndBadArgumentsExitCodes) {
  TempDir dir;
  Result help = RunProgram({VEXA_TOOL_PATH, "--help"}, dir, "help");
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(Has(help.out, "usage: vexa-tool")) << help.out;
  Result bad = RunProgram({VEXA_TOOL_PATH, "acquire", "--count", "many"}, dir, "bad");
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(Has(bad.err, "vexa-tool: invalid count 'many'")) << bad.err;
  EXPECT_EQ(bad.out, "");
  Result grabBad = RunProgram({VEXA_GRAB_PATH, "--frob"}, dir, "grabbad");
  EXPECT_EQ(grabBad.code, 2);
  EXPECT_TRUE(Has(grabBad.err, "usage:")) << grabBad.err;
}

// The camera belongs to another application: the tool says so and exits with 4.
TEST(ToolProgram, ACameraControlledElsewhereIsBusy) {
  TempDir dir;
  auto config = SmallCamera(2);
  SimCamera sim(config);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  TL_HANDLE tl = nullptr;
  IF_HANDLE iface = nullptr;
  DEV_HANDLE dev = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
  ASSERT_EQ(TLGetNumInterfaces(tl, &n), GC_ERR_SUCCESS);
  ASSERT_EQ(TLOpenInterface(tl, "Filter\\lo", &iface), GC_ERR_SUCCESS);
  ASSERT_EQ(TLGetNumDevices(iface, &n), GC_ERR_SUCCESS);
  const std::string name = "Vexa::vexa-sim::MAC" + sim.Mac();
  ASSERT_EQ(TLOpenDevice(iface, name.c_str(), DEVICE_ACCESS_EXCLUSIVE, &dev), GC_ERR_SUCCESS);

  auto args = [&](std::vector<std::string> command) {
    std::vector<std::string> a = {VEXA_TOOL_PATH};
    for (auto& s : sim.Args(command)) a.push_back(s);
    return a;
  };
  Result write = RunProgram(args({"write", "a000", "128"}), dir, "write");
  EXPECT_EQ(write.code, 4) << write.err;
  EXPECT_TRUE(Has(write.err, "camera " + name + " is busy: another application controls it")) << write.err;
  // Exclusive access keeps others from reading too, registers and memory.
  Result read = RunProgram(args({"read", "a000"}), dir, "read");
  EXPECT_EQ(read.code, 4) << read.err;
  EXPECT_TRUE(Has(read.err, "refuses reads: another application has exclusive access")) << read.err;
  Result mem = RunProgram(args({"read", "100000", "16"}), dir, "mem");
  EXPECT_EQ(mem.code, 4) << mem.err;
  EXPECT_TRUE(Has(mem.err, "reading 16 bytes at 0x00100000: camera " + name + " refuses reads")) << mem.err;
  uint32_t width = 0;
  sim.Cam().ReadRegister(vexa::sim::reg::kWidth, &width);
  EXPECT_EQ(width, 64u) << "nothing was written";

  DevClose(dev);
  TLCloseInterface(iface);
  TLClose(tl);
  Result after = RunProgram(args({"write", "a000", "128"}), dir, "after");
  EXPECT_EQ(after.code, 0) << after.err;
}

// --backend picks the packet path for one run and leaves the stored choice alone.
// The stored path is udp and the run asks for af_packet: af_packet needs no stream
// port of its own, so other tests receiving on lo at the same time cannot interfere.
TEST(ToolProgram, BackendForOneRun) {
  if (!vexa::test::IsRoot()) GTEST_SKIP() << "the af_packet path needs root (CAP_NET_RAW)";
  TempDir dir;
  SimCamera sim(SmallCamera(2));
  ASSERT_TRUE(sim.Started()) << sim.Error();
  // This process's settings store, shared with the child and with the tests that run
  // after this one in the same process: the stored choice is put back however the test ends.
  char before[16] = "auto";
  TarvoSetupGetBackend("lo", before, sizeof before);
  struct Restore {
    const char* backend;
    ~Restore() { TarvoSetupSetBackend("lo", backend); }
  } restore{before};
  ASSERT_EQ(TarvoSetupSetBackend("lo", "udp"), 0u);
  std::vector<std::string> a = {VEXA_TOOL_PATH};
  for (auto& s : sim.Args({"--json", "acquire", "--count", "3", "--backend", "af_packet"})) a.push_back(s);
  Result r = RunProgram(a, dir, "af_packet");
  ASSERT_EQ(r.code, 0) << r.err << "\n(the run fails unless af_packet is the path running on lo)";
  auto j = JsonReader::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["frames"].number, 3);
  char stored[16] = {};
  ASSERT_EQ(TarvoSetupGetBackend("lo", stored, sizeof stored), 0u);
  EXPECT_STREQ(stored, "udp") << "the stored choice is put back";
}

// Ctrl-C: the acquisition ends, the statistics are printed and the camera is stopped and released.
TEST(ToolProgram, InterruptStopsTheCameraCleanly) {
  TempDir dir;
  auto config = SmallCamera(2);
  config.fps = 20;
  SimCamera sim(config);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  std::vector<std::string> a = {VEXA_TOOL_PATH};
  for (auto& s : sim.Args({"acquire", "--count", "100000"})) a.push_back(s);
  Child tool(a, dir, "tool");
  ASSERT_TRUE(tool.Started());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!sim.Cam().Acquiring() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(sim.Cam().Acquiring()) << tool.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(tool.Pid(), SIGINT);
  ASSERT_TRUE(tool.Wait(std::chrono::seconds(10)));
  EXPECT_FALSE(tool.Signalled());
  EXPECT_EQ(tool.Code(), vexatool::kExitInterrupted) << tool.Err();
  EXPECT_TRUE(Has(tool.Out(), "(interrupted)")) << tool.Out();
  EXPECT_FALSE(sim.Cam().Acquiring());
  uint32_t ccp = 1;
  sim.Cam().ReadRegister(0x0A00, &ccp);
  EXPECT_EQ(ccp, 0u) << "control is released";
}

}  // namespace
