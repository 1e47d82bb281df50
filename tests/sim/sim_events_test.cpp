// The simulator's message channel: event layout, one message in flight, the
// acknowledge rules, retransmission by MCTT and MCRC, closing the channel, raw
// messages and the periodic generator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "sim_client.h"
#include "test_env.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"

namespace vexa::sim::test {
namespace {

using Ms = std::chrono::milliseconds;

// One event message as the host received it. The parsed view, the copied entries, the copied data
// bytes and the length field are filled only when the datagram parses. Otherwise only raw is set,
// entries and data stay empty and length_field stays 0.
struct Event {
  Datagram raw;
  EventPacketView view;
  std::vector<EventEntry> entries;
  std::vector<uint8_t> data;
  // Header length field, read big-endian from byte offset 4. For one entry without data it is 16:
  // the 24-byte datagram less its 8-byte header.
  uint16_t length_field = 0;
};

// Each test gets a camera at its own loopback address and a UDP endpoint, host_, that plays the
// application receiving events. Member initializers run before SetUp, so address_ and host_ are
// ready when the camera starts.
class SimEvents : public SimFixture {
 protected:
  // A fatal failure inside Start ends only Start, but gtest still skips the test body because
  // SetUp recorded it.
  void SetUp() override { Start(TestConfig(address_.c_str())); }

  void Start(CameraConfig c) {
    StartCamera(c);
    // The host endpoint must have bound its socket, or Open would write a useless port into MCP.
    ASSERT_TRUE(host_.ok());
  }

  // Opens the channel towards host_, with the given time-out and retries.
  void Open(uint32_t mctt_ms = 200, uint32_t mcrc = 2) {
    // Time-out and retry count go in before the port. Writing MCP is what opens the channel (MCP 0
    // closes it in ClosingTheChannelDropsWhatWaits), so the first event already sees these values.
    ASSERT_EQ(client_->WriteReg(GEV_REG_MCTT, mctt_ms), 0);
    ASSERT_EQ(client_->WriteReg(GEV_REG_MCRC, mcrc), 0);
    // ntohl turns Ip's result into the host-order value 0x7F000001, the same number other tests
    // write literally into MCDA and SCDA0.
    ASSERT_EQ(client_->WriteReg(GEV_REG_MCDA, ntohl(Ip("127.0.0.1"))), 0);
    ASSERT_EQ(client_->WriteReg(GEV_REG_MCP, host_.port()), 0);
  }

  // Returns nullopt only when nothing arrives within timeout_ms. A datagram that fails to parse
  // still comes back, with empty entries. Callers that index entries[0] rely on the camera sending
  // well-formed events.
  std::optional<Event> Next(int timeout_ms = 500) {
    auto d = host_.Recv(timeout_ms);
    if (!d) return std::nullopt;
    Event e;
    e.raw = std::move(*d);
    if (ParseEventPacket(e.raw.bytes.data(), e.raw.bytes.size(), &e.view) != ParseStatus::kOk) return e;
    // Entries and data are copied out of the view so callers can compare them without touching the
    // parser's view.
    for (size_t k = 0; k < e.view.count; ++k) e.entries.push_back(EventEntryAt(e.view, k));
    if (e.view.data) e.data.assign(e.view.data, e.view.data + e.view.data_len);
    e.length_field = LoadBE16(e.raw.bytes.data() + 4);
    return e;
  }

  // Answers an event with an 8-byte acknowledge header and no payload, sent back to the datagram's
  // source, which is the camera's message port. answer 0 picks the matching code: EVENT_ACK for
  // EVENT_CMD, otherwise EVENTDATA_ACK. id_delta shifts the echoed id to make a mismatched answer.
  // from sends it from another endpoint.
  void Ack(const Event& e, uint16_t answer = 0, int id_delta = 0, UdpEndpoint* from = nullptr) {
    uint8_t ack[8];
    if (!answer) answer = e.view.command == GVCP_EVENT_CMD ? GVCP_EVENT_ACK : GVCP_EVENTDATA_ACK;
    // The cast wraps modulo 2^16: req_id 0xFFFF with id_delta 1 echoes 0.
    size_t n = BuildGvcpAck(ack, sizeof ack, 0, answer, static_cast<uint16_t>(e.view.req_id + id_delta), nullptr, 0);
    (from ? *from : host_).Send(ack, n, e.raw.ip, e.raw.port);
  }

  // Latching freezes the counter, so the separate high and low reads form one 64-bit value. EXPECT
  // is used because gtest's ASSERT cannot appear in a function returning a value.
  uint64_t LatchedTimestamp() {
    uint32_t hi = 0, lo = 0;
    EXPECT_EQ(client_->WriteReg(GEV_REG_TIMESTAMP_CONTROL, GEV_TIMESTAMP_CONTROL_LATCH), 0);
    EXPECT_EQ(client_->ReadReg(GEV_REG_TIMESTAMP_VALUE_HIGH, &hi), 0);
    EXPECT_EQ(client_->ReadReg(GEV_REG_TIMESTAMP_VALUE_LOW, &lo), 0);
    return uint64_t{hi} << 32 | lo;
  }

  // Index 31 keeps this camera apart from the stranger at 32 and the stand-alone cameras at 33 and
  // 34.
  std::string address_ = vexa::test::LoopbackAddress(31);
  UdpEndpoint host_{"127.0.0.1"};
};

// The two latched timestamps bracket the raise, so the event's timestamp must fall between them.
// RaiseEvent's arguments are id, data, stream channel and block id, as the entry checks below
// show. Empty data gives an EVENT_CMD.
TEST_F(SimEvents, EventLayoutFromTheMessagePortAndAcknowledged) {
  Open();
  uint64_t before = LatchedTimestamp();
  ASSERT_TRUE(cam_->RaiseEvent(0x9001, {}, 0, 77));
  auto e = Next();
  ASSERT_TRUE(e);
  uint64_t after = LatchedTimestamp();
  EXPECT_EQ(e->raw.ip, Ip(address_));
  EXPECT_EQ(e->raw.port, cam_->MessagePort());
  EXPECT_NE(e->raw.port, cam_->Port()) << "events leave from a socket of their own";
  // 24 bytes: the 8-byte header plus one 16-byte entry.
  ASSERT_EQ(e->raw.bytes.size(), 24u);
  EXPECT_EQ(e->raw.bytes[0], 0x42);
  EXPECT_EQ(e->view.flag, GVCP_FLAG_ACK_REQUIRED);
  EXPECT_EQ(e->view.command, GVCP_EVENT_CMD);
  EXPECT_EQ(e->length_field, 16);
  EXPECT_NE(e->view.req_id, 0);
  ASSERT_EQ(e->entries.size(), 1u);
  EXPECT_EQ(LoadBE16(e->raw.bytes.data() + 8), 0) << "reserved";
  EXPECT_EQ(e->entries[0].event_id, 0x9001);
  EXPECT_EQ(e->entries[0].stream_channel, 0);
  EXPECT_EQ(e->entries[0].block_id, 77);
  uint64_t ts = uint64_t{e->entries[0].timestamp_high} << 32 | e->entries[0].timestamp_low;
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  Ack(*e);
  // Counters are read only once the camera has nothing in flight, so the acknowledge has been
  // counted.
  ASSERT_TRUE(cam_->WaitEventsIdle(1000));
  auto k = cam_->Counters();
  EXPECT_EQ(k.events_sent, 1u);
  EXPECT_EQ(k.event_acks, 1u);
  EXPECT_EQ(k.event_retransmits, 0u);
  // 250 ms is longer than the 200 ms MCTT that Open sets by default, so a repeat would have shown
  // up.
  EXPECT_FALSE(Next(250)) << "an acknowledged event is not repeated";
}

TEST_F(SimEvents, EventDataCarriesItsBytesAndWantsTheDataAcknowledge) {
  // A 40 ms time-out with 5 retries leaves enough repeats to still be coming after the two wrong
  // acknowledges.
  Open(40, 5);
  // kMaxEventData is the largest payload accepted; RefusedEvents shows one more byte refused. i *
  // 7 truncated to a byte varies each position, so a shifted or cut payload fails the comparison.
  std::vector<uint8_t> data(kMaxEventData);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(cam_->RaiseEvent(0x9002, data, 3, 9));
  auto e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->view.command, GVCP_EVENTDATA_CMD);
  // 8-byte header, 16-byte entry, then the data bytes.
  EXPECT_EQ(e->raw.bytes.size(), 24 + kMaxEventData);
  EXPECT_EQ(e->length_field, 16 + kMaxEventData);
  EXPECT_EQ(e->entries[0].event_id, 0x9002);
  EXPECT_EQ(e->entries[0].stream_channel, 3);
  EXPECT_EQ(e->data, data);
  // An EVENT_ACK does not answer an EVENTDATA_CMD, nor does another id: both repeat it.
  Ack(*e, GVCP_EVENT_ACK);
  // answer 0 picks the right EVENTDATA_ACK code, but id_delta 1 echoes the wrong request id.
  Ack(*e, 0, 1);
  // This is a retransmission after MCTT, byte for byte the same datagram as the first one.
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view.req_id, e->view.req_id);
  EXPECT_EQ(again->raw.bytes, e->raw.bytes);
  Ack(*again);
  ASSERT_TRUE(cam_->WaitEventsIdle(1000));
  auto k = cam_->Counters();
  EXPECT_EQ(k.event_acks, 1u);
  // Exactly the two wrong acknowledges sent above.
  EXPECT_EQ(k.event_acks_ignored, 2u);
  // At least one repeat, possibly more if MCTT passed again before the good acknowledge arrived.
  EXPECT_GE(k.event_retransmits, 1u);
  EXPECT_EQ(k.events_unacknowledged, 0u);
}

TEST_F(SimEvents, UnansweredEventIsRepeatedMcrcTimesEveryMcttThenGivenUp) {
  // 30 ms time-out and 3 retries, so the first event is given up after about 4 × 30 ms.
  Open(30, 3);
  const auto raised = std::chrono::steady_clock::now();
  ASSERT_TRUE(cam_->RaiseEvent(1));
  ASSERT_TRUE(cam_->RaiseEvent(2));
  std::vector<std::pair<Event, std::chrono::steady_clock::time_point>> got;
  // Stops at the first message of event 2 so its own repeats are not collected, or after 300 ms of
  // silence.
  while (auto e = Next(300)) {
    got.emplace_back(*e, std::chrono::steady_clock::now());
    if (e->entries.size() == 1 && e->entries[0].event_id == 2) break;
  }
  // Four transmissions of the first (one plus three retries), then the second.
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].first.entries[0].event_id, 1);
    EXPECT_EQ(got[i].first.view.req_id, got[0].first.view.req_id);
  }
  // A datagram arrives after it was sent: the last repeat cannot come before 3 x MCTT.
  EXPECT_GE(got[3].second - raised, Ms(90)) << "repeated before MCTT passed";
  // The second event gets a new request id.
  EXPECT_NE(got[4].first.view.req_id, got[0].first.view.req_id);
  Ack(got[4].first);
  ASSERT_TRUE(cam_->WaitEventsIdle(1000));
  auto k = cam_->Counters();
  EXPECT_EQ(k.events_sent, 2u);
  EXPECT_EQ(k.event_retransmits, 3u);
  // The first event, given up after its retries, counts as the single unacknowledged one.
  EXPECT_EQ(k.events_unacknowledged, 1u);
  EXPECT_EQ(k.event_acks, 1u);
}

TEST_F(SimEvents, OneMessageInFlightAndIdsCountUp) {
  // A 1 s time-out lies far beyond the 50 ms check, so no retransmission can be mistaken for the
  // next event.
  Open(1000, 1);
  for (uint16_t id = 10; id < 13; ++id) ASSERT_TRUE(cam_->RaiseEvent(id));
  uint16_t last_req = 0;
  for (uint16_t id = 10; id < 13; ++id) {
    auto e = Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->entries[0].event_id, id);
    // Skipped on the first event only: request ids are nonzero, so 0 marks that no previous id
    // exists yet.
    if (last_req) {
      // The cast keeps the expected id modulo 2^16, so 0xFFFF is followed by 0.
      EXPECT_EQ(e->view.req_id, static_cast<uint16_t>(last_req + 1));
    }
    last_req = e->view.req_id;
    // Events 11 and 12 are already queued, so a datagram here would mean the next one left before
    // this acknowledge.
    EXPECT_FALSE(host_.Recv(50)) << "the next event went before this one was acknowledged";
    Ack(*e);
  }
  EXPECT_TRUE(cam_->WaitEventsIdle(1000));
}

TEST_F(SimEvents, SeveralEventsInOneMessage) {
  Open();
  std::vector<EventSpec> specs;
  // Each spec is id, stream channel and block id, here the same block 500 for all.
  for (uint16_t i = 0; i < kMaxEventsPerMessage; ++i) specs.push_back({static_cast<uint16_t>(0x100 + i), i, 500});
  ASSERT_TRUE(cam_->RaiseEvents(specs));
  auto e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->view.command, GVCP_EVENT_CMD);
  // One header, then 16 bytes per entry, with no data section.
  EXPECT_EQ(e->raw.bytes.size(), 8 + 16 * kMaxEventsPerMessage);
  ASSERT_EQ(e->entries.size(), kMaxEventsPerMessage);
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(e->entries[i].event_id, specs[i].id);
    EXPECT_EQ(e->entries[i].stream_channel, specs[i].channel);
    EXPECT_EQ(e->entries[i].timestamp_low, e->entries[0].timestamp_low) << "raised together";
  }
  Ack(*e);
  EXPECT_TRUE(cam_->WaitEventsIdle(1000));
}

TEST_F(SimEvents, RefusedEvents) {
  // Closed channel: nothing goes, the event is counted as discarded.
  EXPECT_FALSE(cam_->RaiseEvent(1));
  EXPECT_EQ(cam_->Counters().events_discarded, 1u);
  Open();
  // One byte more than kMaxEventData, an empty list and one entry too many are all refused before
  // sending. None of them reaches host_ or the sent counter.
  EXPECT_FALSE(cam_->RaiseEvent(1, std::vector<uint8_t>(kMaxEventData + 1)));
  EXPECT_FALSE(cam_->RaiseEvents({}));
  EXPECT_FALSE(cam_->RaiseEvents(std::vector<EventSpec>(kMaxEventsPerMessage + 1)));
  EXPECT_FALSE(Next(100));
  EXPECT_EQ(cam_->Counters().events_sent, 0u);
}

TEST_F(SimEvents, AcknowledgeFromAnotherAddressIsIgnored) {
  // One retry, so exactly one repeat follows the stranger's acknowledge within Next's 500 ms.
  Open(60, 1);
  ASSERT_TRUE(cam_->RaiseEvent(5));
  auto e = Next();
  ASSERT_TRUE(e);
  // Another loopback source address: the camera must accept acknowledges only from the address it
  // sends to.
  UdpEndpoint stranger(vexa::test::LoopbackAddress(32).c_str());
  ASSERT_TRUE(stranger.ok());
  Ack(*e, 0, 0, &stranger);
  auto again = Next();
  ASSERT_TRUE(again) << "the stranger's acknowledge stopped the retransmission";
  EXPECT_EQ(again->view.req_id, e->view.req_id);
  Ack(*again);
  ASSERT_TRUE(cam_->WaitEventsIdle(1000));
  EXPECT_EQ(cam_->Counters().event_acks_ignored, 1u);
  EXPECT_EQ(cam_->Counters().event_acks, 1u);
}

TEST_F(SimEvents, ClosingTheChannelDropsWhatWaits) {
  // No retries and a 5 s time-out keep the first event in flight for the whole test, with events 2
  // and 3 queued behind it.
  Open(5000, 0);
  for (uint16_t id = 1; id <= 3; ++id) ASSERT_TRUE(cam_->RaiseEvent(id));
  ASSERT_TRUE(Next());
  ASSERT_EQ(client_->WriteReg(GEV_REG_MCP, 0), 0);
  ASSERT_TRUE(cam_->WaitEventsIdle(1000));
  // Three discards: the event in flight and the two that were waiting.
  EXPECT_EQ(cam_->Counters().events_discarded, 3u);
  // Reopened, it starts empty.
  Open();
  // Nothing left over from before the close arrives on the reopened channel.
  EXPECT_FALSE(Next(100));
  ASSERT_TRUE(cam_->RaiseEvent(9));
  auto e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->entries[0].event_id, 9);
}

TEST_F(SimEvents, LosingControlClosesTheChannel) {
  ASSERT_EQ(client_->WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
  Open();
  // DropControl is expected to clear MCP along with the privilege.
  cam_->DropControl();
  // Preset to 1 so a read that leaves it untouched cannot pass as 0.
  uint32_t mcp = 1;
  ASSERT_EQ(client_->ReadReg(GEV_REG_MCP, &mcp), 0);
  EXPECT_EQ(mcp, 0u);
  EXPECT_FALSE(cam_->RaiseEvent(1));
}

TEST_F(SimEvents, RawMessagesGoAsTheyAre) {
  // Fails before Open because no destination port is set.
  EXPECT_FALSE(cam_->SendRawMessage({1, 2, 3})) << "no destination yet";
  Open();
  // Arbitrary bytes: the raw path must send them unchanged, without parsing or rewriting.
  std::vector<uint8_t> junk = {0x42, 0x01, 0x00, 0x99, 0x00, 0x40, 0x00, 0x01, 7};
  ASSERT_TRUE(cam_->SendRawMessage(junk));
  auto d = host_.Recv(500);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, junk);
  EXPECT_EQ(d->ip, Ip(address_));
  EXPECT_EQ(d->port, cam_->MessagePort());
  // With the second argument true, the datagram arrives from an address other than the camera's.
  ASSERT_TRUE(cam_->SendRawMessage(junk, true));
  d = host_.Recv(500);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, junk);
  EXPECT_NE(d->ip, Ip(address_));
  // Both raw sends count, and neither goes through the event acknowledge rules.
  EXPECT_EQ(cam_->Counters().raw_messages, 2u);
}

// A camera of its own whose generator raises events at 200 Hz, alternating between the two ids.
// Each carries 6 data bytes, so each is an EVENTDATA_CMD.
TEST(SimEventsGenerator, RaisesTheIdsInTurnAtTheRate) {
  CameraConfig c = TestConfig(vexa::test::LoopbackAddress(33).c_str());
  c.event_generator.rate_hz = 200;
  c.event_generator.ids = {0x9100, 0x9101};
  c.event_generator.data_bytes = 6;
  Camera cam(c);
  std::string err;
  ASSERT_TRUE(cam.Start(&err)) << err;
  UdpEndpoint host("127.0.0.1");
  GvcpClient client(Ip(c.address), cam.Port());
  ASSERT_EQ(client.WriteReg(GEV_REG_MCDA, ntohl(Ip("127.0.0.1"))), 0);
  ASSERT_EQ(client.WriteReg(GEV_REG_MCP, host.port()), 0);
  for (int i = 0; i < 6; ++i) {
    auto d = host.Recv(1000);
    ASSERT_TRUE(d);
    EventPacketView v;
    ASSERT_EQ(ParseEventPacket(d->bytes.data(), d->bytes.size(), &v), ParseStatus::kOk);
    EXPECT_EQ(v.command, GVCP_EVENTDATA_CMD);
    // Odd messages carry 0x9101 and even ones 0x9100.
    EXPECT_EQ(EventEntryAt(v, 0).event_id, i % 2 ? 0x9101 : 0x9100);
    ASSERT_EQ(v.data_len, 6u);
    uint8_t ack[8];
    // Each message is acknowledged at once so the next generated event is not held behind it while
    // it waits for an answer.
    host.Send(ack, BuildEventAck(ack, sizeof ack, 0, true, v.req_id), d->ip, d->port);
  }
}

TEST(SimEventsNoAck, MessagesWithoutTheFlagAreSentOnceAndBackToBack) {
  CameraConfig c = TestConfig(vexa::test::LoopbackAddress(34).c_str());
  // Events go out without the acknowledge flag, so MCTT and MCRC must not cause repeats.
  c.event_ack_required = false;
  Camera cam(c);
  std::string err;
  ASSERT_TRUE(cam.Start(&err)) << err;
  UdpEndpoint host("127.0.0.1");
  GvcpClient client(Ip(c.address), cam.Port());
  // With a 20 ms MCTT, the 100 ms wait below would catch any repeat.
  ASSERT_EQ(client.WriteReg(GEV_REG_MCTT, 20), 0);
  ASSERT_EQ(client.WriteReg(GEV_REG_MCDA, ntohl(Ip("127.0.0.1"))), 0);
  ASSERT_EQ(client.WriteReg(GEV_REG_MCP, host.port()), 0);
  for (uint16_t id = 1; id <= 5; ++id) ASSERT_TRUE(cam.RaiseEvent(id));
  for (uint16_t id = 1; id <= 5; ++id) {
    auto d = host.Recv(500);
    ASSERT_TRUE(d);
    // Byte 1 is the flag byte, GVCP_FLAG_ACK_REQUIRED in the first test and zero here.
    EXPECT_EQ(d->bytes[1], 0);
    // Offset 10 is the first entry's event id: 8 header bytes, then 2 reserved bytes.
    EXPECT_EQ(LoadBE16(d->bytes.data() + 10), id);
  }
  EXPECT_FALSE(host.Recv(100)) << "repeated without an acknowledge asked for";
  EXPECT_EQ(cam.Counters().event_retransmits, 0u);
  EXPECT_EQ(cam.Counters().events_unacknowledged, 0u);
}

}  // namespace
}  // namespace vexa::sim::test
