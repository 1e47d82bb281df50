// The simulator in network namespaces the test makes itself: several cameras on
// the standard port 3956 answering broadcast discovery, and a camera reached over
// a veth link with link-local addresses (discovery, stream, test packet and the
// link MTU). Needs root; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "sim_client.h"
#include "test_env.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"

namespace vexa::sim::test {
namespace {

// Two namespaces joined by a veth pair: A has 169.254.10.1/16, B 169.254.10.2/16.
class NetnsLab : public ::testing::Test {
 protected:
  // Skips rather than fails without root or the ip tool. The process id goes into both namespace
  // names, so runs of the suite in separate processes do not pick the same names.
  void SetUp() override {
    if (!vexa::test::IsRoot()) GTEST_SKIP() << "network namespaces need root";
    if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip tool (iproute2) is missing";
    std::string id = std::to_string(::getpid());
    a_ = "vxsimA" + id;
    b_ = "vxsimB" + id;
    // The steps are joined with &&, so the shell stops at the first command that fails and the
    // whole script reports failure.
    std::string script =
        "ip netns add " + a_ + " && ip netns add " + b_ + " && ip -n " + a_ + " link set lo up && ip -n " + b_ +
        " link set lo up && ip -n " + a_ + " link add va0 type veth peer name vb0 netns " + b_ + " && ip -n " + a_ +
        " addr add 169.254.10.1/16 dev va0 && ip -n " + b_ + " addr add 169.254.10.2/16 dev vb0 && ip -n " + a_ +
        " link set va0 up && ip -n " + b_ + " link set vb0 up";
    // This is set before the script runs, so TearDown still deletes whatever namespaces a partly
    // failed script managed to create. Deleting a namespace that was never made only prints an
    // error, and TearDown discards it.
    made_ = true;
    if (std::system((script + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "cannot create namespaces: " << script;
  }
  void TearDown() override {
    if (!made_) return;
    // Errors are hidden and the exit code is ignored, since either namespace may never have been
    // created.
    int rc = std::system(("ip netns del " + a_ + " 2>/dev/null; ip netns del " + b_ + " 2>/dev/null").c_str());
    (void)rc;
  }

  // Runs f on a thread that lives in namespace ns; threads it starts stay there.
  static void In(const std::string& ns, const std::function<void()>& f) {
    // The lambda captures by reference, which is sound only because the thread is joined before In
    // returns. setns changes just the calling thread, so the test's own thread keeps its
    // namespace. An ASSERT failure here returns from the lambda only: f is skipped but the failure
    // is still recorded.
    std::thread t([&] {
      // ip netns add makes the namespace reachable under /run/netns/<name>, and that file is what
      // setns needs.
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << ns;
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }

  std::string a_, b_;
  bool made_ = false;
};

// Sends one discovery command with request id 0x2222 and collects answers until 300 ms pass
// without one. It keeps a source only if the ack parses, came from the queried port, and reports
// as its current IP the address it was sent from. The result is sorted so callers can compare it
// without caring about arrival order.
std::vector<uint32_t> Discover(UdpEndpoint& host, uint32_t target, uint16_t port) {
  uint8_t cmd[8];
  // BuildDiscoveryCmd returns the number of bytes it wrote, and only that many are sent.
  host.Send(cmd, BuildDiscoveryCmd(cmd, sizeof cmd, 0x2222), target, port);
  std::vector<uint32_t> from;
  while (auto d = host.Recv(300)) {
    GvcpAckView a;
    DISCOVERY_ACK r;
    if (ParseGvcpAck(d->bytes.data(), d->bytes.size(), &a) == ParseStatus::kOk &&
        ParseDiscoveryAck(a, &r) == ParseStatus::kOk && d->port == port && r.current_ip == d->ip)
      from.push_back(d->ip);
  }
  std::sort(from.begin(), from.end());
  return from;
}

// Runs entirely in namespace A, where lo was brought up, so every 127.x address is local. Each
// camera binds its own address on the same port 3956.
TEST_F(NetnsLab, SeveralCamerasOnPort3956AnswerBroadcastAndUnicast) {
  In(a_, [&] {
    std::vector<std::unique_ptr<Camera>> cams;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      CameraConfig c = TestConfig(address);
      c.port = GVCP_PORT;
      cams.push_back(std::make_unique<Camera>(c));
      std::string err;
      ASSERT_TRUE(cams.back()->Start(&err)) << err;
    }
    // A second camera on an address already served is refused, not silently shared.
    CameraConfig dup = TestConfig("127.0.0.3");
    dup.port = GVCP_PORT;
    Camera clash(dup);
    EXPECT_FALSE(clash.Start());

    UdpEndpoint host("127.0.0.1");
    std::vector<uint32_t> expected = {Ip("127.0.0.2"), Ip("127.0.0.3"), Ip("127.0.0.4")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Discover(host, Ip("127.255.255.255"), GVCP_PORT), expected);
    EXPECT_EQ(Discover(host, Ip("127.0.0.3"), GVCP_PORT), std::vector<uint32_t>{Ip("127.0.0.3")});
    GvcpClient client(Ip("127.0.0.4"), GVCP_PORT);
    uint32_t v = 0;
    ASSERT_EQ(client.ReadReg(GEV_REG_CURRENT_IP, &v), 0);
    EXPECT_EQ(v, 0x7F000004u);
  });
}

// The camera is started from a thread in namespace A. It stays there after that thread ends, while
// cam keeps it alive. The host side then runs in B, across the veth link.
TEST_F(NetnsLab, CameraOverVethWithLinkLocalAddresses) {
  std::unique_ptr<Camera> cam;
  In(a_, [&] {
    CameraConfig c = TestConfig("169.254.10.1");
    c.port = GVCP_PORT;
    c.width = 512;
    c.height = 64;
    cam = std::make_unique<Camera>(c);
    std::string err;
    ASSERT_TRUE(cam->Start(&err)) << err;
  });
  ASSERT_TRUE(cam && cam->Running());
  In(b_, [&] {
    UdpEndpoint host("169.254.10.2");
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(Discover(host, Ip("169.254.255.255"), GVCP_PORT), std::vector<uint32_t>{Ip("169.254.10.1")});
    EXPECT_EQ(Discover(host, Ip("255.255.255.255"), GVCP_PORT), std::vector<uint32_t>{Ip("169.254.10.1")});

    GvcpClient client(Ip("169.254.10.1"), GVCP_PORT, "169.254.10.2");
    UdpEndpoint rx("169.254.10.2");
    ASSERT_EQ(
        client.WriteRegs({GEV_REG_CCP, GEV_REG_SCDA0, GEV_REG_SCP0}, {GEV_CCP_CONTROL_ACCESS, 0xA9FE0A02, rx.port()}),
        0);
    // The link carries 1500-byte datagrams; a 9000-byte test packet with the
    // do-not-fragment bit never arrives.
    ASSERT_EQ(client.WriteReg(GEV_REG_SCPS0, GEV_SCPS_FIRE_TEST_PACKET | 1500), 0);
    auto t = rx.Recv(500);
    ASSERT_TRUE(t);
    // 1500 minus 20 IP bytes and 8 UDP bytes leaves 1472 bytes of UDP payload.
    EXPECT_EQ(t->bytes.size(), 1500u - 28u);
    EXPECT_EQ(t->ip, Ip("169.254.10.1"));
    ASSERT_EQ(client.WriteReg(GEV_REG_SCPS0, GEV_SCPS_FIRE_TEST_PACKET | 9000), 0);
    EXPECT_FALSE(rx.Recv(300));

    // Putting 1500 back into SCPS0 replaces the 9000 size before streaming. Mode 2 with a count of
    // 2 is how the stream tests start a MultiFrame acquisition.
    ASSERT_EQ(
        client.WriteRegs({GEV_REG_SCPS0, reg::kAcquisitionMode, reg::kAcquisitionFrameCount, reg::kAcquisitionStart},
                         {1500, 2, 2, 1}),
        0);
    auto frames = ReceiveFrames(rx, 2, 3000);
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& [id, f] : frames) {
      ASSERT_TRUE(f.have_leader && f.have_trailer) << id;
      std::vector<uint8_t> image;
      // payload is iterated in packet-id order, so appending the pieces rebuilds the image.
      for (const auto& [pid, data] : f.payload) image.insert(image.end(), data.begin(), data.end());
      EXPECT_EQ(image, ExpectedImage(512, 64, 0, 0, GVSP_PIX_MONO8, id)) << id;
    }
  });
  EXPECT_GE(cam->Counters().send_errors, 1u);  // the refused test packet
  // Destroys the camera here, before TearDown deletes the namespaces it was started in.
  cam.reset();
}

}  // namespace
}  // namespace vexa::sim::test
