// The little exchange the guest NIC test and its host peer play over UDP frames:
// the guest says hello until the host answers, the host then sends numbered
// frames, many times what the guest's receive ring holds, in windows: the guest
// reports how many distinct ones it holds after each window, and a window is sent
// again until that report covers it (an adapter whose ring is full drops frames).
#pragma once
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "vexa/common/netframe.h"

namespace vexa::test::nic {

inline constexpr uint16_t kPort = 40000;
inline constexpr int kBurst = 300;
inline constexpr int kWindow = 20;  // below the guest's ring of 32
inline constexpr size_t kBurstPayload = 1200;
inline const char* const kGuestIp = "169.254.99.99";
inline const char* const kHostIp = "169.254.99.1";
inline constexpr common::_MAC_ADDR_TAG kHostMac{{0x02, 0x76, 0x78, 0x00, 0x00, 0x01}};

inline common::UdpFrameAddresses Addresses(const common::_MAC_ADDR_TAG& src, const common::_MAC_ADDR_TAG& dst,
                                           bool fromGuest) {
  common::UdpFrameAddresses a;
  a.src_mac = src;
  a.dst_mac = dst;
  a.src_ip = inet_addr(fromGuest ? kGuestIp : kHostIp);
  a.dst_ip = inet_addr(fromGuest ? kHostIp : kGuestIp);
  a.src_port = htons(kPort);
  a.dst_port = htons(kPort);
  return a;
}

// The text payload of a test frame to port kPort, or "" for anything else.
inline std::string Message(const uint8_t* frame, size_t n) {
  common::UdpFrameView v;
  if (common::ParseUdpFrame(frame, n, &v) != common::ParseStatus::kOk || v.dst_port != htons(kPort)) return {};
  size_t len = 0;
  while (len < v.payload_len && len < 64 && v.payload[len] >= 0x20 && v.payload[len] < 0x7F) ++len;
  return std::string(reinterpret_cast<const char*>(v.payload), len);
}

}  // namespace vexa::test::nic
