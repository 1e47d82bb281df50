// The simulator's GenICam description: found through the first URL register,
// readable with READMEM, optionally zipped, and consistent with the registers it
// describes. Also the vexa-sim command line.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <pugixml.hpp>
#include <set>

#include "sim_client.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/options.h"

namespace vexa::sim::test {
namespace {

// The name, address and length pieces of a "Local:" URL.
struct Url {
  std::string name;
  uint32_t address = 0;
  size_t length = 0;
};

// "Local:<name>;<hex address>;<hex length>"
bool ParseLocalUrl(const std::string& text, Url* url) {
  if (text.rfind("Local:", 0) != 0) return false;
  // If a is npos, a + 1 wraps to 0, but the check on a rejects the text anyway.
  size_t a = text.find(';'), b = text.find(';', a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  // The name sits between the 6 characters of "Local:" and the first ';'; address and length are
  // parsed as hex, and stoul throws on text that is not hex.
  url->name = text.substr(6, a - 6);
  url->address = static_cast<uint32_t>(std::stoul(text.substr(a + 1, b - a - 1), nullptr, 16));
  url->length = std::stoul(text.substr(b + 1), nullptr, 16);
  return true;
}

// Reads the only file of a zip archive written with deflate.
std::string Unzip(const std::vector<uint8_t>& zip, std::string* name) {
  // The minimum size is a 30-byte local header plus a 22-byte end record; the signature PK\3\4
  // read as two little-endian halves is 0x4B50 then 0x0403.
  if (zip.size() < 30 + 22 || LoadLE16(zip.data()) != 0x4B50 || LoadLE16(zip.data() + 2) != 0x0403) return {};
  auto le32 = [&](size_t o) {
    return uint32_t{LoadLE16(zip.data() + o)} | uint32_t{LoadLE16(zip.data() + o + 2)} << 16;
  };
  uint16_t method = LoadLE16(zip.data() + 8);
  // These are local header offsets: CRC at 14, compressed size at 18, uncompressed size at 22,
  // name length at 26, extra length at 28; data starts after the name and extra fields.
  uint32_t crc = le32(14), packed = le32(18), size = le32(22);
  uint16_t name_len = LoadLE16(zip.data() + 26), extra = LoadLE16(zip.data() + 28);
  size_t data = 30 + name_len + extra;
  // Only deflate (method 8) is accepted, and the compressed bytes must lie inside the buffer.
  if (method != 8 || data + packed > zip.size()) return {};
  *name = std::string(zip.begin() + 30, zip.begin() + 30 + name_len);
  std::string out(size, '\0');
  z_stream z{};
  // A negative window size selects raw deflate with no zlib header, which is what zip stores.
  inflateInit2(&z, -MAX_WBITS);
  z.next_in = const_cast<Bytef*>(zip.data() + data);
  z.avail_in = packed;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = size;
  // A single Z_FINISH into a buffer of exactly the stated size reaches Z_STREAM_END only if the
  // whole stream inflates into it.
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), size) != crc) return {};
  // End of central directory: one entry.
  size_t eocd = zip.size() - 22;
  if (le32(eocd) != 0x06054B50 || LoadLE16(zip.data() + eocd + 10) != 1) return {};
  return out;
}

// The bool parameter selects a plain or a zipped description file.
class SimXml : public ::testing::TestWithParam<bool> {};

TEST_P(SimXml, FirstUrlLeadsToTheDescriptionFile) {
  CameraConfig c = TestConfig("127.0.77.31");
  c.zip_xml = GetParam();
  Camera cam(c);
  std::string err;
  ASSERT_TRUE(cam.Start(&err)) << err;
  GvcpClient client(Ip(c.address), cam.Port());
  std::vector<uint8_t> raw;
  // The string is taken up to its first NUL, which is expected within the 512 bytes read.
  ASSERT_EQ(client.ReadMemAll(GEV_REG_FIRST_URL, 512, &raw), 0);
  std::string text(reinterpret_cast<char*>(raw.data()));
  EXPECT_EQ(text, cam.Url());
  Url url;
  ASSERT_TRUE(ParseLocalUrl(text, &url)) << text;
  EXPECT_EQ(url.name, GetParam() ? "vexa_sim.zip" : "vexa_sim.xml");
  EXPECT_EQ(url.address, reg::kDescriptionFile);
  std::vector<uint8_t> file;
  ASSERT_EQ(client.ReadMemAll(url.address, url.length, &file), 0);
  EXPECT_EQ(file, cam.DescriptionFile());
  std::string xml;
  if (GetParam()) {
    std::string inner;
    xml = Unzip(file, &inner);
    EXPECT_EQ(inner, "vexa_sim.xml");
    // The zip must be under a third of the XML's size.
    EXPECT_LT(file.size(), xml.size() / 3);  // it is really compressed
  } else {
    xml.assign(file.begin(), file.end());
  }
  EXPECT_EQ(xml, cam.DescriptionXml());
  // The second URL register is empty unless configured.
  ASSERT_EQ(client.ReadMemAll(GEV_REG_SECOND_URL, 512, &raw), 0);
  // A zero first byte is an empty URL string.
  EXPECT_EQ(raw[0], 0);
  // Reading well past the file is refused.
  EXPECT_EQ(client.ReadMem(reg::kDescriptionFile + 0x00100000, 4, &raw), GEV_STATUS_INVALID_ADDRESS);
}

INSTANTIATE_TEST_SUITE_P(PlainAndZipped, SimXml, ::testing::Bool());

TEST(SimXmlContent, DescriptionMatchesTheRegisters) {
  CameraConfig c = TestConfig("127.0.77.32");
  // The parse succeeds and the value matches only if <, &, > and the quotes are escaped in the
  // XML.
  c.model = "Model <&> \"quoted\"";  // must come out escaped
  Camera cam(c);
  std::string err;
  ASSERT_TRUE(cam.Start(&err)) << err;
  GvcpClient client(Ip(c.address), cam.Port());

  pugi::xml_document doc;
  std::string xml = cam.DescriptionXml();
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  ASSERT_TRUE(parsed) << parsed.description();
  pugi::xml_node root = doc.child("RegisterDescription");
  ASSERT_TRUE(root);
  EXPECT_STREQ(root.attribute("ModelName").value(), c.model.c_str());
  EXPECT_STREQ(root.attribute("StandardNameSpace").value(), "GEV");
  EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.genicam.org/GenApi/Version_1_1");

  std::set<std::string> names;
  for (pugi::xml_node n : root.children()) {
    // The top-level Name attributes must all be distinct, because the reference check below
    // resolves by name.
    ASSERT_TRUE(names.insert(n.attribute("Name").value()).second) << "duplicate " << n.attribute("Name").value();
  }
  for (const char* required :
       {"Root", "Device", "Width", "Height", "PixelFormat", "PayloadSize", "AcquisitionStart", "AcquisitionStop",
        "AcquisitionFrameRate", "AcquisitionMode", "GevSCPSPacketSize", "GevSCPHostPort", "GevSCDA",
        "GevHeartbeatTimeout", "GevCCP", "DeviceVendorName", "DeviceModelName", "TLParamsLocked"})
    EXPECT_TRUE(names.count(required)) << required;
  // Every node reference names a node.
  for (pugi::xpath_node x : doc.select_nodes("//*")) {
    std::string tag = x.node().name();
    // Tags of 'p' followed by a capital letter, such as pPort or pValue, hold node references, so
    // their text must be a defined name.
    if (tag.size() > 1 && tag[0] == 'p' && std::isupper(static_cast<unsigned char>(tag[1]))) {
      EXPECT_TRUE(names.count(x.node().text().get())) << tag << " -> " << x.node().text().get();
    }
  }
  EXPECT_EQ(root.find_child_by_attribute("Enumeration", "Name", "PixelFormat")
                .find_child_by_attribute("EnumEntry", "Name", "Mono12Packed")
                .child("Value")
                .text()
                .as_uint(),
            GVSP_PIX_MONO12_PACKED);

  // Each register node is readable at its address and length, and refuses or takes
  // a write of what it holds according to its access mode.
  ASSERT_EQ(client.WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
  for (const char* kind : {"IntReg", "MaskedIntReg", "StringReg", "FloatReg"}) {
    for (pugi::xml_node n : root.children(kind)) {
      std::string name = n.attribute("Name").value();
      // Base 0 accepts "0x" hex as well as decimal addresses.
      uint32_t address = static_cast<uint32_t>(std::stoul(n.child("Address").text().get(), nullptr, 0));
      size_t length = n.child("Length").text().as_uint();
      std::string access = n.child("AccessMode").text().get();
      EXPECT_TRUE(access == "RO" || access == "RW" || access == "WO") << name;
      pugi::xml_node port = root.find_child_by_attribute("Port", "Name", n.child("pPort").text().get());
      // Chunk values live in the image's chunk data, not in the device's registers.
      if (port.child("ChunkID")) {
        EXPECT_EQ(access, "RO") << name;
        continue;
      }
      EXPECT_STREQ(n.child("pPort").text().get(), "Device") << name;
      if (access == "WO") continue;  // commands: writing them acts
      std::vector<uint8_t> data;
      // The length is rounded up to whole words: 6 bytes read as 8.
      ASSERT_EQ(client.ReadMem(address, (length + 3) & ~size_t{3}, &data), 0) << name;
      // Writing back the bytes just read leaves RW registers unchanged while testing whether RO
      // ones refuse.
      uint16_t write = client.WriteMem(address, data);
      if (access == "RO")
        EXPECT_EQ(write, GEV_STATUS_WRITE_PROTECT) << name;
      else
        EXPECT_EQ(write, 0) << name;
    }
  }
  // Every enumeration value is one its register takes.
  for (pugi::xml_node e : root.children("Enumeration")) {
    // The register is looked up by its Name attribute, whatever its node kind.
    pugi::xml_node reg_node = root.find_child_by_attribute("Name", e.child("pValue").text().get());
    uint32_t address = static_cast<uint32_t>(std::stoul(reg_node.child("Address").text().get(), nullptr, 0));
    for (pugi::xml_node entry : e.children("EnumEntry")) {
      uint32_t v = static_cast<uint32_t>(std::stoul(entry.child("Value").text().get(), nullptr, 0));
      // Writing 0 to CCP would release control, and every later write would then fail.
      if (address == GEV_REG_CCP && v == 0) continue;  // would give up control mid-test
      EXPECT_EQ(client.WriteReg(address, v), 0)
          << e.attribute("Name").value() << " " << entry.attribute("Name").value();
    }
  }
}

TEST(SimOptions, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{"--address",     "127.0.0.9", "--port",
        "4000",          "--width",   "320",
        "--height",      "200",       "--pixel-format",
        "Mono12Packed",  "--fps",     "12.5",
        "--packet-size", "8000",      "--loss",
        "2.5",           "--drop",    "3:1,*:T",
        "--zip-xml",     "--mac",     "02:aa:bb:cc:dd:ee",
        "--count",       "3",         "--no-resend",
        "--seed",        "7"},
       true},
      {{"--address", "300.1.1.1"}, false},
      {{"--width", "322"}, false},
      {{"--pixel-format", "Bayer"}, false},
      {{"--loss", "101"}, false},
      {{"--drop", "0:1"}, false},
      {{"--drop", "1:x"}, false},
      {{"--port"}, false},
      {{"--bogus", "1"}, false},
      {{"--packet-size", "9500"}, false},  // beyond the default maximum
      {{"--fps", "0"}, false},
      {{"--mac", "02:aa:bb"}, false},
      {{"--seed", "-1"}, false},
      {{"--fps", "nan"}, false},
      {{"--count", "0"}, false},
      {{"--serial", "a\nb"}, false},
      {{"--uart", "script:/dev/null"}, false},  // not a regular file
      {{"127.0.0.9"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"vexa-sim"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SimOptions o;
    std::string err;
    // Every case has at least one argument, so c.args[0] can always be printed; a rejected case
    // must also explain itself in err.
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &err), c.ok) << c.args[0] << " " << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
    }
  }
  std::vector<const char*> argv{"vexa-sim", "--address", "127.0.0.9", "--pixel-format",    "Mono12Packed",
                                "--drop",   "3:1,*:T",   "--mac",     "02:aa:bb:cc:dd:ee", "--count",
                                "3",        "--fps",     "12.5"};
  SimOptions o;
  std::string err;
  ASSERT_TRUE(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &err)) << err;
  EXPECT_EQ(o.config.address, "127.0.0.9");
  EXPECT_EQ(o.config.pixel_format, GVSP_PIX_MONO12_PACKED);
  ASSERT_EQ(o.config.stream_faults.drop.size(), 2u);
  // "3:1" drops block 3, and "*:T" stands for any block's trailer packet.
  EXPECT_EQ(o.config.stream_faults.drop[0].block_id, 3);
  EXPECT_EQ(o.config.stream_faults.drop[1].block_id, kAnyBlock);
  EXPECT_EQ(o.config.stream_faults.drop[1].packet_id, kTrailerPacket);
  EXPECT_EQ(o.config.mac[1], 0xAA);
  EXPECT_EQ(o.count, 3u);
  EXPECT_DOUBLE_EQ(o.config.fps, 12.5);
  // Usage() must mention --address.
  EXPECT_NE(Usage().find("--address"), std::string::npos);
}

}  // namespace
}  // namespace vexa::sim::test
