// Camera events through the C interface against simulated cameras: every event of
// both kinds arrives with its fields and is acknowledged once, two devices on one
// adapter at once, malformed and foreign datagrams, the eventfd, flushing, and
// unregistering or closing while the worker waits.
#include <future>
#include <map>

#include "base/HandleBase.h"
#include "control/Device.h"
#include "events_fixture.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using vexa::common::GEV_REG_MCP;

// One decoded queue entry. result starts as GC_ERR_ERROR, so an entry the library never filled
// does not pass as a success.
struct Received {
  GC_ERROR result = GC_ERR_ERROR;
  _QR_EVENT record{};
  uint16_t id = 0, channel = 0, block = 0;
  uint64_t timestamp = 0;
  std::vector<uint8_t> data;
};

// Takes the oldest entry and decodes it with GCGetEventDataInfo.
Received Take(EVENT_HANDLE ev) {
  Received r;
  // The size is in/out: the record's capacity goes in, and the size written comes back.
  uint32_t size = sizeof r.record;
  r.result = GCGetEventData(ev, &r.record, &size);
  EXPECT_EQ(size, uint32_t{EVENT_DEVICE_DATA_SIZE});
  INFO_DATATYPE type = 0;
  // n is the capacity in bytes and is overwritten with the length returned, so it is reset before
  // each field: 2 for the 16-bit fields, 8 for the timestamp.
  uint32_t n = 2;
  EXPECT_EQ(GCGetEventDataInfo(ev, &r.record, size, EVENT_DATA_ID, &type, &r.id, &n), GC_ERR_SUCCESS);
  n = 2;
  EXPECT_EQ(GCGetEventDataInfo(ev, &r.record, size, EVENT_DATA_CHANNEL, &type, &r.channel, &n), GC_ERR_SUCCESS);
  n = 2;
  EXPECT_EQ(GCGetEventDataInfo(ev, &r.record, size, EVENT_DATA_BLOCK_ID, &type, &r.block, &n), GC_ERR_SUCCESS);
  n = 8;
  EXPECT_EQ(GCGetEventDataInfo(ev, &r.record, size, EVENT_DATA_TIMESTAMP, &type, &r.timestamp, &n), GC_ERR_SUCCESS);
  uint8_t data[600];
  n = sizeof data;
  // The value is requested as a buffer even for events without data; those come back with no
  // bytes.
  EXPECT_EQ(GCGetEventDataInfo(ev, &r.record, size, EVENT_DATA_VALUE, &type, data, &n), GC_ERR_SUCCESS);
  EXPECT_EQ(type, INFO_DATATYPE_BUFFER);
  // The min keeps the copy inside the 600-byte buffer if n reports more than it holds.
  r.data.assign(data, data + std::min<uint32_t>(n, sizeof data));
  return r;
}

// The camera's clock, latched.
uint64_t CameraTime(vexa::sim::Camera& cam) {
  uint32_t hi = 0, lo = 0;
  // Latching first makes the high and low halves come from one instant. For example, hi = 1 and lo
  // = 5 give 4,294,967,301.
  cam.WriteRegister(vexa::common::GEV_REG_TIMESTAMP_CONTROL, vexa::common::GEV_TIMESTAMP_CONTROL_LATCH);
  cam.ReadRegister(vexa::common::GEV_REG_TIMESTAMP_VALUE_HIGH, &hi);
  cam.ReadRegister(vexa::common::GEV_REG_TIMESTAMP_VALUE_LOW, &lo);
  return uint64_t{hi} << 32 | lo;
}

// The camera's message channel port register; the tests read 0 as a closed channel.
uint32_t Mcp(vexa::sim::Camera& cam) {
  uint32_t v = 0;
  cam.ReadRegister(GEV_REG_MCP, &v);
  return v;
}

// Bytes wrap to 8 bits. For example, seed 2 at i = 20 gives 2 + 260 = 262, stored as 6.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 13);
  return d;
}

// Runs f on another thread and tells whether it finished in time (a deadlock guard).
template <class F>
bool FinishesWithin(std::chrono::milliseconds limit, F f) {
  // launch::async forces a real thread, so the limit measures f itself and not deferred work.
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "still blocked after " << limit.count() << " ms";
  done.wait();  // the test cannot go on while it runs
  return false;
}

class DeviceEvents : public CameraFixture {
 protected:
  // One camera of ours with its device opened.
  void OpenOne(int n) {
    // Each test passes its own n, so its camera sits on a loopback address of its own.
    cam_ = &AddCamera(Config(n));
    OpenLoopback();
    dev_ = Open(*cam_);
    ASSERT_TRUE(dev_);
  }
  // ... and registered for its events, with fd_ as the event object.
  void OpenOneAndRegister(int n) {
    ASSERT_NO_FATAL_FAILURE(OpenOne(n));
    ASSERT_EQ(GCRegisterEvent(dev_, EVENT_TYPE_DEVICE, fd_.fd, &ev_), GC_ERR_SUCCESS);
  }

  vexa::sim::Camera* cam_ = nullptr;
  DEV_HANDLE dev_ = nullptr;
  EventFd fd_;
  EVENT_HANDLE ev_ = nullptr;
};

TEST_F(DeviceEvents, EveryEventOfBothKindsArrivesWithItsFieldsAndIsAcknowledgedOnce) {
  ASSERT_NO_FATAL_FAILURE(OpenOneAndRegister(11));
  // The camera register is read directly, not through the library.
  EXPECT_NE(Mcp(*cam_), 0u) << "registration opens the message channel";
  // On a loaded machine an acknowledge can take longer than the camera's default
  // 300 ms; a long transmission time-out keeps "no retransmits" about the library.
  cam_->WriteRegister(vexa::common::GEV_REG_MCTT, 20000);

  struct Expect {
    uint16_t id, channel, block;
    std::vector<uint8_t> data;
  };
  std::vector<Expect> expect;
  // Each pass adds two events. One has no data: id 0x9000+i, channel i%4, block i+1. One has data:
  // id 0xA000+i, channel 0xFFFF, block 1000+i. That makes 50 in all.
  constexpr int kEach = 25;
  for (int i = 0; i < kEach; ++i) {
    expect.push_back(
        {static_cast<uint16_t>(0x9000 + i), static_cast<uint16_t>(i % 4), static_cast<uint16_t>(i + 1), {}});
    // Data from 1 byte up to the largest a message holds.
    size_t len = i == 0 ? vexa::sim::kMaxEventData : 1 + (i * 37) % 539;
    expect.push_back({static_cast<uint16_t>(0xA000 + i), 0xFFFF, static_cast<uint16_t>(1000 + i),
                      Pattern(len, static_cast<uint8_t>(i))});
  }
  // The lower bound for every timestamp checked below.
  const uint64_t before = CameraTime(*cam_);
  for (const auto& e : expect) ASSERT_TRUE(cam_->RaiseEvent(e.id, e.data, e.channel, e.block));
  // And one EVENT_CMD carrying three events.
  ASSERT_TRUE(cam_->RaiseEvents({{0x9100, 1, 7}, {0x9101, 2, 8}, {0x9102, 3, 9}}));
  // The three-event message is a single entry, so total is 50 + 1 = 51.
  const size_t total = expect.size() + 1;

  std::vector<Received> got;
  // Each wake waits up to 5 s and drains everything queued. The loop ends at 51 entries or on a
  // wait that times out.
  while (got.size() < total && fd_.Set(5000)) {
    while (Queued(ev_) > 0) got.push_back(Take(ev_));
  }
  const uint64_t after = CameraTime(*cam_);
  ASSERT_EQ(got.size(), total);
  EXPECT_FALSE(fd_.Set()) << "the eventfd is reset when the last entry is taken";
  uint64_t last_ts = before;
  for (size_t k = 0; k < expect.size(); ++k) {
    const Received& r = got[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(r.result, GC_ERR_SUCCESS);
    // kind 0 marks an entry without data, and 1 an entry with data.
    EXPECT_EQ(r.record.kind, expect[k].data.empty() ? 0 : 1);
    EXPECT_EQ(r.id, expect[k].id);
    EXPECT_EQ(r.channel, expect[k].channel);
    EXPECT_EQ(r.block, expect[k].block);
    EXPECT_EQ(r.data, expect[k].data);
    // The camera's own 64-bit clock, in the order raised.
    EXPECT_GE(r.timestamp, last_ts);
    EXPECT_LE(r.timestamp, after);
    last_ts = r.timestamp;
  }
  // The record of the three-event message holds all three; the data info calls name the first.
  const Received& multi = got.back();
  EXPECT_EQ(multi.record.kind, 0);
  ASSERT_EQ(multi.record.events.count, 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(multi.record.events.items[k].eventId, 0x9100 + k);
    EXPECT_EQ(multi.record.events.items[k].channel, 1 + k);
    EXPECT_EQ(multi.record.events.items[k].blockId, 7 + k);
  }
  EXPECT_EQ(multi.id, 0x9100);
  EXPECT_EQ(multi.block, 7);
  EXPECT_TRUE(multi.data.empty());

  EXPECT_EQ(Fired(ev_), total);
  // Waiting for the camera to go idle lets acknowledges still in flight reach the counters.
  ASSERT_TRUE(cam_->WaitEventsIdle(20000));
  auto k = cam_->Counters();
  EXPECT_EQ(k.events_sent, total);
  EXPECT_EQ(k.event_acks, total) << "every event acknowledged";
  EXPECT_EQ(k.event_acks_ignored, 0u);
  EXPECT_EQ(k.event_retransmits, 0u) << "nothing repeated while acknowledges flow";
  EXPECT_EQ(k.events_unacknowledged, 0u);
  EXPECT_EQ(GCUnregisterEvent(ev_, nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(Mcp(*cam_), 0u) << "the last registration closes the channel";
}

TEST_F(DeviceEvents, TwoDevicesOnOneAdapterReceiveTheirEventsAtOnce) {
  // Two cameras with distinct addresses; both devices are reached through the same loopback
  // interface.
  vexa::sim::Camera* cams[2] = {&AddCamera(Config(12)), &AddCamera(Config(13))};
  OpenLoopback();
  DEV_HANDLE devs[2] = {Open(*cams[0]), Open(*cams[1])};
  ASSERT_TRUE(devs[0] && devs[1]);
  EventFd fds[2];
  EVENT_HANDLE evs[2] = {};
  for (int c = 0; c < 2; ++c)
    ASSERT_EQ(GCRegisterEvent(devs[c], EVENT_TYPE_DEVICE, fds[c].fd, &evs[c]), GC_ERR_SUCCESS);
  EXPECT_NE(Mcp(*cams[0]), Mcp(*cams[1])) << "each device listens on a port of its own";

  constexpr int kEach = 40;
  std::thread raisers[2];
  for (int c = 0; c < 2; ++c) {
    // Both cameras raise at the same time. Odd i carries 8 pattern bytes, and even i carries none.
    raisers[c] = std::thread([&, c] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<uint8_t> data = i % 2 ? Pattern(8, static_cast<uint8_t>(c)) : std::vector<uint8_t>{};
        cams[c]->RaiseEvent(static_cast<uint16_t>(0x1000 * (c + 1) + i), data, 0, static_cast<uint16_t>(i));
      }
    });
  }
  for (auto& t : raisers) t.join();
  std::vector<uint16_t> ids[2];
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((ids[0].size() < kEach || ids[1].size() < kEach) && std::chrono::steady_clock::now() < until) {
    pollfd p[2] = {{fds[0].fd, POLLIN, 0}, {fds[1].fd, POLLIN, 0}};
    // poll's result is not checked. The loop ends either on the counts or on the 10 s deadline,
    // and each queue is drained after every wake.
    poll(p, 2, 500);
    for (int c = 0; c < 2; ++c)
      while (Queued(evs[c]) > 0) ids[c].push_back(Take(evs[c]).id);
  }
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(ids[c].size(), size_t{kEach}) << "device " << c;
    // Order is kept per device. For example, c = 1, i = 5 expects id 0x2005.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(ids[c][i], 0x1000 * (c + 1) + i) << "device " << c;
    ASSERT_TRUE(cams[c]->WaitEventsIdle(2000));
    EXPECT_EQ(cams[c]->Counters().event_acks, uint64_t{kEach});
    EXPECT_EQ(cams[c]->Counters().event_retransmits, 0u);
    EXPECT_EQ(GCUnregisterEvent(evs[c], nullptr), GC_ERR_SUCCESS);
  }
}

TEST_F(DeviceEvents, MalformedAndForeignDatagramsGiveNoEntryAndTheGoodOneStillArrives) {
  ASSERT_NO_FATAL_FAILURE(OpenOneAndRegister(14));

  // A well-formed EVENT_CMD (one entry, 24 bytes) or EVENTDATA_CMD, to be bent.
  auto event = [](uint16_t command, uint16_t id, size_t data = 0) {
    std::vector<uint8_t> p(24 + data, 0);
    p[0] = 0x42;
    p[1] = 0x01;
    vexa::common::StoreBE16(p.data() + 2, command);
    vexa::common::StoreBE16(p.data() + 4, static_cast<uint16_t>(16 + data));
    vexa::common::StoreBE16(p.data() + 6, 0x7000);
    vexa::common::StoreBE16(p.data() + 10, id);
    return p;
  };
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
    bool foreign;
  };
  std::vector<Bad> bad;
  {
    // Length 15 agrees with the 23 bytes sent, but that is one byte short of the 24 of a one-entry
    // message.
    auto short23 = event(0x00C0, 0xBAD1);
    short23.resize(23);
    vexa::common::StoreBE16(short23.data() + 4, 15);
    bad.push_back({"23 bytes", short23, false});
    auto key = event(0x00C0, 0xBAD2);
    key[0] = 0x43;
    bad.push_back({"wrong key", key, false});
    bad.push_back({"unknown command", event(0x00C4, 0xBAD3), false});
    bad.push_back({"an acknowledge code", event(0x0081, 0xBAD4), false});
    auto longer = event(0x00C0, 0xBAD5);
    // A length of 32 would need 40 bytes, but the datagram holds only 24.
    vexa::common::StoreBE16(longer.data() + 4, 32);
    bad.push_back({"length field past the datagram", longer, false});
    auto junk = event(0x00C0, 0xBAD6);
    // The length field still says 16, so 16 bytes of 0xEE trail the message.
    junk.resize(40, 0xEE);
    bad.push_back({"bytes past the length field", junk, false});
    auto data = event(0x00C2, 0xBAD7, 10);
    // Ten data bytes make a 34-byte datagram, but the length field claims 100 bytes more.
    vexa::common::StoreBE16(data.data() + 4, 116);
    bad.push_back({"event data shorter than declared", data, false});
    // foreign = true sends from the camera's other_address, which the fixture sets to a stranger.
    // Only these two count as foreign datagrams below.
    bad.push_back({"a good event from a stranger", event(0x00C0, 0xBAD8), true});
    bad.push_back({"a good event with data from a stranger", event(0x00C2, 0xBAD9, 4), true});
    bad.push_back({"empty", {}, false});
  }
  // Every bad datagram is sent before the good event on the same path.
  for (const auto& b : bad) ASSERT_TRUE(cam_->SendRawMessage(b.bytes, b.foreign)) << b.what;
  ASSERT_TRUE(cam_->RaiseEvent(0x600D, {1, 2, 3}));
  ASSERT_TRUE(fd_.Set(5000));
  Received r = Take(ev_);
  EXPECT_EQ(r.id, 0x600D);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3}));
  // The good event came after the bad ones on the same socket: they were all read by now.
  EXPECT_EQ(Queued(ev_), 0u);
  EXPECT_EQ(Fired(ev_), 1u);
  // Reaches the library's device object behind the handle, to read its foreign-datagram counter.
  auto* device = CHandleBase::As<CDevice>(dev_);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetForeignDatagrams(), 2u);
  ASSERT_TRUE(cam_->WaitEventsIdle(2000));
  EXPECT_EQ(cam_->Counters().event_acks, 1u);
  // No acknowledge was sent for any of the bad datagrams.
  EXPECT_EQ(cam_->Counters().event_acks_ignored, 0u) << "nothing malformed was acknowledged";
  EXPECT_EQ(GCUnregisterEvent(ev_, nullptr), GC_ERR_SUCCESS);
}

TEST_F(DeviceEvents, EventFdAndFlush) {
  ASSERT_NO_FATAL_FAILURE(OpenOne(15));
  uint64_t one = 5;
  // Adding 5 to the counter sets the eventfd before registration, so the next check shows that
  // registering clears it.
  ASSERT_EQ(write(fd_.fd, &one, sizeof one), 8);
  ASSERT_TRUE(fd_.Set());
  ASSERT_EQ(GCRegisterEvent(dev_, EVENT_TYPE_DEVICE, fd_.fd, &ev_), GC_ERR_SUCCESS);
  EXPECT_FALSE(fd_.Set()) << "reset at registration";

  for (uint16_t id = 1; id <= 3; ++id) ASSERT_TRUE(cam_->RaiseEvent(id));
  ASSERT_TRUE(WaitQueued(ev_, 3));
  EXPECT_TRUE(fd_.Set());
  // Size query and a short buffer leave the entry.
  uint32_t size = 0;
  // A null buffer with size 0 reports the size it needs. With the right size, a null buffer
  // succeeds, and the queue count below shows no entry was taken.
  EXPECT_EQ(GCGetEventData(ev_, nullptr, &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, uint32_t{EVENT_DEVICE_DATA_SIZE});
  size = EVENT_DEVICE_DATA_SIZE;
  EXPECT_EQ(GCGetEventData(ev_, nullptr, &size), GC_ERR_SUCCESS);
  _QR_EVENT rec{};
  size = EVENT_DEVICE_DATA_SIZE - 1;
  EXPECT_EQ(GCGetEventData(ev_, &rec, &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, uint32_t{EVENT_DEVICE_DATA_SIZE});
  // A null size pointer fails, and none of these calls removes an entry.
  EXPECT_EQ(GCGetEventData(ev_, &rec, nullptr), GC_ERR_ERROR);
  EXPECT_EQ(Queued(ev_), 3u);
  EXPECT_EQ(Take(ev_).id, 1);
  EXPECT_TRUE(fd_.Set()) << "still set while entries wait";
  // Decoding needs the whole record, and a known command.
  uint16_t v = 0;
  uint32_t n = 2;
  // A record size one byte short is refused.
  EXPECT_EQ(GCGetEventDataInfo(ev_, &rec, EVENT_DEVICE_DATA_SIZE - 1, EVENT_DATA_ID, nullptr, &v, &n),
            GC_ERR_INVALID_BUFFER_SIZE);
  // An info command outside the known set is refused as a parameter error.
  EXPECT_EQ(GCGetEventDataInfo(ev_, &rec, EVENT_DEVICE_DATA_SIZE, 5, nullptr, &v, &n), GC_ERR_INVALID_PARAMETER);

  // Flushing drops the two remaining entries. Unlike taking the last entry, it leaves the eventfd
  // set and the fired count unchanged.
  ASSERT_EQ(GCEventFlush(ev_), GC_ERR_SUCCESS);
  EXPECT_EQ(Queued(ev_), 0u);
  EXPECT_EQ(Fired(ev_), 3u) << "flushing does not undo deliveries";
  EXPECT_TRUE(fd_.Set()) << "set after a flush";
  size = EVENT_DEVICE_DATA_SIZE;
  EXPECT_EQ(GCGetEventData(ev_, &rec, &size), GC_ERR_ERROR) << "empty queue";
  ASSERT_TRUE(cam_->RaiseEvent(4));
  ASSERT_TRUE(WaitQueued(ev_, 1));
  EXPECT_EQ(Take(ev_).id, 4);
  EXPECT_FALSE(fd_.Set()) << "reset when the last entry was taken";
  EXPECT_EQ(Fired(ev_), 4u);
  EXPECT_EQ(GCUnregisterEvent(ev_, nullptr), GC_ERR_SUCCESS);

  // Without an eventfd the entries queue all the same.
  ASSERT_EQ(GCRegisterEvent(dev_, EVENT_TYPE_DEVICE, -1, &ev_), GC_ERR_SUCCESS);
  ASSERT_TRUE(cam_->RaiseEvent(5));
  ASSERT_TRUE(WaitQueued(ev_, 1));
  EXPECT_EQ(Take(ev_).id, 5);
  ASSERT_EQ(GCEventFlush(ev_), GC_ERR_SUCCESS);
  EXPECT_EQ(GCUnregisterEvent(ev_, nullptr), GC_ERR_SUCCESS);
}

TEST_F(DeviceEvents, UnregisteringWhileTheWorkerWaitsClosesTheChannelAndCanRegisterAgain) {
  ASSERT_NO_FATAL_FAILURE(OpenOne(16));
  EVENT_HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(GCRegisterEvent(dev_, EVENT_TYPE_DEVICE, fd_.fd, &a), GC_ERR_SUCCESS);
  // Two registrations share one device and its single message channel.
  ASSERT_EQ(GCRegisterEvent(dev_, EVENT_TYPE_DEVICE, -1, &b), GC_ERR_SUCCESS);
  const uint32_t port = Mcp(*cam_);
  EXPECT_NE(port, 0u);
  std::this_thread::sleep_for(30ms);  // both workers are in their wait now
  // The fixture's 100 ms communication time-out bounds each idle wait. The 5 s guard reports a
  // hang instead of blocking the whole run.
  ASSERT_TRUE(FinishesWithin(5000ms, [&] { EXPECT_EQ(GCUnregisterEvent(a, nullptr), GC_ERR_SUCCESS); }));
  EXPECT_EQ(Mcp(*cam_), port) << "the other registration still uses the channel";
  // Entries not read when unregistering are freed with the registration.
  ASSERT_TRUE(cam_->RaiseEvent(1));
  ASSERT_TRUE(WaitQueued(b, 1));
  ASSERT_TRUE(FinishesWithin(5000ms, [&] { EXPECT_EQ(GCUnregisterEvent(b, nullptr), GC_ERR_SUCCESS); }));
  EXPECT_EQ(Mcp(*cam_), 0u) << "the last registration closes the channel";
  // With the port at 0, the camera has nowhere to send and RaiseEvent returns false.
  EXPECT_FALSE(cam_->RaiseEvent(2)) << "a closed channel takes no events";

  // Registering again reopens the channel that the last unregister closed.
  ASSERT_EQ(GCRegisterEvent(dev_, EVENT_TYPE_DEVICE, fd_.fd, &a), GC_ERR_SUCCESS);
  ASSERT_TRUE(cam_->RaiseEvent(3));
  ASSERT_TRUE(WaitQueued(a, 1));
  EXPECT_EQ(Take(a).id, 3);
  EXPECT_EQ(GCUnregisterEvent(a, nullptr), GC_ERR_SUCCESS);
}

TEST_F(DeviceEvents, TwoRegistrationsOnOneDeviceShareItsEventsEachOnce) {
  ASSERT_NO_FATAL_FAILURE(OpenOne(18));
  EVENT_HANDLE evs[2] = {};
  for (auto& e : evs) ASSERT_EQ(GCRegisterEvent(dev_, EVENT_TYPE_DEVICE, -1, &e), GC_ERR_SUCCESS);
  constexpr uint16_t kCount = 30;
  for (uint16_t id = 1; id <= kCount; ++id)
    ASSERT_TRUE(cam_->RaiseEvent(id, id % 2 ? std::vector<uint8_t>{1} : std::vector<uint8_t>{}));
  std::map<uint16_t, int> seen;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (seen.size() < kCount && std::chrono::steady_clock::now() < until) {
    for (auto e : evs)
      while (Queued(e) > 0) ++seen[Take(e).id];
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(seen.size(), size_t{kCount});
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
  // Fired counts on both handles add up to 30 only if no event was delivered twice.
  EXPECT_EQ(Fired(evs[0]) + Fired(evs[1]), kCount);
  ASSERT_TRUE(cam_->WaitEventsIdle(2000));
  EXPECT_EQ(cam_->Counters().event_acks, kCount);
  EXPECT_EQ(cam_->Counters().event_retransmits, 0u);
  for (auto e : evs) EXPECT_EQ(GCUnregisterEvent(e, nullptr), GC_ERR_SUCCESS);
}

TEST_F(DeviceEvents, ClosingTheDeviceWhileEventsComeKeepsEveryEntryAlreadyQueued) {
  ASSERT_NO_FATAL_FAILURE(OpenOneAndRegister(17));
  // Three events, each carrying its id as one data byte, are queued before the close starts.
  for (uint16_t id = 1; id <= 3; ++id) ASSERT_TRUE(cam_->RaiseEvent(id, {static_cast<uint8_t>(id)}));
  ASSERT_TRUE(WaitQueued(ev_, 3));
  // The camera keeps raising while the device closes under the waiting worker.
  std::atomic<bool> stop{false};
  // Raising continues from id 4 at 1 ms steps, so events are still arriving while the device
  // closes.
  std::thread raiser([&] {
    for (uint16_t id = 4; !stop; ++id) {
      cam_->RaiseEvent(id, {static_cast<uint8_t>(id)});
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  // The fixture's Close also removes the handle from devs_, so TearDown does not close it a second
  // time.
  ASSERT_TRUE(FinishesWithin(5000ms, [&] { Close(dev_); }));
  stop = true;
  raiser.join();
  EXPECT_EQ(Mcp(*cam_), 0u) << "closing the device closes its channel";
  // Everything delivered before the close is still there, in order, none skipped.
  const uint64_t fired = Fired(ev_);
  EXPECT_GE(fired, 3u);
  EXPECT_EQ(Queued(ev_), fired);
  EXPECT_TRUE(fd_.Set());
  // Ids must run 1, 2, … up to fired with no gap, so nothing delivered before the close was lost
  // or reordered.
  for (uint64_t i = 1; i <= fired; ++i) {
    Received r = Take(ev_);
    EXPECT_EQ(r.result, GC_ERR_SUCCESS);
    EXPECT_EQ(r.id, i);
  }
  EXPECT_FALSE(fd_.Set());
  // Gives any late datagram time to arrive before checking that the fired count stays put.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Fired(ev_), fired) << "nothing comes after the close";
  EXPECT_EQ(GCUnregisterEvent(ev_, nullptr), GC_ERR_SUCCESS);
}

}  // namespace
}  // namespace vexa::test
