// Unprivileged UDP packet path: one socket per stream host port (bound to the
// multicast group instead when the stream goes to one), read in
// batches with recvmmsg. Each datagram lands behind 42 bytes of headroom where
// the Ethernet, IPv4 and UDP headers are rebuilt, so the engine sees the same
// frames as on a packet socket. The engine's own frames go out as datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "frame_send.h"
#include "path_counters.h"
#include "vexa/common/netframe.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/multicast.h"
#include "vexa/platform/sync.h"
#include "vexa/tarvod/packet_path.h"

#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif

namespace vexa::tarvod {

namespace {

namespace vc = vexa::common;

constexpr size_t kHeadroom = vc::UDP_FRAME_HEADER_SIZE;
constexpr size_t kMaxDatagram = 65507;

class UdpPath : public PacketPath {
 public:
  explicit UdpPath(const UdpPathOptions& o) : o_(o) {
    if (o_.batch == 0) o_.batch = 1;
  }
  ~UdpPath() override { Close(); }
  const char* Kind() const override { return "udp"; }

  bool Open(FrameSink* sink, std::string* error) override {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    send_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (epoll_ < 0 || wake_ < 0 || send_ < 0) {
      if (error) *error = std::string("udp path: ") + std::strerror(errno);
      Teardown();
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    slots_.assign(size_t{o_.batch} * (kHeadroom + kMaxDatagram), 0);
    msgs_.assign(o_.batch, mmsghdr{});
    iovs_.assign(o_.batch, iovec{});
    names_.assign(o_.batch, sockaddr_in{});
    controls_.assign(size_t{o_.batch} * kControlSize, 0);
    sink_ = sink;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Close() override {
    if (thread_.joinable()) {
      running_ = false;
      Wake();
      thread_.join();
    }
    Teardown();
  }

  bool Send(const uint8_t* frame, uint32_t length) override {
    return counters_.Sent(SendFramePayload(send_, frame, length));
  }

  void SetStreamEndpoints(const std::vector<StreamEndpoint>& eps) override {
    {
      std::lock_guard lk(m_);
      wanted_.clear();
      for (const StreamEndpoint& e : eps) wanted_.insert(Key(e.hostPort, e.group));
      ++version_;
    }
    Wake();
  }

  PathStats Stats() const override { return counters_.Snapshot(); }

 private:
  static constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t));

  // A receiving socket per host port and destination (0: the bind address, else a multicast group).
  using PortKey = uint64_t;
  static PortKey Key(uint16_t port, uint32_t group) { return (uint64_t{group} << 16) | port; }

  struct Port {
    int fd = -1;
    uint16_t port = 0;       // network order
    uint32_t dropsSeen = 0;  // last overflow count the kernel reported
  };

  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) {
      ssize_t r = write(wake_, &one, sizeof one);
      (void)r;
    }
  }

  // Opens sockets for new stream ports and closes those no longer wanted (receive thread).
  void Reconcile() {
    std::set<PortKey> wanted;
    {
      std::lock_guard lk(m_);
      wanted = wanted_;
    }
    for (auto it = ports_.begin(); it != ports_.end();) {
      if (!wanted.count(it->first)) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
        it = ports_.erase(it);
      } else {
        ++it;
      }
    }
    for (PortKey key : wanted) {
      if (ports_.count(key)) continue;
      const auto port = static_cast<uint16_t>(key & 0xFFFF);
      const auto group = static_cast<uint32_t>(key >> 16);
      int fd = group ? OpenGroupSocket(group, port) : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        ReportUnreachable(key, port);
        continue;
      }
      int one = 1;
      int size = static_cast<int>(o_.receiveBuffer);
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      // The local address comes with each datagram only when the socket does not name it (a group socket
      // is bound to the group).
      if (!o_.bindAddress || group) setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = o_.bindAddress;
      a.sin_port = port;
      if (!group && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ReportUnreachable(key, port);
        close(fd);
        continue;
      }
      reported_.erase(key);
      Port p;
      p.fd = fd;
      p.port = port;
      ports_[key] = p;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // A socket bound to the group and port that joined the group on this path's
  // adapter; it receives that group's datagrams and no other's.
  int OpenGroupSocket(uint32_t group, uint16_t port) {
    int fd = platform::OpenMulticastReceiver(o_.bindAddress, group, port);
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Another program holds the port (or the group cannot be joined): say so once,
  // instead of a stream that silently never receives.
  void ReportUnreachable(PortKey key, uint16_t port) {
    if (!reported_.insert(key).second) return;
    char line[160];
    std::snprintf(line, sizeof line, "TARVOD: UDP path cannot receive on port %u: %s\n", ntohs(port),
                  std::strerror(errno));
    platform::OutputDebugString(line);
  }

  void Run() {
    platform::NameThisThread("vexa-udp");
    uint64_t seen = ~uint64_t{0};
    epoll_event evs[16];
    while (running_) {
      uint64_t v;
      {
        std::lock_guard lk(m_);
        v = version_;
      }
      if (v != seen) {
        seen = v;
        Reconcile();
      }
      int n = epoll_wait(epoll_, evs, 16, 200);
      uint32_t got = 0;
      // One burst per wake-up: the engine's wake-ups for the application come before the pause.
      if (n > 0) sink_->BeginBurst();
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.fd == wake_) {
          uint64_t x;
          ssize_t r = read(wake_, &x, sizeof x);
          (void)r;
          continue;
        }
        for (auto& [port, p] : ports_)
          if (p.fd == evs[i].data.fd) got += Drain(p);
      }
      if (n > 0) sink_->EndBurst();
      if (got && o_.coalesceUs) {
        const timespec pause{0, static_cast<long>(std::min<uint32_t>(o_.coalesceUs, 100'000)) * 1000};
        nanosleep(&pause, nullptr);
      }
    }
  }

  // Reads batches until the socket is empty, handing each datagram on as a frame;
  // returns how many it read.
  uint32_t Drain(Port& p) {
    uint32_t total = 0;
    for (;;) {
      for (uint32_t i = 0; i < o_.batch; ++i) {
        uint8_t* slot = &slots_[size_t{i} * (kHeadroom + kMaxDatagram)];
        iovs_[i] = {slot + kHeadroom, kMaxDatagram};
        msghdr& h = msgs_[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &names_[i];
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_iov = &iovs_[i];
        h.msg_iovlen = 1;
        h.msg_control = &controls_[size_t{i} * kControlSize];
        h.msg_controllen = kControlSize;
      }
      int got = recvmmsg(p.fd, msgs_.data(), o_.batch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return total;
      total += static_cast<uint32_t>(got);
      // Headers rebuilt for the whole batch, then one hand-over per kMaxFrameBatch frames.
      FrameRef batch[kMaxFrameBatch];
      uint32_t n = 0;
      for (int i = 0; i < got; ++i) {
        batch[n++] = Rebuild(p, static_cast<uint32_t>(i));
        if (n == kMaxFrameBatch) {
          counters_.Deliver(sink_, batch, n);
          n = 0;
        }
      }
      counters_.Deliver(sink_, batch, n);
      if (static_cast<uint32_t>(got) < o_.batch) return total;
    }
  }

  // Rebuilds the frame headers in front of datagram i and notes the kernel's drop count.
  FrameRef Rebuild(Port& p, uint32_t i) {
    msghdr& h = msgs_[i].msg_hdr;
    const size_t len = std::min<size_t>(msgs_[i].msg_len, kMaxDatagram);
    uint32_t local = o_.bindAddress;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        local = pi.ipi_addr.s_addr;
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        uint32_t dropped;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        counters_.drops.fetch_add(dropped - p.dropsSeen, std::memory_order_relaxed);
        p.dropsSeen = dropped;
      }
    }
    uint8_t* frame = &slots_[size_t{i} * (kHeadroom + kMaxDatagram)];
    vc::UdpFrameAddresses a;
    a.src_ip = names_[i].sin_addr.s_addr;
    a.src_port = names_[i].sin_port;
    a.dst_ip = local;
    a.dst_port = p.port;
    vc::BuildUdpFrameHeader(frame, kHeadroom, a, 0, len);
    return {frame, static_cast<uint32_t>(kHeadroom + len)};
  }

  void Teardown() {
    for (auto& [port, p] : ports_) close(p.fd);
    ports_.clear();
    for (int* fd : {&epoll_, &wake_, &send_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  UdpPathOptions o_;
  int epoll_ = -1, wake_ = -1, send_ = -1;
  FrameSink* sink_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex m_;
  std::set<PortKey> wanted_;
  uint64_t version_ = 0;
  std::map<PortKey, Port> ports_;  // receive thread only
  std::set<PortKey> reported_;     // ports that could not be bound (receive thread only)
  std::vector<uint8_t> slots_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_in> names_;
  std::vector<uint8_t> controls_;
  PathCounters counters_;
};

}  // namespace

std::unique_ptr<PacketPath> CreateUdpPath(const UdpPathOptions& options) { return std::make_unique<UdpPath>(options); }

}  // namespace vexa::tarvod
