// The driver stream configuration of an image stream.
#include "stream/StreamConfig.h"

#include <cstring>

#include "stream/ImageStream.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"

namespace vexa {

using namespace vexa::common;

void BuildStreamConfig(const CImageStream& s, const _MAC_ADDR_TAG& cameraMac, const _MAC_ADDR_TAG& hostMac,
                       uint32_t hostIp, TARVO_STREAM_CONFIG* config) {
  TARVO_STREAM_CONFIG& c = *config;
  std::memset(&c, 0, sizeof c);
  c.CameraAddress = s.GetDeviceIP();
  c.HostPort = HostToNet16(s.GetHostPort());
  c.FrameSize = (s.GetPacketSize() & 0xFFFF) + 14;
  // A stream to a multicast group is received on the group (the UDP packet path binds to it).
  if (IsMulticastIpHostOrder(s.GetDestination())) c.Destination = HostToNet32(s.GetDestination());
  UdpFrameAddresses a;
  a.dst_mac = cameraMac;
  a.src_mac = hostMac;
  a.src_ip = hostIp;
  a.dst_ip = s.GetDeviceIP();
  a.src_port = HostToNet16(4212);
  a.dst_port = HostToNet16(GVCP_PORT);
  uint8_t* f = c.ResendFrame;
  BuildUdpFrameHeader(f, sizeof c.ResendFrame, a, 0, 20);
  f[24] = f[25] = 0;  // the engine fills the header checksum
  uint8_t* g = f + UDP_FRAME_HEADER_SIZE;
  g[0] = GVCP_KEY;
  g[1] = 0;
  StoreBE16(g + 2, GVCP_PACKETRESEND_CMD);
  StoreBE16(g + 4, 12);
  StoreBE16(g + 6, 0);
  StoreBE16(g + 8, static_cast<uint16_t>(s.GetChannelIndex()));
  c.ImageTime = s.GetMaxImageTime();
  c.ResendTime = s.GetMaxRetransTime();
  c.ResendEnabled = s.GetRetransEnabled() ? 1 : 0;
}

}  // namespace vexa
