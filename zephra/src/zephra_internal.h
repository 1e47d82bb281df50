// Engine-private records: the device (hardware part and engine part), sockets,
// streams and forwarded requests.
//
// Lock order (never taken the other way round):
//   1. Device::rxLock      - the receive ring; held for a whole receive run
//   2. Device::streamLock  - the stream list (the filter engine's own locks nest inside)
//   3. Device::socketLock  - the socket list
//   4. Socket::lock        - a socket's datagram and receive-request queues
//   5. Device::txLock      - the transmit ring and the send queue
//   Device::stateLock (open count, configured flag) is taken only with none of
//   the above held, and ZStream::lock is a leaf.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexa/common/zephra_records.h"
#include "vexa/platform/deviceio.h"
#include "vexa/tarvod/tarvod.h"
#include "vexa/zephra/hw_access.h"
#include "vexa/zephra/zephra.h"

namespace vexa::zephra {

using platform::Irp;
using platform::NTSTATUS;

// ZPD_SOCKET
struct Socket {
  uint32_t handle = 0;
  ZP_ENDPOINT endpoint{};
  std::mutex lock;
  std::deque<Irp*> receiveRequests;
  std::deque<std::vector<uint8_t>> datagrams;  // sender endpoint (12 bytes) + payload
};

// ZPD_STREAM: a stream of the filter engine's image rules, reached through a
// handle of the device's stream engine.
struct ZStream {
  uint32_t handle = 0;
  std::mutex lock;
  platform::HANDLE inner = nullptr;  // closed once, under lock
  // Forwarded requests whose completion has not been handled yet: a close
  // returns only when every request of the stream has completed.
  std::mutex doneLock;
  std::condition_variable done;
  uint32_t outstanding = 0;
  ~ZStream();
  void CloseInner();
  void Started();
  void Finished();
  void CloseAndWait();
};

// A request forwarded to the stream engine; freed by the last of its users.
struct Forward {
  platform::OVERLAPPED ov;
  Irp* outer = nullptr;
  std::shared_ptr<ZStream> stream;
  // The completion loop's, the cancel routine's and the issuer's (which reads the
  // record after the call that queued its completion returns).
  std::atomic<int> refs{3};
  std::atomic<bool> claimed{false};
  TARVO_IMAGE_RESULT result{};
};

class Device;

// Hands the stream engine the device's frames and posts its resend frames.
class RingPath final : public tarvod::PacketPath {
 public:
  explicit RingPath(Device* d) : d_(d) {}
  const char* Kind() const override { return "zephra"; }
  bool Open(tarvod::FrameSink* sink, std::string*) override {
    sink_.store(sink);
    return true;
  }
  void Close() override { sink_.store(nullptr); }
  bool Send(const uint8_t* frame, uint32_t length) override;
  tarvod::PathStats Stats() const override { return {}; }
  tarvod::FrameSink* Sink() const { return sink_.load(); }

 private:
  Device* d_;
  std::atomic<tarvod::FrameSink*> sink_{nullptr};
};

// ZPD_DEVICE
class Device final : public platform::DeviceDriver {
 public:
  Device(std::unique_ptr<HardwareAccess> hw, const AdapterOptions& o, int number);
  ~Device() override;

  // Platform dispatch.
  NTSTATUS DispatchCreate(platform::DeviceObject*, platform::FileObject*) override;
  NTSTATUS DispatchCleanup(platform::DeviceObject*, platform::FileObject*) override;
  NTSTATUS DispatchClose(platform::DeviceObject*, platform::FileObject*) override { return platform::STATUS_SUCCESS; }
  NTSTATUS DispatchDeviceControl(platform::DeviceObject*, Irp* irp) override;

  void Log(uint32_t cls, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // Hardware layer (nic.cpp).
  bool ZPInitialize(std::string* error);
  void ZPDeinitialize();
  NTSTATUS ZPInitializeAdapter();
  NTSTATUS ZPInitializeReceive();
  NTSTATUS ZPInitializeSend();
  void ZPDeinitializeSend();
  void ZPDeinitializeReceive();
  void ZPDeinitializeAdapter();
  bool ZPISR();
  static void ZPReceiveDPC(platform::KDpc*, void* context, void*, void*);
  static void ZPSendDPC(platform::KDpc*, void* context, void*, void*);
  // Posts one frame: raw (socket null) or a datagram built for the socket.
  // txLock is taken here. STATUS_UNSUCCESSFUL when no descriptor is free.
  NTSTATUS ZPSendPacket(const Socket* socket, const ZP_ENDPOINT* destination, const uint8_t* data, uint32_t length,
                        Irp* request);

  // Engine (engine.cpp).
  void ZPProcessReceivedPacket(const uint8_t* frame, uint32_t length);
  void ZPProcessSocketPacket(Socket* s, const uint8_t* frame, uint32_t length, uint32_t udpOffset);
  void RemoveSocket(const std::shared_ptr<Socket>& s);  // unlinked already
  void RemoveAll();
  void CompletionLoop();

  // Control (control.cpp).
  NTSTATUS ConfigAdapter(Irp* irp);

  const int number;
  const std::string name;        // "\\.\ZephraN"
  const std::string streamName;  // the device's stream engine
  std::unique_ptr<HardwareAccess> hw;
  platform::KernelQueue* queue;
  AdapterOptions options;
  std::atomic<uint32_t> logMask{0};
  platform::DeviceObject* deviceObject = nullptr;

  std::mutex stateLock;
  uint32_t openCount = 0;
  bool configured = false;
  uint32_t rxCount = 0;
  uint32_t txCount = 0;
  uint8_t mac[6] = {};

  platform::KDpc rxDpc;
  platform::KDpc txDpc;

  // Receive ring (rxLock).
  std::mutex rxLock;
  bool rxLive = false;
  DmaBlock rxRing;
  uint8_t* rxStart = nullptr;  // first descriptor, 16-byte aligned
  std::vector<DmaBlock> rxBuffers;
  uint32_t rxNext = 0;

  // Transmit ring and send queue (txLock). The send queue holds one entry per
  // posted descriptor, oldest first: the request to complete, or null.
  std::mutex txLock;
  bool txLive = false;
  DmaBlock txRing;
  uint8_t* txStart = nullptr;
  std::vector<DmaBlock> txBuffers;
  uint32_t txTail = 0;
  uint32_t txClean = 0;
  std::deque<Irp*> sendQueue;

  std::mutex streamLock;
  std::vector<std::shared_ptr<ZStream>> streams;
  std::mutex socketLock;
  std::vector<std::shared_ptr<Socket>> sockets;
  std::atomic<uint32_t> nextHandle{1};

  // The stream engine (filter engine's image rules) bound to this device's rings.
  tarvod::DriverPtr streamEngine;
  RingPath* ringPath = nullptr;
  platform::HANDLE engineControl = nullptr;  // for request ids
  platform::HANDLE port = nullptr;           // completions of forwarded requests
  std::thread completionThread;

  struct Counters {
    std::atomic<uint64_t> framesReceived{0}, framesDropped{0}, framesToStreams{0}, framesToSockets{0},
        datagramsDropped{0}, framesSent{0}, sendRefused{0}, receiveRuns{0};
  } counters;
};

NTSTATUS Complete(Irp* irp, NTSTATUS status, uintptr_t info);

}  // namespace vexa::zephra
