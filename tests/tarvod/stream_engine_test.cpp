// Stream engine on the virtual link: image assembly under loss, reordering and
// duplication, resends, the two-stage timer, block ids, buffer bounds and the
// free-buffer rules.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "engine_fixture.h"

namespace vexa::test {
namespace {

// One block of the default camera (4 payload packets; 0 = leader, 5 = trailer).
struct Scenario {
  const char* name;
  std::vector<uint32_t> order;  // packet ids as they arrive
  bool answer;                  // the camera answers resend requests
  uint32_t deliveredAfterMs;    // image time passing before the image is delivered
  uint32_t status;
  bool complete;  // every image byte in place
  size_t resends;
  uint32_t missing, late;
};

const Scenario kScenarios[] = {
    {"in_order", {0, 1, 2, 3, 4, 5}, false, 0, TARVO_IMAGE_COMPLETE, true, 0, 0, 0},
    {"reordered", {0, 2, 1, 4, 3, 5}, false, 0, TARVO_IMAGE_COMPLETE, true, 2, 2, 2},
    {"duplicate", {0, 1, 1, 2, 3, 4, 5}, false, 0, TARVO_IMAGE_COMPLETE, true, 0, 0, 1},
    {"duplicate_does_not_hide_a_loss", {0, 1, 2, 2, 4, 5}, false, 50, TARVO_IMAGE_INCOMPLETE, false, 1, 1, 1},
    {"lost_packet_resent", {0, 1, 3, 4, 5}, true, 0, TARVO_IMAGE_COMPLETE, true, 1, 1, 1},
    {"lost_packet_not_resent", {0, 1, 3, 4, 5}, false, 50, TARVO_IMAGE_INCOMPLETE, false, 1, 1, 0},
    // Without its leader an image has no size or pixel format: the leader is asked for like any packet.
    {"lost_leader", {1, 2, 3, 4, 5}, false, 50, TARVO_IMAGE_INCOMPLETE, true, 1, 1, 0},
    {"lost_leader_resent", {1, 2, 3, 4, 5}, true, 0, TARVO_IMAGE_COMPLETE, true, 1, 1, 1},
    {"duplicate_leader_and_trailer", {0, 0, 1, 2, 3, 4, 5, 5}, false, 0, TARVO_IMAGE_COMPLETE, true, 0, 0, 2},
    {"lost_trailer", {0, 1, 2, 3, 4}, false, 150, TARVO_IMAGE_COMPLETE, true, 0, 0, 0},
    {"lost_trailer_and_tail_resent", {0, 1, 2, 3}, true, 200, TARVO_IMAGE_COMPLETE, true, 1, 1, 1},
    {"lost_trailer_and_tail", {0, 1, 2, 3}, false, 200, TARVO_IMAGE_INCOMPLETE, false, 1, 1, 0},
    {"lost_everything_but_the_trailer", {5}, false, 50, TARVO_IMAGE_INCOMPLETE, false, 1, 5, 0},
};

class Scenarios : public EngineTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Scenarios, DeliverTheImageWithTheRightStatusAndData) {
  const Scenario& sc = GetParam();
  answerResends_ = sc.answer;
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes() + 64, 0);
  ASSERT_EQ(TARVOPutBuffer(h, buf.data(), cam_.ImageBytes()), 1);
  for (uint32_t pid : sc.order) EXPECT_TRUE(Inject(cam_.Packet(7, pid))) << "a stream packet is taken";
  queue_->Advance(0);  // resend requests go out (and are answered)

  if (sc.deliveredAfterMs) {
    queue_->Advance(sc.deliveredAfterMs - 1);
    Image early = Get(h);
    EXPECT_FALSE(early.ok) << "delivered before its time";
    EXPECT_EQ(early.error, TARVO_ERR_TIMEOUT);
    queue_->Advance(1);
  }
  Image img = Get(h);
  ASSERT_TRUE(img.ok) << "error " << img.error;
  EXPECT_EQ(img.address, reinterpret_cast<uintptr_t>(buf.data()));
  EXPECT_EQ(img.status, sc.status);
  EXPECT_EQ(Holds(buf, 7, 0, cam_.ImageBytes()), sc.complete);
  for (size_t i = cam_.ImageBytes(); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << "written past the image";

  auto rs = Resends();
  EXPECT_EQ(rs.size(), sc.resends);
  for (const Resend& r : rs) {
    EXPECT_EQ(r.blockId, 7);
    EXPECT_TRUE(r.checksumOk);
    EXPECT_LE(r.first, r.last);
  }
  TARVO_STREAM_STATS st = Stats(h);
  EXPECT_EQ(+st.MissingPackets, sc.missing);
  EXPECT_EQ(+st.LatePackets, sc.late);
  EXPECT_EQ(+st.ImagesDelivered, 1u);
  EXPECT_EQ(+st.ImagesWithError, sc.status ? 1u : 0u);
  EXPECT_EQ(+st.PacketsReceived, sc.order.size() + (sc.answer ? sc.resends : 0));
  // One more packet refreshes the unaccounted count, which never wraps below zero.
  Inject(cam_.Packet(8, 1));
  st = Stats(h);
  EXPECT_EQ(+st.MissingUnaccounted, sc.missing > sc.late ? sc.missing - sc.late : 0u);
  if (sc.status == TARVO_IMAGE_COMPLETE) {
    EXPECT_EQ(+img.info.SizeX, cam_.width);
    EXPECT_EQ(+img.info.SizeY, cam_.height);
    EXPECT_EQ(+img.info.PixelFormat, cam_.pixelFormat);
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, Scenarios, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, LeaderAndTrailerFillTheImageInformation) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  SendBlock(1);
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(+img.info.Timestamp, 0x0102030405060708ull);
  EXPECT_EQ(+img.info.PixelFormat, vc::GVSP_PIX_MONO8);
  EXPECT_EQ(+img.info.SizeX, cam_.width);
  EXPECT_EQ(+img.info.SizeY, cam_.height);
  EXPECT_EQ(+img.info.OffsetX, 3u);
  EXPECT_EQ(+img.info.OffsetY, 4u);
  // Payload type and padding travel as their two wire bytes read little-endian.
  EXPECT_EQ(img.info.PayloadType & 0xFFFF, 0x0100u);
  EXPECT_EQ(img.info.PayloadType >> 32, cam_.ImageBytes()) << "bytes stored, in the upper half";
  EXPECT_EQ(+img.info.PaddingX, 0x0201u);
  EXPECT_EQ(+img.info.PaddingY, 0x0403u);
  TARVO_STREAM_STATS st = Stats(h);
  EXPECT_EQ(+st.PacketsReceived, cam_.Packets() + 2);
  EXPECT_GT(+st.BytesReceived, uint64_t{cam_.ImageBytes()});
}

struct BlockIds {
  std::vector<uint32_t> ids;
  uint32_t missingBlockIds;
};

class BlockIdGaps : public EngineTest, public ::testing::WithParamInterface<BlockIds> {};

TEST_P(BlockIdGaps, CountMissingBlocksAcrossTheWrap) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  for (uint32_t id : GetParam().ids) {
    SendBlock(id);
    Image img = Get(h);
    ASSERT_TRUE(img.ok) << "block " << id;
    EXPECT_TRUE(Holds(buf, id, 0, cam_.ImageBytes()));
    ASSERT_EQ(TARVOFreeBuffer(h, img.address), 1);
    queue_->Advance(200);  // past the window in which a closed block's stragglers are expected
  }
  EXPECT_EQ(+Stats(h).MissingBlockIds, GetParam().missingBlockIds);
}

INSTANTIATE_TEST_SUITE_P(Engine, BlockIdGaps,
                         ::testing::Values(BlockIds{{1, 2, 3}, 0}, BlockIds{{65534, 65535, 1}, 0},
                                           BlockIds{{65535, 3}, 2}, BlockIds{{10, 13}, 2}, BlockIds{{10, 13, 11}, 2},
                                           BlockIds{{5, 5}, 0}));

TEST_F(EngineTest, NothingIsWrittenOutsideTheBuffer) {
  TARVO_HANDLE h = Open();
  // The buffer holds two full packets; guard bytes follow.
  const uint32_t len = 2 * cam_.Stride();
  std::vector<uint8_t> mem(len + 4096, 0xEE);
  ASSERT_EQ(TARVOPutBuffer(h, mem.data(), len), 1);
  Inject(cam_.Leader(3));
  for (uint32_t pid : {1u, 2u, 3u, 4u, 0x123456u, 0xFFFFFFu}) Inject(cam_.Payload(3, std::min(pid, 4u)));
  // Payload packets with hostile ids: 0 (before the start) and far past the end.
  std::vector<uint8_t> big(cam_.Stride(), 0x55);
  for (uint32_t pid : {0u, 3u, 1000u, 0xFFFFFFu}) Inject(cam_.PayloadData(3, pid, big));
  // A packet larger than the stride that would end past the buffer.
  std::vector<uint8_t> huge(cam_.Stride() + 100, 0x66);
  Inject(cam_.PayloadData(3, 2, huge));
  Inject(cam_.Trailer(3));
  queue_->Advance(1000);
  for (size_t i = len; i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xEE) << "byte " << i - len << " past the end";
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.status, TARVO_IMAGE_TOO_LARGE);
  EXPECT_TRUE(Holds(mem, 3, 0, len)) << "the part that fits is stored";
}

// A batch handed over at once: frames of two streams interleaved (the engine
// switches between their buffer locks), a duplicate and a frame of no stream.
TEST_F(EngineTest, ABatchOfFramesFillsEachStreamBitExact) {
  Camera other = cam_;
  other.hostPort = htons(12222);
  std::vector<uint8_t> bufA(cam_.ImageBytes() + 64, 0), bufB(other.ImageBytes() + 64, 0);
  TARVO_HANDLE a = Open(), b = Open(other.Config());
  TARVOPutBuffer(a, bufA.data(), static_cast<uint32_t>(bufA.size()));
  TARVOPutBuffer(b, bufB.data(), static_cast<uint32_t>(bufB.size()));
  Camera stranger = cam_;
  stranger.hostPort = htons(9999);

  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid) {
    frames.push_back(cam_.Packet(3, pid));
    if (pid == 2) frames.push_back(cam_.Packet(3, pid));  // duplicate
    if (pid == 1) frames.push_back(stranger.Packet(3, pid));
    frames.push_back(other.Packet(9, pid));
  }
  std::vector<vt::FrameRef> refs;
  for (auto& f : frames) refs.push_back({f.data(), static_cast<uint32_t>(f.size())});
  // In slices of the largest batch a path hands over, as the paths do.
  uint32_t taken = 0;
  for (size_t at = 0; at < refs.size(); at += vt::kMaxFrameBatch) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(vt::kMaxFrameBatch, refs.size() - at));
    taken += vt::TARVODProcessReceivedFrames(*driver_, refs.data() + at, n, binding_);
  }
  EXPECT_EQ(taken, refs.size() - 1) << "every frame but the stranger's is taken";

  Image ia = Get(a), ib = Get(b);
  ASSERT_TRUE(ia.ok);
  ASSERT_TRUE(ib.ok);
  EXPECT_EQ(ia.status, TARVO_IMAGE_COMPLETE);
  EXPECT_EQ(ib.status, TARVO_IMAGE_COMPLETE);
  EXPECT_TRUE(Holds(bufA, 3, 0, cam_.ImageBytes()));
  EXPECT_TRUE(Holds(bufB, 9, 0, other.ImageBytes()));
  TARVO_STREAM_STATS sa = Stats(a), sb = Stats(b);
  EXPECT_EQ(+sa.PacketsReceived, cam_.Packets() + 3) << "leader, payload, trailer and the duplicate";
  EXPECT_EQ(+sb.PacketsReceived, other.Packets() + 2);
  EXPECT_EQ(+sa.LatePackets, 1u);
  EXPECT_EQ(+sb.MissingPackets, 0u);
}

// Rates and the elapsed time are derived when read, from the time of the last
// packet: reading them later changes nothing.
TEST_F(EngineTest, StatisticsReadLaterStillDescribeTheLastPacket) {
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVO_HANDLE h = Open();
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  queue_->Advance(500);
  Inject(cam_.Leader(1));
  Inject(cam_.Packet(1, 1));
  queue_->Advance(50);  // less than the image time: no timer fires
  TARVO_STREAM_STATS st = Stats(h);
  EXPECT_EQ(+st.ElapsedTime, 500u);
  EXPECT_EQ(+st.PacketRate, 2u * 1000 / 500);
  EXPECT_EQ(+st.ByteRate, static_cast<uint32_t>(st.BytesReceived * 1000 / 500));
  Inject(cam_.Packet(1, 3));  // a gap: one packet missing
  st = Stats(h);
  EXPECT_EQ(+st.ElapsedTime, 550u);
  EXPECT_EQ(+st.MissingUnaccounted, 1u);
  EXPECT_EQ(+st.PacketRate, 3u * 1000 / 550);
}

TEST_F(EngineTest, ShortAndForeignFramesAreHandledWithoutHarm) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  std::vector<uint8_t> leader = cam_.Leader(2);

  // Cut in the Ethernet, IP or UDP header: not a stream frame, passed up unchanged.
  for (size_t n : {0, 13, 25, 33, 41}) {
    std::vector<uint8_t> f(leader.begin(), leader.begin() + static_cast<long>(n));
    EXPECT_FALSE(link_->Inject(f.data(), static_cast<uint32_t>(f.size()))) << n;
  }
  // An IP header length below 20 bytes cannot be a stream frame.
  std::vector<uint8_t> badIhl = leader;
  badIhl[14] = 0x44;
  EXPECT_FALSE(Inject(badIhl));
  // Another port or camera: passed up.
  Camera other = cam_;
  other.hostPort = htons(12222);
  EXPECT_FALSE(Inject(other.Leader(2)));
  other = cam_;
  other.ip = Ip("169.254.1.11");
  EXPECT_FALSE(Inject(other.Leader(2)));
  EXPECT_EQ(PassedUp(), 8u);

  // UDP header complete, GVSP header not: taken and dropped without counting.
  std::vector<uint8_t> shortGvsp(leader.begin(), leader.begin() + 46);
  EXPECT_TRUE(Inject(shortGvsp));
  EXPECT_EQ(+Stats(h).PacketsReceived, 0u);
  // A leader cut short of its record opens the block but carries no information: the
  // image cannot be whole and is closed incomplete by the timers.
  std::vector<uint8_t> shortLeader(leader.begin(), leader.begin() + 60);
  EXPECT_TRUE(Inject(shortLeader));
  for (uint32_t pid = 1; pid <= cam_.Packets() + 1; ++pid) Inject(cam_.Packet(2, pid));
  queue_->Advance(50);
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.status, TARVO_IMAGE_INCOMPLETE);
  EXPECT_EQ(+img.info.SizeX, 0u);
}

// The trailer's height only narrows the leader's: 0 (left unset by many cameras) and
// larger values are ignored.
TEST_F(EngineTest, TrailerHeightNeverReplacesTheLeadersWithNothingOrMore) {
  struct Case {
    uint32_t trailerSizeY, reported;
  };
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  uint32_t block = 1;
  for (Case c : {Case{0, cam_.height}, Case{cam_.height, cam_.height}, Case{10, 10}, Case{cam_.height + 1, cam_.height},
                 Case{0xFFFFFFFF, cam_.height}}) {
    for (uint32_t pid = 0; pid <= cam_.Packets(); ++pid) Inject(cam_.Packet(block, pid));
    uint8_t g[16];
    size_t n = vc::BuildGvspTrailer(g, sizeof g, 0, static_cast<uint16_t>(block), cam_.Packets() + 1,
                                    vc::GVSP_PAYLOAD_IMAGE, c.trailerSizeY);
    Inject(cam_.Frame(g, n));
    Image img = Get(h);
    ASSERT_TRUE(img.ok) << c.trailerSizeY;
    EXPECT_EQ(img.status, TARVO_IMAGE_COMPLETE) << c.trailerSizeY;
    EXPECT_EQ(+img.info.SizeY, c.reported) << c.trailerSizeY;
    EXPECT_TRUE(Holds(buf, block, 0, cam_.ImageBytes()));
    ASSERT_EQ(TARVOFreeBuffer(h, img.address), 1);
    ++block;
  }
}

// Leaders from a hostile camera: sizes whose product exceeds the buffer (in 64-bit
// arithmetic), or none at all. Each image gets an error status; nothing lands outside
// the buffer and the stored size never exceeds it.
TEST_F(EngineTest, HostileLeaderSizesGiveAnErrorStatusAndStayInsideTheBuffer) {
  struct Case {
    uint32_t width, height, pixelFormat, status;
  };
  const Case cases[] = {
      {1024, 1024, vc::GVSP_PIX_MONO8, TARVO_IMAGE_TOO_LARGE},
      {0xFFFFFFFF, 27, vc::GVSP_PIX_MONO8, TARVO_IMAGE_TOO_LARGE},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, TARVO_IMAGE_TOO_LARGE},
      {64, 27, 0xFFFFFFFF, TARVO_IMAGE_TOO_LARGE},
      {65536, 65536, vc::GVSP_PIX_MONO8, TARVO_IMAGE_TOO_LARGE},  // wraps to 0 in 32 bits
      {0, 27, vc::GVSP_PIX_MONO8, TARVO_IMAGE_INCOMPLETE},
      {64, 0, vc::GVSP_PIX_MONO8, TARVO_IMAGE_INCOMPLETE},
      {64, 27, 0, TARVO_IMAGE_INCOMPLETE},
  };
  TARVO_HANDLE h = Open();
  const uint32_t len = cam_.ImageBytes();
  std::vector<uint8_t> mem(len + 4096, 0xEE);
  ASSERT_EQ(TARVOPutBuffer(h, mem.data(), len), 1);
  Camera honest = cam_;
  uint32_t block = 1;
  for (const Case& c : cases) {
    Camera liar = cam_;
    liar.width = c.width;
    liar.height = c.height;
    liar.pixelFormat = c.pixelFormat;
    Inject(liar.Leader(block));
    for (uint32_t pid = 1; pid <= honest.Packets(); ++pid) Inject(honest.Payload(block, pid));
    Inject(honest.Trailer(block));
    queue_->Advance(1000);
    Image img = Get(h);
    ASSERT_TRUE(img.ok) << c.width << "x" << c.height;
    EXPECT_EQ(img.status, c.status) << c.width << "x" << c.height << " " << std::hex << c.pixelFormat;
    EXPECT_LE(img.info.PayloadType >> 32, len) << "stored bytes within the buffer";
    for (size_t i = len; i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xEE) << "byte " << i - len << " past the end";
    ASSERT_EQ(TARVOFreeBuffer(h, img.address), 1);
    ++block;
  }
  EXPECT_EQ(+Stats(h).ImagesWithError, std::size(cases));
}

// A second leader of a block (duplicated, or a camera contradicting itself) does not
// change the image it opened.
TEST_F(EngineTest, ARepeatedLeaderKeepsTheFirstLeadersImage) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  Inject(cam_.Leader(4));
  Camera liar = cam_;
  liar.width = 4096;
  liar.height = 4096;
  Inject(cam_.Payload(4, 1));
  Inject(liar.Leader(4));
  for (uint32_t pid = 2; pid <= cam_.Packets() + 1; ++pid) Inject(cam_.Packet(4, pid));
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.status, TARVO_IMAGE_COMPLETE);
  EXPECT_EQ(+img.info.SizeX, cam_.width);
  EXPECT_EQ(+img.info.SizeY, cam_.height);
  EXPECT_TRUE(Holds(buf, 4, 0, cam_.ImageBytes()));
}

// A camera that pads its last payload packet to the full packet size: the padding is
// not image data and needs no room in the buffer.
TEST_F(EngineTest, APaddedLastPacketFitsABufferOfTheImagesSize) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> mem(cam_.ImageBytes() + 4096, 0xEE);
  TARVOPutBuffer(h, mem.data(), cam_.ImageBytes());
  Inject(cam_.Leader(6));
  for (uint32_t pid = 1; pid < cam_.Packets(); ++pid) Inject(cam_.Payload(6, pid));
  std::vector<uint8_t> last = cam_.Payload(6, cam_.Packets());
  last.resize(last.size() + (cam_.Stride() - cam_.ImageBytes() % cam_.Stride()), 0x77);
  const size_t ipLength = last.size() - 14;
  last[16] = static_cast<uint8_t>(ipLength >> 8);
  last[17] = static_cast<uint8_t>(ipLength);
  Inject(last);
  Inject(cam_.Trailer(6));
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.status, TARVO_IMAGE_COMPLETE);
  EXPECT_TRUE(Holds(mem, 6, 0, cam_.ImageBytes()));
  for (size_t i = cam_.ImageBytes(); i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xEE) << "byte " << i;
  EXPECT_EQ(img.info.PayloadType >> 32, cam_.ImageBytes());

  // The padded packet before the leader (reordered, or the leader resent): still no error.
  ASSERT_EQ(TARVOFreeBuffer(h, img.address), 1);
  for (uint32_t pid = 1; pid < cam_.Packets(); ++pid) Inject(cam_.Payload(7, pid));
  std::vector<uint8_t> last7 = cam_.Payload(7, cam_.Packets());
  last7.resize(last.size(), 0x77);
  last7[16] = last[16];
  last7[17] = last[17];
  Inject(last7);
  Inject(cam_.Leader(7));
  Inject(cam_.Trailer(7));
  queue_->Advance(100);
  img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.status, TARVO_IMAGE_COMPLETE);
  EXPECT_TRUE(Holds(mem, 7, 0, cam_.ImageBytes()));
  for (size_t i = cam_.ImageBytes(); i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xEE) << "byte " << i;
}

// Chunk-data blocks: a leader without image fields, any number of payload bytes, and a
// trailer with the chunk length. They arrive intact and complete.
TEST_F(EngineTest, ChunkDataBlocksArriveIntactWithTheirTypeAndSize) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(4096, 0);
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  const uint32_t bytes = cam_.Stride() + 100;
  std::vector<uint8_t> chunks(bytes);
  for (uint32_t i = 0; i < bytes; ++i) chunks[i] = static_cast<uint8_t>(i * 3 + 1);
  uint8_t g[64];
  Inject(cam_.Frame(g, vc::BuildGvspChunkLeader(g, sizeof g, 0, 9, 0x1122334455667788ull)));
  Inject(cam_.PayloadData(9, 1, std::vector<uint8_t>(chunks.begin(), chunks.begin() + cam_.Stride())));
  Inject(cam_.PayloadData(9, 2, std::vector<uint8_t>(chunks.begin() + cam_.Stride(), chunks.end())));
  Inject(cam_.Frame(g, vc::BuildGvspChunkTrailer(g, sizeof g, 0, 9, 3, bytes)));
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.status, TARVO_IMAGE_COMPLETE);
  EXPECT_EQ(img.info.PayloadType & 0xFFFF, 0x0400u) << "the two wire bytes, as the record keeps them";
  EXPECT_EQ(img.info.PayloadType >> 32, bytes);
  EXPECT_EQ(+img.info.Timestamp, 0x1122334455667788ull);
  EXPECT_EQ(+img.info.SizeY, 0u) << "a chunk trailer's length is not a height";
  EXPECT_TRUE(std::equal(chunks.begin(), chunks.end(), buf.begin()));
}

// Duplicates and reordering over many blocks: every counter stays within what the
// packets received allow (none wraps below zero).
TEST_F(EngineTest, StatisticsNeverUnderflowWithDuplicatesAndReordering) {
  answerResends_ = true;
  TARVO_HANDLE h = Open();
  std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(cam_.ImageBytes()));
  for (auto& b : bufs) TARVOPutBuffer(h, b.data(), static_cast<uint32_t>(b.size()));
  uint32_t seed = 7;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  int delivered = 0;
  for (uint32_t block = 1; block <= 30; ++block) {
    std::vector<uint32_t> order;
    for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid) {
      order.push_back(pid);
      if (next() % 3 == 0) order.push_back(pid);  // duplicate
    }
    for (size_t i = 0; i + 1 < order.size(); ++i)
      if (next() % 4 == 0) std::swap(order[i], order[i + 1]);
    for (uint32_t pid : order) Inject(cam_.Packet(block, pid));
    queue_->Advance(200);
    for (Image img = Get(h); img.ok; img = Get(h)) {
      ++delivered;
      TARVOFreeBuffer(h, img.address);
    }
  }
  TARVO_STREAM_STATS st = Stats(h);
  const uint32_t received = st.PacketsReceived;
  EXPECT_EQ(delivered, 30);
  EXPECT_LE(+st.MissingPackets, received);
  EXPECT_LE(+st.MissingUnaccounted, +st.MissingPackets);
  EXPECT_LE(+st.LatePackets, received);
  EXPECT_LE(+st.ImagesWithError, +st.ImagesDelivered);
  EXPECT_EQ(+st.ImagesDelivered, 30u);
  EXPECT_EQ(+st.BlocksDropped, 0u);
  EXPECT_EQ(+st.MissingBlockIds, 0u);
  EXPECT_LE(+st.OutstandingMissing, uint64_t{received});
  EXPECT_LE(+st.CurrentImageBytes, uint64_t{cam_.ImageBytes()});
  EXPECT_LE(+st.TransferTimeCount, 30u);
  EXPECT_LE(+st.ShortestTransferTime, +st.LongestTransferTime);
  EXPECT_GE(+st.BytesReceived, uint64_t{received} * 42);
}

TEST_F(EngineTest, ResendsStopBeyondTwentyMissingPackets) {
  cam_.width = 540;
  cam_.height = 30;  // 30 packets of 540 bytes
  for (uint32_t gap : {20u, 21u}) {
    TARVO_HANDLE h = Open();
    std::vector<uint8_t> buf(cam_.ImageBytes());
    TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
    const size_t before = Resends().size();
    Inject(cam_.Leader(gap));
    Inject(cam_.Payload(gap, gap + 1));
    queue_->Advance(0);
    auto rs = Resends();
    if (gap == 20) {
      ASSERT_EQ(rs.size(), before + 1) << "exactly 20 missing packets are still requested";
      EXPECT_EQ(rs.back().first, 1u);
      EXPECT_EQ(rs.back().last, 20u);
    } else {
      EXPECT_EQ(rs.size(), before) << "the 21st stops requests";
    }
    EXPECT_EQ(+Stats(h).MissingPackets, gap);
    Close(h);
  }
}

TEST_F(EngineTest, ResendFramesCarryTheSharedRequestIdSequence) {
  answerResends_ = false;
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  extraHandles_ = 1;  // the library keeps its request-id handle
  const uint32_t first = TARVOGetNextReqId(cam_.ip);
  ASSERT_NE(first, 0u);
  Inject(cam_.Leader(9));
  Inject(cam_.Payload(9, 2));
  queue_->Advance(0);
  auto rs = Resends();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].reqId, first + 1) << "the engine's resend takes the next id of the same camera";
  EXPECT_EQ(TARVOGetNextReqId(cam_.ip), first + 2);
  EXPECT_EQ(rs[0].first, 1u);
  EXPECT_EQ(rs[0].last, 1u);
}

TEST_F(EngineTest, WithoutResendNothingIsRequested) {
  TARVO_HANDLE h = Open(cam_.Config(100, 50, false));
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  SendBlock(4, {2, 5});
  queue_->Advance(200);
  EXPECT_TRUE(Resends().empty());
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.status, TARVO_IMAGE_INCOMPLETE);
}

TEST_F(EngineTest, NextBlockClosesThePreviousImageEarly) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> a(cam_.ImageBytes()), b(cam_.ImageBytes());
  TARVOPutBuffer(h, a.data(), static_cast<uint32_t>(a.size()));
  TARVOPutBuffer(h, b.data(), static_cast<uint32_t>(b.size()));
  SendBlock(1, {5});  // trailer lost
  EXPECT_FALSE(Get(h).ok);
  Inject(cam_.Leader(2));  // block 2 starts: block 1's first chance runs now
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.address, reinterpret_cast<uintptr_t>(a.data()));
  EXPECT_EQ(img.status, TARVO_IMAGE_COMPLETE);
}

TEST_F(EngineTest, BlocksWithoutAFreeBufferAreDroppedOnceAndATailIsDiscarded) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  SendBlock(1);
  Image first = Get(h);
  ASSERT_TRUE(first.ok);
  SendBlock(2);  // the only buffer is still delivered: block 2 is dropped
  SendBlock(3);
  Inject(cam_.Leader(4));
  Inject(cam_.Payload(4, 1));
  TARVO_STREAM_STATS st = Stats(h);
  EXPECT_EQ(+st.BlocksDropped, 3u) << "counted once per block id";
  ASSERT_EQ(TARVOFreeBuffer(h, first.address), 1);
  // Block 4 goes on without its leader: it began with no buffer, so it is discarded.
  for (uint32_t pid = 2; pid <= cam_.Packets() + 1; ++pid) Inject(cam_.Packet(4, pid));
  queue_->Advance(1000);
  EXPECT_FALSE(Get(h).ok) << "a discarded block is never delivered";
  SendBlock(5);
  Image next = Get(h);
  ASSERT_TRUE(next.ok);
  EXPECT_TRUE(Holds(buf, 5, 0, cam_.ImageBytes()));
}

TEST_F(EngineTest, StragglersOfAClosedImageAreLateNotANewImage) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> a(cam_.ImageBytes()), b(cam_.ImageBytes());
  TARVOPutBuffer(h, a.data(), static_cast<uint32_t>(a.size()));
  TARVOPutBuffer(h, b.data(), static_cast<uint32_t>(b.size()));
  SendBlock(1);
  ASSERT_TRUE(Get(h).ok);
  // A resent copy and a duplicated trailer arrive after the image was delivered.
  EXPECT_TRUE(Inject(cam_.Payload(1, 2)));
  EXPECT_TRUE(Inject(cam_.Trailer(1)));
  queue_->Advance(1000);
  EXPECT_FALSE(Get(h).ok) << "no ghost image of block 1";
  EXPECT_EQ(+Stats(h).LatePackets, 2u);
  // Long after the block closed, its id is a new block again (a restarted camera).
  Inject(cam_.Payload(1, 2));
  queue_->Advance(150);
  queue_->Advance(50);
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.status, TARVO_IMAGE_INCOMPLETE);
  ASSERT_EQ(TARVOFreeBuffer(h, img.address), 1);
  SendBlock(2);
  EXPECT_TRUE(Get(h).ok) << "the next block is unaffected";
}

// The test packet of a packet-size check (an all-zero GVSP header and filler) may reach
// the stream late, before or between images: it is no block and never becomes an image.
TEST_F(EngineTest, ALateTestPacketNeverBecomesAnImage) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  std::vector<uint8_t> test(cam_.Stride() + 8);
  for (size_t i = 8; i < test.size(); ++i) test[i] = static_cast<uint8_t>(i - 8);
  for (uint32_t block : {1u, 2u}) {
    SCOPED_TRACE(block == 1 ? "before the first image" : "between images");
    EXPECT_TRUE(Inject(cam_.Frame(test.data(), test.size())));
    queue_->Advance(1000);
    EXPECT_FALSE(Get(h).ok) << "no image of block 0";
    SendBlock(block);
    Image img = Get(h);
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(img.status, 0u);
    EXPECT_EQ(+img.info.SizeX, cam_.width);
    EXPECT_TRUE(Holds(buf, block, 0, cam_.ImageBytes()));
    ASSERT_EQ(TARVOFreeBuffer(h, img.address), 1);
  }
  EXPECT_EQ(+Stats(h).MissingBlockIds, 0u);
}

TEST_F(EngineTest, DataOverrunTrailerWithoutLeaderFreesTheBuffer) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  Inject(cam_.Trailer(6, vc::GEV_STATUS_DATA_OVERRUN));
  queue_->Advance(1000);
  EXPECT_FALSE(Get(h).ok);
  SendBlock(7);
  EXPECT_TRUE(Get(h).ok) << "the buffer was free again";
}

TEST_F(EngineTest, TwoStreamsOnOneEndpointBothReceiveEveryPacket) {
  TARVO_HANDLE h1 = Open(), h2 = Open();
  std::vector<uint8_t> a(cam_.ImageBytes()), b(cam_.ImageBytes());
  TARVOPutBuffer(h1, a.data(), static_cast<uint32_t>(a.size()));
  TARVOPutBuffer(h2, b.data(), static_cast<uint32_t>(b.size()));
  SendBlock(8);
  EXPECT_TRUE(Get(h1).ok);
  EXPECT_TRUE(Get(h2).ok);
  EXPECT_TRUE(Holds(a, 8, 0, cam_.ImageBytes()));
  EXPECT_TRUE(Holds(b, 8, 0, cam_.ImageBytes()));
  EXPECT_EQ(PassedUp(), 0u) << "stream packets never travel up";
}

// The filter engine's own rules (the dedicated-NIC engine differs in these).
TEST_F(EngineTest, ANewBlockTakesTheFirstFreeBufferAndBytesCountWholeFrames) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> a(cam_.ImageBytes()), b(cam_.ImageBytes());
  TARVOPutBuffer(h, a.data(), static_cast<uint32_t>(a.size()));
  TARVOPutBuffer(h, b.data(), static_cast<uint32_t>(b.size()));
  uint64_t frameBytes = 0;
  for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid) {
    const std::vector<uint8_t> f = cam_.Packet(1, pid);
    frameBytes += f.size();
    Inject(f);
  }
  Image img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.address, reinterpret_cast<uintptr_t>(a.data()));
  EXPECT_EQ(+Stats(h).BytesReceived, frameBytes);
  SendBlock(2);
  img = Get(h);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.address, reinterpret_cast<uintptr_t>(b.data()));
}

TEST_F(EngineTest, ImageRequestsAreServedInOrderAndImagesInCompletionOrder) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> a(cam_.ImageBytes()), b(cam_.ImageBytes());
  TARVOPutBuffer(h, a.data(), static_cast<uint32_t>(a.size()));
  TARVOPutBuffer(h, b.data(), static_cast<uint32_t>(b.size()));
  // A request that times out stays queued and takes the next image.
  Image none = Get(h, 0);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, TARVO_ERR_TIMEOUT);
  SendBlock(1);
  SendBlock(2);
  Image i1 = Get(h), i2 = Get(h), i3 = Get(h);
  ASSERT_TRUE(i1.ok && i2.ok);
  EXPECT_EQ(i1.address, reinterpret_cast<uintptr_t>(a.data()));
  EXPECT_EQ(i2.address, reinterpret_cast<uintptr_t>(b.data()));
  EXPECT_FALSE(i3.ok);
  // Returned twice, or never delivered: refused.
  EXPECT_EQ(TARVOFreeBuffer(h, i1.address), 1);
  EXPECT_EQ(TARVOFreeBuffer(h, i1.address), 0);
  EXPECT_EQ(TARVOGetLastError(), TARVO_ERR_FREE_BUFFER);
  EXPECT_EQ(TARVOFreeBuffer(h, 0x1234), 0);
}

TEST_F(EngineTest, TransferTimesAndRatesFollowTheClock) {
  TARVO_HANDLE h = Open();
  std::vector<uint8_t> buf(cam_.ImageBytes());
  TARVOPutBuffer(h, buf.data(), static_cast<uint32_t>(buf.size()));
  for (uint32_t block = 1; block <= 3; ++block) {
    Inject(cam_.Leader(block));
    queue_->Advance(block);  // the image takes `block` ms
    for (uint32_t pid = 1; pid <= cam_.Packets() + 1; ++pid) Inject(cam_.Packet(block, pid));
    Image img = Get(h);
    ASSERT_TRUE(img.ok);
    TARVOFreeBuffer(h, img.address);
    queue_->Advance(100);
  }
  TARVO_STREAM_STATS st = Stats(h);
  EXPECT_EQ(+st.TransferStatsStarted, 1);
  EXPECT_EQ(+st.LastTransferTime, 3000u);
  EXPECT_EQ(+st.ShortestTransferTime, 1000u);
  EXPECT_EQ(+st.LongestTransferTime, 3000u);
  EXPECT_EQ(+st.TransferTimeCount, 2u) << "the first value starts the statistics without being summed";
  EXPECT_EQ(+st.TransferTimeSum, 5000u);
  EXPECT_EQ(+st.ImagesDelivered, 3u);
  EXPECT_EQ(+st.ElapsedTime, 1u + 100 + 2 + 100 + 3) << "ms since the stream opened, at the last image";
  EXPECT_GT(+st.PacketRate, 0u);
  EXPECT_EQ(+st.ImageRate, st.ImagesDelivered * 1000u / st.ElapsedTime);
}

// An eventfd named to the engine for ready images; Taken() reads and clears its count.
struct NotifyFd {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~NotifyFd() {
    if (fd >= 0) close(fd);
  }
  uint64_t Taken() const {
    uint64_t n = 0;
    return read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? n : 0;
  }
};

// The descriptor named for ready images is set by each image (whether a request
// waits for it or not), and no longer once removed.
TEST_F(EngineTest, ReadyImagesSetTheNotifyDescriptorUntilItIsRemoved) {
  TARVO_HANDLE h = Open();
  NotifyFd notify;
  ASSERT_GE(notify.fd, 0);
  auto taken = [&] { return notify.Taken(); };
  ASSERT_EQ(TARVOSetImageNotify(h, notify.fd), 1);
  std::vector<uint8_t> a(cam_.ImageBytes()), b(cam_.ImageBytes()), c(cam_.ImageBytes());
  for (auto* buf : {&a, &b, &c}) TARVOPutBuffer(h, buf->data(), static_cast<uint32_t>(buf->size()));
  EXPECT_EQ(taken(), 0u) << "nothing before an image";
  SendBlock(1);
  EXPECT_EQ(taken(), 1u) << "no request was waiting: the image stays ready";
  EXPECT_TRUE(Get(h).ok);
  EXPECT_EQ(Get(h).error, TARVO_ERR_TIMEOUT) << "one image, one wake-up; the request stays pending";
  SendBlock(2, {3});  // incomplete until its timers run out: no wake-up yet
  EXPECT_EQ(taken(), 0u);
  queue_->Advance(1000);
  EXPECT_EQ(taken(), 1u) << "an incomplete image wakes too";
  Image img = Get(h);
  ASSERT_TRUE(img.ok) << "a request was pending from the look before";
  EXPECT_EQ(img.status, 2u);
  ASSERT_EQ(TARVOSetImageNotify(h, -1), 1);
  SendBlock(3);
  EXPECT_EQ(taken(), 0u) << "removed: not written again";
  EXPECT_TRUE(Get(h).ok);
}

// Within a path's burst the wake-ups wait for its end (the image itself is ready at
// once); outside one each batch gives them at its own end. A descriptor removed
// mid-burst is not written at the end.
TEST_F(EngineTest, ABurstGivesItsWakeUpsAtItsEnd) {
  TARVO_HANDLE h = Open();
  NotifyFd notify;
  ASSERT_GE(notify.fd, 0);
  auto taken = [&] { return notify.Taken(); };
  ASSERT_EQ(TARVOSetImageNotify(h, notify.fd), 1);
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(cam_.ImageBytes()));
  for (auto& b : bufs) TARVOPutBuffer(h, b.data(), static_cast<uint32_t>(b.size()));
  auto deliver = [&](uint32_t block) {
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid) frames.push_back(cam_.Packet(block, pid));
    std::vector<vt::FrameRef> refs;
    for (auto& f : frames) refs.push_back({f.data(), static_cast<uint32_t>(f.size())});
    // One frame per batch: the image is made ready in one batch and the burst goes on after it.
    for (const auto& r : refs) vt::TARVODProcessReceivedFrames(*driver_, &r, 1, binding_);
  };

  deliver(1);
  EXPECT_EQ(taken(), 1u) << "outside a burst: at the batch's end";

  vt::TARVODBeginBurst(*driver_, binding_);
  deliver(2);
  deliver(3);
  EXPECT_EQ(taken(), 0u) << "held within the burst";
  Image two = Get(h);
  ASSERT_TRUE(two.ok) << "the image is ready before the wake-up";
  vt::TARVODEndBurst(*driver_, binding_);
  EXPECT_EQ(taken(), 1u) << "one wake-up at the burst's end";
  EXPECT_TRUE(Get(h).ok);

  vt::TARVODBeginBurst(*driver_, binding_);
  deliver(4);
  ASSERT_EQ(TARVOSetImageNotify(h, -1), 1);
  vt::TARVODEndBurst(*driver_, binding_);
  EXPECT_EQ(taken(), 0u) << "removed within the burst: not written";
  EXPECT_TRUE(Get(h).ok);
}

}  // namespace
}  // namespace vexa::test
