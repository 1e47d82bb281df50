// Register semantics of the simulated camera: what each address reads as, which
// writes are refused with which status, and the control privilege rules.
#include "device_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "udp.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvsp.h"

namespace vexa::sim {

using namespace vexa::common;

namespace {

constexpr uint32_t kDeviceMode = 0x80000001;       // big-endian registers, transmitter, UTF-8 texts
constexpr uint32_t kVersion = 0x00010002;          // GigE Vision 1.2
constexpr uint32_t kIpConfigOptions = 0x00000006;  // DHCP and link-local
// GVCP capability: user-defined name, serial number, heartbeat disable,
// concatenated READREG/WRITEREG, WRITEMEM, PACKETRESEND.
constexpr uint32_t kGvcpCapability = 0xE0000007;
// Readable size of the description file area beyond the file itself, so that a
// client rounding its last read up to whole words or blocks stays inside.
constexpr uint32_t kFileAreaAlign = 4096;

// Float registers carry the IEEE 754 bits of the value; memcpy reinterprets them without
// converting.
uint32_t FloatBits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}
float BitsFloat(uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

}  // namespace

// Copies each text into its fixed-size buffer, pads the description file, then builds memories_
// from raw pointers into those buffers and into file_'s storage. file_ must therefore never be
// resized afterwards, and the table points into this object only.
DeviceModel::DeviceModel(const CameraConfig& config, const DeviceIdentity& id, std::vector<uint8_t> file,
                         const std::string& first_url, const std::string& second_url)
    : config_(config), id_(id), timestamp_epoch_(Clock::now()) {
  SetFixedText(manufacturer_, sizeof manufacturer_, config.manufacturer);
  SetFixedText(model_, sizeof model_, config.model);
  SetFixedText(version_, sizeof version_, config.device_version);
  SetFixedText(info_, sizeof info_, config.manufacturer_info);
  SetFixedText(serial_, sizeof serial_, config.serial);
  SetFixedText(user_name_, sizeof user_name_, config.user_name);
  SetFixedText(url1_, sizeof url1_, first_url);
  SetFixedText(url2_, sizeof url2_, second_url);
  // Rounds up to the next multiple of 4096 and always adds at least one byte: 5000 bytes give
  // 8192, exactly 4096 gives 8192, and an empty file gives 4096.
  size_t area = (file.size() / kFileAreaAlign + 1) * kFileAreaAlign;
  file_ = std::move(file);
  file_.resize(area, 0);
  memories_ = {
      {GEV_REG_MANUFACTURER_NAME, 32, reinterpret_cast<uint8_t*>(manufacturer_), false},
      {GEV_REG_MODEL_NAME, 32, reinterpret_cast<uint8_t*>(model_), false},
      {GEV_REG_DEVICE_VERSION, 32, reinterpret_cast<uint8_t*>(version_), false},
      {GEV_REG_MANUFACTURER_INFO, 48, reinterpret_cast<uint8_t*>(info_), false},
      {GEV_REG_SERIAL_NUMBER, 16, reinterpret_cast<uint8_t*>(serial_), false},
      {GEV_REG_USER_DEFINED_NAME, 16, reinterpret_cast<uint8_t*>(user_name_), true},
      {GEV_REG_FIRST_URL, 512, reinterpret_cast<uint8_t*>(url1_), false},
      {GEV_REG_SECOND_URL, 512, reinterpret_cast<uint8_t*>(url2_), false},
      {reg::kDescriptionFile, static_cast<uint32_t>(file_.size()), file_.data(), false},
  };
  heartbeat_timeout_ms_ = std::max(config.heartbeat_timeout_ms, config.min_heartbeat_timeout_ms);
  // The upper bound is raised to at least kMinPacketSize so std::clamp never gets hi below lo;
  // masking with ~3 then rounds down to a multiple of 4, so 1501 becomes 1500.
  uint32_t ps = std::clamp(config.packet_size, kMinPacketSize, std::max(config.max_packet_size, kMinPacketSize));
  scps_size_ = ps & ~3u;
  uint32_t group = 0;
  // ParseIpv4 yields network order while registers hold host order; when parsing fails, scda_
  // keeps its default.
  if (ParseIpv4(config.stream_behaviour.multicast_group, &group)) scda_ = NetToHost32(group);
  geometry_.width = config.width;
  geometry_.height = config.height;
  geometry_.pixel_format = config.pixel_format;
  fps_ = static_cast<float>(config.fps);
  exposure_us_ = std::clamp(static_cast<float>(config.exposure_time_us), kMinExposureUs, kMaxExposureUs);
  gain_db_ = std::clamp(static_cast<float>(config.gain_db), kMinGainDb, kMaxGainDb);
  UpdateBrightness();
}

// k is the light relative to the reset values: twice the exposure and +6 dB of gain give k = 2 *
// 10^(6/20) ≈ 3.99, so brightness ≈ 3.99 * kUnitBrightness. Reset values give k = 1. The clamp
// keeps the result inside uint32_t.
void DeviceModel::UpdateBrightness() {
  // Light grows with exposure and with gain (dB of amplitude); the reset values give
  // the plain pattern.
  double exposure0 = std::clamp(config_.exposure_time_us, double{kMinExposureUs}, double{kMaxExposureUs});
  double gain0 = std::clamp(config_.gain_db, double{kMinGainDb}, double{kMaxGainDb});
  double k = exposure_us_ / exposure0 * std::pow(10.0, (gain_db_ - gain0) / 20.0);
  double q = std::round(k * kUnitBrightness);
  geometry_.brightness = static_cast<uint32_t>(std::clamp(q, 0.0, double{UINT32_MAX}));
}

// Rejects NaN, infinities and values outside [min, max] with INVALID_PARAMETER, leaving *out
// unchanged.
uint16_t DeviceModel::WriteFloat(uint32_t bits, float min, float max, float* out) {
  float f = BitsFloat(bits);
  if (!std::isfinite(f) || f < min || f > max) return GEV_STATUS_INVALID_PARAMETER;
  *out = f;
  return 0;
}

// Extensions are asked in the order added, and only for addresses that no fixed register or memory
// area answers.
void DeviceModel::AddExtension(RegisterExtension* ext) {
  std::lock_guard lock(mu_);
  extensions_.push_back(ext);
}

// Tests address - start < size instead of address < start + size, so an area ending at the top of
// the address space cannot overflow. For start 0x1000 and size 32, 0x101C matches and 0x1020 does
// not.
const DeviceModel::Memory* DeviceModel::FindMemory(uint32_t address) const {
  for (const auto& m : memories_)
    if (address >= m.start && address - m.start < m.size) return &m;
  return nullptr;
}

uint16_t DeviceModel::CheckAccess(const Peer* from, bool write, uint32_t address) const {
  // A null peer is a local caller and bypasses every privilege rule.
  if (from == nullptr) return GEV_STATUS_SUCCESS;
  if (ccp_ & (GEV_CCP_EXCLUSIVE_ACCESS | GEV_CCP_CONTROL_ACCESS)) {
    if (*from == owner_) return GEV_STATUS_SUCCESS;
    // Exclusive access keeps other applications from reading too.
    if (ccp_ & GEV_CCP_EXCLUSIVE_ACCESS) return GEV_STATUS_ACCESS_DENIED;
    // Under control access, other applications may read but not write.
    return write ? GEV_STATUS_ACCESS_DENIED : GEV_STATUS_SUCCESS;
  }
  // With no controller and strict_privilege set, only CCP is writable, so a client must take
  // control before any other write.
  if (write && config_.strict_privilege && address != GEV_REG_CCP) return GEV_STATUS_ACCESS_DENIED;
  return GEV_STATUS_SUCCESS;
}

uint16_t DeviceModel::Read(const Peer* from, uint32_t address, uint32_t* value) {
  std::lock_guard lock(mu_);
  // Alignment is checked before privilege, so a misaligned address gets BAD_ALIGNMENT even from a
  // peer without access.
  if (address % 4) return GEV_STATUS_BAD_ALIGNMENT;
  uint16_t s = CheckAccess(from, false, address);
  if (s != GEV_STATUS_SUCCESS) return s;
  return ReadLocked(address, value);
}

uint16_t DeviceModel::Write(const Peer* from, uint32_t address, uint32_t value, uint32_t* effects) {
  std::lock_guard lock(mu_);
  if (address % 4) return GEV_STATUS_BAD_ALIGNMENT;
  uint16_t s = CheckAccess(from, true, address);
  if (s != GEV_STATUS_SUCCESS) return s;
  return WriteLocked(from, address, value, effects);
}

uint64_t DeviceModel::TimestampLocked() const {
  // Nanoseconds since the epoch, which a TIMESTAMP_CONTROL reset moves to now.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - timestamp_epoch_).count());
}

uint64_t DeviceModel::Timestamp() const {
  std::lock_guard lock(mu_);
  return TimestampLocked();
}

// Fixed registers come first, then the memory areas, then the first extension that covers the
// address; otherwise INVALID_ADDRESS.
uint16_t DeviceModel::ReadLocked(uint32_t a, uint32_t* v) const {
  auto mac = id_.mac;
  switch (a) {
    case GEV_REG_VERSION:
      *v = kVersion;
      return 0;
    case GEV_REG_DEVICE_MODE:
      *v = kDeviceMode;
      return 0;
    case GEV_REG_MAC_HIGH:
      *v = (uint32_t{mac[0]} << 8) | mac[1];
      return 0;
    case GEV_REG_MAC_LOW:
      *v = LoadBE32(mac.data() + 2);
      return 0;
    case GEV_REG_IP_CONFIG_OPTIONS:
      *v = kIpConfigOptions;
      return 0;
    case GEV_REG_IP_CONFIG_CURRENT:
      *v = ip_config_current_;
      return 0;
    case GEV_REG_CURRENT_IP:
      *v = NetToHost32(id_.ip);
      return 0;
    case GEV_REG_CURRENT_SUBNET_MASK:
      *v = NetToHost32(id_.mask);
      return 0;
    case GEV_REG_CURRENT_GATEWAY:
      *v = NetToHost32(id_.gateway);
      return 0;
    case GEV_REG_NUM_NETWORK_INTERFACES:
      *v = 1;
      return 0;
    case GEV_REG_PERSISTENT_IP:
      *v = persistent_ip_;
      return 0;
    case GEV_REG_PERSISTENT_SUBNET_MASK:
      *v = persistent_mask_;
      return 0;
    case GEV_REG_PERSISTENT_GATEWAY:
      *v = persistent_gateway_;
      return 0;
    case GEV_REG_NUM_MESSAGE_CHANNELS:
      *v = 1;
      return 0;
    case GEV_REG_NUM_STREAM_CHANNELS:
      *v = 1;
      return 0;
    case GEV_REG_GVCP_CAPABILITY:
      *v = kGvcpCapability;
      return 0;
    case GEV_REG_HEARTBEAT_TIMEOUT:
      *v = heartbeat_timeout_ms_;
      return 0;
    case GEV_REG_TIMESTAMP_TICK_FREQ_HIGH:
      *v = static_cast<uint32_t>(kTickFrequency >> 32);
      return 0;
    case GEV_REG_TIMESTAMP_TICK_FREQ_LOW:
      *v = static_cast<uint32_t>(kTickFrequency);
      return 0;
    case GEV_REG_TIMESTAMP_CONTROL:
      *v = 0;
      return 0;  // write-only
    case GEV_REG_TIMESTAMP_VALUE_HIGH:
      *v = static_cast<uint32_t>(latched_timestamp_ >> 32);
      return 0;
    case GEV_REG_TIMESTAMP_VALUE_LOW:
      *v = static_cast<uint32_t>(latched_timestamp_);
      return 0;
    case GEV_REG_GVCP_CONFIGURATION:
      *v = gvcp_config_;
      return 0;
    case GEV_REG_CCP:
      *v = ccp_;
      return 0;
    case GEV_REG_MCP:
      *v = mcp_;
      return 0;
    case GEV_REG_MCDA:
      *v = mcda_;
      return 0;
    case GEV_REG_MCTT:
      *v = mctt_;
      return 0;
    case GEV_REG_MCRC:
      *v = mcrc_;
      return 0;
    case GEV_REG_SCP0:
      *v = scp_port_;
      return 0;
    case GEV_REG_SCPS0:
      *v = scps_flags_ | scps_size_;
      return 0;
    case GEV_REG_SCPD0:
      *v = scpd_;
      return 0;
    case GEV_REG_SCDA0:
      *v = scda_;
      return 0;
    case reg::kWidth:
      *v = geometry_.width;
      return 0;
    case reg::kHeight:
      *v = geometry_.height;
      return 0;
    case reg::kPixelFormat:
      *v = geometry_.pixel_format;
      return 0;
    case reg::kPayloadSize:
      *v = static_cast<uint32_t>(
          BlockPayloadBytes(LayoutOfBlock(chunks_, config_.stream_behaviour), PatternImageBytes(geometry_)));
      return 0;
    case reg::kAcquisitionStart:
      *v = 0;
      return 0;
    case reg::kAcquisitionStop:
      *v = 0;
      return 0;
    case reg::kAcquisitionFrameRate:
      *v = FloatBits(fps_);
      return 0;
    case reg::kSensorWidth:
      *v = config_.sensor_width;
      return 0;
    case reg::kSensorHeight:
      *v = config_.sensor_height;
      return 0;
    case reg::kOffsetX:
      *v = geometry_.offset_x;
      return 0;
    case reg::kOffsetY:
      *v = geometry_.offset_y;
      return 0;
    case reg::kAcquisitionMode:
      *v = acquisition_mode_;
      return 0;
    case reg::kAcquisitionFrameCount:
      *v = frame_count_;
      return 0;
    case reg::kTLParamsLocked:
      *v = tl_locked_;
      return 0;
    case reg::kTriggerSelector:
      *v = 0;
      return 0;
    case reg::kTriggerMode:
      *v = trigger_mode_;
      return 0;
    case reg::kTriggerSource:
      *v = 0;
      return 0;
    case reg::kTriggerSoftware:
      *v = 0;
      return 0;
    case reg::kExposureTime:
      *v = FloatBits(exposure_us_);
      return 0;
    case reg::kGain:
      *v = FloatBits(gain_db_);
      return 0;
    case reg::kAcquisitionFrameRateEnable:
      *v = frame_rate_enable_;
      return 0;
    case reg::kChunkModeActive:
      *v = chunks_.active ? 1 : 0;
      return 0;
    case reg::kChunkSelector:
      *v = chunk_selector_;
      return 0;
    case reg::kChunkEnable:
      *v = chunks_.enabled[chunk_selector_] ? 1 : 0;
      return 0;
    default:
      break;
  }
  // Every area's size is a multiple of 4 (the texts are 16, 32, 48 or 512 bytes and the file area
  // a multiple of 4096), so an aligned word read at a word-aligned start stays inside.
  if (const Memory* m = FindMemory(a)) {
    *v = LoadBE32(m->data + (a - m->start));
    return 0;
  }
  for (RegisterExtension* e : extensions_)
    if (e->Covers(a)) return e->Read(a, v);
  return GEV_STATUS_INVALID_ADDRESS;
}

// Refuses changes while acquiring. The || chain checks width <= sensor_width before computing
// sensor_width - width, so that subtraction cannot wrap. With a 640-wide sensor and width 320,
// offset_x may be at most 320, in steps of 4.
uint16_t DeviceModel::SetGeometry(uint32_t width, uint32_t height, uint32_t offset_x, uint32_t offset_y) {
  if (acquiring_) return GEV_STATUS_BUSY;
  if (width < 16 || width % 4 || offset_x % 4 || height < 1 || width > config_.sensor_width ||
      offset_x > config_.sensor_width - width || height > config_.sensor_height ||
      offset_y > config_.sensor_height - height)
    return GEV_STATUS_INVALID_PARAMETER;
  geometry_.width = width;
  geometry_.height = height;
  geometry_.offset_x = offset_x;
  geometry_.offset_y = offset_y;
  return 0;
}

// Side effects the caller must act on are OR-ed into *effects, which must be non-null for the
// cases that set them; each case either sets state and succeeds or refuses without changing
// anything.
uint16_t DeviceModel::WriteLocked(const Peer* from, uint32_t a, uint32_t v, uint32_t* effects) {
  auto& g = geometry_;
  switch (a) {
    case GEV_REG_IP_CONFIG_CURRENT:
      ip_config_current_ = v & 0x7;
      return 0;
    case GEV_REG_PERSISTENT_IP:
      persistent_ip_ = v;
      return 0;
    case GEV_REG_PERSISTENT_SUBNET_MASK:
      persistent_mask_ = v;
      return 0;
    case GEV_REG_PERSISTENT_GATEWAY:
      persistent_gateway_ = v;
      return 0;
    case GEV_REG_HEARTBEAT_TIMEOUT:
      heartbeat_timeout_ms_ = std::max(v, config_.min_heartbeat_timeout_ms);
      // While controlled, a new timeout restarts the deadline from now rather than from the last
      // heartbeat.
      if (ccp_) heartbeat_deadline_ = Clock::now() + std::chrono::milliseconds(heartbeat_timeout_ms_);
      return 0;
    case GEV_REG_TIMESTAMP_CONTROL:
      // Reset comes before latch, so writing both bits latches a value near zero.
      if (v & GEV_TIMESTAMP_CONTROL_RESET) timestamp_epoch_ = Clock::now();
      if (v & GEV_TIMESTAMP_CONTROL_LATCH) latched_timestamp_ = TimestampLocked();
      return 0;
    case GEV_REG_GVCP_CONFIGURATION:
      gvcp_config_ = v & GEV_GVCP_CONFIG_HEARTBEAT_DISABLE;
      return 0;
    case GEV_REG_CCP:
      return WriteCcp(from, v);
    case GEV_REG_MCP:
      mcp_ = v & 0xFFFF;
      return 0;
    case GEV_REG_MCDA:
      mcda_ = v;
      return 0;
    case GEV_REG_MCTT:
      mctt_ = v;
      return 0;
    case GEV_REG_MCRC:
      mcrc_ = v;
      return 0;
    case GEV_REG_SCP0: {
      uint32_t port = v & GEV_SCP_HOST_PORT_MASK;
      // Signals an opened channel only on the change from port 0 to a non-zero port, not when an
      // open channel is redirected.
      if (scp_port_ == 0 && port != 0) *effects |= kEffectChannelOpened;
      scp_port_ = port;
      return 0;
    }
    case GEV_REG_SCPS0: {
      // The device rounds a size it cannot take to one it can.
      uint32_t size =
          std::clamp(v & GEV_SCPS_PACKET_SIZE_MASK, kMinPacketSize, std::max(config_.max_packet_size, kMinPacketSize));
      scps_size_ = size & ~3u;
      scps_flags_ = v & GEV_SCPS_DO_NOT_FRAGMENT;
      if (v & GEV_SCPS_FIRE_TEST_PACKET) *effects |= kEffectFireTestPacket;
      return 0;
    }
    case GEV_REG_SCPD0:
      scpd_ = v;
      return 0;
    case GEV_REG_SCDA0:
      scda_ = v;
      return 0;
    case reg::kWidth:
      return SetGeometry(v, g.height, g.offset_x, g.offset_y);
    case reg::kHeight:
      return SetGeometry(g.width, v, g.offset_x, g.offset_y);
    case reg::kOffsetX:
      return SetGeometry(g.width, g.height, v, g.offset_y);
    case reg::kOffsetY:
      return SetGeometry(g.width, g.height, g.offset_x, v);
    case reg::kPixelFormat:
      if (acquiring_) return GEV_STATUS_BUSY;
      if (!PatternSupports(v)) return GEV_STATUS_INVALID_PARAMETER;
      g.pixel_format = v;
      return 0;
    case reg::kAcquisitionFrameRate:
      return WriteFloat(v, kMinFps, kMaxFps, &fps_);
    case reg::kAcquisitionFrameRateEnable:
      if (v > 1) return GEV_STATUS_INVALID_PARAMETER;
      frame_rate_enable_ = v;
      return 0;
    case reg::kExposureTime: {
      uint16_t s = WriteFloat(v, kMinExposureUs, kMaxExposureUs, &exposure_us_);
      // Runs even when the write was refused; the value is then unchanged and the brightness stays
      // the same.
      UpdateBrightness();
      return s;
    }
    case reg::kGain: {
      uint16_t s = WriteFloat(v, kMinGainDb, kMaxGainDb, &gain_db_);
      UpdateBrightness();
      return s;
    }
    // One trigger (FrameStart) with one source (Software).
    case reg::kTriggerSelector:
    case reg::kTriggerSource:
      return v == 0 ? 0 : GEV_STATUS_INVALID_PARAMETER;
    case reg::kTriggerMode:
      if (v > 1) return GEV_STATUS_INVALID_PARAMETER;
      trigger_mode_ = v;
      // A change of trigger mode drops any software triggers still queued.
      pending_triggers_ = 0;
      *effects |= kEffectTrigger;
      return 0;
    case reg::kTriggerSoftware:
      // Taken only while acquiring in trigger mode; otherwise it triggers nothing.
      if (v == 1 && trigger_mode_ && acquiring_ && pending_triggers_ < kMaxPendingTriggers) {
        ++pending_triggers_;
        *effects |= kEffectTrigger;
      }
      return 0;
    // The chunk layout changes the payload: not while acquiring.
    case reg::kChunkModeActive:
      if (v > 1) return GEV_STATUS_INVALID_PARAMETER;
      if (acquiring_) return GEV_STATUS_BUSY;
      chunks_.active = v == 1;
      return 0;
    case reg::kChunkSelector:
      if (v >= kChunkCount) return GEV_STATUS_INVALID_PARAMETER;
      chunk_selector_ = v;
      return 0;
    case reg::kChunkEnable:
      if (v > 1) return GEV_STATUS_INVALID_PARAMETER;
      if (acquiring_) return GEV_STATUS_BUSY;
      chunks_.enabled[chunk_selector_] = v == 1;
      return 0;
    case reg::kAcquisitionMode:
      if (v > 2) return GEV_STATUS_INVALID_PARAMETER;
      acquisition_mode_ = v;
      return 0;
    case reg::kAcquisitionFrameCount:
      if (v == 0 || v > 65535) return GEV_STATUS_INVALID_PARAMETER;
      frame_count_ = v;
      return 0;
    case reg::kTLParamsLocked:
      tl_locked_ = v ? 1 : 0;
      return 0;
    case reg::kAcquisitionStart:
      if (v == 1 && !acquiring_) {
        acquiring_ = true;
        pending_triggers_ = 0;
        // Each start gets a new generation, so AcquisitionDone or TakeTrigger calls carrying an
        // earlier run's generation do nothing.
        ++generation_;
        *effects |= kEffectAcquisition;
      }
      return 0;
    case reg::kAcquisitionStop:
      if (v == 1 && acquiring_) {
        acquiring_ = false;
        *effects |= kEffectAcquisition;
      }
      return 0;
    default:
      break;
  }
  if (const Memory* m = FindMemory(a)) {
    if (!m->writable) return GEV_STATUS_WRITE_PROTECT;
    StoreBE32(m->data + (a - m->start), v);
    return 0;
  }
  for (RegisterExtension* e : extensions_)
    if (e->Covers(a)) return e->Write(a, v);
  uint32_t dummy;
  // Known but read-only registers say so; unknown addresses are invalid.
  return ReadLocked(a, &dummy) == 0 ? GEV_STATUS_WRITE_PROTECT : GEV_STATUS_INVALID_ADDRESS;
}

// Any access bit grants control to the writer. CheckAccess already refuses CCP writes from
// non-owners while control is held, so only the owner, a local caller or anyone while it is free
// gets here. Bits other than exclusive, control and switchover are dropped.
uint16_t DeviceModel::WriteCcp(const Peer* from, uint32_t v) {
  if (v & (GEV_CCP_EXCLUSIVE_ACCESS | GEV_CCP_CONTROL_ACCESS)) {
    ccp_ = v & (GEV_CCP_EXCLUSIVE_ACCESS | GEV_CCP_CONTROL_ACCESS | GEV_CCP_SWITCHOVER_ENABLE);
    // A local caller's grant records an empty Peer as owner.
    owner_ = from ? *from : Peer{};
    heartbeat_deadline_ = Clock::now() + std::chrono::milliseconds(heartbeat_timeout_ms_);
  } else {
    // Writing no access bit gives the privilege up (a no-op when nobody holds it).
    ccp_ = 0;
    owner_ = Peer{};
  }
  return 0;
}

// The caller must hold mu_.
void DeviceModel::ReleaseControlLocked() {
  // Losing the controlling application closes what it had opened.
  ccp_ = 0;
  owner_ = Peer{};
  scp_port_ = 0;
  mcp_ = 0;
  acquiring_ = false;
}

void DeviceModel::Touch(const Peer& from, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Only the owner's traffic extends the deadline, and only while control is held.
  if (ccp_ && from == owner_) heartbeat_deadline_ = now + std::chrono::milliseconds(heartbeat_timeout_ms_);
}

bool DeviceModel::CheckHeartbeat(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Returns true only on the call that finds the deadline passed, since the release clears ccp_
  // and later calls return false.
  if (!ccp_ || (gvcp_config_ & GEV_GVCP_CONFIG_HEARTBEAT_DISABLE) || now < heartbeat_deadline_) return false;
  ReleaseControlLocked();
  return true;
}

void DeviceModel::DropControl() {
  std::lock_guard lock(mu_);
  ReleaseControlLocked();
}

bool DeviceModel::Controlled() const {
  std::lock_guard lock(mu_);
  return ccp_ != 0;
}

DISCOVERY_ACK DeviceModel::DiscoveryRecord() const {
  std::lock_guard lock(mu_);
  DISCOVERY_ACK d{};
  d.spec_version_major = HostToNet16(static_cast<uint16_t>(kVersion >> 16));
  d.spec_version_minor = HostToNet16(static_cast<uint16_t>(kVersion));
  d.device_mode = HostToNet32(kDeviceMode);
  d.mac_high = HostToNet16(static_cast<uint16_t>((id_.mac[0] << 8) | id_.mac[1]));
  d.mac_low = HostToNet32(LoadBE32(id_.mac.data() + 2));
  d.ip_config_options = HostToNet32(kIpConfigOptions);
  d.ip_config_current = HostToNet32(ip_config_current_);
  d.current_ip = id_.ip;
  d.current_subnet_mask = id_.mask;
  d.default_gateway = id_.gateway;
  std::memcpy(d.manufacturer_name, manufacturer_, 32);
  std::memcpy(d.model_name, model_, 32);
  std::memcpy(d.device_version, version_, 32);
  std::memcpy(d.manufacturer_specific_information, info_, 48);
  std::memcpy(d.serial_number, serial_, 16);
  std::memcpy(d.user_defined_name, user_name_, 16);
  return d;
}

StreamSettings DeviceModel::Stream() const {
  std::lock_guard lock(mu_);
  StreamSettings s;
  s.dest_ip = HostToNet32(scda_);
  s.dest_port = HostToNet16(static_cast<uint16_t>(scp_port_));
  s.packet_size = scps_size_;
  s.dont_fragment = (scps_flags_ & GEV_SCPS_DO_NOT_FRAGMENT) != 0;
  s.packet_delay_ticks = scpd_;
  s.geometry = geometry_;
  // Not limited by the frame rate, the camera runs as fast as its exposure lets it.
  s.fps = frame_rate_enable_ ? fps_ : std::min(kMaxFps, 1e6f / exposure_us_);
  s.triggered = trigger_mode_ != 0;
  s.exposure_time_us = exposure_us_;
  s.chunks = chunks_;
  s.acquiring = acquiring_;
  s.acquisition_mode = acquisition_mode_;
  s.frame_count = frame_count_;
  s.generation = generation_;
  return s;
}

void DeviceModel::AcquisitionDone(uint64_t generation) {
  std::lock_guard lock(mu_);
  // A stream finishing an older run cannot stop a newer one.
  if (generation == generation_) acquiring_ = false;
}

bool DeviceModel::TakeTrigger(uint64_t generation) {
  std::lock_guard lock(mu_);
  // Consumes one queued software trigger, and only for the current run while it is still in
  // trigger mode.
  if (generation != generation_ || !acquiring_ || !trigger_mode_ || pending_triggers_ == 0) return false;
  --pending_triggers_;
  return true;
}

}  // namespace vexa::sim
