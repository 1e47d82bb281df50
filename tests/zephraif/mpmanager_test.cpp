// The transport layer's dedicated-NIC adapter manager over the engine on the
// software 8254x adapter: its interfaces listed after the filter ones, driver
// sockets by number, datagrams with their sender learned into the shared ARP
// table, and quiet polls that write no event-log entry.
#include "transport/MPManager.h"

#include "../zephra/zephra_fixture.h"
#include "base/ErrorLog.h"
#include "transport/Factories.h"
#include "vexa/platform/eventlog.h"

namespace vexa::test {
namespace {

class MPManagerTest : public ZephraTest {
 public:
  void SetUp() override {
    systemQueue_ = true;
    ZephraTest::SetUp();
    name_ = "Zephra I\\Adapter " + std::to_string(vz::AdapterNumber(adapter_));
  }
  std::string name_;
};

TEST_F(MPManagerTest, AdaptersAreListedAfterTheFilterOnesAndOpenByNumber) {
  const std::vector<std::string> names = CSystemFactory::GetBusNames();
  size_t firstZephra = names.size(), lastFilter = 0;
  bool mine = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].rfind("Zephra I\\Adapter ", 0) == 0) firstZephra = std::min(firstZephra, i);
    if (names[i].rfind("Filter\\", 0) == 0) lastFilter = i;
    mine = mine || names[i] == name_;
  }
  EXPECT_TRUE(mine) << name_;
  if (firstZephra < names.size() && lastFilter) {
    EXPECT_GT(firstZephra, lastFilter);
  }
  CMPManager m(name_.c_str());
  EXPECT_EQ(m.IsValid(), 1);
  EXPECT_EQ(m.GetHostIP(), CMPManager::kHostIp);
  EXPECT_EQ(m.IPBroadcastAddress(), 0xFFFFFEA9u);
  for (const char* bad : {"Zephra I\\Adapter", "Zephra I\\Adapter 12x", "Zephra I\\Adapter 99"}) {
    CMPManager b(bad);
    EXPECT_EQ(b.IsValid(), 0) << bad;
    EXPECT_EQ(b.OpenSS(htons(4000), false), CNICManager::kNoSocket);
  }
}

TEST_F(MPManagerTest, SocketsByNumberDatagramsAndTheSharedArpTable) {
  CMPManager m(name_.c_str()), other(name_.c_str());
  ASSERT_EQ(m.IsValid(), 1);
  const uint8_t s = m.OpenSS(htons(4212), false);
  EXPECT_EQ(s, 0);
  m.CloseSS(s);
  EXPECT_EQ(m.OpenSS(htons(4212), false), 0);  // the number comes back
  const uint8_t never = 77;
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(static_cast<uint16_t>(m.SendSS(never, data, 4, Ip("169.254.1.10"), htons(3956), nullptr)), 0xFFFF);

  // Quiet polls: nothing arrives, and no event-log entry is written for it.
  {
    platform::EventCapture capture;
    EXPECT_EQ(m.IsDataAvailableWithin(0, 60), 0);
    EXPECT_TRUE(capture.Events().empty()) << capture.Events().size() << " entries";
  }

  // A datagram from a camera: payload, sender, and its MAC for every manager.
  Wire(Udp(4212, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, Ip("169.254.1.10"), 3956));
  uint8_t buf[64];
  uint16_t len = sizeof buf;
  uint32_t ip = 0;
  uint16_t port = 0;
  CNICManager::MacAddr mac{};
  ASSERT_EQ(m.RecvSS(0, buf, &len, &ip, &port, &mac), 18u);  // 10 bytes in a padded frame
  EXPECT_EQ(ip, Ip("169.254.1.10"));
  EXPECT_EQ(ntohs(port), 3956);
  EXPECT_EQ(mac.addr[5], 2);
  const CNICManager::MacAddr* learned = other.ArpLookForIP(Ip("169.254.1.10"));
  ASSERT_NE(learned, nullptr);
  EXPECT_EQ(learned->addr[5], 2);
  EXPECT_EQ(other.ArpLookForIP(Ip("169.254.1.11")), nullptr);

  // Sending reaches the wire with the learned address and the fixed host address.
  EXPECT_EQ(m.SendSS(0, data, 4, Ip("169.254.1.10"), htons(3956), nullptr), 4);
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    for (const auto& f : WireFrames())
      seen = seen || (f.size() >= 46 && f[5] == 2 && std::memcmp(f.data() + 26, &CMPManager::kHostIp, 4) == 0);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vexa::test
