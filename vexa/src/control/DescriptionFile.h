// Reading a camera's GenICam description file: the URL parser and the one-entry
// zip reader behind VexaGetDescriptionFile (vexa/vexa_ext.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vexa/gentl.h"
#include "vexa/vexa_ext.h"

namespace vexa {

struct DescriptionUrl {
  int32_t scheme = VEXA_URL_UNKNOWN;
  std::string fileName;
  uint32_t address = 0;
  uint32_t length = 0;
  bool zipped = false;
};

// GC_ERR_SUCCESS for a usable Local URL; otherwise the error and, in *reason, why.
GC_ERROR ParseDescriptionUrl(std::string_view url, DescriptionUrl* out, std::string* reason);

// Unpacks the single entry of a zip container (stored or deflated) into *out,
// refusing anything that would expand beyond maxOutput bytes. GC_ERR_SUCCESS or
// GC_ERR_FILE_IO with the reason.
GC_ERROR UnzipSingleEntry(const uint8_t* data, size_t size, size_t maxOutput, std::string* out, std::string* reason);

}  // namespace vexa
