// The communication time-out and retry count of GVCP traffic, as the transport-
// layer registers hold them. While no controller exists the defaults apply, so the
// adapter managers and commands work on their own too.
#pragma once
#include <cstdint>
#include <memory>

class CTLC;

namespace vexa {

inline constexpr uint32_t kDefaultCommTimeoutMs = 500;
inline constexpr uint32_t kDefaultRetries = 3;

// TLC_REGISTER_COMM_TIMEOUT in milliseconds.
uint32_t CommTimeoutMs();
// TLC_REGISTER_NUM_OF_RETRIES.
uint32_t RetryRegister();

// Sets both registers for its lifetime and puts the old values back. The registers
// are library-wide: every transaction that runs meanwhile uses the new values.
class ScopedCommSettings {
 public:
  ScopedCommSettings(uint32_t timeoutMs, uint32_t retries);
  ~ScopedCommSettings();
  ScopedCommSettings(const ScopedCommSettings&) = delete;
  ScopedCommSettings& operator=(const ScopedCommSettings&) = delete;

 private:
  std::shared_ptr<CTLC> tlc_;  // held, so its cells outlive a close meanwhile
  uint32_t oldTimeout_;
  uint32_t oldRetries_;
};

}  // namespace vexa
