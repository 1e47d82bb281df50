// The socket adapter manager on loopback: adapter lookup, numbered sockets, waits
// bounded by the communication time-out, and its own datagrams kept out.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "control_fixture.h"
#include "fake_peer.h"
#include "transport/SocketManager.h"
#include "transport/TLC.h"
#include "vexa/errors.h"
#include "vexa/platform/adapters.h"
#include "vexa/platform/debug.h"

namespace vc = vexa::common;
using namespace vexa::test;
using Clock = std::chrono::steady_clock;

namespace {

const char* kAdapter = "vexa control sockets";

// Counts the entries of /proc/self/fd. These include the dot entries and the descriptor opendir
// itself holds, so a count means something only as the difference between two calls made this way.
// If the directory cannot be opened, the result is 0.
int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Each test gets nic_, the socket manager for the adapter registered under kAdapter. It also gets
// tlc_, whose registers the tests set to change the communication time-out and the retries.
class SocketManager : public LoopbackControlTest {
 protected:
  SocketManager() : LoopbackControlTest(kAdapter, 100, 3) {}
};

TEST_F(SocketManager, FindsTheAdapterAddressByDescription) {
  EXPECT_EQ(nic_->GetHostIP(), LoopbackIp(1));
  EXPECT_EQ(nic_->GetSubnetMask(), vc::HostToNet32(0xFFFFFF00u));
  EXPECT_EQ(nic_->IPBroadcastAddress(), LoopbackIp(255));
  EXPECT_EQ(nic_->GetNICType(), 3);
  EXPECT_EQ(nic_->IsLinkUp(), 1);
  EXPECT_EQ(nic_->GetAdapterName(), std::string("Socket\\") + kAdapter);
  std::vector<std::string> names;
  EXPECT_EQ(CSocketManager::GetAdaptersList(&names), 1);
  EXPECT_EQ(names, (std::vector<std::string>{std::string("Socket\\") + kAdapter}));
  EXPECT_NE(nic_->ArpLookForIP(LoopbackIp(9)), nullptr) << "sockets resolve addresses themselves";
}

TEST(SocketManagerAddress, AdapterWithoutAddressLeavesTheManagerInvalidAfterEightTries) {
  // Runs without the fixture. For the scope of `list`, the adapter list is one loopback adapter
  // with no address. The constructor finds no host address, keeps trying, and ends invalid with
  // host IP 0, while the mask still reads /24.
  auto adapter = LoopbackAdapter("vexa control no address");
  adapter.addresses.clear();
  vexa::platform::ScopedAdapterList list({adapter});
  auto start = Clock::now();
  CSocketManager nic("Socket\\vexa control no address");
  auto elapsed = Clock::now() - start;
  EXPECT_FALSE(nic.IsValid());
  // A lower bound only (a busy machine makes it longer): the tries are spaced.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3400));
  EXPECT_EQ(Vexa_GetLastError(), VEXA_E_SOCKET_OPEN);
  EXPECT_EQ(nic.GetHostIP(), 0u);
  EXPECT_EQ(nic.GetSubnetMask(), vc::HostToNet32(0xFFFFFF00u));
}

TEST(SocketManagerAddress, TheHostsOwnAdaptersAreListed) {
  // The kernel's list: loopback is always there, with its address and MTU.
  std::vector<vexa::platform::AdapterInfo> all = vexa::platform::GetAdapters();
  bool found = false;
  for (const auto& a : all) {
    if (!a.loopback) continue;
    found = true;
    EXPECT_GT(a.index, 0u);
    EXPECT_GT(a.mtu, 0u);
    ASSERT_FALSE(a.addresses.empty());
    EXPECT_EQ(a.addresses[0].ip, vc::HostToNet32(0x7F000001));
  }
  EXPECT_TRUE(found);
  uint32_t ip = 0;
  EXPECT_TRUE(vexa::platform::ParseIp("169.254.1.2", &ip));
  EXPECT_EQ(vexa::platform::IpToString(ip), "169.254.1.2");
  EXPECT_FALSE(vexa::platform::ParseIp("169.254.1", &ip));
}

TEST_F(SocketManager, DatagramsTravelBetweenNumberedSockets) {
  // The peer is a plain socket on .2 with a port the system chose. getsockname gives that port in
  // network order, and it goes to SendSS and is compared with RecvSS's sender port unchanged.
  // GetSocketPort's value is likewise used as sin_port directly, so the manager takes and gives
  // ports in network order.
  const uint32_t peerIp = LoopbackIp(2);
  int peer = BoundUdp(peerIp, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in pa{};
  socklen_t pl = sizeof pa;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&pa), &pl);

  uint8_t s = nic_->OpenSS(0, false);
  ASSERT_NE(s, CNICManager::kNoSocket);
  uint16_t port = nic_->GetSocketPort(s);
  EXPECT_NE(port, 0) << "the port the system chose is recorded";
  uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(nic_->SendSS(s, hello, 5, peerIp, pa.sin_port, nullptr), 5);
  uint8_t got[16];
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 5);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = LoopbackIp(1);
  to.sin_port = port;
  ::sendto(peer, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(nic_->IsDataAvailable(s), 1);
  // The length of 4 is set against a 10-byte datagram. RecvSS returns the first 4 bytes, reports 4
  // and leaves len at 4.
  uint16_t len = 4;
  uint32_t ip = 0;
  uint16_t from = 0;
  EXPECT_EQ(nic_->RecvSS(s, got, &len, &ip, &from, nullptr), 4);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "0123");
  EXPECT_EQ(ip, peerIp);
  EXPECT_EQ(from, pa.sin_port);
  ::close(peer);
}

TEST_F(SocketManager, OwnDatagramsAreNeverData) {
  // A datagram whose source is the adapter's own address is never reported. IsDataAvailable says 0
  // for the first one. A second is sent so that RecvSS, given null sender pointers, is checked on
  // its own and returns 0.
  uint8_t a = nic_->OpenSS(0, false), b = nic_->OpenSS(0, false);
  ASSERT_NE(a, CNICManager::kNoSocket);
  ASSERT_NE(b, CNICManager::kNoSocket);
  // b sends to a from the adapter's own address, as a looped-back broadcast would arrive.
  nic_->SendSS(b, "self", 4, LoopbackIp(1), nic_->GetSocketPort(a), nullptr);
  EXPECT_EQ(nic_->IsDataAvailable(a), 0);
  nic_->SendSS(b, "self", 4, LoopbackIp(1), nic_->GetSocketPort(a), nullptr);
  uint8_t buf[8];
  uint16_t len = sizeof buf;
  EXPECT_EQ(nic_->RecvSS(a, buf, &len, nullptr, nullptr, nullptr), 0);
}

TEST_F(SocketManager, WaitsEndAtTheCommunicationTimeOut) {
  uint8_t s = nic_->OpenSS(0, false);
  // On an idle socket, IsDataAvailable and RecvSS each wait out the communication time-out. With
  // 100 ms the pair takes at least 200 ms; with 0 the check is only that both calls return.
  for (uint32_t timeout : {0u, 100u}) {
    tlc_->SetRegVal(TLC_REGISTER_COMM_TIMEOUT, timeout);
    auto start = Clock::now();
    EXPECT_EQ(nic_->IsDataAvailable(s), 0);
    uint8_t buf[8];
    uint16_t len = sizeof buf;
    EXPECT_EQ(nic_->RecvSS(s, buf, &len, nullptr, nullptr, nullptr), 0);
    auto elapsed = Clock::now() - start;
    // A lower bound only: a busy machine makes the waits longer, never shorter.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2 * timeout));
  }
}

TEST_F(SocketManager, The65thSocketIsRefusedAndLeavesNothingOpen) {
  std::vector<uint8_t> opened;
  // Socket numbers are handed out from 0 upward. After kMaxSockets of them, the next open is
  // refused, sets VEXA_E_SOCKET_OPEN and leaves the descriptor count as it was.
  for (int i = 0; i < CNICManager::kMaxSockets; ++i) {
    opened.push_back(nic_->OpenSS(0, false));
    ASSERT_EQ(opened.back(), i);
  }
  int fds = OpenFds();
  EXPECT_EQ(nic_->OpenSS(0, false), CNICManager::kNoSocket);
  EXPECT_EQ(Vexa_GetLastError(), VEXA_E_SOCKET_OPEN);
  EXPECT_EQ(OpenFds(), fds);
  // Closing kNoSocket changes nothing. Closing 7 frees one descriptor and its port. The next open
  // then takes number 7 again and clears the last error.
  nic_->CloseSS(CNICManager::kNoSocket);
  nic_->CloseSS(7);
  EXPECT_EQ(nic_->GetSocketPort(7), 0);
  EXPECT_EQ(OpenFds(), fds - 1);
  EXPECT_EQ(nic_->OpenSS(0, false), 7);
  EXPECT_EQ(Vexa_GetLastError(), 0u);
}

TEST_F(SocketManager, AcquisitionIsNotOfferedOnPlainSockets) {
  // Every acquisition call of the socket manager returns GC_ERR_ERROR and leaves the out values as
  // preset here. Each call writes one debug line, ten in all, and only the line from WaitForBuffer
  // is checked for its method name.
  vexa::platform::DebugCapture debug;
  uintptr_t handle = 0x55;
  void* buffer = &handle;
  unsigned long size = 7;
  EXPECT_EQ(nic_->AnnounceBuffer(&handle, 8, nullptr, &handle), GC_ERR_ERROR);
  EXPECT_EQ(nic_->AllocAndAnnounceBuffer(8, nullptr, &buffer, &handle), GC_ERR_ERROR);
  EXPECT_EQ(nic_->RevokeBuffer(1, &buffer, nullptr), GC_ERR_ERROR);
  EXPECT_EQ(nic_->QueueBuffer(1), GC_ERR_ERROR);
  EXPECT_EQ(nic_->FlushQueue(0), GC_ERR_ERROR);
  EXPECT_EQ(nic_->GetStatus(1, &size, &size), GC_ERR_ERROR);
  EXPECT_EQ(nic_->GetBufferInfo(1, nullptr, 76), GC_ERR_ERROR);
  EXPECT_EQ(nic_->StartAcquisition(nullptr, 0, 0), GC_ERR_ERROR);
  EXPECT_EQ(nic_->StopAcquisition(0), GC_ERR_ERROR);
  EXPECT_EQ(nic_->WaitForBuffer(10, 0, nullptr, &buffer), GC_ERR_ERROR);
  EXPECT_EQ(handle, 0x55u);
  EXPECT_EQ(buffer, &handle);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(debug.Count("QRXVEXA: GC_ERR_ERROR at "), 10u);
  EXPECT_EQ(debug.Count("(CSocketManager::WaitForBuffer)"), 1u);
}

TEST_F(SocketManager, OlderFrameInterface) {
  // Index 5 wraps to slot 0, and the lock makes the last image id 1. Stopping the grab clears that
  // id and unlocks every slot, and ConfigChannel reports 1.
  int index = 5;
  EXPECT_EQ(nic_->LockImage(&index), 1) << "index 5 wraps to slot 0";
  EXPECT_EQ(nic_->GetLastImageId(), 1);
  index = 5;
  EXPECT_EQ(nic_->LockImage(&index), 0) << "slot 0 is locked";
  EXPECT_EQ(nic_->StartGrab(0, 0), 1);
  EXPECT_EQ(nic_->IsGrabbing(), 1);
  _QRX_IMAGE image{};
  EXPECT_EQ(nic_->GetNextImage(&index, &image), 0) << "nothing ready right after the start";
  EXPECT_EQ(nic_->StopGrab(0, 0), 1);
  EXPECT_EQ(nic_->IsGrabbing(), 0);
  EXPECT_EQ(nic_->GetLastImageId(), 0);
  index = 0;
  EXPECT_EQ(nic_->LockImage(&index), 1) << "stopping unlocks every slot";
  EXPECT_EQ(nic_->ConfigChannel(0, 3, LoopbackIp(2), 0, nullptr), 1);
}

}  // namespace
