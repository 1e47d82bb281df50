// Helpers shared by tests: a private configuration folder per test and root checks.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace vexa::test {

// Points VEXA_CONFIG_DIR at a fresh empty folder for the lifetime of the object.
class ScopedConfigDir {
 public:
  ScopedConfigDir() {
    char tmpl[] = "/tmp/vexa-cfg-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    if (const char* old = std::getenv("VEXA_CONFIG_DIR")) old_ = old;
    ::setenv("VEXA_CONFIG_DIR", path_.c_str(), 1);
  }
  ~ScopedConfigDir() {
    if (old_.empty())
      ::unsetenv("VEXA_CONFIG_DIR");
    else
      ::setenv("VEXA_CONFIG_DIR", old_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

inline bool IsRoot() { return ::geteuid() == 0; }

// Waits for a condition with a generous bound: a loaded machine is slow, never wrong.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `call` on another thread; true when it returned within the bound. Used where
// the call would otherwise wait far longer (minutes): the bound is generous for the
// short wait expected and far below the long one. A call that never returns still
// holds the test at the end (the future waits), so the test's own time-out ends it.
inline bool ReturnsWithin(const std::function<void()>& call,
                          std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, call);
  return done.wait_for(bound) == std::future_status::ready;
}

// A loopback address of this process's own (127.a.b.n from the process id), so
// tests that run at the same time never share a camera address.
inline std::string LoopbackAddress(int n) {
  unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(((pid >> 8) & 0x7F) + 1) + "." + std::to_string(pid & 0xFF) + "." + std::to_string(n);
}

}  // namespace vexa::test
