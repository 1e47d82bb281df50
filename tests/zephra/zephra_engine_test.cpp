// The dedicated-NIC engine on the software 8254x adapter: register values after
// configuration, the receive ring (wrap, exhaustion, oversize frames), frame
// dispatch (non-UDP dropped, streams before sockets), sockets, sends and the
// transmit ring, streams and their handles, and open/cleanup semantics.
#include <unistd.h>

#include <deque>

#include "vexa/platform/debug.h"
#include "vexa/platform/store.h"
#include "zephra_fixture.h"

namespace vexa::test {
namespace {

using namespace vz::regs;

std::vector<uint8_t> Bytes(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 3);
  return v;
}

TEST_F(ZephraTest, ConfigurationWritesTheDocumentedRegisterValues) {
  EXPECT_EQ(model_->Peek(RCTL), 0x06419026u);
  EXPECT_EQ(model_->Peek(TCTL), 0x000400FAu);
  EXPECT_EQ(model_->Peek(IMS), 0x00010097u);
  EXPECT_EQ(model_->Peek(RDLEN), 64u * 16);
  EXPECT_EQ(model_->Peek(RDT), 63u);
  EXPECT_EQ(model_->Peek(RDH), 0u);
  EXPECT_EQ(model_->Peek(TDLEN), 16u * 16);
  EXPECT_EQ(model_->Peek(RSRPD), 600u);
  EXPECT_EQ(model_->Peek(RDTR), 0u);
  EXPECT_EQ(model_->Peek(RDBAL) % 16, 0u);
  EXPECT_NE(model_->Peek(CTRL) & CTRL_SLU, 0u);
  EXPECT_TRUE(vz::AdapterConfigured(adapter_));

  // A second configuration, even a different one, changes nothing.
  ZP_ADAPTER_CONFIG other{8, 8};
  EXPECT_TRUE(Call(IOCTL_ZP_CONFIG_ADAPTER, &other, sizeof other, nullptr, 0));
  EXPECT_EQ(model_->Peek(RDLEN), 64u * 16);
}

TEST_F(ZephraTest, BadAdapterConfigurationsAreRefusedAndLeaveTheAdapterUnconfigured) {
  Stop();
  queue_ = vp::KernelQueue::CreateManual();
  model_ = vz::DeviceModel::Create();
  vz::AdapterOptions ao;
  ao.queue = queue_.get();
  adapter_ = vz::StartAdapter(model_->CreateAccess(), ao);
  ASSERT_NE(adapter_, nullptr);
  dev_ = OpenDevice();
  const uint8_t shortIn[4] = {};
  EXPECT_FALSE(Call(IOCTL_ZP_CONFIG_ADAPTER, shortIn, sizeof shortIn, nullptr, 0));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_INVALID_PARAMETER));
  ZP_ADAPTER_CONFIG huge{0x40000000u, 256};
  EXPECT_FALSE(Call(IOCTL_ZP_CONFIG_ADAPTER, &huge, sizeof huge, nullptr, 0));
  EXPECT_FALSE(vz::AdapterConfigured(adapter_));
  // Nothing works before the rings do; then a good configuration succeeds, with T raised to 8.
  ZP_ENDPOINT e{};
  uint32_t h = 0;
  EXPECT_FALSE(Call(IOCTL_ZP_OPEN_SOCKET, &e, sizeof e, &h, sizeof h));
  ZP_ADAPTER_CONFIG good{32, 2};
  EXPECT_TRUE(Call(IOCTL_ZP_CONFIG_ADAPTER, &good, sizeof good, nullptr, 0));
  EXPECT_EQ(model_->Peek(TDLEN), 8u * 16);
}

TEST_F(ZephraTest, UnsupportedAdaptersAndAnEleventhDeviceAreRefused) {
  vz::ModelOptions mo;
  mo.deviceId = 0x10D3;  // a later controller family
  std::string err;
  EXPECT_EQ(vz::StartAdapter(vz::DeviceModel::Create(mo)->CreateAccess(), {queue_.get()}, &err), nullptr);
  EXPECT_NE(err.find("not a supported"), std::string::npos) << err;

  std::vector<vz::Adapter*> more;
  for (int i = 0; i < 12; ++i) {
    vz::AdapterOptions ao;
    ao.queue = queue_.get();
    err.clear();
    vz::Adapter* a = vz::StartAdapter(vz::DeviceModel::Create()->CreateAccess(), ao, &err);
    if (!a) {
      EXPECT_EQ(err, "Too many devices");
      break;
    }
    more.push_back(a);
  }
  EXPECT_EQ(more.size() + 1, ZEPHRA_MAX_DEVICES);  // ours holds one number
  // Numbers are the lowest free ones, and come back when an adapter leaves.
  const int freed = vz::AdapterNumber(more[2]);
  vz::RemoveAdapter(more[2]);
  vz::Adapter* again = vz::StartAdapter(vz::DeviceModel::Create()->CreateAccess(), {queue_.get()}, &err);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(vz::AdapterNumber(again), freed);
  more[2] = again;
  for (vz::Adapter* a : more) vz::RemoveAdapter(a);
}

struct DropCase {
  const char* what;
  std::vector<uint8_t> (*make)(ZephraTest*);
};

TEST_F(ZephraTest, OnlyIpv4UdpReachesTheApplication) {
  const uint32_t sock = OpenSocket(3956);
  const std::vector<DropCase> cases = {
      {"ARP request",
       [](ZephraTest*) {
         std::vector<uint8_t> f(42, 0);
         std::memset(f.data(), 0xFF, 6);
         f[12] = 0x08, f[13] = 0x06;
         return f;
       }},
      {"ICMP echo",
       [](ZephraTest* t) {
         auto f = t->Udp(3956, {1, 2, 3, 4});
         f[23] = 1;
         return f;
       }},
      {"TCP segment",
       [](ZephraTest* t) {
         auto f = t->Udp(3956, Bytes(40, 1));
         f[23] = 6;
         return f;
       }},
      {"IPv6 frame",
       [](ZephraTest* t) {
         auto f = t->Udp(3956, {1, 2, 3, 4});
         f[12] = 0x86, f[13] = 0xDD;
         return f;
       }},
      {"IPv4 header length past the frame",
       [](ZephraTest* t) {
         auto f = t->Udp(3956, {1, 2, 3, 4});
         f[14] = 0x4F;  // 60-byte header: the UDP header would lie beyond the 60-byte frame
         return f;
       }},
      {"IPv4 header length below 20",
       [](ZephraTest* t) {
         auto f = t->Udp(3956, {1, 2, 3, 4});
         f[14] = 0x42;
         return f;
       }},
      {"UDP to a port without socket",
       [](ZephraTest* t) {
         return t->Udp(4000, {1, 2, 3, 4});
       }},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = vz::GetAdapterStats(adapter_);
    EXPECT_TRUE(Wire(c.make(this)));  // the adapter takes it; the engine drops it
    Process();
    const auto after = vz::GetAdapterStats(adapter_);
    EXPECT_EQ(after.framesDropped, before.framesDropped + 1);
    EXPECT_EQ(after.framesToSockets, before.framesToSockets);
  }
  // The socket holds nothing; a datagram for it does arrive.
  uint32_t in = sock;
  uint8_t poll[12];
  EXPECT_FALSE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, poll, sizeof poll));
  Wire(Udp(3956, {9, 9}));
  Process();
  EXPECT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, poll, sizeof poll));
}

TEST_F(ZephraTest, SocketReceiveDeliversSenderAndPayloadAndPollsWithoutTaking) {
  const uint32_t sock = OpenSocket(3956);
  // A 12-byte acknowledgement padded to a 60-byte frame keeps its 6 padding bytes.
  Wire(Udp(3956, Bytes(12, 5), Ip("169.254.1.10"), 3956));
  Wire(Udp(3956, Bytes(300, 7), Ip("169.254.1.11"), 5000));
  Process();
  uint32_t in = sock, bytes = 77;
  uint8_t poll[12];
  EXPECT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, poll, sizeof poll, &bytes));
  EXPECT_EQ(bytes, 0u);

  std::vector<uint8_t> out(1000);
  ASSERT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, out.data(), static_cast<uint32_t>(out.size()), &bytes));
  ASSERT_EQ(bytes, 12u + 18);
  ZP_ENDPOINT from;
  std::memcpy(&from, out.data(), 12);
  const uint32_t fromIp = from.Address;  // packed fields: copied before comparing
  const uint16_t fromPort = from.Port;
  EXPECT_EQ(fromIp, Ip("169.254.1.10"));
  EXPECT_EQ(ntohs(fromPort), 3956);
  EXPECT_EQ(from.Mac[5], 2);
  EXPECT_TRUE(std::equal(out.begin() + 12, out.begin() + 24, Bytes(12, 5).begin()));
  EXPECT_EQ(out[24], 0);  // padding

  // Too small for the next one: it is refused, and gone.
  std::vector<uint8_t> tiny(12 + 100);
  EXPECT_FALSE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, tiny.data(), static_cast<uint32_t>(tiny.size())));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_BUFFER_TOO_SMALL));
  EXPECT_FALSE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, poll, sizeof poll));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_UNSUCCESSFUL));
}

TEST_F(ZephraTest, PendingReceiveIsCompletedByTheNextDatagramOrCancelled) {
  const uint32_t sock = OpenSocket(3956);
  Pending p;
  p.in.resize(4);
  std::memcpy(p.in.data(), &sock, 4);
  p.out.resize(600);
  Issue(p, IOCTL_ZP_RECEIVE_DATA);
  ASSERT_TRUE(p.issued);
  EXPECT_FALSE(vp::HasOverlappedIoCompleted(&p.ov));
  Wire(Udp(3956, Bytes(100, 3)));
  Process();
  uint32_t bytes = 0;
  EXPECT_EQ(Wait(p, &bytes), vp::STATUS_SUCCESS);
  EXPECT_EQ(bytes, 112u);
  EXPECT_TRUE(std::equal(p.out.begin() + 12, p.out.begin() + 112, Bytes(100, 3).begin()));

  // A waiting request smaller than the datagram fails and the datagram is dropped.
  Pending small;
  small.in = p.in;
  small.out.resize(20);
  Issue(small, IOCTL_ZP_RECEIVE_DATA);
  Wire(Udp(3956, Bytes(100, 3)));
  Process();
  EXPECT_EQ(Wait(small), vp::STATUS_BUFFER_TOO_SMALL);

  Pending c;
  c.in = p.in;
  c.out.resize(600);
  Issue(c, IOCTL_ZP_RECEIVE_DATA);
  EXPECT_TRUE(vp::CancelIoEx(dev_, &c.ov));
  EXPECT_EQ(Wait(c), vp::STATUS_CANCELLED);
  // A datagram after the cancel is queued for the next request, not lost.
  Wire(Udp(3956, Bytes(50, 1)));
  Process();
  uint8_t poll[12];
  uint32_t in = sock;
  EXPECT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, poll, sizeof poll));

  // Closing the socket cancels what waits on it; its handle is then refused.
  std::vector<uint8_t> drain(600);
  EXPECT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, drain.data(), 600));
  Pending w;
  w.in = p.in;
  w.out.resize(600);
  Issue(w, IOCTL_ZP_RECEIVE_DATA);
  EXPECT_TRUE(Call(IOCTL_ZP_CLOSE_SOCKET, &in, 4, nullptr, 0));
  EXPECT_EQ(Wait(w), vp::STATUS_CANCELLED);
  EXPECT_FALSE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, poll, sizeof poll));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_INVALID_PARAMETER));
  EXPECT_FALSE(Call(IOCTL_ZP_CLOSE_SOCKET, &in, 4, nullptr, 0));
}

TEST_F(ZephraTest, TwoSocketsOnOnePortOnlyTheFirstReceives) {
  const uint32_t a = OpenSocket(5000), b = OpenSocket(5000);
  Wire(Udp(5000, {1, 2, 3}));
  Process();
  uint8_t poll[12];
  EXPECT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &a, 4, poll, sizeof poll));
  EXPECT_FALSE(Call(IOCTL_ZP_RECEIVE_DATA, &b, 4, poll, sizeof poll));
}

TEST_F(ZephraTest, ReceiveRingWrapsAndAcceptsRingMinusOneFramesBeforeProcessing) {
  Stop();
  Start(16, 8);
  const uint32_t sock = OpenSocket(3956);
  // Large frames raise no interrupt of their own until half the ring is used:
  // 15 of 16 descriptors take frames, the 16th finds none free.
  uint32_t accepted = 0;
  for (uint32_t i = 0; i < 16; ++i) accepted += Wire(Udp(3956, Bytes(1000, static_cast<uint8_t>(i)))) ? 1 : 0;
  EXPECT_EQ(accepted, 15u);
  EXPECT_EQ(model_->Counters().missed, 1u);
  Process();
  // Several laps of the ring, processed in between: every datagram arrives, in order.
  uint32_t sent = 15;
  for (uint32_t round = 0; round < 5; ++round) {
    for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(Wire(Udp(3956, Bytes(700, static_cast<uint8_t>(sent++)))));
    Process();
  }
  EXPECT_NE(model_->Peek(RDT), model_->Peek(RDH));  // one descriptor always stays between them
  uint32_t in = sock;
  std::vector<uint8_t> out(2000);
  for (uint32_t i = 0; i < sent; ++i) {
    uint32_t bytes = 0;
    ASSERT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, out.data(), 2000, &bytes)) << i;
    const uint32_t len = i < 15 ? 1000 : 700;
    ASSERT_EQ(bytes, 12 + len) << i;
    EXPECT_TRUE(std::equal(out.begin() + 12, out.begin() + 12 + len, Bytes(len, static_cast<uint8_t>(i)).begin())) << i;
  }
}

TEST_F(ZephraTest, JumboFramesFitOneBufferAndOversizeFramesAreDropped) {
  const uint32_t sock = OpenSocket(3956);
  EXPECT_TRUE(Wire(Udp(3956, Bytes(9000, 1))));
  EXPECT_TRUE(Wire(Udp(3956, Bytes(16384 - 42, 2))));   // exactly one buffer
  EXPECT_FALSE(Wire(Udp(3956, Bytes(16384 - 41, 3))));  // one byte more
  Wire(Udp(3956, {7}));                                 // small: processing starts
  Process();
  EXPECT_EQ(model_->Counters().oversize, 1u);
  uint32_t in = sock, bytes = 0;
  std::vector<uint8_t> out(17000);
  ASSERT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, out.data(), 17000, &bytes));
  EXPECT_EQ(bytes, 12u + 9000);
  ASSERT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &in, 4, out.data(), 17000, &bytes));
  EXPECT_EQ(bytes, 12u + 16384 - 42);
  EXPECT_TRUE(std::equal(out.begin() + 12, out.begin() + bytes, Bytes(16384 - 42, 2).begin()));
}

TEST_F(ZephraTest, SendBuildsTheDatagramAndCompletesWhenTransmitted) {
  const uint32_t sock = OpenSocket(4212);
  const auto payload = Bytes(40, 9);
  Pending p;
  ZP_SEND_HEADER h{};
  h.Socket = sock;
  const uint8_t camMac[6] = {0x02, 0, 0, 0, 0, 2};
  std::memcpy(h.Destination.Mac, camMac, 6);
  h.Destination.Address = Ip("169.254.1.10");
  h.Destination.Port = htons(3956);
  p.in.resize(16);
  std::memcpy(p.in.data(), &h, 16);
  p.in.insert(p.in.end(), payload.begin(), payload.end());
  Issue(p, IOCTL_ZP_SEND_DATA);
  ASSERT_TRUE(p.issued);
  EXPECT_FALSE(vp::HasOverlappedIoCompleted(&p.ov));  // done only when the adapter says so
  Process();
  EXPECT_EQ(Wait(p), vp::STATUS_SUCCESS);
  auto frames = WireFrames();
  ASSERT_EQ(frames.size(), 1u);
  const auto& f = frames[0];
  ASSERT_EQ(f.size(), 42u + 40);
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, camMac));
  EXPECT_TRUE(std::equal(f.begin() + 6, f.begin() + 12, kAdapterMac));  // the adapter's address, not the caller's
  EXPECT_TRUE(vc::Ipv4HeaderChecksumOk(f.data() + 14, 20));
  EXPECT_EQ(f[22], 128);
  EXPECT_EQ(vc::LoadBE16(f.data() + 34), 4212);
  EXPECT_EQ(vc::LoadBE16(f.data() + 36), 3956);
  EXPECT_EQ(vc::LoadBE16(f.data() + 38), 48);
  EXPECT_TRUE(std::equal(f.begin() + 42, f.end(), payload.begin()));

  // An unknown socket handle is refused.
  h.Socket = sock + 1000;
  std::memcpy(p.in.data(), &h, 16);
  EXPECT_FALSE(Call(IOCTL_ZP_SEND_DATA, p.in.data(), static_cast<uint32_t>(p.in.size()), nullptr, 0));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_INVALID_PARAMETER));
}

TEST_F(ZephraTest, FullTransmitRingRefusesSendsAndOneRunCompletesThemAll) {
  const uint32_t sock = OpenSocket(4212);
  model_->SetTransmitPaused(true);
  ZP_SEND_HEADER h{};
  h.Socket = sock;
  h.Destination.Address = Ip("169.254.1.10");
  h.Destination.Port = htons(3956);
  std::vector<Pending> ps(16);
  for (auto& p : ps) {
    p.in.resize(16 + 8);
    std::memcpy(p.in.data(), &h, 16);
  }
  for (int i = 0; i < 15; ++i) {
    Issue(ps[i], IOCTL_ZP_SEND_DATA);
    EXPECT_TRUE(ps[i].issued) << i;
  }
  // T - 1 posted and none done: the next is refused at once.
  Issue(ps[15], IOCTL_ZP_SEND_DATA);
  EXPECT_FALSE(ps[15].issued);
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_UNSUCCESSFUL));
  // One that is cancelled while posted still leaves its descriptor in order.
  EXPECT_TRUE(vp::CancelIoEx(dev_, &ps[3].ov));
  EXPECT_EQ(Wait(ps[3]), vp::STATUS_CANCELLED);
  model_->SetTransmitPaused(false);
  Process();
  for (int i = 0; i < 15; ++i)
    if (i != 3) {
      EXPECT_EQ(Wait(ps[i]), vp::STATUS_SUCCESS) << i;
    }
  EXPECT_EQ(WireFrames().size(), 15u);
  // The ring has room again.
  Pending again;
  again.in = ps[0].in;
  Issue(again, IOCTL_ZP_SEND_DATA);
  EXPECT_TRUE(again.issued);
  Process();
  EXPECT_EQ(Wait(again), vp::STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Streams

class ZephraStreamTest : public ZephraTest {
 protected:
  void SetUp() override {
    ZephraTest::SetUp();
    model_->SetWireReceiver([this](const uint8_t* f, uint32_t n) {
      OnWire(f, n);
      if (!answer_ || n != TARVO_RESEND_FRAME_SIZE) return;
      Resend r = ParseResend(f, n);
      std::lock_guard lk(am_);
      toAnswer_.push_back(r);
    });
  }
  void SendBlock(uint32_t block, std::vector<uint32_t> skip = {}) {
    for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid)
      if (std::find(skip.begin(), skip.end(), pid) == skip.end()) Wire(cam_.Packet(block, pid));
    Process();
  }
  // Answers the resend requests the adapter sent so far.
  void Answer() {
    std::vector<Resend> rs;
    {
      std::lock_guard lk(am_);
      rs.swap(toAnswer_);
    }
    for (const Resend& r : rs)
      for (uint32_t pid = r.first; pid <= r.last; ++pid) Wire(cam_.Packet(r.blockId, pid));
    Process();
  }
  struct Buffer {
    std::vector<uint8_t> mem;
    Pending put;
  };
  void Put(uint32_t stream, Buffer& b, uint32_t size) {
    b.mem.assign(size, 0);
    b.put.in.resize(4);
    std::memcpy(b.put.in.data(), &stream, 4);
    b.put.issued =
        vp::DeviceIoControl(dev_, IOCTL_ZP_PUT_BUFFER, b.put.in.data(), 4, b.mem.data(), size, nullptr, &b.put.ov) ||
        vp::GetLastError() == vp::ERROR_IO_PENDING;
  }
  bool GetImage(uint32_t stream, TARVO_IMAGE_RESULT* r) {
    Pending g;
    g.in.resize(4);
    std::memcpy(g.in.data(), &stream, 4);
    g.out.resize(sizeof(TARVO_IMAGE_RESULT));
    Issue(g, IOCTL_ZP_GET_IMAGE);
    if (!g.issued) return false;
    const auto s = Wait(g);
    std::memcpy(r, g.out.data(), sizeof *r);
    return s == vp::STATUS_SUCCESS;
  }
  bool Free(uint32_t stream, const void* addr) {
    uint8_t in[ZP_FREE_BUFFER_INPUT_SIZE];
    std::memcpy(in, &stream, 4);
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    std::memcpy(in + 4, &a, sizeof a);
    return Call(IOCTL_ZP_FREE_BUFFER, in, sizeof in, nullptr, 0);
  }
  TARVO_STREAM_STATS Stats(uint32_t stream) {
    TARVO_STREAM_STATS s{};
    uint32_t bytes = 0;
    EXPECT_TRUE(Call(IOCTL_ZP_GET_STATS, &stream, 4, &s, sizeof s, &bytes));
    EXPECT_EQ(bytes, 129u);
    return s;
  }
  bool HoldsImage(const std::vector<uint8_t>& m, uint32_t block) {
    for (uint32_t i = 0; i < cam_.ImageBytes(); ++i)
      if (m[i] != Camera::Pixel(block, i)) return false;
    return true;
  }

  // Buffers and their hand-over records outlive the device's last close in TearDown.
  Buffer& NewBuffer() { return buffers_.emplace_back(); }
  std::deque<Buffer> buffers_;
  bool answer_ = false;
  std::mutex am_;
  std::vector<Resend> toAnswer_;
};

TEST_F(ZephraStreamTest, ImagesArriveWholeAndLostPacketsAreAskedForAgain) {
  answer_ = true;
  const uint32_t s = OpenStream(cam_.Config());
  ASSERT_NE(s, 0u);
  Buffer* b[2] = {&NewBuffer(), &NewBuffer()};
  for (Buffer* x : b) {
    Put(s, *x, cam_.ImageBytes());
    ASSERT_TRUE(x->put.issued);
  }
  SendBlock(1);
  TARVO_IMAGE_RESULT r{};
  ASSERT_TRUE(GetImage(s, &r));
  EXPECT_EQ(uint32_t{r.ImageStatus}, TARVO_IMAGE_COMPLETE);
  std::vector<uint8_t>* mem =
      r.BufferAddress == reinterpret_cast<uintptr_t>(b[0]->mem.data()) ? &b[0]->mem : &b[1]->mem;
  EXPECT_TRUE(HoldsImage(*mem, 1));
  EXPECT_EQ(uint64_t{r.Info.SizeX}, cam_.width);
  ASSERT_TRUE(Free(s, reinterpret_cast<void*>(r.BufferAddress)));
  EXPECT_FALSE(Free(s, reinterpret_cast<void*>(r.BufferAddress)));  // not delivered any more

  // Packets 2 and 3 lost: the adapter sends a resend request, the camera answers.
  SendBlock(2, {2, 3});
  Answer();
  queue_->Advance(200);
  ASSERT_TRUE(GetImage(s, &r));
  EXPECT_EQ(uint32_t{r.ImageStatus}, TARVO_IMAGE_COMPLETE);
  mem = r.BufferAddress == reinterpret_cast<uintptr_t>(b[0]->mem.data()) ? &b[0]->mem : &b[1]->mem;
  EXPECT_TRUE(HoldsImage(*mem, 2));
  bool asked = false;
  for (const auto& f : WireFrames()) {
    if (f.size() != TARVO_RESEND_FRAME_SIZE) continue;
    Resend q = ParseResend(f.data(), static_cast<uint32_t>(f.size()));
    asked = asked || (q.blockId == 2 && q.first == 2 && q.last == 3 && q.checksumOk && q.reqId != 0);
  }
  EXPECT_TRUE(asked);
  const TARVO_STREAM_STATS st = Stats(s);
  EXPECT_EQ(uint32_t{st.ImagesDelivered}, 2u);
  EXPECT_EQ(uint32_t{st.MissingPackets}, 2u);

  // Closing the stream with buffers pending returns every one of them.
  Buffer& c = NewBuffer();
  Put(s, c, cam_.ImageBytes());
  uint32_t in = s;
  EXPECT_TRUE(Call(IOCTL_ZP_CLOSE_STREAM, &in, 4, nullptr, 0));
  // Every hand-over has completed when the close returns.
  for (Buffer* x : {b[0], b[1], &c}) {
    EXPECT_TRUE(vp::HasOverlappedIoCompleted(&x->put.ov));
    EXPECT_EQ(Wait(x->put), vp::STATUS_CANCELLED);
  }
  // The closed handle is refused from now on.
  TARVO_STREAM_STATS st2{};
  EXPECT_FALSE(Call(IOCTL_ZP_GET_STATS, &in, 4, &st2, sizeof st2));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_INVALID_PARAMETER));
}

TEST_F(ZephraStreamTest, StreamTakesItsCameraTrafficBeforeASocketOnThePort) {
  const uint32_t sock = OpenSocket(ntohs(cam_.hostPort));
  const uint32_t s = OpenStream(cam_.Config());
  Buffer& b = NewBuffer();
  Put(s, b, cam_.ImageBytes());
  SendBlock(1);
  TARVO_IMAGE_RESULT r{};
  ASSERT_TRUE(GetImage(s, &r));
  EXPECT_TRUE(HoldsImage(b.mem, 1));
  uint8_t poll[12];
  EXPECT_FALSE(Call(IOCTL_ZP_RECEIVE_DATA, &sock, 4, poll, sizeof poll));
  // Another source on the same port is the socket's.
  Wire(Udp(ntohs(cam_.hostPort), {1, 2, 3}, Ip("169.254.1.77")));
  Process();
  EXPECT_TRUE(Call(IOCTL_ZP_RECEIVE_DATA, &sock, 4, poll, sizeof poll));
}

TEST_F(ZephraStreamTest, HandlesAreCheckedAgainstTheirOwnLists) {
  const uint32_t sock = OpenSocket(3956);
  const uint32_t s = OpenStream(cam_.Config());
  TARVO_STREAM_STATS st{};
  uint32_t bytes = 0;
  for (uint32_t h : {sock, 0u, 0xDEADBEEFu}) {
    EXPECT_FALSE(Call(IOCTL_ZP_GET_STATS, &h, 4, &st, sizeof st, &bytes)) << h;
    EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_INVALID_PARAMETER));
  }
  uint8_t poll[12];
  EXPECT_FALSE(Call(IOCTL_ZP_RECEIVE_DATA, &s, 4, poll, sizeof poll));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_INVALID_PARAMETER));
  // Lengths: each request wants its exact sizes.
  EXPECT_FALSE(Call(IOCTL_ZP_GET_STATS, &s, 4, &st, 128));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_BUFFER_TOO_SMALL));
  uint8_t cfg[90] = {};
  uint32_t h = 0;
  EXPECT_FALSE(Call(IOCTL_ZP_OPEN_STREAM, cfg, sizeof cfg, &h, 4));
  EXPECT_FALSE(Call(0x222034u, &s, 4, nullptr, 0));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_INVALID_DEVICE_REQUEST));
  // A resend frame that is not a resend command to the camera is refused.
  TARVO_STREAM_CONFIG bad = cam_.Config();
  bad.ResendFrame[12] = 0x86;
  ZP_STREAM_CONFIG zc{};
  std::memcpy(&zc.CameraAddress, &bad.CameraAddress, 4);
  zc.HostPort = bad.HostPort;
  zc.FrameSize = bad.FrameSize;
  std::memcpy(zc.ResendFrame, bad.ResendFrame, 62);
  zc.ResendEnabled = 1;
  EXPECT_FALSE(Call(IOCTL_ZP_OPEN_STREAM, &zc, sizeof zc, &h, 4));
}

TEST_F(ZephraStreamTest, RequestIdsCountPerCameraAndWrap) {
  uint32_t cam = Ip("169.254.1.10"), other = Ip("169.254.1.11");
  uint16_t id = 0;
  uint32_t bytes = 0;
  ASSERT_TRUE(Call(IOCTL_ZP_GET_NEXT_REQ_ID, &cam, 4, &id, 2, &bytes));
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(id, 1);
  ASSERT_TRUE(Call(IOCTL_ZP_GET_NEXT_REQ_ID, &cam, 4, &id, 2));
  EXPECT_EQ(id, 2);
  ASSERT_TRUE(Call(IOCTL_ZP_GET_NEXT_REQ_ID, &other, 4, &id, 2));
  EXPECT_EQ(id, 1);
  for (int i = 0; i < 65533; ++i) Call(IOCTL_ZP_GET_NEXT_REQ_ID, &cam, 4, &id, 2);
  EXPECT_EQ(id, 65535);
  ASSERT_TRUE(Call(IOCTL_ZP_GET_NEXT_REQ_ID, &cam, 4, &id, 2));
  EXPECT_EQ(id, 1);
}

TEST_F(ZephraStreamTest, ClosingOneOfTwoHandlesKeepsEverythingTheLastRemovesIt) {
  vp::HANDLE second = OpenDevice();
  ASSERT_NE(second, vp::INVALID_HANDLE_VALUE);
  // Socket and stream are opened on the first handle, used on the second.
  const uint32_t sock = OpenSocket(3956);
  const uint32_t s = OpenStream(cam_.Config());
  vp::HANDLE first = dev_;
  dev_ = second;
  Buffer& b = NewBuffer();
  Put(s, b, cam_.ImageBytes());
  Pending w;
  w.in.resize(4);
  std::memcpy(w.in.data(), &sock, 4);
  w.out.resize(600);
  Issue(w, IOCTL_ZP_RECEIVE_DATA);
  vp::CloseHandle(first);
  // Still there: the socket receives, the stream fills its buffer.
  Wire(Udp(3956, {1, 2, 3}));
  SendBlock(4);
  EXPECT_EQ(Wait(w), vp::STATUS_SUCCESS);
  TARVO_IMAGE_RESULT r{};
  ASSERT_TRUE(GetImage(s, &r));
  EXPECT_TRUE(HoldsImage(b.mem, 4));
  ASSERT_TRUE(Free(s, b.mem.data()));
  // The last close removes streams and sockets and cancels what waits.
  Pending w2;
  w2.in = w.in;
  w2.out.resize(600);
  Issue(w2, IOCTL_ZP_RECEIVE_DATA);
  vp::CloseHandle(dev_);
  dev_ = nullptr;
  EXPECT_EQ(Wait(w2), vp::STATUS_CANCELLED);
  EXPECT_EQ(Wait(b.put), vp::STATUS_CANCELLED);
  EXPECT_FALSE(vz::AdapterConfigured(adapter_));
  EXPECT_EQ(model_->Peek(RCTL) & RCTL_EN, 0u);
  // A new open sees a fresh adapter: the old handles mean nothing.
  dev_ = OpenDevice();
  ZP_ADAPTER_CONFIG c{64, 16};
  ASSERT_TRUE(Call(IOCTL_ZP_CONFIG_ADAPTER, &c, sizeof c, nullptr, 0));
  uint8_t poll[12];
  EXPECT_FALSE(Call(IOCTL_ZP_RECEIVE_DATA, &sock, 4, poll, sizeof poll));
  EXPECT_EQ(vp::GetLastError(), Err(vp::STATUS_INVALID_PARAMETER));
}

// Where the dedicated-NIC engine's per-packet rules differ from the filter
// engine's (which keeps its own: tests/tarvod).
TEST_F(ZephraStreamTest, ANewBlockTakesTheLastFreeBufferOfTheList) {
  const uint32_t s = OpenStream(cam_.Config());
  Buffer* b[3] = {&NewBuffer(), &NewBuffer(), &NewBuffer()};
  for (Buffer* x : b) Put(s, *x, cam_.ImageBytes());
  TARVO_IMAGE_RESULT r{};
  SendBlock(1);
  ASSERT_TRUE(GetImage(s, &r));
  EXPECT_EQ(r.BufferAddress, reinterpret_cast<uintptr_t>(b[2]->mem.data()));
  EXPECT_TRUE(HoldsImage(b[2]->mem, 1));
  SendBlock(2);  // the delivered buffer has left the list: the new last one
  ASSERT_TRUE(GetImage(s, &r));
  EXPECT_EQ(r.BufferAddress, reinterpret_cast<uintptr_t>(b[1]->mem.data()));
  EXPECT_TRUE(HoldsImage(b[1]->mem, 2));
  ASSERT_TRUE(Free(s, b[2]->mem.data()));  // back at the list's end
  SendBlock(3);
  ASSERT_TRUE(GetImage(s, &r));
  EXPECT_EQ(r.BufferAddress, reinterpret_cast<uintptr_t>(b[2]->mem.data()));
  EXPECT_TRUE(HoldsImage(b[2]->mem, 3));
}

TEST_F(ZephraStreamTest, BytesReceivedCountTheGvspLengthIncludingPadding) {
  const uint32_t s = OpenStream(cam_.Config());
  Buffer& b = NewBuffer();
  Put(s, b, cam_.ImageBytes());
  uint64_t gvsp = 0;
  for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid) {
    const std::vector<uint8_t> f = cam_.Packet(1, pid);
    gvsp += std::max<size_t>(f.size(), 60) - 42;  // the adapter pads short frames to 60 bytes
    Wire(f);
  }
  Process();
  TARVO_IMAGE_RESULT r{};
  ASSERT_TRUE(GetImage(s, &r));
  const TARVO_STREAM_STATS st = Stats(s);
  EXPECT_EQ(uint32_t{st.PacketsReceived}, cam_.Packets() + 2);
  EXPECT_EQ(uint64_t{st.BytesReceived}, gvsp);
}

TEST_F(ZephraStreamTest, CancellingARequestLeavesTheStreamReceiving) {
  const uint32_t s = OpenStream(cam_.Config());
  Buffer& b = NewBuffer();
  Put(s, b, cam_.ImageBytes());
  Pending g;
  g.in.resize(4);
  std::memcpy(g.in.data(), &s, 4);
  g.out.resize(sizeof(TARVO_IMAGE_RESULT));
  Issue(g, IOCTL_ZP_GET_IMAGE);
  ASSERT_TRUE(g.issued);
  EXPECT_TRUE(vp::CancelIoEx(dev_, &g.ov));
  EXPECT_EQ(Wait(g), vp::STATUS_CANCELLED);
  SendBlock(5);
  TARVO_IMAGE_RESULT r{};
  ASSERT_TRUE(GetImage(s, &r));
  EXPECT_EQ(uint32_t{r.ImageStatus}, TARVO_IMAGE_COMPLETE);
  EXPECT_TRUE(HoldsImage(b.mem, 5));
}

TEST_F(ZephraStreamTest, AFrameGoesToTheFirstMatchingStreamOnly) {
  const uint32_t first = OpenStream(cam_.Config());
  const uint32_t second = OpenStream(cam_.Config());
  ASSERT_NE(second, 0u);
  Buffer& a = NewBuffer();
  Buffer& b = NewBuffer();
  Put(first, a, cam_.ImageBytes());
  Put(second, b, cam_.ImageBytes());
  SendBlock(6);
  TARVO_IMAGE_RESULT r{};
  ASSERT_TRUE(GetImage(first, &r));
  EXPECT_TRUE(HoldsImage(a.mem, 6));
  EXPECT_EQ(uint32_t{Stats(second).PacketsReceived}, 0u);
  EXPECT_EQ(uint32_t{Stats(first).PacketsReceived}, cam_.Packets() + 2);
}

class ZephraLogTest : public ZephraStreamTest {
 protected:
  void SetUp() override {
    // A key of this process's own: other suites running at the same time keep their masks.
    serviceKey_ = "System\\CurrentControlSet\\Services\\ZephraTest" + std::to_string(::getpid());
    vp::StoreKey k;
    ASSERT_EQ(vp::StoreOpenKey(vp::RootKey::LocalMachine, serviceKey_, vp::kKeySetValue, true, &k),
              vp::StoreStatus::Ok);
    vp::StoreSetValue(k, vp::MakeDword("LogMask", 0xFFFFFFFF));
    vp::StoreCloseKey(&k);
    ZephraStreamTest::SetUp();
  }
  void TearDown() override {
    ZephraStreamTest::TearDown();
    vp::StoreDeleteTree(vp::RootKey::LocalMachine, serviceKey_);
  }
};

TEST_F(ZephraLogTest, TheStreamRoutinesTellOnlyADeviceMemoryOverrun) {
  const uint32_t s = OpenStream(cam_.Config());
  Buffer& b = NewBuffer();
  Put(s, b, cam_.ImageBytes());
  vp::DebugCapture cap;
  // IP options make room: a 60-byte frame whose UDP payload is 2 bytes.
  std::vector<uint8_t> f = cam_.Leader(1);
  const uint32_t h = 36;
  std::vector<uint8_t> g(60, 0);
  std::memcpy(g.data(), f.data(), 34);
  g[14] = 0x40 | (h / 4);
  std::memcpy(g.data() + 14 + h, f.data() + 34, 8);  // the UDP header
  Wire(g);
  Process();
  EXPECT_EQ(uint32_t{Stats(s).PacketsReceived}, 0u);
  // Every class is on, and still: no packet lines, no image lines, no "no free buffer".
  SendBlock(1);
  TARVO_IMAGE_RESULT r{};
  ASSERT_TRUE(GetImage(s, &r));
  SendBlock(2);
  // A free buffer again, and a camera that could not send its image.
  Buffer& spare = NewBuffer();
  Put(s, spare, cam_.ImageBytes());
  Wire(cam_.Trailer(3, vexa::common::GEV_STATUS_DATA_OVERRUN));
  Process();
  EXPECT_EQ(cap.Count("Device memory overrun"), 1u) << cap.Text();
  EXPECT_EQ(cap.Count("too small"), 0u) << cap.Text();
  EXPECT_EQ(cap.Count("No free buffers"), 0u) << cap.Text();
  EXPECT_EQ(cap.Count("ProcessStreamPacket"), 0u) << cap.Text();
  EXPECT_EQ(cap.Count("ImageTimerDpc"), 0u) << cap.Text();
  EXPECT_EQ(cap.Count("]["), 0u) << "no per-packet lines: " << cap.Text();
}

}  // namespace
}  // namespace vexa::test
