// How fast vexa-sim streams on loopback: packets and bits per second, paced to a
// 1 GbE link and unpaced, and the heap allocations made while streaming (the
// steady state is meant to make none).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The counting operators below pair malloc with free; once they are inlined into
// the argument parser, GCC takes that for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "run_seconds.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

// Every allocation through this operator bumps the counter, including requests that then throw. A
// zero-byte request asks malloc for one byte, so that each call gets its own pointer.
void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms go to free because the memory came from malloc; the sized form ignores its
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace vexa::sim;
using namespace vexa::common;

namespace {

struct Result {
  double packets_per_s, gbit_per_s;
  uint64_t frames, allocations, lost;
};

Result Run(uint32_t link_mbps, double seconds) {
  CameraConfig c;
  c.address = "127.0.88.1";
  c.port = 0;
  c.width = 1920;
  c.height = 1080;
  c.fps = 1000;  // as fast as the link allows
  c.link_speed_mbps = link_mbps;
  Camera cam(c);
  std::string err;
  if (!cam.Start(&err)) {
    std::fprintf(stderr, "bench_sim: %s\n", err.c_str());
    std::exit(1);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // 32 << 20 is a 32 MiB receive buffer. The forced option needs privilege on Linux, so the plain
  // option is tried when it fails.
  int big = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  cam.WriteRegister(GEV_REG_SCDA0, 0x7F000001);
  cam.WriteRegister(GEV_REG_SCPS0, 1500);
  cam.WriteRegister(GEV_REG_SCP0, ntohs(a.sin_port));

  constexpr int kBatch = 64;
  // Sixty-four 2048-byte slots, one per mmsghdr, so that a single recvmmsg can drain up to 64
  // datagrams.
  std::vector<uint8_t> buf(kBatch * 2048);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buf.data() + i * 2048, 2048};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  cam.StartAcquisition();
  // Warm up for a moment, then measure.
  auto t0 = std::chrono::steady_clock::now();
  auto measure_from = t0 + std::chrono::milliseconds(300);
  auto end = measure_from +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t packets = 0, bytes = 0, alloc0 = 0, sent0 = 0, frames0 = 0;
  bool measuring = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout lets the loop check the deadline even when nothing arrives. If recvmmsg
    // fails it returns -1, and the loop below then counts nothing.
    if (::poll(&p, 1, 50) <= 0) continue;
    int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    // The first batch after warm-up snapshots allocations and camera counters and clears the
    // warm-up totals. That batch itself is counted in the measurement.
    if (!measuring && std::chrono::steady_clock::now() >= measure_from) {
      measuring = true;
      alloc0 = g_allocations;
      CameraCounters k = cam.Counters();
      sent0 = k.packets;
      frames0 = k.frames;
      packets = bytes = 0;
    }
    for (int i = 0; i < n; ++i) {
      ++packets;
      bytes += msgs[i].msg_len;
    }
  }
  uint64_t allocations = g_allocations - alloc0;
  CameraCounters k = cam.Counters();
  cam.StopAcquisition();
  cam.Stop();
  ::close(fd);
  double s = seconds;
  // Rates divide by the requested seconds, not by measured time. Each packet gets 42 bytes added
  // to its received length. For example, 1000 packets of 1000 bytes over 2 s gives (1,000,000 +
  // 42,000) × 8 / 2 / 1e9 ≈ 0.0042 Gbit/s. The lost count is packets sent minus packets received,
  // floored at zero.
  return {packets / s, (bytes + packets * 42.0) * 8 / s / 1e9, k.frames - frames0, allocations,
          (k.packets - sent0) > packets ? (k.packets - sent0) - packets : 0};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  // A non-negative code ends the program with that code; otherwise streaming is measured.
  if (const int code = vexabench::ParseRunSeconds(argc, argv,
                                                  "Throughput of the camera simulator on loopback, paced to 1 GbE and "
                                                  "unpaced, with its allocations while streaming.",
                                                  &seconds);
      code >= 0)
    return code;
  // First a link of 1000 Mbit/s, then 0, which is printed as unpaced.
  for (uint32_t link : {1000u, 0u}) {
    Result r = Run(link, seconds);
    std::printf(
        "%-22s %9.0f packets/s  %6.2f Gbit/s  %5llu frames  %llu allocations while streaming  %llu not received\n",
        link ? "paced to 1000 Mbit/s:" : "unpaced:", r.packets_per_s, r.gbit_per_s,
        static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.allocations),
        static_cast<unsigned long long>(r.lost));
  }
  return 0;
}
