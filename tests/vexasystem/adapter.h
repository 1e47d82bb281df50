// The system adapter as a consumer sees it: loaded with dlopen, its functions
// resolved by name. Loaded once per process, after pointing its logging at a file
// of this process's own, so the tests can read what it logged.
#pragma once
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "vexa/legacy_tl.h"
#include "vexa/vexasystem.h"

namespace vexa::test {

struct Adapter {
#define ADAPTER_MEMBER(name) vexa::legacy::P##name name = nullptr;
  VEXA_LEGACY_FUNCTIONS(ADAPTER_MEMBER)
#undef ADAPTER_MEMBER
  PVexaSystemGetExports GetExports = nullptr;
  PVexaSystemGetProcByOrdinal GetProcByOrdinal = nullptr;
  void* module = nullptr;
  std::string loadError;
  std::string logFile;

  // The text the adapter logged so far.
  std::string LogText() const {
    std::ifstream in(logFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

inline const Adapter& LoadAdapter() {
  static const Adapter adapter = [] {
    Adapter a;
    std::string base = "/tmp/vexasystem-test-" + std::to_string(::getpid());
    a.logFile = base + ".log";
    std::remove(a.logFile.c_str());
    std::ofstream props(base + ".properties");
    props << "log4cpp.rootCategory=DEBUG, file\n"
             "log4cpp.appender.file=FileAppender\n"
             "log4cpp.appender.file.fileName="
          << a.logFile
          << "\n"
             "log4cpp.appender.file.layout=PatternLayout\n"
             "log4cpp.appender.file.layout.ConversionPattern=%p %c: %m%n\n";
    props.close();
    ::setenv("VEXA_LOG_CONFIG", (base + ".properties").c_str(), 1);
    a.module = ::dlopen(VEXASYSTEM_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!a.module) {
      a.loadError = ::dlerror();
      return a;
    }
#define ADAPTER_RESOLVE(name) a.name = reinterpret_cast<vexa::legacy::P##name>(::dlsym(a.module, #name));
    VEXA_LEGACY_FUNCTIONS(ADAPTER_RESOLVE)
#undef ADAPTER_RESOLVE
    a.GetExports = reinterpret_cast<PVexaSystemGetExports>(::dlsym(a.module, "VexaSystemGetExports"));
    a.GetProcByOrdinal = reinterpret_cast<PVexaSystemGetProcByOrdinal>(::dlsym(a.module, "VexaSystemGetProcByOrdinal"));
    return a;
  }();
  // The log and its properties go when the process ends.
  static const struct Cleanup {
    std::string log;
    ~Cleanup() {
      std::remove(log.c_str());
      std::remove((log.substr(0, log.size() - 4) + ".properties").c_str());
    }
  } cleanup{adapter.logFile};
  return adapter;
}

}  // namespace vexa::test
