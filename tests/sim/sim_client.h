// A small GVCP client and GVSP receiver for the simulator tests, built on the
// common/ records only (independent of the library's own client).
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexa/common/gvcp.h"
#include "vexa/common/gvsp.h"
#include "vexa/sim/camera.h"

namespace vexa::sim::test {

using namespace vexa::common;

// inet_addr returns the address in network order.
inline uint32_t Ip(const char* text) { return inet_addr(text); }
inline uint32_t Ip(const std::string& text) { return inet_addr(text.c_str()); }

struct Datagram {
  std::vector<uint8_t> bytes;
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // host order
};

class UdpEndpoint {
 public:
  // With port 0 the system picks a free port, which getsockname then reads into port_; ok()
  // reports whether bind succeeded.
  explicit UdpEndpoint(const char* bind_ip = "127.0.0.1", uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    int big = 8 << 20;
    // Room for whole frames sent in a burst (SO_RCVBUFFORCE needs root; fall back).
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip(bind_ip);
    a.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpEndpoint() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

  // Errors from sendto are ignored; ip is in network order, port in host order.
  void Send(const uint8_t* p, size_t n, uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    ::sendto(fd_, p, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // Returns nullopt on time-out or a receive error; a timeout of -1 waits without limit, and the
  // 65536-byte buffer holds any UDP datagram.
  std::optional<Datagram> Recv(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(65536);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(n));
    d.ip = a.sin_addr.s_addr;
    d.port = ntohs(a.sin_port);
    return d;
  }

  // Discards every datagram already queued, without waiting.
  void Drain() {
    while (Recv(0)) {
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// GVCP transactions against one camera.
class GvcpClient : public UdpEndpoint {
 public:
  GvcpClient(uint32_t camera_ip, uint16_t camera_port, const char* bind_ip = "127.0.0.1")
      : UdpEndpoint(bind_ip), ip_(camera_ip), cport_(camera_port) {}

  // Request ids never take the value 0: after 0xFFFF the counter wraps to 0 and is incremented
  // again to 1.
  uint16_t NextId() { return ++req_id_ ? req_id_ : ++req_id_; }
  uint16_t last_id() const { return req_id_; }

  // Sends a command and returns the first datagram back (nullopt on time-out).
  std::optional<Datagram> Transact(const uint8_t* cmd, size_t n, int timeout_ms = -1) {
    Send(cmd, n, ip_, cport_);
    // A negative timeout uses the client's own timeout, 500 ms unless set_timeout changed it.
    return Recv(timeout_ms < 0 ? timeout_ms_ : timeout_ms);
  }
  void set_timeout(int ms) { timeout_ms_ = ms; }

  // Sends a command and parses the answer into last_ack_ (whose pointers stay valid
  // until the next call). False when nothing, or no acknowledge, came back.
  bool Ack(const uint8_t* cmd, size_t n) {
    last_ack_ = GvcpAckView{};
    auto d = Transact(cmd, n);
    if (!d) return false;
    // last_ owns the bytes that last_ack_ points into, so both are replaced together.
    last_ = std::move(*d);
    return ParseGvcpAck(last_.bytes.data(), last_.bytes.size(), &last_ack_) == ParseStatus::kOk;
  }

  // Status of the acknowledge (wire form); 0xFFFF when nothing came back.
  uint16_t ReadReg(uint32_t address, uint32_t* value) {
    std::vector<uint32_t> v;
    uint16_t s = ReadRegs({address}, &v);
    if (!v.empty()) *value = v[0];
    return s;
  }
  uint16_t ReadRegs(const std::vector<uint32_t>& addresses, std::vector<uint32_t>* values) {
    uint8_t cmd[GVCP_MAX_PACKET];
    size_t n = BuildReadRegCmd(cmd, sizeof cmd, NextId(), addresses.data(), addresses.size());
    if (!Ack(cmd, n)) return 0xFFFF;
    const GvcpAckView& a = last_ack_;
    values->clear();
    // Each register is one big-endian 32-bit word; trailing bytes short of a word are ignored.
    for (size_t i = 0; i + 4 <= a.payload_len; i += 4) values->push_back(LoadBE32(a.payload + i));
    return a.status;
  }
  uint16_t WriteReg(uint32_t address, uint32_t value, uint32_t* index = nullptr) {
    return WriteRegs({address}, {value}, index);
  }
  uint16_t WriteRegs(const std::vector<uint32_t>& addresses, const std::vector<uint32_t>& values,
                     uint32_t* index = nullptr) {
    uint8_t cmd[GVCP_MAX_PACKET];
    size_t n = BuildWriteRegCmd(cmd, sizeof cmd, NextId(), addresses.data(), values.data(), addresses.size());
    return IndexTransact(cmd, n, GVCP_WRITEREG_ACK, index);
  }
  uint16_t ReadMem(uint32_t address, size_t count, std::vector<uint8_t>* data) {
    uint8_t cmd[64];
    // Built by hand so that tests can ask for counts the builder refuses.
    cmd[0] = GVCP_KEY, cmd[1] = GVCP_FLAG_ACK_REQUIRED;
    StoreBE16(cmd + 2, GVCP_READMEM_CMD);
    // The length field counts the 8 bytes after the header: address, two reserved bytes and the
    // 16-bit count, 16 bytes in all with the header.
    StoreBE16(cmd + 4, 8);
    StoreBE16(cmd + 6, NextId());
    StoreBE32(cmd + 8, address);
    StoreBE16(cmd + 12, 0);
    // The count is cut to 16 bits, so a count of 70000 is sent as 4464.
    StoreBE16(cmd + 14, static_cast<uint16_t>(count));
    if (!Ack(cmd, 16)) return 0xFFFF;
    const GvcpAckView& a = last_ack_;
    data->clear();
    // The first four payload bytes are skipped; the data is what follows.
    if (a.payload_len >= 4) data->assign(a.payload + 4, a.payload + a.payload_len);
    return a.status;
  }
  uint16_t WriteMem(uint32_t address, const std::vector<uint8_t>& data, uint32_t* index = nullptr) {
    std::vector<uint8_t> cmd(GVCP_HEADER_SIZE + 4 + data.size());
    cmd[0] = GVCP_KEY, cmd[1] = GVCP_FLAG_ACK_REQUIRED;
    StoreBE16(cmd.data() + 2, GVCP_WRITEMEM_CMD);
    StoreBE16(cmd.data() + 4, static_cast<uint16_t>(4 + data.size()));
    StoreBE16(cmd.data() + 6, NextId());
    StoreBE32(cmd.data() + 8, address);
    // Data starts at byte 12, after the header and the 4-byte address.
    std::copy(data.begin(), data.end(), cmd.begin() + 12);
    return IndexTransact(cmd.data(), cmd.size(), GVCP_WRITEMEM_ACK, index);
  }
  // Reads a whole memory area in chunks of up to 512 bytes.
  uint16_t ReadMemAll(uint32_t address, size_t length, std::vector<uint8_t>* data) {
    data->clear();
    for (size_t off = 0; off < length; off += 512) {
      // Each request is at most 512 bytes, rounded up to a multiple of 4; length 1030 reads 512,
      // 512 and 8 bytes, and the result is cut back to 1030.
      size_t chunk = std::min<size_t>(512, (length - off + 3) & ~size_t{3});
      std::vector<uint8_t> part;
      uint16_t s = ReadMem(static_cast<uint32_t>(address + off), chunk, &part);
      // A nonzero status ends the read, leaving the bytes gathered so far.
      if (s) return s;
      data->insert(data->end(), part.begin(), part.end());
    }
    data->resize(length);
    return 0;
  }

  Datagram last_;
  GvcpAckView last_ack_;

 private:
  // 0xFFFF when no valid acknowledge came back, 0xFFFE when it is not the expected answer with an
  // index; *index is set only on success.
  uint16_t IndexTransact(const uint8_t* cmd, size_t n, uint16_t answer, uint32_t* index) {
    if (!Ack(cmd, n)) return 0xFFFF;
    const GvcpAckView& a = last_ack_;
    uint32_t i = 0;
    if (ParseIndexAck(a, answer, &i) != ParseStatus::kOk) return 0xFFFE;
    if (index) *index = i;
    return a.status;
  }

  uint32_t ip_;
  uint16_t cport_;
  uint16_t req_id_ = 0;
  int timeout_ms_ = 500;
};

// One received image assembled from GVSP packets.
struct Frame {
  uint16_t block_id = 0;
  ImageLeaderInfo leader;
  bool have_leader = false;
  bool have_trailer = false;
  uint32_t trailer_id = 0;
  uint32_t trailer_size_y = 0;
  ImageTrailerInfo trailer;
  // A payload packet that arrives twice replaces the earlier copy here but appears twice in order.
  std::map<uint32_t, std::vector<uint8_t>> payload;  // packet id -> data
  std::vector<uint32_t> order;                       // packet ids in arrival order
};

// Collects GVSP packets into frames by block id until `frames` trailers arrived or time runs out.
inline std::map<uint16_t, Frame> ReceiveFrames(UdpEndpoint& rx, size_t frames, int timeout_ms,
                                               size_t* packets = nullptr) {
  // Frames are keyed by block id; a packet whose block id is new creates an entry.
  std::map<uint16_t, Frame> out;
  size_t trailers = 0, count = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (trailers < frames) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Stops at the deadline, or earlier when a receive times out.
    if (left <= 0) break;
    auto d = rx.Recv(left);
    if (!d) break;
    GvspPacketView v;
    if (ParseGvspPacket(d->bytes.data(), d->bytes.size(), &v) != ParseStatus::kOk) continue;
    ++count;
    Frame& f = out[v.block_id];
    f.block_id = v.block_id;
    f.order.push_back(v.packet_id);
    if (v.packet_format == GVSP_FORMAT_LEADER) {
      f.have_leader = ParseImageLeader(v, &f.leader) == ParseStatus::kOk;
    } else if (v.packet_format == GVSP_FORMAT_TRAILER) {
      ImageTrailerInfo t;
      // Only the first valid trailer of a block counts toward frames.
      if (ParseImageTrailer(v, &t) == ParseStatus::kOk && !f.have_trailer) {
        f.have_trailer = true;
        f.trailer_id = v.packet_id;
        f.trailer_size_y = t.size_y;
        f.trailer = t;
        ++trailers;
      }
    } else if (v.packet_format == GVSP_FORMAT_PAYLOAD) {
      f.payload[v.packet_id].assign(v.data, v.data + v.data_len);
    }
  }
  if (packets) *packets = count;
  return out;
}

// Reference encoding of the documented test pattern, pixel by pixel; brightness is
// the fixed-point factor with 65536 as 1.
inline std::vector<uint8_t> ExpectedImage(uint32_t w, uint32_t h, uint32_t ox, uint32_t oy, uint32_t pf, uint16_t block,
                                          uint32_t brightness = 65536) {
  // Bits 16 to 23 of pf give the pixel width; 8 gives max 255.
  const uint64_t max = (1ull << ((pf >> 16) & 0xFF)) - 1;
  std::vector<uint32_t> px;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Each pixel is the sum of its coordinates and the block id, masked to the pixel width, then
      // scaled by brightness / 65536 and clamped; at 8 bits, base 200 with brightness 131072 gives
      // 400, clamped to 255.
      uint64_t v = ((ox + x + oy + y + block) & max) * uint64_t{brightness} / 65536;
      px.push_back(static_cast<uint32_t>(v > max ? max : v));
    }
  std::vector<uint8_t> out;
  if (pf == GVSP_PIX_MONO8) {
    for (uint32_t v : px) out.push_back(static_cast<uint8_t>(v));
  } else if (pf == GVSP_PIX_MONO16) {
    // Two bytes per pixel, low byte first.
    for (uint32_t v : px) out.push_back(static_cast<uint8_t>(v)), out.push_back(static_cast<uint8_t>(v >> 8));
  } else if (pf == GVSP_PIX_MONO12_PACKED) {
    // Two 12-bit pixels share three bytes: the high eight bits of the first, both low nibbles,
    // then the high eight bits of the second; an odd last pixel yields two bytes. Any other format
    // gives an empty image.
    for (size_t i = 0; i < px.size(); i += 2) {
      uint32_t v0 = px[i] & 0xFFF, v1 = i + 1 < px.size() ? px[i + 1] & 0xFFF : 0;
      out.push_back(static_cast<uint8_t>(v0 >> 4));
      out.push_back(static_cast<uint8_t>((v0 & 0xF) | ((v1 & 0xF) << 4)));
      if (i + 1 < px.size()) out.push_back(static_cast<uint8_t>(v1 >> 4));
    }
  }
  return out;
}

// A camera on a test address with a free port, fast heartbeat and unpaced stream.
inline CameraConfig TestConfig(const char* address) {
  CameraConfig c;
  c.address = address;
  c.port = 0;
  c.link_speed_mbps = 0;
  c.width = 64;
  c.height = 16;
  c.fps = 200;
  c.min_heartbeat_timeout_ms = 50;
  return c;
}

// A fixture holding one started camera and a client talking to it.
class SimFixture : public ::testing::Test {
 protected:
  void StartCamera(CameraConfig c) {
    // The client is destroyed before the camera is replaced; if Start fails, ASSERT_TRUE returns
    // and client_ stays empty.
    client_.reset();
    cam_ = std::make_unique<Camera>(c);
    std::string err;
    ASSERT_TRUE(cam_->Start(&err)) << err;
    // The camera's port is read after Start, since the configuration asks for a free one.
    client_ = std::make_unique<GvcpClient>(Ip(c.address), cam_->Port());
  }

  std::unique_ptr<Camera> cam_;
  std::unique_ptr<GvcpClient> client_;
};

}  // namespace vexa::sim::test
