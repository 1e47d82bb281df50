// The socket adapter manager on BSD UDP sockets: numbered sockets bound to the
// adapter's address, receives bounded by the communication time-out, and the
// adapter's address from the platform's adapter list.
#include "transport/SocketManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ErrorLog.h"
#include "control/CommSettings.h"
#include "vexa/common/byteorder.h"
#include "vexa/errors.h"
#include "vexa/platform/adapters.h"
#include "vexa/platform/clock.h"

namespace vc = vexa::common;
using vexa::platform::GetTickCount;

namespace {

constexpr int kAddressTries = 8;
constexpr uint32_t kAddressRetryMs = 500;
constexpr int kGrabReceiveBuffer = 4000000;

// Milliseconds left until a tick-count deadline (0 when it has passed).
uint32_t Remaining(uint32_t deadline) {
  int32_t left = static_cast<int32_t>(deadline - GetTickCount());
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A UDP socket bound to ip:port (network order), with a receive buffer of
// `receiveBuffer` bytes when that is not 0; -1 on failure.
int BoundUdpSocket(uint32_t ip, uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CSocketManager::CSocketManager() = default;

CSocketManager::CSocketManager(const char* adapterName) {
  m_adapterCount = GetAdaptersList(nullptr);
  SetAdapterName(adapterName ? adapterName : "");
  int tries = 0;
  while (!GetIPAddress()) {
    if (++tries == kAddressTries) {
      vexa::RecordError(m_adapterName.c_str(), "CSocketManager::CSocketManager", __LINE__, VEXA_E_SOCKET_OPEN);
      return;
    }
    vexa::platform::Sleep(kAddressRetryMs);
  }
  InitTrayIcon(m_adapterName.c_str(), 0);
  SetValid(1);
  vexa::ClearError();
}

CSocketManager::~CSocketManager() {
  if (IsValid()) FreeMemory();
  // Sockets still open belong to nobody once the manager is gone.
  for (int i = 0; i < kMaxSockets; ++i) CloseSS(static_cast<uint8_t>(i));
  if (m_grabSocket >= 0) ::close(m_grabSocket);
}

int CSocketManager::GetAdaptersList(std::vector<std::string>* list) {
  if (list) list->clear();
  int n = 0;
  for (const auto& a : vexa::platform::GetAdapters()) {
    if (list) list->push_back(std::string(kNamePrefix) + a.description);
    ++n;
  }
  vexa::ClearError();
  return n;
}

int CSocketManager::GetIPAddress() {
  m_hostIP = 0;
  m_subnetMask = vc::HostToNet32(0xFFFFFF00u);
  std::string description =
      m_adapterName.size() > kNamePrefixLength ? m_adapterName.substr(kNamePrefixLength) : std::string();
  vexa::platform::AdapterInfo adapter;
  if (vexa::platform::FindAdapterByDescription(description, &adapter)) {
    std::memcpy(m_hostMac.addr, adapter.mac, 6);
    if (!adapter.addresses.empty()) {
      m_hostIP = adapter.addresses.front().ip;
      m_subnetMask = adapter.addresses.front().mask;
    }
  }
  return m_hostIP != 0 ? 1 : 0;
}

// ---- Sockets ----

int CSocketManager::SocketHandle(uint8_t socket) {
  if (socket >= kMaxSockets) return -1;
  std::lock_guard tl(m_tableLock);
  return m_sockets[socket].port ? m_sockets[socket].handle : -1;
}

uint8_t CSocketManager::OpenSS(uint16_t port, bool blocking) {
  int fd = BoundUdpSocket(m_hostIP, port);
  if (fd < 0 || (!blocking && !SetNonBlocking(fd))) {
    if (fd >= 0) ::close(fd);
    vexa::RecordError(m_adapterName.c_str(), "CSocketManager::OpenSS", __LINE__, VEXA_E_SOCKET_OPEN);
    return kNoSocket;
  }
  return EnterSocket(fd, port, blocking, false);
}

uint8_t CSocketManager::OpenDiscoverySS(uint16_t port) {
  std::string description =
      m_adapterName.size() > kNamePrefixLength ? m_adapterName.substr(kNamePrefixLength) : std::string();
  vexa::platform::AdapterInfo adapter;
  if (!vexa::platform::FindAdapterByDescription(description, &adapter) || adapter.name.empty() ||
      adapter.name.size() >= IFNAMSIZ)
    return OpenSS(port, false);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return OpenSS(port, false);
  // The device binding comes before bind(): sockets on one port but different
  // devices do not clash, so each adapter's discovery can hold the port.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, adapter.name.c_str(),
                   static_cast<socklen_t>(adapter.name.size() + 1)) != 0) {
    ::close(fd);
    return OpenSS(port, false);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = INADDR_ANY;
  a.sin_port = port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !SetNonBlocking(fd)) {
    ::close(fd);
    vexa::RecordError(m_adapterName.c_str(), "CSocketManager::OpenDiscoverySS", __LINE__, VEXA_E_SOCKET_OPEN);
    return kNoSocket;
  }
  return EnterSocket(fd, port, false, true);
}

uint8_t CSocketManager::EnterSocket(int fd, uint16_t port, bool blocking, bool deviceBound) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // The entry holds the port actually bound, so that a socket on a port the system
  // chose does not leave its entry looking free.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port = bound.sin_port;
  {
    std::lock_guard tl(m_tableLock);
    for (int i = 0; i < kMaxSockets; ++i) {
      SocketEntry& s = m_sockets[i];
      if (s.port != 0 && s.port != port) continue;
      if (s.port != 0 && s.handle >= 0) ::close(s.handle);
      s.port = port;
      s.handle = fd;
      s.blocking = blocking;
      s.deviceBound = deviceBound;
      m_lastSocket = fd;
      vexa::ClearError();
      return static_cast<uint8_t>(i);
    }
  }
  ::close(fd);
  vexa::RecordError(m_adapterName.c_str(), "CSocketManager::OpenSS", __LINE__, VEXA_E_SOCKET_OPEN);
  return kNoSocket;
}

void CSocketManager::CloseSS(uint8_t socket) {
  if (socket >= kMaxSockets) return;
  std::lock_guard tl(m_tableLock);
  SocketEntry& s = m_sockets[socket];
  if (s.port == 0) return;
  s.port = 0;
  if (s.handle >= 0) ::close(s.handle);
  s.handle = -1;
  s.deviceBound = false;
}

int16_t CSocketManager::SendSS(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                               const MacAddr*) {
  int fd = -1;
  bool deviceBound = false;
  if (socket < kMaxSockets) {
    std::lock_guard tl(m_tableLock);
    if (m_sockets[socket].port) {
      fd = m_sockets[socket].handle;
      deviceBound = m_sockets[socket].deviceBound;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip;
  to.sin_port = port;
  iovec iov{const_cast<void*>(data), length};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // A socket bound to any address names the adapter's address as the source, so
  // that answers come back to the address the adapter is known by.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (deviceBound) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = m_hostIP;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t n = fd >= 0 ? ::sendmsg(fd, &msg, 0) : -1;
  if (n == static_cast<ssize_t>(length)) {
    vexa::ClearError();
    return static_cast<int16_t>(n);
  }
  if (n < 0) {
    vexa::RecordError(m_adapterName.c_str(), "CSocketManager::SendSS", __LINE__, VEXA_E_SOCKET_OPEN);
    return -1;
  }
  return 0;
}

bool CSocketManager::WaitReadable(int fd, uint32_t deadlineMs) {
  uint32_t left = Remaining(deadlineMs);
  if (left == 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

int CSocketManager::IsDataAvailable(uint8_t socket) { return IsDataAvailableWithin(socket, vexa::CommTimeoutMs()); }

int CSocketManager::IsDataAvailableWithin(uint8_t socket, uint32_t timeoutMs) {
  int fd = SocketHandle(socket);
  if (fd < 0) return 0;
  // Tick-count deadlines compare as signed differences: one further off than 2^31 ms
  // would wrap and look passed. Longer waits (an infinite one) are cut to 2^30 ms.
  uint32_t deadline = GetTickCount() + std::min<uint32_t>(timeoutMs, 1u << 30);
  for (;;) {
    uint8_t probe[1];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      if (from.sin_addr.s_addr != m_hostIP) return 1;
      // Our own broadcast, looped back: read it away.
      ::recv(fd, probe, sizeof probe, MSG_DONTWAIT);
      if (Remaining(deadline) == 0) return 0;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A pending socket error was consumed by the peek; wait a moment before the next round.
      if (Remaining(deadline) == 0) return 0;
      vexa::platform::Sleep(std::min<uint32_t>(20, Remaining(deadline)));
      continue;
    }
    if (!WaitReadable(fd, deadline)) return 0;
  }
}

uint16_t CSocketManager::Receive(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port) {
  int fd = SocketHandle(socket);
  if (fd < 0 || !length) return 0;
  bool blocking;
  {
    std::lock_guard tl(m_tableLock);
    blocking = m_sockets[socket].blocking;
  }
  uint32_t deadline = GetTickCount() + vexa::CommTimeoutMs();
  uint8_t buffer[kReceiveBufferSize];
  sockaddr_in from{};
  ssize_t n;
  for (;;) {
    socklen_t len = sizeof from;
    n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (Remaining(deadline) == 0) return 0;
      vexa::platform::Sleep(std::min<uint32_t>(20, Remaining(deadline)));
      continue;
    }
    if (blocking) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    } else if (!WaitReadable(fd, deadline)) {
      return 0;
    }
  }
  if (from.sin_addr.s_addr == m_hostIP) return 0;
  uint16_t delivered = static_cast<uint16_t>(std::min<size_t>(static_cast<size_t>(n), *length));
  if (delivered) std::memcpy(data, buffer, delivered);
  *length = delivered;
  if (ip) *ip = from.sin_addr.s_addr;
  if (port) *port = from.sin_port;
  return delivered;
}

// No manager lock around the wait: each socket is the kernel's own queue, and a
// reader waiting out its time-out on one camera's socket must not hold up the
// other cameras' traffic on this adapter. GVCP commands are serialised by the
// register access's library-wide lock.
uint16_t CSocketManager::RecvSS(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port, MacAddr*) {
  return Receive(socket, data, length, ip, port);
}

uint16_t CSocketManager::RecvSSMessage(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port,
                                       MacAddr*) {
  return Receive(socket, data, length, ip, port);
}

CNICManager::MacAddr* CSocketManager::ArpLookForIP(uint32_t) { return &m_hostMac; }

// ---- Acquisition: images never come through these sockets ----

std::unique_ptr<vexa::IStreamEngine> CSocketManager::CreateStreamEngine(CImageStream*) {
  return vexa::MakeRefusingStreamEngine("CSocketManager");
}

// ---- Older frame interface ----

int CSocketManager::ConfigChannel(int, uint8_t socket, uint32_t deviceIp, uint16_t, CDeviceRegisterAccess*) {
  if (!ArpLookForIP(deviceIp)) return 0;
  m_channelDeviceIp = deviceIp;
  m_channelSocket = socket;
  return 1;
}

int CSocketManager::StartGrab(int, uint16_t port) {
  int fd = BoundUdpSocket(m_hostIP, port, kGrabReceiveBuffer);
  if (fd < 0) {
    vexa::RecordError(m_adapterName.c_str(), "CSocketManager::StartGrab", __LINE__, VEXA_E_SOCKET_OPEN);
    return 0;
  }
  SetNonBlocking(fd);
  if (m_grabSocket >= 0) ::close(m_grabSocket);
  m_grabSocket = fd;
  m_readyCount = 0;
  SetGrabbing(1);
  vexa::ClearError();
  return 1;
}

int CSocketManager::StopGrab(int, uint16_t) {
  SetGrabbing(0);
  for (int i = 0; i < kImageSlots; ++i) UnlockImage(i);
  m_lastImageId = 0;
  if (m_grabSocket >= 0) ::close(m_grabSocket);
  m_grabSocket = -1;
  return 1;
}

int CSocketManager::UnlockImage(int index) {
  if (index >= 0 && index < kImageSlots) m_slots[index].locked = 0;
  return 1;
}

int CSocketManager::LockImage(int* index) {
  if (!index || *index < 0 || *index > kImageSlots) return 0;
  int slot = *index == kImageSlots ? 0 : *index;
  if (m_slots[slot].locked) return 0;
  m_slots[slot].locked = 1;
  m_lastImageId = slot + 1;
  return 1;
}

int CSocketManager::GetLastImageId() { return m_lastImageId; }

int CSocketManager::WaitForNextImage(int*, _QRX_IMAGE*, unsigned) { return 1; }

int CSocketManager::GetNextImage(int* index, _QRX_IMAGE* image) {
  if (m_readyCount <= 0 || !index) return 0;
  *index = m_lastImageId - 1;
  if (*index < 0) return 0;
  --m_readyCount;
  if (image) image->data = reinterpret_cast<uintptr_t>(m_frameStore) + m_slotSize * static_cast<size_t>(*index);
  return 1;
}
