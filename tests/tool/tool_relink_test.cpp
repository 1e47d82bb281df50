// An adapter removed and created again under the same name, within one process:
// the second link has a new interface index, and acquisition over it works as over
// the first (nothing kept for the old link by name may serve the new one).
#include <gtest/gtest.h>
#include <net/if.h>

#include <regex>

#include "json_reader.h"
#include "tool_fixture.h"

namespace {

using namespace vexa::tooltest;

bool Sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A veth pair into a namespace under names fixed for this process, so that it can
// be made again under the same names.
class NamedLink {
 public:
  explicit NamedLink(int subnet) : subnet_(subnet) {
    const std::string id = std::to_string(::getpid() % 100000);
    ns_ = "vxrns" + id;
    host_ = "vxrh" + id;
    cam_ = "vxrc" + id;
  }
  ~NamedLink() { Remove(); }
  bool Create() {
    Remove();
    return Sh("ip netns add " + ns_) && Sh("ip link add " + host_ + " type veth peer name " + cam_ + " netns " + ns_) &&
           Sh("ip addr add " + HostIp() + "/24 dev " + host_) && Sh("ip link set " + host_ + " up") &&
           Sh("ip -n " + ns_ + " addr add " + CameraIp() + "/24 dev " + cam_) &&
           Sh("ip -n " + ns_ + " link set " + cam_ + " up") && Sh("ip -n " + ns_ + " link set lo up");
  }
  void Remove() {
    Sh("ip link del " + host_);
    Sh("ip netns del " + ns_);
  }
  const std::string& Host() const { return host_; }
  const std::string& Ns() const { return ns_; }
  std::string HostIp() const { return "169.254." + std::to_string(subnet_) + ".1"; }
  std::string CameraIp() const { return "169.254." + std::to_string(subnet_) + ".2"; }

 private:
  int subnet_;
  std::string ns_, host_, cam_;
};

TEST(ToolRelink, AcquisitionWorksOverALinkMadeAgainUnderTheSameName) {
  if (!vexa::test::IsRoot()) GTEST_SKIP() << "network namespaces and veth links need root";
  const int subnet = 100 + static_cast<int>(::getpid() % 150);
  if (Sh("ip -4 -o addr show | grep -q ' 169\\.254\\." + std::to_string(subnet) + "\\.'"))
    GTEST_SKIP() << "169.254." << subnet << ".0/24 is in use here";
  NamedLink link(subnet);
  TempDir dir;
  unsigned indexes[2] = {};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first link" : "the link made again");
    ASSERT_TRUE(link.Create()) << "could not create the veth pair";
    indexes[round] = if_nametoindex(link.Host().c_str());
    Child camera({"/usr/bin/env", "ip", "netns", "exec", link.Ns(), VEXA_SIM_PATH, "--address", link.CameraIp(),
                  "--subnet-mask", "255.255.255.0", "--width", "64", "--height", "48", "--fps", "100"},
                 dir, "sim" + std::to_string(round));
    ASSERT_TRUE(camera.WaitForOutput("description", std::chrono::seconds(20))) << camera.Out() << camera.Err();
    std::smatch m;
    const std::string banner = camera.Out();
    ASSERT_TRUE(std::regex_search(banner, m, std::regex("MAC ([0-9A-F:]{17})"))) << banner;
    // In this process: the library, its engine and their state live on between the rounds.
    Result r = RunTool(
        {"--json", "--interface", link.Host(), "--device", m[1], "acquire", "--count", "5", "--timeout", "10000"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto j = JsonReader::Parse(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_EQ((*j)["frames"].number, 5);
    EXPECT_EQ((*j)["incomplete"].number, 0);
    link.Remove();
  }
  EXPECT_NE(indexes[0], indexes[1]) << "the kernel gave the new link the old index: nothing was shown";
}

}  // namespace
