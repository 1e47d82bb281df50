// vexa-tool's pieces without a camera: command-line parsing, MAC spellings, the
// GenICam node map over the simulator's XML, register bit fields, the image
// encoders (read back by independent readers) and the JSON writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "image_file.h"
#include "image_reader.h"
#include "json.h"
#include "json_reader.h"
#include "session.h"
#include "test_env.h"
#include "tool.h"
#include "tool_fixture.h"
#include "vexa/genicam/node_map.h"
#include "vexa/platform/adapters.h"
#include "vexa/sim/camera.h"

using namespace vexatool;
using vexa::tooltest::JsonReader;

namespace {

// ---- interfaces ----

// An adapter that goes away while the interfaces are listed (the count and each
// name are read as the adapters are at that moment): the listing is taken again
// and shows what is there, where it failed before.
TEST(ToolSession, AnAdapterGoneWhileListingIsLeftOut) {
  vexa::test::ScopedConfigDir cfg;
  using namespace vexa::platform;
  // Builds one up adapter with a single address and mask 0x00FFFFFF. The index is macLast + 1, so
  // eth7 gets 8 and lo gets 1. Only a non-zero macLast sets a MAC, which leaves lo's MAC as
  // AdapterInfo defaults it.
  auto adapter = [](const std::string& name, bool loopback, uint8_t macLast, uint32_t ip) {
    AdapterInfo a;
    a.name = a.description = name;
    a.up = true;
    a.loopback = loopback;
    // The comma operator keeps both assignments under the one if.
    if (macLast) a.mac[0] = 0x02, a.mac[5] = macLast;
    a.addresses.push_back({ip, 0x00FFFFFF});
    a.index = macLast + 1;
    return a;
  };
  // "lo" comes last, so that the gone adapter's index is still asked for.
  const std::vector<AdapterInfo> both = {adapter("eth7", false, 7, 0x0101FEA9), adapter("lo", true, 0, 0x0100007F)};
  const std::vector<AdapterInfo> onlyLo = {both[1]};
  // calls counts every provider call. shrinkAfter stays -1, which never shrinks, until the test
  // has measured what one count costs.
  int calls = 0, shrinkAfter = -1;
  // The provider captures calls and shrinkAfter by reference, so the test can change what later
  // listings see. SetAdapterProvider hands back the provider it replaces.
  AdapterProvider previous = SetAdapterProvider([&] {
    ++calls;
    return shrinkAfter >= 0 && calls > shrinkAfter ? onlyLo : both;
  });
  // Puts the previous provider back when the test ends, also when an ASSERT returns early, so
  // later tests do not see these adapters.
  struct Restore {
    AdapterProvider& p;
    ~Restore() { SetAdapterProvider(p); }
  } restore{previous};

  GlobalOptions g;
  Session s(g);
  uint32_t n = 0;
  // Zeroed after the session is built, so perCount holds only the provider calls that one
  // interface count takes.
  calls = 0;
  ASSERT_EQ(TLGetNumInterfaces(s.Tl(), &n), GC_ERR_SUCCESS);
  ASSERT_EQ(n, 2u) << "both adapters are interfaces to begin with";
  const int perCount = calls;
  calls = 0;
  // With calls reset to 0, the first perCount calls inside AllInterfaces still see both adapters
  // and every later call sees only lo. If a count takes one call, call 1 reports two interfaces
  // and call 2 onward reports only lo.
  shrinkAfter = perCount;  // eth7 goes once the count is taken
  std::vector<std::string> names;
  ASSERT_NO_THROW(names = s.AllInterfaces());
  // In source "Filter\\lo" is the name Filter\lo. eth7 must be absent rather than the listing
  // throwing.
  EXPECT_EQ(names, (std::vector<std::string>{"Filter\\lo"}));
}

// ---- command line ----

TEST(ToolCli, GlobalOptionsAreTakenAnywhere) {
  // Options may come before, between or after the command's own arguments, in both the
  // --name=value and the --name value form.
  ParsedCommandLine p =
      ParseCommandLine({"read", "--device=02:56:58:00:00:01", "a000", "--json", "--interface", "lo", "8"});
  const GlobalOptions& g = p.global;
  EXPECT_EQ(g.command, "read");
  ASSERT_TRUE(g.device && g.interface);
  EXPECT_EQ(*g.device, "02:56:58:00:00:01");
  EXPECT_EQ(*g.interface, "lo");
  EXPECT_TRUE(g.json);
  EXPECT_TRUE(p.run);

  // --help alone sets help with no command. After a command, help keeps that command, so its own
  // usage can be shown.
  p = ParseCommandLine({"--help"});
  EXPECT_TRUE(p.global.help);
  EXPECT_TRUE(p.global.command.empty());
  p = ParseCommandLine({"acquire", "--help"});
  EXPECT_TRUE(p.global.help);
  EXPECT_EQ(p.global.command, "acquire");
  // A word that is not a command is not taken as one; it is kept in stray instead.
  p = ParseCommandLine({"frobnicate"});
  EXPECT_TRUE(p.global.command.empty());
  EXPECT_EQ(p.stray, "frobnicate");
}

// Bad command lines: exit 2 and a message that names the command, the fault and the help.
TEST(ToolCli, BadCommandLinesNameTheFault) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is matched as a substring. Only some carry the command prefix and the help hint.
  // An empty value after = counts as missing, as --output= shows.
  const Case cases[] = {
      {{"list", "--device"}, "option --device needs a value"},
      {{"acquire", "--count"}, "acquire: option --count needs a value (see 'vexa-tool acquire --help')"},
      {{"xml", "--frob"}, "xml: unknown option '--frob' (see 'vexa-tool xml --help')"},
      {{"read", "a000", "4", "extra"}, "read: unexpected argument 'extra'"},
      {{"list", "surplus"}, "list: unexpected argument 'surplus'"},
      {{"acquire", "--output="}, "option --output needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    // Any return from ParseCommandLine is a failure; only a ToolError with the usage exit code
    // passes.
    try {
      ParseCommandLine(c.args);
      FAIL() << "accepted";
    } catch (const ToolError& e) {
      EXPECT_EQ(e.ExitCode(), kExitUsage);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Values are checked before any camera is touched, with the tool's own messages.
TEST(ToolCli, BadValuesAreUsageErrorsOfTheirCommand) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // These parse and then reach each command's own checks, so RunTool exercises the whole tool.
  // Limits differ per command: --timeout allows up to 3600000 ms for acquire but 86400000 ms for
  // events. 0xA002 leaves 2 when divided by 4, so it is refused as an address.
  const Case cases[] = {
      {{"acquire", "--count", "many"}, "invalid count 'many'"},
      {{"acquire", "--count=0"}, "--count must be 1 to 1000000000"},
      {{"acquire", "--format", "bmp"}, "--format must be pgm or png"},
      {{"acquire", "--output", ""}, "--output needs a folder"},
      {{"acquire", "--timeout", "0"}, "--timeout must be 1 to 3600000 ms"},
      {{"write", "a000"}, "give either VALUE or --bytes HEX"},
      {{"write", "a002", "1"}, "a register address must be a multiple of 4"},
      {{"read"}, "missing ADDR"},
      {{"read", "fffffffe", "8"}, "runs past the end"},
      {{"events", "--timeout", "0"}, "--timeout must be 1 to 86400000 ms"},
      {{"bindings", "--set", "lo", "maybe"}, "--set takes ADAPTER on|off, not 'maybe'"},
      {{"bindings", "--set", "lo"}, "option --set needs a value"},
      {{"settings", "NO_SUCH", "1"}, "no setting named 'NO_SUCH'"},
      {{"settings", "COMM_TIMEOUT"}, "missing VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    // RunTool hands back the exit code and the error text, so both the code and the message are
    // checked.
    vexa::tooltest::Result r = vexa::tooltest::RunTool(c.args);
    EXPECT_EQ(r.code, kExitUsage) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(ToolCli, NumbersAndAddresses) {
  struct Case {
    const char* text;
    bool address;
    bool ok;
    uint64_t value;
  };
  // Addresses read bare digits as hex ("10" is 0x10), while numbers read them as decimal (10).
  // Both take a 0x or 0X prefix. Sixteen F digits are UINT64_MAX and are accepted. A 17th hex
  // digit, or decimal 18446744073709551616 (2^64), overflows and is refused, as are empty text, a
  // bare 0x, a stray letter, a sign or trailing letters.
  const Case cases[] = {
      {"a000", true, true, 0xA000},
      {"0xA000", true, true, 0xA000},
      {"0X10", true, true, 0x10},
      {"10", true, true, 0x10},
      {"10", false, true, 10},
      {"0x10", false, true, 16},
      {"", true, false, 0},
      {"0x", true, false, 0},
      {"a0g0", true, false, 0},
      {"-1", false, false, 0},
      {"12abc", false, false, 0},
      {"FFFFFFFFFFFFFFFF", true, true, UINT64_MAX},
      {"1FFFFFFFFFFFFFFFF", true, false, 0},
      {"18446744073709551616", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      // The conditional picks which parser runs, so each case calls only one of them.
      EXPECT_EQ(c.address ? ParseAddress(c.text, "a") : ParseNumber(c.text, "n"), c.value);
    } else {
      EXPECT_THROW(c.address ? ParseAddress(c.text, "a") : ParseNumber(c.text, "n"), ToolError);
    }
  }
}

TEST(ToolCli, MacSpellings) {
  // An empty expectation means NormalizeMac refuses the text. Accepted spellings use colons,
  // dashes, no separator or a leading MAC, and all come out upper-case with colons.
  const std::pair<const char*, const char*> cases[] = {
      {"02:56:58:7f:00:02", "02:56:58:7F:00:02"},
      {"02-56-58-7F-00-02", "02:56:58:7F:00:02"},
      {"0256587F0002", "02:56:58:7F:00:02"},
      {"MAC02:56:58:7F:00:02", "02:56:58:7F:00:02"},
      {"02:56:58:7F:00", ""},
      {"02:56:58:7F:00:02:03", ""},
      {"0:256:58:7F:00:02", ""},
      {"vexa-sim", ""},
      {"127.0.0.1", ""},
      {"G2:56:58:7F:00:02", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NormalizeMac(text), want) << text;
  // MacFromName finds the address inside a longer name and gives empty text when there is none.
  EXPECT_EQ(MacFromName("Vexa::vexa-sim::MAC02:56:58:7F:00:02"), "02:56:58:7F:00:02");
  EXPECT_EQ(MacFromName("no mac here"), "");
}

TEST(ToolCli, EveryCommandHasHelp) {
  // Each command's usage must mention vexa-tool, and the main usage must list the command indented
  // by two spaces.
  for (const char* c : {"list", "info", "read", "write", "xml", "acquire", "bindings", "events", "settings"}) {
    EXPECT_NE(CommandUsage(c).find(std::string("vexa-tool")), std::string::npos) << c;
    EXPECT_NE(MainUsage().find(std::string("  ") + c), std::string::npos) << c << " is listed";
  }
  // An unknown command has no usage text at all.
  EXPECT_EQ(CommandUsage("frobnicate"), "");
}

TEST(ToolCli, HexDumpLinesShowAddressBytesAndText) {
  // Seventeen bytes make one full line of sixteen and then a line of one. 0x00, 0x7F and 0xFF are
  // not printable and show as dots in the text column.
  std::vector<uint8_t> data = {'<', '?', 'x', 'm', 'l', 0x00, 0x7F, 0xFF, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'Z'};
  // Each hex half is eight "xx" groups, 23 characters, joined by two spaces and followed by two
  // more: 50 characters before the bar. The short line pads "5a" with 48 spaces to the same 50, so
  // its |Z| lines up. Its address is 0x100000 + 16.
  EXPECT_EQ(HexDump(0x100000, data),
            "00100000  3c 3f 78 6d 6c 00 7f ff  41 42 43 44 45 46 47 48  |<?xml...ABCDEFGH|\n"
            "00100010  5a" +
                std::string(48, ' ') + "|Z|\n");
}

// ---- node map ----

TEST(ToolNodeMap, SimulatorXmlLeadsToItsRegisters) {
  vexa::sim::CameraConfig config;
  config.address = vexa::test::LoopbackAddress(9);
  config.port = 0;  // only its description is wanted
  vexa::sim::Camera cam(config);
  std::string error;
  ASSERT_TRUE(cam.Start(&error)) << error;
  vexa::genicam::CNodeMapRef map;
  map.LoadXMLFromString(cam.DescriptionXml());
  // Dereferences GetNode's result directly, so the helper is used only for names the description
  // is expected to define.
  auto reg = [&](const char* name) { return map.GetNode(name)->AsRegister(); };
  // Each register node's address must equal the simulator's own constant, so the XML and the
  // simulated registers agree.
  EXPECT_EQ(reg("WidthReg")->GetAddress(), vexa::sim::reg::kWidth);
  EXPECT_EQ(reg("WidthReg")->GetLength(), 4);
  EXPECT_EQ(map.GetNode("Width")->AsInteger() != nullptr, true);
  EXPECT_EQ(reg("PayloadSizeReg")->GetAddress(), vexa::sim::reg::kPayloadSize);
  EXPECT_EQ(reg("AcquisitionStartReg")->GetAddress(), vexa::sim::reg::kAcquisitionStart);
  EXPECT_EQ(reg("AcquisitionStopReg")->GetAddress(), vexa::sim::reg::kAcquisitionStop);
  auto* pf = map.GetNode("PixelFormat")->AsEnumeration();
  ASSERT_NE(pf, nullptr);
  // The enumeration's entries must carry exactly these codes.
  EXPECT_EQ(pf->GetEntryByName("Mono8")->GetValue(), 0x01080001);
  EXPECT_EQ(pf->GetEntryByName("Mono16")->GetValue(), 0x01100007);
  EXPECT_EQ(map.GetNode("DeviceVendorName")->AsInteger(), nullptr) << "a string register has no integer value";
  // An unknown name gives nullptr rather than throwing.
  EXPECT_EQ(map.GetNode("NoSuchFeature"), nullptr);
}

// ---- image files ----

TEST(ToolImages, PgmAndPngReadBackToTheSamePixels) {
  const uint32_t w = 7, h = 5;  // odd sizes: no accidental alignment
  // Two bytes per Mono16 pixel.
  std::vector<uint8_t> mono8(w * h), mono16(w * h * 2);
  for (uint32_t i = 0; i < w * h; ++i) {
    // The products wrap modulo 256 and 65536, so the values cover the whole range. Pixel 7 is 259,
    // stored as 3, in Mono8. Pixel 34 is 67966, stored as 2430, in Mono16.
    mono8[i] = static_cast<uint8_t>(i * 37);
    const uint16_t v = static_cast<uint16_t>(i * 1999);
    mono16[2 * i] = static_cast<uint8_t>(v);  // little-endian, as Mono16 arrives
    mono16[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  // Each depth goes through both encoders and is decoded by the test's own readers, not by the
  // tool.
  for (int bits : {8, 16}) {
    SCOPED_TRACE(bits);
    GreyImage im;
    im.width = w;
    im.height = h;
    im.bitsPerSample = static_cast<uint32_t>(bits);
    im.maxValue = bits == 8 ? 255 : 65535;
    im.pixels = bits == 8 ? mono8.data() : mono16.data();
    im.size = bits == 8 ? mono8.size() : mono16.size();
    const std::vector<uint8_t> pgm = EncodePgm(im), png = EncodePng(im);
    auto a = vexa::tooltest::ReadPgm(std::string(pgm.begin(), pgm.end()));
    auto b = vexa::tooltest::ReadPng(std::string(png.begin(), png.end()));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    for (const auto* r : {&*a, &*b}) {
      EXPECT_EQ(r->width, w);
      EXPECT_EQ(r->height, h);
      ASSERT_EQ(r->pixels.size(), size_t{w} * h);
      for (uint32_t i = 0; i < w * h; ++i)
        ASSERT_EQ(r->pixels[i], bits == 8 ? mono8[i] : static_cast<uint32_t>(static_cast<uint16_t>(i * 1999))) << i;
    }
  }
}

TEST(ToolImages, InconsistentImagesAreRefused) {
  // Each step fixes the previous fault before adding the next, so each throw has a single cause.
  std::vector<uint8_t> data(10);
  GreyImage im;
  im.width = 4;
  im.height = 3;
  im.pixels = data.data();
  im.size = data.size();  // 12 needed
  EXPECT_THROW(EncodePgm(im), ToolError);
  im.size = 12;
  data.resize(12);
  im.pixels = data.data();
  // A 12-bit depth is refused by the PNG encoder.
  im.bitsPerSample = 12;
  EXPECT_THROW(EncodePng(im), ToolError);
  im.bitsPerSample = 8;
  // A maximum of 4095 cannot fit 8-bit samples.
  im.maxValue = 4095;
  EXPECT_THROW(EncodePgm(im), ToolError);
  im.maxValue = 255;
  // A zero width is refused as well.
  im.width = 0;
  EXPECT_THROW(EncodePng(im), ToolError);
}

// ---- JSON ----

TEST(ToolJson, OutputParsesWhateverTheStringsHold) {
  // Members keep their insertion order, which the find comparison near the end relies on.
  Json j = Json::object();
  // Holds every kind of character JSON must escape (backslash, quotes, newline, tab and control
  // byte 0x01), followed by a valid two-byte UTF-8 sequence.
  j["name"] = std::string("Filter\\lo \"x\"\n\t\x01\xC3\xA9");
  j["camera"] = std::string("bad \xFF\xFE bytes");  // not UTF-8: replaced, the document still parses
  j["count"] = uint64_t{18446744073709551615ull};
  j["negative"] = -5;
  j["rate"] = 29.97;
  // NaN has no JSON form, and the reader must see it as null.
  j["nan"] = std::nan("");
  j["flag"] = false;
  // The assignment returns a reference to the stored array, so emplace_back adds to j's own list.
  Json& a = (j["list"] = Json::array());
  // emplace_back returns the new element, which makes the first entry {"k":null}.
  a.emplace_back(Json::object())["k"] = nullptr;
  a.emplace_back("s");
  const std::string text = DumpJson(j);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  // Printable ASCII only means that control characters and every non-ASCII byte leave as escapes.
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "ASCII only: " << text;
  auto parsed = JsonReader::Parse(text);
  ASSERT_TRUE(parsed) << text;
  // The first 15 characters are Filter\lo, a space, "x", a newline and a tab. The escaped tail is
  // not compared.
  EXPECT_EQ((*parsed)["name"].text.substr(0, 15), "Filter\\lo \"x\"\n\t");
  // Only the valid prefix is compared, so the replacement for the bad bytes is not pinned down.
  EXPECT_EQ((*parsed)["camera"].text.substr(0, 4), "bad ");
  EXPECT_EQ((*parsed)["negative"].number, -5);
  EXPECT_NEAR((*parsed)["rate"].number, 29.97, 1e-9);
  EXPECT_EQ((*parsed)["nan"].kind, vexa::tooltest::JsonValue::Kind::Null);
  EXPECT_EQ((*parsed)["list"][1].text, "s");
  EXPECT_LT(text.find("\"name\""), text.find("\"count\"")) << "members keep their order";
  // The reader itself refuses a trailing comma and trailing content, so it is strict enough to
  // catch malformed writer output.
  EXPECT_FALSE(JsonReader::Parse("{\"a\":1,}"));
  EXPECT_FALSE(JsonReader::Parse("{\"a\":1} {}"));
}

}  // namespace
