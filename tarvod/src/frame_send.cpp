// Frame payloads through a datagram socket.
#include "frame_send.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "vexa/common/netframe.h"

namespace vexa::tarvod {

// Only the UDP payload goes out, so the host's stack writes its own headers.
bool SendFramePayload(int udpSocket, const uint8_t* frame, uint32_t length) {
  common::UdpFrameView v;
  // A negative socket or any frame that ParseUdpFrame does not report as kOk fails before an
  // address is built.
  if (udpSocket < 0 || common::ParseUdpFrame(frame, length, &v) != common::ParseStatus::kOk) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = v.ip.dst_ip;
  to.sin_port = v.dst_port;
  ssize_t n = sendto(udpSocket, v.payload, v.payload_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // A short send counts as failure.
  return n == static_cast<ssize_t>(v.payload_len);
}

}  // namespace vexa::tarvod
