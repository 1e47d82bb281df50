// AF_PACKET packet path: a TPACKET_V3 receive ring on one interface with a
// classic BPF program that lets through only the IPv4/UDP frames of the
// configured streams (so other traffic is never copied), and a second packet
// socket for the engine's own frames. Needs CAP_NET_RAW.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_send.h"
#include "path_counters.h"
#include "vexa/platform/sync.h"
#include "vexa/tarvod/packet_path.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace vexa::tarvod {

namespace {

constexpr uint32_t kAccept = 0x40000;  // snap length: whole frames
// Up to this many endpoints fit the 8-bit forward jumps; more fall back to all IPv4/UDP.
constexpr size_t kMaxFilterEndpoints = 60;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The kernel filter: non-outgoing IPv4, UDP, not a later fragment, source address
// and destination port of one of the endpoints.
std::vector<sock_filter> BuildFilter(const std::vector<StreamEndpoint>& eps) {
  std::vector<sock_filter> p;
  auto stmt = [&](uint16_t code, uint32_t k) { p.push_back(BPF_STMT(code, k)); };
  auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { p.push_back(BPF_JUMP(code, k, jt, jf)); };
  if (eps.empty()) {
    stmt(BPF_RET | BPF_K, 0);
    return p;
  }
  // Labels resolved at the end: DROP and ACCEPT are the last two instructions.
  std::vector<std::pair<size_t, bool>> toDrop;  // (index, patch jf=false/jt=true)
  std::vector<size_t> toAccept;
  stmt(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE));
  jump(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 0);
  toDrop.push_back({p.size() - 1, true});
  stmt(BPF_LD | BPF_H | BPF_ABS, 12);
  jump(BPF_JMP | BPF_JEQ | BPF_K, ETHERTYPE_IP, 0, 0);
  toDrop.push_back({p.size() - 1, false});
  stmt(BPF_LD | BPF_B | BPF_ABS, 23);
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 0);
  toDrop.push_back({p.size() - 1, false});
  stmt(BPF_LD | BPF_H | BPF_ABS, 20);
  jump(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 0, 0);
  toDrop.push_back({p.size() - 1, true});
  stmt(BPF_LDX | BPF_B | BPF_MSH, 14);  // X = IP header length
  if (eps.size() > kMaxFilterEndpoints) {
    stmt(BPF_RET | BPF_K, kAccept);
    return p;
  }
  stmt(BPF_LD | BPF_W | BPF_ABS, 26);  // A = source address
  for (const StreamEndpoint& e : eps) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(e.cameraAddress), 0, 3);
    stmt(BPF_LD | BPF_H | BPF_IND, 16);  // UDP destination port at 14 + h + 2
    jump(BPF_JMP | BPF_JEQ | BPF_K, ntohs(e.hostPort), 0, 0);
    toAccept.push_back(p.size() - 1);
    stmt(BPF_LD | BPF_W | BPF_ABS, 26);
  }
  const size_t drop = p.size();
  stmt(BPF_RET | BPF_K, 0);
  const size_t accept = p.size();
  stmt(BPF_RET | BPF_K, kAccept);
  for (auto [i, jt] : toDrop) {
    auto off = static_cast<uint8_t>(drop - i - 1);
    if (jt)
      p[i].jt = off;
    else
      p[i].jf = off;
  }
  for (size_t i : toAccept) p[i].jt = static_cast<uint8_t>(accept - i - 1);
  return p;
}

bool Attach(int fd, std::vector<sock_filter> prog) {
  sock_fprog f{static_cast<unsigned short>(prog.size()), prog.data()};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof f) == 0;
}

bool IsLoopback(const std::string& ifname) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  bool loopback = ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK);
  close(s);
  return loopback;
}

std::vector<uint32_t> InterfaceAddresses(const std::string& ifname) {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next)
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET && ifname == it->ifa_name)
      out.push_back(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
  freeifaddrs(list);
  return out;
}

class AfPacketPath : public PacketPath {
 public:
  AfPacketPath(std::string ifname, const AfPacketOptions& o) : ifname_(std::move(ifname)), o_(o) {}
  ~AfPacketPath() override { Close(); }
  const char* Kind() const override { return "af_packet"; }

  bool Open(FrameSink* sink, std::string* error) override {
    auto fail = [&](const std::string& why) {
      if (error) *error = why;
      Teardown();
      return false;
    };
    ifindex_ = static_cast<int>(if_nametoindex(ifname_.c_str()));
    if (!ifindex_) return fail(Errno(("interface " + ifname_).c_str()));
    loopback_ = IsLoopback(ifname_);
    addresses_ = InterfaceAddresses(ifname_);
    if (loopback_) {
      udpTx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (udpTx_ < 0) return fail(Errno("UDP socket"));
    }
    rx_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // receives nothing until bound
    if (rx_ < 0) return fail(Errno("packet socket (needs CAP_NET_RAW)"));
    if (!Attach(rx_, BuildFilter({}))) return fail(Errno("SO_ATTACH_FILTER"));
    int v = TPACKET_V3;
    if (setsockopt(rx_, SOL_PACKET, PACKET_VERSION, &v, sizeof v) < 0) return fail(Errno("PACKET_VERSION"));
    tpacket_req3 req{};
    req.tp_block_size = o_.blockSize;
    req.tp_block_nr = o_.blockCount;
    req.tp_frame_size = o_.frameSize;
    req.tp_frame_nr = o_.blockSize / o_.frameSize * o_.blockCount;
    req.tp_retire_blk_tov = o_.blockTimeoutMs;
    if (setsockopt(rx_, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0) return fail(Errno("PACKET_RX_RING"));
    ringSize_ = size_t{o_.blockSize} * o_.blockCount;
    void* ring = mmap(nullptr, ringSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, rx_, 0);
    if (ring == MAP_FAILED) ring = mmap(nullptr, ringSize_, PROT_READ | PROT_WRITE, MAP_SHARED, rx_, 0);
    if (ring == MAP_FAILED) return fail(Errno("mmap ring"));
    ring_ = static_cast<uint8_t*>(ring);
    int one = 1;
    setsockopt(rx_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);  // the filter drops them too
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = ifindex_;
    if (bind(rx_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) return fail(Errno("bind packet socket"));
    tx_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (tx_ < 0) return fail(Errno("packet socket"));
    ll.sll_protocol = 0;
    if (bind(tx_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) return fail(Errno("bind send socket"));
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) return fail(Errno("eventfd"));
    sink_ = sink;
    {
      std::lock_guard lk(m_);
      ApplyLocked();
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Close() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      ssize_t r = write(stop_, &one, sizeof one);
      (void)r;
      thread_.join();
    }
    Teardown();
  }

  bool Send(const uint8_t* frame, uint32_t length) override {
    // The kernel drops frames written raw to the loopback device before they reach
    // a socket; there the host's own stack carries them.
    if (loopback_) return counters_.Sent(SendFramePayload(udpTx_, frame, length));
    if (tx_ < 0 || length < 14) return counters_.Sent(false);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = ifindex_;
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, frame, 6);
    ssize_t n = sendto(tx_, frame, length, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
    return counters_.Sent(n == static_cast<ssize_t>(length));
  }

  void SetStreamEndpoints(const std::vector<StreamEndpoint>& eps) override {
    std::lock_guard lk(m_);
    endpoints_ = eps;
    if (rx_ >= 0) ApplyLocked();
  }

  PathStats Stats() const override {
    std::lock_guard lk(m_);
    if (rx_ >= 0) {
      tpacket_stats_v3 st{};  // reading resets the kernel's counts
      socklen_t len = sizeof st;
      if (getsockopt(rx_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) counters_.drops += st.tp_drops;
    }
    return counters_.Snapshot();
  }

 private:
  // Installs the filter for the current endpoints and keeps a quiet socket on
  // each stream port (m_ held).
  void ApplyLocked() {
    Attach(rx_, BuildFilter(endpoints_));
    std::map<uint16_t, std::vector<int>> keep;
    for (const StreamEndpoint& e : endpoints_) {
      if (keep.count(e.hostPort)) continue;
      auto it = quiet_.find(e.hostPort);
      if (it != quiet_.end()) {
        keep.emplace(*it);
        quiet_.erase(it);
        continue;
      }
      // One socket per address of this interface, never the wildcard: a wildcard
      // bind would take the port from the other adapters' paths (and programs).
      std::vector<int>& fds = keep[e.hostPort];
      for (uint32_t address : addresses_) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sock_filter none = BPF_STMT(BPF_RET | BPF_K, 0);
        sock_fprog f{1, &none};
        setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof f);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        a.sin_port = e.hostPort;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
          close(fd);  // someone else holds the port: the host will not complain either
          continue;
        }
        fds.push_back(fd);
      }
    }
    for (auto& [port, fds] : quiet_)
      for (int fd : fds) close(fd);
    quiet_ = std::move(keep);
  }

  void Run() {
    platform::NameThisThread("vexa-afpacket");
    uint32_t block = 0;
    pollfd fds[2] = {{rx_, POLLIN | POLLERR, 0}, {stop_, POLLIN, 0}};
    // A burst: the blocks found ready one after another, ended before each wait.
    bool burst = false;
    for (;;) {
      auto* bd = reinterpret_cast<tpacket_block_desc*>(ring_ + size_t{block} * o_.blockSize);
      if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
        if (burst) {
          sink_->EndBurst();
          burst = false;
        }
        if (poll(fds, 2, 200) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & POLLERR) {
          // The interface went down or away: take the error, then wait quietly.
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(rx_, SOL_SOCKET, SO_ERROR, &err, &len);
          poll(&fds[1], 1, 100);
          if (fds[1].revents & POLLIN) return;
        }
        continue;
      }
      if (!burst) {
        sink_->BeginBurst();
        burst = true;
      }
      // The block's frames go to the engine in batches: its locks are taken once per batch.
      const uint32_t count = bd->hdr.bh1.num_pkts;
      auto* hdr = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(bd) + bd->hdr.bh1.offset_to_first_pkt);
      FrameRef batch[kMaxFrameBatch];
      uint32_t n = 0;
      for (uint32_t i = 0; i < count; ++i) {
        batch[n++] = {reinterpret_cast<const uint8_t*>(hdr) + hdr->tp_mac, hdr->tp_snaplen};
        if (n == kMaxFrameBatch) {
          counters_.Deliver(sink_, batch, n);
          n = 0;
        }
        hdr = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(hdr) + hdr->tp_next_offset);
      }
      counters_.Deliver(sink_, batch, n);
      __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      block = (block + 1) % o_.blockCount;
    }
  }

  void Teardown() {
    std::lock_guard lk(m_);
    for (auto& [port, fds] : quiet_)
      for (int fd : fds) close(fd);
    quiet_.clear();
    if (ring_) munmap(ring_, ringSize_);
    ring_ = nullptr;
    for (int* fd : {&rx_, &tx_, &stop_, &udpTx_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  std::string ifname_;
  AfPacketOptions o_;
  int ifindex_ = 0;
  int rx_ = -1, tx_ = -1, stop_ = -1;
  bool loopback_ = false;
  std::vector<uint32_t> addresses_;  // IPv4 addresses of the interface, network order
  int udpTx_ = -1;                   // sends on the loopback device
  uint8_t* ring_ = nullptr;
  size_t ringSize_ = 0;
  FrameSink* sink_ = nullptr;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<StreamEndpoint> endpoints_;
  std::map<uint16_t, std::vector<int>> quiet_;  // host port -> socket that drops everything
  mutable PathCounters counters_;
};

}  // namespace

std::unique_ptr<PacketPath> CreateAfPacketPath(const std::string& ifname, const AfPacketOptions& options) {
  return std::make_unique<AfPacketPath>(ifname, options);
}

}  // namespace vexa::tarvod
