// The answer writers shared by every information call of the C interface: they
// implement the buffer-size protocol (null buffer to learn the size; a short
// buffer fails with the needed size) and store the data type.
#pragma once
#include <cstdint>
#include <string_view>

#include "vexa/gentl.h"

namespace vexa::param {

GC_ERROR String(INFO_DATATYPE* type, void* buffer, uint32_t* size, std::string_view text);
GC_ERROR Flag(INFO_DATATYPE* type, void* buffer, uint32_t* size, bool value);
GC_ERROR Bytes(INFO_DATATYPE* type, void* buffer, uint32_t* size, const void* data, uint32_t n);
GC_ERROR U16(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint16_t value);
GC_ERROR U32(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint32_t value);
// A pointer: pointer-sized (8 bytes on a 64-bit build), so no address is ever cut.
GC_ERROR Ptr(INFO_DATATYPE* type, void* buffer, uint32_t* size, const void* value);
GC_ERROR U64(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint64_t value);

}  // namespace vexa::param
