// Multicast group membership of an adapter, held by an open socket.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vexa::platform {

// Joins `group` on the interface with address `hostIp` (both network order).
// Returns the socket that holds the membership, or -1.
int JoinMulticastGroup(uint32_t hostIp, uint32_t group);
void LeaveMulticastGroup(int socket);

// A socket that receives datagrams sent to `group`:`port` on the interface with
// address `hostIp` (all network order), and only those. Returns -1 on failure.
int OpenMulticastReceiver(uint32_t hostIp, uint32_t group, uint16_t port);
// Waits up to `timeoutMs` for a datagram and reads it into `data`; returns its
// length (cut to `capacity`), or -1 when none came.
int ReceiveWithin(int socket, void* data, size_t capacity, uint32_t timeoutMs);

}  // namespace vexa::platform
