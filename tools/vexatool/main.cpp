// vexa-tool: the command-line client of the vexa transport layer.
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "commands.h"

namespace {
void OnInterrupt(int) { vexatool::RequestInterrupt(); }
}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C ends a running acquisition cleanly: the camera is stopped and released.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  vexatool::Io io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  return vexatool::Run(args, io);
}
