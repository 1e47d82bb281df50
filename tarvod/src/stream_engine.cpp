// The stream engine: matches received frames to streams, writes each payload
// packet at its final place in the stream's buffer, tracks missing packets and
// blocks, asks the camera for resends, closes images on a two-stage timer and
// completes image requests. Nothing here allocates per packet.
#include <algorithm>
#include <cstring>
#include <new>

#include "tarvod_internal.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"
#include "vexa/common/gvsp.h"
#include "vexa/common/netframe.h"
#include "vexa/platform/notify.h"

namespace vexa::tarvod {

using namespace vexa::platform;
using common::LoadBE16;
using common::LoadBE24;
using common::LoadBE32;

namespace {

constexpr uint32_t kMaxRequestedMissing = 20;  // more missing packets than this: stop asking
constexpr int64_t kTicksPerMs = 10'000;

uint32_t Stride(const Stream* s) { return s->config.FrameSize - static_cast<uint32_t>(common::GVSP_FRAME_OVERHEAD); }

void ArmTimer(Buffer* b, uint64_t ms) {
  Driver& d = *b->stream->driver;
  b->armedAt = d.queue->Now();
  KeSetTimer(&b->timer, static_cast<int64_t>(ms) * kTicksPerMs, &b->timerCall);
}

// Transfer-time statistics, t in microseconds.
void RecordTransferTime(TARVO_STREAM_STATS& st, uint64_t t) {
  st.LastTransferTime = t;
  if (!st.TransferStatsStarted) {
    st.ShortestTransferTime = t;
    st.TransferStatsStarted = 1;
    return;
  }
  st.TransferTimeCount = st.TransferTimeCount + 1;
  st.TransferTimeSum = st.TransferTimeSum + t;
  if (t > st.LongestTransferTime) st.LongestTransferTime = t;
  if (t < st.ShortestTransferTime) st.ShortestTransferTime = t;
  st.LastTransferTime2 = t;
}

// Makes room to mark every payload packet that fits the buffer and clears the
// marks; called when the buffer takes a new block (no allocation unless the
// configured packet size shrank since the hand-over).
void ResetSeen(Buffer* b, uint32_t stride) {
  const uint64_t fit = b->length / stride + 1;
  const uint32_t bits = static_cast<uint32_t>(std::min<uint64_t>(fit, common::GVSP_MAX_PACKET_ID));
  if (bits > b->seenBits) {
    const size_t words = (bits + 63) / 64;
    b->seen.reset(new (std::nothrow) uint64_t[words]);
    b->seenBits = b->seen ? static_cast<uint32_t>(words * 64) : 0;
  }
  if (b->seen) std::memset(b->seen.get(), 0, (b->seenBits / 64) * sizeof(uint64_t));
}

// True the first time packet `pid` of the block arrives.
bool FirstArrival(Buffer* b, uint32_t pid) {
  const uint32_t i = pid - 1;
  if (i >= b->seenBits) return true;  // outside the buffer: not stored, not tracked
  uint64_t& w = b->seen[i / 64];
  const uint64_t bit = uint64_t{1} << (i % 64);
  if (w & bit) return false;
  w |= bit;
  return true;
}

// Remembers that a block closed (buffer-list lock held).
void NoteClosed(Stream* s, uint32_t blockId) {
  s->closed[s->closedNext] = {blockId, s->driver->queue->PerformanceCounter()};
  s->closedNext = (s->closedNext + 1) % Stream::kClosedKept;
}

// True when the block closed within the last image time + resend time.
bool ClosedLately(const Stream* s, uint32_t blockId, int64_t now) {
  const int64_t window = static_cast<int64_t>(uint64_t{s->config.ImageTime} + s->config.ResendTime) *
                         (s->driver->queue->PerformanceFrequency() / 1000);
  for (const Stream::Closed& c : s->closed)
    if (c.blockId == blockId && now - c.at <= window) return true;
  return false;
}

uint32_t PerSecond(uint64_t count, uint32_t ms) { return ms ? static_cast<uint32_t>(count * 1000 / ms) : 0; }

// Bytes of an image as its leader describes it, in 64-bit arithmetic and saturated,
// so that no leader can make a huge image look small.
uint64_t LeaderImageBytes(uint32_t sx, uint32_t sy, uint32_t pixelFormat) {
  const uint64_t pixels = uint64_t{sx} * sy;
  const uint64_t bits = common::PixelFormatBits(pixelFormat);
  if (bits && pixels > UINT64_MAX / bits) return UINT64_MAX / 8;
  const uint64_t total = pixels * bits;
  return total / 8 + (total % 8 != 0);
}

// Whether every packet of the block is in: all payload packets, and the leader.
bool AllIn(const Buffer* b) { return b->leaderSeen && b->expected > 0 && b->received == b->expected; }

}  // namespace

uint32_t UpdateElapsed(Stream* s, int64_t now) {
  const Driver& d = *s->driver;
  const int64_t perMs = d.queue->PerformanceFrequency() / 1000;
  const uint32_t ms = static_cast<uint32_t>((now - s->openedAt) / (perMs ? perMs : 1));
  s->stats.ElapsedTime = ms;
  return ms;
}

void InitStream(Driver& d, Stream* s, FileObject* file) {
  s->driver = &d;
  s->file = file;
  s->openedAt = d.queue->PerformanceCounter();
  KeInitializeDpc(&s->sendCall, TARVODSendPacketDpc, s, d.queue);
  for (SendEntry& e : s->sendPool) ListInsertTail(&s->sendFree, &e);
}

Stream* TARVODFindStream(Driver& d, FileObject* file) {
  for (ListLink* l = d.streams.next; l != &d.streams; l = l->next)
    if (static_cast<Stream*>(l)->file == file) return static_cast<Stream*>(l);
  return nullptr;
}

// ---------------------------------------------------------------------------
// A. Offering a frame to the streams

bool TARVODProcessReceivedPacket(Driver& d, const uint8_t* frame, uint32_t length, Binding* binding) {
  const FrameRef f{frame, length};
  return TARVODProcessReceivedFrames(d, &f, 1, binding) != 0;
}

namespace {

// Writes the wake-ups the streams hold back (stream-list lock held on entry, let
// go on return). The descriptors are read under it and written past it, with the
// notify lock held from before it is let go.
void GiveWakeUps(Driver& d, std::unique_lock<std::mutex>& sl) {
  constexpr uint32_t kKept = 16;
  int fds[kKept];
  uint32_t n = 0;
  for (ListLink* l = d.streams.next; l != &d.streams; l = l->next) {
    auto* s = static_cast<Stream*>(l);
    if (!s->notifyDue) continue;
    s->notifyDue = false;
    if (n < kKept)
      fds[n++] = s->imageNotifyFd;
    else
      platform::SetEventFd(s->imageNotifyFd);  // more streams than kept: at once, still under the list lock
  }
  std::lock_guard nl(d.notifyLock);
  sl.unlock();
  for (uint32_t i = 0; i < n; ++i) platform::SetEventFd(fds[i]);
}

}  // namespace

uint32_t TARVODProcessReceivedFrames(Driver& d, const FrameRef* frames, uint32_t count, Binding* binding) {
  if (d.streamCount.load(std::memory_order_relaxed) == 0 || count == 0) return 0;
  // One arrival time for the batch: the frames of a batch arrived together.
  const int64_t now = d.queue->PerformanceCounter();
  uint32_t taken = 0;
  std::unique_lock sl(d.streamListLock);
  bool due = false;
  auto release = [&](Stream* s) {
    s->batchHolds = false;
    due = due || s->notifyDue;
    s->bufferLock.unlock();
  };
  // The buffer lock of the stream that took the last frame stays held while the
  // following frames go to the same stream (they nearly always do).
  Stream* held = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    bool took = false;
    for (ListLink* l = d.streams.next; l != &d.streams; l = l->next) {
      auto* s = static_cast<Stream*>(l);
      const uint8_t* g;
      uint32_t glen;
      if (!s->active.load(std::memory_order_relaxed) ||
          !TARVODMatchStreamPacket(s, frames[i].data, frames[i].length, &g, &glen))
        continue;
      if (held != s) {
        if (held) release(held);
        s->bufferLock.lock();
        s->batchHolds = true;
        held = s;
      }
      ProcessStreamPacketLocked(s, g, glen, frames[i].length, binding, now);
      took = true;
      if (d.options.rules.firstStreamOnly) break;
    }
    taken += took ? 1 : 0;
  }
  if (held) release(held);
  if (!due) return taken;
  if (binding && binding->inBurst)
    binding->wakeDue = true;  // given at the burst's end
  else
    GiveWakeUps(d, sl);
  return taken;
}

void TARVODBeginBurst(Driver&, Binding* binding) {
  if (binding) binding->inBurst = true;
}

void TARVODEndBurst(Driver& d, Binding* binding) {
  if (!binding) return;
  binding->inBurst = false;
  if (!binding->wakeDue) return;
  binding->wakeDue = false;
  std::unique_lock sl(d.streamListLock);
  GiveWakeUps(d, sl);
}

void StatsSnapshot(Stream* s, TARVO_STREAM_STATS* out) {
  TARVO_STREAM_STATS& st = s->stats;
  // Derived here rather than per packet: the packet path only counts.
  st.MissingUnaccounted = st.MissingPackets > st.LatePackets ? st.MissingPackets - st.LatePackets : 0;
  if (s->lastPacketAt) {
    const int64_t perMs = s->driver->queue->PerformanceFrequency() / 1000;
    const uint32_t ms = static_cast<uint32_t>((s->lastPacketAt - s->openedAt) / (perMs ? perMs : 1));
    if (ms > st.ElapsedTime) st.ElapsedTime = ms;
    if (ms) {
      st.PacketRate = PerSecond(st.PacketsReceived, ms);
      st.ByteRate = PerSecond(st.BytesReceived, ms);
    }
  }
  *out = st;
}

// ---------------------------------------------------------------------------
// B. Matching. Every header byte read lies inside the frame: the IPv4 header must
// be whole (at least 20 bytes) and the UDP header must follow it completely.

bool TARVODMatchStreamPacket(const Stream* s, const uint8_t* f, uint32_t n, const uint8_t** gvsp,
                             uint32_t* gvspLength) {
  if (!s->configured || n < 34) return false;
  if (f[12] != 0x08 || f[13] != 0x00 || f[23] != 17) return false;
  if (std::memcmp(f + 26, &s->config.CameraAddress, 4) != 0) return false;
  const uint32_t h = (f[14] & 0x0Fu) * 4;
  if (h < 20 || 14 + h + 8 > n) return false;
  if (std::memcmp(f + 14 + h + 2, &s->config.HostPort, 2) != 0) return false;
  *gvsp = f + 14 + h + 8;
  *gvspLength = n - h - 22;  // from the frame length, Ethernet padding included
  return true;
}

// ---------------------------------------------------------------------------
// C. One stream packet (stream-list lock held)

bool TARVOProcessStreamPacket(Stream* s, const uint8_t* frame, uint32_t length, Binding* binding) {
  const uint8_t* g;
  uint32_t glen;
  if (!TARVODMatchStreamPacket(s, frame, length, &g, &glen)) return false;
  const int64_t now = s->driver->queue->PerformanceCounter();
  std::lock_guard bl(s->bufferLock);
  ProcessStreamPacketLocked(s, g, glen, length, binding, now);
  return true;
}

void ProcessStreamPacketLocked(Stream* s, const uint8_t* g, uint32_t glen, uint32_t length, Binding* binding,
                               int64_t now) {
  Driver& d = *s->driver;
  const StreamRules& rules = d.options.rules;
  if (glen < common::GVSP_HEADER_SIZE) {
    d.StreamLog(kLogFailures, "TARVOD: TARVOProcessStreamPacket(): Packet size too small: %u\n", glen);
    return;
  }
  const uint16_t gvspStatus = LoadBE16(g);
  const uint32_t blockId = LoadBE16(g + 2);
  const uint8_t format = g[4];
  const uint32_t pid = LoadBE24(g + 5);
  const uint8_t* data = g + common::GVSP_HEADER_SIZE;
  const uint32_t dlen = glen - static_cast<uint32_t>(common::GVSP_HEADER_SIZE);
  if (d.Logs(kLogPackets)) d.StreamLog(kLogPackets, "[%u][%u]\n", blockId, pid);

  TARVO_STREAM_STATS& st = s->stats;

  // Statistics: counts only; the elapsed time, the rates and the unaccounted
  // missing packets are derived when the statistics are read.
  st.PacketsReceived = st.PacketsReceived + 1;
  st.BytesReceived = st.BytesReceived + (rules.countGvspBytes ? glen : length);
  s->lastPacketAt = now;

  // Block-id gaps (ids wrap from 65535 to 1).
  if (s->blockIdSeen) {
    const uint32_t prev = s->lastBlockId;
    uint32_t gap = (blockId - prev) & 0xFFFFu;
    if (prev > blockId) gap -= 1;
    if (gap > 1 && gap < 0x8000) {
      st.MissingBlockIds = st.MissingBlockIds + gap - 1;
      d.StreamLog(kLogGaps, "TARVOD: TARVOProcessStreamPacket(): Missing Block Ids [(prev)%u - (curr)%u]\n", prev,
                  blockId);
    }
  } else {
    s->lastBlockId = 0x10000;
  }
  s->blockIdSeen = true;

  // A payload packet with id 0 belongs to no block: a test packet (all-zero header)
  // fired by a packet-size check that reaches the stream late must not open an image.
  const bool payload = format != common::GVSP_FORMAT_LEADER && format != common::GVSP_FORMAT_TRAILER;
  if (payload && pid == 0) {
    d.StreamLog(kLogFailures, "TARVOD: TARVOProcessStreamPacket(): Payload packet with id 0\n");
    return;
  }

  // The block's buffer: at most one buffer in use holds a block id, and it is
  // most often the current one.
  Buffer* b = nullptr;
  if (s->current && s->current->inUse && s->current->blockId == blockId) {
    b = s->current;
  } else {
    for (ListLink* e = s->buffers.next; e != &s->buffers; e = e->next) {
      auto* x = static_cast<Buffer*>(e);
      if (x->inUse && x->blockId == blockId) {
        b = x;
        break;
      }
    }
  }
  if (!b && ClosedLately(s, blockId, now)) {
    st.LatePackets = st.LatePackets + 1;
    d.StreamLog(kLogResends, "TARVOD: TARVOProcessStreamPacket(): Received retransmitted packet: BID=%u PID=%u\n",
                blockId, pid);
    return;
  }
  if (!b) {
    // This packet starts a block: the first buffer not in use, or the last.
    const bool fromTail = rules.lastFreeBuffer;
    for (ListLink* e = fromTail ? s->buffers.prev : s->buffers.next; e != &s->buffers;
         e = fromTail ? e->prev : e->next) {
      if (!static_cast<Buffer*>(e)->inUse) {
        b = static_cast<Buffer*>(e);
        break;
      }
    }
    if (!b) {
      if (blockId != s->lastBlockId) {
        d.StreamLog(kLogFailures, "TARVOD: TARVOProcessStreamPacket(): No free buffers\n");
        st.BlocksDropped = st.BlocksDropped + 1;
        s->lastBlockId = blockId;
      }
      s->blockDropped = true;
      return;
    }
    Buffer* cur = s->current;
    if (cur && cur->inUse && !cur->firstChanceDone && KeCancelTimer(&cur->timer)) TARVOImageTimerDpc(cur);
    s->current = b;
    s->lastBlockId = blockId;
    b->inUse = true;
    b->blockId = blockId;
    b->received = b->missing = b->nextExpected = 0;
    b->firstChanceDone = false;
    b->expected = 0;
    b->status = 0;
    b->binding = binding;
    b->trailerSeen = false;
    b->leaderSeen = false;
    b->payloadType = 0;
    b->overrun = false;
    b->imageBytes = 0;
    b->trailerSizeY = 0;
    b->filled = 0;
    b->info = TARVO_IMAGE_INFO{};
    ResetSeen(b, Stride(s));
    s->imageStart = now;
    // A block that began while no buffer was free is discarded unless this is its leader.
    if (s->blockDropped && format != common::GVSP_FORMAT_LEADER) b->status = -1;
    s->blockDropped = false;
    ArmTimer(b, uint64_t{s->config.ImageTime} + s->config.ResendTime);
  }

  if (b->firstChanceDone || b->trailerSeen || pid < b->nextExpected) st.LatePackets = st.LatePackets + 1;
  if (st.OutstandingMissing > 0) st.OutstandingMissing = st.OutstandingMissing - 1;

  if (format == common::GVSP_FORMAT_LEADER) {
    // The first leader of a block describes it; a repeated one (duplicate or resent) changes nothing.
    // A leader too short for its payload type's fields still opens the block, but the image stays
    // incomplete without a whole leader.
    if (!b->leaderSeen && dlen >= common::GVSP_CHUNK_LEADER_SIZE) {
      TARVO_IMAGE_INFO& in = b->info;
      const uint16_t payloadType = LoadBE16(data + 2);
      in.Timestamp = (uint64_t{LoadBE32(data + 4)} << 32) | LoadBE32(data + 8);
      in.PayloadType = common::LoadLE16(data + 2);
      b->payloadType = payloadType;
      if (!common::GvspPayloadHasImage(payloadType)) {
        b->leaderSeen = true;  // chunk data and other types: their size comes with the trailer
      } else if (dlen >= common::GVSP_IMAGE_LEADER_SIZE) {
        const uint32_t pixelFormat = LoadBE32(data + 12);
        const uint32_t sx = LoadBE32(data + 16);
        const uint32_t sy = LoadBE32(data + 20);
        in.PixelFormat = pixelFormat;
        in.SizeX = sx;
        in.SizeY = sy;
        in.OffsetX = LoadBE32(data + 24);
        in.OffsetY = LoadBE32(data + 28);
        in.PaddingX = common::LoadLE16(data + 32);
        in.PaddingY = common::LoadLE16(data + 34);
        d.StreamLog(kLogPackets, "TARVOD: Image size (leader): %u X %u\n", sx, sy);
        b->leaderSeen = true;
        b->imageBytes = LeaderImageBytes(sx, sy, pixelFormat);
        const uint64_t packets = (b->imageBytes + Stride(s) - 1) / Stride(s);
        b->expected = static_cast<uint32_t>(std::min<uint64_t>(packets, common::GVSP_MAX_PACKET_ID));
        if (b->imageBytes > b->length) {
          d.StreamLog(kLogImageFaults, "TARVOD: TARVOProcessStreamPacket(): Buffer too small for the image\n");
          if (b->status == 0) b->status = 1;
        }
      }
    }
    if (b->nextExpected == 0) b->nextExpected = pid + 1;
    // A resent leader may be the last packet the image waited for.
    if (b->trailerSeen && b->firstChanceDone && AllIn(b) && KeCancelTimer(&b->timer)) TARVOImageTimerDpc(b);
  } else if (format == common::GVSP_FORMAT_TRAILER) {
    if (b->nextExpected == 0 && gvspStatus == common::GEV_STATUS_DATA_OVERRUN) {
      d.Log(kLogGaps, "Device memory overrun\n");
      b->inUse = false;
      NoteClosed(s, blockId);
      KeCancelTimer(&b->timer);
      return;
    }
    if (b->trailerSeen) return;  // a repeated trailer: the image is already being closed
    b->trailerSeen = true;
    b->expected = pid ? pid - 1 : 0;
    if (dlen >= common::GVSP_IMAGE_TRAILER_SIZE && common::GvspPayloadHasImage(LoadBE16(data + 2))) {
      // Many cameras leave the trailer's height 0; it only narrows a variable-height image.
      b->trailerSizeY = LoadBE32(data + 4);
      d.StreamLog(kLogPackets, "TARVOD: Image height (trailer): %u\n", b->trailerSizeY);
    }
    st.CurrentImageBytes = 0;
    const int64_t freq = d.queue->PerformanceFrequency();
    RecordTransferTime(st, static_cast<uint64_t>(now - s->imageStart) * 1'000'000 / static_cast<uint64_t>(freq));
    if (KeCancelTimer(&b->timer)) TARVOImageTimerDpc(b);
  } else {
    if (FirstArrival(b, pid)) b->received++;
    if (b->status == -1) return;
    const uint64_t offset = uint64_t{Stride(s)} * (pid - 1);
    uint64_t n = dlen;
    // Bytes past a plain image's end (a last packet padded to full size) are not image data.
    if (b->imageBytes && b->payloadType == common::GVSP_PAYLOAD_IMAGE)
      n = offset >= b->imageBytes ? 0 : std::min<uint64_t>(n, b->imageBytes - offset);
    if (offset + n > b->length && !b->leaderSeen) {
      // Before the leader it cannot be told whether the excess is padding: keep what fits, judge at delivery.
      b->overrun = true;
      n = offset < b->length ? b->length - offset : 0;
    }
    if (offset + n > b->length) {
      d.StreamLog(kLogImageFaults, "TARVOD: TARVOProcessStreamPacket(): Buffer too small for the image\n");
      if (b->status == 0) b->status = 1;
    } else if (n) {
      const uint32_t len = static_cast<uint32_t>(n);
      if (len <= 256)
        PlainCopy(b->system + offset, data, len);
      else
        d.fastCopy(b->system + offset, data, len);
      st.CurrentImageBytes = st.CurrentImageBytes + len;
      b->filled = std::max(b->filled, static_cast<uint32_t>(offset + len));
    }
    const bool filling = !b->firstChanceDone && !b->trailerSeen;
    if (filling && pid > b->nextExpected) {
      const uint32_t gap = pid - b->nextExpected;
      d.StreamLog(kLogGaps, "TARVOD: TARVOProcessStreamPacket(): Packed ID gap detected: BID=%u [%u-%u](%u packets)\n",
                  blockId, b->nextExpected, pid - 1, gap);
      b->missing += gap;
      st.MissingPackets = st.MissingPackets + gap;
      st.OutstandingMissing = st.OutstandingMissing + gap;
      if (b->missing > kMaxRequestedMissing) {
        d.StreamLog(kLogImageFaults, "TARVOD: TARVOProcessStreamPacket(): Image has too many missing packets\n");
      } else if (s->config.ResendEnabled) {
        TARVODSendResendRequest(binding, s, blockId, b->nextExpected, pid - 1);
      }
    }
    if (filling && pid >= b->nextExpected) {
      b->nextExpected = pid + 1;
    } else {
      d.StreamLog(kLogResends, "TARVOD: TARVOProcessStreamPacket(): Received retransmitted packet: BID=%u PID=%u\n",
                  blockId, pid);
      if (AllIn(b) && b->trailerSeen && KeCancelTimer(&b->timer)) {
        b->firstChanceDone = true;
        TARVOImageTimerDpc(b);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// D. Image evaluation (buffer-list lock held)

void DeliverImage(Stream* s, Buffer* b, TARVO_IMAGE_RESULT* out) {
  std::memset(out, 0, sizeof *out);
  out->BufferAddress = b->user;
  out->ImageStatus = static_cast<uint32_t>(b->status);
  out->Info = b->info;
  if (b->trailerSizeY && b->trailerSizeY < b->info.SizeY) out->Info.SizeY = b->trailerSizeY;
  out->Info.PayloadType = (b->info.PayloadType & 0xFFFFu) | (uint64_t{b->filled} << 32);
  TARVO_STREAM_STATS& st = s->stats;
  st.ImagesDelivered = st.ImagesDelivered + 1;
  const uint32_t ms = UpdateElapsed(s, s->driver->queue->PerformanceCounter());
  if (ms) st.ImageRate = PerSecond(st.ImagesDelivered, ms);
  if (b->status == 1 || b->status == 2) st.ImagesWithError = st.ImagesWithError + 1;
}

void TARVOImageTimerDpc(Buffer* b) {
  Stream* s = b->stream;
  Driver& d = *s->driver;
  TARVO_STREAM_STATS& st = s->stats;

  if (!b->firstChanceDone && b->status != -1) {
    if (b->expected > 0 && b->nextExpected <= b->expected) {
      const uint32_t tail = b->expected - b->nextExpected + 1;
      if (tail > 0) {
        d.StreamLog(kLogGaps, "TARVOD: TARVOImageTimerDpc(): Packed ID gap detected: [%u-%u](%u packets)\n",
                    b->nextExpected, b->expected, tail);
        st.MissingPackets = st.MissingPackets + tail;
        st.OutstandingMissing = st.OutstandingMissing + tail;
        if (uint64_t{b->missing} + tail > kMaxRequestedMissing) {
          d.StreamLog(kLogImageFaults, "TARVOD: TARVOImageTimerDpc(): Image has too many missing packets\n");
        } else if (s->config.ResendEnabled) {
          TARVODSendResendRequest(b->binding, s, b->blockId, b->nextExpected, b->expected);
        }
      }
    }
    b->firstChanceDone = true;
    if (!AllIn(b)) {
      ArmTimer(b, s->config.ResendTime);
      return;
    }
  }

  // Second chance: the image closes.
  b->inUse = false;
  NoteClosed(s, b->blockId);
  if (b->status == -1) {
    d.StreamLog(kLogInfo, "TARVOD: TARVOImageTimerDpc(): Freed buffer BID=%u\n", b->blockId);
    return;
  }
  // Without every packet, or with no image where the leader promised one, the image is incomplete.
  const bool noImage = b->leaderSeen && common::GvspPayloadHasImage(b->payloadType) && b->imageBytes == 0;
  // Data past the buffer end that came before the leader is padding only for a plain image that fits.
  if (b->overrun && !(b->payloadType == common::GVSP_PAYLOAD_IMAGE && b->imageBytes <= b->length) && b->status == 0)
    b->status = 1;
  if (!AllIn(b) || noImage) {
    if (b->status == 0) b->status = 2;
    st.OutstandingMissing = 0;
  }
  ListRemove(b);
  {
    std::lock_guard rl(s->readyLock);
    ListInsertTail(&s->ready, b);
  }
  // After the hand-over below (or with the image left ready): a woken waiter finds it.
  struct Notify {
    Stream* s;
    ~Notify() {
      if (s->batchHolds)
        s->notifyDue = true;
      else
        platform::SetEventFd(s->imageNotifyFd);
    }
  } notify{s};
  std::lock_guard ql(s->requestLock);
  for (;;) {
    auto* req = static_cast<ImageRequest*>(ListRemoveHead(&s->requests));
    if (!req) {
      d.StreamLog(kLogImageListEmpty, "TARVOD: TARVOImageTimerDpc(): GetImageList empty, Stream %llx\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s)));
      return;
    }
    Irp* irp = req->irp;
    delete req;
    // A request whose cancel routine already runs is completed by that routine.
    if (!IoSetCancelRoutine(irp, nullptr)) continue;
    b->delivered = true;
    TARVO_IMAGE_RESULT r;
    DeliverImage(s, b, &r);
    std::memcpy(irp->SystemBuffer, &r, sizeof r);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = sizeof r;
    IoCompleteRequest(irp);
    d.StreamLog(kLogInfo, "TARVOD: TARVOImageTimerDpc(): Stream 0x%08llX completed GetImage request.\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s)));
    d.StreamLog(kLogInfo, "TARVOD: TARVOImageTimerDpc(): Completed request for BID %u\n", b->blockId);
    return;
  }
}

// E. The image timer's deferred call.
void TARVOImageTimer(KDpc*, void* context, void*, void*) {
  auto* b = static_cast<Buffer*>(context);
  Stream* s = b->stream;
  Driver& d = *s->driver;
  std::lock_guard bl(s->bufferLock);
  // A firing that a re-arm, a direct evaluation or a flush overtook is stale.
  if (b->dead || !KeAcceptTimerFiring(&b->timer)) return;
  const uint32_t ms = static_cast<uint32_t>((d.queue->Now() - b->armedAt) / kTicksPerMs);
  if (!b->firstChanceDone)
    d.StreamLog(kLogResends, "TARVOD: TARVOImageTimerDpc(): First-chance timer (%u ms) for BID %u\n", ms, b->blockId);
  else
    d.StreamLog(kLogResends, "TARVOD: TARVOImageTimerDpc(): Second-chance timer (%u ms) for BID %u\n", ms, b->blockId);
  if (!b->inUse) return;
  TARVOImageTimerDpc(b);
}

// ---------------------------------------------------------------------------
// G, H. Resend requests and the send queue

void TARVODSendResendRequest(Binding* binding, Stream* s, uint32_t blockId, uint32_t first, uint32_t last) {
  if (!binding) return;
  Driver& d = *s->driver;
  uint8_t f[TARVO_RESEND_FRAME_SIZE];
  std::memcpy(f, s->config.ResendFrame, sizeof f);
  common::StoreBE16(f + TARVO_RESEND_REQ_ID, TARVODNextReqId(d, s->config.CameraAddress));
  common::StoreBE16(f + TARVO_RESEND_BLOCK_ID, static_cast<uint16_t>(blockId));
  common::StoreBE16(f + TARVO_RESEND_FIRST_ID + 2, static_cast<uint16_t>(first));
  common::StoreBE16(f + TARVO_RESEND_LAST_ID + 2, static_cast<uint16_t>(last));
  f[TARVO_RESEND_IP_CHECKSUM] = f[TARVO_RESEND_IP_CHECKSUM + 1] = 0;
  common::StoreBE16(f + TARVO_RESEND_IP_CHECKSUM, common::InternetChecksum(f + 14, 20));
  d.Log(kLogPackets, "===> [%u][%u-%u]\n", blockId, first, last);
  TARVODSendPacket(s, binding, f, sizeof f);
}

NTSTATUS TARVODSendPacket(Stream* s, Binding* binding, const uint8_t* frame, uint32_t length) {
  Driver& d = *s->driver;
  if (length > TARVO_RESEND_FRAME_SIZE) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lk(s->sendLock);
    auto* e = static_cast<SendEntry*>(ListRemoveHead(&s->sendFree));
    if (!e) {
      d.Log(kLogFailures, "TARVOD: TARVODSendPacket(): Failed to allocate send data list entry\n");
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    e->binding = binding;
    e->length = length;
    std::memcpy(e->frame, frame, length);
    ListInsertTail(&s->sendList, e);
  }
  if (!KeInsertQueueDpc(&s->sendCall, nullptr, nullptr))
    d.Log(kLogFailures, "TARVOD: TARVODSendPacket(): DPC already in queue\n");
  return STATUS_SUCCESS;
}

void TARVODSendPacketDpc(KDpc*, void* context, void*, void*) {
  auto* s = static_cast<Stream*>(context);
  Driver& d = *s->driver;
  for (;;) {
    SendEntry* e;
    {
      std::lock_guard lk(s->sendLock);
      e = static_cast<SendEntry*>(ListRemoveHead(&s->sendList));
    }
    if (!e) return;
    const bool ok = e->binding->path->Send(e->frame, e->length);
    d.Log(kLogFailures, "TARVOD: TARVODPSendComplete(): Sent retransmit request: BID=%u, PID=[%u-%u], Status=0x%08X\n",
          LoadBE16(e->frame + TARVO_RESEND_BLOCK_ID), LoadBE16(e->frame + TARVO_RESEND_FIRST_ID + 2),
          LoadBE16(e->frame + TARVO_RESEND_LAST_ID + 2),
          static_cast<uint32_t>(ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL));
    std::lock_guard lk(s->sendLock);
    ListInsertTail(&s->sendFree, e);
  }
}

// I. Request ids: 1, 2, ..., 65535, 1, ... per camera address.
uint16_t TARVODNextReqId(Driver& d, uint32_t cameraAddress) {
  std::lock_guard lk(d.reqIdLock);
  auto [it, added] = d.reqIds.try_emplace(cameraAddress, uint16_t{1});
  if (!added) it->second = it->second == 0xFFFF ? 1 : static_cast<uint16_t>(it->second + 1);
  return it->second;
}

// ---------------------------------------------------------------------------
// K. Flush and removal

void TARVODFlushStream(Stream* s, std::vector<Buffer*>* dead) {
  auto take = [&](ListLink* head, std::mutex* lock) {
    for (;;) {
      Buffer* b;
      {
        std::unique_lock lk(*lock, std::defer_lock);
        if (lock != &s->bufferLock) lk.lock();
        b = static_cast<Buffer*>(ListRemoveHead(head));
      }
      if (!b) return;
      KeCancelTimer(&b->timer);
      b->dead = true;
      // When the cancel routine won the race it completes the request itself.
      if (IoSetCancelRoutine(b->request, nullptr)) {
        b->request->IoStatus.Status = STATUS_CANCELLED;
        b->request->IoStatus.Information = 0;
        IoCompleteRequest(b->request);
      }
      dead->push_back(b);
    }
  };
  take(&s->buffers, &s->bufferLock);
  take(&s->ready, &s->readyLock);
  s->current = nullptr;
  std::lock_guard ql(s->requestLock);
  while (auto* req = static_cast<ImageRequest*>(ListRemoveHead(&s->requests))) {
    if (IoSetCancelRoutine(req->irp, nullptr)) {
      req->irp->IoStatus.Status = STATUS_CANCELLED;
      req->irp->IoStatus.Information = 0;
      IoCompleteRequest(req->irp);
    }
    delete req;
  }
}

void FreeBuffers(Driver& d, std::vector<Buffer*>& dead) {
  if (dead.empty()) return;
  d.queue->FlushDpcs();  // a timer call that fired before the flush has finished now
  for (Buffer* b : dead) delete b;
  dead.clear();
}

void TARVODRemoveStream(Driver& d, Stream* s) {
  const uint32_t total = --d.streamCount;
  std::vector<Buffer*> dead;
  {
    // The stream is off the list; the lock still orders this against cancel routines.
    std::lock_guard sl(d.streamListLock);
    std::lock_guard bl(s->bufferLock);
    TARVODFlushStream(s, &dead);
  }
  // A wake-up whose descriptor was read before the stream left the list is written
  // by now: once the stream is closed the application may close its descriptor.
  { std::lock_guard nl(d.notifyLock); }
  KeRemoveQueueDpc(&s->sendCall);
  d.queue->FlushDpcs();
  for (Buffer* b : dead) delete b;
  d.Log(kLogInfo, "TARVOD: TARVODRemoveStream(): Removed stream. Total: %u\n", total);
  delete s;
}

void ForgetBinding(Driver& d, Binding* binding) {
  {
    std::lock_guard sl(d.streamListLock);
    for (ListLink* l = d.streams.next; l != &d.streams; l = l->next) {
      auto* s = static_cast<Stream*>(l);
      std::lock_guard bl(s->bufferLock);
      for (ListLink* e = s->buffers.next; e != &s->buffers; e = e->next)
        if (static_cast<Buffer*>(e)->binding == binding) static_cast<Buffer*>(e)->binding = nullptr;
      std::lock_guard lk(s->sendLock);
      for (ListLink* e = s->sendList.next; e != &s->sendList;) {
        ListLink* next = e->next;
        if (static_cast<SendEntry*>(e)->binding == binding) {
          ListRemove(e);
          ListInsertTail(&s->sendFree, e);
        }
        e = next;
      }
    }
  }
  d.queue->FlushDpcs();  // a send already taken off a list has finished now
}

}  // namespace vexa::tarvod
