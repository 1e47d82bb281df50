// Live counters shared by the simulator's threads; Camera::Counters() copies them.
#pragma once
#include <atomic>
#include <cstdint>

#include "vexa/sim/camera.h"

namespace vexa::sim {

// Each counter is its own atomic, so any thread can bump one without a lock; Snapshot gathers them
// into a plain CameraCounters.
struct LiveCounters {
  // A counter added here is not reported until Snapshot copies it into a matching CameraCounters
  // field.
  std::atomic<uint64_t> commands{0}, bad_commands{0}, discoveries{0}, readreg{0}, writereg{0}, readmem{0}, writemem{0},
      acks_sent{0}, acks_dropped{0}, access_denied{0}, heartbeat_expiries{0}, frames{0}, packets{0}, bytes{0},
      packets_dropped{0}, packets_duplicated{0}, packets_reordered{0}, resend_requests{0}, packets_resent{0},
      resend_unavailable{0}, test_packets{0}, send_errors{0}, events_sent{0}, event_retransmits{0}, event_acks{0},
      event_acks_ignored{0}, events_unacknowledged{0}, events_discarded{0}, raw_messages{0}, uart_requests{0},
      uart_bytes_from_host{0}, uart_bytes_to_host{0};

  // Each assignment is a separate sequentially consistent atomic load, so the copy is not taken at
  // one instant: counters bumped while Snapshot runs can show up in some fields and not in related
  // ones, for example packets counted but bytes not yet.
  CameraCounters Snapshot() const {
    CameraCounters c;
    c.commands = commands;
    c.bad_commands = bad_commands;
    c.discoveries = discoveries;
    c.readreg = readreg;
    c.writereg = writereg;
    c.readmem = readmem;
    c.writemem = writemem;
    c.acks_sent = acks_sent;
    c.acks_dropped = acks_dropped;
    c.access_denied = access_denied;
    c.heartbeat_expiries = heartbeat_expiries;
    c.frames = frames;
    c.packets = packets;
    c.bytes = bytes;
    c.packets_dropped = packets_dropped;
    c.packets_duplicated = packets_duplicated;
    c.packets_reordered = packets_reordered;
    c.resend_requests = resend_requests;
    c.packets_resent = packets_resent;
    c.resend_unavailable = resend_unavailable;
    c.test_packets = test_packets;
    c.send_errors = send_errors;
    c.events_sent = events_sent;
    c.event_retransmits = event_retransmits;
    c.event_acks = event_acks;
    c.event_acks_ignored = event_acks_ignored;
    c.events_unacknowledged = events_unacknowledged;
    c.events_discarded = events_discarded;
    c.raw_messages = raw_messages;
    c.uart_requests = uart_requests;
    c.uart_bytes_from_host = uart_bytes_from_host;
    c.uart_bytes_to_host = uart_bytes_to_host;
    return c;
  }
};

}  // namespace vexa::sim
