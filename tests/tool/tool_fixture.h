// Helpers of the vexa-tool tests: a simulated camera on this process's own
// loopback address, the tool run in-process or as a program, and child processes.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "e2e_support.h"
#include "test_env.h"
#include "vexa/sim/camera.h"

extern char** environ;

namespace vexa::tooltest {

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// The tool's Run with its output captured.
inline Result RunTool(std::vector<std::string> args) {
  std::ostringstream out, err;
  vexatool::Io io{out, err, false};
  Result r;
  r.code = vexatool::Run(args, io);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vexa-tool-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A child process with its output going to files; killed (SIGTERM) and reaped when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const TempDir& dir, const std::string& tag) {
    out_ = dir / (tag + ".out");
    err_ = dir / (tag + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      Wait(std::chrono::seconds(10));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Waits for the exit; false on time-out (the child is then killed).
  bool Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        signalled_ = WIFSIGNALED(status);
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        code_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int Code() const { return code_; }
  // Killed by a signal rather than exiting by itself (Code() is then 128 + the signal).
  bool Signalled() const { return signalled_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Waits until the standard output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      int status = 0;
      if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (exited_) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  bool signalled_ = false;
  int code_ = -1;
  std::string out_, err_;
};

// Runs a program to its end.
inline Result RunProgram(const std::vector<std::string>& argv, const TempDir& dir, const std::string& tag,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Child c(argv, dir, tag);
  Result r;
  if (!c.Started()) return r;
  c.Wait(limit);
  r.code = c.Code();
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

// The camera's MAC as device names end with it, without the "MAC" prefix.
inline std::string MacOf(vexa::sim::Camera& cam) { return vexa::test::MacText(cam).substr(3); }

inline vexa::sim::CameraConfig SmallCamera(int n) {
  vexa::sim::CameraConfig c;
  c.address = vexa::test::LoopbackAddress(n);
  c.width = 64;
  c.height = 48;
  c.fps = 200;
  c.packet_size = 1500;
  return c;
}

// A camera of this test on loopback, and the global options that select it.
class SimCamera {
 public:
  explicit SimCamera(vexa::sim::CameraConfig config) : cam_(std::make_unique<vexa::sim::Camera>(config)) {
    std::string err;
    started_ = cam_->Start(&err);
    error_ = err;
  }
  ~SimCamera() { cam_->Stop(); }
  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }
  vexa::sim::Camera& Cam() { return *cam_; }
  std::string Mac() { return MacOf(*cam_); }
  // "--interface lo --device <MAC>" followed by the command and its arguments.
  std::vector<std::string> Args(std::vector<std::string> command) {
    std::vector<std::string> a = {"--interface", "Filter\\lo", "--device", Mac()};
    a.insert(a.end(), command.begin(), command.end());
    return a;
  }

 private:
  std::unique_ptr<vexa::sim::Camera> cam_;
  bool started_ = false;
  std::string error_;
};

}  // namespace vexa::tooltest
