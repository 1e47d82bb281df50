// A software Intel 8254x adapter for tests and benchmarks: the registers, legacy
// receive and transmit descriptor rings, interrupt causes and address filter the
// engine uses, written from the controller's public manual. Its engine side is a
// HardwareAccess; its wire side takes frames in (as a cable would deliver them)
// and hands transmitted frames to a receiver.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "vexa/zephra/hw_access.h"

namespace vexa::zephra {

struct ModelOptions {
  uint8_t mac[6] = {0x02, 0x5A, 0x50, 0x00, 0x00, 0x01};  // loaded into RAL0/RAH0 at reset
  uint16_t deviceId = 0x100E;
  bool linkUp = true;
};

struct ModelCounters {
  uint64_t received = 0;  // written into the receive ring
  uint64_t filtered = 0;  // not for this adapter (address filter) or receiver off
  uint64_t missed = 0;    // no free receive descriptor (RXO)
  uint64_t oversize = 0;  // longer than the receive buffer or the long-frame limit
  uint64_t transmitted = 0;
  uint64_t dmaFaults = 0;  // a descriptor pointed outside device-visible memory
  uint64_t interrupts = 0;
};

class DeviceModel {
 public:
  using WireReceiver = std::function<void(const uint8_t* frame, uint32_t length)>;
  static std::shared_ptr<DeviceModel> Create(const ModelOptions& options = {});
  virtual ~DeviceModel() = default;

  // The engine side. One access per model; it keeps the model alive.
  virtual std::unique_ptr<HardwareAccess> CreateAccess() = 0;

  // A frame arrives from the wire (no FCS; short frames are padded to 60 bytes as
  // a sender does). True when it was written into the receive ring.
  virtual bool ReceiveFromWire(const uint8_t* frame, uint32_t length) = 0;
  // Frames the adapter transmits, called on the thread that moved the transmit
  // tail, with no lock of the model held.
  virtual void SetWireReceiver(WireReceiver receiver) = 0;
  // Holds transmission (descriptors stay posted, the head does not move) until
  // released, as a link partner sending pause frames would.
  virtual void SetTransmitPaused(bool paused) = 0;
  // Cable in or out: raises a link-status change.
  virtual void SetLink(bool up) = 0;
  virtual ModelCounters Counters() const = 0;
  // Register value as the adapter holds it, without side effects (tests).
  virtual uint32_t Peek(uint32_t offset) const = 0;
};

}  // namespace vexa::zephra
