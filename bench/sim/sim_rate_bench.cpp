// How exactly vexa-sim keeps its frame rate, and what streaming costs it: for each
// set rate, frames are received on loopback for a while and the delivered rate is
// compared with the set one; then the camera streams at the 1 GbE packet rate and
// its own CPU time per second and per packet is measured.
//
//   bench_sim_rate [--seconds S] [--fps R,...] [--load N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "vexa/common/bootstrap.h"
#include "vexa/common/gvsp.h"
#include "vexa/sim/camera.h"

using namespace vexa::sim;
using namespace vexa::common;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A loopback receiver that counts frames by their trailers.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 32 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("bench_sim_rate: bind");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    buf_.resize(kBatch * kSlot);
    for (int i = 0; i < kBatch; ++i) {
      iov_[i] = {buf_.data() + i * kSlot, kSlot};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~Receiver() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // Receives until `until`; calls on_trailer(arrival) for each trailer, counts packets.
  template <typename F>
  uint64_t Run(Clock::time_point until, F&& on_trailer) {
    uint64_t packets = 0;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int n = ::recvmmsg(fd_, msgs_, kBatch, MSG_DONTWAIT, nullptr);
      Clock::time_point now = Clock::now();
      for (int i = 0; i < n; ++i) {
        ++packets;
        GvspPacketView v;
        if (ParseGvspPacket(buf_.data() + i * kSlot, msgs_[i].msg_len, &v) == ParseStatus::kOk &&
            v.packet_format == GVSP_FORMAT_TRAILER)
          on_trailer(now);
      }
    }
    return packets;
  }

 private:
  static constexpr int kBatch = 64;
  static constexpr size_t kSlot = 9216;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<uint8_t> buf_;
  mmsghdr msgs_[kBatch];
  iovec iov_[kBatch];
};

void Open(Camera& cam, const Receiver& rx) {
  cam.WriteRegister(GEV_REG_SCDA0, INADDR_LOOPBACK);
  cam.WriteRegister(GEV_REG_SCPS0, 1500);
  cam.WriteRegister(GEV_REG_SCP0, rx.port());
}

CameraConfig BenchConfig(double fps, uint32_t width, uint32_t height) {
  CameraConfig c;
  c.address = "127.0.88.2";
  c.port = 0;
  c.width = width;
  c.height = height;
  c.fps = fps;
  return c;
}

// Starts the camera streaming to the receiver; the program ends when it cannot.
void StartStreaming(Camera& cam, const Receiver& rx) {
  std::string err;
  if (!cam.Start(&err)) {
    std::fprintf(stderr, "bench_sim_rate: %s\n", err.c_str());
    std::exit(1);
  }
  Open(cam, rx);
  cam.StartAcquisition();
}

void MeasureRate(double fps, double seconds) {
  Camera cam(BenchConfig(fps, 640, 480));
  Receiver rx;
  StartStreaming(cam, rx);
  // The delivered rate is the frames between the first trailer and the last, over
  // the time between them: the schedule starts with the first frame.
  uint64_t frames = 0;
  Clock::time_point first{}, last{};
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const uint64_t received = rx.Run(until, [&](Clock::time_point t) {
    if (frames++ == 0) first = t;
    last = t;
  });
  cam.StopAcquisition();
  // Sent and received packets tell the camera's shortfall from the receiver's losses.
  const uint64_t sentFrames = cam.Counters().frames, sentPackets = cam.Counters().packets;
  cam.Stop();
  const double span = Seconds(last - first);
  const double delivered = frames > 1 && span > 0 ? static_cast<double>(frames - 1) / span : 0;
  std::printf(
      "set %8.2f fps   delivered %8.3f fps   error %+7.3f %%   (%llu frames in %.2f s; camera sent %llu frames, "
      "%llu packets; %llu packets received)\n",
      fps, delivered, (delivered - fps) / fps * 100.0, static_cast<unsigned long long>(frames), span,
      static_cast<unsigned long long>(sentFrames), static_cast<unsigned long long>(sentPackets),
      static_cast<unsigned long long>(received));
}

void MeasureCpu(double seconds) {
  // Full HD Mono8 as fast as a paced 1 GbE link carries it.
  Camera cam(BenchConfig(1000, 1920, 1080));
  Receiver rx;
  StartStreaming(cam, rx);
  rx.Run(Clock::now() + std::chrono::milliseconds(500), [](Clock::time_point) {});
  // The simulator's CPU is the process's less this (receiving) thread's.
  const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), self0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const uint64_t sent0 = cam.Counters().packets;
  const Clock::time_point t0 = Clock::now();
  rx.Run(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
         [](Clock::time_point) {});
  const double wall = Seconds(Clock::now() - t0);
  const double sim_cpu =
      (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self0);
  const uint64_t sent = cam.Counters().packets - sent0;
  cam.StopAcquisition();
  cam.Stop();
  const double pps = static_cast<double>(sent) / wall;
  std::printf(
      "1 GbE stream (1920x1080 Mono8, 1500-byte packets): %.0f packets/s (%.0f %% of the 1 GbE packet rate), "
      "simulator CPU %.1f %% of one core, %.0f ns per packet\n",
      pps, pps / 81274.0 * 100.0, sim_cpu / wall * 100.0, sent ? sim_cpu / static_cast<double>(sent) * 1e9 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Frame-rate accuracy and CPU cost of the camera simulator, streaming on loopback"};
  double seconds = 10;
  std::vector<double> rates{30, 100, 250};
  unsigned load = 0;
  app.add_option("--seconds", seconds, "measuring time per rate (default 10)")->check(CLI::Range(1.0, 3600.0));
  app.add_option("--fps", rates, "set frame rates, comma-separated (default 30,100,250)")
      ->delimiter(',')
      ->check(CLI::Range(0.1, 1000.0));
  app.add_option("--load", load, "busy threads to run alongside, loading the machine (default 0)")
      ->check(CLI::Range(0u, 64u));
  CLI11_PARSE(app, argc, argv);

  std::atomic<bool> stop{false};
  std::vector<std::thread> burners;
  for (unsigned i = 0; i < load; ++i)
    burners.emplace_back([&stop] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::printf("frame timing over %.0f s per rate, %u busy threads alongside\n", seconds, load);
  for (double fps : rates) MeasureRate(fps, seconds);
  MeasureCpu(std::min(seconds, 5.0));
  stop = true;
  for (auto& t : burners) t.join();
  return 0;
}
