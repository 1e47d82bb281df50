// Test bench for the capture engine: an engine on a manual kernel queue, bound
// to a virtual link, and a small camera that builds GVSP frames and can answer
// resend requests.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "stream_config.h"
#include "vexa/common/gvcp.h"
#include "vexa/common/gvsp.h"
#include "vexa/common/netframe.h"
#include "vexa/common/tarvo_records.h"
#include "vexa/platform/deviceio.h"
#include "vexa/tarvo/tarvo.h"
#include "vexa/tarvod/tarvod.h"

namespace vexa::test {

namespace vc = vexa::common;
namespace vp = vexa::platform;
namespace vt = vexa::tarvod;

// Addresses are kept in network order, as the engine and the frame builders use them. An
// unparsable string yields 0.
inline uint32_t Ip(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;  // network order
}

// The fields of a resend request the camera received, decoded by ParseResend. A frame that is too
// short gives all zeros.
struct Resend {
  uint16_t reqId;
  uint16_t blockId;
  uint32_t first;
  uint32_t last;
  bool checksumOk;
};

// A camera on the link: 169.254.1.10 streaming to 169.254.1.1:12221.
struct Camera {
  uint32_t ip = Ip("169.254.1.10");
  uint32_t hostIp = Ip("169.254.1.1");
  uint16_t srcPort = htons(20202);
  uint16_t hostPort = htons(12221);
  // The payload per packet is 576 - 36 = 540 bytes: 20 bytes of IPv4, 8 of UDP and 8 of GVSP
  // header.
  uint32_t packetSize = 576;  // SCPS: IP datagram size of a full stream packet
  uint32_t width = 64, height = 27, pixelFormat = vc::GVSP_PIX_MONO8;
  uint16_t ident = 1;

  uint32_t Stride() const { return packetSize - 36; }
  // Bits per pixel are taken from bits 16 to 23 of the pixel format. Mono8 gives 64 * 27 * 8 / 8 =
  // 1728 bytes, which at 540 per packet makes 4 payload packets, the last holding 108 bytes.
  uint32_t ImageBytes() const { return width * height * ((pixelFormat >> 16) & 0xFF) / 8; }
  uint32_t Packets() const { return (ImageBytes() + Stride() - 1) / Stride(); }
  // Byte i of image `block`: recognisable and different per block.
  static uint8_t Pixel(uint32_t block, uint32_t i) { return static_cast<uint8_t>(i * 7 + block * 13 + 1); }

  // 60 bytes of headroom hold the link, IPv4 and UDP headers. The vector is cut to the length the
  // builder reports, and each frame takes the next ident.
  std::vector<uint8_t> Frame(const uint8_t* gvsp, size_t n) {
    vc::UdpFrameAddresses a;
    a.src_ip = ip;
    a.dst_ip = hostIp;
    a.src_port = srcPort;
    a.dst_port = hostPort;
    std::vector<uint8_t> f(n + 60);
    size_t len = vc::BuildUdpFrame(f.data(), f.size(), a, ident++, gvsp, n);
    f.resize(len);
    return f;
  }
  // Offsets and paddings have fixed, distinct values, so tests can check that the image info
  // carries them through.
  std::vector<uint8_t> Leader(uint32_t block, uint64_t timestamp = 0x0102030405060708ull) {
    vc::ImageLeaderInfo l;
    l.timestamp = timestamp;
    l.pixel_format = pixelFormat;
    l.size_x = width;
    l.size_y = height;
    l.offset_x = 3;
    l.offset_y = 4;
    l.padding_x = 0x0102;
    l.padding_y = 0x0304;
    uint8_t g[64];
    size_t n = vc::BuildGvspLeader(g, sizeof g, 0, static_cast<uint16_t>(block), l);
    return Frame(g, n);
  }
  std::vector<uint8_t> Payload(uint32_t block, uint32_t pid) {
    // For packet 4, the offset is 1620 and n = 108. A packet id past the image gets an empty
    // payload, because off is clamped to ImageBytes().
    const uint32_t off = (pid - 1) * Stride();
    const uint32_t n = std::min(Stride(), ImageBytes() - std::min(off, ImageBytes()));
    std::vector<uint8_t> d(n);
    for (uint32_t i = 0; i < n; ++i) d[i] = Pixel(block, off + i);
    return PayloadData(block, pid, d);
  }
  std::vector<uint8_t> PayloadData(uint32_t block, uint32_t pid, const std::vector<uint8_t>& d) {
    // 8 bytes of GVSP payload header come before the data.
    std::vector<uint8_t> g(8 + d.size());
    vc::BuildGvspPayload(g.data(), g.size(), 0, static_cast<uint16_t>(block), pid, d.data(), d.size());
    return Frame(g.data(), g.size());
  }
  std::vector<uint8_t> Trailer(uint32_t block, uint16_t status = 0) {
    uint8_t g[16];
    // The trailer's packet id is one past the last payload, 5 with the defaults.
    size_t n = vc::BuildGvspTrailer(g, sizeof g, status, static_cast<uint16_t>(block), Packets() + 1,
                                    vc::GVSP_PAYLOAD_IMAGE, height);
    return Frame(g, n);
  }
  // Any packet of a block by id: 0 leader, 1..N payload, N+1 trailer.
  std::vector<uint8_t> Packet(uint32_t block, uint32_t pid) {
    // This lets resend answers and SendBlock build any packet from its id alone.
    if (pid == 0) return Leader(block);
    if (pid == Packets() + 1) return Trailer(block);
    return Payload(block, pid);
  }

  TARVO_STREAM_CONFIG Config(uint32_t imageTime = 100, uint32_t resendTime = 50, bool resend = true) const {
    // The MAC is fixed; MakeStreamConfig builds the configuration, including its resend frame.
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 2};
    return MakeStreamConfig(ip, hostIp, hostPort, packetSize, mac, imageTime, resendTime, resend);
  }
};

inline Resend ParseResend(const uint8_t* f, uint32_t n) {
  Resend r{};
  if (n < TARVO_RESEND_FRAME_SIZE) return r;
  // Offsets are counted from the start of the Ethernet frame. The IPv4 header starts at 14 and
  // GVCP at 42, so the request id is at 48, the block id at 52, and the 24-bit first and last
  // packet ids at 55 and 59.
  r.reqId = vc::LoadBE16(f + 48);
  r.blockId = vc::LoadBE16(f + 52);
  r.first = vc::LoadBE24(f + 55);
  r.last = vc::LoadBE24(f + 59);
  r.checksumOk = vc::Ipv4HeaderChecksumOk(f + 14, 20);
  return r;
}

// Engine on a manual queue, bound to a virtual link, with the camera's resend
// requests collected (and optionally answered).
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual queue exists before the engine and is handed to it, so timers fire only when a
    // test calls Advance.
    queue_ = vp::KernelQueue::CreateManual();
    vt::DriverOptions o;
    o.queue = queue_.get();
    driver_ = vt::DriverEntry(o);
    link_ = vt::VirtualLink::Create();
    std::string err;
    binding_ = vt::BindAdapter(*driver_, link_->CreatePath(), "vlink0", &err);
    ASSERT_NE(binding_, nullptr) << err;
    link_->SetCameraReceiver([this](const uint8_t* f, uint32_t n) { OnCameraFrame(f, n); });
    link_->SetUpperReceiver([this](const uint8_t* f, uint32_t n) {
      std::lock_guard lk(m_);
      passedUp_.emplace_back(f, f + n);
    });
    // The baseline is taken after binding, so only handles opened by the test body count toward a
    // leak.
    handles_ = vp::OpenHandleCount();
  }
  void TearDown() override {
    // Streams opened through Open() and not closed are closed here, before the handle count is
    // checked.
    for (TARVO_HANDLE h : open_) TARVOCloseStream(h);
    open_.clear();
    EXPECT_LE(vp::OpenHandleCount(), handles_ + extraHandles_) << "device handles leaked";
    // A test that unbinds or destroys the engine itself clears binding_, so it is not unbound
    // twice.
    if (binding_) vt::UnbindAdapter(*driver_, binding_);
    driver_.reset();
  }

  void OnCameraFrame(const uint8_t* f, uint32_t n) {
    Resend r = ParseResend(f, n);
    {
      std::lock_guard lk(m_);
      resends_.push_back(r);
    }
    // The lock is released before answering, since the upper receiver takes the same mutex. Packet
    // ids past the trailer are not sent.
    if (answerResends_) {
      for (uint32_t pid = r.first; pid <= r.last && pid <= cam_.Packets() + 1; ++pid)
        Inject(cam_.Packet(r.blockId, pid));
    }
  }

  TARVO_HANDLE Open(const TARVO_STREAM_CONFIG& c) {
    TARVO_HANDLE h = 0;
    // On failure the library's error code is printed.
    EXPECT_EQ(TARVOOpenStream(&c, &h), 1) << TARVOGetLastError();
    // The handle is recorded so that TearDown closes it if the test does not.
    open_.push_back(h);
    return h;
  }
  TARVO_HANDLE Open() { return Open(cam_.Config()); }
  void Close(TARVO_HANDLE h) {
    TARVOCloseStream(h);
    // The handle is removed from open_ so that TearDown does not close it again.
    open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
  }

  // The result tells whether the engine took the packet; a packet that is not taken is passed up
  // instead.
  bool Inject(const std::vector<uint8_t>& f) { return link_->Inject(f.data(), static_cast<uint32_t>(f.size())); }
  // Sends a whole block in order, leaving out the packet ids in `skip`.
  void SendBlock(uint32_t block, std::vector<uint32_t> skip = {}) {
    // Ids run from 0 (leader) to Packets() + 1 (trailer), 0 to 5 with the defaults.
    for (uint32_t pid = 0; pid <= cam_.Packets() + 1; ++pid)
      if (std::find(skip.begin(), skip.end(), pid) == skip.end()) Inject(cam_.Packet(block, pid));
  }

  struct Image {
    bool ok = false;
    uintptr_t address = 0;
    uint32_t status = 0;
    TARVO_IMAGE_INFO info{};
    uint32_t error = 0;
  };
  Image Get(TARVO_HANDLE h, uint32_t timeoutMs = 0) {
    Image i;
    i.ok = TARVOGetImage(h, timeoutMs, &i.address, &i.status, &i.info) == 1;
    // The error is read right after the call and on the same thread, so it belongs to this call.
    i.error = TARVOGetLastError();
    return i;
  }
  TARVO_STREAM_STATS Stats(TARVO_HANDLE h) {
    TARVO_STREAM_STATS s{};
    EXPECT_EQ(TARVOGetStatistics(h, &s), 1);
    return s;
  }
  // Whether a buffer holds block `block`'s image bytes [from, to).
  bool Holds(const std::vector<uint8_t>& buf, uint32_t block, uint32_t from, uint32_t to) const {
    // Bytes are compared with Pixel(block, i), so a buffer that holds another block's data, or a
    // shifted range, fails.
    for (uint32_t i = from; i < to; ++i)
      if (buf[i] != Camera::Pixel(block, i)) return false;
    return true;
  }
  std::vector<Resend> Resends() {
    std::lock_guard lk(m_);
    // A copy is returned, so callers can read it while the camera callback keeps appending.
    return resends_;
  }
  size_t PassedUp() {
    std::lock_guard lk(m_);
    return passedUp_.size();
  }

  Camera cam_;
  std::unique_ptr<vp::KernelQueue> queue_;
  vt::DriverPtr driver_;
  std::shared_ptr<vt::VirtualLink> link_;
  vt::Binding* binding_ = nullptr;
  bool answerResends_ = false;
  std::vector<TARVO_HANDLE> open_;
  size_t handles_ = 0;
  // TearDown allows this many handles beyond the baseline.
  size_t extraHandles_ = 0;  // handles a test keeps on purpose (the library's request-id handle)
  std::mutex m_;
  std::vector<Resend> resends_;
  std::vector<std::vector<uint8_t>> passedUp_;
};

}  // namespace vexa::test
