// Helpers shared by tests: a private configuration folder per test and root checks.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

// A loopback address of this process's own (127.a.b.n from the process id), so
// tests that run at the same time never share a camera address.
inline std::string LoopbackAddress(int n) {
  unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(((pid >> 8) & 0x7F) + 1) + "." + std::to_string(pid & 0xFF) + "." + std::to_string(n);
}

}  // namespace vexa::test
