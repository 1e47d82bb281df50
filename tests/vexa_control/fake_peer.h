// A scripted GVCP peer on loopback for protocol tests: it listens on one address's
// port 3956, records every command, and answers with whatever datagrams the test's
// handler returns, from its own socket or from extra sockets (another address or
// port). Addresses are chosen per process inside 127.0.0.0/8.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"
#include "vexa/platform/adapters.h"

namespace vexa::test {

// 127.<a>.<b>.<host> with a, b fixed per process, so parallel test processes do not meet.
inline uint32_t LoopbackIp(uint8_t host) {
  static const uint32_t base = [] {
    uint32_t pid = static_cast<uint32_t>(::getpid());
    uint32_t a = 20 + pid % 200;
    uint32_t b = (pid / 200) % 250 + 1;
    return (127u << 24) | (a << 16) | (b << 8);
  }();
  return common::HostToNet32(base | host);
}

// A test adapter on loopback: host address .1, mask 255.255.255.0.
inline platform::AdapterInfo LoopbackAdapter(const std::string& description) {
  platform::AdapterInfo a;
  a.name = "lo";
  a.description = description;
  a.index = 1;
  a.mtu = 65536;
  a.up = true;
  a.loopback = true;
  a.addresses.push_back({LoopbackIp(1), common::HostToNet32(0xFFFFFF00u)});
  return a;
}

inline int BoundUdp(uint32_t ip, uint16_t portHost) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(portHost);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Received {
  std::vector<uint8_t> bytes;
  uint32_t srcIp = 0;    // network order
  uint16_t srcPort = 0;  // network order
};

struct Datagram {
  std::vector<uint8_t> bytes;
  size_t via = 0;  // 0: the listening socket; i > 0: the i-th extra sender
};

// Acknowledge bytes for a command.
inline std::vector<uint8_t> Ack(uint16_t status, uint16_t answer, uint16_t ackId, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(8 + payload.size());
  common::BuildGvcpAck(out.data(), out.size(), status, answer, ackId, payload.data(), payload.size());
  return out;
}

inline std::vector<uint8_t> Be32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    uint8_t b[4];
    common::StoreBE32(b, v);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

class FakePeer {
 public:
  using Handler = std::function<std::vector<Datagram>(const Received&)>;

  // Listens on listenIp:3956; `senders` are extra (ip, host-order port) sockets to answer from.
  explicit FakePeer(uint32_t listenIp, std::vector<std::pair<uint32_t, uint16_t>> senders = {}) : listenIp_(listenIp) {
    fds_.push_back(BoundUdp(listenIp, common::GVCP_PORT));
    for (auto& s : senders) fds_.push_back(BoundUdp(s.first, s.second));
    thread_ = std::thread([this] { Run(); });
  }
  ~FakePeer() {
    Stop();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Ends the peer's thread: no handler runs after this returns.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const {
    for (int fd : fds_)
      if (fd < 0) return false;
    return true;
  }
  void SetHandler(Handler h) {
    std::lock_guard lk(m_);
    handler_ = std::move(h);
  }
  std::vector<Received> Commands() const {
    std::lock_guard lk(m_);
    return received_;
  }
  size_t CommandCount() const {
    std::lock_guard lk(m_);
    return received_.size();
  }
  // The commands once everything sent before this call has arrived: a marker sent now
  // queues behind them, and the list is taken when the marker is seen (never recorded).
  std::vector<Received> SettledCommands() {
    const uint64_t wanted = ++markersSent_;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      SendMarker(fd);
      ::close(fd);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (markersSeen_.load() < wanted && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(markersSeen_.load(), wanted) << "the peer never saw the marker";
    return Commands();
  }
  // Sends bytes from sender `via` to an address (network order ip and port).
  void SendTo(size_t via, const std::vector<uint8_t>& bytes, uint32_t ip, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = port;
    ::sendto(fds_[via], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  static constexpr char kMarker[] = "vexa test peer settle marker";
  void SendMarker(int fd) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = listenIp_;
    to.sin_port = htons(common::GVCP_PORT);
    ::sendto(fd, kMarker, sizeof kMarker, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fds_[0], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if (static_cast<size_t>(n) == sizeof kMarker && std::memcmp(buf.data(), kMarker, sizeof kMarker) == 0) {
        ++markersSeen_;
        continue;
      }
      Received r{std::vector<uint8_t>(buf.begin(), buf.begin() + n), from.sin_addr.s_addr, from.sin_port};
      Handler h;
      {
        std::lock_guard lk(m_);
        received_.push_back(r);
        h = handler_;
      }
      if (!h) continue;
      for (auto& d : h(r))
        if (d.via < fds_.size()) SendTo(d.via, d.bytes, r.srcIp, r.srcPort);
    }
  }

  const uint32_t listenIp_;
  std::atomic<uint64_t> markersSent_{0};
  std::atomic<uint64_t> markersSeen_{0};
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  Handler handler_;
  std::vector<Received> received_;
};

// Request id and command code of a received command.
inline uint16_t ReqIdOf(const Received& r) { return r.bytes.size() >= 8 ? common::LoadBE16(r.bytes.data() + 6) : 0; }
inline uint16_t CommandOf(const Received& r) { return r.bytes.size() >= 8 ? common::LoadBE16(r.bytes.data() + 2) : 0; }

}  // namespace vexa::test
