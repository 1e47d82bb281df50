// VexaGetDescriptionFile: a camera's GenICam XML, read from the camera's memory
// as its URL register says, unzipped when it is a zip container. Nothing here
// ever opens a host path or the network, whatever the camera's URL names.
#include "control/DescriptionFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/GenTLExport.h"
#include "base/ErrorLog.h"
#include "control/Device.h"
#include "vexa/common/zip.h"
#include "vexa/platform/debug.h"

namespace vexa {

namespace {

// The name under which every refusal in this file is traced.
constexpr const char* kWhere = "VexaGetDescriptionFile";
// The URL registers hold at most this many bytes; the buffers below add one for a terminator.
constexpr size_t kUrlMax = 512;               // the URL registers' size
constexpr uint32_t kReadChunk = 64u * 1024u;  // bytes per GCReadData call

// ASCII-only and independent of the locale.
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
  // Example: "0x1F" and "1f" both give 31; a bare "0x" or 17 digits are refused, so the value
  // never overflows 64 bits.
  if (StartsWithNoCase(s, "0x")) s.remove_prefix(2);
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// A file name as it may stand in a Local URL: printable, no path or URL separators.
bool ValidFileName(std::string_view name) {
  // Only printable ASCII without the listed separators passes, so a name cannot carry a path.
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
    if (c == '/' || c == '\\' || c == ';' || c == '?' || c == ':' || c == '*' || c == '"') return false;
  }
  return true;
}

// Hands the text to the caller when a reason pointer is given and passes the error code through.
GC_ERROR Refuse(GC_ERROR value, std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return value;
}

// Reads [address, address + length) of device memory in whole aligned words, as
// GigE Vision memory reads require, and keeps the requested bytes.
GC_ERROR ReadDeviceMemory(PORT_HANDLE port, uint32_t address, uint32_t length, std::vector<uint8_t>* out) {
  // Example: address 0x1002 with length 5 reads the words from 0x1000 up to 0x1008 and keeps bytes
  // 2 to 6 of those 8. The 64-bit end cannot wrap near the top of the address space.
  const uint64_t first = address & ~uint64_t{3};
  const uint64_t end = (uint64_t{address} + length + 3) & ~uint64_t{3};
  std::vector<uint8_t> raw(static_cast<size_t>(end - first));
  for (uint64_t at = first; at < end; at += kReadChunk) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, end - at));
    // Each chunk lands in raw at its offset from first; any failing chunk ends the read with its
    // error.
    GC_ERROR e = GCReadData(port, at, raw.data() + (at - first), &n);
    if (e != GC_ERR_SUCCESS) return e;
  }
  out->assign(raw.begin() + static_cast<ptrdiff_t>(address - first),
              raw.begin() + static_cast<ptrdiff_t>(address - first + length));
  return GC_ERR_SUCCESS;
}

}  // namespace

// Accepts only Local URLs, name;address;length with hex numbers and an optional ?SchemaVersion=
// query; File and http URLs are recognised and their scheme recorded, but always refused.
GC_ERROR ParseDescriptionUrl(std::string_view url, DescriptionUrl* out, std::string* reason) {
  *out = DescriptionUrl{};
  if (url.empty()) return Refuse(GC_ERR_INVALID_FILENAME, reason, "the camera gives no description file URL");
  if (url.size() > kUrlMax) return Refuse(GC_ERR_INVALID_FILENAME, reason, "URL longer than 512 bytes");
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return Refuse(GC_ERR_INVALID_FILENAME, reason, "URL without a scheme");
  const std::string_view scheme = url.substr(0, colon);
  if (EqualsNoCase(scheme, "file")) {
    // The scheme is set before refusing, so the caller still learns which kind of URL was given.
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
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // The query must be SchemaVersion= (14 characters) followed by at least one digit or dot and
    // nothing else.
    if (!StartsWithNoCase(query, "SchemaVersion=") || query.size() == 14 ||
        query.find_first_not_of("0123456789.", 14) != std::string_view::npos)
      return Refuse(GC_ERR_INVALID_FILENAME, reason, "malformed URL query (only ?SchemaVersion=x.y.z is known)");
  }
  const size_t s1 = rest.find(';');
  const size_t s2 = s1 == std::string_view::npos ? s1 : rest.find(';', s1 + 1);
  // Exactly two semicolons: fewer than two, or a third, refuses the URL.
  if (s2 == std::string_view::npos || rest.find(';', s2 + 1) != std::string_view::npos)
    return Refuse(GC_ERR_INVALID_FILENAME, reason, "a Local URL has three fields: name;address;length");
  const std::string_view name = rest.substr(0, s1);
  if (!ValidFileName(name)) return Refuse(GC_ERR_INVALID_FILENAME, reason, "malformed file name in the URL");
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  // dot == 0 refuses a name that is only an extension, such as .xml.
  if (dot == 0 || !(EqualsNoCase(ext, "xml") || EqualsNoCase(ext, "zip")))
    return Refuse(GC_ERR_INVALID_FILENAME, reason, "the file name must end in .xml or .zip");
  uint64_t address = 0, length = 0;
  if (!ParseHex(rest.substr(s1 + 1, s2 - s1 - 1), &address) || !ParseHex(rest.substr(s2 + 1), &length))
    return Refuse(GC_ERR_INVALID_FILENAME, reason, "address and length must be hexadecimal numbers");
  if (length == 0) return Refuse(GC_ERR_INVALID_ADDRESS, reason, "the URL gives a length of 0");
  if (length > VEXA_DESCRIPTION_MAX_FILE)
    return Refuse(GC_ERR_INVALID_ADDRESS, reason, "the URL gives a length above 16 MiB");
  // The range may end exactly at the 4 GiB boundary: address 0xFFFFF000 with length 0x1000 passes.
  if (address > 0xFFFFFFFFull || address + length > 0x100000000ull)
    return Refuse(GC_ERR_INVALID_ADDRESS, reason, "the URL's range lies outside the 32-bit device memory");
  out->fileName = std::string(name);
  out->address = static_cast<uint32_t>(address);
  out->length = static_cast<uint32_t>(length);
  // Whether to unzip follows from the name's extension, not from the file's content.
  out->zipped = EqualsNoCase(ext, "zip");
  return GC_ERR_SUCCESS;
}

GC_ERROR UnzipSingleEntry(const uint8_t* data, size_t size, size_t maxOutput, std::string* out, std::string* reason) {
  // Any failure of the shared unzip becomes GC_ERR_FILE_IO, with its reason left in reason.
  return common::UnzipSingleEntry(data, size, maxOutput, out, reason) ? GC_ERR_SUCCESS : GC_ERR_FILE_IO;
}

}  // namespace vexa

using namespace vexa;

namespace {

GC_ERROR Fail(GC_ERROR value, int line, const std::string& why) {
  // The reason goes to the debug output; the trace records only the code, line and function name.
  platform::OutputDebugString(std::string("QRXVEXA: description file: ") + why + "\n");
  return TraceFail(value, line, __FILE__, kWhere);
}

// Reads the URL registers, parses the URL, reads the named memory range, unzips it if needed and
// returns the XML with a terminating zero.
GC_ERROR GetDescriptionFile(PORT_HANDLE port, void* buffer, uint32_t* size) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kWhere);
  const auto held = CHandleBase::Get<CDevice>(port);  // for the whole read, several transactions
  if (!held) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, kWhere);
  // Zero-filled and one byte longer than the registers, so url stays terminated for the messages
  // below.
  char url[kUrlMax + 1] = {};
  uint32_t urlSize = sizeof url;
  GC_ERROR e = GCGetURL(port, url, &urlSize);
  if (e != GC_ERR_SUCCESS) return Fail(e, __LINE__, "the camera's URL registers cannot be read");
  DescriptionUrl where;
  std::string why;
  e = ParseDescriptionUrl(std::string_view(url, strnlen(url, kUrlMax)), &where, &why);
  if (e != GC_ERR_SUCCESS) return Fail(e, __LINE__, why + " (URL \"" + url + "\")");
  std::vector<uint8_t> file;
  e = ReadDeviceMemory(port, where.address, where.length, &file);
  if (e != GC_ERR_SUCCESS) return Fail(e, __LINE__, "reading " + where.fileName + " from the camera's memory failed");
  std::string xml;
  if (where.zipped) {
    // The unzipped text is capped separately from the file read.
    e = UnzipSingleEntry(file.data(), file.size(), VEXA_DESCRIPTION_MAX_XML, &xml, &why);
    if (e != GC_ERR_SUCCESS) return Fail(e, __LINE__, why + " in " + where.fileName);
  } else {
    xml.assign(file.begin(), file.end());
  }
  // The needed size, terminator included, is reported before the buffer is checked, so a null
  // buffer queries it and a short one learns it.
  const uint64_t needed = uint64_t{xml.size()} + 1;
  const uint32_t given = *size;
  *size = static_cast<uint32_t>(needed);
  if (!buffer) return GC_ERR_SUCCESS;
  if (given < needed) return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, kWhere);
  std::memcpy(buffer, xml.data(), xml.size());
  static_cast<char*>(buffer)[xml.size()] = 0;
  return GC_ERR_SUCCESS;
}

}  // namespace

extern "C" {

VEXA_API GC_ERROR VexaParseDescriptionUrl(const char* sURL, VEXA_DESCRIPTION_URL* pInfo) {
  return Guarded(CLIENT("VexaParseDescriptionUrl"), [&]() -> GC_ERROR {
    if (!sURL || !pInfo) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "VexaParseDescriptionUrl");
    DescriptionUrl u;
    std::string why;
    // Counting up to kUrlMax + 1 makes a URL one byte too long fail as too long, instead of being
    // cut to an acceptable length.
    GC_ERROR e = ParseDescriptionUrl(std::string_view(sURL, strnlen(sURL, kUrlMax + 1)), &u, &why);
    // Cleared before the result is checked, so on failure pInfo holds zeros except the scheme,
    // which still tells a refused File or http URL apart.
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->scheme = u.scheme;
    if (e != GC_ERR_SUCCESS) return VEXA_FAIL(e, "VexaParseDescriptionUrl");
    // The name is cut if needed, leaving the last byte cleared by memset as its terminator.
    std::memcpy(pInfo->fileName, u.fileName.data(), std::min(u.fileName.size(), sizeof pInfo->fileName - 1));
    pInfo->address = u.address;
    pInfo->length = u.length;
    pInfo->zipped = u.zipped ? 1 : 0;
    return GC_ERR_SUCCESS;
  });
}

VEXA_API GC_ERROR VexaGetDescriptionFile(PORT_HANDLE hPort, void* pBuffer, uint32_t* piSize) {
  return Guarded(CLIENT("VexaGetDescriptionFile"), [&] { return GetDescriptionFile(hPort, pBuffer, piSize); });
}

}  // extern "C"
