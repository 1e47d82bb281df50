// Logging categories: the process's log4cpp configuration is read once, from the
// properties file named by VEXA_LOG_CONFIG; without one nothing is written.
#include "vexa/genicam/log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <log4cpp/Configurator.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <mutex>

namespace vexa::genicam {
namespace {

std::once_flag g_configured;
std::string g_problem;

// A hostile or mistaken name must not make log4cpp read a device or a huge file.
std::string CheckConfigFile(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return "cannot be read";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_size > CLog::kMaxConfigBytes) return "is larger than 1 MiB";
  return "";
}

void Configure() {
  const char* path = std::getenv(CLog::kConfigVariable);
  if (path && *path) {
    g_problem = CheckConfigFile(path);
    if (g_problem.empty()) {
      try {
        log4cpp::PropertyConfigurator::configure(path);
      } catch (const std::exception& e) {
        g_problem = std::string("was not understood: ") + e.what();
      }
    }
    if (!g_problem.empty()) {
      g_problem = std::string(CLog::kConfigVariable) + " file " + path + " " + g_problem + "; logging stays off";
      std::fprintf(stderr, "vexa: %s\n", g_problem.c_str());
    }
  }
  // Quiet by default: without a configured appender the root category has none,
  // and log4cpp then writes nowhere.
}

}  // namespace

log4cpp::Category& CLog::GetLogger(const std::string& name) {
  std::call_once(g_configured, Configure);
  return log4cpp::Category::getInstance(name);
}

const std::string& CLog::ConfigurationProblem() {
  std::call_once(g_configured, Configure);
  return g_problem;
}

}  // namespace vexa::genicam
