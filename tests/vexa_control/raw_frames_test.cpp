// The adapter-manager base as a manager handed whole Ethernet frames sees it: ARP
// table and responder, frame building, the frame parser and the sockets over it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "frame_manager.h"
#include "transport/NICManager.h"
#include "transport/TLC.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/netframe.h"

namespace vc = vexa::common;
using Mac = vc::_MAC_ADDR_TAG;
using vexa::test::FrameManager;
using vexa::test::kHostIp;
using vexa::test::kHostMac;

namespace {

Mac MacN(uint8_t n) { return Mac{{0x02, 0x11, 0x22, 0x33, 0x44, n}}; }
uint32_t IpN(uint32_t n) { return vc::HostToNet32(0xA9FE0100 + n); }

// Builds a 60-byte zero-filled ARP frame sent to the broadcast MAC. The target MAC is left all
// zero, so the sender's IP and MAC and the target IP are the only addresses the manager can act
// on.
std::vector<uint8_t> ArpFrame(uint16_t op, const Mac& src, uint32_t senderIp, uint32_t targetIp) {
  std::vector<uint8_t> f(60, 0);
  vc::BuildArpFrame(f.data(), f.size(), op, vc::MAC_BROADCAST, src, senderIp, Mac{}, targetIp);
  return f;
}

std::vector<uint8_t> UdpFrame(const Mac& src, uint32_t srcIp, uint16_t srcPort, uint16_t dstPort,
                              const std::vector<uint8_t>& payload) {
  // Sizes the buffer for 42 header bytes plus the payload, padded up by PaddedFrameLength. The 42
  // bytes are 14 Ethernet, 20 IPv4 and 8 UDP. The frame is then trimmed to the length
  // BuildUdpFrame reports. Destination MAC and IP are the host's, so the parser treats the frame
  // as addressed to it.
  std::vector<uint8_t> f(vc::PaddedFrameLength(42 + payload.size()));
  vc::UdpFrameAddresses a{src, kHostMac, srcIp, kHostIp, vc::HostToNet16(srcPort), vc::HostToNet16(dstPort)};
  f.resize(vc::BuildUdpFrame(f.data(), f.size(), a, 7, payload.data(), payload.size()));
  return f;
}

class RawFrames : public ::testing::Test {
 protected:
  // The short communication time-out makes receives with nothing queued, as in
  // UdpFrameReachesTheSocketOnItsPort, return quickly instead of stalling the suite.
  void SetUp() override {
    tlc_ = GetTLC();
    ASSERT_NE(tlc_, nullptr);
    tlc_->SetRegVal(TLC_REGISTER_COMM_TIMEOUT, 50);
  }
  // Pairs with the GetTLC in SetUp, so every test takes and gives back the TLC once.
  void TearDown() override { ReleaseTLC(); }
  CTLC* tlc_ = nullptr;
  FrameManager nic_;
};

// ---- ARP table ----

TEST_F(RawFrames, ArpTableKeepsTheNewestAddressesWhenFull) {
  // Fills the table exactly; the check on IpN(63), and the eviction of IpN(0) by a single extra
  // entry, both rely on the table holding 64 entries.
  for (uint8_t i = 0; i < CNICManager::kArpEntries; ++i) nic_.AddARPTableEntry(IpN(i), MacN(i));
  EXPECT_EQ(nic_.ArpEntryCount(), CNICManager::kArpEntries);
  ASSERT_NE(nic_.ArpLookForIP(IpN(63)), nullptr);
  EXPECT_EQ(*nic_.ArpLookForIP(IpN(0)), MacN(0));

  // One more: the oldest entry goes, every other stays.
  nic_.AddARPTableEntry(IpN(64), MacN(64));
  // The count stays at the capacity and IpN(0), the first added, is the one gone: eviction is by
  // insertion age, and IpN(1) to IpN(64) all survive.
  EXPECT_EQ(nic_.ArpEntryCount(), CNICManager::kArpEntries);
  EXPECT_EQ(nic_.ArpLookForIP(IpN(0)), nullptr);
  for (uint8_t i = 1; i <= 64; ++i) {
    auto* m = nic_.ArpLookForIP(IpN(i));
    ASSERT_NE(m, nullptr) << int(i);
    EXPECT_EQ(*m, MacN(i));
  }
}

TEST_F(RawFrames, ArpTableFollowsAStationThatChangesItsMac) {
  nic_.AddARPTableEntry(IpN(1), MacN(1));
  nic_.AddARPTableEntry(IpN(2), MacN(2));
  // Re-adding an identical IP and MAC pair adds no entry, and a new MAC for a known IP replaces
  // that entry's MAC in place.
  nic_.AddARPTableEntry(IpN(1), MacN(1));  // same pair: nothing changes
  EXPECT_EQ(nic_.ArpEntryCount(), 2);
  nic_.AddARPTableEntry(IpN(1), MacN(9));
  EXPECT_EQ(nic_.ArpEntryCount(), 2);
  EXPECT_EQ(*nic_.ArpLookForIP(IpN(1)), MacN(9));
  // The refreshed entry is now the newest: filling the table evicts IP 2 first.
  for (uint8_t i = 10; i < 10 + CNICManager::kArpEntries - 1; ++i) nic_.AddARPTableEntry(IpN(i), MacN(i));
  EXPECT_EQ(nic_.ArpLookForIP(IpN(2)), nullptr);
  EXPECT_NE(nic_.ArpLookForIP(IpN(1)), nullptr);
}

TEST_F(RawFrames, ArpRequestForTheHostIsAnsweredAndTeachesTheRequester) {
  auto req = ArpFrame(vc::ARP_OP_REQUEST, MacN(5), IpN(5), kHostIp);
  // ARP frames return 0 from ParseMACLayer, because no datagram is queued for a socket. The reply
  // is captured in nic_.sent.
  EXPECT_EQ(nic_.ParseMACLayer(req.data(), static_cast<uint16_t>(req.size())), 0);
  ASSERT_EQ(nic_.sent.size(), 1u);
  const auto& reply = nic_.sent[0];
  // The reply is 56 bytes long. Every address pair is swapped relative to the request, with the
  // host as sender, and the requester is entered in the ARP table as a side effect.
  ASSERT_EQ(reply.size(), 56u);
  vc::ArpView v;
  ASSERT_EQ(vc::ParseArpFrame(reply.data(), reply.size(), &v), vc::ParseStatus::kOk);
  EXPECT_EQ(v.operation, vc::ARP_OP_REPLY);
  EXPECT_EQ(v.eth_dst, MacN(5));
  EXPECT_EQ(v.eth_src, kHostMac);
  EXPECT_EQ(v.sender_mac, kHostMac);
  EXPECT_EQ(v.sender_ip, kHostIp);
  EXPECT_EQ(v.target_mac, MacN(5));
  EXPECT_EQ(v.target_ip, IpN(5));
  EXPECT_EQ(*nic_.ArpLookForIP(IpN(5)), MacN(5));
}

TEST_F(RawFrames, ArpForOthersIsNotAnsweredButLearned) {
  struct Case {
    const char* name;
    uint16_t op;
    uint32_t target;
  } cases[] = {
      {"request for another host", vc::ARP_OP_REQUEST, IpN(77)},
      {"reply addressed to the host", vc::ARP_OP_REPLY, kHostIp},
  };
  // Each case uses its own station number, starting at 20, so a lookup can only succeed from that
  // case's own frame.
  uint8_t n = 20;
  for (const auto& c : cases) {
    auto f = ArpFrame(c.op, MacN(n), IpN(n), c.target);
    nic_.ParseMACLayer(f.data(), static_cast<uint16_t>(f.size()));
    EXPECT_TRUE(nic_.sent.empty()) << c.name;
    ASSERT_NE(nic_.ArpLookForIP(IpN(n)), nullptr) << c.name;
    EXPECT_EQ(*nic_.ArpLookForIP(IpN(n)), MacN(n)) << c.name;
    ++n;
  }
}

TEST_F(RawFrames, ArpReplyClaimingTheHostAddressReportsTheConflict) {
  // The sender IP is the host's own address. The manager counts this in ipClaims and does not put
  // the host IP in its ARP table.
  auto f = ArpFrame(vc::ARP_OP_REPLY, MacN(3), kHostIp, IpN(3));
  nic_.ParseMACLayer(f.data(), static_cast<uint16_t>(f.size()));
  EXPECT_EQ(nic_.ipClaims, 1);
  EXPECT_EQ(nic_.ArpLookForIP(kHostIp), nullptr);
}

// ---- Frames out ----

TEST_F(RawFrames, DatagramsArePaddedToTheMinimumFrame) {
  // Ports go in and out in network order, and OpenSS returns a socket index or kNoSocket. The
  // false flag is the non-blocking mode; ClosingWakesABlockingReader passes true.
  uint8_t s = nic_.OpenSS(vc::HostToNet16(4000), false);
  ASSERT_NE(s, CNICManager::kNoSocket);
  const Mac dst = MacN(1);
  // Frame length is 42 plus the payload, raised to at least 60. For example, 10 gives 52, padded
  // to 60; 18 gives exactly 60; 19 gives 61; and 500 gives 542.
  for (auto [payload, frame] : {std::pair{10, 60}, {18, 60}, {19, 61}, {500, 542}}) {
    nic_.sent.clear();
    std::vector<uint8_t> data(static_cast<size_t>(payload), 0xAB);
    EXPECT_EQ(nic_.SendSS(s, data.data(), static_cast<uint16_t>(payload), IpN(1), vc::HostToNet16(3956), &dst), 0);
    ASSERT_EQ(nic_.sent.size(), 1u);
    EXPECT_EQ(nic_.sent[0].size(), static_cast<size_t>(frame)) << payload;
    vc::UdpFrameView v;
    ASSERT_EQ(vc::ParseUdpFrame(nic_.sent[0].data(), nic_.sent[0].size(), &v), vc::ParseStatus::kOk);
    EXPECT_EQ(v.payload_len, static_cast<size_t>(payload));
    EXPECT_EQ(v.src_port, vc::HostToNet16(4000));
    EXPECT_EQ(v.dst_port, vc::HostToNet16(3956));
    EXPECT_EQ(v.ip.src_ip, kHostIp);
    EXPECT_EQ(v.ip.dst_ip, IpN(1));
    EXPECT_EQ(v.dst_mac, dst);
    EXPECT_EQ(v.src_mac, kHostMac);
    EXPECT_EQ(v.ip.ttl, 64);
    // The IPv4 header starts at offset 14 and is 20 bytes. The UDP checksum sits at offset 40 (14
    // + 20 + 6) and stays zero.
    EXPECT_TRUE(vc::Ipv4HeaderChecksumOk(nic_.sent[0].data() + 14, 20));
    EXPECT_EQ(vc::LoadBE16(nic_.sent[0].data() + 40), 0) << "UDP checksum is not computed";
  }
  // Without a MAC nothing goes out.
  nic_.sent.clear();
  uint8_t b[4] = {};
  // With a null destination MAC, SendSS builds and sends nothing.
  nic_.SendSS(s, b, 4, IpN(1), vc::HostToNet16(3956), nullptr);
  EXPECT_TRUE(nic_.sent.empty());
}

TEST_F(RawFrames, SendSSMEMBuildsTheSameFrameWithoutSending) {
  uint8_t s = nic_.OpenSS(vc::HostToNet16(4001), false);
  const Mac dst = MacN(2);
  uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t frame[128];
  // SendSSMEM writes into the caller's buffer instead of sending. It returns the unpadded length,
  // 42 + 10 = 52, with the payload at offset 42. It returns 0 when the buffer is shorter than the
  // frame (40 < 52) or when no MAC is given.
  EXPECT_EQ(nic_.SendSSMEM(s, payload, 10, IpN(2), vc::HostToNet16(3956), &dst, frame, sizeof frame), 52);
  EXPECT_TRUE(nic_.sent.empty());
  EXPECT_EQ(std::memcmp(frame + 42, payload, 10), 0);
  EXPECT_EQ(nic_.SendSSMEM(s, payload, 10, IpN(2), vc::HostToNet16(3956), &dst, frame, 40), 0) << "no room";
  EXPECT_EQ(nic_.SendSSMEM(s, payload, 10, IpN(2), vc::HostToNet16(3956), nullptr, frame, sizeof frame), 0);
}

TEST_F(RawFrames, IpIdentificationIsOneCounterForAllManagers) {
  FrameManager other;
  uint8_t a[34], b[34], c[34];
  // Each call writes 34 bytes: a 14-byte Ethernet header and a 20-byte IPv4 header. The
  // identification field is at offset 18 and the total length at offset 16.
  nic_.BuildTXMACIPHeader(a, MacN(1), IpN(1), vc::IP_PROTOCOL_UDP, 10);
  other.BuildTXMACIPHeader(b, MacN(1), IpN(1), vc::IP_PROTOCOL_UDP, 10);
  nic_.BuildTXMACIPHeader(c, MacN(1), IpN(1), 1, 10);
  uint16_t ida = vc::LoadBE16(a + 18), idb = vc::LoadBE16(b + 18), idc = vc::LoadBE16(c + 18);
  // The identification goes up by one per header no matter which manager builds it, so a second
  // FrameManager continues the same sequence. The casts allow for the 16-bit value wrapping.
  EXPECT_EQ(static_cast<uint16_t>(ida + 1), idb);
  EXPECT_EQ(static_cast<uint16_t>(idb + 1), idc);
  // For UDP the total length adds 28 bytes (20 IP + 8 UDP) to the payload. For any other protocol
  // number it adds only the 20-byte IP header.
  EXPECT_EQ(vc::LoadBE16(a + 16), 10 + 28) << "UDP: payload + 28";
  EXPECT_EQ(vc::LoadBE16(c + 16), 10 + 20) << "other protocols: payload + 20";
}

TEST(RawFrameChecksum, HeaderVerifiesUnderTheStandardCheck) {
  FrameManager nic;
  uint8_t h[34];
  uint32_t src = vc::HostToNet32(0xC0A8010A), dst = vc::HostToNet32(0xC0A801FF);  // only written into a buffer
  nic.BuildTXMACIPHeader(h, MacN(1), dst, vc::IP_PROTOCOL_UDP, 0);
  // Patches a source IP in at offset 26 after the build. The checksum field at offset 24 is then
  // zeroed before recomputing, so the old checksum does not feed into the new one.
  std::memcpy(h + 26, &src, 4);
  vc::StoreBE16(h + 24, 0);
  vc::StoreBE16(h + 24, vc::InternetChecksum(h + 14, 20));
  EXPECT_TRUE(vc::Ipv4HeaderChecksumOk(h + 14, 20));
}

// ---- Frames in ----

TEST_F(RawFrames, UdpFrameReachesTheSocketOnItsPort) {
  uint8_t s = nic_.OpenSS(vc::HostToNet16(5000), false);
  auto f = UdpFrame(MacN(7), IpN(7), 3956, 5000, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // ParseMACLayer returns 1 only when a datagram is queued for an open socket.
  EXPECT_EQ(nic_.ParseMACLayer(f.data(), static_cast<uint16_t>(f.size())), 1);
  EXPECT_EQ(nic_.IsDataAvailable(s), 1);
  EXPECT_EQ(nic_.IsDataAvailable(s), 1) << "waiting does not consume the datagram";
  uint8_t buf[4];
  uint16_t len = sizeof buf;
  uint32_t ip = 0;
  uint16_t port = 0;
  Mac mac{};
  // The offered length of 4 cuts the 9-byte payload, so len comes back 4 and buf ends with payload
  // byte 4. The sender's IP, port and MAC come back in network order, and the sender is also
  // learned into the ARP table.
  EXPECT_EQ(nic_.RecvSS(s, buf, &len, &ip, &port, &mac), 4) << "cut to the buffer offered";
  EXPECT_EQ(len, 4);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(ip, IpN(7));
  EXPECT_EQ(port, vc::HostToNet16(3956));
  EXPECT_EQ(mac, MacN(7));
  EXPECT_EQ(*nic_.ArpLookForIP(IpN(7)), MacN(7));
  // Nothing more: the next receive times out.
  len = sizeof buf;
  // The queue is empty, so the receive waits out the communication time-out set in SetUp and
  // returns 0.
  EXPECT_EQ(nic_.RecvSS(s, buf, &len, &ip, &port, &mac), 0);
  EXPECT_EQ(nic_.IsDataAvailable(s), 0);
}

TEST_F(RawFrames, OffersLargerThanThePayloadDeliverThePayloadOnly) {
  uint8_t s = nic_.OpenSS(vc::HostToNet16(5001), false);
  auto f = UdpFrame(MacN(8), IpN(8), 3956, 5001, {9, 8, 7});  // padded to 60 bytes
  nic_.ParseMACLayer(f.data(), static_cast<uint16_t>(f.size()));
  uint8_t buf[64];
  std::memset(buf, 0xEE, sizeof buf);
  // The UDP length is 11 (8 + 3). The frame's Ethernet padding must not be counted as payload, so
  // only 3 bytes are copied and buf[3] keeps its fill value.
  uint16_t len = 8;  // between the payload (3) and the UDP length (11)
  EXPECT_EQ(nic_.RecvSS(s, buf, &len, nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(buf[3], 0xEE);
}

TEST_F(RawFrames, DatagramForAClosedPortIsDroppedButTheSenderLearned) {
  uint8_t s = nic_.OpenSS(vc::HostToNet16(5002), false);
  auto f = UdpFrame(MacN(9), IpN(9), 3956, 5003, {1});
  // A datagram for a port with no socket returns 0 and queues nothing. The sender's MAC is still
  // learned.
  EXPECT_EQ(nic_.ParseMACLayer(f.data(), static_cast<uint16_t>(f.size())), 0);
  EXPECT_EQ(nic_.IsDataAvailable(s), 0);
  EXPECT_EQ(*nic_.ArpLookForIP(IpN(9)), MacN(9));
}

// Each case corrupts a copy of a good frame at a known offset. Offset 12 is the EtherType, 14 the
// version and header-length byte, 16 the IP total length, 20 the flags and fragment field (0x2000
// sets more-fragments), 23 the protocol, and 38 the UDP length.
TEST_F(RawFrames, MalformedFramesAreRefused) {
  uint8_t s = nic_.OpenSS(vc::HostToNet16(5004), false);
  auto good = UdpFrame(MacN(1), IpN(1), 3956, 5004, std::vector<uint8_t>(30, 1));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mangle;
  } cases[] = {
      {"shorter than an Ethernet header", [](auto& f) { f.resize(13); }},
      {"IP header cut", [](auto& f) { f.resize(30); }},
      {"IP total length beyond the frame", [](auto& f) { vc::StoreBE16(f.data() + 16, 2000); }},
      {"UDP length beyond the IP payload", [](auto& f) { vc::StoreBE16(f.data() + 38, 200); }},
      {"UDP length below its header", [](auto& f) { vc::StoreBE16(f.data() + 38, 4); }},
      {"IP options", [](auto& f) { f[14] = 0x46; }},
      {"IP version 6", [](auto& f) { f[14] = 0x65; }},
      {"fragment", [](auto& f) { vc::StoreBE16(f.data() + 20, 0x2000); }},
      {"not UDP", [](auto& f) { f[23] = 6; }},
      {"unknown EtherType", [](auto& f) { vc::StoreBE16(f.data() + 12, 0x86DD); }},
  };
  for (const auto& c : cases) {
    auto f = good;
    c.mangle(f);
    EXPECT_EQ(nic_.ParseMACLayer(f.data(), static_cast<uint16_t>(f.size())), 0) << c.name;
  }
  EXPECT_EQ(nic_.IsDataAvailable(s), 0);
  // The unmangled frame is still delivered, which shows the refusals come from the corruption and
  // not from the socket.
  EXPECT_EQ(nic_.ParseMACLayer(good.data(), static_cast<uint16_t>(good.size())), 1);
}

// ---- Socket table ----

TEST_F(RawFrames, SocketTableHolds64Sockets) {
  // Sockets take the lowest free index, in order, up to kMaxSockets.
  for (int i = 0; i < CNICManager::kMaxSockets; ++i)
    EXPECT_EQ(nic_.OpenSS(vc::HostToNet16(static_cast<uint16_t>(6000 + i)), false), i);
  EXPECT_EQ(nic_.OpenSS(vc::HostToNet16(7000), false), CNICManager::kNoSocket);
  // Opening a port that is already open returns its existing index instead of refusing.
  EXPECT_EQ(nic_.OpenSS(vc::HostToNet16(6005), false), 5) << "an open port is taken over";
  // Closing kNoSocket must be harmless. A closed slot reports port 0 and is the next one OpenSS
  // hands out.
  nic_.CloseSS(CNICManager::kNoSocket);
  nic_.CloseSS(10);
  EXPECT_EQ(nic_.GetSocketPort(10), 0);
  EXPECT_EQ(nic_.OpenSS(vc::HostToNet16(7000), false), 10);
}

TEST_F(RawFrames, ClosingWakesABlockingReader) {
  // The true flag makes RecvSSMessage wait without a time-out, so only CloseSS can end the reader.
  uint8_t s = nic_.OpenSS(vc::HostToNet16(5005), true);
  std::atomic<int> result{-1};
  std::thread reader([&] {
    uint8_t buf[16];
    uint16_t len = sizeof buf;
    result = nic_.RecvSSMessage(s, buf, &len, nullptr, nullptr, nullptr);
  });
  // After 50 ms the reader must still be blocked, which shows the wait is not bound by the
  // communication time-out. Closing then makes it return 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1) << "the reader waits without time-out";
  nic_.CloseSS(s);
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

// ---- Reference count and registrations ----

TEST(RawFrameManager, ReleaseDestroysAtZero) {
  std::atomic<int> destroyed{0};
  // A new manager starts with a reference count of 1. AddRef and Release return the new count, and
  // the passed counter is expected to be incremented once the count reaches 0.
  auto* nic = new FrameManager(&destroyed);
  EXPECT_EQ(nic->AddRef(), 2u);
  EXPECT_EQ(nic->Release(), 1u);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(nic->Release(), 0u);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(RawFrameManager, RegistrationTablesFillAndReuseFreedEntries) {
  FrameManager nic;
  auto cb = +[](int, void*, void*) {};
  // Each table holds kRegistrations entries, and registering into a full table returns 0.
  for (int i = 0; i < CNICManager::kRegistrations; ++i) ASSERT_EQ(nic.RegisterCallback(cb, nullptr, i, 1), 1);
  EXPECT_EQ(nic.RegisterCallback(cb, nullptr, 999, 1), 0);

  FrameManager other;
  vexa::platform::Semaphore sem(0, 1);
  // A null callback still fills a slot when registering. A later registration with a real callback
  // reuses that slot, so only one more registration succeeds before the table is full again.
  EXPECT_EQ(other.RegisterCallback(nullptr, nullptr, 1, 1), 1);  // a null callback occupies a free entry
  for (int i = 1; i < CNICManager::kRegistrations; ++i) ASSERT_EQ(other.RegisterCallback(cb, nullptr, i, 1), 1);
  EXPECT_EQ(other.RegisterCallback(cb, nullptr, 1000, 1), 1) << "the entry with no callback is reused";
  EXPECT_EQ(other.RegisterCallback(cb, nullptr, 1001, 1), 0);
  // The semaphore table is separate from the callback table, so it fills independently even though
  // the callback table is full.
  for (int i = 0; i < CNICManager::kRegistrations; ++i) ASSERT_EQ(other.RegisterSemaphore(&sem, i, 1), 1);
  EXPECT_EQ(other.RegisterSemaphore(&sem, 1, 1), 0);
}

TEST(RawFrameManager, BroadcastAddressIsTheSubnetsDirectedBroadcast) {
  FrameManager nic;
  // The expected broadcast keeps the upper two bytes of the host address and sets the lower two to
  // all ones.
  EXPECT_EQ(nic.IPBroadcastAddress(), vc::HostToNet32(0xA9FEFFFF));
  nic.InitTrayIcon("Socket\\eth9", 0);
  // The tray text is the adapter name, a newline, then "IP address:" followed by the host address
  // as lowercase hex in host order.
  EXPECT_EQ(nic.GetTrayText(), "Socket\\eth9\nIP address:a9fe0001");
}

}  // namespace
