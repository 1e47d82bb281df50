// Cameras that differ where the standard leaves room, met as a user meets them:
// a vexa-sim program showing one behaviour, found by `vexa-tool list` and
// acquired by `vexa-tool acquire --count 50 --output DIR`, whose files must each
// be a whole frame of the simulator's pattern. Every behaviour runs on loopback
// and over a veth pair into a network namespace where the simulator lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "../tarvod/netns_link.h"
#include "image_reader.h"
#include "json_reader.h"
#include "tool_fixture.h"
#include "vexa/sim/pattern.h"

namespace {

using namespace vexa::tooltest;

constexpr uint32_t kMono16 = 0x01100007;  // one pixel holds the whole block id
constexpr int kImages = 50;

struct Behaviour {
  const char* name;
  std::vector<std::string> simArgs;
  bool sendsNoTestPacket = false;   // acquire needs --no-packet-size-test
  bool answersUnicastOnly = false;  // found only when named by its address
  bool wrapsBlockIds = false;
};

// One row per way a device may differ; "%G" stands for a multicast group of this run.
const Behaviour kBehaviours[] = {
    {"plain", {}},  // short last payload packet, payload packets of packet size - 36 bytes
    {"discovery_on_limited_broadcast", {"--discovery-on", "limited"}},
    {"discovery_on_directed_broadcast", {"--discovery-on", "directed"}},
    {"discovery_by_unicast_only", {"--discovery-on", "unicast"}, false, true},
    {"discovery_answered_by_broadcast", {"--discovery-ack-broadcast"}},
    {"no_test_packet", {"--no-test-packet"}, true},
    {"trailer_height_zero", {"--trailer-height-zero"}},
    {"block_ids_wrap", {"--first-block-id", "65500"}, false, false, true},
    {"padded_last_packet", {"--pad-last-packet"}},
    {"multicast_destination", {"--multicast", "%G"}},
    {"images_with_chunks", {"--chunks", "image"}},  // payload type 0x4001, PayloadSize counts the chunks
};

// Where the camera lives and how the tool reaches it.
struct Link {
  std::string interface;        // the tool's --interface
  std::vector<std::string> in;  // prefix that runs a program beside the camera (empty: here)
  std::string subnetMask;
  std::function<std::string(int)> address;  // the camera address of row n
  int groupByte = 0;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The block id an image of the Mono16 pattern shows, 0 when it shows none.
uint32_t BlockOf(const Image& im) {
  if (im.pixels.empty()) return 0;
  vexa::sim::PatternGeometry g;
  g.width = im.width;
  g.height = im.height;
  g.pixel_format = kMono16;
  const uint32_t block = im.pixels[0];
  if (block == 0) return 0;
  for (uint32_t y = 0; y < im.height; ++y)
    for (uint32_t x = 0; x < im.width; ++x)
      if (im.pixels[size_t{y} * im.width + x] != vexa::sim::PatternPixel(g, static_cast<uint16_t>(block), x, y))
        return 0;
  return block;
}

// Checks the written files: kImages whole frames of the pattern, in block order
// (block ids count 1..65535 and skip 0 when they wrap). Returns what is wrong.
std::string CheckFiles(const std::string& folder, const Behaviour& b) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  if (files.size() != static_cast<size_t>(kImages)) return std::to_string(files.size()) + " files written";
  uint32_t last = 0;
  bool high = false, low = false;
  for (const auto& f : files) {
    auto im = ReadPgm(ReadFile(f));
    if (!im) return f + " is not a valid PGM file";
    if (im->width != 64 || im->height != 48 || im->maxValue != 65535)
      return f + " is " + std::to_string(im->width) + " x " + std::to_string(im->height);
    const uint32_t block = BlockOf(*im);
    if (!block) return f + " is not a frame of the pattern";
    if (last) {
      const uint32_t step = (block + 65535 - last) % 65535;  // ids 1..65535 form the ring
      // Forward, never back or twice; a loaded host may drop images between two files.
      if (step == 0 || step > 1000)
        return f + " shows block " + std::to_string(block) + " after " + std::to_string(last);
    }
    high = high || block > 65000;
    low = low || block < 1000;
    last = block;
  }
  if (b.wrapsBlockIds && !(high && low)) return "the block ids did not wrap";
  return "";
}

// Runs one behaviour against one link: the simulator, list, acquire (and, for a
// camera without test packets, acquire with the check on). Returns what is wrong.
std::string RunBehaviour(const Behaviour& b, const Link& link, int row, const TempDir& dir) {
  const std::string tag = std::string(b.name) + "-" + std::to_string(row);
  const std::string address = link.address(row);
  const std::string group = "239.193." + std::to_string(link.groupByte) + "." + std::to_string(::getpid() % 250 + 1);
  std::vector<std::string> sim = link.in;
  for (const std::string& a :
       {std::string(VEXA_SIM_PATH), std::string("--address"), address, std::string("--width"), std::string("64"),
        std::string("--height"), std::string("48"), std::string("--pixel-format"), std::string("Mono16"),
        std::string("--fps"), std::string("100"), std::string("--subnet-mask"), link.subnetMask})
    sim.push_back(a);
  for (const std::string& a : b.simArgs) sim.push_back(a == "%G" ? group : a);
  Child camera(sim, dir, tag + "-sim");
  if (!camera.Started()) return "the simulator did not start";
  if (!camera.WaitForOutput("description", std::chrono::seconds(20)))
    return "the simulator did not come up: " + camera.Out() + camera.Err();
  std::smatch m;
  const std::string banner = camera.Out();
  if (!std::regex_search(banner, m, std::regex("MAC ([0-9A-F:]{17})"))) return "no MAC in: " + banner;
  const std::string mac = m[1];

  // Tools of rows running at once stream to ports of their own: two programs that
  // pick a free port at the same moment would otherwise both take the default.
  const std::string portBase =
      "VEXA_STREAM_PORT_BASE=" + std::to_string(30000 + (::getpid() % 500) * 48 + link.groupByte * 16 + row);
  auto tool = [&](std::vector<std::string> device, std::vector<std::string> command, bool json = false) {
    std::vector<std::string> argv = {"/usr/bin/env", portBase, VEXA_TOOL_PATH, "--interface", link.interface};
    if (json) argv.push_back("--json");
    argv.insert(argv.end(), device.begin(), device.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  const std::vector<std::string> byIp = {"--device", address};
  Result list =
      RunProgram(tool(b.answersUnicastOnly ? byIp : std::vector<std::string>{}, {"list"}), dir, tag + "-list");
  if (list.code != 0 || !Has(list.out, "MAC" + mac))
    return "list (exit " + std::to_string(list.code) + ") did not show MAC" + mac + ":\n" + list.out + list.err;

  const std::vector<std::string> device = b.answersUnicastOnly ? byIp : std::vector<std::string>{"--device", mac};
  if (b.sendsNoTestPacket) {
    // With the check on, the camera that sends no test packet fails with the cause and the way out.
    Result on = RunProgram(tool(device, {"acquire", "--count", "1"}), dir, tag + "-checked");
    if (on.code == 0) return "acquire with the packet-size check on succeeded";
    for (const char* part : {"test packet", "1500 bytes", "MTU", "firewall", "--no-packet-size-test"})
      if (!Has(on.err, part)) return std::string("the failure does not mention ") + part + ":\n" + on.err;
  }
  const std::string out = dir / (tag + "-images");
  std::vector<std::string> acquire = {"acquire",  "--count", std::to_string(kImages), "--output", out,
                                      "--format", "pgm"};
  if (b.sendsNoTestPacket) acquire.push_back("--no-packet-size-test");
  Result r = RunProgram(tool(device, acquire, true), dir, tag + "-acquire", std::chrono::seconds(120));
  if (r.code != 0) return "acquire exited " + std::to_string(r.code) + ":\n" + r.out + r.err;
  auto j = JsonReader::Parse(r.out);
  if (!j) return "acquire printed no JSON document: " + r.out;
  if ((*j)["frames"].number != kImages || (*j)["incomplete"].number != 0)
    return "acquire counted " + std::to_string((*j)["frames"].number) + " frames, " +
           std::to_string((*j)["incomplete"].number) + " incomplete";
  return CheckFiles(out, b);
}

// Runs every behaviour, a few at a time (each is two processes that mostly wait),
// and reports each row's outcome.
void RunAll(const Link& link) {
  TempDir dir;
  constexpr size_t kRows = std::size(kBehaviours);
  std::vector<std::string> outcome(kRows);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; ++w)
    workers.emplace_back([&] {
      for (size_t i = next++; i < kRows; i = next++)
        outcome[i] = RunBehaviour(kBehaviours[i], link, static_cast<int>(i), dir);
    });
  for (auto& t : workers) t.join();
  for (size_t i = 0; i < kRows; ++i) EXPECT_EQ(outcome[i], "") << kBehaviours[i].name;
}

TEST(ToolBehaviours, EachCameraBehaviourOnLoopback) {
  Link link;
  link.interface = "Filter\\lo";
  link.subnetMask = "255.0.0.0";
  link.address = [](int row) { return vexa::test::LoopbackAddress(120 + row); };
  link.groupByte = 1;
  RunAll(link);
}

TEST(ToolBehaviours, EachCameraBehaviourOverAVethIntoANamespace) {
  if (!vexa::test::IsRoot()) GTEST_SKIP() << "network namespaces and veth links need root";
  vexa::test::NetnsLink veth;
  if (!veth.ok()) GTEST_SKIP() << "could not create a veth pair in a network namespace";
  // One camera address per row on the namespace's end of the link.
  const std::string base = veth.CameraIp().substr(0, veth.CameraIp().rfind('.') + 1);
  for (size_t i = 0; i < std::size(kBehaviours); ++i)
    ASSERT_EQ(std::system(("ip -n " + veth.NsName() + " addr add " + base + std::to_string(10 + i) + "/24 dev " +
                           veth.cameraIf() + " >/dev/null")
                              .c_str()),
              0);
  Link link;
  link.interface = veth.hostIf();
  link.in = {"/usr/bin/env", "ip", "netns", "exec", veth.NsName()};
  link.subnetMask = "255.255.255.0";
  link.address = [base](int row) { return base + std::to_string(10 + row); };
  link.groupByte = 2;
  RunAll(link);
}

}  // namespace

namespace {

// A camera that sends chunk-data blocks (no image in them): each block that
// arrives whole counts as a complete image, and no image file is written.
TEST(ToolBehaviours, ChunkDataBlocksCountAsComplete) {
  vexa::sim::CameraConfig c = SmallCamera(119);
  c.stream_behaviour.chunks = vexa::sim::ChunkPayload::kData;
  SimCamera sim(c);
  ASSERT_TRUE(sim.Started()) << sim.Error();
  TempDir dir;
  Result r = RunTool(sim.Args({"--json", "acquire", "--count", "5", "--output", dir.path()}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto j = JsonReader::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["frames"].number, 5);
  EXPECT_EQ((*j)["incomplete"].number, 0);
  EXPECT_EQ((*j)["files"].items.size(), 0u);
}

}  // namespace
