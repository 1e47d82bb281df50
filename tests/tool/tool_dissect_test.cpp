// Every packet on the wire between vexa-tool and cameras of several behaviours
// dissects clean as GVCP/GVSP in tshark: the frames of a veth link into a
// namespace are captured with a packet socket, written as a pcap file and read
// back by tshark, which must find the protocols and no malformed packet or
// expert error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "../tarvod/netns_link.h"
#include "tool_fixture.h"

namespace {

using namespace vexa::tooltest;

// Frames of one interface, both directions, kept until written as a pcap file.
class Capture {
 public:
  // Opens a raw packet socket for every protocol and binds it to the interface's index, so it sees
  // that link's frames in both directions. On any failure fd_ ends at -1 and no thread starts,
  // which is what ok() reports.
  explicit Capture(const std::string& ifname) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    // if_nametoindex gives 0 for an unknown name, so the bind is skipped and the socket closed.
    if (a.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // The reader thread starts last, once fd_ is valid, because Run polls it.
    thread_ = std::thread([this] { Run(); });
  }
  ~Capture() { Stop(); }
  bool ok() const { return fd_ >= 0; }
  // Clears running_ first and joins, so the thread leaves its loop within one 100 ms poll, and
  // only then closes the socket that Run uses. A second call finds nothing to join and fd_ at -1,
  // so the destructor may call it again.
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Locks because the reader thread may still be appending.
  size_t Frames() {
    std::lock_guard lk(m_);
    return frames_.size();
  }
  // Classic pcap, Ethernet link type.
  bool Write(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Global header: magic, version, zone and accuracy 0, snapshot length 65535, link type 1
    // (Ethernet), all in host byte order, which readers tell from the magic.
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    std::fwrite(header, sizeof header, 1, f);
    std::lock_guard lk(m_);
    for (const Frame& fr : frames_) {
      // Per-frame record: capture time in seconds and microseconds, then captured and original
      // length, equal because each frame is kept whole.
      const uint32_t rec[4] = {static_cast<uint32_t>(fr.when.tv_sec), static_cast<uint32_t>(fr.when.tv_usec),
                               static_cast<uint32_t>(fr.bytes.size()), static_cast<uint32_t>(fr.bytes.size())};
      std::fwrite(rec, sizeof rec, 1, f);
      std::fwrite(fr.bytes.data(), 1, fr.bytes.size(), f);
    }
    return std::fclose(f) == 0;
  }

 private:
  struct Frame {
    timeval when;
    std::vector<uint8_t> bytes;
  };
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (running_) {
      pollfd p{fd_, POLLIN, 0};
      // The short time-out bounds how long Stop waits for this loop to see running_ false.
      if (::poll(&p, 1, 100) != 1) continue;
      // MSG_DONTWAIT keeps recv from blocking if the frame is gone by the time it is read.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      Frame fr;
      ::gettimeofday(&fr.when, nullptr);
      fr.bytes.assign(buf.begin(), buf.begin() + n);
      std::lock_guard lk(m_);
      frames_.push_back(std::move(fr));
    }
  }
  int fd_ = -1;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::mutex m_;
  std::vector<Frame> frames_;
};

// Runs a shell command and gives its standard output.
std::string Output(const std::string& command) {
  // Reads the pipe to its end; empty output when popen fails. The command's exit status is
  // dropped, so callers who need it print it themselves.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Counts newline characters; a last line without one is not counted.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(ToolDissection, EveryPacketDissectsCleanAsGvcpAndGvsp) {
  if (!vexa::test::IsRoot()) GTEST_SKIP() << "packet capture, network namespaces and veth links need root";
  if (std::system("command -v tshark >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark is not installed (apt-get install tshark), so nothing can check the dissection";
  vexa::test::NetnsLink veth;
  if (!veth.ok()) GTEST_SKIP() << "could not create a veth pair in a network namespace";
  Capture capture(veth.hostIf());
  ASSERT_TRUE(capture.ok()) << "no packet socket on " << veth.hostIf();
  TempDir dir;
  // Stream ports per process: pid 12345 gives 30000 + 345 * 16 = 35520. The same number tells
  // tshark where GVSP is.
  const int port = 30000 + static_cast<int>(::getpid() % 1000) * 16;
  const std::string portBase = "VEXA_STREAM_PORT_BASE=" + std::to_string(port);
  // The last byte is 1..250, so the group address stays valid.
  const std::string group = "239.194.1." + std::to_string(::getpid() % 250 + 1);

  // Cameras of several behaviours, one after the other: a lossy stream (resend
  // requests and resent packets), zero trailer heights with padded packets,
  // wrapping block ids, chunk-data blocks, images with chunks, a multicast
  // destination, broadcast answers.
  const std::vector<std::vector<std::string>> behaviours = {
      {"--loss", "3", "--seed", "5"}, {"--trailer-height-zero", "--pad-last-packet", "--first-block-id", "65530"},
      {"--chunks", "data"},           {"--chunks", "image"},
      {"--multicast", group},         {"--discovery-ack-broadcast", "--discovery-on", "limited"},
  };
  // Cameras run one at a time on the same address: each iteration's Child is killed and reaped at
  // scope end before the next starts.
  for (size_t i = 0; i < behaviours.size(); ++i) {
    SCOPED_TRACE(behaviours[i][0]);
    std::vector<std::string> sim = {"/usr/bin/env",  "ip",
                                    "netns",         "exec",
                                    veth.NsName(),   VEXA_SIM_PATH,
                                    "--address",     veth.CameraIp(),
                                    "--subnet-mask", "255.255.255.0",
                                    "--width",       "64",
                                    "--height",      "48",
                                    "--fps",         "100"};
    sim.insert(sim.end(), behaviours[i].begin(), behaviours[i].end());
    Child camera(sim, dir, "sim" + std::to_string(i));
    // "description" in the banner marks the camera as ready to answer.
    ASSERT_TRUE(camera.WaitForOutput("description", std::chrono::seconds(20))) << camera.Out() << camera.Err();
    std::smatch m;
    const std::string banner = camera.Out();
    ASSERT_TRUE(std::regex_search(banner, m, std::regex("MAC ([0-9A-F:]{17})"))) << banner;
    const std::vector<std::string> tool = {"/usr/bin/env", portBase, VEXA_TOOL_PATH, "--interface", veth.hostIf(),
                                           "--device",     m[1]};
    auto run = [&](std::vector<std::string> command, const std::string& tag) {
      std::vector<std::string> argv = tool;
      argv.insert(argv.end(), command.begin(), command.end());
      return RunProgram(argv, dir, tag + std::to_string(i));
    };
    // A register read gives GVCP traffic and the acquisition gives GVSP, both through the capture.
    Result read = run({"read", "0x0934"}, "read");
    EXPECT_EQ(read.code, 0) << read.out << read.err;
    Result acquire = run({"acquire", "--count", "10"}, "acquire");
    EXPECT_EQ(acquire.code, 0) << acquire.out << acquire.err;
  }
  // Stopped before counting and writing, so no frame is added while the file is written.
  capture.Stop();
  ASSERT_GT(capture.Frames(), 0u);
  const std::string pcap = dir / "link.pcap";
  ASSERT_TRUE(capture.Write(pcap));
  // VEXA_KEEP_PCAP names a path where the capture is kept after the temporary folder is removed.
  if (const char* keep = std::getenv("VEXA_KEEP_PCAP"))
    std::filesystem::copy_file(pcap, keep, std::filesystem::copy_options::overwrite_existing);

  // Decode-as rules: UDP port 3956, the standard GVCP port, as GVCP, and the stream port base as
  // GVSP.
  const std::string tshark =
      "tshark -n -r " + pcap + " -d udp.port==3956,gvcp -d udp.port==" + std::to_string(port) + ",gvsp ";
  const std::string gvcp = Output(tshark + "-Y gvcp 2>/dev/null");
  const std::string gvsp = Output(tshark + "-Y gvsp 2>/dev/null");
  // Lower bounds only, since lossy and resent traffic varies the exact count.
  EXPECT_GT(Lines(gvcp), 20u) << "tshark found too few GVCP packets";
  EXPECT_GT(Lines(gvsp), 100u) << "tshark found too few GVSP packets";
  // The filter matches any malformed, error-level or unreassembled packet and -V prints it in
  // full; the appended exit status makes the only passing output "tshark exit 0\n", meaning
  // nothing matched and tshark succeeded.
  const std::string bad =
      Output(tshark +
             "-Y '_ws.malformed || _ws.expert.severity >= error || _ws.unreassembled' -V 2>/dev/null; "
             "echo tshark exit $?");
  EXPECT_EQ(bad, "tshark exit 0\n") << "packets tshark finds malformed or in error (capture in " << pcap << ")";
}

}  // namespace
