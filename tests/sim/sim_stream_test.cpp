// The simulator's stream channel: leader/payload/trailer of each frame, the test
// pattern bit for bit, block ids, packet sizes, the test packet, resends and the
// injected stream faults.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "sim_client.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"

namespace vexa::sim::test {
namespace {

class SimStream : public SimFixture {
 protected:
  // Hides the base version so that every (re)started camera also gets a fresh rx_. Packets meant
  // for a previous socket therefore never reach the new one.
  void StartCamera(CameraConfig c) {
    SimFixture::StartCamera(c);
    rx_ = std::make_unique<UdpEndpoint>("127.0.0.1");
  }
  void SetUp() override {
    CameraConfig c = TestConfig("127.0.77.21");
    c.width = 256;
    c.height = 32;
    StartCamera(c);
  }
  void OpenChannel(uint32_t packet_size) {
    ASSERT_EQ(client_->WriteRegs({GEV_REG_SCDA0, GEV_REG_SCPS0, GEV_REG_SCP0}, {0x7F000001, packet_size, rx_->port()}),
              0);
  }
  // Mode 2 followed by a frame count is MultiFrame, which stops by itself after that many frames.
  void Acquire(uint32_t frames) {
    ASSERT_EQ(client_->WriteRegs({reg::kAcquisitionMode, reg::kAcquisitionFrameCount, reg::kAcquisitionStart},
                                 {2, frames, 1}),
              0);
  }
  // Reads the geometry back from the camera so checks use what it actually streams, not what was
  // written.
  PatternGeometry Geometry() {
    PatternGeometry g;
    std::vector<uint32_t> v;
    EXPECT_EQ(client_->ReadRegs({reg::kWidth, reg::kHeight, reg::kOffsetX, reg::kOffsetY, reg::kPixelFormat}, &v), 0);
    g.width = v[0], g.height = v[1], g.offset_x = v[2], g.offset_y = v[3], g.pixel_format = v[4];
    return g;
  }
  // Sent from the client's own socket straight to the camera's control port. The ack, if any, is
  // not awaited.
  void SendResend(uint16_t block, uint32_t first, uint32_t last) {
    uint8_t cmd[32];
    size_t n = BuildPacketResendCmd(cmd, sizeof cmd, client_->NextId(), 0, block, first, last);
    client_->Send(cmd, n, Ip(cam_->Config().address), cam_->Port());
  }

  std::unique_ptr<UdpEndpoint> rx_;
};

// Each packet loses 36 bytes to headers: 20 IP, 8 UDP and 8 GVSP, leaving packet_size - 36 bytes
// of data. The count rounds up. Example: an 8192-byte image at size 1500 gives 1464 bytes per
// packet and ceil(8192/1464) = 6 payload packets.
uint32_t PayloadPackets(const PatternGeometry& g, uint32_t packet_size) {
  uint64_t per = packet_size - 36;
  return static_cast<uint32_t>((PatternImageBytes(g) + per - 1) / per);
}

// Checks one complete frame against the documented pattern.
void CheckFrame(const Frame& f, const PatternGeometry& g, uint32_t packet_size) {
  SCOPED_TRACE("block " + std::to_string(f.block_id));
  ASSERT_TRUE(f.have_leader);
  ASSERT_TRUE(f.have_trailer);
  EXPECT_EQ(f.leader.payload_type, GVSP_PAYLOAD_IMAGE);
  EXPECT_EQ(f.leader.pixel_format, g.pixel_format);
  EXPECT_EQ(f.leader.size_x, g.width);
  EXPECT_EQ(f.leader.size_y, g.height);
  EXPECT_EQ(f.leader.offset_x, g.offset_x);
  EXPECT_EQ(f.leader.offset_y, g.offset_y);
  // Packet ids are 0 for the leader, 1..n for payload and n+1 for the trailer.
  uint32_t n = PayloadPackets(g, packet_size);
  EXPECT_EQ(f.trailer_id, n + 1);
  EXPECT_EQ(f.trailer_size_y, g.height);
  ASSERT_EQ(f.payload.size(), n);
  std::vector<uint8_t> image;
  for (uint32_t id = 1; id <= n; ++id) {
    const auto& p = f.payload.at(id);
    // Only the last payload packet may be shorter than a full one.
    if (id < n) {
      EXPECT_EQ(p.size(), packet_size - 36u) << "packet " << id;
    }
    image.insert(image.end(), p.begin(), p.end());
  }
  EXPECT_EQ(image, ExpectedImage(g.width, g.height, g.offset_x, g.offset_y, g.pixel_format, f.block_id));
}

TEST_F(SimStream, MultiFrameAcquisitionSendsExactPattern) {
  OpenChannel(1500);
  Acquire(3);
  auto frames = ReceiveFrames(*rx_, 3, 3000);
  ASSERT_EQ(frames.size(), 3u);
  PatternGeometry g = Geometry();
  uint16_t expect = 1;
  uint64_t last_ts = 0;
  for (const auto& [id, f] : frames) {
    // Block ids start at 1 here and rise by one per frame.
    EXPECT_EQ(id, expect++);
    CheckFrame(f, g, 1500);
    EXPECT_GT(f.leader.timestamp, last_ts);
    last_ts = f.leader.timestamp;
  }
  // MultiFrame ends by itself after its count.
  EXPECT_FALSE(rx_->Recv(200));
  EXPECT_FALSE(cam_->Acquiring());
  EXPECT_EQ(cam_->Counters().frames, 3u);
}

// For each case, both offsets are zeroed before the new size is written and set only afterwards,
// so no single write pairs a new size with an old offset.
TEST_F(SimStream, PixelFormatsOffsetsAndPacketSizes) {
  struct Case {
    uint32_t pixel_format, width, height, offset_x, offset_y, packet_size;
  } cases[] = {
      {GVSP_PIX_MONO8, 64, 7, 0, 0, 576},
      {GVSP_PIX_MONO12_PACKED, 100, 10, 8, 3, 576},
      {GVSP_PIX_MONO12_PACKED, 320, 20, 4, 0, 1500},
      {GVSP_PIX_MONO16, 96, 9, 12, 250, 9000},
      {GVSP_PIX_MONO8, 1024, 40, 0, 0, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixel_format);
    ASSERT_EQ(client_->WriteRegs({reg::kOffsetX, reg::kOffsetY, reg::kWidth, reg::kHeight, reg::kPixelFormat},
                                 {0, 0, c.width, c.height, c.pixel_format}),
              0);
    ASSERT_EQ(client_->WriteRegs({reg::kOffsetX, reg::kOffsetY}, {c.offset_x, c.offset_y}), 0);
    OpenChannel(c.packet_size);
    uint32_t payload = 0;
    ASSERT_EQ(client_->ReadReg(reg::kPayloadSize, &payload), 0);
    // PayloadSize depends only on width, height and pixel format, not on the offsets.
    EXPECT_EQ(payload, ImageBytes(c.width, c.height, c.pixel_format));
    Acquire(1);
    auto frames = ReceiveFrames(*rx_, 1, 3000);
    ASSERT_EQ(frames.size(), 1u);
    CheckFrame(frames.begin()->second, Geometry(), c.packet_size);
    // Wait until the single frame acquisition ended before reconfiguring.
    for (int i = 0; i < 100 && cam_->Acquiring(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Starting at 0xFFFE, the ids go FFFE, FFFF and then 1, so 0 is skipped on the wrap.
TEST_F(SimStream, BlockIdsWrapPastZeroAndRestartWhenTheChannelOpens) {
  CameraConfig c = TestConfig("127.0.77.22");
  c.first_block_id = 0xFFFE;
  StartCamera(c);
  OpenChannel(1500);
  Acquire(3);
  auto frames = ReceiveFrames(*rx_, 3, 3000);
  std::vector<uint16_t> ids;
  for (const auto& [id, f] : frames) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 0xFFFE, 0xFFFF}));  // map order; sent as FFFE, FFFF, 1
  // The first packet recorded for the block after the wrap is its leader.
  EXPECT_EQ(frames[1].order.front(), 0u);
  for (int i = 0; i < 100 && cam_->Acquiring(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Continuing without closing the channel goes on counting.
  Acquire(1);
  auto next = ReceiveFrames(*rx_, 1, 3000);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next.begin()->first, 2);
  for (int i = 0; i < 100 && cam_->Acquiring(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Closing and reopening the channel starts again at the first block id.
  ASSERT_EQ(client_->WriteReg(GEV_REG_SCP0, 0), 0);
  OpenChannel(1500);
  Acquire(1);
  next = ReceiveFrames(*rx_, 1, 3000);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next.begin()->first, 0xFFFE);
}

TEST_F(SimStream, ClosedChannelSendsNothingAndStopEnds) {
  ASSERT_EQ(client_->WriteReg(GEV_REG_SCDA0, 0x7F000001), 0);  // port still 0
  // No mode is written, so this acquisition runs until it is stopped.
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStart, 1), 0);  // continuous
  EXPECT_FALSE(rx_->Recv(150));
  EXPECT_TRUE(cam_->Acquiring());
  // Geometry is locked while acquiring.
  EXPECT_EQ(client_->WriteReg(reg::kWidth, 128), GEV_STATUS_BUSY);
  ASSERT_EQ(client_->WriteReg(GEV_REG_SCP0, rx_->port()), 0);
  auto frames = ReceiveFrames(*rx_, 2, 3000);
  EXPECT_EQ(frames.size(), 2u);
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStop, 1), 0);
  // The pause lets packets already in flight arrive so Drain removes them. After that, any packet
  // means the stream did not stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rx_->Drain();
  EXPECT_FALSE(rx_->Recv(100));
  EXPECT_EQ(client_->WriteReg(reg::kWidth, 128), 0);
}

TEST_F(SimStream, HeartbeatExpiryStopsTheStream) {
  // Sets a 100 ms heartbeat time-out and takes control. The test then sends no command that could
  // keep the control session alive.
  ASSERT_EQ(client_->WriteRegs({GEV_REG_HEARTBEAT_TIMEOUT, GEV_REG_CCP}, {100, GEV_CCP_CONTROL_ACCESS}), 0);
  OpenChannel(1500);
  ASSERT_EQ(client_->WriteReg(reg::kAcquisitionStart, 1), 0);
  ASSERT_FALSE(ReceiveFrames(*rx_, 1, 2000).empty());
  // No more commands: within the time-out and a little the stream must stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  rx_->Drain();
  EXPECT_FALSE(rx_->Recv(100));
  EXPECT_FALSE(cam_->Acquiring());
  // Exactly one expiry is counted, even though time keeps passing afterwards.
  EXPECT_EQ(cam_->Counters().heartbeat_expiries, 1u);
}

TEST_F(SimStream, TestPacketHasThePacketSize) {
  for (uint32_t size : {576u, 1500u, 9000u}) {
    OpenChannel(size);
    // The fire bit is written together with the size, and the size sets how large the test
    // datagram is.
    ASSERT_EQ(client_->WriteReg(GEV_REG_SCPS0, GEV_SCPS_FIRE_TEST_PACKET | size), 0);
    auto d = rx_->Recv(500);
    ASSERT_TRUE(d) << size;
    EXPECT_EQ(d->ip, Ip("127.0.77.21"));
    ASSERT_EQ(d->bytes.size(), size - 28) << size;  // IP datagram of `size` bytes
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(d->bytes[i], 0);
    // The first 8 bytes are zero. Each byte i after them holds (i - 8) truncated to 8 bits, so the
    // pattern repeats every 256 bytes.
    for (size_t i = 8; i < d->bytes.size(); ++i) ASSERT_EQ(d->bytes[i], static_cast<uint8_t>(i - 8)) << i;
    // The fire bit does not stick.
    uint32_t v = 0;
    ASSERT_EQ(client_->ReadReg(GEV_REG_SCPS0, &v), 0);
    // Reading back gives only the size.
    EXPECT_EQ(v, size);
  }
  EXPECT_EQ(cam_->Counters().test_packets, 3u);
  EXPECT_FALSE(rx_->Recv(50));
}

TEST_F(SimStream, ResendRegeneratesTheLostPackets) {
  StreamFaults f;
  // Five packets are dropped: block 1's leader, packet 2 and trailer, and packet 4 of both blocks.
  // Hence got = 2 * (n + 2) - 5.
  f.drop = {{1, 2}, {1, 0}, {1, kTrailerPacket}, {kAnyBlock, 4}};
  cam_->SetStreamFaults(f);
  OpenChannel(1500);
  Acquire(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t got = 0;
  // The sleep lets both frames arrive first. Block 1's trailer is dropped, so the first trailer
  // seen is block 2's, and asking for one frame still returns both blocks.
  auto frames = ReceiveFrames(*rx_, 1, 500, &got);
  ASSERT_EQ(frames.size(), 2u);
  PatternGeometry g = Geometry();
  uint32_t n = PayloadPackets(g, 1500);
  EXPECT_FALSE(frames[1].have_leader);
  EXPECT_FALSE(frames[1].have_trailer);
  EXPECT_FALSE(frames[1].payload.count(2));
  EXPECT_FALSE(frames[1].payload.count(4));
  EXPECT_FALSE(frames[2].payload.count(4));
  EXPECT_EQ(got, 2 * (n + 2) - 5);
  EXPECT_EQ(cam_->Counters().packets_dropped, 5u);

  // Ask for everything missing; the answers complete both frames bit for bit.
  SendResend(1, 0, 0);
  SendResend(1, 2, 2);
  // The range 4..n+1 also resends packets that already arrived, which adds n - 2 packets to
  // packets_resent.
  SendResend(1, 4, n + 1);  // 4 and the trailer (and those we have)
  SendResend(2, 4, 4);
  // ReceiveFrames stops at block 1's resent trailer, so block 2's packet 4 is left in the socket
  // for the loop below.
  auto more = ReceiveFrames(*rx_, 1, 1000);
  for (auto& [id, fr] : more) {
    Frame& into = frames[id];
    if (fr.have_leader) {
      into.have_leader = true;
      into.leader = fr.leader;
    }
    if (fr.have_trailer) {
      into.have_trailer = true;
      into.trailer_id = fr.trailer_id;
      into.trailer_size_y = fr.trailer_size_y;
    }
    for (auto& [pid, data] : fr.payload) into.payload[pid] = data;
  }
  // Collects any resent payload packets still queued. Only payload packets are stored; others are
  // parsed and ignored.
  while (auto d = rx_->Recv(100)) {
    GvspPacketView v;
    ASSERT_EQ(ParseGvspPacket(d->bytes.data(), d->bytes.size(), &v), ParseStatus::kOk);
    if (v.packet_format == GVSP_FORMAT_PAYLOAD)
      frames[v.block_id].payload[v.packet_id].assign(v.data, v.data + v.data_len);
  }
  CheckFrame(frames[1], g, 1500);
  CheckFrame(frames[2], g, 1500);
  CameraCounters k = cam_->Counters();
  EXPECT_EQ(k.resend_requests, 4u);
  // The sum is 1 for the leader, 1 for packet 2, n - 2 for packets 4..n+1, and 1 for block 2's
  // packet 4.
  EXPECT_EQ(k.packets_resent, 1u + 1u + (n + 1 - 4 + 1) + 1u);
}

TEST_F(SimStream, ResendOfUnknownFramesOrWhenDisabledSendsNothing) {
  CameraConfig c = TestConfig("127.0.77.23");
  // The camera keeps only the last two frames for resends, so of blocks 1..4 only 3 and 4 can be
  // resent.
  c.resend_history = 2;
  StartCamera(c);
  OpenChannel(1500);
  Acquire(4);
  ASSERT_EQ(ReceiveFrames(*rx_, 4, 3000).size(), 4u);
  SendResend(1, 1, 1);           // pushed out of a 2-frame history
  SendResend(200, 1, 3);         // never sent
  // Block 4 has n + 1 packets that can be resent (ids 1..n+1). The other 0xFFFFFF - (n + 1) ids in
  // the range count as unavailable.
  SendResend(4, 1, 0x00FFFFFF);  // clipped to the frame
  size_t n = PayloadPackets(Geometry(), 1500);
  size_t got = 0;
  while (rx_->Recv(150)) ++got;
  // Only the clipped request for block 4 produces packets.
  EXPECT_EQ(got, n + 1);
  EXPECT_EQ(cam_->Counters().resend_unavailable, 1u + 3u + (0x00FFFFFFu - (n + 1)));

  StreamFaults f;
  // Resends are now dropped, so a request that would succeed above sends nothing.
  f.drop_resends = true;
  cam_->SetStreamFaults(f);
  SendResend(4, 1, 1);
  EXPECT_FALSE(rx_->Recv(150));
}

// For each frame, lists the ids from 0 to n+1 that never appear in its arrival order.
std::vector<std::pair<uint16_t, uint32_t>> LostPackets(const std::map<uint16_t, Frame>& frames, uint32_t n) {
  std::vector<std::pair<uint16_t, uint32_t>> lost;
  for (const auto& [id, f] : frames)
    for (uint32_t p = 0; p <= n + 1; ++p)
      if (std::find(f.order.begin(), f.order.end(), p) == f.order.end()) lost.emplace_back(id, p);
  return lost;
}

TEST_F(SimStream, RandomLossRepeatsWithTheSeed) {
  StreamFaults f;
  f.loss_percent = 20;
  f.seed = 42;
  std::vector<std::vector<std::pair<uint16_t, uint32_t>>> runs;
  for (int run = 0; run < 2; ++run) {
    cam_->SetStreamFaults(f);
    // Closing the channel makes both runs use the same block ids, so their lost lists can be
    // compared directly.
    ASSERT_EQ(client_->WriteReg(GEV_REG_SCP0, 0), 0);  // restart block ids
    OpenChannel(576);
    uint64_t dropped_before = cam_->Counters().packets_dropped;
    Acquire(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    size_t got = 0;
    auto frames = ReceiveFrames(*rx_, 5, 300, &got);
    uint32_t n = PayloadPackets(Geometry(), 576);
    // Counters accumulate across runs, so this run's drops are the difference from before.
    uint64_t dropped = cam_->Counters().packets_dropped - dropped_before;
    // Every packet either arrived or was counted as dropped.
    EXPECT_EQ(got + dropped, 5 * (n + 2));
    // About a fifth (binomial over 5 * 18 packets; generous bounds).
    EXPECT_GT(dropped, 5u);
    EXPECT_LT(dropped, 35u);
    runs.push_back(LostPackets(frames, n));
    // Each drop shows up as exactly one missing packet, so nothing was dropped twice.
    EXPECT_EQ(runs.back().size(), dropped);
  }
  // The same seed must drop the same packets of the same blocks.
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(SimStream, DuplicatesAndReordering) {
  StreamFaults f;
  f.duplicate_percent = 100;
  cam_->SetStreamFaults(f);
  OpenChannel(1500);
  Acquire(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto frames = ReceiveFrames(*rx_, 2, 300);  // the duplicate trailer is not counted twice
  uint32_t n = PayloadPackets(Geometry(), 1500);
  ASSERT_EQ(frames.size(), 1u);
  std::vector<uint32_t> twice;
  // With every packet duplicated, the order is 0,0,1,1,...,n+1,n+1.
  for (uint32_t p = 0; p <= n + 1; ++p) twice.push_back(p), twice.push_back(p);
  EXPECT_EQ(frames.begin()->second.order, twice);
  CheckFrame(frames.begin()->second, Geometry(), 1500);

  for (int i = 0; i < 100 && cam_->Acquiring(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Clears the duplicate setting so only reordering applies. The channel stays open, so block ids
  // keep counting.
  f = StreamFaults{};
  f.reorder_percent = 100;
  cam_->SetStreamFaults(f);
  Acquire(1);
  frames = ReceiveFrames(*rx_, 2, 300);  // the trailer comes before the last payload packet
  ASSERT_EQ(frames.size(), 1u);
  std::vector<uint32_t> swapped;
  // Neighbouring pairs are swapped: for n = 6 the order is 1,0,3,2,5,4,7,6. That is (n + 2) / 2 =
  // 4 reorders, and the trailer 7 arrives before packet 6. An odd final packet stays in place.
  for (uint32_t p = 0; p <= n + 1; p += 2) {
    if (p + 1 <= n + 1) swapped.push_back(p + 1);
    swapped.push_back(p);
  }
  EXPECT_EQ(frames.begin()->second.order, swapped);
  CheckFrame(frames.begin()->second, Geometry(), 1500);
  EXPECT_EQ(cam_->Counters().packets_reordered, (n + 2) / 2);
}

// Checks FillPattern against ExpectedImage and the pixel formula. Pixel value = (ox + x + oy + y +
// block) masked to the format's bit depth. For the MONO8 case at x=3, y=2, block 1 gives 17; block
// 0xFFFF gives 65551 & 255 = 15.
TEST(Pattern, PiecewiseFillMatchesTheDocumentedFormula) {
  struct Case {
    uint32_t pf, w, h, ox, oy;
  } cases[] = {{GVSP_PIX_MONO8, 300, 5, 4, 7}, {GVSP_PIX_MONO12_PACKED, 20, 3, 0, 1}, {GVSP_PIX_MONO16, 16, 3, 8, 0}};
  for (const auto& c : cases) {
    PatternGeometry g{c.w, c.h, c.ox, c.oy, c.pf};
    for (uint16_t block : {uint16_t{1}, uint16_t{0xFFFF}}) {
      auto expected = ExpectedImage(c.w, c.h, c.ox, c.oy, c.pf, block);
      ASSERT_EQ(PatternImageBytes(g), expected.size());
      EXPECT_EQ(PatternPixel(g, block, 3, 2), (c.ox + 3 + c.oy + 2 + block) & ((1u << PixelFormatBits(c.pf)) - 1));
      // Every split point and chunk length gives the same bytes; past the end is 0.
      for (size_t chunk : {1u, 2u, 3u, 5u, 64u, 1000u}) {
        // The buffer is 7 bytes longer than the image and prefilled with 0xEE, so any byte past
        // the end that FillPattern does not zero stays visible.
        std::vector<uint8_t> got(expected.size() + 7, 0xEE);
        // Fills in pieces starting at every multiple of chunk. The last piece is cut to what
        // remains of the buffer.
        for (size_t off = 0; off < got.size(); off += chunk)
          FillPattern(g, block, off, got.data() + off, std::min(chunk, got.size() - off));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << c.pf << " chunk " << chunk;
        for (size_t i = expected.size(); i < got.size(); ++i) EXPECT_EQ(got[i], 0);
      }
    }
  }
}

}  // namespace
}  // namespace vexa::sim::test
