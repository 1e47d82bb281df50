// The simulated camera: its GVCP server (discovery, register and memory access,
// privilege and heartbeat, injected control faults) and the glue between the
// register model and the stream channel.
#include "vexa/sim/camera.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "counters.h"
#include "device_model.h"
#include "events.h"
#include "genicam_xml.h"
#include "streamer.h"
#include "uart.h"
#include "udp.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/gvcp.h"

namespace vexa::sim {

using namespace vexa::common;

namespace {

// All ones, the same value in network and host order.
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
// Largest datagram taken as a command; anything longer is refused whole.
constexpr size_t kMaxCommand = 1024;
// Bounds each wait so running_ and the heartbeat are checked at least this often even with no
// traffic.
constexpr int kPollMs = 10;

// Takes and returns network order: 127.x.x.x gets /8, 169.254.x.x gets /16, any other address /24.
uint32_t DefaultMask(uint32_t ip_net) {
  uint32_t ip = ntohl(ip_net);
  if ((ip >> 24) == 127) return htonl(0xFF000000u);
  if ((ip >> 16) == 0xA9FE) return htonl(0xFFFF0000u);
  return htonl(0xFFFFFF00u);
}

}  // namespace

class Camera::Impl {
 public:
  explicit Impl(CameraConfig c) : config_(std::move(c)) {}

  bool Start(std::string* error);
  void Stop();
  void Serve();
  // How a command reached the camera.
  enum class Heard { kUnicast, kDirected, kLimited };
  void Handle(const uint8_t* data, size_t n, const Peer& from, Heard heard);
  bool HearsDiscovery(Heard heard) const;
  void Answer(const GvcpCommandView& c, const Peer& to, uint8_t* ack, size_t n);
  bool TakeFault(uint16_t command, GvcpFault* f);
  void ApplyEffects(uint32_t effects);
  void ReadMem(const GvcpCommandView& c, const Peer& from, const Peer* priv);
  void WriteMem(const GvcpCommandView& c, const Peer& from, const Peer* priv);
  void ReadReg(const GvcpCommandView& c, const Peer& from, const Peer* priv);
  void WriteReg(const GvcpCommandView& c, const Peer& from, const Peer* priv);
  void Discovery(const GvcpCommandView& c, const Peer& from);
  void Status(const GvcpCommandView& c, const Peer& from, uint16_t status, uint16_t answer);

  CameraConfig config_;
  DeviceIdentity id_;
  std::string url_;
  std::string xml_;
  std::vector<uint8_t> file_;
  std::unique_ptr<Uart> uart_;  // a register extension of model_: outlives it
  std::unique_ptr<DeviceModel> model_;
  std::unique_ptr<Streamer> streamer_;
  std::unique_ptr<MessageChannel> messages_;
  LiveCounters counters_;
  UdpSocket unicast_, subnet_broadcast_, limited_broadcast_;
  UdpSocket other_port_, other_address_;
  Wakeup wakeup_;
  std::thread thread_;
  // Written by Start and Stop and read by the Serve thread on each pass.
  std::atomic<bool> running_{false};
  uint16_t port_ = 0;  // network order

  // Guards fault_ and fault_active_, which the Camera API sets from other threads while the Serve
  // thread consumes them.
  std::mutex fault_mu_;
  GvcpFault fault_;
  bool fault_active_ = false;
};

// Steps run in order: addresses, MAC, sockets, description file, register model, serial extension,
// stream and message channels, then the serving thread. A failure returns with the earlier steps
// done; Camera::Start then calls Stop to close them.
bool Camera::Impl::Start(std::string* error) {
  if (!ParseIpv4(config_.address, &id_.ip)) {
    if (error) *error = "not an IPv4 address: " + config_.address;
    return false;
  }
  id_.mask = DefaultMask(id_.ip);
  if (!config_.subnet_mask.empty() && !ParseIpv4(config_.subnet_mask, &id_.mask)) {
    if (error) *error = "not a subnet mask: " + config_.subnet_mask;
    return false;
  }
  // A gateway is optional: anything unparsable becomes 0.
  if (!ParseIpv4(config_.gateway, &id_.gateway)) id_.gateway = 0;
  id_.mac = config_.mac;
  if (std::all_of(id_.mac.begin(), id_.mac.end(), [](uint8_t b) { return b == 0; })) {
    // Locally administered, derived from the address so that each camera differs.
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&id_.ip);
    id_.mac = {0x02, 0x56, ip[0] == 127 ? uint8_t{0x58} : ip[0], ip[1], ip[2], ip[3]};
  }

  if (!unicast_.Open(id_.ip, htons(config_.port), false, false, error)) return false;
  // A configured port of 0 lets the system choose; the bound port is read back and reused for the
  // broadcast sockets.
  port_ = unicast_.LocalPort();
  uint32_t broadcast = IPBroadcastAddress(id_.ip, id_.mask);
  if (broadcast != id_.ip && !subnet_broadcast_.Open(broadcast, port_, true, false, error)) return false;
  // The limited broadcast reaches a camera only through a socket bound to it; a
  // system that refuses the bind still gets directed broadcasts.
  limited_broadcast_.Open(kLimitedBroadcast, port_, true, false, nullptr);

  xml_ = BuildDescriptionXml(config_);
  std::string name = "vexa_sim";
  if (config_.zip_xml) {
    file_ = ZipSingleFile(name + ".xml", xml_);
    if (file_.empty()) {
      if (error) *error = "cannot compress the description file";
      return false;
    }
    name += ".zip";
  } else {
    file_.assign(xml_.begin(), xml_.end());
    name += ".xml";
  }
  char url[128];
  // The address and size are bare hex: a 4660-byte file gives a URL ending in ";1234".
  std::snprintf(url, sizeof url, "Local:%s;%x;%zx", name.c_str(), reg::kDescriptionFile, file_.size());
  url_ = url;
  model_ = std::make_unique<DeviceModel>(config_, id_, file_, url_, config_.second_url);
  if (config_.uart.peer != UartPeer::kNone) {
    // The extension is added only when a serial peer is configured; without one uart_ stays null
    // and the serial API calls do nothing.
    uart_ = std::make_unique<Uart>(config_.uart, counters_);
    model_->AddExtension(uart_.get());
  }
  streamer_ = std::make_unique<Streamer>(*model_, config_, counters_);
  if (!streamer_->Start(id_.ip, error)) return false;
  messages_ = std::make_unique<MessageChannel>(*model_, config_, counters_);
  if (!messages_->Start(id_.ip, error)) return false;
  // Set before the thread starts so that Serve's loop does not end on its first check.
  running_ = true;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// The wakeup makes Serve leave its wait at once; the thread is joined before the stream channel
// stops because Serve calls into it. Each member is null-checked so Stop also works after a
// partial Start.
void Camera::Impl::Stop() {
  running_ = false;
  wakeup_.Signal();
  if (thread_.joinable()) thread_.join();
  if (streamer_) streamer_->Stop();
  if (messages_) messages_->Stop();
  unicast_.Close();
  subnet_broadcast_.Close();
  limited_broadcast_.Close();
  other_port_.Close();
  other_address_.Close();
}

void Camera::Impl::Serve() {
  uint8_t buf[kMaxCommand];
  while (running_) {
    int fds[4] = {wakeup_.fd(), unicast_.fd(), subnet_broadcast_.fd(), limited_broadcast_.fd()};
    bool ready[4] = {};
    WaitReadable(fds, 4, ready, kPollMs);
    if (ready[0]) wakeup_.Clear();
    UdpSocket* socks[3] = {&unicast_, &subnet_broadcast_, &limited_broadcast_};
    for (int i = 0; i < 3; ++i) {
      if (!ready[i + 1]) continue;
      // Drain what is queued so that a burst is answered in order.
      for (int k = 0; k < 64 && running_; ++k) {
        Peer from;
        long n = socks[i]->RecvFrom(buf, sizeof buf, &from.ip, &from.port);
        if (n < 0) break;
        // A length beyond the buffer means the datagram was larger than kMaxCommand; it is counted
        // as bad and not handled.
        if (static_cast<size_t>(n) > sizeof buf) {
          ++counters_.bad_commands;
          continue;
        }
        Handle(buf, static_cast<size_t>(n), from, static_cast<Heard>(i));
      }
    }
    // An expired heartbeat wakes the streamer so it can act on the lost control without waiting
    // for its next cycle.
    if (model_->CheckHeartbeat(Clock::now())) {
      ++counters_.heartbeat_expiries;
      streamer_->Wake();
    }
  }
}

// A fault with command 0 applies to every command. A positive count is used up one per acknowledge
// and the fault ends at 0: with count 2 the next two matching acknowledges are bent and the third
// is normal.
bool Camera::Impl::TakeFault(uint16_t command, GvcpFault* f) {
  std::lock_guard lock(fault_mu_);
  if (!fault_active_ || (fault_.command != 0 && fault_.command != command)) return false;
  *f = fault_;
  if (fault_.count > 0 && --fault_.count == 0) fault_active_ = false;
  return true;
}

// Sends an acknowledge, bent by the active fault if one applies.
void Camera::Impl::Answer(const GvcpCommandView& c, const Peer& to, uint8_t* ack, size_t n) {
  // A command without the acknowledge flag is carried out but not answered.
  if (!(c.flag & GVCP_FLAG_ACK_REQUIRED)) return;
  // TakeFault is reached only when an acknowledge is required, so commands sent without the flag
  // never use up a fault's count.
  GvcpFault f;
  if (!TakeFault(c.command, &f)) {
    if (unicast_.SendTo(ack, n, to.ip, to.port)) ++counters_.acks_sent;
    return;
  }
  if (f.drop) {
    ++counters_.acks_dropped;
    return;
  }
  // The delay blocks the serving thread, so every later command waits behind it.
  if (f.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
  UdpSocket* sock = &unicast_;
  if (f.from_other_port) {
    // Opened on first use on a system-chosen port and kept for later faults.
    if (!other_port_.IsOpen()) other_port_.Open(id_.ip, 0, false, false, nullptr);
    sock = &other_port_;
  } else if (f.from_other_address) {
    if (!other_address_.IsOpen()) {
      uint32_t ip = OtherSourceAddress(config_.other_address, id_.ip);
      // Tries the camera's own port on the other address first, then any port; if both fail the
      // unicast socket is used below.
      other_address_.Open(ip, port_, true, false, nullptr);
      if (!other_address_.IsOpen()) other_address_.Open(ip, 0, false, false, nullptr);
    }
    sock = &other_address_;
  }
  if (!sock->IsOpen()) sock = &unicast_;
  uint8_t out[kMaxCommand + 1024] = {};
  std::memcpy(out, ack, n);
  if (f.stale_ack_first) {
    // An answer to an older request, as if it had been held up on the way.
    uint8_t stale[GVCP_HEADER_SIZE + 4];
    // Carries the real acknowledge's answer code and the previous request id with status 0.
    size_t sn = BuildIndexAck(stale, sizeof stale, 0, LoadBE16(ack + 2), static_cast<uint16_t>(c.req_id - 1), 0);
    sock->SendTo(stale, sn, to.ip, to.port);
  }
  // Header fields are at byte offsets 0 (status), 2 (answer code), 4 (length) and 6 (acknowledge
  // id); the deltas are added modulo 2^16 and change only the header, not the data.
  if (f.status >= 0) StoreBE16(out, static_cast<uint16_t>(f.status));
  if (f.answer_code >= 0) StoreBE16(out + 2, static_cast<uint16_t>(f.answer_code));
  StoreBE16(out + 4, static_cast<uint16_t>(LoadBE16(out + 4) + f.length_delta));
  StoreBE16(out + 6, static_cast<uint16_t>(LoadBE16(out + 6) + f.ack_id_delta));
  size_t len = n;
  size_t extra = std::min(f.extra_bytes, sizeof out - n);
  // Filler bytes run 0xA5, 0xA4, 0xA7, ... (0xA5 xor the index).
  for (size_t i = 0; i < extra; ++i) out[len++] = static_cast<uint8_t>(0xA5 ^ i);
  // A truncate_to of 0, or one not shorter than the message, leaves the length as it is.
  if (f.truncate_to && f.truncate_to < len) len = f.truncate_to;
  if (sock->SendTo(out, len, to.ip, to.port)) ++counters_.acks_sent;
}

// A header-only acknowledge, used for refusals and for commands that carry no data back.
void Camera::Impl::Status(const GvcpCommandView& c, const Peer& from, uint16_t status, uint16_t answer) {
  uint8_t ack[GVCP_HEADER_SIZE];
  size_t n = BuildGvcpAck(ack, sizeof ack, status, answer, c.req_id, nullptr, 0);
  Answer(c, from, ack, n);
}

// Effect bits are collected over a whole write command and applied once afterwards, even when the
// write stopped partway.
void Camera::Impl::ApplyEffects(uint32_t effects) {
  if (effects & kEffectChannelOpened) streamer_->ChannelOpened();
  if (effects & kEffectFireTestPacket) streamer_->FireTestPacket();
  if (effects & (kEffectAcquisition | kEffectTrigger)) streamer_->Wake();
}

void Camera::Impl::Discovery(const GvcpCommandView& c, const Peer& from) {
  ++counters_.discoveries;
  DISCOVERY_ACK d = model_->DiscoveryRecord();
  uint8_t ack[GVCP_HEADER_SIZE + sizeof(DISCOVERY_ACK)];
  size_t n = BuildDiscoveryAck(ack, sizeof ack, c.req_id, d);
  if (config_.discovery_ack_broadcast && (c.flag & GVCP_FLAG_BROADCAST_ACK)) {
    // Sent from the camera's own address, so it leaves on the camera's link.
    Answer(c, Peer{kLimitedBroadcast, from.port}, ack, n);
    return;
  }
  Answer(c, from, ack, n);
}

void Camera::Impl::ReadReg(const GvcpCommandView& c, const Peer& from, const Peer* priv) {
  ++counters_.readreg;
  uint32_t addresses[GVCP_MAX_READREG];
  size_t count = 0;
  if (ParseReadRegCmd(c, addresses, &count) != ParseStatus::kOk)
    return Status(c, from, GEV_STATUS_INVALID_PARAMETER, GVCP_READREG_ACK);
  uint8_t ack[GVCP_HEADER_SIZE + 4 * GVCP_MAX_READREG];
  uint16_t status = 0;
  size_t done = 0;
  // Registers are read in order up to the first that fails; its status is the answer's.
  for (; done < count; ++done) {
    uint32_t v = 0;
    // The sender is passed as the requester, so the model can refuse registers to a host without
    // privilege.
    status = model_->Read(priv, addresses[done], &v);
    if (status) break;
    StoreBE32(ack + GVCP_HEADER_SIZE + 4 * done, v);
  }
  if (status == GEV_STATUS_ACCESS_DENIED) ++counters_.access_denied;
  // With three addresses and the second failing, done is 1: the answer carries the failure's
  // status and 4 data bytes.
  size_t n = BuildGvcpAck(ack, sizeof ack, status, GVCP_READREG_ACK, c.req_id, ack + GVCP_HEADER_SIZE, 4 * done);
  Answer(c, from, ack, n);
}

void Camera::Impl::WriteReg(const GvcpCommandView& c, const Peer& from, const Peer* priv) {
  ++counters_.writereg;
  uint32_t addresses[GVCP_MAX_WRITEREG], values[GVCP_MAX_WRITEREG];
  size_t count = 0;
  if (ParseWriteRegCmd(c, addresses, values, &count) != ParseStatus::kOk)
    return Status(c, from, GEV_STATUS_INVALID_PARAMETER, GVCP_WRITEREG_ACK);
  uint16_t status = 0;
  size_t done = 0;
  uint32_t effects = 0;
  // Registers before a failing one stay written; the failing one and later ones are not attempted.
  for (; done < count; ++done) {
    status = model_->Write(priv, addresses[done], values[done], &effects);
    if (status) break;
  }
  if (status == GEV_STATUS_ACCESS_DENIED) ++counters_.access_denied;
  ApplyEffects(effects);
  uint8_t ack[GVCP_HEADER_SIZE + 4];
  // The index is the number of registers written: the failing one's position, or count.
  size_t n = BuildIndexAck(ack, sizeof ack, status, GVCP_WRITEREG_ACK, c.req_id, static_cast<uint16_t>(done));
  Answer(c, from, ack, n);
}

void Camera::Impl::ReadMem(const GvcpCommandView& c, const Peer& from, const Peer* priv) {
  ++counters_.readmem;
  ReadMemRequest r;
  if (ParseReadMemCmd(c, &r) != ParseStatus::kOk)
    return Status(c, from, GEV_STATUS_INVALID_PARAMETER, GVCP_READMEM_ACK);
  // Checks run in order: parse, alignment, then length, so a misaligned request with a bad length
  // reports the alignment.
  if (r.address % 4) return Status(c, from, GEV_STATUS_BAD_ALIGNMENT, GVCP_READMEM_ACK);
  if (r.byte_count == 0 || r.byte_count % 4 || r.byte_count > GVCP_MAX_MEM_BYTES)
    return Status(c, from, GEV_STATUS_INVALID_PARAMETER, GVCP_READMEM_ACK);
  uint8_t ack[GVCP_HEADER_SIZE + 4 + GVCP_MAX_MEM_BYTES];
  uint8_t* data = ack + GVCP_HEADER_SIZE + 4;
  StoreBE32(ack + GVCP_HEADER_SIZE, r.address);
  // All or nothing: reading 8 bytes at 0x100 reads 0x100 and 0x104, and a failure on either sends
  // no data.
  for (uint32_t i = 0; i < r.byte_count; i += 4) {
    uint32_t v = 0;
    uint16_t status = model_->Read(priv, r.address + i, &v);
    if (status) {
      // A failed read answers with its status and no data at all.
      if (status == GEV_STATUS_ACCESS_DENIED) ++counters_.access_denied;
      return Status(c, from, status, GVCP_READMEM_ACK);
    }
    StoreBE32(data + i, v);
  }
  size_t n = BuildGvcpAck(ack, sizeof ack, 0, GVCP_READMEM_ACK, c.req_id, ack + GVCP_HEADER_SIZE, 4 + r.byte_count);
  Answer(c, from, ack, n);
}

void Camera::Impl::WriteMem(const GvcpCommandView& c, const Peer& from, const Peer* priv) {
  ++counters_.writemem;
  WriteMemRequest r;
  if (ParseWriteMemCmd(c, &r) != ParseStatus::kOk)
    return Status(c, from, GEV_STATUS_INVALID_PARAMETER, GVCP_WRITEMEM_ACK);
  uint8_t ack[GVCP_HEADER_SIZE + 4];
  // On a refusal the index is the request's address, cut to its low 16 bits.
  if (r.address % 4) {
    size_t n = BuildIndexAck(ack, sizeof ack, GEV_STATUS_BAD_ALIGNMENT, GVCP_WRITEMEM_ACK, c.req_id,
                             static_cast<uint16_t>(r.address));
    return Answer(c, from, ack, n);
  }
  if (r.data_len % 4 || r.data_len > GVCP_MAX_MEM_BYTES) {
    size_t n = BuildIndexAck(ack, sizeof ack, GEV_STATUS_INVALID_PARAMETER, GVCP_WRITEMEM_ACK, c.req_id,
                             static_cast<uint16_t>(r.address));
    return Answer(c, from, ack, n);
  }
  uint16_t status = 0;
  uint32_t effects = 0;
  uint32_t i = 0;
  // A data length of 0 writes nothing and answers success with the start address as the index.
  for (; i < r.data_len; i += 4) {
    status = model_->Write(priv, r.address + i, LoadBE32(r.data + i), &effects);
    if (status) break;
  }
  if (status == GEV_STATUS_ACCESS_DENIED) ++counters_.access_denied;
  ApplyEffects(effects);
  // The index names a byte address: the first word not written (one past the end
  // on success), in the low 16 bits.
  size_t n = BuildIndexAck(ack, sizeof ack, status, GVCP_WRITEMEM_ACK, c.req_id, static_cast<uint16_t>(r.address + i));
  Answer(c, from, ack, n);
}

bool Camera::Impl::HearsDiscovery(Heard heard) const {
  switch (config_.discovery_listen) {
    case DiscoveryListen::kAll:
      return true;
    case DiscoveryListen::kLimited:
      // kLimited also takes unicast discovery; only directed broadcasts are ignored.
      return heard != Heard::kDirected;
    case DiscoveryListen::kDirected:
      return heard == Heard::kDirected;
    case DiscoveryListen::kUnicast:
      return heard == Heard::kUnicast;
  }
  // Reached only for a value outside the enumerators; such a setting hears every discovery.
  return true;
}

void Camera::Impl::Handle(const uint8_t* data, size_t n, const Peer& from, Heard heard) {
  GvcpCommandView c;
  if (ParseGvcpCommand(data, n, &c) != ParseStatus::kOk) {
    ++counters_.bad_commands;  // not GVCP, or a length the datagram cannot hold: ignored
    return;
  }
  // Only discovery is answered when it comes by broadcast.
  if (heard != Heard::kUnicast && c.command != GVCP_DISCOVERY_CMD) return;
  if (c.command == GVCP_DISCOVERY_CMD && !HearsDiscovery(heard)) return;
  ++counters_.commands;
  // Any accepted command, discovery and resend included, refreshes the heartbeat for its sender.
  model_->Touch(from, Clock::now());
  // A resend request has no acknowledge; it goes straight to the stream channel.
  if (c.command == GVCP_PACKETRESEND_CMD) {
    PacketResendRequest r;
    if (ParsePacketResendCmd(c, &r) == ParseStatus::kOk)
      streamer_->Resend(r);
    else
      ++counters_.bad_commands;
    return;
  }
  switch (c.command) {
    case GVCP_DISCOVERY_CMD:
      return Discovery(c, from);
    case GVCP_READREG_CMD:
      return ReadReg(c, from, &from);
    case GVCP_WRITEREG_CMD:
      return WriteReg(c, from, &from);
    case GVCP_READMEM_CMD:
      return ReadMem(c, from, &from);
    case GVCP_WRITEMEM_CMD:
      return WriteMem(c, from, &from);
    default:
      ++counters_.bad_commands;
      // Acknowledge code of a command is its code + 1.
      return Status(c, from, GEV_STATUS_NOT_IMPLEMENTED, static_cast<uint16_t>(c.command + 1));
  }
}

// ---- Camera ----

Camera::Camera(CameraConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Stopping here joins the serving thread before the members it uses are destroyed.
Camera::~Camera() { Stop(); }

bool Camera::Start(std::string* error) {
  // A second Start on a running camera succeeds without doing anything.
  if (impl_->running_) return true;
  if (impl_->Start(error)) return true;
  impl_->Stop();
  return false;
}

void Camera::Stop() {
  if (impl_) impl_->Stop();
}

bool Camera::Running() const { return impl_->running_; }
const CameraConfig& Camera::Config() const { return impl_->config_; }
uint16_t Camera::Port() const { return ntohs(impl_->port_); }
std::string Camera::Url() const { return impl_->url_; }
std::string Camera::DescriptionXml() const { return impl_->xml_; }
std::vector<uint8_t> Camera::DescriptionFile() const { return impl_->file_; }
uint32_t Camera::DescriptionAddress() const { return reg::kDescriptionFile; }
CameraCounters Camera::Counters() const { return impl_->counters_.Snapshot(); }

// A local access passes no requester, and fails with LOCAL_PROBLEM before Start has built the
// model.
uint16_t Camera::ReadRegister(uint32_t address, uint32_t* value) {
  if (!impl_->model_) return GEV_STATUS_LOCAL_PROBLEM;
  return impl_->model_->Read(nullptr, address, value);
}

uint16_t Camera::WriteRegister(uint32_t address, uint32_t value) {
  if (!impl_->model_) return GEV_STATUS_LOCAL_PROBLEM;
  uint32_t effects = 0;
  uint16_t s = impl_->model_->Write(nullptr, address, value, &effects);
  // Effects are applied as for a network write, so writing an acquisition register starts or stops
  // the stream.
  impl_->ApplyEffects(effects);
  return s;
}

void Camera::SetGvcpFault(const GvcpFault& fault) {
  std::lock_guard lock(impl_->fault_mu_);
  impl_->fault_ = fault;
  // A count of 0 leaves the fault inactive at once.
  impl_->fault_active_ = fault.count != 0;
}

void Camera::ClearGvcpFault() {
  std::lock_guard lock(impl_->fault_mu_);
  impl_->fault_active_ = false;
}

// Before Start the faults go into config_, which Start hands to the Streamer it builds.
void Camera::SetStreamFaults(const StreamFaults& faults) {
  if (impl_->streamer_)
    impl_->streamer_->SetFaults(faults);
  else
    impl_->config_.stream_faults = faults;
}

void Camera::DropControl() {
  if (!impl_->model_) return;
  impl_->model_->DropControl();
  impl_->streamer_->Wake();
}

void Camera::StartAcquisition() { WriteRegister(reg::kAcquisitionStart, 1); }
void Camera::StopAcquisition() { WriteRegister(reg::kAcquisitionStop, 1); }
bool Camera::Acquiring() const { return impl_->model_ && impl_->model_->Stream().acquiring; }

bool Camera::RaiseEvent(uint16_t id, const std::vector<uint8_t>& data, uint16_t channel, uint16_t block_id) {
  return impl_->messages_ && impl_->messages_->Raise({EventSpec{id, channel, block_id}}, data);
}

bool Camera::RaiseEvents(const std::vector<EventSpec>& events) {
  return impl_->messages_ && impl_->messages_->Raise(events, {});
}

bool Camera::SendRawMessage(const std::vector<uint8_t>& bytes, bool from_other_address) {
  return impl_->messages_ && impl_->messages_->SendRaw(bytes, from_other_address);
}

// A camera without a message channel counts as idle.
bool Camera::WaitEventsIdle(int timeout_ms) { return !impl_->messages_ || impl_->messages_->WaitIdle(timeout_ms); }

uint16_t Camera::MessagePort() const { return impl_->messages_ ? impl_->messages_->Port() : 0; }

void Camera::UartInject(const std::string& bytes) {
  if (impl_->uart_) impl_->uart_->Inject(bytes);
}

std::vector<std::string> Camera::UartRequests() const {
  return impl_->uart_ ? impl_->uart_->Requests() : std::vector<std::string>{};
}

}  // namespace vexa::sim
