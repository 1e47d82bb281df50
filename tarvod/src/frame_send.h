// Sending the engine's own frames (resend requests) through the host's IP stack:
// the UDP payload of the frame goes to the frame's destination address and port.
#pragma once
#include <cstdint>

namespace vexa::tarvod {

// False when the frame is not a whole IPv4/UDP frame or the send failed.
bool SendFramePayload(int udpSocket, const uint8_t* frame, uint32_t length);

}  // namespace vexa::tarvod
