// vexa-tool: the command-line client of the vexa transport layer.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <thread>

#include "commands.h"

namespace {

int g_signalled = -1;           // eventfd the handler writes to; the watchdog waits on it
std::atomic<int> g_signals{0};  // lock-free: safe in a signal handler

// Seconds the tool has, after the first signal, to release the camera and end.
constexpr unsigned kGraceSeconds = 10;

void OnSignal(int) {
  // A second Ctrl-C or SIGTERM ends at once (the camera's heartbeat then runs out).
  if (g_signals.fetch_add(1) > 0) _exit(vexatool::kExitInterrupted);
  vexatool::RequestInterrupt();
  const uint64_t one = 1;
  if (g_signalled >= 0) (void)!::write(g_signalled, &one, sizeof one);
}

// Commands stop between library calls; one call that hangs on a silent camera
// must not keep the tool alive long after the user asked it to stop.
void Watchdog() {
  uint64_t v = 0;
  while (::read(g_signalled, &v, sizeof v) < 0) {
  }
  ::sleep(kGraceSeconds);
  static const char kMessage[] = "vexa-tool: interrupted; the library did not return in time, leaving now\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  _exit(vexatool::kExitInterrupted);
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C and SIGTERM end every command cleanly: the camera is stopped and released.
  g_signalled = ::eventfd(0, EFD_CLOEXEC);
  if (g_signalled >= 0) std::thread(Watchdog).detach();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  vexatool::Io io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  return vexatool::Run(args, io);
}
