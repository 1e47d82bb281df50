// The simulated camera's message channel: event messages (EVENT_CMD, EVENTDATA_CMD)
// sent to MCDA:MCP from a socket of the camera's own, one at a time. A message that
// asks for an acknowledge is repeated every MCTT ms, at most MCRC times, until the
// acknowledge with its id comes back to that same socket; then the next one goes.
// The periodic event generator runs on the same thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counters.h"
#include "device_model.h"
#include "udp.h"

namespace vexa::sim {

class MessageChannel {
 public:
  MessageChannel(DeviceModel& model, const CameraConfig& config, LiveCounters& counters);
  ~MessageChannel();
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Binds the message socket on the camera's address and starts the thread.
  bool Start(uint32_t camera_ip, std::string* error);
  void Stop();

  bool Raise(const std::vector<EventSpec>& events, const std::vector<uint8_t>& data);
  bool SendRaw(const std::vector<uint8_t>& bytes, bool from_other_address);
  bool WaitIdle(int timeout_ms);
  uint16_t Port() const;  // host order

 private:
  struct Message {
    uint16_t command = 0;          // GVCP_EVENT_CMD or GVCP_EVENTDATA_CMD
    std::vector<uint8_t> payload;  // entries, then the data of an EVENTDATA_CMD
  };
  struct Destination {
    uint32_t ip = 0;    // network order
    uint16_t port = 0;  // network order; 0: channel closed
    uint32_t timeout_ms = 0;
    uint32_t retries = 0;
  };

  void Run();
  Destination ReadDestination();
  bool Enqueue(Message m);
  void TakeAcks(const Destination& d);
  void SendNext(const Destination& d);
  bool Transmit(const Destination& d);
  void DiscardAll();
  void Generate();

  DeviceModel& model_;
  const CameraConfig config_;
  LiveCounters& counters_;
  uint32_t camera_ip_ = 0;
  UdpSocket sock_;
  Wakeup wakeup_;
  std::thread thread_;
  std::atomic<bool> running_{false};

  // Queue and the message in flight, guarded by mu_.
  mutable std::mutex mu_;
  std::deque<Message> queue_;
  bool in_flight_ = false;
  Message current_;
  uint16_t current_id_ = 0;
  uint16_t last_id_ = 0;
  uint32_t retries_left_ = 0;
  Clock::time_point deadline_{};

  // Generator state (thread only).
  Clock::time_point next_generated_{};
  uint64_t generated_ = 0;

  std::mutex other_mu_;
  UdpSocket other_sock_;
};

}  // namespace vexa::sim
