// Answer writers of the information calls.
#include "api/Param.h"

#include <cstring>

#include "base/ErrorLog.h"

namespace vexa::param {
namespace {
constexpr const char* kWhere = "GenICam::Client::_Param";

GC_ERROR Write(INFO_DATATYPE* type, void* buffer, uint32_t* size, INFO_DATATYPE t, const void* data, uint32_t n) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kWhere);
  if (*size < n) {
    *size = n;
    return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, kWhere);
  }
  if (type) *type = t;
  if (buffer && n) std::memcpy(buffer, data, n);
  *size = n;
  return GC_ERR_SUCCESS;
}
}  // namespace

GC_ERROR String(INFO_DATATYPE* type, void* buffer, uint32_t* size, std::string_view text) {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, kWhere);
  uint32_t n = static_cast<uint32_t>(text.size()) + 1;
  if (*size < n) {
    *size = n;
    return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, kWhere);
  }
  if (type) *type = INFO_DATATYPE_STRING;
  if (buffer) {
    std::memcpy(buffer, text.data(), text.size());
    static_cast<char*>(buffer)[text.size()] = 0;
  }
  *size = n;
  return GC_ERR_SUCCESS;
}

GC_ERROR Flag(INFO_DATATYPE* type, void* buffer, uint32_t* size, bool value) {
  uint8_t b = value ? 1 : 0;
  return Write(type, buffer, size, INFO_DATATYPE_BOOL8, &b, 1);
}

GC_ERROR Bytes(INFO_DATATYPE* type, void* buffer, uint32_t* size, const void* data, uint32_t n) {
  return Write(type, buffer, size, INFO_DATATYPE_BUFFER, data, n);
}

GC_ERROR U16(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint16_t value) {
  return Write(type, buffer, size, INFO_DATATYPE_UINT32, &value, 2);
}

GC_ERROR U32(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint32_t value) {
  return Write(type, buffer, size, INFO_DATATYPE_UINT32, &value, 4);
}

GC_ERROR Ptr(INFO_DATATYPE* type, void* buffer, uint32_t* size, const void* value) {
  return Write(type, buffer, size, INFO_DATATYPE_PTR, &value, sizeof value);
}

GC_ERROR U64(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint64_t value) {
  uint32_t words[2] = {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  return Write(type, buffer, size, INFO_DATATYPE_UINT32, words, 8);
}

}  // namespace vexa::param
