// Answer writers of the information calls.
#include "api/Param.h"

#include <cstring>

#include "base/ErrorLog.h"

namespace vexa::param {
namespace {
// Trace name used by the typed writers below. Value and Reserve instead take the name their caller
// passes in.
constexpr const char* kWhere = "GenICam::Client::_Param";
}  // namespace

// A size query goes through this same check. When *size is 0 and the answer needs 6 bytes ("Hello"
// plus its NUL), the call fails with GC_ERR_INVALID_BUFFER_SIZE and *size comes back as 6.
GC_ERROR Reserve(uint32_t* size, uint32_t needed, const char* where) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, where);
  if (*size < needed) {
    *size = needed;
    return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, where);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR Value(INFO_DATATYPE* type, void* buffer, uint32_t* size, INFO_DATATYPE t, const void* data, uint32_t n,
               const char* where) {
  // On failure Reserve has already set *size to the needed count, so the answer returns at once.
  if (GC_ERROR e = Reserve(size, n, where); e != GC_ERR_SUCCESS) return e;
  if (type) *type = t;
  // A null buffer with a large enough size still succeeds and reports only the type and size. When
  // n is 0, nothing is copied, even if data is null.
  if (buffer && n) std::memcpy(buffer, data, n);
  *size = n;
  return GC_ERR_SUCCESS;
}

// The answer carries a trailing NUL, so the text "abc" needs a size of 4.
GC_ERROR String(INFO_DATATYPE* type, void* buffer, uint32_t* size, std::string_view text) {
  // Never longer than a 32-bit size can say, NUL included.
  if (text.size() >= UINT32_MAX) text = text.substr(0, UINT32_MAX - 1);
  const uint32_t n = static_cast<uint32_t>(text.size()) + 1;
  if (GC_ERROR e = Reserve(size, n, kWhere); e != GC_ERR_SUCCESS) return e;
  if (type) *type = INFO_DATATYPE_STRING;
  if (buffer) {
    std::memcpy(buffer, text.data(), text.size());
    // The NUL is written by hand because a string_view's data is not terminated.
    static_cast<char*>(buffer)[text.size()] = 0;
  }
  *size = n;
  return GC_ERR_SUCCESS;
}

GC_ERROR Flag(INFO_DATATYPE* type, void* buffer, uint32_t* size, bool value) {
  // Stored as one byte holding exactly 1 or 0.
  uint8_t b = value ? 1 : 0;
  return Value(type, buffer, size, INFO_DATATYPE_BOOL8, &b, 1, kWhere);
}

GC_ERROR Bytes(INFO_DATATYPE* type, void* buffer, uint32_t* size, const void* data, uint32_t n) {
  return Value(type, buffer, size, INFO_DATATYPE_BUFFER, data, n, kWhere);
}

GC_ERROR U16(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint16_t value) {
  return Value(type, buffer, size, INFO_DATATYPE_UINT32, &value, 2, kWhere);
}

GC_ERROR U32(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint32_t value) {
  return Value(type, buffer, size, INFO_DATATYPE_UINT32, &value, 4, kWhere);
}

GC_ERROR Ptr(INFO_DATATYPE* type, void* buffer, uint32_t* size, const void* value) {
  // Copies the pointer's own value, the address it holds, not the bytes it points to.
  return Value(type, buffer, size, INFO_DATATYPE_PTR, &value, sizeof value, kWhere);
}

GC_ERROR U64(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint64_t value) {
  // The low word comes first, then the high word: 0x0000000100000002 becomes {2, 1}.
  uint32_t words[2] = {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  return Value(type, buffer, size, INFO_DATATYPE_UINT32, words, 8, kWhere);
}

}  // namespace vexa::param
