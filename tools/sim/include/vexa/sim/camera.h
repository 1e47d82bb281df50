// vexa-sim: a GigE Vision camera simulated in-process. It answers GVCP on its own
// IPv4 address (unicast, subnet broadcast and limited broadcast), serves the
// bootstrap registers, control privilege with heartbeat, its own GenICam XML, and
// streams GVSP images of a checkable test pattern (pattern.h) with resend. It sends
// events on its message channel (with acknowledge and retransmission) and may carry
// a serial port (UART) mapped into its registers, with a loopback or scripted peer.
// Tests embed it directly; the vexa-sim program wraps it for the command line.
//
// Several cameras may run at once on distinct addresses and the same port: each
// binds its unicast address exclusively, while the broadcast sockets are shared
// (SO_REUSEADDR) so that every camera sees a broadcast discovery.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexa::sim {

// Packet id that stands for the trailer in loss lists (its real id depends on the image).
inline constexpr uint32_t kTrailerPacket = 0xFFFFFFFF;
// Block id 0 in a loss list means every block.
inline constexpr uint16_t kAnyBlock = 0;

struct PacketRef {
  uint16_t block_id = kAnyBlock;
  uint32_t packet_id = 0;  // 0 = leader, 1..N payload, kTrailerPacket = trailer
};

// Faults of the stream channel; they apply to first transmissions only (resent
// packets are never lost unless drop_resends is set).
struct StreamFaults {
  double loss_percent = 0;       // random loss of any packet
  double duplicate_percent = 0;  // packet sent twice in a row
  double reorder_percent = 0;    // packet swapped with the one after it
  std::vector<PacketRef> drop;   // exact packets never sent first time
  bool drop_resends = false;     // answer no PACKETRESEND
  uint64_t seed = 1;             // of the random faults, so runs repeat
};

// What a block carries besides (or instead of) the image.
enum class ChunkPayload {
  kOff,    // plain images (payload type 1)
  kData,   // chunk data only (payload type 4): the enabled chunks, no image
  kImage,  // the image followed by the enabled chunks (payload type 0x4001)
};

// Ways real cameras differ on the stream channel where the standard leaves room; one switch each.
struct StreamBehaviour {
  bool no_test_packet = false;               // the fire-test-packet bit does nothing
  bool trailer_size_y_zero = false;          // trailers carry size_y 0
  bool pad_last_packet = false;              // the last payload packet is padded to the full packet size
  std::string multicast_group;               // SCDA reset value, e.g. "239.1.2.3": the stream goes to this group
  ChunkPayload chunks = ChunkPayload::kOff;  // with chunk mode off (ChunkModeActive): what every block carries
  uint32_t chunk_enable = 0xF;               // then: bit i sends chunk i of the ChunkSelector list
};

// A fault of the control channel, applied to the acknowledges of matching commands.
struct GvcpFault {
  uint16_t command = 0;             // command code it applies to (GVCP_READREG_CMD, ...); 0 = every command
  int32_t count = -1;               // number of acknowledges it applies to; -1 = until cleared
  bool drop = false;                // no answer at all (the command is still executed)
  uint32_t delay_ms = 0;            // answer this late (the server sleeps: a slow device)
  bool stale_ack_first = false;     // send an acknowledge carrying an older ack_id before the real one
  int32_t ack_id_delta = 0;         // added to ack_id
  int32_t answer_code = -1;         // replaces the answer code when >= 0
  int32_t status = -1;              // replaces the status when >= 0
  int32_t length_delta = 0;         // added to the length field
  size_t truncate_to = 0;           // cut the datagram to this many bytes when > 0
  size_t extra_bytes = 0;           // junk bytes appended after the payload (length field unchanged)
  bool from_other_port = false;     // send from another UDP port of the camera's address
  bool from_other_address = false;  // send from CameraConfig::other_address
};

// Events the camera raises by itself at a steady rate (the program's --event-rate).
struct EventGeneratorConfig {
  double rate_hz = 0;                 // 0: off
  std::vector<uint16_t> ids{0x9000};  // raised in turn
  size_t data_bytes = 0;              // > 0: EVENTDATA_CMD with this many bytes, else EVENT_CMD
};

// Who sits at the other end of the camera's serial port.
enum class UartPeer {
  kNone,      // the camera has no serial port: its registers are invalid addresses
  kLoopback,  // every byte sent comes back
  kScript,    // a request matching a script line gets that line's reply
              // (a fixed reply to everything is a script of one "*" line)
};

struct UartConfig {
  UartPeer peer = UartPeer::kNone;
  uint32_t reply_delay_ms = 0;  // the peer answers this long after the request ended
  // Bytes one read of the receive count latches (1 to kUartReceiveWindow): cameras
  // differ in how much of a long reply they offer at a time.
  uint32_t receive_window = 256;
  // Request -> reply, compared with whole transmit blocks. A request of "*" matches
  // any request no other line matches. Unmatched requests get no reply.
  std::vector<std::pair<std::string, std::string>> script;
};

// Where a camera hears discovery commands (devices differ in what their stack listens on).
enum class DiscoveryListen {
  kAll,       // its own address, the subnet-directed and the limited broadcast
  kLimited,   // 255.255.255.255 and its own address
  kDirected,  // the subnet-directed broadcast only
  kUnicast,   // its own address only (broadcasts never reach it)
};

struct CameraConfig {
  std::string address = "127.0.0.1";  // IPv4 the camera answers on
  std::string subnet_mask;            // empty: 255.0.0.0 for 127/8, 255.255.0.0 for 169.254/16, else /24
  std::string gateway = "0.0.0.0";
  uint16_t port = 3956;          // GVCP port; 0 picks a free one (tests)
  std::array<uint8_t, 6> mac{};  // all zero: 02:56:58:xx:xx:xx from the address
  std::string manufacturer = "Vexa";
  std::string model = "vexa-sim";
  std::string device_version = "1.0.0";
  std::string manufacturer_info = "GigE Vision camera simulator";
  std::string serial = "SIM00001";
  std::string user_name;
  // Image and stream defaults (also the registers' reset values).
  uint32_t sensor_width = 4096;
  uint32_t sensor_height = 3072;
  uint32_t width = 640;
  uint32_t height = 480;
  uint32_t pixel_format = 0x01080001;  // Mono8
  double fps = 30;
  double exposure_time_us = 10000;  // ExposureTime reset value; the pattern is unscaled at this exposure
  double gain_db = 0;               // Gain reset value
  uint32_t packet_size = 1500;      // SCPS reset value (IP datagram bytes)
  uint32_t max_packet_size = 9000;
  uint32_t link_speed_mbps = 1000;  // stream pacing; 0 = as fast as the host takes it
  uint16_t first_block_id = 1;      // block id of the first frame after a channel opens
  uint32_t resend_history = 64;     // frames kept for PACKETRESEND
  // Control channel.
  uint32_t heartbeat_timeout_ms = 3000;
  uint32_t min_heartbeat_timeout_ms = 100;  // smaller writes are raised to this
  bool strict_privilege = false;            // refuse writes (except CCP) while no application has control
  std::string other_address;                // source for GvcpFault::from_other_address; empty: chosen on loopback
  DiscoveryListen discovery_listen = DiscoveryListen::kAll;
  // Answers discovery by limited broadcast when the command allows it (flag 0x10),
  // as a camera does that finds the client outside its subnet.
  bool discovery_ack_broadcast = false;
  // Description file.
  bool zip_xml = false;
  std::string second_url;  // empty: the second URL register reads as zeros
  StreamFaults stream_faults;
  StreamBehaviour stream_behaviour;
  // Message channel.
  bool event_ack_required = true;   // flag of event messages; false: each is sent once
  size_t event_queue_limit = 1024;  // events waiting to be sent; more are discarded
  EventGeneratorConfig event_generator;
  // Serial port.
  UartConfig uart;
};

// One entry of an EVENT_CMD message.
struct EventSpec {
  uint16_t id = 0;
  uint16_t channel = 0xFFFF;  // stream channel the event concerns; 0xFFFF: none
  uint16_t block_id = 0;
};

// Largest data of one EVENTDATA_CMD and most entries of one EVENT_CMD (a 564-byte datagram).
inline constexpr size_t kMaxEventData = 540;
inline constexpr size_t kMaxEventsPerMessage = 34;

// A snapshot of the camera's counters.
struct CameraCounters {
  uint64_t commands = 0;      // GVCP datagrams taken as commands
  uint64_t bad_commands = 0;  // datagrams refused (bad key, truncated, unknown)
  uint64_t discoveries = 0;
  uint64_t readreg = 0, writereg = 0, readmem = 0, writemem = 0;
  uint64_t acks_sent = 0;
  uint64_t acks_dropped = 0;  // by a fault
  uint64_t access_denied = 0;
  uint64_t heartbeat_expiries = 0;
  uint64_t frames = 0;           // images streamed
  uint64_t packets = 0;          // stream packets sent (resends and duplicates included)
  uint64_t bytes = 0;            // UDP payload bytes of those packets
  uint64_t packets_dropped = 0;  // by a stream fault
  uint64_t packets_duplicated = 0;
  uint64_t packets_reordered = 0;
  uint64_t resend_requests = 0;
  uint64_t packets_resent = 0;
  uint64_t resend_unavailable = 0;  // requested packets of frames no longer kept
  uint64_t test_packets = 0;
  uint64_t send_errors = 0;
  // Message channel.
  uint64_t events_sent = 0;            // event messages sent (first transmissions)
  uint64_t event_retransmits = 0;      // repeated for want of an acknowledge
  uint64_t event_acks = 0;             // acknowledges of the message waiting for one
  uint64_t event_acks_ignored = 0;     // acknowledges of another id, code or sender
  uint64_t events_unacknowledged = 0;  // given up after the last retry
  uint64_t events_discarded = 0;       // raised with the channel closed, or dropped when it closed or overflowed
  uint64_t raw_messages = 0;           // sent by SendRawMessage
  // Serial port.
  uint64_t uart_requests = 0;  // transmit blocks the host completed
  uint64_t uart_bytes_from_host = 0;
  uint64_t uart_bytes_to_host = 0;  // reply bytes the host read out
};

class Camera {
 public:
  explicit Camera(CameraConfig config);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Opens the sockets and starts the control and stream threads. False (with a
  // reason) when an address or port cannot be bound.
  bool Start(std::string* error = nullptr);
  void Stop();
  bool Running() const;

  const CameraConfig& Config() const;
  uint16_t Port() const;                         // the GVCP port actually bound
  std::string Url() const;                       // the first URL register's text
  std::string DescriptionXml() const;            // the GenICam XML text
  std::vector<uint8_t> DescriptionFile() const;  // the file served by READMEM (XML or zip)
  uint32_t DescriptionAddress() const;

  CameraCounters Counters() const;

  // Register access as a GVCP command from nobody in particular would do it (no
  // privilege checks); the status is the GVCP status on the wire (0 = success).
  uint16_t ReadRegister(uint32_t address, uint32_t* value);
  uint16_t WriteRegister(uint32_t address, uint32_t value);

  // Fault injection.
  void SetGvcpFault(const GvcpFault& fault);
  void ClearGvcpFault();
  void SetStreamFaults(const StreamFaults& faults);
  // Drops the control privilege as if the heartbeat had expired.
  void DropControl();

  // Acquisition as the AcquisitionStart / AcquisitionStop commands.
  void StartAcquisition();
  void StopAcquisition();
  bool Acquiring() const;

  // Message channel. The events are queued for MCDA:MCP and sent one message at a
  // time; each waits for its acknowledge (MCTT ms, MCRC retries) before the next
  // goes. Empty data sends an EVENT_CMD, else an EVENTDATA_CMD. False when the
  // channel is closed (MCP 0), the data is longer than kMaxEventData or the queue is full.
  bool RaiseEvent(uint16_t id, const std::vector<uint8_t>& data = {}, uint16_t channel = 0xFFFF, uint16_t block_id = 0);
  // 1..kMaxEventsPerMessage events in one EVENT_CMD.
  bool RaiseEvents(const std::vector<EventSpec>& events);
  // Sends bytes as they are to MCDA:MCP, from the message-channel socket or from
  // another address (CameraConfig::other_address); a fault knob for malformed
  // messages. False when the channel is closed or the send fails.
  bool SendRawMessage(const std::vector<uint8_t>& bytes, bool from_other_address = false);
  // Waits until no event is queued or waiting for an acknowledge; false on time-out.
  bool WaitEventsIdle(int timeout_ms);
  // The message-channel socket's UDP port (host order), the source of every event.
  uint16_t MessagePort() const;

  // Serial port: bytes the peer sends without being asked, and the requests the
  // host has sent so far (each transmit block's bytes).
  void UartInject(const std::string& bytes);
  std::vector<std::string> UartRequests() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Feature register addresses of the simulator (manufacturer space), named as in its XML.
namespace reg {
inline constexpr uint32_t kWidth = 0xA000;
inline constexpr uint32_t kHeight = 0xA004;
inline constexpr uint32_t kPixelFormat = 0xA008;
inline constexpr uint32_t kPayloadSize = 0xA00C;           // read-only
inline constexpr uint32_t kAcquisitionStart = 0xA010;      // write 1
inline constexpr uint32_t kAcquisitionStop = 0xA014;       // write 1
inline constexpr uint32_t kAcquisitionFrameRate = 0xA018;  // IEEE 754 single, big-endian
inline constexpr uint32_t kSensorWidth = 0xA01C;           // read-only
inline constexpr uint32_t kSensorHeight = 0xA020;          // read-only
inline constexpr uint32_t kOffsetX = 0xA024;
inline constexpr uint32_t kOffsetY = 0xA028;
inline constexpr uint32_t kAcquisitionMode = 0xA02C;  // 0 Continuous, 1 SingleFrame, 2 MultiFrame
inline constexpr uint32_t kAcquisitionFrameCount = 0xA030;
inline constexpr uint32_t kTLParamsLocked = 0xA034;
inline constexpr uint32_t kTriggerSelector = 0xA038;             // 0 FrameStart
inline constexpr uint32_t kTriggerMode = 0xA03C;                 // 0 Off, 1 On (of the selected trigger)
inline constexpr uint32_t kTriggerSource = 0xA040;               // 0 Software
inline constexpr uint32_t kTriggerSoftware = 0xA044;             // write 1: one frame while acquiring in trigger mode
inline constexpr uint32_t kExposureTime = 0xA048;                // microseconds, IEEE 754 single, big-endian
inline constexpr uint32_t kGain = 0xA04C;                        // dB, IEEE 754 single, big-endian
inline constexpr uint32_t kAcquisitionFrameRateEnable = 0xA050;  // 0: as fast as the exposure allows
inline constexpr uint32_t kChunkModeActive = 0xA054;
inline constexpr uint32_t kChunkSelector = 0xA058;        // index into the chunk table (Timestamp, Width, ...)
inline constexpr uint32_t kChunkEnable = 0xA05C;          // of the selected chunk
inline constexpr uint32_t kDescriptionFile = 0x00100000;  // start of the description file in memory
// Serial port.
inline constexpr uint32_t kUartReceiveCount = 0x80000;  // bytes waiting (big-endian); reading it latches them
inline constexpr uint32_t kUartReceiveData = 0x80004;   // the latched bytes, up to kUartReceiveWindow
inline constexpr uint32_t kUartReceiveWindow = 256;
inline constexpr uint32_t kUartTransmit = 0x80104;  // block: little-endian count, bytes, zero padding
inline constexpr uint32_t kUartTransmitWindow = 8192;
}  // namespace reg

}  // namespace vexa::sim
