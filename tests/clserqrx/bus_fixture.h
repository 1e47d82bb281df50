// A private D-Bus session bus for one test: its own dbus-daemon (no service
// files, so nothing is activated) and DBUS_SESSION_BUS_ADDRESS pointing at it.
#pragma once
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vexa::clser::test {

class PrivateBus {
 public:
  // Any failure leaves the address empty, so Up() is false; Error() is filled only when the daemon
  // ran and printed something unexpected.
  PrivateBus() {
    char tmpl[] = "/tmp/vexa-bus-XXXXXX";
    // mkdtemp replaces the X's in place, and `tmpl` then names the new folder.
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/services");
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << dir_ << "</listen><servicedir>" << dir_
        << "/services</servicedir>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/>"
        << "<allow own=\"*\"/></policy></busconfig>\n";
    // With --fork the command returns after the daemon has printed its address line and then its
    // pid line; stderr is merged in, so an error message becomes the first line.
    std::string cmd = "dbus-daemon --fork --config-file=" + dir_ + "/bus.conf --print-address=1 --print-pid=1 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return;
    char line[512];
    if (std::fgets(line, sizeof line, p)) address_ = Chomp(line);
    if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
    ::pclose(p);
    // An address that does not start with "unix:" is kept as the error.
    if (address_.rfind("unix:", 0) != 0 || pid_ <= 0) {
      error_ = address_;
      address_.clear();
      return;
    }
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    // An environment that had no address, or an empty one, ends up with the variable unset.
    if (old_.empty())
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool Up() const { return !address_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  static std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string dir_, address_, old_, error_;
  int pid_ = -1;
};

}  // namespace vexa::clser::test
