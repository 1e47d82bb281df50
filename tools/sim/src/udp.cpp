// BSD socket backend of the simulator.
#include "udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::sim {

namespace {

// ip and port are taken in network byte order and stored unchanged.
sockaddr_in Endpoint(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = port;
  return a;
}

}  // namespace

UdpSocket::~UdpSocket() { Close(); }

// The source is left at -1 so its destructor does not close the descriptor now owned here.
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Any earlier descriptor is closed first. The socket is non-blocking, so the send functions below
// wait with poll when the buffer is full. Port 0 lets the system choose one, and on a failed bind
// the socket is left closed.
bool UdpSocket::Open(uint32_t ip, uint16_t port, bool share, bool dont_fragment, std::string* error) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (share) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dont_fragment) SetDontFragment(true);
  sockaddr_in a = Endpoint(ip, port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (error) *error = "bind " + FormatIpv4(ip) + ":" + std::to_string(ntohs(port)) + ": " + std::strerror(errno);
    Close();
    return false;
  }
  return true;
}

void UdpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Answers 0 when closed or when the lookup fails; the port stays in network order.
uint16_t UdpSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return a.sin_port;
}

void UdpSocket::SetSendBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

// Multicast leaves through the given interface, is looped back to listeners on this host, and with
// a TTL of 1 stays on the local link.
void UdpSocket::SetMulticastInterface(uint32_t ip) {
  in_addr a{};
  a.s_addr = ip;
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
  unsigned char loop = 1, ttl = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

// With IP_PMTUDISC_DO the packet carries the do-not-fragment bit and a send too large for the path
// fails; IP_PMTUDISC_DONT lets the system fragment it.
void UdpSocket::SetDontFragment(bool on) {
  int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
}

bool UdpSocket::SendTo(const void* data, size_t len, uint32_t ip, uint16_t port) {
  sockaddr_in a = Endpoint(ip, port);
  for (;;) {
    ssize_t n = ::sendto(fd_, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A partial send counts as a failure.
    if (n >= 0) return static_cast<size_t>(n) == len;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      // The send buffer is full: wait for room rather than drop the packet.
      pollfd p{fd_, POLLOUT, 0};
      // Each wait for room lasts at most 100 ms; a timeout or poll error ends the send as failed.
      if (::poll(&p, 1, 100) > 0) continue;
    }
    return false;
  }
}

// Packets go out in rounds of at most 64. The return is how many were sent, counted from the
// front, so the caller can take count minus it as failures.
size_t UdpSocket::SendBatch(const UdpPacketOut* packets, size_t count, uint32_t ip, uint16_t port) {
  constexpr size_t kMax = 64;
  sockaddr_in a = Endpoint(ip, port);
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  size_t done = 0;
  while (done < count) {
    size_t n = count - done < kMax ? count - done : kMax;
    for (size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<void*>(packets[done + i].data);
      iov[i].iov_len = packets[done + i].len;
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &a;
      msgs[i].msg_hdr.msg_namelen = sizeof a;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
    // sendmmsg may send fewer than asked; the rest go in the next round.
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 100) > 0) continue;
    }
    break;
  }
  return done;
}

long UdpSocket::RecvFrom(void* buf, size_t cap, uint32_t* ip, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  for (;;) {
    // MSG_TRUNC makes the result the datagram's full length even when it exceeds cap, so a caller
    // can tell a truncated packet. A non-blocking socket with nothing waiting gives -1.
    ssize_t n = ::recvfrom(fd_, buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &len);
    if (n >= 0) {
      *ip = a.sin_addr.s_addr;
      *port = a.sin_port;
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    return -1;
  }
}

// At most 8 descriptors are watched; ready is written only for those. POLLERR also marks a
// descriptor ready, so its error is read out. Returns false on timeout or poll failure.
bool WaitReadable(const int* fds, size_t count, bool* ready, int timeout_ms) {
  pollfd p[8];
  size_t n = count < 8 ? count : 8;
  for (size_t i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  int rc = ::poll(p, static_cast<nfds_t>(n), timeout_ms);
  for (size_t i = 0; i < n; ++i) ready[i] = rc > 0 && (p[i].revents & (POLLIN | POLLERR));
  return rc > 0;
}

// Signal adds 1 to the eventfd counter and Clear reads it back to zero; being non-blocking, Clear
// returns at once when nothing was signalled.
Wakeup::Wakeup() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}
void Wakeup::Signal() {
  uint64_t one = 1;
  ssize_t rc = ::write(fd_, &one, sizeof one);
  (void)rc;
}
void Wakeup::Clear() {
  uint64_t v;
  ssize_t rc = ::read(fd_, &v, sizeof v);
  (void)rc;
}

bool ParseIpv4(const std::string& text, uint32_t* ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *ip = a.s_addr;
  return true;
}

uint32_t OtherSourceAddress(const std::string& configured, uint32_t own_ip) {
  uint32_t ip = 0;
  if (ParseIpv4(configured, &ip)) return ip;
  return own_ip == htonl(0x7F000001u) ? htonl(0x7F000002u) : htonl(0x7F000001u);
}

// If inet_ntop fails the zeroed buffer gives an empty string.
std::string FormatIpv4(uint32_t ip) {
  char b[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ip;
  ::inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

}  // namespace vexa::sim
