// The dedicated-NIC engine: takes one Intel 8254x adapter (through a
// HardwareAccess backend), runs its receive and transmit rings, assembles image
// streams with the filter engine's image rules, offers UDP sockets for control
// traffic and drops every frame that is not IPv4 UDP. Each adapter is the device
// "\\.\Zephra0".."\\.\Zephra9", driven by the records of zephra_records.h.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vexa/common/zephra_records.h"
#include "vexa/platform/deviceio.h"
#include "vexa/zephra/hw_access.h"

namespace vexa::zephra {

// Settings-store key (local machine) holding the engine's LogMask value.
inline constexpr const char* kServiceKey = "System\\CurrentControlSet\\Services\\Zephra";

// LogMask classes (as the filter engine's).
inline constexpr uint32_t kLogFailures = 0x1;
inline constexpr uint32_t kLogInfo = 0x4;
inline constexpr uint32_t kLogEntryExit = 0x8;

// Receive and transmit buffers: one frame of any size (jumbo included) per descriptor.
inline constexpr uint32_t kFrameBufferSize = 16384;
// Datagrams kept for a socket nobody reads; the newest are dropped past this.
inline constexpr uint32_t kMaxQueuedDatagrams = 1024;

struct AdapterOptions {
  // Deferred calls and image timers; null = the system queue. Tests pass a manual one.
  platform::KernelQueue* queue = nullptr;
  std::string serviceKey = kServiceKey;
};

class Adapter;

// Starts the engine on an adapter ("plug and play start"): the device gets the
// lowest free number 0..9. Null with a reason when the adapter is not a supported
// one, all ten numbers are taken ("Too many devices") or the interrupt cannot be connected.
Adapter* StartAdapter(std::unique_ptr<HardwareAccess> hw, const AdapterOptions& options = {},
                      std::string* error = nullptr);
// Removes the device. Handles still open afterwards fail their requests.
void RemoveAdapter(Adapter* adapter);

int AdapterNumber(const Adapter* adapter);
// "\\.\ZephraN"
std::string AdapterDeviceName(const Adapter* adapter);
bool AdapterConfigured(Adapter* adapter);

struct AdapterStats {
  uint64_t framesReceived = 0;  // taken off the receive ring
  uint64_t framesDropped = 0;   // not IPv4 UDP, or for no stream and no socket
  uint64_t framesToStreams = 0;
  uint64_t framesToSockets = 0;
  uint64_t datagramsDropped = 0;  // socket queue full or request too small
  uint64_t framesSent = 0;        // posted on the transmit ring
  uint64_t sendRefused = 0;       // no free transmit descriptor or too long
  uint64_t receiveRuns = 0;       // receive deferred calls
};
AdapterStats GetAdapterStats(Adapter* adapter);

// What tools show of an adapter the engine runs.
struct AdapterInfo {
  int number = -1;
  std::string backend;   // the hardware access: "uio", "vfio" or "model"
  std::string location;  // the PCI address ("model" for the software adapter)
  bool configured = false;
  bool linkUp = false;
};
AdapterInfo GetAdapterInfo(Adapter* adapter);

// Adapters the engine runs in this process, by number (null where none).
Adapter* FindAdapter(int number);

}  // namespace vexa::zephra
