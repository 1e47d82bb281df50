// A veth pair into a network namespace created for one test or benchmark run:
// the host end keeps 169.254.S.1 in the current namespace, the camera end
// 169.254.S.2 inside the namespace. Needs root. Removed again on destruction.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace vexa::test {

class NetnsLink {
 public:
  NetnsLink() {
    // Each link of a process gets names and a subnet of its own: an adapter that
    // reappears under an old name could meet state kept for the one before.
    static int sequence = 0;
    const int seq = sequence++ % 10;
    const int pid = static_cast<int>(getpid() % 100000);
    const int id = pid * 10 + seq;
    // A /24 no other interface here uses (other test processes make links too).
    subnet_ = 100 + (pid + 37 * seq) % 150;
    for (int i = 0; i < 150 && Run("ip -4 -o addr show | grep -q ' 169\\.254\\." + std::to_string(subnet_) + "\\.'");
         ++i)
      subnet_ = 100 + (subnet_ - 100 + 1) % 150;
    ns_ = "vxns" + std::to_string(id);
    host_ = "vxh" + std::to_string(id);
    cam_ = "vxc" + std::to_string(id);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:76:78:%02x:%02x:", (id >> 8) & 0xFF, id & 0xFF);
    hostMac_ = std::string(mac) + "01";
    camMac_ = std::string(mac) + "02";
    Run("ip netns del " + ns_ + " 2>/dev/null");
    ok_ = Run("ip netns add " + ns_) &&
          Run("ip link add " + host_ + " address " + hostMac_ + " type veth peer name " + cam_ + " address " + camMac_ +
              " netns " + ns_) &&
          Run("ip addr add " + HostIp() + "/24 dev " + host_) && Run("ip link set " + host_ + " up") &&
          Run("ip -n " + ns_ + " addr add " + CameraIp() + "/24 dev " + cam_) &&
          Run("ip -n " + ns_ + " link set " + cam_ + " up") && Run("ip -n " + ns_ + " link set lo up");
    // Give both ends time to come up (carrier, duplicate address detection off for IPv4).
    if (ok_) usleep(200 * 1000);
  }
  ~NetnsLink() {
    Run("ip link del " + host_ + " 2>/dev/null");
    Run("ip netns del " + ns_ + " 2>/dev/null");
  }
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  bool ok() const { return ok_; }
  const std::string& hostIf() const { return host_; }
  const std::string& cameraIf() const { return cam_; }  // inside the namespace
  const std::string& NsName() const { return ns_; }
  std::string HostIp() const { return "169.254." + std::to_string(subnet_) + ".1"; }
  std::string CameraIp() const { return "169.254." + std::to_string(subnet_) + ".2"; }
  // MAC addresses as 6 bytes.
  void CameraMac(uint8_t out[6]) const { Parse(camMac_, out); }
  void HostMac(uint8_t out[6]) const { Parse(hostMac_, out); }

  // A socket created inside the namespace (it stays there).
  int SocketInside(int type) const {
    int fd = -1;
    RunInside([&] { fd = socket(AF_INET, type | SOCK_CLOEXEC, 0); });
    return fd;
  }
  // Runs f on a thread that entered the namespace: sockets it opens live there.
  // False when the namespace could not be entered.
  template <class F>
  bool RunInside(F f) const {
    bool in = false;
    std::string path = "/var/run/netns/" + ns_;
    std::thread t([&] {
      int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      in = setns(nsfd, CLONE_NEWNET) == 0;
      close(nsfd);
      if (in) f();
    });
    t.join();
    return in;
  }

 private:
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null").c_str()) == 0; }
  static void Parse(const std::string& s, uint8_t out[6]) {
    unsigned v[6] = {};
    std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  }
  int subnet_ = 0;
  std::string ns_, host_, cam_, hostMac_, camMac_;
  bool ok_ = false;
};

}  // namespace vexa::test
