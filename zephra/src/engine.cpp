// The stream and socket engine: every received frame goes to the first stream
// of its camera and port (the filter engine's image rules), else to the socket
// bound to its destination port, else nowhere; only IPv4 UDP gets this far.
#include <algorithm>
#include <cstring>

#include "vexa/common/byteorder.h"
#include "zephra_internal.h"

namespace vexa::zephra {

using namespace vexa::platform;

// A. Dispatch of one received frame (receive-ring lock held).
void Device::ZPProcessReceivedPacket(const uint8_t* f, uint32_t n) {
  // IPv4 UDP only, with the whole IPv4 and UDP headers inside the frame.
  if (n < 34 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17) {
    counters.framesDropped++;
    return;
  }
  const uint32_t h = (f[14] & 0x0Fu) * 4;
  if (h < 20 || 14 + h + 8 > n) {
    counters.framesDropped++;
    return;
  }
  {
    std::lock_guard sl(streamLock);
    tarvod::FrameSink* sink = ringPath ? ringPath->Sink() : nullptr;
    if (!streams.empty() && sink && sink->OnFrame(f, n)) {
      counters.framesToStreams++;
      return;
    }
  }
  uint16_t port;
  std::memcpy(&port, f + 14 + h + 2, 2);
  std::lock_guard kl(socketLock);
  for (const auto& s : sockets) {
    if (s->endpoint.Port == port) {
      ZPProcessSocketPacket(s.get(), f, n, 14 + h);
      return;
    }
  }
  counters.framesDropped++;
}

// D. One datagram for a socket (socket-list lock held).
void Device::ZPProcessSocketPacket(Socket* s, const uint8_t* f, uint32_t n, uint32_t udp) {
  const uint32_t payload = n - udp - 8;  // from the frame length: Ethernet padding counts
  ZP_ENDPOINT from{};
  std::memcpy(from.Mac, f + 6, 6);
  std::memcpy(&from.Address, f + 26, 4);
  std::memcpy(&from.Port, f + udp, 2);
  counters.framesToSockets++;
  std::lock_guard lk(s->lock);
  while (!s->receiveRequests.empty()) {
    Irp* irp = s->receiveRequests.front();
    s->receiveRequests.pop_front();
    // A request whose cancel routine already runs is completed by that routine.
    if (!IoSetCancelRoutine(irp, nullptr)) continue;
    if (irp->OutputBufferLength < payload + 12) {
      counters.datagramsDropped++;
      Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return;
    }
    auto* out = static_cast<uint8_t*>(irp->SystemBuffer);
    std::memcpy(out, &from, 12);
    std::memcpy(out + 12, f + udp + 8, payload);
    Complete(irp, STATUS_SUCCESS, payload + 12);
    return;
  }
  if (s->datagrams.size() >= kMaxQueuedDatagrams) {
    counters.datagramsDropped++;
    return;
  }
  std::vector<uint8_t> d(12 + size_t{payload});
  std::memcpy(d.data(), &from, 12);
  std::memcpy(d.data() + 12, f + udp + 8, payload);
  s->datagrams.push_back(std::move(d));
}

// H. A socket off the list: its datagrams go, its waiting requests are cancelled.
void Device::RemoveSocket(const std::shared_ptr<Socket>& s) {
  std::deque<Irp*> reqs;
  {
    std::lock_guard lk(s->lock);
    s->datagrams.clear();
    reqs.swap(s->receiveRequests);
  }
  for (Irp* irp : reqs)
    if (IoSetCancelRoutine(irp, nullptr)) Complete(irp, STATUS_CANCELLED, 0);
}

// Last cleanup: every stream and socket goes, queued sends are cancelled.
void Device::RemoveAll() {
  std::vector<std::shared_ptr<ZStream>> ss;
  {
    std::lock_guard sl(streamLock);
    ss.swap(streams);
  }
  for (auto& z : ss) z->CloseAndWait();
  std::vector<std::shared_ptr<Socket>> ks;
  {
    std::lock_guard kl(socketLock);
    ks.swap(sockets);
  }
  for (auto& k : ks) RemoveSocket(k);
  std::deque<Irp*> sends;
  {
    std::lock_guard tl(txLock);
    sends.swap(sendQueue);
  }
  for (Irp* irp : sends)
    if (irp && IoSetCancelRoutine(irp, nullptr)) Complete(irp, STATUS_CANCELLED, 0);
}

// Completions of requests forwarded to the stream engine.
void Device::CompletionLoop() {
  for (;;) {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    OVERLAPPED* ov = nullptr;
    GetQueuedCompletionStatus(port, &bytes, &key, &ov, kInfinite);
    if (!ov) return;  // the empty packet of removal, or the port closed
    auto* fw = reinterpret_cast<Forward*>(ov);
    const auto status = static_cast<NTSTATUS>(ov->Internal.load());
    // Whoever claims the request first completes it; after a cancel routine's
    // claim the request is not touched here.
    if (!fw->claimed.exchange(true)) {
      Irp* irp = fw->outer;
      const bool routineGone = IoSetCancelRoutine(irp, nullptr) != nullptr;
      uintptr_t info = ov->InternalHigh.load();
      if (irp->IoControlCode == IOCTL_ZP_GET_IMAGE && NT_SUCCESS(status))
        std::memcpy(irp->SystemBuffer, &fw->result, sizeof fw->result);
      else if (irp->IoControlCode == IOCTL_ZP_PUT_BUFFER)
        info = 0;
      Complete(irp, status, info);
      if (routineGone) fw->refs.fetch_sub(1);  // the cancel routine will not come
    }
    fw->stream->Finished();
    if (fw->refs.fetch_sub(1) == 1) delete fw;
  }
}

}  // namespace vexa::zephra
