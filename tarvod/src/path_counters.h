// Counters every packet path keeps, and the hand-over of one frame to the engine.
#pragma once
#include <atomic>

#include "vexa/tarvod/packet_path.h"

namespace vexa::tarvod {

struct PathCounters {
  std::atomic<uint64_t> in{0}, taken{0}, sent{0}, sendErrors{0}, drops{0};

  // Offers one frame to the sink, counting it and whether a stream took it.
  bool Deliver(FrameSink* sink, const uint8_t* frame, uint32_t length) {
    in.fetch_add(1, std::memory_order_relaxed);
    const bool t = sink->OnFrame(frame, length);
    if (t) taken.fetch_add(1, std::memory_order_relaxed);
    return t;
  }
  // Offers a batch of frames to the sink.
  void Deliver(FrameSink* sink, const FrameRef* frames, uint32_t count) {
    if (!count) return;
    in.fetch_add(count, std::memory_order_relaxed);
    const uint32_t t = sink->OnFrames(frames, count);
    if (t) taken.fetch_add(t, std::memory_order_relaxed);
  }
  bool Sent(bool ok) {
    (ok ? sent : sendErrors).fetch_add(1, std::memory_order_relaxed);
    return ok;
  }
  PathStats Snapshot() const {
    PathStats s;
    s.framesIn = in.load();
    s.framesTaken = taken.load();
    s.framesSent = sent.load();
    s.sendErrors = sendErrors.load();
    s.drops = drops.load();
    return s;
  }
};

}  // namespace vexa::tarvod
