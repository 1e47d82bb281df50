// The simulated camera's serial port, mapped into its registers:
//   kUartTransmit       the host writes a block: a little-endian byte count, the
//                       bytes, zero padding to whole words; the block is handed to
//                       the peer once its last word is written.
//   kUartReceiveCount   reading it latches up to kUartReceiveWindow waiting bytes
//                       and answers their number (big-endian). The same bytes stay
//                       latched, and are counted again, until the data window has
//                       been read; the next count read then latches the next ones.
//   kUartReceiveData    the latched bytes, word by word (READREG or READMEM).
// The peer is a loopback (echo) or a script of request -> reply pairs; its replies
// become readable reply_delay_ms after the request.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "counters.h"
#include "device_model.h"

namespace vexa::sim {

class Uart : public RegisterExtension {
 public:
  Uart(const UartConfig& config, LiveCounters& counters);

  bool Covers(uint32_t address) const override;
  uint16_t Read(uint32_t address, uint32_t* value) override;
  uint16_t Write(uint32_t address, uint32_t value) override;

  // Bytes the peer sends unasked; readable at once.
  void Inject(const std::string& bytes);
  std::vector<std::string> Requests() const;

 private:
  void Complete();
  void Promote(Clock::time_point now);

  const UartConfig config_;
  LiveCounters& counters_;
  mutable std::mutex mu_;
  // Transmit block being written.
  std::string tx_;
  bool tx_open_ = false;
  // Replies not yet due, bytes waiting, and the latched bytes.
  std::deque<std::pair<Clock::time_point, std::string>> replies_;
  std::string rx_;
  std::string latched_;
  bool latched_read_ = true;
  std::vector<std::string> requests_;
};

}  // namespace vexa::sim
