// Message channel of the simulated camera.
#include "events.h"

#include <algorithm>

#include "vexa/common/bootstrap.h"
#include "vexa/common/gvcp.h"

namespace vexa::sim {

using namespace vexa::common;

namespace {
// Longest wait of the thread when nothing is due: how late it notices MCP changes.
constexpr int kIdlePollMs = 20;
}  // namespace

// Holds the model and counters by reference, so both must outlive the channel; the configuration
// is kept as a copy.
MessageChannel::MessageChannel(DeviceModel& model, const CameraConfig& config, LiveCounters& counters)
    : model_(model), config_(config), counters_(counters) {}

// Stop joins the thread before the members it uses are destroyed; destroying a std::thread that is
// still joinable would end the program.
MessageChannel::~MessageChannel() { Stop(); }

// Setting next_generated_ to now makes the first generated event due on the thread's first round.
// The thread starts only after the socket opened, so a failed open leaves no thread running.
bool MessageChannel::Start(uint32_t camera_ip, std::string* error) {
  camera_ip_ = camera_ip;
  // Events leave from a port of their own: acknowledges come back to it.
  if (!sock_.Open(camera_ip, 0, false, false, error)) return false;
  next_generated_ = Clock::now();
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Clearing running_ and signalling the wakeup makes the thread's wait return at once instead of
// after up to kIdlePollMs. The join comes before sock_ is closed because the thread still uses it.
// other_sock_ is closed under other_mu_ because SendRaw may be using it from another thread.
void MessageChannel::Stop() {
  running_ = false;
  wakeup_.Signal();
  if (thread_.joinable()) thread_.join();
  sock_.Close();
  std::lock_guard lock(other_mu_);
  other_sock_.Close();
}

uint16_t MessageChannel::Port() const { return NetToHost16(sock_.LocalPort()); }

// Reads with a null peer, so the privilege checks are skipped. The port is the low 16 bits of MCP:
// MCP 0x0000C350 gives host port 50000, which is then converted to network order for SendTo.
MessageChannel::Destination MessageChannel::ReadDestination() {
  Destination d;
  uint32_t mcp = 0, mcda = 0;
  model_.Read(nullptr, GEV_REG_MCP, &mcp);
  model_.Read(nullptr, GEV_REG_MCDA, &mcda);
  model_.Read(nullptr, GEV_REG_MCTT, &d.timeout_ms);
  model_.Read(nullptr, GEV_REG_MCRC, &d.retries);
  d.ip = HostToNet32(mcda);
  d.port = HostToNet16(static_cast<uint16_t>(mcp & 0xFFFF));
  // A channel without a destination address is as good as closed.
  if (mcda == 0) d.port = 0;
  return d;
}

// Rejects an empty or oversized event list and oversized data, and data that comes with more than
// one event. Those rejections are not counted; only a closed channel counts as a discard. All
// entries share one timestamp read. Two events without data give a 32-byte EVENT_CMD payload; one
// event with 8 data bytes gives 24 bytes as EVENTDATA_CMD.
bool MessageChannel::Raise(const std::vector<EventSpec>& events, const std::vector<uint8_t>& data) {
  if (events.empty() || events.size() > kMaxEventsPerMessage || data.size() > kMaxEventData ||
      (!data.empty() && events.size() != 1)) {
    return false;
  }
  if (ReadDestination().port == 0) {
    ++counters_.events_discarded;
    return false;
  }
  const uint64_t ts = model_.Timestamp();
  Message m;
  m.command = data.empty() ? GVCP_EVENT_CMD : GVCP_EVENTDATA_CMD;
  m.payload.resize(16 * events.size() + data.size());
  for (size_t k = 0; k < events.size(); ++k) {
    EventEntry e{events[k].id, events[k].channel, events[k].block_id, static_cast<uint32_t>(ts >> 32),
                 static_cast<uint32_t>(ts)};
    StoreEventEntry(m.payload.data() + 16 * k, e);
  }
  std::copy(data.begin(), data.end(), m.payload.begin() + 16 * static_cast<long>(events.size()));
  return Enqueue(std::move(m));
}

// The wakeup is signalled after mu_ is released, so the thread can take the lock as soon as it
// wakes.
bool MessageChannel::Enqueue(Message m) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= config_.event_queue_limit) {
      ++counters_.events_discarded;
      return false;
    }
    queue_.push_back(std::move(m));
  }
  wakeup_.Signal();
  return true;
}

// Bypasses the queue, ids and acknowledges. The socket on the other source address is opened
// lazily on first use, and a failed open only shows as a send error.
bool MessageChannel::SendRaw(const std::vector<uint8_t>& bytes, bool from_other_address) {
  Destination d = ReadDestination();
  if (d.port == 0) return false;
  bool sent = false;
  if (from_other_address) {
    std::lock_guard lock(other_mu_);
    if (!other_sock_.IsOpen())
      other_sock_.Open(OtherSourceAddress(config_.other_address, camera_ip_), 0, false, false, nullptr);
    sent = other_sock_.IsOpen() && other_sock_.SendTo(bytes.data(), bytes.size(), d.ip, d.port);
  } else {
    sent = sock_.SendTo(bytes.data(), bytes.size(), d.ip, d.port);
  }
  if (sent)
    ++counters_.raw_messages;
  else
    ++counters_.send_errors;
  return sent;
}

// Polls every millisecond until nothing is queued and no message waits for its acknowledge. A
// timeout of 0 checks exactly once.
bool MessageChannel::WaitIdle(int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() && !in_flight_) return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Each round waits at most kIdlePollMs. The wait is shortened to the acknowledge deadline of a
// message in flight, or to zero when messages are queued, or to the next generated event. Rounding
// up means a deadline 2.3 ms away gives a 3 ms wait, so the thread never wakes just before it.
void MessageChannel::Run() {
  const bool generating = config_.event_generator.rate_hz > 0 && !config_.event_generator.ids.empty();
  while (running_) {
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(kIdlePollMs);
    {
      std::lock_guard lock(mu_);
      if (in_flight_)
        wait =
            std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline_ - now, Clock::duration{})));
      else if (!queue_.empty())
        wait = std::chrono::milliseconds(0);
    }
    if (generating)
      wait = std::min(wait,
                      std::chrono::ceil<std::chrono::milliseconds>(std::max(next_generated_ - now, Clock::duration{})));
    int fds[2] = {wakeup_.fd(), sock_.fd()};
    bool ready[2] = {};
    WaitReadable(fds, 2, ready, static_cast<int>(wait.count()));
    if (ready[0]) wakeup_.Clear();
    // The destination is read again each round, so MCP and MCDA changes take effect within one
    // wait.
    Destination d = ReadDestination();
    if (ready[1]) TakeAcks(d);
    // A closed channel drops everything queued and in flight, so stale events are not sent when it
    // reopens.
    if (d.port == 0) {
      DiscardAll();
      continue;
    }
    if (generating) Generate();
    SendNext(d);
  }
}

// At 50 Hz the period is 20 ms. Event ids cycle through the configured list. block_id is the
// 1-based count truncated to 16 bits. Data bytes are the low 8 bits of the count plus their index.
// Raise may refuse the event when the queue is full.
void MessageChannel::Generate() {
  const auto& g = config_.event_generator;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / g.rate_hz));
  const auto now = Clock::now();
  if (now < next_generated_) return;
  // After a stall, carry on at the rate rather than send the missed ones in a burst.
  next_generated_ += period;
  if (next_generated_ < now) next_generated_ = now + period;
  EventSpec e;
  e.id = g.ids[generated_ % g.ids.size()];
  e.block_id = static_cast<uint16_t>(generated_ + 1);
  std::vector<uint8_t> data(std::min(g.data_bytes, kMaxEventData));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(generated_ + i);
  ++generated_;
  Raise({e}, data);
}

// Drains at most 64 datagrams per round, so a flood cannot hold off sending. An acknowledge counts
// only when it parses, comes from the destination IP, and matches both the id and the answer code;
// the source port is not compared.
void MessageChannel::TakeAcks(const Destination& d) {
  uint8_t buf[GVCP_MAX_PACKET];
  for (int k = 0; k < 64; ++k) {
    uint32_t ip = 0;
    uint16_t port = 0;
    long n = sock_.RecvFrom(buf, sizeof buf, &ip, &port);
    if (n < 0) break;
    GvcpAckView a;
    bool parsed =
        static_cast<size_t>(n) <= sizeof buf && ParseGvcpAck(buf, static_cast<size_t>(n), &a) == ParseStatus::kOk;
    std::lock_guard lock(mu_);
    // The acknowledge of an EVENT_CMD is EVENT_ACK (+1), of an EVENTDATA_CMD EVENTDATA_ACK.
    if (parsed && in_flight_ && ip == d.ip && a.ack_id == current_id_ && a.answer == current_.command + 1) {
      in_flight_ = false;
      ++counters_.event_acks;
    } else {
      ++counters_.event_acks_ignored;
    }
  }
}

// Runs with mu_ held from SendNext. A zero length from BuildGvcpCommand, meaning the message did
// not fit, is counted as a send error.
bool MessageChannel::Transmit(const Destination& d) {
  uint8_t out[GVCP_MAX_MESSAGE_PACKET];
  const uint8_t flag = config_.event_ack_required ? GVCP_FLAG_ACK_REQUIRED : 0;
  size_t n = BuildGvcpCommand(out, sizeof out, flag, current_.command, current_id_, current_.payload.data(),
                              current_.payload.size());
  if (n && sock_.SendTo(out, n, d.ip, d.port)) return true;
  ++counters_.send_errors;
  return false;
}

// The timeout is at least 1 ms, so an MCTT of 0 does not retransmit on every round. With MCRC 2 a
// message goes out at most three times. Without required acknowledges the loop sends the whole
// queue at once; with them, one message at a time.
void MessageChannel::SendNext(const Destination& d) {
  const auto now = Clock::now();
  const auto timeout = std::chrono::milliseconds(std::max<uint32_t>(d.timeout_ms, 1));
  std::lock_guard lock(mu_);
  if (in_flight_ && now >= deadline_) {
    if (retries_left_ > 0) {
      --retries_left_;
      ++counters_.event_retransmits;
      // A retransmission keeps the id, so a late acknowledge of an earlier copy still matches.
      Transmit(d);
      deadline_ = now + timeout;
    } else {
      in_flight_ = false;
      ++counters_.events_unacknowledged;
    }
  }
  while (!in_flight_ && !queue_.empty()) {
    current_ = std::move(queue_.front());
    queue_.pop_front();
    // Request ids count up and skip 0, which GVCP does not use.
    if (++last_id_ == 0) ++last_id_;
    current_id_ = last_id_;
    ++counters_.events_sent;
    Transmit(d);
    if (config_.event_ack_required) {
      in_flight_ = true;
      retries_left_ = d.retries;
      deadline_ = now + timeout;
    }
  }
}

void MessageChannel::DiscardAll() {
  std::lock_guard lock(mu_);
  counters_.events_discarded += queue_.size() + (in_flight_ ? 1 : 0);
  queue_.clear();
  in_flight_ = false;
}

}  // namespace vexa::sim
