// GVSP stream channel of the simulator: one thread that sends leader, payload and
// trailer packets of every frame at the frame rate, paced to the link speed, plus
// resend and test packets sent on request from the control thread.
//
// Steady state is allocation-free: packets are composed into buffers made at
// Start(), and image bytes come from the pattern function, so a resend regenerates
// exactly the bytes first sent from a small record of each recent frame.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counters.h"
#include "device_model.h"
#include "udp.h"
#include "vexa/common/gvcp.h"

namespace vexa::sim {

class Streamer {
 public:
  Streamer(DeviceModel& model, const CameraConfig& config, LiveCounters& counters);
  ~Streamer();

  bool Start(uint32_t source_ip, std::string* error);
  void Stop();

  // Acquisition state or settings changed: re-read them now.
  void Wake();
  // The stream channel was opened: the next frame gets the first block id again.
  void ChannelOpened();
  void SetFaults(const StreamFaults& faults);

  // Called from the control thread.
  void Resend(const common::PacketResendRequest& request);
  void FireTestPacket();

 private:
  struct Block {
    uint16_t block_id = 0;
    PatternGeometry geometry;
    uint32_t packet_size = 0;
    uint32_t payload_packets = 0;
    uint64_t timestamp = 0;
    bool valid = false;
    ChunkPayload chunks = ChunkPayload::kOff;
    bool trailer_size_y_zero = false;
    bool pad_last_packet = false;
    uint64_t image_bytes = 0;        // 0 for chunk-data blocks
    uint32_t tail_bytes = 0;         // chunk bytes after the image
    uint32_t chunk_layout_id = 0;    // extended-chunk trailer's layout id
    std::array<uint8_t, 96> tail{};  // the image's chunk tag and the chunks after it
  };

  void Run();
  void SendFrame(const StreamSettings& s);
  void Emit(const Block& b, uint32_t packet_id, const StreamSettings& s);
  void Flush(const StreamSettings& s);
  bool Dropped(uint16_t block_id, uint32_t packet_id, uint32_t last_packet_id);
  bool Chance(double percent);
  static size_t Compose(const Block& b, uint32_t packet_id, uint8_t* out, size_t cap);
  static uint64_t BlockBytes(const Block& b);

  DeviceModel& model_;
  const CameraConfig config_;
  LiveCounters& counters_;
  UdpSocket stream_sock_;
  UdpSocket test_sock_;

  std::thread thread_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_block_id_{true};
  uint16_t next_block_id_ = 1;

  // Recent frames for resends, guarded by history_mu_.
  std::mutex history_mu_;
  std::vector<Block> history_;
  size_t history_next_ = 0;

  // Faults: written under faults_mu_, copied by the stream thread at frame start.
  std::mutex faults_mu_;
  StreamFaults faults_;
  std::atomic<uint64_t> faults_version_{1};
  StreamFaults active_faults_;
  uint64_t active_version_ = 0;
  uint64_t rng_ = 0;

  // Stream thread's batch of packets.
  std::vector<uint8_t> slots_;  // kSlots buffers of slot_size_ bytes
  size_t slot_size_ = 0;
  size_t slots_used_ = 0;
  std::vector<UdpPacketOut> batch_;
  size_t batch_len_ = 0;
  int64_t next_send_ns_ = 0;

  // Control-thread sends (resend, test packet).
  std::mutex control_send_mu_;
  std::vector<uint8_t> control_buf_;
};

}  // namespace vexa::sim
