// The stream configuration a test, benchmark or fuzz target hands the capture
// engine: camera and host endpoints, packet size, times and a PACKETRESEND frame
// from the host's port 4212 to the camera's control port (checksum left to the engine).
#pragma once
#include <arpa/inet.h>

#include <cstring>

#include "vexa/common/gvcp.h"
#include "vexa/common/netframe.h"
#include "vexa/common/tarvo_records.h"

namespace vexa::test {

inline TARVO_STREAM_CONFIG MakeStreamConfig(uint32_t cameraIp, uint32_t hostIp, uint16_t hostPort, uint32_t packetSize,
                                            const uint8_t* cameraMac, uint32_t imageTime, uint32_t resendTime,
                                            bool resend) {
  namespace vc = vexa::common;
  TARVO_STREAM_CONFIG c{};
  c.CameraAddress = cameraIp;
  c.HostPort = hostPort;
  c.FrameSize = packetSize + 14;
  vc::UdpFrameAddresses a;
  if (cameraMac) std::memcpy(a.dst_mac.addr, cameraMac, 6);
  a.src_ip = hostIp;
  a.dst_ip = cameraIp;
  a.src_port = htons(4212);
  a.dst_port = htons(vc::GVCP_PORT);
  uint8_t cmd[20];
  const size_t n = vc::BuildPacketResendCmd(cmd, sizeof cmd, 0, 0, 0, 0, 0);
  vc::BuildUdpFrame(c.ResendFrame, sizeof c.ResendFrame, a, 0, cmd, n);
  c.ResendFrame[24] = c.ResendFrame[25] = 0;
  c.ImageTime = imageTime;
  c.ResendTime = resendTime;
  c.ResendEnabled = resend ? 1 : 0;
  return c;
}

}  // namespace vexa::test
