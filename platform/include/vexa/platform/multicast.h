// Multicast group membership of an adapter, held by an open socket.
#pragma once
#include <cstdint>

namespace vexa::platform {

// Joins `group` on the interface with address `hostIp` (both network order).
// Returns the socket that holds the membership, or -1.
int JoinMulticastGroup(uint32_t hostIp, uint32_t group);
void LeaveMulticastGroup(int socket);

}  // namespace vexa::platform
