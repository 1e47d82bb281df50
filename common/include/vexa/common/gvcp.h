// GVCP (control channel, UDP 3956) records: command and acknowledge headers,
// command/acknowledge codes, status codes (wire form and the library's carried
// form), the DISCOVERY_ACK record, message-channel event entries, and builders
// and parsers for every command and acknowledge the system sends or reads.
//
// Every parser takes (pointer, length), checks the length before each read and
// never reads past the end. Builders take (out, capacity) and return the number of
// bytes written, or 0 when the arguments are out of range or the buffer is too small.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexa/common/byteorder.h"
#include "vexa/common/netframe.h"
#include "vexa/common/parse.h"

namespace vexa::common {

inline constexpr uint16_t GVCP_PORT = 3956;
inline constexpr uint8_t GVCP_KEY = 0x42;
inline constexpr size_t GVCP_HEADER_SIZE = 8;

// Header flag bits of a command.
inline constexpr uint8_t GVCP_FLAG_ACK_REQUIRED = 0x01;
inline constexpr uint8_t GVCP_FLAG_BROADCAST_ACK = 0x10;  // discovery: the device may answer by broadcast
inline constexpr uint8_t GVCP_FLAG_DISCOVERY = GVCP_FLAG_ACK_REQUIRED | GVCP_FLAG_BROADCAST_ACK;

// Command and acknowledge codes.
inline constexpr uint16_t GVCP_DISCOVERY_CMD = 0x0002;
inline constexpr uint16_t GVCP_DISCOVERY_ACK = 0x0003;
inline constexpr uint16_t GVCP_FORCEIP_CMD = 0x0004;
inline constexpr uint16_t GVCP_FORCEIP_ACK = 0x0005;
inline constexpr uint16_t GVCP_PACKETRESEND_CMD = 0x0040;
inline constexpr uint16_t GVCP_READREG_CMD = 0x0080;
inline constexpr uint16_t GVCP_READREG_ACK = 0x0081;
inline constexpr uint16_t GVCP_WRITEREG_CMD = 0x0082;
inline constexpr uint16_t GVCP_WRITEREG_ACK = 0x0083;
inline constexpr uint16_t GVCP_READMEM_CMD = 0x0084;
inline constexpr uint16_t GVCP_READMEM_ACK = 0x0085;
inline constexpr uint16_t GVCP_WRITEMEM_CMD = 0x0086;
inline constexpr uint16_t GVCP_WRITEMEM_ACK = 0x0087;
inline constexpr uint16_t GVCP_PENDING_ACK = 0x0089;
inline constexpr uint16_t GVCP_EVENT_CMD = 0x00C0;
inline constexpr uint16_t GVCP_EVENT_ACK = 0x00C1;
inline constexpr uint16_t GVCP_EVENTDATA_CMD = 0x00C2;
inline constexpr uint16_t GVCP_EVENTDATA_ACK = 0x00C3;

// Count limits of one command.
inline constexpr size_t GVCP_MAX_READREG = 135;         // addresses per READREG
inline constexpr size_t GVCP_MAX_WRITEREG = 67;         // pairs per WRITEREG
inline constexpr size_t GVCP_MAX_MEM_BYTES = 528;       // bytes per READMEM / WRITEMEM (132 words)
inline constexpr size_t GVCP_MAX_PACKET = 548;          // largest command or acknowledge: 8 + 135 * 4
inline constexpr size_t GVCP_MAX_MESSAGE_PACKET = 564;  // largest message-channel packet read
inline constexpr size_t GVCP_PACKETRESEND_PAYLOAD = 12;

// GVCP status codes as they appear on the wire (big-endian 16-bit).
inline constexpr uint16_t GEV_STATUS_SUCCESS = 0x0000;
inline constexpr uint16_t GEV_STATUS_PACKET_RESEND = 0x0100;
inline constexpr uint16_t GEV_STATUS_NOT_IMPLEMENTED = 0x8001;
inline constexpr uint16_t GEV_STATUS_INVALID_PARAMETER = 0x8002;
inline constexpr uint16_t GEV_STATUS_INVALID_ADDRESS = 0x8003;
inline constexpr uint16_t GEV_STATUS_WRITE_PROTECT = 0x8004;
inline constexpr uint16_t GEV_STATUS_BAD_ALIGNMENT = 0x8005;
inline constexpr uint16_t GEV_STATUS_ACCESS_DENIED = 0x8006;
inline constexpr uint16_t GEV_STATUS_BUSY = 0x8007;
inline constexpr uint16_t GEV_STATUS_LOCAL_PROBLEM = 0x8008;
inline constexpr uint16_t GEV_STATUS_MSG_MISMATCH = 0x8009;
inline constexpr uint16_t GEV_STATUS_INVALID_PROTOCOL = 0x800A;
inline constexpr uint16_t GEV_STATUS_NO_MSG = 0x800B;
inline constexpr uint16_t GEV_STATUS_PACKET_UNAVAILABLE = 0x800C;
inline constexpr uint16_t GEV_STATUS_DATA_OVERRUN = 0x800D;
inline constexpr uint16_t GEV_STATUS_INVALID_HEADER = 0x800E;
inline constexpr uint16_t GEV_STATUS_WRONG_CONFIG = 0x800F;
inline constexpr uint16_t GEV_STATUS_PACKET_NOT_YET_AVAILABLE = 0x8010;
inline constexpr uint16_t GEV_STATUS_PACKET_AND_PREV_REMOVED_FROM_MEMORY = 0x8011;
inline constexpr uint16_t GEV_STATUS_PACKET_REMOVED_FROM_MEMORY = 0x8012;
inline constexpr uint16_t GEV_STATUS_ERROR = 0x8FFF;

// The library carries a status as the 16-bit number its two wire bytes form when
// read little-endian: 0x800B travels as 0x0B80. These convert between the forms
// (the conversion is its own inverse).
constexpr uint16_t GevStatusToCarried(uint16_t wire) { return ByteSwap16(wire); }
constexpr uint16_t GevStatusFromCarried(uint16_t carried) { return ByteSwap16(carried); }

inline constexpr uint16_t GEV_CARRIED_SUCCESS = 0x0000;
inline constexpr uint16_t GEV_CARRIED_INVALID_PARAMETER = GevStatusToCarried(GEV_STATUS_INVALID_PARAMETER);  // 0x0280
inline constexpr uint16_t GEV_CARRIED_INVALID_ADDRESS = GevStatusToCarried(GEV_STATUS_INVALID_ADDRESS);      // 0x0380
inline constexpr uint16_t GEV_CARRIED_BAD_ALIGNMENT = GevStatusToCarried(GEV_STATUS_BAD_ALIGNMENT);          // 0x0580
inline constexpr uint16_t GEV_CARRIED_ACCESS_DENIED = GevStatusToCarried(GEV_STATUS_ACCESS_DENIED);          // 0x0680
inline constexpr uint16_t GEV_CARRIED_LOCAL_PROBLEM = GevStatusToCarried(GEV_STATUS_LOCAL_PROBLEM);          // 0x0880
inline constexpr uint16_t GEV_CARRIED_MSG_MISMATCH = GevStatusToCarried(GEV_STATUS_MSG_MISMATCH);            // 0x0980
inline constexpr uint16_t GEV_CARRIED_NO_MSG = GevStatusToCarried(GEV_STATUS_NO_MSG);                        // 0x0B80
inline constexpr uint16_t GEV_CARRIED_ERROR = GevStatusToCarried(GEV_STATUS_ERROR);                          // 0xFF8F
static_assert(GEV_CARRIED_NO_MSG == 0x0B80 && GEV_CARRIED_ERROR == 0xFF8F && GEV_CARRIED_INVALID_PARAMETER == 0x0280);

// Name of a wire status ("INVALID_ADDRESS"), or nullptr for an unknown code.
constexpr const char* GevStatusName(uint16_t wire) {
  switch (wire) {
    case GEV_STATUS_SUCCESS:
      return "SUCCESS";
    case GEV_STATUS_PACKET_RESEND:
      return "PACKET_RESEND";
    case GEV_STATUS_NOT_IMPLEMENTED:
      return "NOT_IMPLEMENTED";
    case GEV_STATUS_INVALID_PARAMETER:
      return "INVALID_PARAMETER";
    case GEV_STATUS_INVALID_ADDRESS:
      return "INVALID_ADDRESS";
    case GEV_STATUS_WRITE_PROTECT:
      return "WRITE_PROTECT";
    case GEV_STATUS_BAD_ALIGNMENT:
      return "BAD_ALIGNMENT";
    case GEV_STATUS_ACCESS_DENIED:
      return "ACCESS_DENIED";
    case GEV_STATUS_BUSY:
      return "BUSY";
    case GEV_STATUS_LOCAL_PROBLEM:
      return "LOCAL_PROBLEM";
    case GEV_STATUS_MSG_MISMATCH:
      return "MSG_MISMATCH";
    case GEV_STATUS_INVALID_PROTOCOL:
      return "INVALID_PROTOCOL";
    case GEV_STATUS_NO_MSG:
      return "NO_MSG";
    case GEV_STATUS_PACKET_UNAVAILABLE:
      return "PACKET_UNAVAILABLE";
    case GEV_STATUS_DATA_OVERRUN:
      return "DATA_OVERRUN";
    case GEV_STATUS_INVALID_HEADER:
      return "INVALID_HEADER";
    case GEV_STATUS_WRONG_CONFIG:
      return "WRONG_CONFIG";
    case GEV_STATUS_PACKET_NOT_YET_AVAILABLE:
      return "PACKET_NOT_YET_AVAILABLE";
    case GEV_STATUS_PACKET_AND_PREV_REMOVED_FROM_MEMORY:
      return "PACKET_AND_PREV_REMOVED_FROM_MEMORY";
    case GEV_STATUS_PACKET_REMOVED_FROM_MEMORY:
      return "PACKET_REMOVED_FROM_MEMORY";
    case GEV_STATUS_ERROR:
      return "ERROR";
    default:
      return nullptr;
  }
}

#pragma pack(push, 1)

// Header of every command (host to device, and device events on the message channel).
struct GVCP_CMD_HEADER {
  uint8_t key;       // GVCP_KEY
  uint8_t flag;      // GVCP_FLAG_*
  uint16_t command;  // network order
  uint16_t length;   // network order: payload bytes after the header
  uint16_t req_id;   // network order
};
static_assert(sizeof(GVCP_CMD_HEADER) == 8);
static_assert(offsetof(GVCP_CMD_HEADER, command) == 2 && offsetof(GVCP_CMD_HEADER, length) == 4 &&
              offsetof(GVCP_CMD_HEADER, req_id) == 6);

// Header of every acknowledge.
struct GVCP_ACK_HEADER {
  uint16_t status;  // network order (wire form)
  uint16_t answer;  // network order
  uint16_t length;  // network order
  uint16_t ack_id;  // network order
};
static_assert(sizeof(GVCP_ACK_HEADER) == 8);
static_assert(offsetof(GVCP_ACK_HEADER, answer) == 2 && offsetof(GVCP_ACK_HEADER, length) == 4 &&
              offsetof(GVCP_ACK_HEADER, ack_id) == 6);

// Discovery acknowledge payload, stored whole per answering device. Multi-byte
// fields in network order; texts NUL-padded (read them with FixedText).
struct DISCOVERY_ACK {
  uint16_t spec_version_major;
  uint16_t spec_version_minor;
  uint32_t device_mode;
  uint16_t reserved1;
  uint16_t mac_high;  // MAC bytes 0-1
  uint32_t mac_low;   // MAC bytes 2-5
  uint32_t ip_config_options;
  uint32_t ip_config_current;
  uint8_t reserved2[12];
  uint32_t current_ip;
  uint8_t reserved3[12];
  uint32_t current_subnet_mask;
  uint8_t reserved4[12];
  uint32_t default_gateway;
  char manufacturer_name[32];
  char model_name[32];
  char device_version[32];
  char manufacturer_specific_information[48];
  char serial_number[16];
  char user_defined_name[16];
};
static_assert(sizeof(DISCOVERY_ACK) == 248);
static_assert(offsetof(DISCOVERY_ACK, device_mode) == 4 && offsetof(DISCOVERY_ACK, mac_high) == 10 &&
              offsetof(DISCOVERY_ACK, mac_low) == 12 && offsetof(DISCOVERY_ACK, ip_config_options) == 16 &&
              offsetof(DISCOVERY_ACK, ip_config_current) == 20 && offsetof(DISCOVERY_ACK, current_ip) == 36 &&
              offsetof(DISCOVERY_ACK, current_subnet_mask) == 52 && offsetof(DISCOVERY_ACK, default_gateway) == 68 &&
              offsetof(DISCOVERY_ACK, manufacturer_name) == 72 && offsetof(DISCOVERY_ACK, model_name) == 104 &&
              offsetof(DISCOVERY_ACK, device_version) == 136 &&
              offsetof(DISCOVERY_ACK, manufacturer_specific_information) == 168 &&
              offsetof(DISCOVERY_ACK, serial_number) == 216 && offsetof(DISCOVERY_ACK, user_defined_name) == 232);

// PACKETRESEND_CMD payload.
struct GVCP_PACKETRESEND {
  uint16_t stream_channel;   // network order
  uint16_t block_id;         // network order
  uint32_t first_packet_id;  // network order; 24-bit id in the low bits
  uint32_t last_packet_id;   // network order
};
static_assert(sizeof(GVCP_PACKETRESEND) == GVCP_PACKETRESEND_PAYLOAD);

// One entry of EVENT_CMD (n per packet) or the first 16 bytes of EVENTDATA_CMD.
struct GVCP_EVENT_ENTRY {
  uint16_t reserved;
  uint16_t event_id;        // network order
  uint16_t stream_channel;  // network order
  uint16_t block_id;        // network order
  uint32_t timestamp_high;  // network order
  uint32_t timestamp_low;   // network order
};
static_assert(sizeof(GVCP_EVENT_ENTRY) == 16);
static_assert(offsetof(GVCP_EVENT_ENTRY, event_id) == 2 && offsetof(GVCP_EVENT_ENTRY, timestamp_high) == 8);

#pragma pack(pop)

// Device MAC of a discovery answer (its bytes 10 to 15).
inline _MAC_ADDR_TAG DiscoveryAckMac(const DISCOVERY_ACK& d) {
  _MAC_ADDR_TAG m;
  std::memcpy(m.addr, reinterpret_cast<const uint8_t*>(&d) + offsetof(DISCOVERY_ACK, mac_high), 6);
  return m;
}

// ---- Parsed views (host-order numbers, pointers into the caller's bytes) ----

struct GvcpCommandView {
  uint8_t flag{};
  uint16_t command{};
  uint16_t length{};  // length field
  uint16_t req_id{};
  const uint8_t* payload = nullptr;
  size_t payload_len{};  // == length (extra datagram bytes beyond it are ignored)
};

struct GvcpAckView {
  uint16_t status{};  // wire form
  uint16_t answer{};
  uint16_t length{};  // length field
  uint16_t ack_id{};
  const uint8_t* payload = nullptr;
  size_t payload_len{};  // == length
};

// A command: key 0x42 and a length field the datagram can hold.
inline ParseStatus ParseGvcpCommand(const uint8_t* p, size_t n, GvcpCommandView* v) {
  if (p == nullptr || n < GVCP_HEADER_SIZE) return ParseStatus::kTruncated;
  if (p[0] != GVCP_KEY) return ParseStatus::kBadKey;
  uint16_t len = LoadBE16(p + 4);
  if (len > n - GVCP_HEADER_SIZE) return ParseStatus::kTruncated;
  v->flag = p[1];
  v->command = LoadBE16(p + 2);
  v->length = len;
  v->req_id = LoadBE16(p + 6);
  v->payload = p + GVCP_HEADER_SIZE;
  v->payload_len = len;
  return ParseStatus::kOk;
}

// An acknowledge: a length field the datagram can hold.
inline ParseStatus ParseGvcpAck(const uint8_t* p, size_t n, GvcpAckView* v) {
  if (p == nullptr || n < GVCP_HEADER_SIZE) return ParseStatus::kTruncated;
  uint16_t len = LoadBE16(p + 4);
  if (len > n - GVCP_HEADER_SIZE) return ParseStatus::kTruncated;
  v->status = LoadBE16(p);
  v->answer = LoadBE16(p + 2);
  v->length = len;
  v->ack_id = LoadBE16(p + 6);
  v->payload = p + GVCP_HEADER_SIZE;
  v->payload_len = len;
  return ParseStatus::kOk;
}

// ---- Command builders (host side) ----

// Header plus payload copy. Returns 8 + payload_len, or 0.
inline size_t BuildGvcpCommand(uint8_t* out, size_t cap, uint8_t flag, uint16_t command, uint16_t req_id,
                               const uint8_t* payload, size_t payload_len) {
  if (payload_len > 0xFFFF || cap < GVCP_HEADER_SIZE + payload_len) return 0;
  out[0] = GVCP_KEY;
  out[1] = flag;
  StoreBE16(out + 2, command);
  StoreBE16(out + 4, static_cast<uint16_t>(payload_len));
  StoreBE16(out + 6, req_id);
  if (payload_len) std::memmove(out + GVCP_HEADER_SIZE, payload, payload_len);
  return GVCP_HEADER_SIZE + payload_len;
}

inline size_t BuildDiscoveryCmd(uint8_t* out, size_t cap, uint16_t req_id, uint8_t flag = GVCP_FLAG_DISCOVERY) {
  return BuildGvcpCommand(out, cap, flag, GVCP_DISCOVERY_CMD, req_id, nullptr, 0);
}

// addresses in host order, count 1..135; alignment is not checked here (the
// library decides what to do with a bad address before it builds anything).
inline size_t BuildReadRegCmd(uint8_t* out, size_t cap, uint16_t req_id, const uint32_t* addresses, size_t count,
                              uint8_t flag = GVCP_FLAG_ACK_REQUIRED) {
  if (count == 0 || count > GVCP_MAX_READREG || cap < GVCP_HEADER_SIZE + 4 * count) return 0;
  for (size_t i = 0; i < count; ++i) StoreBE32(out + GVCP_HEADER_SIZE + 4 * i, addresses[i]);
  return BuildGvcpCommand(out, cap, flag, GVCP_READREG_CMD, req_id, out + GVCP_HEADER_SIZE, 4 * count);
}

// addresses and values in host order, count 1..67.
inline size_t BuildWriteRegCmd(uint8_t* out, size_t cap, uint16_t req_id, const uint32_t* addresses,
                               const uint32_t* values, size_t count, uint8_t flag = GVCP_FLAG_ACK_REQUIRED) {
  if (count == 0 || count > GVCP_MAX_WRITEREG || cap < GVCP_HEADER_SIZE + 8 * count) return 0;
  for (size_t i = 0; i < count; ++i) {
    StoreBE32(out + GVCP_HEADER_SIZE + 8 * i, addresses[i]);
    StoreBE32(out + GVCP_HEADER_SIZE + 8 * i + 4, values[i]);
  }
  return BuildGvcpCommand(out, cap, flag, GVCP_WRITEREG_CMD, req_id, out + GVCP_HEADER_SIZE, 8 * count);
}

// byte_count a multiple of 4 in 4..528.
inline size_t BuildReadMemCmd(uint8_t* out, size_t cap, uint16_t req_id, uint32_t address, size_t byte_count) {
  if (byte_count == 0 || byte_count > GVCP_MAX_MEM_BYTES || byte_count % 4 || cap < GVCP_HEADER_SIZE + 8) return 0;
  uint8_t payload[8];
  StoreBE32(payload, address);
  StoreBE16(payload + 4, 0);
  StoreBE16(payload + 6, static_cast<uint16_t>(byte_count));
  return BuildGvcpCommand(out, cap, GVCP_FLAG_ACK_REQUIRED, GVCP_READMEM_CMD, req_id, payload, sizeof payload);
}

// data_len a multiple of 4 in 4..528; data sent as given.
inline size_t BuildWriteMemCmd(uint8_t* out, size_t cap, uint16_t req_id, uint32_t address, const uint8_t* data,
                               size_t data_len) {
  if (data_len == 0 || data_len > GVCP_MAX_MEM_BYTES || data_len % 4 || cap < GVCP_HEADER_SIZE + 4 + data_len) return 0;
  std::memmove(out + GVCP_HEADER_SIZE + 4, data, data_len);
  StoreBE32(out + GVCP_HEADER_SIZE, address);
  return BuildGvcpCommand(out, cap, GVCP_FLAG_ACK_REQUIRED, GVCP_WRITEMEM_CMD, req_id, out + GVCP_HEADER_SIZE,
                          4 + data_len);
}

// PACKETRESEND_CMD (flag 0x00, no acknowledge). Packet ids are 24-bit.
inline size_t BuildPacketResendCmd(uint8_t* out, size_t cap, uint16_t req_id, uint16_t stream_channel,
                                   uint16_t block_id, uint32_t first_packet_id, uint32_t last_packet_id) {
  uint8_t payload[GVCP_PACKETRESEND_PAYLOAD];
  StoreBE16(payload, stream_channel);
  StoreBE16(payload + 2, block_id);
  StoreBE32(payload + 4, first_packet_id & 0xFFFFFFu);
  StoreBE32(payload + 8, last_packet_id & 0xFFFFFFu);
  return BuildGvcpCommand(out, cap, 0x00, GVCP_PACKETRESEND_CMD, req_id, payload, sizeof payload);
}

// ---- Acknowledge builders (device side) ----

inline size_t BuildGvcpAck(uint8_t* out, size_t cap, uint16_t status, uint16_t answer, uint16_t ack_id,
                           const uint8_t* payload, size_t payload_len) {
  if (payload_len > 0xFFFF || cap < GVCP_HEADER_SIZE + payload_len) return 0;
  StoreBE16(out, status);
  StoreBE16(out + 2, answer);
  StoreBE16(out + 4, static_cast<uint16_t>(payload_len));
  StoreBE16(out + 6, ack_id);
  if (payload_len) std::memmove(out + GVCP_HEADER_SIZE, payload, payload_len);
  return GVCP_HEADER_SIZE + payload_len;
}

inline size_t BuildDiscoveryAck(uint8_t* out, size_t cap, uint16_t ack_id, const DISCOVERY_ACK& d) {
  return BuildGvcpAck(out, cap, GEV_STATUS_SUCCESS, GVCP_DISCOVERY_ACK, ack_id, reinterpret_cast<const uint8_t*>(&d),
                      sizeof d);
}

// WRITEREG_ACK / WRITEMEM_ACK payload: reserved (16) and index (16).
inline size_t BuildIndexAck(uint8_t* out, size_t cap, uint16_t status, uint16_t answer, uint16_t ack_id,
                            uint16_t index) {
  uint8_t payload[4] = {0, 0, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
  return BuildGvcpAck(out, cap, status, answer, ack_id, payload, sizeof payload);
}

// ---- Command payload parsers (device side) ----

// READREG: n = length / 4 addresses, 1..135. addresses receives host-order values
// (room for GVCP_MAX_READREG).
inline ParseStatus ParseReadRegCmd(const GvcpCommandView& c, uint32_t* addresses, size_t* count) {
  if (c.command != GVCP_READREG_CMD) return ParseStatus::kBadCode;
  if (c.payload_len % 4) return ParseStatus::kBadLength;
  size_t n = c.payload_len / 4;
  if (n == 0 || n > GVCP_MAX_READREG) return ParseStatus::kBadValue;
  for (size_t i = 0; i < n; ++i) addresses[i] = LoadBE32(c.payload + 4 * i);
  *count = n;
  return ParseStatus::kOk;
}

// WRITEREG: n = length / 8 pairs, 1..67 (room for GVCP_MAX_WRITEREG each).
inline ParseStatus ParseWriteRegCmd(const GvcpCommandView& c, uint32_t* addresses, uint32_t* values, size_t* count) {
  if (c.command != GVCP_WRITEREG_CMD) return ParseStatus::kBadCode;
  if (c.payload_len % 8) return ParseStatus::kBadLength;
  size_t n = c.payload_len / 8;
  if (n == 0 || n > GVCP_MAX_WRITEREG) return ParseStatus::kBadValue;
  for (size_t i = 0; i < n; ++i) {
    addresses[i] = LoadBE32(c.payload + 8 * i);
    values[i] = LoadBE32(c.payload + 8 * i + 4);
  }
  *count = n;
  return ParseStatus::kOk;
}

struct ReadMemRequest {
  uint32_t address{};
  uint16_t byte_count{};
};
// READMEM: payload of exactly 8 bytes. The count's range and alignment are the
// device's to judge (it answers with a status), so they are only reported here.
inline ParseStatus ParseReadMemCmd(const GvcpCommandView& c, ReadMemRequest* r) {
  if (c.command != GVCP_READMEM_CMD) return ParseStatus::kBadCode;
  if (c.payload_len != 8) return ParseStatus::kBadLength;
  r->address = LoadBE32(c.payload);
  r->byte_count = LoadBE16(c.payload + 6);
  return ParseStatus::kOk;
}

struct WriteMemRequest {
  uint32_t address{};
  const uint8_t* data = nullptr;
  size_t data_len{};
};
// WRITEMEM: address and at least one data byte.
inline ParseStatus ParseWriteMemCmd(const GvcpCommandView& c, WriteMemRequest* r) {
  if (c.command != GVCP_WRITEMEM_CMD) return ParseStatus::kBadCode;
  if (c.payload_len < 5) return ParseStatus::kBadLength;
  r->address = LoadBE32(c.payload);
  r->data = c.payload + 4;
  r->data_len = c.payload_len - 4;
  return ParseStatus::kOk;
}

struct PacketResendRequest {
  uint16_t stream_channel{};
  uint16_t block_id{};
  uint32_t first_packet_id{};  // 24-bit
  uint32_t last_packet_id{};   // 24-bit
};
inline ParseStatus ParsePacketResendCmd(const GvcpCommandView& c, PacketResendRequest* r) {
  if (c.command != GVCP_PACKETRESEND_CMD) return ParseStatus::kBadCode;
  if (c.payload_len != GVCP_PACKETRESEND_PAYLOAD) return ParseStatus::kBadLength;
  r->stream_channel = LoadBE16(c.payload);
  r->block_id = LoadBE16(c.payload + 2);
  r->first_packet_id = LoadBE32(c.payload + 4) & 0xFFFFFFu;
  r->last_packet_id = LoadBE32(c.payload + 8) & 0xFFFFFFu;
  return ParseStatus::kOk;
}

// ---- Acknowledge payload parsers (host side): shape only; the transaction rules
// (which statuses are accepted, retries) belong to the caller ----

// DISCOVERY_ACK: answer 0x0003 and at least 248 payload bytes; copies the record.
inline ParseStatus ParseDiscoveryAck(const GvcpAckView& a, DISCOVERY_ACK* d) {
  if (a.answer != GVCP_DISCOVERY_ACK) return ParseStatus::kBadCode;
  if (a.payload_len < sizeof(DISCOVERY_ACK)) return ParseStatus::kTruncated;
  std::memcpy(d, a.payload, sizeof(DISCOVERY_ACK));
  return ParseStatus::kOk;
}

// READREG_ACK values (host order) for a request of `requested` registers: length a
// multiple of 4, 1..requested words.
inline ParseStatus ParseReadRegAck(const GvcpAckView& a, size_t requested, uint32_t* values, size_t* count) {
  if (a.answer != GVCP_READREG_ACK) return ParseStatus::kBadCode;
  if (a.payload_len % 4) return ParseStatus::kBadLength;
  size_t n = a.payload_len / 4;
  if (n == 0 || n > requested) return ParseStatus::kBadLength;
  for (size_t i = 0; i < n; ++i) values[i] = LoadBE32(a.payload + 4 * i);
  *count = n;
  return ParseStatus::kOk;
}

// WRITEREG_ACK / WRITEMEM_ACK: 4 payload bytes read as one big-endian 32-bit value
// (reserved 16 + index 16).
inline ParseStatus ParseIndexAck(const GvcpAckView& a, uint16_t expected_answer, uint32_t* index) {
  if (a.answer != expected_answer) return ParseStatus::kBadCode;
  if (a.payload_len < 4) return ParseStatus::kTruncated;
  if (a.payload_len != 4) return ParseStatus::kBadLength;
  *index = LoadBE32(a.payload);
  return ParseStatus::kOk;
}

struct ReadMemAckView {
  uint32_t address{};  // echoed
  const uint8_t* data = nullptr;
  size_t data_len{};
};
// READMEM_ACK: echoed address and data; length a multiple of 4 and at least 4.
inline ParseStatus ParseReadMemAck(const GvcpAckView& a, ReadMemAckView* r) {
  if (a.answer != GVCP_READMEM_ACK) return ParseStatus::kBadCode;
  if (a.payload_len < 4) return ParseStatus::kTruncated;
  if (a.payload_len % 4) return ParseStatus::kBadLength;
  r->address = LoadBE32(a.payload);
  r->data = a.payload + 4;
  r->data_len = a.payload_len - 4;
  return ParseStatus::kOk;
}

// ---- Message channel (events from the device) ----

inline constexpr size_t GVCP_EVENT_MIN_PACKET = 24;  // header + one entry
inline constexpr size_t GVCP_MAX_EVENTS_PER_PACKET = (GVCP_MAX_MESSAGE_PACKET - GVCP_HEADER_SIZE) / 16;  // 34

struct EventEntry {
  uint16_t event_id{};
  uint16_t stream_channel{};
  uint16_t block_id{};
  uint32_t timestamp_high{};  // host order
  uint32_t timestamp_low{};   // host order
};

struct EventPacketView {
  uint16_t command{};  // GVCP_EVENT_CMD or GVCP_EVENTDATA_CMD
  uint8_t flag{};
  uint16_t req_id{};
  size_t count{};                    // EVENT_CMD: (n - 8) / 16 entries; EVENTDATA_CMD: 1
  const uint8_t* entries = nullptr;  // count * 16 bytes, read each with EventEntryAt
  const uint8_t* data = nullptr;     // EVENTDATA_CMD: bytes from offset 24; else nullptr
  size_t data_len{};
};

// A message-channel datagram of n bytes. The datagram length, not the length field,
// decides how many entries there are; under 24 bytes it is not an event.
inline ParseStatus ParseEventPacket(const uint8_t* p, size_t n, EventPacketView* v) {
  if (p == nullptr || n < GVCP_EVENT_MIN_PACKET) return ParseStatus::kTruncated;
  if (p[0] != GVCP_KEY) return ParseStatus::kBadKey;
  uint16_t cmd = LoadBE16(p + 2);
  if (cmd != GVCP_EVENT_CMD && cmd != GVCP_EVENTDATA_CMD) return ParseStatus::kBadCode;
  v->command = cmd;
  v->flag = p[1];
  v->req_id = LoadBE16(p + 6);
  v->entries = p + GVCP_HEADER_SIZE;
  if (cmd == GVCP_EVENT_CMD) {
    v->count = (n - GVCP_HEADER_SIZE) / 16;
    v->data = nullptr;
    v->data_len = 0;
  } else {
    v->count = 1;
    v->data = p + GVCP_EVENT_MIN_PACKET;
    v->data_len = n - GVCP_EVENT_MIN_PACKET;
  }
  return ParseStatus::kOk;
}

// Entry k (< count) of a parsed event packet.
inline EventEntry EventEntryAt(const EventPacketView& v, size_t k) {
  const uint8_t* e = v.entries + 16 * k;
  return EventEntry{LoadBE16(e + 2), LoadBE16(e + 4), LoadBE16(e + 6), LoadBE32(e + 8), LoadBE32(e + 12)};
}

// Writes one 16-byte event entry.
inline void StoreEventEntry(uint8_t* e, const EventEntry& entry) {
  StoreBE16(e, 0);
  StoreBE16(e + 2, entry.event_id);
  StoreBE16(e + 4, entry.stream_channel);
  StoreBE16(e + 6, entry.block_id);
  StoreBE32(e + 8, entry.timestamp_high);
  StoreBE32(e + 12, entry.timestamp_low);
}

// EVENT_CMD with `count` entries (1..34) or EVENTDATA_CMD with one entry and data.
inline size_t BuildEventCmd(uint8_t* out, size_t cap, uint16_t req_id, const EventEntry* entries, size_t count,
                            uint8_t flag = GVCP_FLAG_ACK_REQUIRED) {
  if (count == 0 || count > GVCP_MAX_EVENTS_PER_PACKET || cap < GVCP_HEADER_SIZE + 16 * count) return 0;
  for (size_t k = 0; k < count; ++k) StoreEventEntry(out + GVCP_HEADER_SIZE + 16 * k, entries[k]);
  return BuildGvcpCommand(out, cap, flag, GVCP_EVENT_CMD, req_id, out + GVCP_HEADER_SIZE, 16 * count);
}
inline size_t BuildEventDataCmd(uint8_t* out, size_t cap, uint16_t req_id, const EventEntry& entry, const uint8_t* data,
                                size_t data_len, uint8_t flag = GVCP_FLAG_ACK_REQUIRED) {
  if (GVCP_EVENT_MIN_PACKET + data_len > GVCP_MAX_MESSAGE_PACKET || cap < GVCP_EVENT_MIN_PACKET + data_len) return 0;
  if (data_len) std::memmove(out + GVCP_EVENT_MIN_PACKET, data, data_len);
  uint8_t* e = out + GVCP_HEADER_SIZE;
  StoreEventEntry(e, entry);
  return BuildGvcpCommand(out, cap, flag, GVCP_EVENTDATA_CMD, req_id, e, 16 + data_len);
}

// EVENT_ACK / EVENTDATA_ACK: 8 bytes, length 0, ack_id = the event's req_id.
inline size_t BuildEventAck(uint8_t* out, size_t cap, uint16_t status, bool with_data, uint16_t ack_id) {
  return BuildGvcpAck(out, cap, status, with_data ? GVCP_EVENTDATA_ACK : GVCP_EVENT_ACK, ack_id, nullptr, 0);
}

}  // namespace vexa::common
