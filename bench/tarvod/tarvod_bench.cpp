// Capture engine throughput: the engine alone on one core (packets per second,
// ns per packet, allocations per packet) for 1500- and 9000-byte packets, frames
// handed over one by one and in batches as the packet paths do, then
// end to end through the UDP path on loopback and the AF_PACKET path on a veth
// pair into a namespace (root), each printed next to the wire limits.
//
// usage: bench_tarvod [seconds per run, default 2]
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

// The counting operators below pair malloc with free; once they are inlined into
// the argument parser, GCC takes that for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "netns_link.h"
#include "run_seconds.h"
#include "stream_config.h"
#include "vexa/common/gvcp.h"
#include "vexa/common/gvsp.h"
#include "vexa/common/netframe.h"
#include "vexa/common/tarvo_records.h"
#include "vexa/platform/deviceio.h"
#include "vexa/tarvo/tarvo.h"
#include "vexa/tarvod/tarvod.h"

namespace vc = vexa::common;
namespace vp = vexa::platform;
namespace vt = vexa::tarvod;

// Every allocation in the process is counted, the engine's included.
static std::atomic<uint64_t> gAllocs{0};
// Every scalar allocation bumps gAllocs, which is only ever summed, so relaxed order is enough. A
// zero-byte request asks malloc for one byte so it still gets a pointer of its own, and a failed
// malloc throws std::bad_alloc.
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The array form goes through the counting scalar form, so each new[] adds exactly one to the
// count.
void* operator new[](size_t n) { return operator new(n); }
// The nothrow forms count in the same way but hand a failed malloc back as nullptr instead of
// throwing.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// All four deletes go to std::free because every counted new took its memory from malloc; the
// sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 2048, kHeight = 1024;  // Mono8, 2 MiB per image

// Gives the address in network byte order, as the frame builders and sockaddr_in use it. Since a
// is zeroed first, a string inet_pton rejects yields 0.
uint32_t Ip(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

// The frames of one image: leader, payload, trailer (block id patched per image).
struct ImageFrames {
  // Each frame is complete: its first 42 bytes come before the GVSP header, which is why SetBlock
  // patches at 42 + 2 and EndToEnd sends from offset 42.
  std::vector<std::vector<uint8_t>> frames;
  // Only the payload packets are counted here, so frames.size() is packets + 2 (the leader plus
  // the trailer).
  uint32_t packets = 0;  // payload packets
  ImageFrames(uint32_t packetSize, uint32_t srcIp, uint32_t dstIp, uint16_t dstPort) {
    // With 1500-byte packets the stride is 1464 bytes, so the 2,097,152-byte image needs 1433
    // packets: 1432 full ones and a last one of 704 bytes. With 9000-byte packets the stride is
    // 8964 bytes, giving 234 packets with a last one of 8540 bytes.
    const uint32_t stride = packetSize - 36;
    const uint32_t bytes = kWidth * kHeight;
    packets = (bytes + stride - 1) / stride;
    vc::UdpFrameAddresses a;
    a.src_ip = srcIp;
    a.dst_ip = dstIp;
    // dstPort comes in already in network order (the callers pass htons(12221)), so only the fixed
    // source port is converted here.
    a.src_port = htons(20202);
    a.dst_port = dstPort;
    // g holds one GVSP packet and f the frame built around it, with room to spare. add copies just
    // the len bytes BuildUdpFrame reports, so each stored frame has exactly its built length.
    std::vector<uint8_t> g(packetSize), f(packetSize + 14 + 64);
    vc::ImageLeaderInfo l;
    l.pixel_format = vc::GVSP_PIX_MONO8;
    l.size_x = kWidth;
    l.size_y = kHeight;
    auto add = [&](size_t n) {
      size_t len = vc::BuildUdpFrame(f.data(), f.size(), a, 0, g.data(), n);
      frames.emplace_back(f.begin(), f.begin() + static_cast<long>(len));
    };
    add(vc::BuildGvspLeader(g.data(), g.size(), 0, 1, l));
    std::vector<uint8_t> data(stride, 0x5A);
    // Packet ids run from 1 to packets, and the trailer takes packets + 1. Every packet but the
    // last carries a full stride of 0x5A bytes.
    for (uint32_t pid = 1; pid <= packets; ++pid) {
      uint32_t n = std::min(stride, bytes - (pid - 1) * stride);
      add(vc::BuildGvspPayload(g.data(), g.size(), 0, 1, pid, data.data(), n));
    }
    add(vc::BuildGvspTrailer(g.data(), g.size(), 0, 1, packets + 1, vc::GVSP_PAYLOAD_IMAGE, kHeight));
  }
  // The same frames are sent for every image, and this 16-bit big-endian block id is the only
  // thing that changes. It is written in place, so the FrameRefs that point into these vectors see
  // the new id as well.
  void SetBlock(uint16_t block) {
    for (auto& fr : frames) vc::StoreBE16(fr.data() + 42 + 2, block);
  }
};

TARVO_STREAM_CONFIG Config(uint32_t camIp, uint32_t hostIp, uint16_t port, uint32_t packetSize, const uint8_t* dstMac) {
  return vexa::test::MakeStreamConfig(camIp, hostIp, port, packetSize, dstMac, 1000, 200, true);
}

// Pins only the calling thread. The caller does it after setup, so just the timed loop runs on
// core 0.
void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// ---------------------------------------------------------------------------
// The engine alone: the receive hook called directly on one core.

void EngineAlone(uint32_t packetSize, double seconds, bool batched) {
  // The path here is a VirtualLink, and frames go straight into the receive hooks with no socket
  // in between, so the figures are the engine's own cost.
  auto queue = vp::KernelQueue::CreateManual();
  vt::DriverOptions o;
  o.queue = queue.get();
  vt::DriverPtr driver = vt::DriverEntry(o);
  auto link = vt::VirtualLink::Create();
  vt::Binding* binding = vt::BindAdapter(*driver, link->CreatePath(), "bench0");
  const uint32_t cam = Ip("169.254.1.10"), host = Ip("169.254.1.1");
  const uint16_t port = htons(12221);
  ImageFrames img(packetSize, cam, host, port);
  std::vector<vt::FrameRef> refs;
  // refs points into img.frames. It stays valid because frames is never resized after
  // construction.
  for (auto& fr : img.frames) refs.push_back({fr.data(), static_cast<uint32_t>(fr.size())});
  TARVO_STREAM_CONFIG c = Config(cam, host, port, packetSize, nullptr);
  TARVO_HANDLE h = 0;
  if (!TARVOOpenStream(&c, &h)) {
    std::printf("open failed: %u\n", TARVOGetLastError());
    return;
  }
  // Four image buffers go round in a cycle: each image taken with TARVOGetImage is freed straight
  // back. Without that the stream would run out of buffers after four blocks.
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(kWidth * kHeight));
  for (auto& b : bufs) TARVOPutBuffer(h, b.data(), static_cast<uint32_t>(b.size()));

  PinTo(0);
  uint64_t packets = 0, images = 0, payloadAllocs = 0, bytes = 0;
  uint16_t block = 1;
  // Two clocks are kept. busy adds up only the time spent inside the hook calls and gives
  // packets/s, ns/packet and Gbit/s. wall, measured from t0, also covers SetBlock and taking
  // images, and gives images/s.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto t0 = Clock::now();
  double busy = 0;
  while (Clock::now() < end) {
    img.SetBlock(block);
    block = vc::NextBlockId(block);
    const auto s = Clock::now();
    auto& ld = img.frames.front();  // the leader starts the block (and arms its timer)
    vt::TARVODProcessReceivedPacket(*driver, ld.data(), static_cast<uint32_t>(ld.size()), binding);
    // The counter is read only around the payload frames, so allocations made for the leader or
    // the trailer stay out of payloadAllocs.
    const uint64_t a0 = gAllocs.load(std::memory_order_relaxed);
    if (batched) {  // as the paths hand frames over: up to kMaxFrameBatch at once
      // Batches start after the leader at index 1 and stop before the trailer. Each takes at most
      // kMaxFrameBatch frames. With 1435 frames at 1500 bytes, the first batch sees 1433 payload
      // frames left to hand over.
      for (size_t i = 1; i + 1 < refs.size(); i += vt::kMaxFrameBatch) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(vt::kMaxFrameBatch, refs.size() - 1 - i));
        vt::TARVODProcessReceivedFrames(*driver, refs.data() + i, n, binding);
      }
    } else {
      for (size_t i = 1; i + 1 < img.frames.size(); ++i)  // payload
        vt::TARVODProcessReceivedPacket(*driver, img.frames[i].data(), static_cast<uint32_t>(img.frames[i].size()),
                                        binding);
    }
    payloadAllocs += gAllocs.load(std::memory_order_relaxed) - a0;
    auto& tr = img.frames.back();
    vt::TARVODProcessReceivedPacket(*driver, tr.data(), static_cast<uint32_t>(tr.size()), binding);
    busy += std::chrono::duration<double>(Clock::now() - s).count();
    // packets counts the leader and the trailer too. bytes counts whole frames, including the 42
    // bytes ahead of GVSP, and feeds the Gbit/s figure.
    packets += img.frames.size();
    for (auto& fr : img.frames) bytes += fr.size();
    uintptr_t addr;
    uint32_t status;
    TARVO_IMAGE_INFO info;
    // The zero timeout makes this a check, not a wait: an image is counted only if the trailer has
    // already completed it. Its buffer goes straight back to the stream.
    if (TARVOGetImage(h, 0, &addr, &status, &info)) {
      ++images;
      TARVOFreeBuffer(h, addr);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double pps = static_cast<double>(packets) / busy;
  std::printf(
      "engine alone  %5u-byte packets, %s: %10.0f packets/s  %7.1f ns/packet  %6.2f Gbit/s  "
      "images %llu (%.0f/s with delivery)  allocations per payload packet %.4f\n",
      packetSize, batched ? "batches of 64" : "one by one   ", pps, 1e9 / pps,
      static_cast<double>(bytes) * 8 / busy / 1e9, static_cast<unsigned long long>(images),
      static_cast<double>(images) / wall, static_cast<double>(payloadAllocs) / static_cast<double>(packets));
  TARVOCloseStream(h);
  vt::UnbindAdapter(*driver, binding);
}

// ---------------------------------------------------------------------------
// End to end: a sender pushes images as datagrams at a given packet rate (0 =
// as fast as it can); the engine receives through a packet path.

struct E2eResult {
  // Both rates share one denominator, the sending time: the count the sender handed to the kernel,
  // and the stream's PacketsReceived.
  double sentPps = 0, takenPps = 0;
  uint64_t sent = 0, received = 0, missing = 0, drops = 0, images = 0, complete = 0;
};

E2eResult EndToEnd(vt::DriverPtr& driver, vt::Binding* binding, int senderFd, const char* hostIp, uint32_t camIp,
                   uint16_t port, uint32_t packetSize, double rate, double seconds, const uint8_t* camMac) {
  E2eResult r;
  TARVO_STREAM_CONFIG c = Config(camIp, Ip(hostIp), port, packetSize, camMac);
  TARVO_HANDLE h = 0;
  if (!TARVOOpenStream(&c, &h)) return r;
  // Gives the path time to take up the port before the first datagram. Datagrams sent earlier
  // would simply be lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the path takes up the stream's port
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(kWidth * kHeight));
  for (auto& b : bufs) TARVOPutBuffer(h, b.data(), static_cast<uint32_t>(b.size()));

  std::atomic<bool> done{false};
  // The consumer is the only writer of r.images and r.complete, and join() happens before they are
  // read. A status of 0 counts as a complete image.
  std::thread consumer([&] {
    uintptr_t addr;
    uint32_t status;
    TARVO_IMAGE_INFO info;
    while (!done || TARVOGetImage(h, 0, &addr, &status, &info)) {
      if (TARVOGetImage(h, 100, &addr, &status, &info)) {
        ++r.images;
        if (status == 0) ++r.complete;
        TARVOFreeBuffer(h, addr);
      }
    }
  });

  ImageFrames img(packetSize, camIp, Ip(hostIp), port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = Ip(hostIp);
  // port is already in network order, so it goes into sin_port unchanged.
  to.sin_port = port;
  constexpr int kBatch = 32;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  uint16_t block = 1;
  size_t next = 0;
  // After the deadline the loop goes on until next wraps back to 0, so the last image is sent
  // whole and not cut off mid-block.
  while (Clock::now() < end || next != 0) {  // the last image goes out whole
    if (next == 0) {
      img.SetBlock(block);
      block = vc::NextBlockId(block);
    }
    int n = 0;
    // A batch never spans two images. At 1500 bytes, the 1435 frames of an image go out as 44
    // batches of 32 and one of 27.
    for (; n < kBatch && next < img.frames.size(); ++n, ++next) {
      // Only the part after the first 42 bytes is sent, because the kernel builds the headers for
      // a datagram socket.
      iov[n] = {img.frames[next].data() + 42, img.frames[next].size() - 42};
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_name = &to;
      msgs[n].msg_hdr.msg_namelen = sizeof to;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    if (next == img.frames.size()) next = 0;
    // Frames the kernel does not accept are neither counted nor resent, so sent counts only what
    // sendmmsg reports.
    int s = sendmmsg(senderFd, msgs, static_cast<unsigned>(n), 0);
    if (s > 0) r.sent += static_cast<uint64_t>(s);
    // Paces by total count by busy-waiting, not sleeping. At 81,000/s, once 8100 frames have gone
    // out the next batch waits until t0 + 0.1 s.
    if (rate > 0) {
      const auto due = t0 + std::chrono::duration<double>(static_cast<double>(r.sent) / rate);
      while (Clock::now() < due) {
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  // The last image may still be open. This wait lets it close on its timer and lets the consumer
  // take it before done stops the 100 ms waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last image closes on its timer
  done = true;
  consumer.join();
  TARVO_STREAM_STATS st;
  TARVOGetStatistics(h, &st);
  // The path's drops are counted apart from the stream's MissingPackets: the first are frames the
  // path dropped, the second are gaps the stream saw.
  vt::PathStats ps = vt::BindingStats(binding);
  r.received = st.PacketsReceived;
  r.missing = st.MissingPackets;
  r.drops = ps.drops;
  r.sentPps = static_cast<double>(r.sent) / elapsed;
  r.takenPps = static_cast<double>(r.received) / elapsed;
  TARVOCloseStream(h);
  (void)driver;
  return r;
}

void PrintE2e(const char* path, uint32_t packetSize, double rate, const E2eResult& r) {
  char target[32];
  if (rate > 0)
    std::snprintf(target, sizeof target, "%.0f/s", rate);
  else
    std::snprintf(target, sizeof target, "max");
  // Lost is sent minus received, floored at 0 so that a larger received count can't wrap the
  // unsigned subtraction. A rate of 0 shows as "max".
  std::printf(
      "%-9s %5u-byte packets, target %-9s sent %9.0f/s  received %9.0f/s  lost %llu of %llu "
      "(missing %llu, path drops %llu)  images %llu complete %llu\n",
      path, packetSize, target, r.sentPps, r.takenPps,
      static_cast<unsigned long long>(r.sent > r.received ? r.sent - r.received : 0),
      static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.missing),
      static_cast<unsigned long long>(r.drops), static_cast<unsigned long long>(r.images),
      static_cast<unsigned long long>(r.complete));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  // A result of zero or more means the arguments asked main to exit with that code.
  if (const int code = vexabench::ParseRunSeconds(
          argc, argv,
          "Capture engine alone (frames one by one and in batches, no allocation per packet) and through its UDP and "
          "packet-ring paths, against the 1 GbE and 10 GbE wire limits. The packet-ring runs need root.",
          &seconds);
      code >= 0)
    return code;
  // The same 1 GbE figures, 81,000 and 13,800, serve below as the paced targets of the end-to-end
  // runs.
  std::printf(
      "wire limits: 1 GbE ~ 81,000 packets/s at 1500 bytes (~13,800 at 9000); "
      "10 GbE ~ 810,000 at 1500 bytes (~138,000 at 9000)\n\n");
  for (uint32_t ps : {1500u, 9000u})
    for (bool batched : {false, true}) EngineAlone(ps, seconds, batched);
  std::printf("\n");

  // UDP path on loopback (unprivileged).
  {
    vt::DriverPtr driver = vt::DriverEntry({});
    vt::UdpPathOptions uo;
    vt::Binding* b = vt::BindAdapter(*driver, vt::CreateUdpPath(uo), "lo");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip("127.0.0.1");
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // SO_SNDBUFFORCE needs CAP_NET_ADMIN. Without it the call fails, the result is not checked,
    // and the default send buffer stays.
    int sz = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
    // Each packet size runs twice: once paced at its 1 GbE rate and once unpaced.
    for (auto [ps, rate] :
         {std::pair{1500u, 81000.0}, std::pair{1500u, 0.0}, std::pair{9000u, 13800.0}, std::pair{9000u, 0.0}})
      PrintE2e("udp/lo", ps, rate,
               EndToEnd(driver, b, fd, "127.0.0.1", Ip("127.0.0.1"), htons(12221), ps, rate, seconds, nullptr));
    close(fd);
    vt::UnbindAdapter(*driver, b);
  }

  if (geteuid() != 0) {
    std::printf("af_packet: skipped (needs root for the packet socket and the namespace)\n");
    return 0;
  }
  vexa::test::NetnsLink link;
  if (!link.ok()) {
    std::printf("af_packet: skipped (no veth pair in a namespace)\n");
    return 0;
  }
  vt::DriverPtr driver = vt::DriverEntry({});
  std::string err;
  // The packet path listens on the host end of the veth pair. If it cannot bind, err holds the
  // reason.
  vt::Binding* b = vt::BindAdapter(*driver, vt::CreateAfPacketPath(link.hostIf()), "veth", &err);
  if (!b) {
    std::printf("af_packet: %s\n", err.c_str());
    return 1;
  }
  // The sender sits inside the namespace and is bound to the camera address, so its datagrams
  // cross the veth to the host end where the path listens.
  int fd = link.SocketInside(SOCK_DGRAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Ip(link.CameraIp().c_str());
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int sz = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
  uint8_t mac[6];
  // The camera MAC goes into the stream configuration, which the UDP runs leave null.
  link.CameraMac(mac);
  const std::string host = link.HostIp();
  for (auto [ps, rate] :
       {std::pair{1500u, 81000.0}, std::pair{1500u, 0.0}, std::pair{9000u, 13800.0}, std::pair{9000u, 0.0}})
    PrintE2e("af_packet", ps, rate,
             EndToEnd(driver, b, fd, host.c_str(), Ip(link.CameraIp().c_str()), htons(12221), ps, rate, seconds, mac));
  close(fd);
  vt::UnbindAdapter(*driver, b);
  return 0;
}
