// The simulator's socket backend: small wrappers over BSD UDP sockets. Addresses
// and ports are in network order, as everywhere in the wire code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::sim {

struct UdpPacketOut {
  const void* data;
  size_t len;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to ip:port. share: SO_REUSEADDR (sockets on a broadcast address that
  // several cameras listen on). dont_fragment: IP_PMTUDISC_DO on every datagram.
  bool Open(uint32_t ip, uint16_t port, bool share, bool dont_fragment, std::string* error);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t LocalPort() const;  // network order
  void SetSendBuffer(int bytes);
  void SetDontFragment(bool on);
  // Multicast datagrams leave through the interface with address `ip` (network order) and loop back to this host.
  void SetMulticastInterface(uint32_t ip);

  // One datagram; false on any failure (errno kept).
  bool SendTo(const void* data, size_t len, uint32_t ip, uint16_t port);
  // Several datagrams to one destination in one call; returns the number sent.
  size_t SendBatch(const UdpPacketOut* packets, size_t count, uint32_t ip, uint16_t port);
  // One datagram without waiting; returns its full length (may exceed cap: the
  // copy is cut), or -1 when nothing is waiting.
  long RecvFrom(void* buf, size_t cap, uint32_t* ip, uint16_t* port);

 private:
  int fd_ = -1;
};

// Waits until one of the fds is readable or the time-out passes; ready[i] tells which.
// Returns false on time-out.
bool WaitReadable(const int* fds, size_t count, bool* ready, int timeout_ms);

// An event descriptor that makes WaitReadable return (used to stop threads).
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  int fd() const { return fd_; }
  void Signal();
  void Clear();

 private:
  int fd_ = -1;
};

// Parses dotted IPv4 text to network order; false when it is not an address.
bool ParseIpv4(const std::string& text, uint32_t* ip);
std::string FormatIpv4(uint32_t ip);
// A source address other than the camera's own for foreign-sender faults: the
// configured one, else another loopback address (any of 127/8 will do).
uint32_t OtherSourceAddress(const std::string& configured, uint32_t own_ip);

}  // namespace vexa::sim
