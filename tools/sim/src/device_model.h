// The simulated device's register space: bootstrap registers, feature registers,
// the description file in memory, and the control privilege with its heartbeat.
// All access is word-based and goes through one lock; GVCP memory commands are
// runs of word accesses.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "chunks.h"
#include "vexa/common/gvcp.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"

namespace vexa::sim {

using Clock = std::chrono::steady_clock;

// The application a command came from: IP and UDP port in network order.
struct Peer {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Peer& o) const { return ip == o.ip && port == o.port; }
};

// Side effects of a register write, carried out by the camera after the register
// lock is released.
enum WriteEffect : uint32_t {
  kEffectNone = 0,
  kEffectAcquisition = 1u << 0,     // acquisition started or stopped
  kEffectFireTestPacket = 1u << 1,  // SCPS written with the fire-test-packet bit
  kEffectChannelOpened = 1u << 2,   // SCP went from port 0 to a port
  kEffectTrigger = 1u << 3,         // a software trigger is waiting for its frame
};

// What the stream engine needs for one frame.
struct StreamSettings {
  uint32_t dest_ip = 0;    // network order
  uint16_t dest_port = 0;  // network order; 0 = channel closed
  uint32_t packet_size = 0;
  bool dont_fragment = false;
  uint32_t packet_delay_ticks = 0;
  PatternGeometry geometry;  // brightness from exposure and gain
  double fps = 0;            // frame rate in effect (AcquisitionFrameRate, or the exposure's when not enabled)
  bool triggered = false;    // TriggerMode On: frames only on TakeTrigger
  double exposure_time_us = 0;
  ChunkSettings chunks;
  bool acquiring = false;
  uint32_t acquisition_mode = 0;  // 0 continuous, 1 single frame, 2 multi frame
  uint32_t frame_count = 1;
  uint64_t generation = 0;  // counts acquisition starts
};

struct DeviceIdentity {
  uint32_t ip = 0, mask = 0, gateway = 0;  // network order
  std::array<uint8_t, 6> mac{};
};

// Optional block of extra registers (message-channel events, serial port) that a
// later feature can plug in without touching the bootstrap map.
class RegisterExtension {
 public:
  virtual ~RegisterExtension() = default;
  virtual bool Covers(uint32_t address) const = 0;
  virtual uint16_t Read(uint32_t address, uint32_t* value) = 0;
  virtual uint16_t Write(uint32_t address, uint32_t value) = 0;
};

class DeviceModel {
 public:
  DeviceModel(const CameraConfig& config, const DeviceIdentity& id, std::vector<uint8_t> file,
              const std::string& first_url, const std::string& second_url);

  // One register word. `from` is the requesting application; nullptr skips the
  // privilege checks (local access). Statuses are GVCP wire codes.
  uint16_t Read(const Peer* from, uint32_t address, uint32_t* value);
  uint16_t Write(const Peer* from, uint32_t address, uint32_t value, uint32_t* effects);

  // Any command from the controlling application restarts its heartbeat.
  void Touch(const Peer& from, Clock::time_point now);
  // Drops the privilege when the heartbeat has run out; true when it did.
  bool CheckHeartbeat(Clock::time_point now);
  // Drops the privilege at once, with the same consequences as an expiry.
  void DropControl();
  bool Controlled() const;

  common::DISCOVERY_ACK DiscoveryRecord() const;
  StreamSettings Stream() const;
  // The stream engine ends a SingleFrame/MultiFrame acquisition of this generation.
  void AcquisitionDone(uint64_t generation);
  // Takes one waiting software trigger of this acquisition; false when none waits.
  bool TakeTrigger(uint64_t generation);
  // Device timestamp in ticks (1 GHz).
  uint64_t Timestamp() const;
  void AddExtension(RegisterExtension* ext);

  static constexpr uint64_t kTickFrequency = 1000000000ull;
  static constexpr uint32_t kMinPacketSize = 576;
  // Limits of ExposureTime (microseconds) and Gain (dB).
  static constexpr float kMinExposureUs = 10, kMaxExposureUs = 1000000;
  static constexpr float kMinGainDb = 0, kMaxGainDb = 24;
  static constexpr float kMinFps = 0.1f, kMaxFps = 1000;
  // Software triggers kept while frames are being sent; more are ignored, as a
  // camera ignores triggers it cannot take.
  static constexpr uint32_t kMaxPendingTriggers = 16;

 private:
  struct Memory {
    uint32_t start;
    uint32_t size;
    uint8_t* data;
    bool writable;
  };
  uint16_t CheckAccess(const Peer* from, bool write, uint32_t address) const;
  uint16_t ReadLocked(uint32_t address, uint32_t* value) const;
  uint16_t WriteLocked(const Peer* from, uint32_t address, uint32_t value, uint32_t* effects);
  uint16_t WriteCcp(const Peer* from, uint32_t value);
  const Memory* FindMemory(uint32_t address) const;
  void ReleaseControlLocked();
  uint64_t TimestampLocked() const;
  uint16_t SetGeometry(uint32_t width, uint32_t height, uint32_t offset_x, uint32_t offset_y);
  uint16_t WriteFloat(uint32_t bits, float min, float max, float* out);
  void UpdateBrightness();

  mutable std::mutex mu_;
  const CameraConfig config_;
  const DeviceIdentity id_;

  // Bootstrap memory areas.
  char manufacturer_[32]{}, model_[32]{}, version_[32]{}, info_[48]{}, serial_[16]{}, user_name_[16]{};
  char url1_[512]{}, url2_[512]{};
  std::vector<uint8_t> file_;  // padded readable area of the description file
  std::vector<Memory> memories_;
  std::vector<RegisterExtension*> extensions_;

  // Registers (host order).
  uint32_t ip_config_current_ = 0x00000004;
  uint32_t persistent_ip_ = 0, persistent_mask_ = 0, persistent_gateway_ = 0;
  uint32_t heartbeat_timeout_ms_;
  uint32_t gvcp_config_ = 0;
  uint32_t ccp_ = 0;
  Peer owner_;
  Clock::time_point heartbeat_deadline_{};
  Clock::time_point timestamp_epoch_;
  uint64_t latched_timestamp_ = 0;
  uint32_t mcp_ = 0, mcda_ = 0, mctt_ = 300, mcrc_ = 2;
  uint32_t scp_port_ = 0, scps_size_, scps_flags_ = 0, scpd_ = 0, scda_ = 0;
  PatternGeometry geometry_;
  float fps_;
  uint32_t acquisition_mode_ = 0, frame_count_ = 1, tl_locked_ = 0;
  uint32_t frame_rate_enable_ = 1;
  float exposure_us_, gain_db_;
  uint32_t trigger_mode_ = 0;  // of FrameStart, the only trigger
  uint32_t pending_triggers_ = 0;
  ChunkSettings chunks_;
  uint32_t chunk_selector_ = 0;
  bool acquiring_ = false;
  uint64_t generation_ = 0;
};

}  // namespace vexa::sim
