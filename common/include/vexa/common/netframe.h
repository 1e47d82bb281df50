// Ethernet II, ARP, IPv4 and UDP records with checksums, builders and parsers for
// the engines that build and parse whole frames (raw-frame IP stack, capture paths).
//
// Conventions: IP addresses and UDP ports are passed and kept in network order
// (a uint32_t/uint16_t whose in-memory bytes equal the wire bytes); lengths and
// counts are host-order numbers. Checksums are returned as host-order numbers to
// be stored big-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexa/common/byteorder.h"
#include "vexa/common/parse.h"

namespace vexa::common {

inline constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
inline constexpr uint16_t ETHERTYPE_ARP = 0x0806;
inline constexpr uint8_t IP_PROTOCOL_UDP = 17;
inline constexpr uint8_t IP_DEFAULT_TTL = 64;
inline constexpr uint16_t IP_FLAG_DONT_FRAGMENT = 0x4000;
inline constexpr uint16_t IP_FLAG_MORE_FRAGMENTS = 0x2000;
inline constexpr uint16_t IP_FRAGMENT_OFFSET_MASK = 0x1FFF;
inline constexpr uint16_t ARP_OP_REQUEST = 1;
inline constexpr uint16_t ARP_OP_REPLY = 2;

inline constexpr size_t ETH_HEADER_SIZE = 14;
inline constexpr size_t IPV4_HEADER_SIZE = 20;  // without options
inline constexpr size_t UDP_HEADER_SIZE = 8;
inline constexpr size_t UDP_FRAME_HEADER_SIZE = 42;  // Ethernet + IPv4 + UDP: payload starts here
inline constexpr size_t ARP_PACKET_SIZE = 28;
inline constexpr size_t ETH_MIN_FRAME = 60;    // without the FCS; shorter frames are zero-padded
inline constexpr size_t ETH_MAX_FRAME = 1514;  // standard MTU, without the FCS
inline constexpr size_t ETH_MAX_JUMBO_FRAME = 9014;

#pragma pack(push, 1)

// An Ethernet address in wire order.
struct _MAC_ADDR_TAG {
  uint8_t addr[6];
};
static_assert(sizeof(_MAC_ADDR_TAG) == 6);

// Compared as a 32-bit word followed by a 16-bit word; the result is a plain byte compare.
inline bool operator==(const _MAC_ADDR_TAG& a, const _MAC_ADDR_TAG& b) { return std::memcmp(a.addr, b.addr, 6) == 0; }
inline constexpr _MAC_ADDR_TAG MAC_BROADCAST{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

struct ETH_HEADER {
  _MAC_ADDR_TAG dst;
  _MAC_ADDR_TAG src;
  uint16_t ether_type;  // network order
};
static_assert(sizeof(ETH_HEADER) == 14);
static_assert(offsetof(ETH_HEADER, src) == 6 && offsetof(ETH_HEADER, ether_type) == 12);

struct IPV4_HEADER {
  uint8_t version_ihl;  // 0x45: version 4, five 32-bit words
  uint8_t tos;
  uint16_t total_length;    // network order
  uint16_t identification;  // network order
  uint16_t flags_fragment;  // network order
  uint8_t ttl;
  uint8_t protocol;
  uint16_t checksum;  // network order
  uint32_t src_ip;    // network order
  uint32_t dst_ip;    // network order
};
static_assert(sizeof(IPV4_HEADER) == 20);
static_assert(offsetof(IPV4_HEADER, total_length) == 2 && offsetof(IPV4_HEADER, identification) == 4 &&
              offsetof(IPV4_HEADER, ttl) == 8 && offsetof(IPV4_HEADER, protocol) == 9 &&
              offsetof(IPV4_HEADER, checksum) == 10 && offsetof(IPV4_HEADER, src_ip) == 12 &&
              offsetof(IPV4_HEADER, dst_ip) == 16);

struct UDP_HEADER {
  uint16_t src_port;  // network order
  uint16_t dst_port;  // network order
  uint16_t length;    // network order; header + payload
  uint16_t checksum;  // network order; 0 = not computed
};
static_assert(sizeof(UDP_HEADER) == 8);

struct ARP_PACKET {
  uint16_t hw_type;     // 1 (Ethernet), network order
  uint16_t proto_type;  // 0x0800, network order
  uint8_t hw_len;       // 6
  uint8_t proto_len;    // 4
  uint16_t operation;   // ARP_OP_REQUEST / ARP_OP_REPLY, network order
  _MAC_ADDR_TAG sender_mac;
  uint32_t sender_ip;  // network order
  _MAC_ADDR_TAG target_mac;
  uint32_t target_ip;  // network order
};
static_assert(sizeof(ARP_PACKET) == 28);
static_assert(offsetof(ARP_PACKET, sender_mac) == 8 && offsetof(ARP_PACKET, sender_ip) == 14 &&
              offsetof(ARP_PACKET, target_mac) == 18 && offsetof(ARP_PACKET, target_ip) == 24);

// The 42 bytes in front of every UDP payload the engines build or take apart.
struct UDP_FRAME_HEADER {
  ETH_HEADER eth;
  IPV4_HEADER ip;
  UDP_HEADER udp;
};
static_assert(sizeof(UDP_FRAME_HEADER) == UDP_FRAME_HEADER_SIZE);
static_assert(offsetof(UDP_FRAME_HEADER, ip) == 14 && offsetof(UDP_FRAME_HEADER, udp) == 34);

struct ARP_FRAME {
  ETH_HEADER eth;
  ARP_PACKET arp;
};
static_assert(sizeof(ARP_FRAME) == 42);
static_assert(offsetof(ARP_FRAME, arp) + offsetof(ARP_PACKET, sender_mac) == 22 &&
              offsetof(ARP_FRAME, arp) + offsetof(ARP_PACKET, sender_ip) == 28 &&
              offsetof(ARP_FRAME, arp) + offsetof(ARP_PACKET, target_mac) == 32 &&
              offsetof(ARP_FRAME, arp) + offsetof(ARP_PACKET, target_ip) == 38);

#pragma pack(pop)

// ---- Checksums (RFC 1071) ----

// Adds bytes to a running one's-complement sum of big-endian 16-bit words; an odd
// trailing byte counts as the high byte of a word padded with zero.
inline uint32_t ChecksumAdd(uint32_t sum, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += LoadBE16(p + i);
  if (i < n) sum += static_cast<uint32_t>(p[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return sum;
}
inline uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
// Internet checksum of a byte range.
inline uint16_t InternetChecksum(const uint8_t* p, size_t n) { return ChecksumFinish(ChecksumAdd(0, p, n)); }

// Checksum of an IPv4 header of hlen bytes (20 without options) as if its
// checksum field (bytes 10-11) were zero.
inline uint16_t Ipv4HeaderChecksum(const uint8_t* hdr, size_t hlen) {
  uint32_t sum = ChecksumAdd(0, hdr, 10);
  if (hlen > 12) sum = ChecksumAdd(sum, hdr + 12, hlen - 12);
  return ChecksumFinish(sum);
}
// True when a received header's stored checksum is right (the whole sum folds to 0xFFFF).
inline bool Ipv4HeaderChecksumOk(const uint8_t* hdr, size_t hlen) { return InternetChecksum(hdr, hlen) == 0; }

// UDP checksum over the pseudo header and the UDP segment (header + payload) of
// udp_len bytes, as if the segment's checksum field were zero. A computed 0 is sent
// as 0xFFFF, since 0 on the wire means "no checksum".
inline uint16_t UdpChecksum(uint32_t src_ip, uint32_t dst_ip, const uint8_t* udp, size_t udp_len) {
  uint8_t pseudo[12];
  StoreRaw32(pseudo, src_ip);
  StoreRaw32(pseudo + 4, dst_ip);
  pseudo[8] = 0;
  pseudo[9] = IP_PROTOCOL_UDP;
  StoreBE16(pseudo + 10, static_cast<uint16_t>(udp_len));
  uint32_t sum = ChecksumAdd(0, pseudo, sizeof pseudo);
  sum = ChecksumAdd(sum, udp, udp_len < 6 ? udp_len : 6);
  if (udp_len > 8) sum = ChecksumAdd(sum, udp + 8, udp_len - 8);
  uint16_t c = ChecksumFinish(sum);
  return c == 0 ? 0xFFFF : c;
}
// True when a received segment's checksum is right or was not computed (0).
inline bool UdpChecksumOk(uint32_t src_ip, uint32_t dst_ip, const uint8_t* udp, size_t udp_len) {
  if (udp_len < UDP_HEADER_SIZE) return false;
  uint16_t stored = LoadBE16(udp + 6);
  return stored == 0 || stored == UdpChecksum(src_ip, dst_ip, udp, udp_len);
}

// Directed broadcast of a subnet: (ip AND mask) OR (NOT mask); both in network order.
constexpr uint32_t IPBroadcastAddress(uint32_t ip, uint32_t mask) { return (ip & mask) | ~mask; }

// Length a frame of n bytes goes out with: at least the Ethernet minimum.
constexpr size_t PaddedFrameLength(size_t n) { return n < ETH_MIN_FRAME ? ETH_MIN_FRAME : n; }

// ---- Builders ----

// Ethernet + IPv4 header (34 bytes) for an IP payload of ip_payload_len bytes
// (for UDP: UDP header + data). Returns 34, or 0 when cap is too small or the
// total length would not fit in 16 bits.
inline size_t BuildEthIpv4Header(uint8_t* out, size_t cap, const _MAC_ADDR_TAG& dst_mac, const _MAC_ADDR_TAG& src_mac,
                                 uint32_t src_ip, uint32_t dst_ip, uint8_t protocol, size_t ip_payload_len,
                                 uint16_t identification, uint16_t flags_fragment = 0, uint8_t ttl = IP_DEFAULT_TTL) {
  if (cap < ETH_HEADER_SIZE + IPV4_HEADER_SIZE || ip_payload_len > 0xFFFF - IPV4_HEADER_SIZE) return 0;
  std::memcpy(out, dst_mac.addr, 6);
  std::memcpy(out + 6, src_mac.addr, 6);
  StoreBE16(out + 12, ETHERTYPE_IPV4);
  uint8_t* ip = out + ETH_HEADER_SIZE;
  ip[0] = 0x45;
  ip[1] = 0;
  StoreBE16(ip + 2, static_cast<uint16_t>(IPV4_HEADER_SIZE + ip_payload_len));
  StoreBE16(ip + 4, identification);
  StoreBE16(ip + 6, flags_fragment);
  ip[8] = ttl;
  ip[9] = protocol;
  StoreRaw32(ip + 12, src_ip);
  StoreRaw32(ip + 16, dst_ip);
  StoreBE16(ip + 10, Ipv4HeaderChecksum(ip, IPV4_HEADER_SIZE));
  return ETH_HEADER_SIZE + IPV4_HEADER_SIZE;
}

struct UdpFrameAddresses {
  _MAC_ADDR_TAG src_mac{};
  _MAC_ADDR_TAG dst_mac{};
  uint32_t src_ip{};    // network order
  uint32_t dst_ip{};    // network order
  uint16_t src_port{};  // network order
  uint16_t dst_port{};  // network order
};

// The 42 header bytes for a UDP payload of payload_len bytes (UDP checksum 0).
// Returns 42, or 0 when cap is too small or the payload too large for one datagram.
inline size_t BuildUdpFrameHeader(uint8_t* out, size_t cap, const UdpFrameAddresses& a, uint16_t identification,
                                  size_t payload_len, uint16_t flags_fragment = 0) {
  if (cap < UDP_FRAME_HEADER_SIZE || payload_len > 0xFFFF - IPV4_HEADER_SIZE - UDP_HEADER_SIZE) return 0;
  if (!BuildEthIpv4Header(out, cap, a.dst_mac, a.src_mac, a.src_ip, a.dst_ip, IP_PROTOCOL_UDP,
                          UDP_HEADER_SIZE + payload_len, identification, flags_fragment))
    return 0;
  uint8_t* udp = out + ETH_HEADER_SIZE + IPV4_HEADER_SIZE;
  StoreRaw16(udp, a.src_port);
  StoreRaw16(udp + 2, a.dst_port);
  StoreBE16(udp + 4, static_cast<uint16_t>(UDP_HEADER_SIZE + payload_len));
  StoreBE16(udp + 6, 0);
  return UDP_FRAME_HEADER_SIZE;
}

// A whole UDP frame: header, payload copy, zero padding up to 60 bytes; with
// udp_checksum the UDP checksum is filled in. Returns the frame length to send
// (max(payload + 42, 60)), or 0 when it does not fit in cap.
inline size_t BuildUdpFrame(uint8_t* out, size_t cap, const UdpFrameAddresses& a, uint16_t identification,
                            const uint8_t* payload, size_t payload_len, bool udp_checksum = false) {
  size_t total = PaddedFrameLength(UDP_FRAME_HEADER_SIZE + payload_len);
  if (total > cap || !BuildUdpFrameHeader(out, cap, a, identification, payload_len)) return 0;
  if (payload_len) std::memmove(out + UDP_FRAME_HEADER_SIZE, payload, payload_len);
  std::memset(out + UDP_FRAME_HEADER_SIZE + payload_len, 0, total - UDP_FRAME_HEADER_SIZE - payload_len);
  if (udp_checksum) {
    uint8_t* udp = out + ETH_HEADER_SIZE + IPV4_HEADER_SIZE;
    StoreBE16(udp + 6, UdpChecksum(a.src_ip, a.dst_ip, udp, UDP_HEADER_SIZE + payload_len));
  }
  return total;
}

// An ARP frame (42 bytes, unpadded): returns 42 or 0 when cap is too small.
inline size_t BuildArpFrame(uint8_t* out, size_t cap, uint16_t operation, const _MAC_ADDR_TAG& eth_dst,
                            const _MAC_ADDR_TAG& sender_mac, uint32_t sender_ip, const _MAC_ADDR_TAG& target_mac,
                            uint32_t target_ip) {
  if (cap < sizeof(ARP_FRAME)) return 0;
  std::memcpy(out, eth_dst.addr, 6);
  std::memcpy(out + 6, sender_mac.addr, 6);
  StoreBE16(out + 12, ETHERTYPE_ARP);
  uint8_t* a = out + ETH_HEADER_SIZE;
  StoreBE16(a, 1);
  StoreBE16(a + 2, ETHERTYPE_IPV4);
  a[4] = 6;
  a[5] = 4;
  StoreBE16(a + 6, operation);
  std::memcpy(a + 8, sender_mac.addr, 6);
  StoreRaw32(a + 14, sender_ip);
  std::memcpy(a + 18, target_mac.addr, 6);
  StoreRaw32(a + 24, target_ip);
  return sizeof(ARP_FRAME);
}

// ---- Parsers ----

struct EthernetView {
  _MAC_ADDR_TAG dst{};
  _MAC_ADDR_TAG src{};
  uint16_t ether_type{};  // host order
  const uint8_t* payload = nullptr;
  size_t payload_len{};  // everything after the 14 header bytes, padding included
};

inline ParseStatus ParseEthernet(const uint8_t* f, size_t n, EthernetView* v) {
  if (f == nullptr || n < ETH_HEADER_SIZE) return ParseStatus::kTruncated;
  std::memcpy(v->dst.addr, f, 6);
  std::memcpy(v->src.addr, f + 6, 6);
  v->ether_type = LoadBE16(f + 12);
  v->payload = f + ETH_HEADER_SIZE;
  v->payload_len = n - ETH_HEADER_SIZE;
  return ParseStatus::kOk;
}

struct Ipv4View {
  size_t header_len{};        // 20..60
  uint16_t total_length{};    // host order, header included
  uint16_t identification{};  // host order
  uint16_t flags_fragment{};  // host order
  uint8_t ttl{};
  uint8_t protocol{};
  uint32_t src_ip{};                 // network order
  uint32_t dst_ip{};                 // network order
  const uint8_t* payload = nullptr;  // after the header
  size_t payload_len{};              // total_length - header_len (Ethernet padding excluded)
};

// p points at the IPv4 header, n bytes available from there.
inline ParseStatus ParseIpv4(const uint8_t* p, size_t n, Ipv4View* v) {
  if (p == nullptr || n < IPV4_HEADER_SIZE) return ParseStatus::kTruncated;
  if ((p[0] >> 4) != 4) return ParseStatus::kBadValue;
  size_t hlen = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (hlen < IPV4_HEADER_SIZE) return ParseStatus::kBadLength;
  if (hlen > n) return ParseStatus::kTruncated;
  uint16_t total = LoadBE16(p + 2);
  if (total < hlen) return ParseStatus::kBadLength;
  if (total > n) return ParseStatus::kTruncated;
  v->header_len = hlen;
  v->total_length = total;
  v->identification = LoadBE16(p + 4);
  v->flags_fragment = LoadBE16(p + 6);
  v->ttl = p[8];
  v->protocol = p[9];
  v->src_ip = LoadRaw32(p + 12);
  v->dst_ip = LoadRaw32(p + 16);
  v->payload = p + hlen;
  v->payload_len = total - hlen;
  return ParseStatus::kOk;
}

struct UdpFrameView {
  _MAC_ADDR_TAG src_mac{};
  _MAC_ADDR_TAG dst_mac{};
  Ipv4View ip{};
  uint16_t src_port{};           // network order
  uint16_t dst_port{};           // network order
  uint16_t udp_length{};         // host order, header included
  const uint8_t* udp = nullptr;  // UDP header
  const uint8_t* payload = nullptr;
  size_t payload_len{};  // udp_length - 8
};

// A whole Ethernet frame carrying one unfragmented UDP datagram. Fragments
// (more-fragments flag or a non-zero offset) are refused with kBadValue since
// only the first would hold a UDP header.
inline ParseStatus ParseUdpFrame(const uint8_t* f, size_t n, UdpFrameView* v) {
  EthernetView eth;
  ParseStatus s = ParseEthernet(f, n, &eth);
  if (s != ParseStatus::kOk) return s;
  if (eth.ether_type != ETHERTYPE_IPV4) return ParseStatus::kBadCode;
  s = ParseIpv4(eth.payload, eth.payload_len, &v->ip);
  if (s != ParseStatus::kOk) return s;
  if (v->ip.protocol != IP_PROTOCOL_UDP) return ParseStatus::kBadCode;
  if (v->ip.flags_fragment & (IP_FLAG_MORE_FRAGMENTS | IP_FRAGMENT_OFFSET_MASK)) return ParseStatus::kBadValue;
  if (v->ip.payload_len < UDP_HEADER_SIZE) return ParseStatus::kTruncated;
  const uint8_t* udp = v->ip.payload;
  uint16_t ulen = LoadBE16(udp + 4);
  if (ulen < UDP_HEADER_SIZE || ulen > v->ip.payload_len) return ParseStatus::kBadLength;
  v->src_mac = eth.src;
  v->dst_mac = eth.dst;
  v->src_port = LoadRaw16(udp);
  v->dst_port = LoadRaw16(udp + 2);
  v->udp_length = ulen;
  v->udp = udp;
  v->payload = udp + UDP_HEADER_SIZE;
  v->payload_len = ulen - UDP_HEADER_SIZE;
  return ParseStatus::kOk;
}

struct ArpView {
  _MAC_ADDR_TAG eth_src{};
  _MAC_ADDR_TAG eth_dst{};
  uint16_t operation{};  // host order
  _MAC_ADDR_TAG sender_mac{};
  uint32_t sender_ip{};  // network order
  _MAC_ADDR_TAG target_mac{};
  uint32_t target_ip{};  // network order
};

// An Ethernet frame carrying an ARP packet for IPv4 over Ethernet.
inline ParseStatus ParseArpFrame(const uint8_t* f, size_t n, ArpView* v) {
  EthernetView eth;
  ParseStatus s = ParseEthernet(f, n, &eth);
  if (s != ParseStatus::kOk) return s;
  if (eth.ether_type != ETHERTYPE_ARP) return ParseStatus::kBadCode;
  if (eth.payload_len < ARP_PACKET_SIZE) return ParseStatus::kTruncated;
  const uint8_t* a = eth.payload;
  if (LoadBE16(a) != 1 || LoadBE16(a + 2) != ETHERTYPE_IPV4 || a[4] != 6 || a[5] != 4) return ParseStatus::kBadValue;
  v->eth_src = eth.src;
  v->eth_dst = eth.dst;
  v->operation = LoadBE16(a + 6);
  std::memcpy(v->sender_mac.addr, a + 8, 6);
  v->sender_ip = LoadRaw32(a + 14);
  std::memcpy(v->target_mac.addr, a + 18, 6);
  v->target_ip = LoadRaw32(a + 24);
  return ParseStatus::kOk;
}

}  // namespace vexa::common
