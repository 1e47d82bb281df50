// PGM and PNG encoders. PNG: signature, IHDR, one IDAT (zlib stream of the
// scan lines, each with filter type 0), IEND; samples big-endian as PNG wants.
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "tool.h"

namespace vexatool {

namespace {

size_t RowBytes(const GreyImage& im) { return size_t{im.width} * (im.bitsPerSample / 8); }

void Validate(const GreyImage& im) {
  if (im.width == 0 || im.height == 0) throw ToolError(kExitFailure, "image of size 0");
  if (im.bitsPerSample != 8 && im.bitsPerSample != 16)
    throw ToolError(kExitFailure, "only 8 and 16-bit grey images are written");
  if (im.maxValue == 0 || im.maxValue > (im.bitsPerSample == 8 ? 255u : 65535u))
    throw ToolError(kExitFailure, "bad maximum pixel value");
  if (!im.pixels || im.size / im.height < RowBytes(im))
    throw ToolError(kExitFailure, "image data shorter than its size says");
}

void PutBE32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void Chunk(std::vector<uint8_t>* out, const char type[5], const uint8_t* data, size_t size) {
  PutBE32(out, static_cast<uint32_t>(size));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  if (size) out->insert(out->end(), data, data + size);
  uLong crc = crc32(0, nullptr, 0);
  crc = crc32(crc, out->data() + start, static_cast<uInt>(4 + size));
  PutBE32(out, static_cast<uint32_t>(crc));
}

// Copies one row into dst with 16-bit samples turned big-endian.
void CopyRow(const GreyImage& im, uint32_t y, uint8_t* dst) {
  const uint8_t* src = im.pixels + size_t{y} * RowBytes(im);
  if (im.bitsPerSample == 8) {
    std::memcpy(dst, src, RowBytes(im));
    return;
  }
  for (uint32_t x = 0; x < im.width; ++x) {
    dst[2 * x] = src[2 * x + 1];
    dst[2 * x + 1] = src[2 * x];
  }
}

}  // namespace

std::vector<uint8_t> EncodePgm(const GreyImage& im) {
  Validate(im);
  const std::string header =
      "P5\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n" + std::to_string(im.maxValue) + "\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  const size_t start = out.size();
  out.resize(start + RowBytes(im) * im.height);
  for (uint32_t y = 0; y < im.height; ++y) CopyRow(im, y, out.data() + start + size_t{y} * RowBytes(im));
  return out;
}

std::vector<uint8_t> EncodePng(const GreyImage& im) {
  Validate(im);
  // Scan lines with their filter byte (0: none).
  const size_t line = RowBytes(im) + 1;
  std::vector<uint8_t> raw(line * im.height);
  for (uint32_t y = 0; y < im.height; ++y) {
    raw[size_t{y} * line] = 0;
    CopyRow(im, y, raw.data() + size_t{y} * line + 1);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  // Level 1: images stream in fast; the size gain of harder work is small on camera images.
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 1) != Z_OK)
    throw ToolError(kExitFailure, "PNG compression failed");
  packed.resize(packedSize);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBE32(&ihdr, im.width);
  PutBE32(&ihdr, im.height);
  ihdr.push_back(static_cast<uint8_t>(im.bitsPerSample));
  ihdr.push_back(0);  // colour type: grey
  ihdr.push_back(0);  // compression: deflate
  ihdr.push_back(0);  // filter method 0
  ihdr.push_back(0);  // no interlace
  Chunk(&out, "IHDR", ihdr.data(), ihdr.size());
  if (im.bitsPerSample == 16 && im.maxValue < 65535) {
    // Significant bits, so viewers can scale a 12-bit image.
    uint8_t sbit = 0;
    for (uint32_t v = im.maxValue; v; v >>= 1) ++sbit;
    Chunk(&out, "sBIT", &sbit, 1);
  }
  Chunk(&out, "IDAT", packed.data(), packed.size());
  Chunk(&out, "IEND", nullptr, 0);
  return out;
}

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Writes all of `bytes` to fd; false with errno set on failure.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A new file or a regular one: written beside it under a fresh name and renamed
// over it, so that a reader never sees half a file.
void ReplaceAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string temp = path + ".XXXXXX.part";
  // mkstemps creates the file with O_EXCL: a link planted under the name is never followed.
  const int fd = ::mkstemps(temp.data(), 5);
  if (fd < 0) throw ToolError(kExitFailure, "cannot create a file beside " + path + ": " + ErrnoText(errno));
  bool ok = WriteAll(fd, bytes);
  int err = errno;
  if (ok && ::fchmod(fd, 0644) != 0) ok = false, err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    throw ToolError(kExitFailure, "cannot write " + path + ": " + ErrnoText(err));
  }
}

// Something else is there (a device, a FIFO, a link to one): it stays what it is
// and gets the bytes.
void WriteInto(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Non-blocking open: a FIFO without a reader is an error, not a hang.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO) throw ToolError(kExitFailure, "cannot write " + path + ": it is a FIFO that nobody reads");
    throw ToolError(kExitFailure, "cannot write " + path + ": " + ErrnoText(errno));
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  int err = errno;
  if (ok && S_ISDIR(st.st_mode)) ok = false, err = EISDIR;
  // A regular file reached through a link is truncated first, as a shell's '>' would.
  if (ok && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) ok = false, err = errno;
  if (ok) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ok = WriteAll(fd, bytes);
    err = errno;
  }
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) throw ToolError(kExitFailure, "cannot write " + path + ": " + ErrnoText(err));
}

}  // namespace

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (path.empty()) throw ToolError(kExitUsage, "the output path is empty");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw ToolError(kExitFailure, "cannot write " + path + ": " + ErrnoText(errno));
    ReplaceAtomically(path, bytes);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    ReplaceAtomically(path, bytes);
    return;
  }
  if (S_ISDIR(st.st_mode)) throw ToolError(kExitFailure, "cannot write " + path + ": it is a folder");
  if (S_ISSOCK(st.st_mode)) throw ToolError(kExitFailure, "cannot write " + path + ": it is a socket");
  WriteInto(path, bytes);
}

}  // namespace vexatool
