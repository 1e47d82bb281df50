// The pieces behind VexaGetDescriptionFile: the URL parser (a table of good and bad
// URLs) and the one-entry zip reader (hand-made archives, good and hostile).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/DescriptionFile.h"
#include "vexa/common/gvcp.h"
#include "vexa/gentl.h"
#include "vexa/vexa_ext.h"

namespace {

using vexa::DescriptionUrl;

// ---- URL parser ----

struct UrlCase {
  const char* url;
  // The expected return; for any row that is not a success only the scheme and a non-empty reason
  // are checked, so the name, address, length and zipped fields of failure rows are never
  // compared.
  GC_ERROR code;
  int32_t scheme;
  const char* name;
  uint32_t address;
  uint32_t length;
  // The rows expect true exactly where the name ends in .zip, in either case ("CAM.ZIP" and "my
  // cam v1.2.zip").
  bool zipped;
};

// Numbers are read as hex with or without a 0x or 0X prefix ("100000" gives 0x100000). The range
// rules in the rows: a length of 0x1000000 passes but 0x1000001 and 0 fail, and address plus
// length may reach 2^32 but not pass it (FFFFFFF0 + 0x10 = 2^32 passes, FFFFFFFF + 2 fails).
const UrlCase kUrls[] = {
    {"Local:vexa-sim.xml;100000;3a2f", GC_ERR_SUCCESS, VEXA_URL_LOCAL, "vexa-sim.xml", 0x100000, 0x3a2f, false},
    {"local:CAM.ZIP;0x100000;0X10", GC_ERR_SUCCESS, VEXA_URL_LOCAL, "CAM.ZIP", 0x100000, 0x10, true},
    {"LOCAL:///cam.xml;A000;10?SchemaVersion=1.1.0", GC_ERR_SUCCESS, VEXA_URL_LOCAL, "cam.xml", 0xA000, 0x10, false},
    {"Local:my cam v1.2.zip;0;1", GC_ERR_SUCCESS, VEXA_URL_LOCAL, "my cam v1.2.zip", 0, 1, true},
    {"Local:cam.xml;100;1000000", GC_ERR_SUCCESS, VEXA_URL_LOCAL, "cam.xml", 0x100, 0x1000000, false},  // 16 MiB
    {"Local:cam.xml;FFFFFFF0;10", GC_ERR_SUCCESS, VEXA_URL_LOCAL, "cam.xml", 0xFFFFFFF0, 0x10, false},  // ends at 2^32
    // Malformed text.
    {"", GC_ERR_INVALID_FILENAME, VEXA_URL_UNKNOWN, "", 0, 0, false},
    {"cam.xml;100;10", GC_ERR_INVALID_FILENAME, VEXA_URL_UNKNOWN, "", 0, 0, false},
    {"ftp://host/cam.xml", GC_ERR_INVALID_FILENAME, VEXA_URL_UNKNOWN, "", 0, 0, false},
    {"Local:cam.xml;100000", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;1;2;3", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.txt;100;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:.xml;100;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam;100;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:../etc/cam.xml;100;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:dir\\cam.xml;100;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local://cam.xml;100;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:c\x01m.xml;100;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;10G;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;;10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100;-10", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100;10 ", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100;0x", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100;10?SchemaVersion=", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100;10?Other=1", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100;10?SchemaVersion=1.x", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100;00000000000000010", GC_ERR_INVALID_FILENAME, VEXA_URL_LOCAL, "", 0, 0, false},  // 17 digits
    // Impossible ranges.
    {"Local:cam.xml;100;0", GC_ERR_INVALID_ADDRESS, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100;1000001", GC_ERR_INVALID_ADDRESS, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;FFFFFFFF;2", GC_ERR_INVALID_ADDRESS, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;100000000;10", GC_ERR_INVALID_ADDRESS, VEXA_URL_LOCAL, "", 0, 0, false},
    {"Local:cam.xml;FFFFFFFFFFFFFFFF;FFFFFFFFFFFFFFFF", GC_ERR_INVALID_ADDRESS, VEXA_URL_LOCAL, "", 0, 0, false},
    // Places the library never goes on a camera's word.
    {"File:///etc/passwd", GC_ERR_INVALID_FILENAME, VEXA_URL_FILE, "", 0, 0, false},
    {"file:C:/cameras/cam.xml", GC_ERR_INVALID_FILENAME, VEXA_URL_FILE, "", 0, 0, false},
    {"http://cameras.invalid/cam.zip", GC_ERR_INVALID_FILENAME, VEXA_URL_HTTP, "", 0, 0, false},
    {"HTTPS://cameras.invalid/cam.xml", GC_ERR_INVALID_FILENAME, VEXA_URL_HTTP, "", 0, 0, false},
};

// Each row is parsed into a fresh record; the scheme is compared even for failures, since File and
// HTTP rows show it is reported as soon as the prefix is recognised, before the rest of the URL is
// refused.
TEST(DescriptionUrl, ParserTable) {
  for (const auto& c : kUrls) {
    SCOPED_TRACE(c.url);
    DescriptionUrl u;
    std::string why;
    EXPECT_EQ(vexa::ParseDescriptionUrl(c.url, &u, &why), c.code);
    EXPECT_EQ(u.scheme, c.scheme);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(u.fileName, c.name);
    EXPECT_EQ(u.address, c.address);
    EXPECT_EQ(u.length, c.length);
    EXPECT_EQ(u.zipped, c.zipped);
  }
}

// A 600-character name that is otherwise well formed is refused as a file-name error, not an
// address error.
TEST(DescriptionUrl, LongerThanTheUrlRegisterIsRefused) {
  DescriptionUrl u;
  std::string why;
  std::string url = "Local:" + std::string(600, 'a') + ".xml;100;10";
  EXPECT_EQ(vexa::ParseDescriptionUrl(url, &u, &why), GC_ERR_INVALID_FILENAME);
}

TEST(DescriptionUrl, CInterfaceFillsTheRecordAndSaysTheScheme) {
  VEXA_DESCRIPTION_URL info;
  // Filling the record with a 0x55 pattern first shows that every checked field is written by the
  // call rather than left over.
  std::memset(&info, 0x55, sizeof info);
  ASSERT_EQ(VexaParseDescriptionUrl("Local:cam.zip;A000;200", &info), GC_ERR_SUCCESS);
  EXPECT_EQ(info.scheme, VEXA_URL_LOCAL);
  EXPECT_STREQ(info.fileName, "cam.zip");
  EXPECT_EQ(info.address, 0xA000u);
  EXPECT_EQ(info.length, 0x200u);
  EXPECT_EQ(info.zipped, 1);

  std::memset(&info, 0x55, sizeof info);
  // A refused URL still reports its scheme and leaves fileName as an empty string rather than the
  // fill pattern.
  EXPECT_EQ(VexaParseDescriptionUrl("http://cameras.invalid/cam.xml", &info), GC_ERR_INVALID_FILENAME);
  EXPECT_EQ(info.scheme, VEXA_URL_HTTP);
  EXPECT_STREQ(info.fileName, "");
  // Null arguments give GC_ERR_INVALID_PARAMETER, kept apart from the GC_ERR_INVALID_FILENAME
  // returned for bad text.
  EXPECT_EQ(VexaParseDescriptionUrl(nullptr, &info), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(VexaParseDescriptionUrl("Local:a.xml;0;1", nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---- zip reader ----

// A one-entry archive as a camera might hold it, with knobs to spoil it.
struct ZipSpec {
  std::string name = "camera.xml";
  std::string content;
  // Only 8 makes MakeZip deflate the content; any other value stores the bytes unchanged while the
  // headers still carry that method number.
  uint16_t method = 8;
  uint16_t flags = 0;
  // XORed into the CRC written in both headers, so any nonzero value spoils it.
  uint32_t crcXor = 0;
  int64_t unpackedDelta = 0;  // added to the declared uncompressed size (both headers)
  // Written only into the end record's two entry counts; the central directory still holds one
  // entry.
  uint16_t entries = 1;
  std::string comment;
  // When set, both sizes in both headers become 0xFFFFFFFF.
  bool zip64Sizes = false;
  // The central entry's offset of the local header; the default 0 is correct because the local
  // header starts the archive.
  uint32_t localOffset = 0;
};

// Lays out a local header, the name, the entry data, one central directory entry and the end
// record, with no extra fields anywhere.
std::vector<uint8_t> MakeZip(const ZipSpec& s) {
  std::vector<uint8_t> data(s.content.begin(), s.content.end());
  if (s.method == 8) {
    z_stream z{};
    // Negative window bits give a raw deflate stream with no zlib header or trailer, which is the
    // form a zip entry holds.
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus some slack leaves enough room for the single Z_FINISH call to finish the
    // stream in one go.
    std::vector<uint8_t> packed(deflateBound(&z, data.size()) + 16);
    z.next_in = data.data();
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    data = packed;
  }
  // The CRC covers the uncompressed content, not the packed bytes.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.content.data()),
                                                   static_cast<uInt>(s.content.size()))) ^
                       s.crcXor;
  uint32_t packedSize = static_cast<uint32_t>(data.size());
  // Going through int64_t lets a negative delta shrink the size; the result is then cut to 32
  // bits.
  uint32_t unpackedSize = static_cast<uint32_t>(static_cast<int64_t>(s.content.size()) + s.unpackedDelta);
  if (s.zip64Sizes) packedSize = unpackedSize = 0xFFFFFFFFu;
  std::vector<uint8_t> z;
  // Zip fields are little-endian, so the low byte goes first.
  auto u16 = [&](uint32_t v) {
    z.push_back(static_cast<uint8_t>(v));
    z.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // The fields the local header and the central entry share: version needed 20, flags, method,
  // zero time and date, CRC, both sizes, name length and a zero extra length.
  auto common = [&] {
    u16(20);
    u16(s.flags);
    u16(s.method);
    u16(0);
    u16(0);
    u32(crc);
    u32(packedSize);
    u32(unpackedSize);
    u16(static_cast<uint32_t>(s.name.size()));
    u16(0);
  };
  u32(0x04034B50);
  common();
  z.insert(z.end(), s.name.begin(), s.name.end());
  z.insert(z.end(), data.begin(), data.end());
  // The central directory's offset is taken before it is written so the end record can point back
  // to it.
  const uint32_t central = static_cast<uint32_t>(z.size());
  u32(0x02014B50);
  u16(20);
  common();
  // Central-only fields: comment length, start disk, internal and external attributes, then the
  // local header offset.
  u16(0);
  u16(0);
  u16(0);
  u32(0);
  u32(s.localOffset);
  z.insert(z.end(), s.name.begin(), s.name.end());
  const uint32_t centralSize = static_cast<uint32_t>(z.size()) - central;
  // End record: disk numbers 0, entry counts on this disk and in total, directory size and offset,
  // then the comment length followed by the comment itself.
  u32(0x06054B50);
  u16(0);
  u16(0);
  u16(s.entries);
  u16(s.entries);
  u32(centralSize);
  u32(central);
  u16(static_cast<uint32_t>(s.comment.size()));
  z.insert(z.end(), s.comment.begin(), s.comment.end());
  return z;
}

// Two hundred near-identical lines of several KiB, so deflate shrinks them well.
std::string SampleXml() {
  std::string xml = "<?xml version=\"1.0\"?>\n<RegisterDescription>\n";
  for (int i = 0; i < 200; ++i)
    xml += "  <IntReg Name=\"R" + std::to_string(i) + "\"><Address>0x" + std::to_string(i) + "</Address></IntReg>\n";
  return xml + "</RegisterDescription>\n";
}

// Besides returning the code, checks that the reason text is empty exactly when the call succeeds.
GC_ERROR Unzip(const std::vector<uint8_t>& zip, std::string* out, size_t bound = VEXA_DESCRIPTION_MAX_XML) {
  std::string why;
  GC_ERROR e = vexa::UnzipSingleEntry(zip.data(), zip.size(), bound, out, &why);
  EXPECT_EQ(e == GC_ERR_SUCCESS, why.empty()) << "a refusal says why";
  return e;
}

TEST(DescriptionZip, StoredAndDeflatedEntriesComeOutWhole) {
  for (uint16_t method : {uint16_t{0}, uint16_t{8}}) {
    ZipSpec s;
    s.content = SampleXml();
    s.method = method;
    // Only the deflated archive gets a comment, so finding the end record is tested both with and
    // without trailing bytes.
    s.comment = method ? "a trailing archive comment" : "";
    std::string out;
    ASSERT_EQ(Unzip(MakeZip(s), &out), GC_ERR_SUCCESS) << method;
    EXPECT_EQ(out, s.content);
  }
}

TEST(DescriptionZip, HostileAndBrokenArchivesAreRefused) {
  const std::string xml = SampleXml();
  struct Case {
    const char* what;
    ZipSpec spec;
    size_t cut;  // bytes removed from the end
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto tweak, size_t cut = 0) {
    ZipSpec s;
    s.content = xml;
    tweak(s);
    cases.push_back({what, s, cut});
  };
  add("crc mismatch", [](ZipSpec& s) { s.crcXor = 1; });
  // The declared size is 100 bytes short of the real content, so inflating produces more than the
  // headers allow.
  add("expands beyond its declared size", [](ZipSpec& s) { s.unpackedDelta = -100; });
  add("shorter than its declared size", [](ZipSpec& s) { s.unpackedDelta = 100; });
  // A stored entry whose packed size (the true length) differs from its declared unpacked size by
  // 5.
  add("stored with differing sizes", [](ZipSpec& s) {
    s.method = 0;
    s.unpackedDelta = 5;
  });
  add("two entries", [](ZipSpec& s) { s.entries = 2; });
  add("encrypted", [](ZipSpec& s) { s.flags = 1; });
  add("unknown method", [](ZipSpec& s) { s.method = 12; });
  add("zip64 sizes", [](ZipSpec& s) { s.zip64Sizes = true; });
  add("local header out of range", [](ZipSpec& s) { s.localOffset = 0x7FFFFFFF; });
  // Offset 7 lands a few bytes into the real local header, where no signature starts.
  add("local header inside the data", [](ZipSpec& s) { s.localOffset = 7; });
  // Cutting 5 bytes removes the tail of the 22-byte end record.
  add(
      "truncated end record", [](ZipSpec&) {}, 5);
  add("empty entry", [](ZipSpec& s) { s.content.clear(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> zip = MakeZip(c.spec);
    zip.resize(zip.size() - c.cut);
    // Presetting the output shows that a refusal leaves it untouched.
    std::string out = "untouched";
    EXPECT_EQ(Unzip(zip, &out), GC_ERR_FILE_IO);
    EXPECT_EQ(out, "untouched");
  }
  std::string out;
  EXPECT_EQ(Unzip({}, &out), GC_ERR_FILE_IO);
  // 300 bytes of one repeated value contain no end record at all.
  std::vector<uint8_t> junk(300, 0x50);
  EXPECT_EQ(Unzip(junk, &out), GC_ERR_FILE_IO);
}

TEST(DescriptionZip, OutputIsBoundedWhateverTheArchiveDeclares) {
  // 4 MiB of one byte packs into a few KiB: the bound refuses it before inflating.
  ZipSpec s;
  s.content.assign(4u << 20, 'A');
  const std::vector<uint8_t> zip = MakeZip(s);
  ASSERT_LT(zip.size(), 64u << 10);
  std::string out;
  // A 1 MiB bound refuses the 4 MiB entry, while a bound equal to its exact size accepts it, so
  // the bound is inclusive.
  EXPECT_EQ(Unzip(zip, &out, 1u << 20), GC_ERR_FILE_IO);
  EXPECT_EQ(Unzip(zip, &out, 4u << 20), GC_ERR_SUCCESS);
  EXPECT_EQ(out.size(), 4u << 20);
}

}  // namespace
