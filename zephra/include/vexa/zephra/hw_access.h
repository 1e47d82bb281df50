// The hardware-access interface: what the dedicated-NIC engine needs of the bus
// to drive one Intel 8254x adapter, and nothing more. The engine programs the
// adapter (reset, rings, interrupt causes) itself; a backend only gives it
//   - the adapter's first memory region as a window of 32-bit registers,
//   - device-visible memory (descriptor rings, frame buffers) with bus addresses,
//   - its interrupt, delivered to one routine, and re-armed after it,
//   - short waits (the 10 us after a reset).
// Deferred calls are not the backend's: the interrupt routine queues the engine's
// own deferred calls (platform KDpc) on the engine's kernel queue.
//
// Backends: a software device model of the controller (zephra/src/hw_model*.cpp,
// tests and benchmarks), uio_pci_generic (hw_uio*) and vfio-pci (hw_vfio*) for a
// real or emulated adapter. Each backend declares its factory in a header of its
// own next to this one (hw_model.h, hw_uio.h, hw_vfio.h).
//
// Rules every backend keeps:
//   - Read32/Write32 take a byte offset into the register window. An offset that is
//     not 4-aligned or lies outside WindowSize() is ignored (a read gives
//     0xFFFFFFFF, as a read of an absent PCI device does), never a fault.
//   - Bus mastering is enabled before the backend is handed to the engine; the
//     engine never touches PCI configuration space.
//   - AllocateDma gives zeroed memory whose whole range the device can reach at
//     bus addresses [bus, bus + size), 4096-byte aligned, below 4 GiB unless the
//     backend says otherwise (Dma64()). The CPU address stays valid until FreeDma.
//     Blocks still allocated when the backend is destroyed are released with it.
//   - ConnectInterrupt installs the interrupt routine. The backend calls it once per
//     interrupt the adapter raises (from a thread of its own, or, for the model,
//     from the thread whose action raised it), never twice at once, and with no
//     lock of its own held that a register access would take. The routine returns
//     true when the adapter claimed the interrupt (its cause register was not 0).
//     The backend re-arms the interrupt after the routine returns.
//     DisconnectInterrupt returns only when no call of the routine runs any more.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vexa::zephra {

// One block of device-visible memory.
struct DmaBlock {
  uint8_t* cpu = nullptr;  // where the engine reads and writes it
  uint64_t bus = 0;        // where the adapter reads and writes it
  size_t size = 0;
  uintptr_t cookie = 0;  // the backend's own
  explicit operator bool() const { return cpu != nullptr; }
};

// The interrupt routine: reads the cause register and queues deferred calls.
using InterruptRoutine = std::function<bool()>;

class HardwareAccess {
 public:
  virtual ~HardwareAccess();

  // "model", "uio", "vfio".
  virtual const char* Kind() const = 0;
  // Where the adapter sits, for messages ("0000:00:03.0", "model 0").
  virtual std::string Location() const = 0;
  // PCI vendor and device ids (0x8086, 0x100E, ...).
  virtual uint16_t VendorId() const = 0;
  virtual uint16_t DeviceId() const = 0;

  // The register window (the adapter's first memory region).
  virtual uint32_t WindowSize() const = 0;
  virtual uint32_t Read32(uint32_t offset) = 0;
  virtual void Write32(uint32_t offset, uint32_t value) = 0;

  // Device-visible memory. False with a reason when none is left.
  virtual bool AllocateDma(size_t size, DmaBlock* block, std::string* error) = 0;
  virtual void FreeDma(DmaBlock* block) = 0;
  // True when bus addresses may lie above 4 GiB (the engine then writes the high halves).
  virtual bool Dma64() const { return false; }

  virtual bool ConnectInterrupt(InterruptRoutine routine, std::string* error) = 0;
  virtual void DisconnectInterrupt() = 0;

  // Waits at least `us` microseconds (the model returns at once: its reset is immediate).
  virtual void DelayMicroseconds(uint32_t us);
};

// PCI ids of the adapters the engine drives (vendor 0x8086).
inline constexpr uint16_t kIntelVendorId = 0x8086;
inline constexpr uint16_t kSupportedDeviceIds[] = {0x100E, 0x107C, 0x109A, 0x10B9, 0x1079};
inline bool IsSupportedAdapter(uint16_t vendor, uint16_t device) {
  if (vendor != kIntelVendorId) return false;
  for (uint16_t id : kSupportedDeviceIds)
    if (id == device) return true;
  return false;
}

}  // namespace vexa::zephra
