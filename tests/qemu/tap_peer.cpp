// Host side of the guest NIC test: talks UDP frames to the guest's adapter through
// a packet socket on the TAP device (see nic_test_protocol.h). Exit 0 when the
// guest reported the whole burst.
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nic_test_protocol.h"

using namespace vexa::test::nic;
using vexa::common::_MAC_ADDR_TAG;
using Clock = std::chrono::steady_clock;

namespace {

// Raw packet socket bound to the TAP device, opened in main and used by Send and Receive.
int g_fd = -1;

// Sends text plus a NUL, padded with a filler byte up to padTo bytes; returns false when the frame
// cannot be built or is not sent whole.
bool Send(const _MAC_ADDR_TAG& guest, const std::string& text, size_t padTo = 0) {
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  if (payload.size() < padTo) payload.resize(padTo, 0x5A);
  uint8_t frame[2048];
  const size_t n = vexa::common::BuildUdpFrame(frame, sizeof frame, Addresses(kHostMac, guest, false), 1,
                                               payload.data(), payload.size());
  return n != 0 && send(g_fd, frame, n, 0) == static_cast<ssize_t>(n);
}

// The next test message from the guest within `ms`, with its source address.
std::string Receive(int ms, _MAC_ADDR_TAG* from) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    pollfd p{g_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t frame[2048];
    sockaddr_ll sll{};
    socklen_t len = sizeof sll;
    const ssize_t n = recvfrom(g_fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&sll), &len);
    // A socket bound with ETH_P_ALL also sees the frames this program sends; PACKET_OUTGOING skips
    // them.
    if (n <= 0 || sll.sll_pkttype == PACKET_OUTGOING) continue;
    std::string m = Message(frame, static_cast<size_t>(n));
    if (m.empty()) continue;
    // Bytes 6 to 11 of the Ethernet header are the source MAC; *from is changed only when a
    // message is returned.
    std::memcpy(from->addr, frame + 6, 6);
    return m;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TAP_DEVICE TIMEOUT_SECONDS\n", argv[0]);
    return 2;
  }
  const int timeoutMs = std::atoi(argv[2]) * 1000;
  g_fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  // if_nametoindex gives 0 for an unknown device, caught together with the socket and bind
  // failures.
  sll.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
  if (g_fd < 0 || sll.sll_ifindex == 0 || bind(g_fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    std::perror("tap_peer: packet socket");
    return 2;
  }
  _MAC_ADDR_TAG guest{};
  std::string m;
  const auto start = Clock::now();
  while ((m = Receive(timeoutMs, &guest)).rfind("hello", 0) != 0)
    if (Clock::now() - start > std::chrono::milliseconds(timeoutMs)) {
      std::printf("tap_peer: no hello from the guest\n");
      return 1;
    }
  std::printf("tap_peer: '%s' from %02x:%02x:%02x:%02x:%02x:%02x\n", m.c_str(), guest.addr[0], guest.addr[1],
              guest.addr[2], guest.addr[3], guest.addr[4], guest.addr[5]);
  // Answer until the guest acknowledges (its receiver may still be starting).
  for (int i = 0; m.rfind("ack", 0) != 0; ++i) {
    if (i > 300) {
      std::printf("tap_peer: no ack\n");
      return 1;
    }
    Send(guest, "reply " + std::to_string(i));
    m = Receive(100, &guest);
  }
  std::printf("tap_peer: '%s'\n", m.c_str());
  int resent = 0;
  // With kBurst 300 and kWindow 20 this is 15 windows, 0..19 through 280..299, in order.
  for (int w = 0; w * kWindow < kBurst; ++w) {
    const int last = std::min(kBurst, (w + 1) * kWindow);
    // Each try sends the whole window again and listens for up to 2 seconds for a "got N" with N
    // at least last; after 30 tries the test fails.
    for (int tries = 0;; ++tries) {
      if (tries == 30) {
        std::printf("tap_peer: the guest never reported frames up to %d\n", last);
        return 1;
      }
      // Counts every try after the first of a window.
      resent += tries > 0;
      for (int i = w * kWindow; i < last; ++i) Send(guest, "burst " + std::to_string(i), kBurstPayload);
      const auto until = Clock::now() + std::chrono::seconds(2);
      int reported = -1;
      while (Clock::now() < until && reported < last)
        if ((m = Receive(200, &guest)).rfind("got ", 0) == 0) reported = std::atoi(m.c_str() + 4);
      if (reported >= last) break;
    }
  }
  std::printf("tap_peer: %d windows sent again\n", resent);
  std::printf("tap_peer: '%s'\n", m.c_str());
  // Succeeds only when the last message received is exactly "got 300".
  return m == "got " + std::to_string(kBurst) ? 0 : 1;
}
