// Ethernet/IPv4/UDP/ARP builders, parsers and checksums.
#include "vexa/common/netframe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

using namespace vexa::common;

namespace {

// inet_addr returns the address in network byte order, which is how the view's IP fields are
// compared below.
uint32_t Ip(const char* text) { return inet_addr(text); }  // network order

// The MACs, IPs and ports are all given in network order, with htons for the ports, which is why
// the round trip reads the ports back through ntohs.
UdpFrameAddresses Addresses() {
  return UdpFrameAddresses{{{0x02, 0, 0, 0, 0, 0x01}},
                           {{0x02, 0, 0, 0, 0, 0x02}},
                           Ip("169.254.1.1"),
                           Ip("169.254.1.2"),
                           htons(3956),
                           htons(4212)};
}

// Payload byte i is i*7+1, so neighbouring bytes differ; byte 99 is 694 mod 256 = 0xB6. The
// 2048-byte buffer is cut down to the length the builder returns, and every frame carries
// identification 0x1122.
std::vector<uint8_t> Frame(size_t payload_len, bool udp_checksum = false) {
  std::vector<uint8_t> payload(payload_len);
  for (size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> f(2048);
  size_t n = BuildUdpFrame(f.data(), f.size(), Addresses(), 0x1122, payload.data(), payload.size(), udp_checksum);
  f.resize(n);
  return f;
}

TEST(Checksum, KnownIpv4HeaderVector) {
  // A widely published example header whose checksum is 0xB861.
  const uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                           0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(Ipv4HeaderChecksum(hdr, 20), 0xB861);
  EXPECT_TRUE(Ipv4HeaderChecksumOk(hdr, 20));
  uint8_t bad[20];
  std::memcpy(bad, hdr, 20);
  // Byte 15 is the last byte of the source address. Flipping one bit there makes the stored
  // checksum no longer verify.
  bad[15] ^= 1;
  EXPECT_FALSE(Ipv4HeaderChecksumOk(bad, 20));
}

TEST(Checksum, BuiltHeaderVerifiesForBroadcastDestination) {
  uint8_t f[64];
  ASSERT_EQ(BuildEthIpv4Header(f, sizeof f, MAC_BROADCAST, _MAC_ADDR_TAG{{2, 0, 0, 0, 0, 9}}, Ip("192.168.1.10"),
                               Ip("192.168.1.255"), IP_PROTOCOL_UDP, 8, 0x1122),
            34u);
  EXPECT_TRUE(Ipv4HeaderChecksumOk(f + 14, 20));
  // These are offsets inside the IPv4 header. The total length at 2 is 20 plus the 8 bytes passed
  // in, which gives 28. The identification is at 4 and the TTL, 64, is at 8.
  EXPECT_EQ(LoadBE16(f + 14 + 2), 28);
  EXPECT_EQ(LoadBE16(f + 14 + 4), 0x1122);
  EXPECT_EQ(f[14 + 8], 64);
}

TEST(Checksum, OddLengthAndCarryFolding) {
  const uint8_t odd[3] = {0xFF, 0xFF, 0x01};  // 0xFFFF + 0x0100 folds to 0x0100
  // The odd last byte counts as the high byte of a word, 0x0100. The sum 0xFFFF + 0x0100 = 0x100FF
  // folds its carry back in to give 0x0100, and the checksum is its one's complement.
  EXPECT_EQ(InternetChecksum(odd, 3), static_cast<uint16_t>(~0x0100));
  const uint8_t zeros[4] = {};
  // All-zero data sums to 0, and the complement of 0 is 0xFFFF.
  EXPECT_EQ(InternetChecksum(zeros, 4), 0xFFFF);
}

TEST(Checksum, UdpChecksumCoversPseudoHeaderAndPayload) {
  // These lengths cover an empty payload, odd lengths, 17 and 18 on either side of the point where
  // padding stops (42 + 18 = 60), and a long payload. The checksum must leave out any padding.
  for (size_t len : {0u, 1u, 17u, 18u, 1000u}) {
    auto f = Frame(len, true);
    const uint8_t* udp = f.data() + 34;
    size_t ulen = 8 + len;
    // When a checksum is asked for, the UDP checksum field at segment offset 6 must be nonzero.
    ASSERT_NE(LoadBE16(udp + 6), 0) << len;
    // Independent check: the sum over pseudo header and segment folds to all ones.
    std::vector<uint8_t> all(12 + ulen);
    // The pseudo header is frame bytes 26..33 (source and destination IPv4), a zero byte, protocol
    // 17 and the UDP length. The UDP segment follows it from offset 12.
    std::memcpy(all.data(), f.data() + 26, 8);
    all[9] = 17;
    StoreBE16(all.data() + 10, static_cast<uint16_t>(ulen));
    std::memcpy(all.data() + 12, udp, ulen);
    EXPECT_EQ(InternetChecksum(all.data(), all.size()), 0) << len;
    EXPECT_TRUE(UdpChecksumOk(Ip("169.254.1.1"), Ip("169.254.1.2"), udp, ulen));
    if (len) {
      // Byte 42 is the first payload byte, so flipping a bit there must fail the check. An empty
      // payload has no such byte.
      f[42] ^= 0x40;
      EXPECT_FALSE(UdpChecksumOk(Ip("169.254.1.1"), Ip("169.254.1.2"), udp, ulen)) << len;
    }
  }
  auto plain = Frame(5, false);
  // Byte 40 is the UDP checksum field, which stays 0 without a checksum. A zero field is accepted
  // whatever the addresses, and 13 is the 8-byte header plus 5 payload bytes.
  EXPECT_EQ(LoadBE16(plain.data() + 40), 0);
  EXPECT_TRUE(UdpChecksumOk(0, 0, plain.data() + 34, 13));  // 0 = not computed
}

TEST(UdpFrame, PaddingToMinimumFrame) {
  struct Case {
    size_t payload, frame;
  } cases[] = {{0, 60}, {10, 60}, {18, 60}, {19, 61}, {1472, 1514}};
  for (auto c : cases) {
    auto f = Frame(c.payload);
    EXPECT_EQ(f.size(), c.frame) << c.payload;
    // The IP total length at 16 is payload + 28 and the UDP length at 38 is payload + 8, so
    // neither counts the padding. Every padding byte after the payload must be zero.
    EXPECT_EQ(LoadBE16(f.data() + 16), c.payload + 28) << c.payload;
    EXPECT_EQ(LoadBE16(f.data() + 38), c.payload + 8) << c.payload;
    for (size_t i = 42 + c.payload; i < f.size(); ++i) EXPECT_EQ(f[i], 0) << "padding byte " << i;
  }
}

TEST(UdpFrame, BuilderRefusesSmallBufferAndHugePayload) {
  // Fifty-nine bytes is one below the 60-byte minimum frame, so even a 4-byte payload is refused.
  uint8_t small[59];
  uint8_t payload[4] = {};
  EXPECT_EQ(BuildUdpFrame(small, sizeof small, Addresses(), 1, payload, 4), 0u);
  // The IP total length, payload + 28, must fit in 16 bits: 0xFFFF-27 would make 0x10000.
  // 0xFFFF-28 gives exactly 0xFFFF, and because only the 42 header bytes are written, a 59-byte
  // buffer is enough.
  EXPECT_EQ(BuildUdpFrameHeader(small, sizeof small, Addresses(), 1, 0xFFFF - 27), 0u);
  EXPECT_EQ(BuildUdpFrameHeader(small, sizeof small, Addresses(), 1, 0xFFFF - 28), 42u);
}

TEST(UdpFrame, RoundTrip) {
  auto f = Frame(100);
  UdpFrameView v;
  ASSERT_EQ(ParseUdpFrame(f.data(), f.size(), &v), ParseStatus::kOk);
  EXPECT_TRUE(v.src_mac == Addresses().src_mac);
  EXPECT_TRUE(v.dst_mac == Addresses().dst_mac);
  EXPECT_EQ(v.ip.src_ip, Ip("169.254.1.1"));
  EXPECT_EQ(v.ip.dst_ip, Ip("169.254.1.2"));
  EXPECT_EQ(ntohs(v.src_port), 3956);
  EXPECT_EQ(ntohs(v.dst_port), 4212);
  EXPECT_EQ(v.ip.identification, 0x1122);
  ASSERT_EQ(v.payload_len, 100u);
  // The payload pointer points into the frame at offset 42, not into a copy.
  EXPECT_EQ(v.payload, f.data() + 42);
  EXPECT_EQ(v.payload[99], static_cast<uint8_t>(99 * 7 + 1));
}

TEST(UdpFrame, PaddedShortFrameGivesUdpLength) {
  // A 3-byte payload is padded to 60 bytes. The parser takes the lengths from the header fields,
  // 11 = 8 + 3, and not from the frame size.
  auto f = Frame(3);
  UdpFrameView v;
  ASSERT_EQ(ParseUdpFrame(f.data(), f.size(), &v), ParseStatus::kOk);
  EXPECT_EQ(v.payload_len, 3u);
  EXPECT_EQ(v.ip.payload_len, 11u);
}

TEST(UdpFrame, EveryTruncationIsRefused) {
  auto f = Frame(30);
  UdpFrameView v;
  // Every length from 0 up to one byte short of the full 72-byte frame gives some status other
  // than kOk. A null frame gives kTruncated even when a length is given.
  for (size_t n = 0; n < 42 + 30; ++n) EXPECT_NE(ParseUdpFrame(f.data(), n, &v), ParseStatus::kOk) << "length " << n;
  EXPECT_EQ(ParseUdpFrame(nullptr, 100, &v), ParseStatus::kTruncated);
}

TEST(UdpFrame, MalformedFieldsAreRefused) {
  // Each case writes over a valid 72-byte frame. 0x44 gives a 16-byte header, below the 20-byte
  // minimum, and 0x4F gives a 60-byte header that runs past 72. 0x0010 and 0x05DC (1500) are total
  // lengths below the header and beyond the frame. 0x2000 sets more-fragments, 0x0010 at byte 20
  // is a nonzero fragment offset, and UDP lengths 7 and 0x27 (39) fall below 8 and beyond the IP
  // payload of 38.
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    ParseStatus expected;
  } cases[] = {
      {"ARP ethertype", 12, {0x08, 0x06}, ParseStatus::kBadCode},
      {"IPv6 version", 14, {0x65}, ParseStatus::kBadValue},
      {"header length 16", 14, {0x44}, ParseStatus::kBadLength},
      {"options beyond frame", 14, {0x4F}, ParseStatus::kTruncated},
      {"total length below header", 16, {0x00, 0x10}, ParseStatus::kBadLength},
      {"total length beyond frame", 16, {0x05, 0xDC}, ParseStatus::kTruncated},
      {"TCP", 23, {6}, ParseStatus::kBadCode},
      {"more fragments", 20, {0x20, 0x00}, ParseStatus::kBadValue},
      {"fragment offset", 20, {0x00, 0x10}, ParseStatus::kBadValue},
      {"UDP length 7", 38, {0x00, 0x07}, ParseStatus::kBadLength},
      {"UDP length beyond IP", 38, {0x00, 0x27}, ParseStatus::kBadLength},
  };
  for (const auto& c : cases) {
    auto f = Frame(30);
    std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + static_cast<long>(c.offset));
    UdpFrameView v;
    EXPECT_EQ(ParseUdpFrame(f.data(), f.size(), &v), c.expected) << c.what;
  }
}

TEST(Arp, BuildAndParse) {
  // The ARP frame is 42 bytes (14 + 28). The zeroed 60-byte buffer lets the parser be handed
  // trailing padding, which it accepts.
  uint8_t f[60] = {};
  _MAC_ADDR_TAG me{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
  ASSERT_EQ(BuildArpFrame(f, sizeof f, ARP_OP_REQUEST, MAC_BROADCAST, me, Ip("169.254.0.1"), _MAC_ADDR_TAG{},
                          Ip("169.254.0.2")),
            42u);
  EXPECT_EQ(LoadBE16(f + 12), ETHERTYPE_ARP);
  EXPECT_EQ(std::memcmp(f + 22, me.addr, 6), 0);    // sender MAC at frame offset 22
  EXPECT_EQ(LoadRaw32(f + 38), Ip("169.254.0.2"));  // target IP at 38
  ArpView v;
  ASSERT_EQ(ParseArpFrame(f, 60, &v), ParseStatus::kOk);
  EXPECT_EQ(v.operation, ARP_OP_REQUEST);
  EXPECT_TRUE(v.sender_mac == me);
  EXPECT_TRUE(v.eth_dst == MAC_BROADCAST);
  EXPECT_EQ(v.sender_ip, Ip("169.254.0.1"));
  EXPECT_EQ(v.target_ip, Ip("169.254.0.2"));

  EXPECT_EQ(ParseArpFrame(f, 41, &v), ParseStatus::kTruncated);
  // Byte 15 is the low byte of the hardware type, so the value changes from Ethernet's 1 to 6.
  f[14 + 1] = 6;  // hardware type 6
  EXPECT_EQ(ParseArpFrame(f, 60, &v), ParseStatus::kBadValue);
  // With the hardware type still wrong, an IPv4 ethertype now gives kBadCode, so the ethertype is
  // checked before the ARP fields.
  f[12] = 0x08, f[13] = 0x00;
  EXPECT_EQ(ParseArpFrame(f, 60, &v), ParseStatus::kBadCode);
}

TEST(Addresses, DirectedBroadcast) {
  // The directed broadcast is the address with every host bit set, and an all-ones mask leaves the
  // address itself.
  EXPECT_EQ(IPBroadcastAddress(Ip("169.254.3.4"), Ip("255.255.0.0")), Ip("169.254.255.255"));
  EXPECT_EQ(IPBroadcastAddress(Ip("127.0.0.5"), Ip("255.0.0.0")), Ip("127.255.255.255"));
  EXPECT_EQ(IPBroadcastAddress(Ip("169.254.9.9"), Ip("255.255.255.255")), Ip("169.254.9.9"));
}

}  // namespace
