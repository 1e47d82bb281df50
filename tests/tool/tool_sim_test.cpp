// vexa-tool's commands against simulated cameras on this process's loopback
// addresses: what each prints, its JSON, the files acquire writes (every pixel
// checked against the simulator's pattern), and its errors and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "image_reader.h"
#include "json_reader.h"
#include "tool_fixture.h"
#include "vexa/sim/pattern.h"
#include "vexa/tarvosetup/tarvosetup.h"

namespace {

using namespace vexa::tooltest;
using vexa::sim::reg::kWidth;

// Substring test used by every check below; an empty `part` always matches.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Records a non-fatal failure when stdout is not exactly one JSON document, and then returns a
// default JsonValue so the test can go on and report its other mismatches.
JsonValue ParseJson(const Result& r) {
  auto j = JsonReader::Parse(r.out);
  EXPECT_TRUE(j) << "not one JSON document: " << r.out;
  return j ? *j : JsonValue{};
}

// The block id whose pattern the image shows, or 0 when it shows none.
uint16_t MatchPattern(const Image& im, uint32_t pixelFormat) {
  // Geometry for PatternPixel: the image's own size plus the camera's pixel format, so one
  // expected value can be computed per pixel.
  vexa::sim::PatternGeometry g;
  g.width = im.width;
  g.height = im.height;
  g.pixel_format = pixelFormat;
  // Keeps only the bits the format can hold: 0xFF for 0x01080001, 0xFFFF for Mono16 and 0xFFF for
  // any other format, such as Mono12Packed.
  const uint32_t mask = pixelFormat == 0x01080001 ? 0xFF : pixelFormat == 0x01100007 ? 0xFFFF : 0xFFF;
  // Block 0 is never tried, so 0 is free to mean no match. A candidate gets the full comparison
  // only if its masked id equals the first pixel's masked value. For example, with mask 0xFF and a
  // first pixel of 0x05, only blocks 5, 261, 517 and so on are compared pixel by pixel.
  for (uint32_t block = 1; block < 65536; ++block) {
    if ((block & mask) != (im.pixels[0] & mask)) continue;
    bool all = true;
    // Stops at the first pixel that differs; `all` ends both loops early.
    for (uint32_t y = 0; y < im.height && all; ++y)
      for (uint32_t x = 0; x < im.width && all; ++x)
        all = im.pixels[size_t{y} * im.width + x] == vexa::sim::PatternPixel(g, static_cast<uint16_t>(block), x, y);
    // The lowest matching block wins, because the loop counts upward.
    if (all) return static_cast<uint16_t>(block);
  }
  return 0;
}

// Fixture that keeps each simulated camera alive until the test ends and gives it a scratch
// folder.
class ToolSim : public ::testing::Test {
 protected:
  // Uses EXPECT, not ASSERT, because gtest's ASSERT cannot return from a function that returns a
  // reference. A camera that failed to start is still returned, and the test's later checks then
  // fail.
  SimCamera& Camera(vexa::sim::CameraConfig config) {
    cams_.push_back(std::make_unique<SimCamera>(config));
    EXPECT_TRUE(cams_.back()->Started()) << cams_.back()->Error();
    return *cams_.back();
  }
  // Holds unique_ptrs, so each returned reference stays valid when the vector reallocates for a
  // later camera.
  std::vector<std::unique_ptr<SimCamera>> cams_;
  TempDir dir_;
};

TEST_F(ToolSim, ListShowsTheCameraWithNameIpAndMac) {
  SimCamera& sim = Camera(SmallCamera(2));
  Result text = RunTool(sim.Args({"list"}));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(Has(text.out, "Filter\\lo")) << text.out;
  EXPECT_TRUE(Has(text.out, "Vexa::vexa-sim::MAC" + sim.Mac())) << text.out;
  // Text output puts two spaces between the IP and the MAC fields.
  EXPECT_TRUE(Has(text.out, "IP " + sim.Cam().Config().address + "  MAC " + sim.Mac())) << text.out;

  Result json = RunTool(sim.Args({"--json", "list"}));
  ASSERT_EQ(json.code, 0) << json.err;
  JsonValue j = ParseJson(json);
  ASSERT_EQ(j["interfaces"].items.size(), 1u);
  EXPECT_EQ(j["interfaces"][0]["name"].text, "Filter\\lo");
  const JsonValue& devices = j["interfaces"][0]["devices"];
  // The count is exactly 1, because sim.Args adds --device for this camera.
  ASSERT_EQ(devices.items.size(), 1u) << "--device keeps the other tests' cameras out";
  EXPECT_EQ(devices[0]["ip"].text, sim.Cam().Config().address);
  EXPECT_EQ(devices[0]["mac"].text, sim.Mac());
  EXPECT_EQ(devices[0]["model"].text, "vexa-sim");
}

TEST_F(ToolSim, InfoReportsLibraryCameraStreamAndImageFormat) {
  auto config = SmallCamera(2);
  config.pixel_format = 0x01100007;  // Mono16
  SimCamera& sim = Camera(config);
  Result r = RunTool(sim.Args({"--json", "info"}));
  ASSERT_EQ(r.code, 0) << r.err;
  JsonValue j = ParseJson(r);
  EXPECT_FALSE(j["library"]["vendor"].text.empty());
  EXPECT_EQ(j["library"]["settings"]["retries"].kind, JsonValue::Kind::Number);
  const JsonValue& d = j["device"];
  EXPECT_EQ(d["ip"].text, config.address);
  EXPECT_EQ(d["mac"].text, "MAC" + sim.Mac());
  EXPECT_EQ(d["url"].text, sim.Cam().Url());
  EXPECT_EQ(d["features"]["Width"].number, 64);
  EXPECT_EQ(d["features"]["Height"].number, 48);
  EXPECT_EQ(d["features"]["PixelFormat"].text, "Mono16");
  // Mono16 takes two bytes per pixel: 64 × 48 × 2 = 6144.
  EXPECT_EQ(d["features"]["PayloadSize"].number, 64 * 48 * 2);
  ASSERT_EQ(d["streams"].items.size(), 1u);
  EXPECT_EQ(d["streams"][0]["packet_size"].number, 1500);

  Result text = RunTool(sim.Args({"info"}));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(Has(text.out, "PixelFormat           Mono16 (0x01100007)")) << text.out;
}

TEST_F(ToolSim, ReadAndWriteRegistersAndMemory) {
  SimCamera& sim = Camera(SmallCamera(2));
  Result reg = RunTool(sim.Args({"read", "a000"}));
  ASSERT_EQ(reg.code, 0) << reg.err;
  // Register 0xA000 is the width; SmallCamera starts it at 64 (0x40). The same address is written
  // at 749 and then checked through kWidth.
  EXPECT_EQ(reg.out, "0x0000A000: 0x00000040 (64)\n");

  // A size argument makes this a memory read. The description XML sits at 0x100000, so its first
  // bytes are the ASCII dump shown at 747.
  Result mem = RunTool(sim.Args({"read", "0x100000", "32"}));
  ASSERT_EQ(mem.code, 0) << mem.err;
  EXPECT_TRUE(Has(mem.out, "00100000  3c 3f 78 6d 6c")) << mem.out;
  EXPECT_TRUE(Has(mem.out, "|<?xml version=\"1|")) << mem.out;

  // Sets the width to 96 through the tool; the simulator's own register is read back to confirm
  // the change.
  Result w = RunTool(sim.Args({"write", "0xA000", "96"}));
  ASSERT_EQ(w.code, 0) << w.err;
  uint32_t width = 0;
  sim.Cam().ReadRegister(kWidth, &width);
  EXPECT_EQ(width, 96u);

  // The user-defined name is writable device memory (bootstrap 0x00E8, 16 bytes).
  Result wb = RunTool(sim.Args({"write", "e8", "--bytes", "7465737431320000"}));
  ASSERT_EQ(wb.code, 0) << wb.err;
  // Reads back the 8 bytes just written, as JSON hex.
  Result rb = RunTool(sim.Args({"--json", "read", "e8", "8"}));
  ASSERT_EQ(rb.code, 0) << rb.err;
  JsonValue j = ParseJson(rb);
  EXPECT_EQ(j["data"].text, "7465737431320000");
  EXPECT_EQ(j["address"].number, 0xE8);
  EXPECT_FALSE(j.Has("value")) << "eight bytes are memory, not a register";
}

TEST_F(ToolSim, XmlDumpsThePlainAndTheZippedDescription) {
  auto zipped = SmallCamera(3);
  zipped.zip_xml = true;
  SimCamera& plainCam = Camera(SmallCamera(2));
  SimCamera& zipCam = Camera(zipped);
  // Runs the same checks on both cameras. The zipped description must come out byte-for-byte equal
  // to the plain XML, both on stdout and in the file.
  for (SimCamera* sim : {&plainCam, &zipCam}) {
    SCOPED_TRACE(sim->Cam().Url());
    Result r = RunTool(sim->Args({"xml"}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, sim->Cam().DescriptionXml());
    const std::string file = dir_ / (sim == &zipCam ? "zip.xml" : "plain.xml");
    Result f = RunTool(sim->Args({"--json", "xml", "--output", file}));
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(ReadFile(file), sim->Cam().DescriptionXml());
    JsonValue j = ParseJson(f);
    // JSON numbers are read as doubles, so the size is cast to compare them.
    EXPECT_EQ(j["bytes"].number, static_cast<double>(sim->Cam().DescriptionXml().size()));
    EXPECT_EQ(j["url"].text, sim->Cam().Url());
  }
}

// Each written image is a whole frame of the pattern; frames are distinct and in order.
void CheckFrames(const std::string& folder, const std::string& ext, uint32_t pixelFormat, size_t count) {
  // Only the written images may be in the folder: `count` is compared with every entry.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path().string());
  // Name order must match acquisition order for the ascending-block check at 802.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), count);
  uint16_t last = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    // The extension picks the decoder at 796, so it is checked first.
    ASSERT_EQ(f.substr(f.size() - ext.size()), ext);
    auto im = ext == ".png" ? ReadPng(ReadFile(f)) : ReadPgm(ReadFile(f));
    ASSERT_TRUE(im) << "not a valid file";
    EXPECT_EQ(im->width, 64u);
    EXPECT_EQ(im->height, 48u);
    const uint16_t block = MatchPattern(*im, pixelFormat);
    EXPECT_NE(block, 0) << "pixels are not the simulator's pattern";
    // Blocks must rise strictly: no frame repeats and none arrives out of order. Because `last`
    // starts at 0, the first frame also needs a nonzero block.
    EXPECT_GT(block, last);
    last = block;
  }
}

TEST_F(ToolSim, AcquireWritesPatternImagesAsPgmAndPng) {
  struct Case {
    uint32_t pixelFormat;
    const char* format;
    uint32_t maxValue;
  };
  // maxValue is the sample range each file must declare: 255 for 8-bit, 65535 for 16-bit, and 4095
  // once the library has unpacked Mono12Packed.
  const Case cases[] = {
      {0x01080001, "pgm", 255},   {0x01080001, "png", 255},  {0x01100007, "pgm", 65535},
      {0x01100007, "png", 65535}, {0x010C0006, "pgm", 4095},  // Mono12Packed, unpacked by the library
  };
  // Each case gets a fresh camera. `n` is incremented before the folder is named, so the cases
  // write to out3 through out7.
  int n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.pixelFormat));
    auto config = SmallCamera(n++);
    config.pixel_format = c.pixelFormat;
    SimCamera& sim = Camera(config);
    const std::string out = dir_ / ("out" + std::to_string(n));
    Result r = RunTool(sim.Args({"--json", "acquire", "--count", "4", "--output", out, "--format", c.format}));
    ASSERT_EQ(r.code, 0) << r.err;
    JsonValue j = ParseJson(r);
    EXPECT_EQ(j["frames"].number, 4);
    EXPECT_EQ(j["incomplete"].number, 0);
    EXPECT_EQ(j["lost_packets"].number, 0);
    EXPECT_GT(j["fps"].number, 0);
    EXPECT_EQ(j["files"].items.size(), 4u);
    CheckFrames(out, std::string(".") + c.format, c.pixelFormat, 4);
    // The JSON file list must name the files on disk, and the first one is decoded to check its
    // header range.
    auto first =
        std::string(c.format) == "png" ? ReadPng(ReadFile(j["files"][0].text)) : ReadPgm(ReadFile(j["files"][0].text));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->maxValue, c.maxValue);
    // The camera must be stopped before the next case starts another one.
    EXPECT_FALSE(sim.Cam().Acquiring()) << "the camera is stopped afterwards";
  }
}

TEST_F(ToolSim, AcquireTextShowsStatistics) {
  SimCamera& sim = Camera(SmallCamera(2));
  Result r = RunTool(sim.Args({"acquire", "--count", "3"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The statistics go to stdout and the progress line goes to stderr (850).
  EXPECT_TRUE(Has(r.out, "acquired 3 frames in ")) << r.out;
  EXPECT_TRUE(Has(r.out, " fps, ")) << r.out;
  EXPECT_TRUE(Has(r.out, "MB/s")) << r.out;
  EXPECT_TRUE(Has(r.out, "late packets        0")) << r.out;
  EXPECT_TRUE(Has(r.out, "lost packets        0")) << r.out;
  EXPECT_TRUE(Has(r.err, "acquiring 3 images of 64x48 Mono8")) << r.err;
}

TEST_F(ToolSim, AcquireTimesOutOnASlowCamera) {
  auto config = SmallCamera(2);
  // At 0.2 fps, frames arrive 5 s apart. The first arrives at once and the second cannot arrive
  // within the 300 ms time-out, so the tool reports 1 of 3.
  config.fps = 0.2;  // the first frame at once, the next after 5 s
  SimCamera& sim = Camera(config);
  Result r = RunTool(sim.Args({"acquire", "--count", "3", "--timeout", "300"}));
  EXPECT_EQ(r.code, vexatool::kExitTimeout) << r.err;
  EXPECT_TRUE(Has(r.err, "time-out: no image within 300 ms (1 of 3 received)")) << r.err;
  EXPECT_FALSE(sim.Cam().Acquiring()) << "the camera is stopped after a time-out too";
}

TEST_F(ToolSim, MissingCameraIsACleanError) {
  // A camera is running, but the MAC at 866 is not its MAC, so not-found is the only possible
  // result.
  Camera(SmallCamera(2));
  // Both output modes are tried. JSON mode puts the error document on stdout; text mode leaves
  // stdout empty.
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"--interface", "lo", "--device", "02:00:00:00:00:01", "read", "a000"};
    if (json) args.insert(args.begin(), "--json");
    Result r = RunTool(args);
    EXPECT_EQ(r.code, vexatool::kExitNotFound);
    EXPECT_TRUE(Has(r.err, "vexa-tool: no camera matches '02:00:00:00:00:01'")) << r.err;
    if (json) {
      JsonValue j = ParseJson(r);
      EXPECT_EQ(j["exit_code"].number, vexatool::kExitNotFound);
      EXPECT_TRUE(Has(j["error"].text, "no camera matches")) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(ToolArguments, BadArgumentsGiveAMessageAndExitCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // Syntax errors exit with 2. The last three cases are well-formed but name a missing interface
  // or adapter, so they exit with 3.
  const Case cases[] = {
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"--frob"}, 2, "unknown option '--frob'"},
      {{"--interface"}, 2, "option --interface needs a value"},
      {{"list", "extra"}, 2, "list: unexpected argument 'extra'"},
      {{"read"}, 2, "read: missing ADDR"},
      {{"read", "xyz"}, 2, "invalid address 'xyz'"},
      {{"read", "0", "0"}, 2, "size must be 1 to 16 MiB"},
      {{"read", "FFFFFFFC", "8"}, 2, "runs past the end of the 32-bit device memory"},
      {{"read", "100000000"}, 2, "beyond the 32-bit device memory"},
      {{"write", "a000"}, 2, "give either VALUE or --bytes HEX"},
      {{"write", "a002", "1"}, 2, "multiple of 4"},
      {{"write", "a000", "0x100000000"}, 2, "VALUE must fit in 32 bits"},
      {{"write", "e8", "--bytes", "abc"}, 2, "two hex digits per byte"},
      {{"write", "a000", "1", "--bytes", "00"}, 2, "give either VALUE or --bytes HEX"},
      {{"xml", "--output"}, 2, "option --output needs a value"},
      {{"acquire", "--count", "0"}, 2, "--count must be 1 to 1000000000"},
      {{"acquire", "--format", "tiff"}, 2, "--format must be pgm or png"},
      {{"acquire", "--backend", "dpdk"}, 2, "--backend must be auto, af_packet or udp"},
      {{"acquire", "--frobnicate"}, 2, "acquire: unknown option '--frobnicate'"},
      {{"bindings", "--set", "lo", "maybe"}, 2, "--set takes ADAPTER on|off"},
      {{"bindings", "--backend", "lo"}, 2, "option --backend needs a value"},
      {{"events", "--timeout", "0"}, 2, "--timeout must be"},
      {{"--interface", "nosuch", "list"}, 3, "no interface named 'nosuch'"},
      {{"--interface", "99", "list"}, 3, "no interface with index 99"},
      {{"bindings", "--set", "nosuch0", "on"}, 3, "no adapter named 'nosuch0'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    // Every message, whatever the case, carries the tool's prefix.
    EXPECT_TRUE(Has(r.err, "vexa-tool: ")) << r.err;
  }
}

TEST(ToolArguments, HelpForTheToolAndEveryCommand) {
  Result main = RunTool({"--help"});
  EXPECT_EQ(main.code, 0);
  EXPECT_TRUE(Has(main.out, "Exit codes:")) << main.out;
  // Every command's help exits with 0, prints the usage on stdout and writes nothing to stderr.
  for (const char* c : {"list", "info", "read", "write", "xml", "acquire", "bindings", "events", "settings"}) {
    Result r = RunTool({c, "--help"});
    EXPECT_EQ(r.code, 0) << c;
    EXPECT_TRUE(Has(r.out, std::string("usage: vexa-tool"))) << c;
    EXPECT_EQ(r.err, "") << c;
  }
}

TEST(ToolBindings, ShowAndChangeTheFilterAdapters) {
  // Each test process has its own settings store, shared by the tests that run in it:
  // lo is left on and automatic however this test ends, as the others expect it.
  struct Restore {
    // Runs when the test ends, including after a failed ASSERT, and restores lo to on, auto and a
    // 2 ms block timeout.
    ~Restore() { RunTool({"bindings", "--set", "lo", "on", "--backend", "lo", "auto", "--block-timeout", "lo", "2"}); }
  } restore;
  Result r = RunTool({"--json", "bindings"});
  ASSERT_EQ(r.code, 0) << r.err;
  JsonValue j = ParseJson(r);
  const JsonValue* lo = nullptr;
  for (const auto& a : j["adapters"].items)
    if (a["name"].text == "lo") lo = &a;
  ASSERT_NE(lo, nullptr) << r.out;
  EXPECT_TRUE((*lo)["enabled"].boolean);
  EXPECT_EQ((*lo)["configured"].text, "auto");
  EXPECT_EQ((*lo)["blockTimeoutMs"].number, 2) << "the default";
  // An empty `running` field would mean the engine was not started on lo.
  EXPECT_NE((*lo)["running"].text, "") << "opening the transport layer starts the engine on lo";
  EXPECT_TRUE((*lo)["check"].boolean) << (*lo)["reason"].text;

  // Rejects values below 1, above 100, negative, with trailing characters, or too large for 32
  // bits.
  for (const char* bad : {"0", "101", "-1", "1x", "99999999999"}) {
    Result r2 = RunTool({"bindings", "--block-timeout", "lo", bad});
    EXPECT_EQ(r2.code, vexatool::kExitUsage) << bad;
    EXPECT_TRUE(Has(r2.err, "1 to 100")) << r2.err;
  }
  // Three changes in one call; the JSON output shows the state after all of them.
  Result set =
      RunTool({"--json", "bindings", "--backend", "lo", "udp", "--set", "lo", "off", "--block-timeout", "lo", "1"});
  ASSERT_EQ(set.code, 0) << set.err;
  JsonValue after = ParseJson(set);
  bool seen = false;
  for (const auto& a : after["adapters"].items) {
    if (a["name"].text != "lo") continue;
    seen = true;
    EXPECT_FALSE(a["enabled"].boolean);
    EXPECT_EQ(a["configured"].text, "udp");
    EXPECT_EQ(a["blockTimeoutMs"].number, 1);
  }
  EXPECT_TRUE(seen);
  char stored[16] = {};
  // Reads the store directly to show that the tool's change was saved, not just printed.
  ASSERT_EQ(TarvoSetupGetBackend("lo", stored, sizeof stored), 0u);
  EXPECT_STREQ(stored, "udp");
  // A disabled adapter is no interface any more.
  Result list = RunTool({"--interface", "Filter\\lo", "list"});
  EXPECT_EQ(list.code, vexatool::kExitNotFound);
  // Re-enables lo in text mode, which also checks the table layout.
  Result text = RunTool({"bindings", "--set", "lo", "on", "--backend", "lo", "auto"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(Has(text.out, "ADAPTER")) << text.out;
  bool loLine = false;
  std::istringstream lines(text.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("lo ", 0) == 0) loLine = Has(line, " yes ") && Has(line, " auto ");
  EXPECT_TRUE(loLine) << text.out;
}

TEST(ToolBindings, WithoutTheFilterEngineTheDedicatedNicTableStillShows) {
  // The store is this process's: the engine is put back however the test ends.
  struct Reinstall {
    // Runs however the test ends, so later tests in this process find the engine installed again.
    ~Reinstall() { TarvoSetupInstall(nullptr, nullptr); }
  } reinstall;
  ASSERT_EQ(TarvoSetupUninstall(), 0u);
  Result r = RunTool({"--json", "bindings"});
  ASSERT_EQ(r.code, 0) << r.err;
  JsonValue j = ParseJson(r);
  EXPECT_FALSE(j["filterInstalled"].boolean);
  // With no engine there are no filter adapters, but the dedicated NIC table is still present as
  // an array.
  EXPECT_TRUE(j["adapters"].items.empty());
  EXPECT_EQ(j["nicAdapters"].kind, JsonValue::Kind::Array) << r.out;
  Result text = RunTool({"bindings"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(Has(text.out, "the filter engine is not installed")) << text.out;
  EXPECT_FALSE(Has(text.out, "ADAPTER ")) << text.out;
  // A change needs the engine: that is still an error.
  Result set = RunTool({"bindings", "--set", "lo", "on"});
  EXPECT_EQ(set.code, vexatool::kExitNotFound);
  EXPECT_TRUE(Has(set.err, "the filter engine is not installed")) << set.err;
  // Reinstalls inside the test so the last check can confirm that bindings reports the engine
  // again.
  ASSERT_EQ(TarvoSetupInstall(nullptr, nullptr), 0u);
  Result back = RunTool({"--json", "bindings"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_TRUE(ParseJson(back)["filterInstalled"].boolean);
}

}  // namespace

namespace {

TEST_F(ToolSim, EventsPrintsTheCamerasEventsAsTheyArrive) {
  auto config = SmallCamera(2);
  // 50 events per second with one id, so three events arrive well within the 10 s time-out.
  config.event_generator.rate_hz = 50;
  config.event_generator.ids = {0x9001};
  config.event_generator.data_bytes = 4;
  SimCamera& sim = Camera(config);
  Result r = RunTool(sim.Args({"--json", "events", "--count", "3", "--timeout", "10000"}));
  ASSERT_EQ(r.code, 0) << r.err;
  JsonValue j = ParseJson(r);
  EXPECT_EQ(j["received"].number, 3);
  ASSERT_EQ(j["events"].items.size(), 3u);
  for (const auto& e : j["events"].items) {
    EXPECT_EQ(e["id"].number, 0x9001);
    // Each of the four data bytes is printed as two hex digits, giving 8 characters.
    EXPECT_EQ(e["data"].text.size(), 8u) << "four data bytes as hex";
    EXPECT_EQ(e["result"].number, 0);
  }

  Result text = RunTool(sim.Args({"events", "--count", "1", "--timeout", "10000"}));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(Has(text.out, "event 0x9001  channel ")) << text.out;
  // The waiting notice goes to stderr, so it stays out of the event lines on stdout.
  EXPECT_TRUE(Has(text.err, "waiting for events from Vexa::vexa-sim::MAC" + sim.Mac())) << text.err;
}

TEST_F(ToolSim, EventsTimeOutWhenTheCameraStaysQuiet) {
  // SmallCamera's config is left without an event generator here, and no event arrives.
  SimCamera& sim = Camera(SmallCamera(2));
  // With --count, getting fewer events than asked for when the time-out runs out is a time-out
  // failure.
  Result r = RunTool(sim.Args({"events", "--count", "1", "--timeout", "300"}));
  EXPECT_EQ(r.code, vexatool::kExitTimeout);
  EXPECT_TRUE(Has(r.err, "time-out: 0 of 1 events within 300 ms")) << r.err;
  Result open = RunTool(sim.Args({"events", "--timeout", "200"}));
  EXPECT_EQ(open.code, 0) << "without --count the time-out simply ends the wait: " << open.err;
}

}  // namespace
