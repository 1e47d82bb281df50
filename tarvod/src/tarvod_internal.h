// Engine-private records: the driver-wide state, streams, buffers, image
// requests, send entries and bindings, with the locks that guard them.
//
// Lock order (never taken the other way round):
//   1. Driver::streamListLock   - the stream list; held by every control request
//                                 but the request-id one, by cancel routines and
//                                 across a whole received frame
//   2. Stream::bufferLock       - the stream's buffer list, every buffer's state
//                                 (delivered mark included), the stream's
//                                 statistics and configuration
//   3. Stream::readyLock or Stream::requestLock (never both) - the ready list or
//                                 the image-request list
//   Stream::sendLock, Driver::reqIdLock, Driver::regLock, Driver::bindingLock and
//   Driver::notifyLock are leaves: nothing is taken while one of them is held.
// The image timer's deferred call takes only 2 (and 3), never 1.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vexa/common/tarvo_records.h"
#include "vexa/platform/deviceio.h"
#include "vexa/tarvod/tarvod.h"

namespace vexa::tarvod {

using platform::NTSTATUS;

// Intrusive doubly linked list: records are linked without allocation and move
// between lists in constant time.
struct ListLink {
  ListLink* prev = this;
  ListLink* next = this;
};
inline bool ListEmpty(const ListLink* head) { return head->next == head; }
inline void ListInsertTail(ListLink* head, ListLink* e) {
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}
inline void ListRemove(ListLink* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->prev = e->next = e;
}
inline ListLink* ListRemoveHead(ListLink* head) {
  if (ListEmpty(head)) return nullptr;
  ListLink* e = head->next;
  ListRemove(e);
  return e;
}

struct Stream;

// TARVOD_BUFFER: one handed-over image buffer.
struct Buffer : ListLink {
  Stream* stream = nullptr;
  platform::Irp* request = nullptr;  // pending hand-over request
  uint8_t* system = nullptr;         // engine address
  uintptr_t user = 0;                // caller's address
  bool delivered = false;
  uint32_t length = 0;
  uint32_t expected = 0;  // payload packets of the image, 0 = unknown
  bool inUse = false;
  uint32_t blockId = 0;
  platform::KTimer timer;
  int64_t armedAt = 0;
  platform::KDpc timerCall;
  uint32_t received = 0;
  uint32_t missing = 0;
  uint32_t nextExpected = 0;
  bool firstChanceDone = false;
  int32_t status = 0;  // 0 good, 1 too large, 2 incomplete, -1 discard
  Binding* binding = nullptr;
  bool trailerSeen = false;
  bool leaderSeen = false;    // an image is whole only with its leader's information
  uint16_t payloadType = 0;   // the leader's, host order
  bool overrun = false;       // data past the buffer end arrived before the leader
  uint64_t imageBytes = 0;    // image bytes the leader announced (image payload types); 0 = none
  uint32_t trailerSizeY = 0;  // the trailer's height, applied at delivery when it is sound
  uint32_t filled = 0;        // end of the highest payload byte stored
  TARVO_IMAGE_INFO info{};
  // Payload packet ids seen in the current block (bit n-1 for packet n), so a
  // duplicate is not counted as a second packet. Sized by buffer length / stride.
  std::unique_ptr<uint64_t[]> seen;
  uint32_t seenBits = 0;
  bool dead = false;  // unlinked; waits for its timer call to drain before it is freed
};

// TARVOD_IMAGE_REQUEST
struct ImageRequest : ListLink {
  platform::Irp* irp = nullptr;
};

// TARVOD_SEND_ENTRY: a resend frame waiting for the stream's send call. Entries
// come from a small per-stream pool, so a resend costs no allocation.
struct SendEntry : ListLink {
  Binding* binding = nullptr;
  uint32_t length = 0;
  uint8_t frame[TARVO_RESEND_FRAME_SIZE] = {};
};
inline constexpr int kSendPoolSize = 64;

// TARVOD_STREAM: one per open handle.
struct Stream : ListLink {
  Driver* driver = nullptr;
  platform::FileObject* file = nullptr;

  std::mutex bufferLock;
  ListLink buffers;
  std::mutex readyLock;
  ListLink ready;
  std::mutex requestLock;
  ListLink requests;

  TARVO_STREAM_CONFIG config{};
  bool configured = false;
  TARVO_STREAM_STATS stats{};
  int64_t openedAt = 0;
  int64_t imageStart = 0;
  int64_t lastPacketAt = 0;  // performance counter at the last stream packet; 0 = none yet
  uint32_t lastBlockId = 0x10000;
  bool blockIdSeen = false;
  std::atomic<bool> active{true};
  Buffer* current = nullptr;
  platform::KDpc sendCall;
  std::mutex sendLock;
  ListLink sendList;
  ListLink sendFree;
  SendEntry sendPool[kSendPoolSize];
  bool blockDropped = false;
  // Set each time an image is ready, so a waiter on it can take the image itself
  // without a thread in between; -1 = none. Changed with both the stream-list and
  // the buffer lock held, so either keeps it from changing.
  int imageNotifyFd = -1;
  // While a received batch holds the buffer lock, a ready image's wake-up waits for
  // the batch (or its burst) to end: the woken application then finds the locks
  // free. batchHolds: bufferLock held; notifyDue: bufferLock held to set, the
  // stream-list lock to take.
  bool batchHolds = false;
  bool notifyDue = false;
  // Blocks closed lately: packets of theirs that straggle in (resent copies,
  // duplicates) are late packets, not the start of a new image.
  struct Closed {
    uint32_t blockId = 0x10000;
    int64_t at = 0;  // performance counter
  };
  static constexpr int kClosedKept = 8;
  Closed closed[kClosedKept];
  int closedNext = 0;
};

// TARVOD_ADAPTER: one binding to a packet path.
struct Binding : FrameSink {
  Driver* driver = nullptr;
  std::unique_ptr<PacketPath> path;
  std::string name;
  bool running = false;
  // Receive thread only: inside a burst, and whether an image was made ready in it.
  bool inBurst = false;
  bool wakeDue = false;
  bool OnFrame(const uint8_t* frame, uint32_t length) override;
  uint32_t OnFrames(const FrameRef* frames, uint32_t count) override;
  void BeginBurst() override;
  void EndBurst() override;
};

using CopyRoutine = void (*)(void* dst, const void* src, size_t n);

// Forwards the control device's dispatch to a driver until the driver is gone;
// outlives it, since handles may stay open after an unload.
using ControlDispatch = platform::DetachableDriver<Driver>;

class Driver {
 public:
  explicit Driver(const DriverOptions& o);
  ~Driver();

  DriverOptions options;
  platform::KernelQueue* queue = nullptr;

  std::mutex streamListLock;
  ListLink streams;
  std::atomic<uint32_t> streamCount{0};
  // Held from before the stream-list lock is let go until the wake-ups read under
  // it are written, so those writes need not keep the stream list locked; a
  // change of a stream's descriptor passes through it afterwards, and then no
  // write to the old descriptor can follow.
  std::mutex notifyLock;

  std::mutex reqIdLock;
  std::unordered_map<uint32_t, uint16_t> reqIds;

  std::atomic<uint32_t> logMask{0};
  CopyRoutine fastCopy = nullptr;
  const char* copyName = "";

  // Control device registration (count, state, lock).
  enum class RegState { Idle, Registering, Deregistering };
  std::mutex regLock;
  uint32_t regCount = 0;
  RegState regState = RegState::Idle;
  platform::DeviceObject* control = nullptr;
  ControlDispatch* dispatch = nullptr;

  std::mutex bindingLock;
  std::vector<Binding*> bindings;

  void Log(uint32_t cls, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // A line of the stream routines (packets, image timer): none when the engine's rules
  // keep them quiet.
  void StreamLog(uint32_t cls, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void VLog(uint32_t cls, const char* fmt, va_list ap);
  bool Logs(uint32_t cls) const { return (logMask.load(std::memory_order_relaxed) & cls) != 0; }

  // Control device (control.cpp).
  NTSTATUS DispatchCreate(platform::DeviceObject* device, platform::FileObject* file);
  NTSTATUS DispatchCleanup(platform::DeviceObject* device, platform::FileObject* file);
  NTSTATUS DispatchDeviceControl(platform::DeviceObject* device, platform::Irp* irp);
  NTSTATUS RegisterControlDevice();
  void DeregisterControlDevice();
  // Tells every binding which streams to receive (no lock held by the caller).
  void EndpointsChanged();
};

// Stream engine (stream_engine.cpp). "Locked" functions expect the locks named.
bool TARVODMatchStreamPacket(const Stream* s, const uint8_t* frame, uint32_t length, const uint8_t** gvsp,
                             uint32_t* gvspLength);
bool TARVOProcessStreamPacket(Stream* s, const uint8_t* frame, uint32_t length, Binding* binding);
// One matched stream packet (bufferLock held); `now` is the batch's arrival time.
void ProcessStreamPacketLocked(Stream* s, const uint8_t* gvsp, uint32_t gvspLength, uint32_t length, Binding* binding,
                               int64_t now);
// The statistics as a reader sees them: rates and derived counts filled in (bufferLock held).
void StatsSnapshot(Stream* s, TARVO_STREAM_STATS* out);
void TARVOImageTimer(platform::KDpc* dpc, void* context, void* a1, void* a2);
void TARVOImageTimerDpc(Buffer* b);  // bufferLock held
void TARVODSendResendRequest(Binding* binding, Stream* s, uint32_t blockId, uint32_t first, uint32_t last);
NTSTATUS TARVODSendPacket(Stream* s, Binding* binding, const uint8_t* frame, uint32_t length);
void TARVODSendPacketDpc(platform::KDpc* dpc, void* context, void* a1, void* a2);
uint16_t TARVODNextReqId(Driver& d, uint32_t cameraAddress);
Stream* TARVODFindStream(Driver& d, platform::FileObject* file);  // streamListLock held
// Fills a result from a ready buffer and updates the delivery statistics (bufferLock held).
void DeliverImage(Stream* s, Buffer* b, TARVO_IMAGE_RESULT* out);
// Elapsed milliseconds since the stream opened, stored in the statistics (bufferLock held).
uint32_t UpdateElapsed(Stream* s, int64_t now);
void InitStream(Driver& d, Stream* s, platform::FileObject* file);
// Unlinks every buffer and request of the stream, completing what it may
// (locks 1 and 2 held). The buffers are returned for FreeBuffers.
void TARVODFlushStream(Stream* s, std::vector<Buffer*>* dead);
// Frees unlinked buffers once no timer call can still reach them (no lock held).
void FreeBuffers(Driver& d, std::vector<Buffer*>& dead);
void TARVODRemoveStream(Driver& d, Stream* s);  // unlinked already; no lock held
// Drops every reference to a binding (no lock held).
void ForgetBinding(Driver& d, Binding* b);

// Fast copy routines (fast_copy.cpp).
void ChooseCopyRoutine(Driver& d);
void PlainCopy(void* dst, const void* src, size_t n);

}  // namespace vexa::tarvod
