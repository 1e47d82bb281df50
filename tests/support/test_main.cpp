// Test entry point: every test process gets a configuration folder of its own,
// so that no test reads or changes the user's settings or another test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string dir;
  if (!std::getenv("VEXA_CONFIG_DIR")) {
    char tmpl[] = "/tmp/vexa-test-XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) {
      dir = d;
      ::setenv("VEXA_CONFIG_DIR", d, 1);
    }
  }
  // Test programs that run at the same time stream to ports of their own.
  if (!std::getenv("VEXA_STREAM_PORT_BASE")) {
    std::string base = std::to_string(20000 + (::getpid() % 1500) * 16);
    ::setenv("VEXA_STREAM_PORT_BASE", base.c_str(), 1);
  }
  int rc = RUN_ALL_TESTS();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
