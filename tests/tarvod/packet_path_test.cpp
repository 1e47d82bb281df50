// Packet-path backends on loopback: the UDP path (unprivileged) and the
// AF_PACKET ring (root only) deliver a camera's stream into buffers, send the
// engine's resend requests, and leave other traffic alone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine_fixture.h"
#include "netns_link.h"
#include "test_env.h"

namespace vexa::test {
namespace {

struct Sock {
  int fd = -1;
  uint16_t port = 0;  // network order
  Sock() = default;
  explicit Sock(const char* ip, uint16_t port = 0, bool reuse = false) {
    Bind(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), ip, port, reuse);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  void Bind(int s, const char* ip, uint16_t port = 0, bool reuse = false) {
    if (fd >= 0) close(fd);
    fd = s;
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip(ip);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    this->port = a.sin_port;
  }
  ~Sock() {
    if (fd >= 0) close(fd);
  }
  void SendTo(const char* ip, uint16_t portNet, const uint8_t* p, size_t n) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Ip(ip);
    to.sin_port = portNet;
    sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One datagram within the time-out, or an empty vector.
  std::vector<uint8_t> Receive(int timeoutMs) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    std::vector<uint8_t> b(2048);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
};

// A camera that sends the GVSP packets of the fixture's camera model as
// datagrams: on loopback, or inside a network namespace behind a veth pair.
class LoopbackPath : public ::testing::Test {
 protected:
  // Camera and control sockets on 127.0.0.1.
  void UseLoopback() {
    camIp_ = hostIp_ = "127.0.0.1";
    camera_.Bind(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "127.0.0.1");
    control_.Bind(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "127.0.0.1", 3956, true);
  }
  // Camera inside the namespace of `link`.
  void UseNamespace(const NetnsLink& link) {
    camIpStr_ = link.CameraIp();
    hostIpStr_ = link.HostIp();
    camIp_ = camIpStr_.c_str();
    hostIp_ = hostIpStr_.c_str();
    camera_.Bind(link.SocketInside(SOCK_DGRAM), camIp_);
    control_.Bind(link.SocketInside(SOCK_DGRAM), camIp_, 3956);
    link.CameraMac(dstMac_);
  }
  void Bind(std::unique_ptr<vt::PacketPath> path) {
    driver_ = vt::DriverEntry({});
    std::string err;
    binding_ = vt::BindAdapter(*driver_, std::move(path), "lo", &err);
    ASSERT_NE(binding_, nullptr) << err;
    cam_.ip = Ip(camIp_);
    cam_.hostIp = Ip(hostIp_);
    Sock probe(hostIp_);  // a free port for the stream
    cam_.hostPort = probe.port;
  }
  void TearDown() override {
    if (h_) TARVOCloseStream(h_);
    if (binding_) vt::UnbindAdapter(*driver_, binding_);
    driver_.reset();
  }
  // Sends the GVSP part of a camera frame from the camera socket.
  void Send(const std::vector<uint8_t>& frame) {
    camera_.SendTo(hostIp_, cam_.hostPort, frame.data() + 42, frame.size() - 42);
  }
  void Open() {
    TARVO_STREAM_CONFIG c = cam_.Config(200, 100);
    std::memcpy(c.ResendFrame, dstMac_, 6);
    ASSERT_EQ(TARVOOpenStream(&c, &h_), 1) << TARVOGetLastError();
    // The path picks up the stream's port on its own thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  void RunImage(const char* kind) {
    Open();
    std::vector<uint8_t> buf(cam_.ImageBytes() + 16, 0xEE);
    ASSERT_EQ(TARVOPutBuffer(h_, buf.data(), cam_.ImageBytes()), 1);
    const Sock& control = control_;  // hears resend requests when the port was free
    for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid)
      if (pid != 2) Send(cam_.Packet(5, pid));
    if (control.fd >= 0) {
      std::vector<uint8_t> cmd = control.Receive(2000);
      ASSERT_EQ(cmd.size(), 20u) << kind << ": a PACKETRESEND command reaches the camera";
      EXPECT_EQ(cmd[0], 0x42);
      EXPECT_EQ(vc::LoadBE16(cmd.data() + 2), vc::GVCP_PACKETRESEND_CMD);
      EXPECT_EQ(vc::LoadBE16(cmd.data() + 10), 5);
      EXPECT_EQ(vc::LoadBE32(cmd.data() + 12), 2u);
      EXPECT_EQ(vc::LoadBE32(cmd.data() + 16), 2u);
    }
    Send(cam_.Packet(5, 2));  // the resent packet
    uintptr_t addr = 0;
    uint32_t status = 9;
    TARVO_IMAGE_INFO info;
    ASSERT_EQ(TARVOGetImage(h_, 3000, &addr, &status, &info), 1) << kind << " error " << TARVOGetLastError();
    EXPECT_EQ(addr, reinterpret_cast<uintptr_t>(buf.data()));
    EXPECT_EQ(status, TARVO_IMAGE_COMPLETE);
    EXPECT_EQ(+info.SizeX, cam_.width);
    for (uint32_t i = 0; i < cam_.ImageBytes(); ++i) ASSERT_EQ(buf[i], Camera::Pixel(5, i)) << i;
    EXPECT_EQ(buf[cam_.ImageBytes()], 0xEE);
    TARVO_STREAM_STATS st;
    TARVOGetStatistics(h_, &st);
    EXPECT_EQ(+st.PacketsReceived, cam_.Packets() + 2) << kind << ": every packet seen exactly once";
    EXPECT_EQ(+st.MissingPackets, 1u);
  }

  void OtherTrafficPasses() {
    Sock other(hostIp_);
    Send(cam_.Packet(6, 0));  // stream traffic meanwhile
    camera_.SendTo(hostIp_, other.port, reinterpret_cast<const uint8_t*>("hello"), 5);
    std::vector<uint8_t> got = other.Receive(2000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello") << "a datagram for another port arrives unchanged";
  }

  // The path's counters once `taken` frames went through (the receive thread
  // counts a frame after the engine has handled it).
  vt::PathStats Settled(uint64_t taken) {
    for (int i = 0; i < 200 && vt::BindingStats(binding_).framesTaken < taken; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return vt::BindingStats(binding_);
  }

  std::unique_ptr<NetnsLink> link_;  // outlives the binding on its interface
  Camera cam_;
  const char* camIp_ = "127.0.0.1";
  const char* hostIp_ = "127.0.0.1";
  std::string camIpStr_, hostIpStr_;
  uint8_t dstMac_[6] = {};
  Sock camera_, control_;
  vt::DriverPtr driver_;
  vt::Binding* binding_ = nullptr;
  TARVO_HANDLE h_ = 0;
};

TEST_F(LoopbackPath, UdpPathAssemblesImagesAndSendsResends) {
  UseLoopback();
  Bind(vt::CreateUdpPath({}));
  RunImage("udp");
  OtherTrafficPasses();
  vt::PathStats ps = Settled(7);
  EXPECT_EQ(ps.framesTaken, 7u);
  EXPECT_EQ(ps.drops, 0u);
}

TEST_F(LoopbackPath, AfPacketPathAssemblesImagesAndSendsResends) {
  if (!IsRoot()) GTEST_SKIP() << "AF_PACKET and network namespaces need root";
  link_ = std::make_unique<NetnsLink>();
  if (!link_->ok()) GTEST_SKIP() << "could not create a veth pair in a network namespace";
  UseNamespace(*link_);
  ASSERT_GE(control_.fd, 0);
  Bind(vt::CreateAfPacketPath(link_->hostIf()));
  RunImage("af_packet");
  OtherTrafficPasses();
  // Seven stream frames were sent (five, one resent, one more leader); the ring
  // sees exactly those, never the datagram for the other port.
  vt::PathStats ps = Settled(7);
  EXPECT_EQ(ps.framesTaken, 7u);
  EXPECT_EQ(ps.framesIn, ps.framesTaken) << "the kernel filter passes stream frames only";
}

TEST_F(LoopbackPath, AfPacketPathRefusesAMissingInterface) {
  if (!IsRoot()) GTEST_SKIP() << "AF_PACKET needs CAP_NET_RAW (run as root)";
  driver_ = vt::DriverEntry({});
  std::string err;
  EXPECT_EQ(vt::BindAdapter(*driver_, vt::CreateAfPacketPath("nosuchif0"), "x", &err), nullptr);
  EXPECT_NE(err.find("nosuchif0"), std::string::npos) << err;
  EXPECT_EQ(TARVOIsDriverInstalled(), 0) << "a failed binding registers no device";
}

}  // namespace
}  // namespace vexa::test
