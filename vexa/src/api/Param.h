// The answer writers shared by every information call of the C interface: they
// implement the buffer-size protocol (null buffer to learn the size; a short
// buffer fails with the needed size) and store the data type. Nothing that
// answers a caller's buffer writes into it without passing through Reserve.
#pragma once
#include <cstdint>
#include <string_view>

#include "vexa/gentl.h"

namespace vexa::param {

// The size check before any write: a null size pointer fails with
// GC_ERR_INVALID_PARAMETER; a size below `needed` is set to `needed` and fails with
// GC_ERR_INVALID_BUFFER_SIZE. Failures are traced under `where`.
GC_ERROR Reserve(uint32_t* size, uint32_t needed, const char* where);

// `n` bytes of `data` as type `t`: the size is checked, the type stored when asked
// for, the bytes copied when there is a buffer, and the size set to `n`.
GC_ERROR Value(INFO_DATATYPE* type, void* buffer, uint32_t* size, INFO_DATATYPE t, const void* data, uint32_t n,
               const char* where);

GC_ERROR String(INFO_DATATYPE* type, void* buffer, uint32_t* size, std::string_view text);
GC_ERROR Flag(INFO_DATATYPE* type, void* buffer, uint32_t* size, bool value);
GC_ERROR Bytes(INFO_DATATYPE* type, void* buffer, uint32_t* size, const void* data, uint32_t n);
GC_ERROR U16(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint16_t value);
GC_ERROR U32(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint32_t value);
// A pointer: pointer-sized (8 bytes on a 64-bit build), so no address is ever cut.
GC_ERROR Ptr(INFO_DATATYPE* type, void* buffer, uint32_t* size, const void* value);
GC_ERROR U64(INFO_DATATYPE* type, void* buffer, uint32_t* size, uint64_t value);

}  // namespace vexa::param
