// GVCP builders and parsers: byte layouts, count limits, truncation and the
// carried form of status codes.
#include "vexa/common/gvcp.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vexa::common;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies n bytes into a vector so a built packet can be compared whole.
Bytes Take(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// The carried form is the 16-bit code with its two bytes swapped, e.g. 0x8002 becomes 0x0280:
// StoreBE16 writes 0x80, 0x02 and LoadLE16 reads them back as 0x0280.
TEST(GvcpStatus, CarriedFormIsByteSwappedWireForm) {
  struct Case {
    uint16_t wire, carried;
  } cases[] = {{0x0000, 0x0000}, {0x8002, 0x0280}, {0x8003, 0x0380}, {0x8005, 0x0580},
               {0x8009, 0x0980}, {0x800B, 0x0B80}, {0x8FFF, 0xFF8F}};
  for (auto c : cases) {
    EXPECT_EQ(GevStatusToCarried(c.wire), c.carried);
    EXPECT_EQ(GevStatusFromCarried(c.carried), c.wire);
    // The carried form is what the two wire bytes read little-endian give.
    uint8_t wire[2];
    StoreBE16(wire, c.wire);
    EXPECT_EQ(LoadLE16(wire), c.carried);
  }
  EXPECT_STREQ(GevStatusName(GEV_STATUS_WRITE_PROTECT), "WRITE_PROTECT");
  // A code with no known name gives nullptr rather than a placeholder text.
  EXPECT_EQ(GevStatusName(0x8123), nullptr);
}

TEST(GvcpCommand, BuiltBytes) {
  uint8_t out[GVCP_MAX_PACKET];
  const uint32_t regs[] = {0x0A00, 0x0938};
  const uint32_t vals[] = {2, 0x12345678};
  const uint8_t data[] = {1, 2, 3, 4};
  // The request id 0x1234 lands in the last two bytes of the 8-byte header.
  size_t n = BuildDiscoveryCmd(out, sizeof out, 0x1234);
  EXPECT_EQ(Take(out, n), (Bytes{0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x12, 0x34}));
  // Two addresses give 0x0008 in bytes 4 and 5, i.e. 2 × 4, and each address follows as 4
  // big-endian bytes.
  n = BuildReadRegCmd(out, sizeof out, 7, regs, 2);
  EXPECT_EQ(Take(out, n), (Bytes{0x42, 0x01, 0x00, 0x80, 0x00, 0x08, 0x00, 0x07, 0, 0, 0x0A, 0x00, 0, 0, 0x09, 0x38}));
  // Each register takes an address and a value, so two registers give 16 bytes, 0x10.
  n = BuildWriteRegCmd(out, sizeof out, 8, regs, vals, 2);
  EXPECT_EQ(Take(out, n), (Bytes{0x42, 0x01, 0x00, 0x82, 0x00, 0x10, 0x00, 0x08, 0,    0,    0x0A, 0x00,
                                 0,    0,    0,    2,    0,    0,    0x09, 0x38, 0x12, 0x34, 0x56, 0x78}));
  n = BuildReadMemCmd(out, sizeof out, 9, 0x200, 512);
  EXPECT_EQ(Take(out, n), (Bytes{0x42, 0x01, 0x00, 0x84, 0x00, 0x08, 0x00, 0x09, 0, 0, 0x02, 0x00, 0, 0, 0x02, 0x00}));
  n = BuildWriteMemCmd(out, sizeof out, 10, 0xE8, data, 4);
  EXPECT_EQ(Take(out, n), (Bytes{0x42, 0x01, 0x00, 0x86, 0x00, 0x08, 0x00, 0x0A, 0, 0, 0, 0xE8, 1, 2, 3, 4}));
  n = BuildPacketResendCmd(out, sizeof out, 11, 0, 0xBEEF, 0x01000005, 9);
  EXPECT_EQ(Take(out, n),
            (Bytes{0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x0B, 0, 0, 0xBE, 0xEF, 0, 0, 0, 5, 0, 0, 0, 9}));
}

// Builders return 0 to refuse. READREG allows up to 135 addresses (8 + 135 × 4 = 548). WRITEREG
// allows up to 67 pairs (8 + 67 × 8 = 544). READMEM needs a non-zero count that is a multiple of 4
// and at most 528. WRITEMEM also refuses 2 bytes and 532 bytes. A 15-byte buffer is too small for
// the 16 bytes that two addresses need.
TEST(GvcpCommand, CountLimits) {
  uint8_t out[2048];
  std::vector<uint32_t> regs(200, 0x100), vals(200, 1);
  std::vector<uint8_t> data(600);
  struct Case {
    const char* what;
    size_t n, expected;
  } cases[] = {
      {"readreg 0", BuildReadRegCmd(out, sizeof out, 1, regs.data(), 0), 0},
      {"readreg 135", BuildReadRegCmd(out, sizeof out, 1, regs.data(), 135), 8 + 540},
      {"readreg 136", BuildReadRegCmd(out, sizeof out, 1, regs.data(), 136), 0},
      {"writereg 67", BuildWriteRegCmd(out, sizeof out, 1, regs.data(), vals.data(), 67), 8 + 536},
      {"writereg 68", BuildWriteRegCmd(out, sizeof out, 1, regs.data(), vals.data(), 68), 0},
      {"readmem 0", BuildReadMemCmd(out, sizeof out, 1, 0, 0), 0},
      {"readmem 6", BuildReadMemCmd(out, sizeof out, 1, 0, 6), 0},
      {"readmem 528", BuildReadMemCmd(out, sizeof out, 1, 0, 528), 16},
      {"readmem 532", BuildReadMemCmd(out, sizeof out, 1, 0, 532), 0},
      {"writemem 528", BuildWriteMemCmd(out, sizeof out, 1, 0, data.data(), 528), 8 + 4 + 528},
      {"writemem 532", BuildWriteMemCmd(out, sizeof out, 1, 0, data.data(), 532), 0},
      {"writemem 2", BuildWriteMemCmd(out, sizeof out, 1, 0, data.data(), 2), 0},
      {"small buffer", BuildReadRegCmd(out, 15, 1, regs.data(), 2), 0},
  };
  // All builders ran when the array was initialised, reusing out as scratch space, so only the
  // returned sizes are compared here.
  for (auto c : cases) EXPECT_EQ(c.n, c.expected) << c.what;
}

TEST(GvcpCommand, ParseRoundTrip) {
  uint8_t out[GVCP_MAX_PACKET];
  const uint32_t regs[] = {0x0A00, 0x0D04, 0x0D18};
  const uint32_t vals[] = {2, 0x80000000u | 1500, 0x7F000001};
  size_t n = BuildWriteRegCmd(out, sizeof out, 0x4321, regs, vals, 3);
  GvcpCommandView c;
  ASSERT_EQ(ParseGvcpCommand(out, n, &c), ParseStatus::kOk);
  EXPECT_EQ(c.command, GVCP_WRITEREG_CMD);
  EXPECT_EQ(c.req_id, 0x4321);
  // The builder sets the acknowledge-required flag on write commands.
  EXPECT_EQ(c.flag, GVCP_FLAG_ACK_REQUIRED);
  uint32_t a[GVCP_MAX_WRITEREG], v[GVCP_MAX_WRITEREG];
  size_t count = 0;
  ASSERT_EQ(ParseWriteRegCmd(c, a, v, &count), ParseStatus::kOk);
  ASSERT_EQ(count, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i], regs[i]);
    EXPECT_EQ(v[i], vals[i]);
  }
  // The view holds a WRITEREG command, so the READREG parser refuses it by command code.
  EXPECT_EQ(ParseReadRegCmd(c, a, &count), ParseStatus::kBadCode);

  n = BuildPacketResendCmd(out, sizeof out, 5, 1, 77, 3, 12);
  ASSERT_EQ(ParseGvcpCommand(out, n, &c), ParseStatus::kOk);
  PacketResendRequest r;
  ASSERT_EQ(ParsePacketResendCmd(c, &r), ParseStatus::kOk);
  EXPECT_EQ(r.stream_channel, 1);
  EXPECT_EQ(r.block_id, 77);
  EXPECT_EQ(r.first_packet_id, 3u);
  EXPECT_EQ(r.last_packet_id, 12u);

  n = BuildReadMemCmd(out, sizeof out, 6, 0x10000, 400);
  ASSERT_EQ(ParseGvcpCommand(out, n, &c), ParseStatus::kOk);
  ReadMemRequest m;
  ASSERT_EQ(ParseReadMemCmd(c, &m), ParseStatus::kOk);
  EXPECT_EQ(m.address, 0x10000u);
  EXPECT_EQ(m.byte_count, 400);
}

// ParseGvcpCommand checks only the header against the datagram. The READREG parser then judges the
// payload. A length of 8 with only 4 bytes following is truncated, a zero length is a bad value,
// and a length of 6, not a multiple of 4, is a bad length.
TEST(GvcpCommand, MalformedCommandsAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    ParseStatus header;   // result of ParseGvcpCommand
    ParseStatus payload;  // result of the READREG payload parser when the header was fine
  } cases[] = {
      {"empty", {}, ParseStatus::kTruncated, ParseStatus::kOk},
      {"7 bytes", {0x42, 1, 0, 0x80, 0, 0, 0}, ParseStatus::kTruncated, ParseStatus::kOk},
      {"bad key", {0x43, 1, 0, 0x80, 0, 4, 0, 1, 0, 0, 0, 0}, ParseStatus::kBadKey, ParseStatus::kOk},
      {"length beyond datagram", {0x42, 1, 0, 0x80, 0, 8, 0, 1, 0, 0, 0, 0}, ParseStatus::kTruncated, ParseStatus::kOk},
      {"zero registers", {0x42, 1, 0, 0x80, 0, 0, 0, 1}, ParseStatus::kOk, ParseStatus::kBadValue},
      {"length 6", {0x42, 1, 0, 0x80, 0, 6, 0, 1, 0, 0, 0, 0, 0, 0}, ParseStatus::kOk, ParseStatus::kBadLength},
  };
  for (const auto& c : cases) {
    GvcpCommandView v;
    ParseStatus s = ParseGvcpCommand(c.bytes.data(), c.bytes.size(), &v);
    EXPECT_EQ(s, c.header) << c.what;
    if (s != ParseStatus::kOk) continue;
    uint32_t regs[GVCP_MAX_READREG];
    size_t n;
    EXPECT_EQ(ParseReadRegCmd(v, regs, &n), c.payload) << c.what;
  }
  // 136 addresses: the header is fine, the count is not.
  Bytes big(8 + 136 * 4);
  big[0] = 0x42, big[3] = 0x80;
  StoreBE16(big.data() + 4, 136 * 4);
  GvcpCommandView v;
  ASSERT_EQ(ParseGvcpCommand(big.data(), big.size(), &v), ParseStatus::kOk);
  uint32_t regs[GVCP_MAX_READREG];
  size_t n;
  EXPECT_EQ(ParseReadRegCmd(v, regs, &n), ParseStatus::kBadValue);
}

// A READREG acknowledge payload must be a non-zero multiple of 4 and no longer than requested × 4,
// so 12 bytes for 2 registers is refused. A shorter payload is accepted, and a pending acknowledge
// is refused by code.
TEST(GvcpAck, ReadRegAckShape) {
  struct Case {
    const char* what;
    uint16_t answer;
    size_t payload_len;
    size_t requested;
    ParseStatus expected;
  } cases[] = {
      {"good", GVCP_READREG_ACK, 8, 2, ParseStatus::kOk},
      {"fewer than asked", GVCP_READREG_ACK, 4, 2, ParseStatus::kOk},
      {"not a multiple of 4", GVCP_READREG_ACK, 6, 2, ParseStatus::kBadLength},
      {"zero words", GVCP_READREG_ACK, 0, 2, ParseStatus::kBadLength},
      {"more than asked", GVCP_READREG_ACK, 12, 2, ParseStatus::kBadLength},
      {"pending ack", GVCP_PENDING_ACK, 8, 2, ParseStatus::kBadCode},
  };
  for (const auto& c : cases) {
    uint8_t out[64];
    uint8_t payload[16] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
    size_t n = BuildGvcpAck(out, sizeof out, 0, c.answer, 3, payload, c.payload_len);
    GvcpAckView a;
    ASSERT_EQ(ParseGvcpAck(out, n, &a), ParseStatus::kOk) << c.what;
    uint32_t values[4] = {};
    size_t count = 0;
    EXPECT_EQ(ParseReadRegAck(a, c.requested, values, &count), c.expected) << c.what;
    if (c.expected == ParseStatus::kOk) {
      // One value per 4 bytes of payload. The first payload word is 0, 0, 0, 1.
      EXPECT_EQ(count, c.payload_len / 4);
      EXPECT_EQ(values[0], 1u);
    }
  }
}

TEST(GvcpAck, TruncatedAckAndIndexAck) {
  uint8_t out[64];
  size_t n = BuildIndexAck(out, sizeof out, GEV_STATUS_WRITE_PROTECT, GVCP_WRITEREG_ACK, 0x55, 2);
  ASSERT_EQ(n, 12u);
  GvcpAckView a;
  // Every cut from 0 to 11 bytes of the 12-byte acknowledge must read as truncated.
  for (size_t cut = 0; cut < n; ++cut) EXPECT_EQ(ParseGvcpAck(out, cut, &a), ParseStatus::kTruncated) << cut;
  ASSERT_EQ(ParseGvcpAck(out, n, &a), ParseStatus::kOk);
  EXPECT_EQ(a.status, GEV_STATUS_WRITE_PROTECT);
  EXPECT_EQ(a.ack_id, 0x55);
  uint32_t index = 0;
  ASSERT_EQ(ParseIndexAck(a, GVCP_WRITEREG_ACK, &index), ParseStatus::kOk);
  EXPECT_EQ(index, 2u);
  // The index is returned only when the acknowledge is of the expected kind.
  EXPECT_EQ(ParseIndexAck(a, GVCP_WRITEMEM_ACK, &index), ParseStatus::kBadCode);
}

TEST(GvcpAck, ReadMemAck) {
  uint8_t out[64];
  uint8_t payload[12] = {0, 0, 2, 0, 'L', 'o', 'c', 'a', 'l', ':', 0, 0};
  size_t n = BuildGvcpAck(out, sizeof out, 0, GVCP_READMEM_ACK, 1, payload, 12);
  GvcpAckView a;
  ASSERT_EQ(ParseGvcpAck(out, n, &a), ParseStatus::kOk);
  ReadMemAckView r;
  ASSERT_EQ(ParseReadMemAck(a, &r), ParseStatus::kOk);
  // The first 4 payload bytes are the address, 0x200, and the remaining 8 are data.
  EXPECT_EQ(r.address, 0x200u);
  EXPECT_EQ(r.data_len, 8u);
  EXPECT_EQ(r.data[0], 'L');
  // A 10-byte payload leaves 6 data bytes, not a multiple of 4, so it is a bad length.
  n = BuildGvcpAck(out, sizeof out, 0, GVCP_READMEM_ACK, 1, payload, 10);
  ASSERT_EQ(ParseGvcpAck(out, n, &a), ParseStatus::kOk);
  EXPECT_EQ(ParseReadMemAck(a, &r), ParseStatus::kBadLength);
  // An error acknowledge with no payload lacks even the address, so it reads as truncated.
  n = BuildGvcpAck(out, sizeof out, GEV_STATUS_INVALID_ADDRESS, GVCP_READMEM_ACK, 1, nullptr, 0);
  ASSERT_EQ(ParseGvcpAck(out, n, &a), ParseStatus::kOk);
  EXPECT_EQ(ParseReadMemAck(a, &r), ParseStatus::kTruncated);
}

TEST(Discovery, AckRoundTripAndTexts) {
  DISCOVERY_ACK d{};
  d.spec_version_major = HostToNet16(1);
  d.spec_version_minor = HostToNet16(2);
  d.mac_high = HostToNet16(0x0211);
  d.mac_low = HostToNet32(0x22334455);
  d.current_ip = HostToNet32(0xA9FE0102);
  SetFixedText(d.manufacturer_name, sizeof d.manufacturer_name, "Maker");
  // A 40-character name is cut to 31 characters, leaving room for the NUL in a 32-byte field.
  SetFixedText(d.model_name, sizeof d.model_name, std::string(40, 'M'));  // cut to 31
  // FixedText must stop at the field size when no NUL is present, giving exactly 16 characters.
  std::memset(d.serial_number, 'S', sizeof d.serial_number);              // no NUL at all
  uint8_t out[GVCP_MAX_PACKET];
  size_t n = BuildDiscoveryAck(out, sizeof out, 0x99, d);
  // The discovery acknowledge is the 8-byte header plus a 248-byte payload.
  ASSERT_EQ(n, 8u + 248u);
  EXPECT_EQ(out[8 + 10], 0x02);  // MAC high at payload offset 10
  EXPECT_EQ(out[8 + 15], 0x55);
  GvcpAckView a;
  ASSERT_EQ(ParseGvcpAck(out, n, &a), ParseStatus::kOk);
  DISCOVERY_ACK back;
  ASSERT_EQ(ParseDiscoveryAck(a, &back), ParseStatus::kOk);
  EXPECT_TRUE(DiscoveryAckMac(back) == (_MAC_ADDR_TAG{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}));
  EXPECT_EQ(NetToHost32(back.current_ip), 0xA9FE0102u);
  EXPECT_EQ(FixedText(back.manufacturer_name, 32), "Maker");
  EXPECT_EQ(FixedText(back.model_name, 32).size(), 31u);
  EXPECT_EQ(FixedText(back.serial_number, 16), std::string(16, 'S'));

  // An acknowledge with a shorter payload is not a discovery answer.
  out[5] = 200;
  ASSERT_EQ(ParseGvcpAck(out, n, &a), ParseStatus::kOk);
  EXPECT_EQ(ParseDiscoveryAck(a, &back), ParseStatus::kTruncated);
}

TEST(Events, EventPacketsByDatagramLength) {
  uint8_t out[GVCP_MAX_MESSAGE_PACKET];
  EventEntry e[3] = {{0x9001, 0, 5, 1, 2}, {0x9002, 1, 6, 3, 4}, {0x9003, 0, 7, 0xFFFFFFFF, 0}};
  // Each event entry takes 16 bytes, so three entries give 8 + 48.
  size_t n = BuildEventCmd(out, sizeof out, 0x77, e, 3);
  ASSERT_EQ(n, 8u + 48u);
  EventPacketView v;
  ASSERT_EQ(ParseEventPacket(out, n, &v), ParseStatus::kOk);
  EXPECT_EQ(v.command, GVCP_EVENT_CMD);
  EXPECT_EQ(v.req_id, 0x77);
  ASSERT_EQ(v.count, 3u);
  EventEntry last = EventEntryAt(v, 2);
  EXPECT_EQ(last.event_id, 0x9003);
  EXPECT_EQ(last.block_id, 7);
  EXPECT_EQ(last.timestamp_high, 0xFFFFFFFFu);

  uint8_t data[100];
  for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i);
  n = BuildEventDataCmd(out, sizeof out, 0x78, e[1], data, 100);
  // The data packet is 8 header bytes, one 16-byte entry and 100 data bytes: 124.
  ASSERT_EQ(n, 124u);
  ASSERT_EQ(ParseEventPacket(out, n, &v), ParseStatus::kOk);
  EXPECT_EQ(v.command, GVCP_EVENTDATA_CMD);
  ASSERT_EQ(v.data_len, 100u);
  EXPECT_EQ(v.data[99], 99);
  EXPECT_EQ(EventEntryAt(v, 0).event_id, 0x9002);

  // 23 bytes is one short of the 24 that the header and one entry need.
  EXPECT_EQ(ParseEventPacket(out, 23, &v), ParseStatus::kTruncated);
  out[0] = 0x41;
  EXPECT_EQ(ParseEventPacket(out, n, &v), ParseStatus::kBadKey);
  // The key is restored but the command byte no longer names an event, so the packet is refused by
  // code.
  out[0] = 0x42, out[3] = 0x80;
  EXPECT_EQ(ParseEventPacket(out, n, &v), ParseStatus::kBadCode);

  // An event packet with no entries and event data past the size limit are both refused with 0.
  EXPECT_EQ(BuildEventCmd(out, sizeof out, 1, e, 0), 0u);
  EXPECT_EQ(BuildEventDataCmd(out, sizeof out, 1, e[0], data, 541), 0u);  // 24 + 541 > 564

  n = BuildEventAck(out, sizeof out, 0, true, 0x78);
  EXPECT_EQ(Take(out, n), (Bytes{0, 0, 0x00, 0xC3, 0, 0, 0x00, 0x78}));
}

}  // namespace
