// Logging categories: quiet without a configuration, configured from the
// properties file named in the environment, and bad files refused with a reason.
// Each case runs in a fresh process, since the configuration is read once.
#include "vexa/genicam/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using vexa::genicam::CLog;

// Names of this test process's files; the child processes of the death tests run
// the test again from its start, and inherit the tag through the environment.
std::string Temp(const std::string& name) {
  if (!std::getenv("VEXA_LOG_TEST_TAG")) ::setenv("VEXA_LOG_TEST_TAG", std::to_string(::getpid()).c_str(), 1);
  std::string tag = std::getenv("VEXA_LOG_TEST_TAG");
  return (std::filesystem::temp_directory_path() / ("vexa-log-" + tag + "-" + name)).string();
}

// Runs `body` in a new process with VEXA_LOG_CONFIG set to `config` (unset when
// empty); the process exits 0 when `body` returns true.
template <class Body>
void InFreshProcess(const std::string& config, Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (config.empty())
          ::unsetenv(CLog::kConfigVariable);
        else
          ::setenv(CLog::kConfigVariable, config.c_str(), 1);
        std::exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GenicamLog, QuietWithoutConfiguration) {
  InFreshProcess("", [] {
    log4cpp::Category& log = CLog::GetLogger("VexaSystem");
    log.setPriority(log4cpp::Priority::DEBUG);
    log.notice("Module Load");
    return CLog::ConfigurationProblem().empty() && log4cpp::Category::getRoot().getAllAppenders().empty() &&
           log.getAllAppenders().empty();
  });
}

TEST(GenicamLog, WritesWhereThePropertiesFileSays) {
  const std::string props = Temp("good.properties"), out = Temp("good.log");
  std::remove(out.c_str());
  std::ofstream(props) << "log4cpp.rootCategory=DEBUG, f\n"
                          "log4cpp.appender.f=FileAppender\n"
                          "log4cpp.appender.f.fileName="
                       << out
                       << "\n"
                          "log4cpp.appender.f.layout=PatternLayout\n"
                          "log4cpp.appender.f.layout.ConversionPattern=%p %c: %m%n\n";
  InFreshProcess(props, [] {
    log4cpp::Category& log = CLog::GetLogger("VexaSystem");
    log.setPriority(700);
    log.notice("Module Load");
    log.debug("Read Data");
    CLog::GetLogger("Other").setPriority(log4cpp::Priority::INFO);
    CLog::GetLogger("Other").debug("below the category's priority");
    return CLog::ConfigurationProblem().empty();
  });
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "NOTICE VexaSystem: Module Load\nDEBUG VexaSystem: Read Data\n");
  std::remove(props.c_str());
  std::remove(out.c_str());
}

TEST(GenicamLog, BadConfigurationsAreRefusedWithAReason) {
  const std::string missing = Temp("missing.properties"), folder = Temp("folder"), broken = Temp("broken.properties"),
                    huge = Temp("huge.properties");
  std::filesystem::create_directories(folder);
  std::ofstream(broken) << "log4cpp.rootCategory=DEBUG, a\nlog4cpp.appender.a=NoSuchAppender\n";
  std::ofstream(huge) << std::string(CLog::kMaxConfigBytes + 1, '#');
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {{missing, "cannot be read"},
               {folder, "is not a regular file"},
               {"/dev/zero", "is not a regular file"},
               {broken, "was not understood"},
               {huge, "is larger than 1 MiB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const char* reason = c.reason;
    InFreshProcess(c.path, [reason] {
      CLog::GetLogger("VexaSystem").notice("still usable");
      return CLog::ConfigurationProblem().find(reason) != std::string::npos &&
             log4cpp::Category::getRoot().getAllAppenders().empty();
    });
  }
  std::filesystem::remove_all(folder);
  std::remove(broken.c_str());
  std::remove(huge.c_str());
}

}  // namespace
