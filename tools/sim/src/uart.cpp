// Serial port of the simulated camera.
#include "uart.h"

#include <algorithm>

#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"

namespace vexa::sim {

using namespace vexa::common;

Uart::Uart(const UartConfig& config, LiveCounters& counters) : config_(config), counters_(counters) {}

// True for every address from the receive count register up to the end of the transmit window, so
// the receive data window and the transmit block both fall inside this one range.
bool Uart::Covers(uint32_t address) const {
  return address >= reg::kUartReceiveCount && address < reg::kUartTransmit + reg::kUartTransmitWindow;
}

// Moves each reply whose due time has passed into the waiting bytes, oldest first, and stops at
// the first one not yet due; config_ is const, so the delay is fixed and replies queue in due
// order.
void Uart::Promote(Clock::time_point now) {
  while (!replies_.empty() && replies_.front().first <= now) {
    rx_ += replies_.front().second;
    replies_.pop_front();
  }
}

uint16_t Uart::Read(uint32_t address, uint32_t* value) {
  std::lock_guard lock(mu_);
  if (address == reg::kUartReceiveCount) {
    Promote(Clock::now());
    // A new latch happens only after the data window was read or when nothing is latched;
    // otherwise the same bytes are answered again. With 300 bytes waiting and a window of 256, 256
    // are latched and 44 wait for the next latch.
    if (latched_read_ || latched_.empty()) {
      const size_t n = std::min<size_t>(rx_.size(), std::min(config_.receive_window, reg::kUartReceiveWindow));
      latched_ = rx_.substr(0, n);
      rx_.erase(0, n);
      latched_read_ = false;
    }
    *value = static_cast<uint32_t>(latched_.size());
    return GEV_STATUS_SUCCESS;
  }
  if (address >= reg::kUartReceiveData && address < reg::kUartReceiveData + reg::kUartReceiveWindow) {
    // Bytes to the host are counted once per latch, on the first data read, however often the
    // window is read.
    if (!latched_read_) {
      latched_read_ = true;
      counters_.uart_bytes_to_host += latched_.size();
    }
    const size_t at = address - reg::kUartReceiveData;
    uint8_t word[4] = {};
    // The byte offset picks the word, so the address at data window start plus 8 gives latched
    // bytes 8 to 11; bytes past the latched length read as zero.
    for (size_t i = 0; i < 4 && at + i < latched_.size(); ++i) word[i] = static_cast<uint8_t>(latched_[at + i]);
    // Register values travel big-endian: the bytes read are the word's bytes in order.
    *value = LoadBE32(word);
    return GEV_STATUS_SUCCESS;
  }
  *value = 0;  // the transmit block reads as zeros
  return GEV_STATUS_SUCCESS;
}

uint16_t Uart::Write(uint32_t address, uint32_t value) {
  // The receive registers cannot be written.
  if (address < reg::kUartTransmit) return GEV_STATUS_WRITE_PROTECT;
  uint8_t word[4];
  StoreBE32(word, value);
  const uint32_t offset = address - reg::kUartTransmit;
  std::lock_guard lock(mu_);
  if (offset == 0) {
    // The register value is stored big-endian and then reassembled little-endian, so the bytes 05
    // 00 00 00 written by the host give a count of 5.
    const uint32_t count =
        uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 | uint32_t{word[3]} << 24;
    // The count word takes 4 bytes of the window; a count too large for the rest also closes any
    // block being written.
    if (count > reg::kUartTransmitWindow - 4) {
      tx_open_ = false;
      return GEV_STATUS_INVALID_PARAMETER;
    }
    tx_.assign(count, '\0');
    tx_open_ = true;
    if (count == 0) Complete();
    return GEV_STATUS_SUCCESS;
  }
  // Words past the end of a block (its padding) and words without a block are taken and ignored.
  if (!tx_open_ || offset - 4 >= tx_.size()) return GEV_STATUS_SUCCESS;
  const size_t at = offset - 4;
  for (size_t i = 0; i < 4 && at + i < tx_.size(); ++i) tx_[at + i] = static_cast<char>(word[i]);
  // The block completes on the write that covers its last byte, even if earlier words were never
  // written; with a count of 5 that is the word at offset 8.
  if (at + 4 >= tx_.size()) Complete();
  return GEV_STATUS_SUCCESS;
}

void Uart::Complete() {
  tx_open_ = false;
  requests_.push_back(tx_);
  ++counters_.uart_requests;
  counters_.uart_bytes_from_host += tx_.size();
  std::string reply;
  if (config_.peer == UartPeer::kLoopback) {
    reply = tx_;
  } else if (config_.peer == UartPeer::kScript) {
    const std::string* fallback = nullptr;
    bool matched = false;
    // The first exact match wins; if none matches, the first "*" entry answers. An empty reply, as
    // an echo of an empty block gives, queues nothing.
    for (const auto& [request, answer] : config_.script) {
      if (request == tx_) {
        reply = answer;
        matched = true;
        break;
      }
      if (request == "*" && !fallback) fallback = &answer;
    }
    if (!matched && fallback) reply = *fallback;
  }
  if (!reply.empty())
    replies_.emplace_back(Clock::now() + std::chrono::milliseconds(config_.reply_delay_ms), std::move(reply));
}

void Uart::Inject(const std::string& bytes) {
  std::lock_guard lock(mu_);
  rx_ += bytes;
}

std::vector<std::string> Uart::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace vexa::sim
