// The one argument of the small benchmarks: the measured seconds of each run, as
// a number or as --seconds, with --help.
#pragma once
#include <CLI/CLI.hpp>
#include <string>

namespace vexabench {

// -1 to go on with `*seconds` set (left as it is when not given); otherwise the
// code to end the program with (help shown, or a bad argument explained).
inline int ParseRunSeconds(int argc, char** argv, const std::string& about, double* seconds) {
  CLI::App app{about};
  app.add_option("seconds,--seconds", *seconds, "measured seconds per run (default 2)")->check(CLI::Range(0.1, 600.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return -1;
}

}  // namespace vexabench
