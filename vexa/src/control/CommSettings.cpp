// Reads and temporarily changes the controller's time-out and retry registers.
#include "control/CommSettings.h"

#include <atomic>

#include "transport/TLC.h"
#include "vexa/gentl.h"

namespace vexa {

namespace {
// Used while no controller exists.
std::atomic<uint32_t> g_timeout{kDefaultCommTimeoutMs};
std::atomic<uint32_t> g_retries{kDefaultRetries};

std::atomic<uint32_t>& Cell(CTLC* tlc, uint32_t address, std::atomic<uint32_t>& fallback) {
  if (tlc) {
    if (std::atomic<uint32_t>* c = tlc->RegCell(address)) return *c;
  }
  return fallback;
}
}  // namespace

// Each read holds the controller for its duration: the transport layer may be
// closed by another thread meanwhile.
uint32_t CommTimeoutMs() { return Cell(ControllerRef().get(), TLC_REGISTER_COMM_TIMEOUT, g_timeout).load(); }
uint32_t RetryRegister() { return Cell(ControllerRef().get(), TLC_REGISTER_NUM_OF_RETRIES, g_retries).load(); }

ScopedCommSettings::ScopedCommSettings(uint32_t timeoutMs, uint32_t retries) : tlc_(ControllerRef()) {
  oldTimeout_ = Cell(tlc_.get(), TLC_REGISTER_COMM_TIMEOUT, g_timeout).exchange(timeoutMs);
  oldRetries_ = Cell(tlc_.get(), TLC_REGISTER_NUM_OF_RETRIES, g_retries).exchange(retries);
}

ScopedCommSettings::~ScopedCommSettings() {
  // A controller closed meanwhile is not current any more; its successor keeps its own values.
  if (CurrentTLC() != tlc_.get()) return;
  Cell(tlc_.get(), TLC_REGISTER_COMM_TIMEOUT, g_timeout).store(oldTimeout_);
  Cell(tlc_.get(), TLC_REGISTER_NUM_OF_RETRIES, g_retries).store(oldRetries_);
}

}  // namespace vexa
