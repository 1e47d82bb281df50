// Whether a UDP port can be bound on an address right now.
#pragma once
#include <cstdint>

namespace vexa::platform {

// `ip` in network order, `port` in host order.
bool IsUdpPortFree(uint32_t ip, uint16_t port);

}  // namespace vexa::platform
