// The filter capture engine: the control device "\\.\TARVOD" (opened by the
// tarvo library through the device-I/O layer), the stream engine that writes
// GVSP payload straight into handed-over buffers, asks for resends and closes
// images on a two-stage timer, and the adapter bindings that feed it frames.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/common/tarvo_records.h"
#include "vexa/platform/deviceio.h"
#include "vexa/tarvod/packet_path.h"

namespace vexa::tarvod {

// Settings-store key (local machine) holding the engine's LogMask value.
inline constexpr const char* kServiceKey = "System\\CurrentControlSet\\Services\\TARVOD";

// LogMask classes.
inline constexpr uint32_t kLogFailures = 0x1;
inline constexpr uint32_t kLogImageListEmpty = 0x2;
inline constexpr uint32_t kLogInfo = 0x4;
inline constexpr uint32_t kLogEntryExit = 0x8;
inline constexpr uint32_t kLogImageFaults = 0x10000;
inline constexpr uint32_t kLogGaps = 0x20000;
inline constexpr uint32_t kLogResends = 0x40000;
inline constexpr uint32_t kLogPackets = 0x80000;

// Per-packet rules in which an engine built on this one (the dedicated-NIC
// driver) differs; the defaults are the filter engine's.
struct StreamRules {
  bool lastFreeBuffer = false;   // a new block takes the last free buffer of the list, not the first
  bool countGvspBytes = false;   // bytes received add the GVSP (UDP payload) length, not the frame length
  bool silenceOnCancel = true;   // a cancelled request leaves its stream taking no more packets
  bool firstStreamOnly = false;  // a frame goes to the first matching stream only, not to every one
  bool quietStreamLog = false;   // the packet and image-timer routines log only a device memory overrun
};

struct DriverOptions {
  std::string deviceName = TARVOD_DEVICE_NAME;
  // Timers and deferred calls; null = the system queue. Tests pass a manual one.
  platform::KernelQueue* queue = nullptr;
  std::string serviceKey = kServiceKey;
  StreamRules rules;
};

class Driver;
struct Binding;

// Destroying an engine unloads it: unbinds what is bound and frees every stream
// (their requests complete with STATUS_CANCELLED). Handles still open afterwards
// fail their requests.
struct DriverUnload {
  void operator()(Driver* d) const;
};
using DriverPtr = std::unique_ptr<Driver, DriverUnload>;

// Creates the engine ("driver entry"): reads LogMask, picks the copy routine.
// The control device appears with the first binding.
DriverPtr DriverEntry(const DriverOptions& options = {});

// The process-wide engine on the system queue, created on first use.
Driver& SystemDriver();

// Binds the engine to a packet path (an adapter). The first binding registers the
// control device, the last unbinding removes it. Null with a reason on failure.
Binding* BindAdapter(Driver& driver, std::unique_ptr<PacketPath> path, const std::string& name,
                     std::string* error = nullptr);
void UnbindAdapter(Driver& driver, Binding* binding);
PathStats BindingStats(const Binding* binding);
size_t BindingCount(Driver& driver);

// The receive hook: offers one received frame (its first buffer) to every active
// stream; true when at least one took it.
bool TARVODProcessReceivedPacket(Driver& driver, const uint8_t* frame, uint32_t length, Binding* binding);
// The same for a batch of frames in arrival order, with the locks taken once per
// batch; returns how many frames a stream took.
uint32_t TARVODProcessReceivedFrames(Driver& driver, const FrameRef* frames, uint32_t count, Binding* binding);
// Brackets the frames a path takes in at one wake-up (see FrameSink::BeginBurst):
// the application's wake-ups for images made ready in between come at the end.
void TARVODBeginBurst(Driver& driver, Binding* binding);
void TARVODEndBurst(Driver& driver, Binding* binding);

// Endpoints of the configured, active streams (what a path should receive).
std::vector<StreamEndpoint> ActiveEndpoints(Driver& driver);

uint32_t LogMask(Driver& driver);
// Re-reads LogMask from the settings store (also done at every stream creation).
void ReloadLogMask(Driver& driver);
uint32_t StreamCount(Driver& driver);
const char* CopyRoutineName(Driver& driver);

}  // namespace vexa::tarvod
