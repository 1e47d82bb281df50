// Helpers shared by the files that implement the exported C functions.
#pragma once
#include <utility>

#include "base/ErrorLog.h"

#define CLIENT(name) "GenICam::Client::" name

namespace vexa {

// Runs an export's body and turns any escaping exception into GC_ERR_ERROR, so
// no C++ exception crosses the C interface: `return Guarded(CLIENT("X"), [&] { ... });`
template <typename Body>
GC_ERROR Guarded(const char* function, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return VEXA_FAIL(GC_ERR_ERROR, function);
  }
}

}  // namespace vexa
