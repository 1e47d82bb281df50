// Whole Ethernet frames as an adapter may hand them over.
#include "fuzz_check.h"
#include "vexa/common/netframe.h"

using namespace vexa::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UdpFrameView u;
  // Every view from a successful UDP parse must lie inside the input.
  if (ParseUdpFrame(data, size, &u) == ParseStatus::kOk) {
    CheckInside(data, size, u.udp, u.udp_length);
    CheckInside(data, size, u.payload, u.payload_len);
    CheckInside(data, size, u.ip.payload, u.ip.payload_len);
    // The UDP payload plus the UDP header must equal the UDP length field.
    if (u.payload_len + UDP_HEADER_SIZE != u.udp_length) __builtin_trap();
    (void)Ipv4HeaderChecksumOk(data + ETH_HEADER_SIZE, u.ip.header_len);
    (void)UdpChecksumOk(u.ip.src_ip, u.ip.dst_ip, u.udp, u.udp_length);
  }
  // The same bytes are also tried as ARP. Only the parse must not crash.
  ArpView a;
  (void)ParseArpFrame(data, size, &a);
  return 0;
}
