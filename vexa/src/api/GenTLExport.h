// Helpers shared by the files that implement the exported C functions.
#pragma once
#include "base/ErrorLog.h"

#define CLIENT(name) "GenICam::Client::" name
// Runs an export's body and turns any escaping exception into GC_ERR_ERROR.
#define GUARDED(name, ...)                        \
  try {                                           \
    __VA_ARGS__                                   \
  } catch (...) {                                 \
    return VEXA_FAIL(GC_ERR_ERROR, CLIENT(name)); \
  }
