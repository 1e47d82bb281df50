// Defaults of the hardware-access interface.
#include "vexa/zephra/hw_access.h"

#include <thread>

namespace vexa::zephra {

HardwareAccess::~HardwareAccess() = default;

void HardwareAccess::DelayMicroseconds(uint32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

}  // namespace vexa::zephra
