// DevQueryCustomFeature and the services behind it: the byte size of an image,
// a request and reply over the camera's serial port, Mono12Packed unpacking, and
// the display header with drawing into a memory surface.
#include "control/CustomFeature.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "api/GenTLExport.h"
#include "api/Param.h"
#include "api/VexaClientDummy.h"
#include "base/ErrorLog.h"
#include "control/Device.h"
#include "vexa/common/byteorder.h"

namespace CustomFeatures {
namespace {

// Function names given to VEXA_FAIL and the trace, so each error reports which feature refused it.
constexpr const char* kQuery = "CustomFeatures::Query";
constexpr const char* kImageSize = "CustomFeatures::CFGetImageBufferSize";
constexpr const char* kUart = "CustomFeatures::CFSendUart";
constexpr const char* kUnpack = "CustomFeatures::CFUnpackMono12Packed";
constexpr const char* kCreateHeader = "CustomFeatures::CFCreateDisplayHeader";
constexpr const char* kFreeHeader = "CustomFeatures::CFFreeDisplayHeader";
constexpr const char* kDraw = "CustomFeatures::CFDrawImage";

// Writes v one byte at a time, lowest first, so the result is little-endian on any host and p
// needs no alignment; 0x12345678 becomes 78 56 34 12.
void StoreLE32(void* p, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  std::memcpy(p, b, 4);
}

// The reverse of StoreLE32: assembles four bytes, lowest first, without an aligned load.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The record's parameters, copied out so that neither its alignment nor its end
// past the size the caller gave is ever relied on.
template <class Record>
bool Take(const void* query, uint32_t querySize, Record* record) {
  // A record shorter than its type is refused, and Query then reports GC_ERR_INVALID_BUFFER_SIZE.
  if (querySize < sizeof(Record)) return false;
  std::memcpy(record, query, sizeof(Record));
  return true;
}

// Any character other than 0-9, a-f or A-F reads as 0.
unsigned HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

// Bits per pixel of a display header by pixel format. The 16-bit formats carry
// one mask for all three colours: the 8 bits of the value that are shown.
struct DisplayFormat {
  uint32_t pixelFormat;
  uint16_t bitCount;
  uint32_t mask16;
};
// CFCreateDisplayHeader matches entries by exact pixel-format code; a code not listed here gets 8
// bits and a grey palette.
constexpr DisplayFormat kDisplayFormats[] = {
    {0x01080001, 8, 0},        // Mono8
    {0x01100003, 16, 0x03FC},  // Mono10: its top 8 bits
    {0x010C0004, 16, 0x0FF0},  // Mono10Packed
    {0x01100005, 16, 0x0FF0},  // Mono12: its top 8 bits
    {0x010C0006, 16, 0x0FF0},  // Mono12Packed, once unpacked
    {0x01100007, 16, 0xFF00},  // Mono16
    {0x02180014, 24, 0},       // RGB8Packed
    {0x02180015, 24, 0},       // BGR8Packed
    {0x0220001C, 32, 0},
};

// Display headers handed out and not yet freed: only these may be freed.
struct HeaderRegistry {
  std::mutex lock;
  std::unordered_set<const void*> live;
};
HeaderRegistry& Headers() {
  static HeaderRegistry* r = new HeaderRegistry;  // outlives every static destructor that might free
  return *r;
}

}  // namespace

GC_ERROR DeviceUartPort::Read(uint32_t address, void* buffer, uint32_t size) {
  uint64_t n = size;
  return _OldGenTL::__GCReadData(m_device, 0, address, buffer, &n);
}

GC_ERROR DeviceUartPort::Write(uint32_t address, const void* buffer, uint32_t size) {
  uint64_t n = size;
  return _OldGenTL::__GCWriteData(m_device, 0, address, buffer, &n);
}

// Reads the 32-bit feature identifier from the start of the record, then copies the whole record
// of that feature's type; a case whose record is too short breaks out of the switch to the shared
// buffer-size error below.
GC_ERROR Query(DEV_HANDLE device, const void* query, uint32_t querySize, void* out, uint32_t* size) {
  if (!query) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kQuery);
  uint32_t id = 0;
  // Fewer than 4 bytes cannot hold even the identifier.
  if (querySize < sizeof id) return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, kQuery);
  std::memcpy(&id, query, sizeof id);
  switch (id) {
    case CF_IMAGE_BUFFER_SIZE: {
      CF_QUERY_IMAGE_BUFFER_SIZE q;
      if (!Take(query, querySize, &q)) break;
      return CFGetImageBufferSize(q.pixelFormat, q.width, q.height, out, size);
    }
    case CF_SEND_UART: {
      auto q = std::make_unique<CF_QUERY_SEND_UART>();
      if (!Take(query, querySize, q.get())) break;
      // Held for the whole exchange, which is several port transactions.
      const auto held = CHandleBase::Get<CDevice>(device);
      // A handle that names no opened device fails before any port access.
      if (!held) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, kUart);
      DeviceUartPort port(device);
      return CFSendUart(port, *q, out, size);
    }
    case CF_UNPACK_MONO12_PACKED: {
      CF_QUERY_UNPACK_MONO12_PACKED q;
      if (!Take(query, querySize, &q)) break;
      // The record carries addresses as integers; they are turned back into pointers here and used
      // as given.
      return CFUnpackMono12Packed(reinterpret_cast<const void*>(q.source), q.sourceLength, out, size);
    }
    case CF_CREATE_DISPLAY_HEADER: {
      CF_QUERY_CREATE_DISPLAY_HEADER q;
      if (!Take(query, querySize, &q)) break;
      return CFCreateDisplayHeader(q.pixelFormat, q.width, q.height, q.topDown, out, size);
    }
    case CF_FREE_DISPLAY_HEADER: {
      CF_QUERY_FREE_DISPLAY_HEADER q;
      if (!Take(query, querySize, &q)) break;
      return CFFreeDisplayHeader(reinterpret_cast<const void*>(q.header));
    }
    case CF_DRAW_IMAGE: {
      CF_QUERY_DRAW_IMAGE q;
      if (!Take(query, querySize, &q)) break;
      return CFDrawImage(reinterpret_cast<const void*>(q.header), reinterpret_cast<const VEXA_SURFACE*>(q.surface),
                         reinterpret_cast<const void*>(q.bits), q.x, q.y, q.width, q.height);
    }
    default:
      return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kQuery);
  }
  // The record ends before the feature's parameters do.
  return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, kQuery);
}

// Returns the size of a whole image as a 4-byte little-endian count in out; a null out only
// reports that 4 bytes are needed.
GC_ERROR CFGetImageBufferSize(uint32_t pixelFormat, uint32_t width, uint32_t height, void* out, uint32_t* size) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kImageSize);
  if (GC_ERROR e = vexa::param::Reserve(size, 4, kImageSize); e != GC_ERR_SUCCESS) return e;
  *size = 4;
  // Bits 16 to 23 of the format code give the bits per pixel: 0x010C0006 yields 12, so 640 by 480
  // pixels need 12 * 640 * 480 / 8 = 460800 bytes. The product is formed in 64 bits, so it cannot
  // wrap before the check below.
  uint64_t bits = (pixelFormat >> 16) & 0xFF;
  uint64_t bytes = bits * width * height / 8;
  // A size that 32 bits cannot hold is refused rather than cut.
  if (bytes > UINT32_MAX) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kImageSize);
  if (out) StoreLE32(out, static_cast<uint32_t>(bytes));
  vexa::TraceApiError(__LINE__, __FILE__, kImageSize, "GC_ERR_SUCCESS");
  return GC_ERR_SUCCESS;
}

// Writes one framed block to the transmit register, then polls the receive count a fixed number of
// times, derived from the time-out, and collects the answer into out.
GC_ERROR CFSendUart(UartPort& port, const CF_QUERY_SEND_UART& q, void* out, uint32_t* size) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kUart);
  if (q.dataLength > CF_UART_DATA_SIZE) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kUart);
  // Hex data takes two digits per byte, so an odd digit count cannot be converted.
  if (q.hex && q.dataLength % 2 != 0) return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, kUart);

  // Transmit block: little-endian count, prefix, data, suffix, zeros to a multiple of 4.
  uint32_t dataBytes = q.hex ? q.dataLength / 2 : q.dataLength;
  // Example: 4 hex digits with a prefix and a suffix give 2 + 1 + 1 = 4 bytes, and the block is (4
  // + 4 + 3) / 4 * 4 = 8 bytes: the count word plus those four, with no padding.
  uint32_t count = dataBytes + (q.prefix ? 1 : 0) + (q.suffix ? 1 : 0);
  std::vector<uint8_t> block;
  try {
    // assign zero-fills, which also supplies the padding after the suffix.
    block.assign((4 + count + 3) / 4 * 4, 0);
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes GC_ERR_ERROR instead of an exception leaving the function.
    return VEXA_FAIL(GC_ERR_ERROR, kUart);
  }
  // The count excludes the count word itself and the padding.
  StoreLE32(block.data(), count);
  uint8_t* p = block.data() + 4;
  if (q.prefix) *p++ = q.prefix;
  if (q.hex) {
    for (uint32_t i = 0; i < dataBytes; ++i)
      *p++ = static_cast<uint8_t>(HexDigit(q.data[2 * i]) << 4 | HexDigit(q.data[2 * i + 1]));
  } else {
    std::memcpy(p, q.data, dataBytes);
    p += dataBytes;
  }
  if (q.suffix) *p++ = q.suffix;
  GC_ERROR e = port.Write(kUartTransmit, block.data(), static_cast<uint32_t>(block.size()));
  if (e != GC_ERR_SUCCESS) return VEXA_FAIL(e, kUart);

  // Receive. The data register is read in whole words, but only the bytes the
  // camera counted are reported; words that would reach past the caller's buffer
  // are read into scratch memory first.
  uint32_t capacity = out ? *size : 0;
  // A null out leaves a capacity of 0, so any byte the camera reports makes the call fail with a
  // buffer-size error.
  auto* dest = static_cast<uint8_t*>(out);
  // *size is cleared once the capacity has been taken from it, and afterwards tracks the bytes
  // delivered, so a failure part-way still reports what arrived.
  uint32_t received = 0;
  *size = 0;
  std::vector<uint8_t> scratch;
  // One poll per whole 50 ms plus one: a time-out of 120 gives 3 polls and 0 gives 1. Each poll
  // reads the count once, whether or not bytes are waiting.
  for (uint64_t polls = q.timeoutMs / 50 + 1; polls > 0; --polls) {
    uint8_t raw[4];
    e = port.Read(kUartReceiveCount, raw, sizeof raw);
    if (e != GC_ERR_SUCCESS) return VEXA_FAIL(e, kUart);
    // The receive count is big-endian, unlike the little-endian count of the transmit block.
    uint32_t waiting = vexa::common::LoadBE32(raw);
    if (waiting == 0) continue;
    // Refuses answers that would exceed the caller's capacity, and counts so close to UINT32_MAX
    // that rounding them up to words would wrap.
    if (uint64_t{received} + waiting > capacity || waiting > UINT32_MAX - 3)
      return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, kUart);
    // Rounded up to whole words: 5 waiting bytes are read as 8.
    uint32_t words = (waiting + 3) / 4 * 4;
    uint8_t* target = dest + received;
    // When the padding would run past the caller's buffer, the words go to scratch and only the
    // counted bytes are copied out; capacity 6 with 5 waiting reads 8 bytes into scratch and
    // copies 5.
    if (uint64_t{received} + words > capacity) {
      try {
        scratch.resize(words);
      } catch (const std::bad_alloc&) {
        return VEXA_FAIL(GC_ERR_ERROR, kUart);
      }
      target = scratch.data();
    }
    // A failed data read is not an error: the loop moves to its next poll with received unchanged.
    if (port.Read(kUartReceiveData, target, words) != GC_ERR_SUCCESS) continue;
    if (target != dest + received) std::memcpy(dest + received, target, waiting);
    received += waiting;
    *size = received;
  }
  // Running out of polls is success; *size tells how many bytes came back, possibly 0.
  return GC_ERR_SUCCESS;
}

GC_ERROR CFUnpackMono12Packed(const void* source, uint32_t sourceLength, void* out, uint32_t* size) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kUnpack);
  // A null source is accepted only with a length of 0.
  if (!source && sourceLength) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kUnpack);
  // Example: 7 source bytes hold 7 / 3 * 2 = 4 pixels and need 8 bytes; 8 source bytes hold 5
  // pixels and need 10.
  uint64_t needed = uint64_t{Mono12PackedPixels(sourceLength)} * 2;
  if (needed > UINT32_MAX) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kUnpack);
  if (GC_ERROR e = vexa::param::Reserve(size, static_cast<uint32_t>(needed), kUnpack); e != GC_ERR_SUCCESS) return e;
  *size = static_cast<uint32_t>(needed);
  // A null out is a size query; the size is reported either way.
  if (out && sourceLength)
    UnpackMono12Packed(static_cast<const uint8_t*>(source), sourceLength, static_cast<uint8_t*>(out));
  return GC_ERR_SUCCESS;
}

// Allocates a bitmap header with its colour table, registers it as live and writes its address
// into out as a pointer-sized value.
GC_ERROR CFCreateDisplayHeader(uint32_t pixelFormat, uint32_t width, uint32_t height, uint8_t topDown, void* out,
                               uint32_t* size) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kCreateHeader);
  if (GC_ERROR e = vexa::param::Reserve(size, sizeof(void*), kCreateHeader); e != GC_ERR_SUCCESS) return e;
  *size = sizeof(void*);
  // Nowhere to hand the header to; sizes the signed header fields cannot hold.
  if (!out || width > INT32_MAX || height > INT32_MAX) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kCreateHeader);

  uint16_t bitCount = 8;  // also for formats not listed
  uint32_t mask16 = 0;
  // The loop does not stop at a match, so a later entry with the same code would win.
  for (const DisplayFormat& f : kDisplayFormats) {
    if (f.pixelFormat != pixelFormat) continue;
    bitCount = f.bitCount;
    mask16 = f.mask16;
  }

  // Value-initialised, so every field not set below and every unused table entry is zero.
  auto* info = new (std::nothrow) VEXA_BITMAPINFO{};
  if (!info) return VEXA_FAIL(GC_ERR_ERROR, kCreateHeader);
  VEXA_BITMAPINFOHEADER& h = info->bmiHeader;
  h.biSize = sizeof(VEXA_BITMAPINFOHEADER);
  h.biWidth = static_cast<int32_t>(width);
  h.biHeight = topDown ? static_cast<int32_t>(height) : -static_cast<int32_t>(height);
  h.biPlanes = 1;
  h.biBitCount = bitCount;
  // 16 and 32 bits describe their channels with masks in the colour table; 8 and 24 bits use plain
  // RGB.
  h.biCompression = bitCount == 16 || bitCount == 32 ? VEXA_BI_BITFIELDS : VEXA_BI_RGB;
  // 256 palette entries for 8 bits, none for 24, and 3 for the three masks.
  h.biClrUsed = bitCount == 8 ? 256 : bitCount == 24 ? 0 : 3;
  // The masks are written as bytes through this pointer, so they land little-endian in the table's
  // memory.
  auto* colors = reinterpret_cast<uint8_t*>(info->bmiColors);
  if (bitCount == 8) {
    for (int i = 0; i < 256; ++i) {
      auto v = static_cast<uint8_t>(i);
      info->bmiColors[i] = VEXA_RGBQUAD{v, v, v, 0};
    }
  } else if (bitCount == 16) {
    // The same mask for red, green and blue makes every 16-bit pixel grey; with Mono12's 0x0FF0, a
    // value 0x0ABC shows as 0xAB in each channel.
    for (int i = 0; i < 3; ++i) StoreLE32(colors + 4 * i, mask16);
  } else if (bitCount == 32) {
    StoreLE32(colors, 0x0000FF00);      // red
    StoreLE32(colors + 4, 0x00FF0000);  // green
    StoreLE32(colors + 8, 0xFF000000);  // blue
  }
  try {
    // If the insertion throws, the header is deleted, so nothing leaks and no unregistered address
    // is handed out.
    std::lock_guard lk(Headers().lock);
    Headers().live.insert(info);
  } catch (...) {
    delete info;
    return VEXA_FAIL(GC_ERR_ERROR, kCreateHeader);
  }
  // The answer is the header's address itself.
  const void* address = info;
  // Copied with memcpy, so out needs no pointer alignment.
  std::memcpy(out, &address, sizeof address);
  return GC_ERR_SUCCESS;
}

bool IsDisplayHeader(const void* header) {
  std::lock_guard lk(Headers().lock);
  return Headers().live.count(header) != 0;
}

GC_ERROR CFFreeDisplayHeader(const void* header) {
  {
    std::lock_guard lk(Headers().lock);
    // Erasing under the lock before deleting means a second free of the same address, or an
    // address never handed out, is refused instead of deleted.
    if (!header || Headers().live.erase(header) == 0) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kFreeHeader);
  }
  delete static_cast<const VEXA_BITMAPINFO*>(header);
  return GC_ERR_SUCCESS;
}

namespace {

// One colour channel of a bit-field pixel: its mask, where it starts and how wide
// it is, scaled to 8 bits.
struct Channel {
  // A zero mask leaves shift and bits at 0, and the channel then always yields 0.
  uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;
  explicit Channel(uint32_t m) : mask(m) {
    if (!m) return;
    // Example: 0x03FC has 2 trailing zeros and 22 leading zeros, so shift is 2 and bits is 32 - 22
    // - 2 = 8. The set bits are treated as one contiguous run.
    shift = static_cast<unsigned>(__builtin_ctz(m));
    bits = 32 - static_cast<unsigned>(__builtin_clz(m)) - shift;
  }
  uint8_t operator()(uint32_t pixel) const {
    if (!bits) return 0;
    uint32_t v = (pixel & mask) >> shift;
    // Channels of 8 bits or more keep their top 8 bits; narrower ones are scaled to 0..255, so a
    // 5-bit 31 gives 255 and 16 gives 16 * 255 / 31 = 131.
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    return static_cast<uint8_t>(v * 255 / ((1u << bits) - 1));
  }
};

}  // namespace

// Converts pixels laid out as a header describes them into a BGRX32 surface, clipped both to the
// image and to the surface.
GC_ERROR CFDrawImage(const void* header, const VEXA_SURFACE* surface, const void* bits, uint32_t x, uint32_t y,
                     uint32_t width, uint32_t height) {
  if (!header || !surface || !bits) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kDraw);
  // A stride below width * 4 bytes would make surface rows overlap.
  if (surface->format != VEXA_SURFACE_BGRX32 || !surface->pixels ||
      uint64_t{surface->stride} < uint64_t{surface->width} * 4)
    return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kDraw);

  VEXA_BITMAPINFOHEADER h;
  // Read by copy, so the header needs no alignment; its colour table starts right after it.
  std::memcpy(&h, header, sizeof h);
  const auto* table = static_cast<const uint8_t*>(header) + sizeof h;
  unsigned bpp = h.biBitCount;
  bool bitFields = h.biCompression == VEXA_BI_BITFIELDS;
  // Only plain RGB or bit-field layouts of 8, 16, 24 or 32 bits with a positive width and a
  // nonzero height are drawn; INT32_MIN is refused because its magnitude has no int32 value.
  if (h.biSize != sizeof h || h.biPlanes != 1 || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN ||
      (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) || (h.biCompression != VEXA_BI_RGB && !bitFields) ||
      (bitFields && bpp != 16 && bpp != 32))
    return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kDraw);
  // No scan line to copy is a failed drawing.
  if (width == 0 || height == 0) return VEXA_FAIL(GC_ERR_ERROR, kDraw);

  // The first `rows` scan lines of the bits; a positive height stores the bottom line first.
  uint64_t imageHeight = static_cast<uint64_t>(h.biHeight < 0 ? -int64_t{h.biHeight} : int64_t{h.biHeight});
  uint64_t rows = std::min<uint64_t>(height, imageHeight);
  uint64_t cols = std::min<uint64_t>(width, static_cast<uint64_t>(h.biWidth));
  // Source scan lines are padded to 4 bytes: 641 pixels at 24 bits are 1923 bytes and take (641 *
  // 24 + 31) / 32 * 4 = 1924.
  uint64_t sourceStride = (static_cast<uint64_t>(h.biWidth) * bpp + 31) / 32 * 4;
  bool bottomUp = h.biHeight > 0;

  // Image pixel (c, r) lands on surface pixel (c - x, r - y).
  uint64_t c0 = x, c1 = std::min<uint64_t>(cols, uint64_t{x} + surface->width);
  uint64_t r0 = y, r1 = std::min<uint64_t>(rows, uint64_t{y} + surface->height);
  // An offset beyond the image or the surface draws nothing and still succeeds.
  if (c0 >= c1 || r0 >= r1) return GC_ERR_SUCCESS;

  VEXA_RGBQUAD palette[256] = {};
  uint32_t entries = 0;
  uint32_t masks[3] = {};
  if (bpp == 8) {
    // A biClrUsed of 0 means a full 256-entry palette; larger values are cut to 256.
    entries = h.biClrUsed == 0 ? 256 : std::min<uint32_t>(h.biClrUsed, 256);
    std::memcpy(palette, table, entries * sizeof(VEXA_RGBQUAD));
  } else if (bitFields) {
    for (int i = 0; i < 3; ++i) masks[i] = LoadLE32(table + 4 * i);
  } else if (bpp == 16) {
    // Plain 16-bit RGB without masks is read as 5 bits per channel.
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;  // 5-5-5
  } else if (bpp == 32) {
    masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);

  const auto* src = static_cast<const uint8_t*>(bits);
  auto* dst = static_cast<uint8_t*>(surface->pixels);
  for (uint64_t r = r0; r < r1; ++r) {
    const uint8_t* line = src + (bottomUp ? rows - 1 - r : r) * sourceStride;
    uint8_t* o = dst + (r - y) * surface->stride + (c0 - x) * 4;
    for (uint64_t c = c0; c < c1; ++c, o += 4) {
      uint8_t b, g, rd;
      switch (bpp) {
        case 8: {
          uint8_t i = line[c];
          // An index past the palette's entries draws black.
          VEXA_RGBQUAD q = i < entries ? palette[i] : VEXA_RGBQUAD{0, 0, 0, 0};
          b = q.rgbBlue, g = q.rgbGreen, rd = q.rgbRed;
          break;
        }
        case 16: {
          uint32_t p = uint32_t{line[2 * c]} | (uint32_t{line[2 * c + 1]} << 8);
          b = blue(p), g = green(p), rd = red(p);
          break;
        }
        case 24:
          b = line[3 * c], g = line[3 * c + 1], rd = line[3 * c + 2];
          break;
        default: {
          uint32_t p = LoadLE32(line + 4 * c);
          b = blue(p), g = green(p), rd = red(p);
          break;
        }
      }
      // Each surface pixel is written blue, green, red, then a zero byte.
      o[0] = b, o[1] = g, o[2] = rd, o[3] = 0;
    }
  }
  return GC_ERR_SUCCESS;
}

}  // namespace CustomFeatures

extern "C" {

// The size passes through a local copy: a null piSize reads as 0 and is never written, so the
// features always get a size pointer.
VEXA_API GC_ERROR DevQueryCustomFeature(DEV_HANDLE hDevice, const void* pQuery, uint32_t iQuerySize, void* pBuffer,
                                        uint32_t* piSize) {
  return vexa::Guarded(CLIENT("DevQueryCustomFeature"), [&]() -> GC_ERROR {
    uint32_t size = piSize ? *piSize : 0;
    GC_ERROR e = CustomFeatures::Query(hDevice, pQuery, iQuerySize, pBuffer, &size);
    if (piSize) *piSize = size;
    return e;
  });
}

}  // extern "C"
