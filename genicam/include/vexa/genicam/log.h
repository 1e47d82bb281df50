// GenICam-style logging categories on log4cpp. Quiet unless the process names a
// log4cpp properties file in VEXA_LOG_CONFIG; the file is read once, on the first
// GetLogger call.
#pragma once

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <string>

namespace vexa::genicam {

class CLog {
 public:
  // Environment variable that names the log4cpp properties file.
  static constexpr const char* kConfigVariable = "VEXA_LOG_CONFIG";
  // Properties files larger than this are refused rather than read.
  static constexpr long kMaxConfigBytes = 1 << 20;

  // The category `name`, created on first use. Never throws.
  static log4cpp::Category& GetLogger(const std::string& name);

  // Outcome of reading the configuration: empty when none was named or it was
  // read, otherwise why it was ignored (also written once to stderr).
  static const std::string& ConfigurationProblem();
};

}  // namespace vexa::genicam
