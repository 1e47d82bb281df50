// VexaGetDescriptionFile: a camera's GenICam XML, read from the camera's memory
// as its URL register says, unzipped when it is a zip container. Nothing here
// ever opens a host path or the network, whatever the camera's URL names.
#include "DescriptionFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ErrorLog.h"
#include "GenTLExport.h"
#include "vexa/device.h"
#include "vexa/platform/debug.h"

namespace vexa {

namespace {

constexpr const char* kWhere = "VexaGetDescriptionFile";
constexpr size_t kUrlMax = 512;               // the URL registers' size
// The device memory is read in 64 KiB calls, so a file of the 16 MiB maximum takes 256 GCReadData
// calls.
constexpr uint32_t kReadChunk = 64u * 1024u;  // bytes per GCReadData call

// Folds ASCII letters only, the same on every locale, which is all the URL schemes and extensions
// need.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// 1 to 16 hex digits after an optional 0x; false on anything else.
bool ParseHex(std::string_view s, uint64_t* out) {
  // A bare "0x" leaves an empty string, which the next check refuses.
  if (StartsWithNoCase(s, "0x")) s.remove_prefix(2);
  // Sixteen hex digits are at most 64 bits, so the shifts below never lose a digit; for example
  // "0x1F" gives 31.
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// A file name as it may stand in a Local URL: printable, no path or URL separators.
bool ValidFileName(std::string_view name) {
  // The 255 limit leaves room for the NUL in the public record's 256-byte fileName.
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
    // Without separators the name can never point into a directory or carry a second URL part.
    if (c == '/' || c == '\\' || c == ';' || c == '?' || c == ':' || c == '*' || c == '"') return false;
  }
  return true;
}

// Stores the reason only when the caller asked for one, and returns the code unchanged so a
// refusal is a single return statement.
GC_ERROR Refuse(GC_ERROR value, std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return value;
}

// Zip fields are little-endian and may sit at any offset, so they are built byte by byte, whatever
// the host's byte order or alignment.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads [address, address + length) of device memory in whole aligned words, as
// GigE Vision memory reads require, and keeps the requested bytes.
GC_ERROR ReadDeviceMemory(PORT_HANDLE port, uint32_t address, uint32_t length, std::vector<uint8_t>* out) {
  // Rounds the start down and the end up to whole 4-byte words, in 64 bits so a range ending at
  // 2^32 does not wrap; address 0x1003 with length 6 reads 0x1000 to 0x100C, 12 bytes, and keeps
  // bytes 3 to 8.
  const uint64_t first = address & ~uint64_t{3};
  const uint64_t end = (uint64_t{address} + length + 3) & ~uint64_t{3};
  std::vector<uint8_t> raw(static_cast<size_t>(end - first));
  for (uint64_t at = first; at < end; at += kReadChunk) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, end - at));
    GC_ERROR e = GCReadData(port, at, raw.data() + (at - first), &n);
    if (e != GC_ERR_SUCCESS) return e;
  }
  // Only the requested bytes are kept, dropping the alignment padding at both ends.
  out->assign(raw.begin() + static_cast<ptrdiff_t>(address - first),
              raw.begin() + static_cast<ptrdiff_t>(address - first + length));
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR ParseDescriptionUrl(std::string_view url, DescriptionUrl* out, std::string* reason) {
  *out = DescriptionUrl{};
  if (url.empty()) return Refuse(GC_ERR_INVALID_FILENAME, reason, "the camera gives no description file URL");
  if (url.size() > kUrlMax) return Refuse(GC_ERR_INVALID_FILENAME, reason, "URL longer than 512 bytes");
  // The first colon ends the scheme; for a Local URL everything after it holds the fields.
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return Refuse(GC_ERR_INVALID_FILENAME, reason, "URL without a scheme");
  const std::string_view scheme = url.substr(0, colon);
  // File and http schemes are recorded before the refusal, so callers learn what kind of URL they
  // were refused.
  if (EqualsNoCase(scheme, "file")) {
    out->scheme = VEXA_URL_FILE;
    return Refuse(GC_ERR_INVALID_FILENAME, reason,
                  "the description file is a host file (File: URL); it is not opened on a camera's word");
  }
  if (EqualsNoCase(scheme, "http") || EqualsNoCase(scheme, "https")) {
    out->scheme = VEXA_URL_HTTP;
    return Refuse(GC_ERR_INVALID_FILENAME, reason,
                  "the description file is on the network (http: URL); it is not fetched on a camera's word");
  }
  if (!EqualsNoCase(scheme, "local")) return Refuse(GC_ERR_INVALID_FILENAME, reason, "unknown URL scheme");
  out->scheme = VEXA_URL_LOCAL;

  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 3) == "///") rest.remove_prefix(3);
  // The query is cut off before the fields are split; the text after the 14-character
  // "SchemaVersion=" must be non-empty digits and dots, and is checked but not kept.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!StartsWithNoCase(query, "SchemaVersion=") || query.size() == 14 ||
        query.find_first_not_of("0123456789.", 14) != std::string_view::npos)
      return Refuse(GC_ERR_INVALID_FILENAME, reason, "malformed URL query (only ?SchemaVersion=x.y.z is known)");
  }
  // Exactly two semicolons: a missing first one makes s2 npos, and a third one is refused.
  const size_t s1 = rest.find(';');
  const size_t s2 = s1 == std::string_view::npos ? s1 : rest.find(';', s1 + 1);
  if (s2 == std::string_view::npos || rest.find(';', s2 + 1) != std::string_view::npos)
    return Refuse(GC_ERR_INVALID_FILENAME, reason, "a Local URL has three fields: name;address;length");
  const std::string_view name = rest.substr(0, s1);
  if (!ValidFileName(name)) return Refuse(GC_ERR_INVALID_FILENAME, reason, "malformed file name in the URL");
  // The last dot decides the extension; a name with no dot gets an empty extension, which fails,
  // and dot 0 refuses a name such as ".xml" that has no stem.
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (dot == 0 || !(EqualsNoCase(ext, "xml") || EqualsNoCase(ext, "zip")))
    return Refuse(GC_ERR_INVALID_FILENAME, reason, "the file name must end in .xml or .zip");
  uint64_t address = 0, length = 0;
  if (!ParseHex(rest.substr(s1 + 1, s2 - s1 - 1), &address) || !ParseHex(rest.substr(s2 + 1), &length))
    return Refuse(GC_ERR_INVALID_FILENAME, reason, "address and length must be hexadecimal numbers");
  if (length == 0) return Refuse(GC_ERR_INVALID_ADDRESS, reason, "the URL gives a length of 0");
  if (length > VEXA_DESCRIPTION_MAX_FILE)
    return Refuse(GC_ERR_INVALID_ADDRESS, reason, "the URL gives a length above 16 MiB");
  // Address 0xFFFFF000 with length 0x1000 ends exactly at 2^32 and passes, while length 0x1001 is
  // refused; because the length is at most 16 MiB, the sum cannot overflow.
  if (address > 0xFFFFFFFFull || address + length > 0x100000000ull)
    return Refuse(GC_ERR_INVALID_ADDRESS, reason, "the URL's range lies outside the 32-bit device memory");
  out->fileName = std::string(name);
  out->address = static_cast<uint32_t>(address);
  out->length = static_cast<uint32_t>(length);
  out->zipped = EqualsNoCase(ext, "zip");
  return GC_ERR_SUCCESS;
}

// Walks the archive from its end: end record, the one central header, the local header, then
// copies or inflates the data and checks its CRC, refusing with GC_ERR_FILE_IO at the first
// inconsistency.
GC_ERROR UnzipSingleEntry(const uint8_t* data, size_t size, size_t maxOutput, std::string* out,
                          std::string* reason) {
  constexpr size_t kEocd = 22, kCentral = 46, kLocal = 30;
  auto bad = [&](const char* why) { return Refuse(GC_ERR_FILE_IO, reason, std::string("zip: ") + why); };
  if (!data || size < kEocd) return bad("too short");
  // The end record sits at the end, behind a comment of up to 65535 bytes.
  size_t eocd = SIZE_MAX;
  // The end record can start at most 22 + 65535 bytes before the end, the longest comment it can
  // be followed by.
  const size_t lowest = size > kEocd + 0xFFFF ? size - kEocd - 0xFFFF : 0;
  // Scans backwards from size − 22 and accepts a signature only if its comment length reaches
  // exactly to the end of the data; a 100-byte archive with no comment matches at offset 78.
  for (size_t at = size - kEocd + 1; at-- > lowest;) {
    if (Le32(data + at) == 0x06054B50 && at + kEocd + Le16(data + at + 20) == size) {
      eocd = at;
      break;
    }
  }
  if (eocd == SIZE_MAX) return bad("no end of central directory");
  const uint8_t* e = data + eocd;
  if (Le16(e + 4) != 0 || Le16(e + 6) != 0) return bad("multi-disk archive");
  if (Le16(e + 8) != 1 || Le16(e + 10) != 1) return bad("the archive must hold exactly one file");
  const uint64_t cdSize = Le32(e + 12), cdOffset = Le32(e + 16);
  // The offsets are widened to 64 bits so the sum cannot wrap; the directory must end before the
  // end record and hold at least one 46-byte header.
  if (cdOffset + cdSize > eocd || cdSize < kCentral) return bad("central directory out of bounds");
  const uint8_t* c = data + cdOffset;
  if (Le32(c) != 0x02014B50) return bad("bad central directory header");
  const uint16_t flags = Le16(c + 8), method = Le16(c + 10);
  const uint32_t crc = Le32(c + 16), packed = Le32(c + 20), unpacked = Le32(c + 24);
  const uint64_t localOffset = Le32(c + 42);
  if (flags & 1) return bad("encrypted entry");
  if (method != 0 && method != 8) return bad("compression method other than stored or deflated");
  // 0xFFFFFFFF in either size field marks a zip64 entry whose real sizes live elsewhere.
  if (packed == 0xFFFFFFFFu || unpacked == 0xFFFFFFFFu) return bad("zip64 entries are not supported");
  if (unpacked == 0) return bad("empty entry");
  // The declared size is checked before anything is allocated, so a header cannot make this
  // allocate more than maxOutput.
  if (unpacked > maxOutput) return bad("entry larger than the output bound");
  if (localOffset + kLocal > cdOffset) return bad("local header out of bounds");
  const uint8_t* l = data + localOffset;
  if (Le32(l) != 0x04034B50) return bad("bad local header");
  if (Le16(l + 8) != method) return bad("local and central headers disagree");
  // The data follows the 30-byte local header plus its own name and extra lengths, which may
  // differ from the central header's.
  const uint64_t start = localOffset + kLocal + Le16(l + 26) + Le16(l + 28);
  if (start + packed > cdOffset) return bad("entry data out of bounds");
  const uint8_t* src = data + start;

  // The output is sized exactly to the declared size, so inflate can never write past it.
  std::string text(unpacked, '\0');
  if (method == 0) {
    if (packed != unpacked) return bad("stored entry with differing sizes");
    std::memcpy(text.data(), src, unpacked);
  } else {
    z_stream z{};
    // Negative window bits select raw deflate, without the zlib header, as zip entries store it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return bad("inflate initialisation failed");
    z.next_in = const_cast<Bytef*>(src);
    z.avail_in = packed;
    z.next_out = reinterpret_cast<Bytef*>(text.data());
    z.avail_out = unpacked;
    int rc = inflate(&z, Z_FINISH);
    // total_out is read before inflateEnd releases the stream.
    const uLong produced = z.total_out;
    inflateEnd(&z);
    // Z_BUF_ERROR with the output full means the stream wants to write more than declared.
    if (rc != Z_STREAM_END) return bad(z.avail_out == 0 ? "entry larger than its declared size" : "corrupt deflate data");
    if (produced != unpacked) return bad("entry shorter than its declared size");
  }
  // The CRC covers stored entries too, so a copied entry is checked the same way as an inflated
  // one.
  const uint32_t actual = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  if (actual != crc) return bad("CRC mismatch");
  *out = std::move(text);
  return GC_ERR_SUCCESS;
}

}  // namespace vexa

using namespace vexa;

namespace {

// Writes the reason to the debugger output, then records the failure with the caller's line
// number.
GC_ERROR Fail(GC_ERROR value, int line, const std::string& why) {
  platform::OutputDebugString(std::string("QRXVEXA: description file: ") + why + "\n");
  return TraceFail(value, line, __FILE__, kWhere);
}

GC_ERROR GetDescriptionFile(PORT_HANDLE port, void* buffer, uint32_t* size) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kWhere);
  if (!CHandleBase::As<CDevice>(port)) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, kWhere);
  // One byte more than the URL registers and zero-filled, so a URL that fills all 512 bytes still
  // ends in a NUL when it is later pasted into a trace line; strnlen below stops at 512 either
  // way.
  char url[kUrlMax + 1] = {};
  uint32_t urlSize = sizeof url;
  GC_ERROR e = GCGetURL(port, url, &urlSize);
  if (e != GC_ERR_SUCCESS) return Fail(e, __LINE__, "the camera's URL registers cannot be read");
  DescriptionUrl where;
  std::string why;
  e = ParseDescriptionUrl(std::string_view(url, strnlen(url, kUrlMax)), &where, &why);
  if (e != GC_ERR_SUCCESS) return Fail(e, __LINE__, why + " (URL \"" + url + "\")");
  std::vector<uint8_t> file;
  // The whole file, up to 16 MiB, is read before its content is checked.
  e = ReadDeviceMemory(port, where.address, where.length, &file);
  if (e != GC_ERR_SUCCESS) return Fail(e, __LINE__, "reading " + where.fileName + " from the camera's memory failed");
  std::string xml;
  if (where.zipped) {
    e = UnzipSingleEntry(file.data(), file.size(), VEXA_DESCRIPTION_MAX_XML, &xml, &why);
    if (e != GC_ERR_SUCCESS) return Fail(e, __LINE__, why + " in " + where.fileName);
  } else {
    xml.assign(file.begin(), file.end());
  }
  // Counts the terminating NUL: a 1000-byte XML needs 1001 bytes.
  const uint64_t needed = uint64_t{xml.size()} + 1;
  const uint32_t given = *size;
  *size = static_cast<uint32_t>(needed);
  // A size query still reads, and for a zip unpacks, the whole file; the call that fetches the
  // text reads it again.
  if (!buffer) return GC_ERR_SUCCESS;
  if (given < needed) return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, kWhere);
  std::memcpy(buffer, xml.data(), xml.size());
  static_cast<char*>(buffer)[xml.size()] = 0;
  return GC_ERR_SUCCESS;
}

}  // namespace

extern "C" {

// strnlen stops at 513, so a longer string is refused as too long without being read further;
// pInfo is zeroed and its scheme copied before the error check, so a refused File or http URL
// still reports its scheme, and the name, at most 255 characters, keeps a NUL.
VEXA_API GC_ERROR VexaParseDescriptionUrl(const char* sURL, VEXA_DESCRIPTION_URL* pInfo) {
  GUARDED("VexaParseDescriptionUrl", {
    if (!sURL || !pInfo) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "VexaParseDescriptionUrl");
    DescriptionUrl u;
    std::string why;
    GC_ERROR e = ParseDescriptionUrl(std::string_view(sURL, strnlen(sURL, kUrlMax + 1)), &u, &why);
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->scheme = u.scheme;
    if (e != GC_ERR_SUCCESS) return VEXA_FAIL(e, "VexaParseDescriptionUrl");
    std::memcpy(pInfo->fileName, u.fileName.data(), std::min(u.fileName.size(), sizeof pInfo->fileName - 1));
    pInfo->address = u.address;
    pInfo->length = u.length;
    pInfo->zipped = u.zipped ? 1 : 0;
    return GC_ERR_SUCCESS;
  })
}

VEXA_API GC_ERROR VexaGetDescriptionFile(PORT_HANDLE hPort, void* pBuffer, uint32_t* piSize) {
  GUARDED("VexaGetDescriptionFile", return GetDescriptionFile(hPort, pBuffer, piSize);)
}

}  // extern "C"
