// Records exchanged with a device's message channel: opening it, waiting for one
// event, the decoded event, and the acknowledge to send. Packed, host order
// unless a field says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct _QR_OPEN_MESSAGE_CHANNEL {
  uint16_t hostPort;       // host order; 0xFFFF: a free port chosen for this device
  uint32_t destinationIp;  // network order; 0xFFFFFFFF: the adapter's own address
  uint32_t timeout;        // MCTT, network order; 0xFFFFFFFF: unchanged
  uint32_t retries;        // MCRC, network order; 0xFFFFFFFF: unchanged
};
static_assert(sizeof(_QR_OPEN_MESSAGE_CHANNEL) == 14);

struct _QR_GET_EVENT {
  uint32_t timeoutMs;  // 0xFFFFFFFF waits without limit
};

// One event of an EVENT_CMD packet.
struct _QR_EVENT_ITEM {
  uint16_t eventId;
  uint16_t channel;
  uint16_t blockId;
  uint32_t timestampHigh;  // as on the wire
  uint32_t timestampLow;   // as on the wire
};
static_assert(sizeof(_QR_EVENT_ITEM) == 14);

struct _QR_EVENT {
  uint8_t kind;    // 0: event (EVENT_CMD), 1: event with data (EVENTDATA_CMD)
  uint16_t reqId;  // as on the wire, echoed in the acknowledge
  union {
    struct {
      uint8_t count;
      _QR_EVENT_ITEM items[34];
    } events;
    struct {
      _QR_EVENT_ITEM item;
      uint16_t dataLength;
      uint8_t data[540];
    } withData;
  };
};
static_assert(sizeof(_QR_EVENT) == 559);
static_assert(offsetof(_QR_EVENT, withData) == 3);

struct _QR_SEND_EVENT_ACK {
  uint8_t kind;  // 0 acknowledges an event, anything else an event with data
  uint16_t reqId;
  uint16_t status;  // as it is to appear on the wire
};
static_assert(sizeof(_QR_SEND_EVENT_ACK) == 5);

// The custom query record that drives a device's message channel.
struct _QR_CUSTOM_QUERY {
  uint32_t command;  // 0x1000 open, 0x1001 close, 0x1002 get one event, 0x1003 acknowledge
  uint8_t parameters[14];
};
static_assert(sizeof(_QR_CUSTOM_QUERY) == 18);
#pragma pack(pop)

enum : uint32_t {
  QR_QUERY_OPEN_MESSAGE_CHANNEL = 0x1000,
  QR_QUERY_CLOSE_MESSAGE_CHANNEL = 0x1001,
  QR_QUERY_GET_EVENT = 0x1002,
  QR_QUERY_SEND_EVENT_ACK = 0x1003,
};
