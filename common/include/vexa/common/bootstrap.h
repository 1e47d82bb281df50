// Device bootstrap registers of a GigE Vision camera: addresses in the GVCP
// register space and the bit fields of the registers the system reads and writes.
// Register values travel as 32-bit big-endian words.
#pragma once
#include <cstdint>

namespace vexa::common {

// ---- Device identity and network configuration ----
inline constexpr uint32_t GEV_REG_VERSION = 0x0000;  // major (high 16) / minor (low 16)
inline constexpr uint32_t GEV_REG_DEVICE_MODE = 0x0004;
inline constexpr uint32_t GEV_REG_MAC_HIGH = 0x0008;           // MAC bytes 0-1 in the low 16 bits
inline constexpr uint32_t GEV_REG_MAC_LOW = 0x000C;            // MAC bytes 2-5
inline constexpr uint32_t GEV_REG_IP_CONFIG_OPTIONS = 0x0010;  // supported IP configuration
inline constexpr uint32_t GEV_REG_IP_CONFIG_CURRENT = 0x0014;  // current IP configuration procedure
inline constexpr uint32_t GEV_REG_CURRENT_IP = 0x0024;
inline constexpr uint32_t GEV_REG_CURRENT_SUBNET_MASK = 0x0034;
inline constexpr uint32_t GEV_REG_CURRENT_GATEWAY = 0x0044;
inline constexpr uint32_t GEV_REG_MANUFACTURER_NAME = 0x0048;  // 32 bytes
inline constexpr uint32_t GEV_REG_MODEL_NAME = 0x0068;         // 32 bytes
inline constexpr uint32_t GEV_REG_DEVICE_VERSION = 0x0088;     // 32 bytes
inline constexpr uint32_t GEV_REG_MANUFACTURER_INFO = 0x00A8;  // 48 bytes
inline constexpr uint32_t GEV_REG_SERIAL_NUMBER = 0x00D8;      // 16 bytes
inline constexpr uint32_t GEV_REG_USER_DEFINED_NAME = 0x00E8;  // 16 bytes
inline constexpr uint32_t GEV_REG_FIRST_URL = 0x0200;          // 512 bytes
inline constexpr uint32_t GEV_REG_SECOND_URL = 0x0400;         // 512 bytes
inline constexpr uint32_t GEV_REG_NUM_NETWORK_INTERFACES = 0x0600;
inline constexpr uint32_t GEV_REG_PERSISTENT_IP = 0x064C;
inline constexpr uint32_t GEV_REG_PERSISTENT_SUBNET_MASK = 0x065C;
inline constexpr uint32_t GEV_REG_PERSISTENT_GATEWAY = 0x066C;
inline constexpr uint32_t GEV_REG_LINK_SPEED = 0x0670;  // Mbit/s

inline constexpr uint32_t GEV_STRING_SIZE_NAME = 32;
inline constexpr uint32_t GEV_STRING_SIZE_INFO = 48;
inline constexpr uint32_t GEV_STRING_SIZE_SERIAL = 16;
inline constexpr uint32_t GEV_URL_SIZE = 512;

// ---- Capabilities and control channel ----
inline constexpr uint32_t GEV_REG_NUM_MESSAGE_CHANNELS = 0x0900;
inline constexpr uint32_t GEV_REG_NUM_STREAM_CHANNELS = 0x0904;
inline constexpr uint32_t GEV_REG_GVCP_CAPABILITY = 0x0934;
inline constexpr uint32_t GEV_REG_HEARTBEAT_TIMEOUT = 0x0938;  // milliseconds
inline constexpr uint32_t GEV_REG_TIMESTAMP_TICK_FREQ_HIGH = 0x093C;
inline constexpr uint32_t GEV_REG_TIMESTAMP_TICK_FREQ_LOW = 0x0940;
inline constexpr uint32_t GEV_REG_TIMESTAMP_CONTROL = 0x0944;     // write 1 = reset, 2 = latch
inline constexpr uint32_t GEV_REG_TIMESTAMP_VALUE_HIGH = 0x0948;  // latched value
inline constexpr uint32_t GEV_REG_TIMESTAMP_VALUE_LOW = 0x094C;
inline constexpr uint32_t GEV_REG_GVCP_CONFIGURATION = 0x0954;
inline constexpr uint32_t GEV_REG_CCP = 0x0A00;  // control channel privilege

// CCP bits (as a host-order register value).
inline constexpr uint32_t GEV_CCP_EXCLUSIVE_ACCESS = 0x00000001;
inline constexpr uint32_t GEV_CCP_CONTROL_ACCESS = 0x00000002;
inline constexpr uint32_t GEV_CCP_SWITCHOVER_ENABLE = 0x00000004;
// GVCP configuration bit: heartbeat disabled.
inline constexpr uint32_t GEV_GVCP_CONFIG_HEARTBEAT_DISABLE = 0x00000001;
inline constexpr uint32_t GEV_TIMESTAMP_CONTROL_RESET = 0x00000001;
inline constexpr uint32_t GEV_TIMESTAMP_CONTROL_LATCH = 0x00000002;

// ---- Message channel ----
inline constexpr uint32_t GEV_REG_MCP = 0x0B00;   // host port in the low 16 bits; 0 closes the channel
inline constexpr uint32_t GEV_REG_MCDA = 0x0B10;  // host IP
inline constexpr uint32_t GEV_REG_MCTT = 0x0B14;  // transmission time-out, ms
inline constexpr uint32_t GEV_REG_MCRC = 0x0B18;  // retry count

// ---- Stream channels: register = base + GEV_STREAM_CHANNEL_STRIDE * n ----
inline constexpr uint32_t GEV_STREAM_CHANNEL_STRIDE = 0x40;
inline constexpr uint32_t GEV_REG_SCP0 = 0x0D00;   // stream channel port
inline constexpr uint32_t GEV_REG_SCPS0 = 0x0D04;  // packet size and flags
inline constexpr uint32_t GEV_REG_SCPD0 = 0x0D08;  // inter-packet delay
inline constexpr uint32_t GEV_REG_SCDA0 = 0x0D18;  // destination address

constexpr uint32_t GevRegScp(uint32_t n) { return GEV_REG_SCP0 + GEV_STREAM_CHANNEL_STRIDE * n; }
constexpr uint32_t GevRegScps(uint32_t n) { return GEV_REG_SCPS0 + GEV_STREAM_CHANNEL_STRIDE * n; }
constexpr uint32_t GevRegScpd(uint32_t n) { return GEV_REG_SCPD0 + GEV_STREAM_CHANNEL_STRIDE * n; }
constexpr uint32_t GevRegScda(uint32_t n) { return GEV_REG_SCDA0 + GEV_STREAM_CHANNEL_STRIDE * n; }

// SCP: host port in the low 16 bits (0 stops the channel); bit 31 = receiver (read-only).
inline constexpr uint32_t GEV_SCP_HOST_PORT_MASK = 0x0000FFFF;
inline constexpr uint32_t GEV_SCP_DIRECTION = 0x80000000;
// SCPS: packet size (IP datagram bytes) in the low 16 bits, flags on top.
inline constexpr uint32_t GEV_SCPS_PACKET_SIZE_MASK = 0x0000FFFF;
inline constexpr uint32_t GEV_SCPS_FIRE_TEST_PACKET = 0x80000000;
inline constexpr uint32_t GEV_SCPS_DO_NOT_FRAGMENT = 0x40000000;
inline constexpr uint32_t GEV_SCPS_BIG_ENDIAN = 0x20000000;

// Start of the manufacturer-specific register space.
inline constexpr uint32_t GEV_REG_MANUFACTURER_SPACE = 0xA000;

// True for an IPv4 multicast address given in host order (224.0.0.0 - 239.255.255.255).
constexpr bool IsMulticastIpHostOrder(uint32_t ip) { return (ip & 0xF0000000u) == 0xE0000000u; }

}  // namespace vexa::common
