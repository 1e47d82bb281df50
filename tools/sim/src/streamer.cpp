// GVSP image stream of the simulator: frames, pacing, injected stream faults,
// resends and test packets.
#include "streamer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vexa/common/gvsp.h"
#include "vexa/common/netframe.h"

namespace vexa::sim {

using namespace vexa::common;

namespace {

constexpr size_t kSlots = 32;
// Largest number of packets one PACKETRESEND is answered with.
constexpr uint32_t kMaxResendPackets = 8192;
// Ethernet preamble, FCS and inter-frame gap: what a packet costs on the wire beyond its bytes.
constexpr uint32_t kWireOverhead = 14 + 8 + 4 + 12;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Wire time the pacing may send at once to catch up after a late wake-up.
constexpr int64_t kMaxPacingBurstNs = 4000000;
// How late the free-running schedule may fall before it starts again from now. Frames
// that are late by less are sent at once, back to back, so a camera held up for a
// moment (a busy host) catches up and keeps its rate; only a long stop loses frames.
constexpr auto kMaxBacklog = std::chrono::seconds(2);

Clock::duration FrameOffset(uint64_t index, double fps) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(index) / fps));
}

// Chunk-data blocks: the chunks that are on, each its value then its tag, without an image.
uint32_t WriteChunksAlone(const ChunkSettings& settings, const FrameFacts& frame, uint8_t* out, size_t cap) {
  ChunkValue values[kChunkCount];
  const size_t n = FrameChunks(settings, frame, values);
  uint32_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    if (used + values[i].length + kChunkTagBytes > cap) break;
    std::memcpy(out + used, values[i].data.data(), values[i].length);
    StoreBE32(out + used + values[i].length, values[i].id);
    StoreBE32(out + used + values[i].length + 4, values[i].length);
    used += values[i].length + static_cast<uint32_t>(kChunkTagBytes);
  }
  return used;
}

}  // namespace

// Bytes of the block's payload: the image, then its chunks.
uint64_t Streamer::BlockBytes(const Block& b) { return b.image_bytes + b.tail_bytes; }

namespace {

uint32_t PayloadPackets(uint64_t bytes, uint32_t packet_size) {
  uint64_t per = packet_size - GVSP_PACKET_OVERHEAD;
  return static_cast<uint32_t>((bytes + per - 1) / per);
}

}  // namespace

Streamer::Streamer(DeviceModel& model, const CameraConfig& config, LiveCounters& counters)
    : model_(model), config_(config), counters_(counters), faults_(config.stream_faults) {}

Streamer::~Streamer() { Stop(); }

bool Streamer::Start(uint32_t source_ip, std::string* error) {
  if (!stream_sock_.Open(source_ip, 0, false, false, error)) return false;
  if (!test_sock_.Open(source_ip, 0, false, true, error)) return false;
  // A multicast destination leaves on the camera's own link.
  stream_sock_.SetMulticastInterface(source_ip);
  test_sock_.SetMulticastInterface(source_ip);
  stream_sock_.SetSendBuffer(4 << 20);
  slot_size_ = std::max<size_t>(config_.max_packet_size, DeviceModel::kMinPacketSize);
  slots_.assign(kSlots * slot_size_, 0);
  batch_.assign(2 * kSlots, UdpPacketOut{nullptr, 0});
  control_buf_.assign(slot_size_, 0);
  history_.assign(std::max<uint32_t>(config_.resend_history, 1), Block{});
  rng_ = 0;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Streamer::Stop() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  stream_sock_.Close();
  test_sock_.Close();
}

void Streamer::Wake() {
  {
    std::lock_guard lock(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void Streamer::ChannelOpened() { reset_block_id_ = true; }

void Streamer::SetFaults(const StreamFaults& faults) {
  std::lock_guard lock(faults_mu_);
  faults_ = faults;
  ++faults_version_;
}

bool Streamer::Chance(double percent) {
  if (percent <= 0) return false;
  // xorshift64*: cheap, and the same seed gives the same fault sequence.
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  uint64_t r = (rng_ * 0x2545F4914F6CDD1Dull) >> 11;  // 53 random bits
  return static_cast<double>(r) * (100.0 / 9007199254740992.0) < percent;
}

bool Streamer::Dropped(uint16_t block_id, uint32_t packet_id, uint32_t last_packet_id) {
  for (const PacketRef& p : active_faults_.drop) {
    uint32_t id = p.packet_id == kTrailerPacket ? last_packet_id : p.packet_id;
    if ((p.block_id == kAnyBlock || p.block_id == block_id) && id == packet_id) return true;
  }
  return Chance(active_faults_.loss_percent);
}

size_t Streamer::Compose(const Block& b, uint32_t packet_id, uint8_t* out, size_t cap) {
  const uint16_t payload_type = b.chunks == ChunkPayload::kData    ? GVSP_PAYLOAD_CHUNK_DATA
                                : b.chunks == ChunkPayload::kImage ? GVSP_PAYLOAD_IMAGE | GVSP_PAYLOAD_EXTENDED_CHUNK
                                                                   : GVSP_PAYLOAD_IMAGE;
  if (packet_id == 0 && b.chunks == ChunkPayload::kData)
    return BuildGvspChunkLeader(out, cap, 0, b.block_id, b.timestamp);
  if (packet_id == 0) {
    ImageLeaderInfo l;
    l.payload_type = payload_type;
    l.timestamp = b.timestamp;
    l.pixel_format = b.geometry.pixel_format;
    l.size_x = b.geometry.width;
    l.size_y = b.geometry.height;
    l.offset_x = b.geometry.offset_x;
    l.offset_y = b.geometry.offset_y;
    return BuildGvspLeader(out, cap, 0, b.block_id, l);
  }
  if (packet_id == b.payload_packets + 1) {
    if (b.chunks == ChunkPayload::kData)
      return BuildGvspChunkTrailer(out, cap, 0, b.block_id, packet_id, static_cast<uint32_t>(BlockBytes(b)));
    if (b.chunks == ChunkPayload::kImage)
      return BuildGvspExtendedChunkTrailer(out, cap, 0, b.block_id, packet_id,
                                           b.trailer_size_y_zero ? 0 : b.geometry.height,
                                           static_cast<uint32_t>(BlockBytes(b)), b.chunk_layout_id);
    return BuildGvspTrailer(out, cap, 0, b.block_id, packet_id, payload_type,
                            b.trailer_size_y_zero ? 0 : b.geometry.height);
  }
  if (packet_id > b.payload_packets) return 0;
  uint64_t per = b.packet_size - GVSP_PACKET_OVERHEAD;
  uint64_t offset = per * (packet_id - 1);
  uint64_t total = BlockBytes(b);
  size_t len = static_cast<size_t>(std::min<uint64_t>(per, total - offset));
  size_t sent = b.pad_last_packet ? static_cast<size_t>(per) : len;
  if (cap < GVSP_HEADER_SIZE + sent || !BuildGvspHeader(out, cap, 0, b.block_id, GVSP_FORMAT_PAYLOAD, packet_id))
    return 0;
  uint8_t* d = out + GVSP_HEADER_SIZE;
  if (offset < b.image_bytes)
    FillPattern(b.geometry, b.block_id, offset, d,
                static_cast<size_t>(std::min<uint64_t>(len, b.image_bytes - offset)));
  for (uint64_t i = std::max(offset, b.image_bytes); i < offset + len; ++i) d[i - offset] = b.tail[i - b.image_bytes];
  if (sent > len) std::memset(d + len, 0, sent - len);
  return GVSP_HEADER_SIZE + sent;
}

void Streamer::Emit(const Block& b, uint32_t packet_id, const StreamSettings& s) {
  if (Dropped(b.block_id, packet_id, b.payload_packets + 1)) {
    ++counters_.packets_dropped;
    return;
  }
  if (slots_used_ == kSlots || batch_len_ + 2 > batch_.size()) Flush(s);
  uint8_t* buf = slots_.data() + slots_used_ * slot_size_;
  size_t n = Compose(b, packet_id, buf, slot_size_);
  if (n == 0) return;
  ++slots_used_;
  batch_[batch_len_++] = UdpPacketOut{buf, n};
  if (Chance(active_faults_.duplicate_percent)) {
    batch_[batch_len_++] = UdpPacketOut{buf, n};
    ++counters_.packets_duplicated;
  }
}

void Streamer::Flush(const StreamSettings& s) {
  if (batch_len_ == 0) return;
  int64_t wire_ns = 0;
  if (config_.link_speed_mbps || s.packet_delay_ticks) {
    for (size_t i = 0; i < batch_len_; ++i) {
      if (config_.link_speed_mbps)
        wire_ns += static_cast<int64_t>((batch_[i].len + 28 + kWireOverhead) * 8000 / config_.link_speed_mbps);
      // Ticks are nanoseconds (1 GHz timestamp clock).
      wire_ns += s.packet_delay_ticks;
    }
    int64_t now = NowNs();
    // Allow a short burst to make up for sleeping late, never a long one. On a busy
    // host a sleep often ends milliseconds late: the allowance must cover that or
    // the average rate falls below the link's.
    if (next_send_ns_ < now - kMaxPacingBurstNs) next_send_ns_ = now - kMaxPacingBurstNs;
    if (next_send_ns_ > now + 20000) std::this_thread::sleep_for(std::chrono::nanoseconds(next_send_ns_ - now));
    next_send_ns_ += wire_ns;
  }
  size_t sent = stream_sock_.SendBatch(batch_.data(), batch_len_, s.dest_ip, s.dest_port);
  counters_.packets += sent;
  for (size_t i = 0; i < sent; ++i) counters_.bytes += batch_[i].len;
  counters_.send_errors += batch_len_ - sent;
  batch_len_ = 0;
  slots_used_ = 0;
}

void Streamer::SendFrame(const StreamSettings& s) {
  Block b;
  b.block_id = next_block_id_;
  b.geometry = s.geometry;
  b.packet_size = s.packet_size;
  b.timestamp = model_.Timestamp();
  // Chunk mode switched on by the client, or a camera set to always send chunks.
  const BlockLayout layout = LayoutOfBlock(s.chunks, config_.stream_behaviour);
  const ChunkSettings& chunks = layout.chunks;
  b.chunks = layout.payload;
  b.trailer_size_y_zero = config_.stream_behaviour.trailer_size_y_zero;
  b.pad_last_packet = config_.stream_behaviour.pad_last_packet;
  b.image_bytes = b.chunks == ChunkPayload::kData ? 0 : PatternImageBytes(s.geometry);
  FrameFacts facts;
  facts.timestamp = b.timestamp;
  facts.width = s.geometry.width;
  facts.height = s.geometry.height;
  facts.exposure_time_us = s.exposure_time_us;
  // The layout id changes whenever the set of chunks does, as a client may cache the layout by it.
  b.chunk_layout_id = 1;
  for (uint32_t i = 0; i < kChunkCount; ++i)
    if (chunks.enabled[i]) b.chunk_layout_id += 1u << i;
  if (b.chunks == ChunkPayload::kImage)
    b.tail_bytes = static_cast<uint32_t>(WriteChunkTail(chunks, facts, b.image_bytes, b.tail.data(), b.tail.size()));
  else if (b.chunks == ChunkPayload::kData)
    b.tail_bytes = WriteChunksAlone(chunks, facts, b.tail.data(), b.tail.size());
  b.payload_packets = PayloadPackets(BlockBytes(b), s.packet_size);
  b.valid = true;
  next_block_id_ = NextBlockId(next_block_id_);
  {
    std::lock_guard lock(history_mu_);
    history_[history_next_] = b;
    history_next_ = (history_next_ + 1) % history_.size();
  }
  stream_sock_.SetDontFragment(s.dont_fragment);
  uint32_t last = b.payload_packets + 1;
  for (uint32_t id = 0; id <= last; ++id) {
    if (id < last && Chance(active_faults_.reorder_percent)) {
      Emit(b, id + 1, s);
      Emit(b, id, s);
      ++counters_.packets_reordered;
      ++id;
      continue;
    }
    Emit(b, id, s);
  }
  Flush(s);
  ++counters_.frames;
}

void Streamer::Run() {
  uint64_t generation = 0;
  uint32_t frames = 0;
  // Free-running frame k is due at anchor + k / fps: every deadline is computed from
  // the anchor, so neither rounding nor a late wake-up accumulates into drift.
  Clock::time_point anchor{};
  uint64_t next_index = 0;
  double anchored_fps = 0;  // 0: no schedule yet
  while (!stop_) {
    StreamSettings s = model_.Stream();
    Clock::time_point now = Clock::now();
    if (s.acquiring && s.generation != generation) {
      generation = s.generation;
      frames = 0;
      anchored_fps = 0;
    }
    bool send = false;
    Clock::time_point until = now + std::chrono::milliseconds(100);
    if (s.acquiring && s.triggered) {
      send = model_.TakeTrigger(generation);
      anchored_fps = 0;  // free running again starts a new schedule
    } else if (s.acquiring) {
      if (s.fps != anchored_fps) {
        anchor = now;
        next_index = 0;
        anchored_fps = s.fps;
      }
      Clock::time_point due = anchor + FrameOffset(next_index, s.fps);
      if (now >= due) {
        send = true;
        ++next_index;
        // Held up for long, the camera loses those frames instead of sending a burst.
        if (now - due > kMaxBacklog) {
          anchor = now;
          next_index = 1;
        }
      } else {
        until = due;
      }
    }
    if (!send) {
      std::unique_lock lock(wake_mu_);
      wake_cv_.wait_until(lock, until, [this] { return wake_ || stop_; });
      wake_ = false;
      continue;
    }
    // A closed channel sends nothing; the frame is lost as on a real camera.
    if (s.dest_port == 0 || s.dest_ip == 0 || !PatternSupports(s.geometry.pixel_format)) continue;
    if (faults_version_ != active_version_) {
      std::lock_guard lock(faults_mu_);
      active_faults_ = faults_;
      active_version_ = faults_version_;
      rng_ = active_faults_.seed ? active_faults_.seed : 1;
    }
    if (reset_block_id_.exchange(false)) next_block_id_ = config_.first_block_id ? config_.first_block_id : 1;
    SendFrame(s);
    ++frames;
    if ((s.acquisition_mode == 1 && frames >= 1) || (s.acquisition_mode == 2 && frames >= s.frame_count))
      model_.AcquisitionDone(generation);
  }
}

void Streamer::Resend(const PacketResendRequest& r) {
  ++counters_.resend_requests;
  {
    std::lock_guard lock(faults_mu_);
    if (faults_.drop_resends) return;
  }
  Block b;
  {
    std::lock_guard lock(history_mu_);
    for (const Block& h : history_)
      if (h.valid && h.block_id == r.block_id) b = h;
  }
  uint32_t requested = r.last_packet_id >= r.first_packet_id ? r.last_packet_id - r.first_packet_id + 1 : 0;
  if (!b.valid || r.stream_channel != 0) {
    counters_.resend_unavailable += requested;
    return;
  }
  StreamSettings s = model_.Stream();
  if (s.dest_port == 0 || s.dest_ip == 0) return;
  uint32_t last = std::min(r.last_packet_id, b.payload_packets + 1);
  if (last >= r.first_packet_id && last - r.first_packet_id >= kMaxResendPackets)
    last = r.first_packet_id + kMaxResendPackets - 1;
  counters_.resend_unavailable += requested - (last >= r.first_packet_id ? last - r.first_packet_id + 1 : 0);
  std::lock_guard lock(control_send_mu_);
  for (uint32_t id = r.first_packet_id; id <= last && id >= r.first_packet_id; ++id) {
    size_t n = Compose(b, id, control_buf_.data(), control_buf_.size());
    if (n == 0) continue;
    if (stream_sock_.SendTo(control_buf_.data(), n, s.dest_ip, s.dest_port)) {
      ++counters_.packets_resent;
      ++counters_.packets;
      counters_.bytes += n;
    } else {
      ++counters_.send_errors;
    }
  }
}

void Streamer::FireTestPacket() {
  if (config_.stream_behaviour.no_test_packet) return;  // as on cameras without test packets
  StreamSettings s = model_.Stream();
  if (s.dest_port == 0 || s.dest_ip == 0) return;
  std::lock_guard lock(control_send_mu_);
  size_t n = s.packet_size - IPV4_HEADER_SIZE - UDP_HEADER_SIZE;
  if (n > control_buf_.size()) return;
  std::memset(control_buf_.data(), 0, GVSP_HEADER_SIZE);
  for (size_t i = GVSP_HEADER_SIZE; i < n; ++i) control_buf_[i] = static_cast<uint8_t>(i - GVSP_HEADER_SIZE);
  // Sent with the do-not-fragment bit: a size the path cannot carry is lost, which
  // is what the test is for.
  if (test_sock_.SendTo(control_buf_.data(), n, s.dest_ip, s.dest_port))
    ++counters_.test_packets;
  else
    ++counters_.send_errors;
}

}  // namespace vexa::sim
