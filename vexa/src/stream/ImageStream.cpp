// Stream channel setup and the data-stream operations of one channel.
#include "stream/ImageStream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/ErrorLog.h"
#include "control/CommSettings.h"
#include "control/Device.h"
#include "control/DeviceRegisterAccess.h"
#include "transport/TLC.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"
#include "vexa/platform/clock.h"
#include "vexa/platform/multicast.h"
#include "vexa/platform/udpport.h"

using namespace vexa::common;
using namespace _OldGenTL;

namespace {

// These are status values in the camera's reply code space. Local failures, such as no register
// access, a rejected delay or a missing test packet, therefore come back in the same form as a
// camera's answer.
constexpr uint16_t kStatusInvalidParameter = GEV_CARRIED_INVALID_PARAMETER;
constexpr uint16_t kStatusBadAlignment = GEV_CARRIED_BAD_ALIGNMENT;
constexpr uint16_t kStatusLocalProblem = GEV_CARRIED_LOCAL_PROBLEM;

// Host ports taken by the live streams of this process, per host address. Two
// cameras on one adapter both have a channel 0; each stream gets a port of its
// own so that their packets, test packets and sockets never meet. A port another
// program holds is skipped too.
std::mutex g_portLock;
// The key is the pair (host IP, port), shared by every stream in the process under g_portLock.
std::set<std::pair<uint32_t, uint16_t>> g_portsInUse;

// This scans upward from `wanted` and returns the first free port, recording it. Two cameras each
// asking for base+0 get base and base+1. The counter is 32-bit so the loop can pass 0xFFFF and
// end. If nothing is free, `wanted` is returned unrecorded.
uint16_t ClaimHostPort(uint32_t hostIp, uint16_t wanted) {
  std::lock_guard lk(g_portLock);
  for (uint32_t p = wanted; p <= 0xFFFF; ++p) {
    if (g_portsInUse.count({hostIp, static_cast<uint16_t>(p)})) continue;
    if (hostIp && !vexa::platform::IsUdpPortFree(hostIp, static_cast<uint16_t>(p))) continue;
    g_portsInUse.insert({hostIp, static_cast<uint16_t>(p)});
    return static_cast<uint16_t>(p);
  }
  return wanted;
}

// Channel 0's port: 12221, unless VEXA_STREAM_PORT_BASE names another (several
// programs, or test runs, that stream at once on one host keep apart this way).
uint16_t BasePort() {
  // This is computed once per process. A value outside 1024 to 65000, or one that does not parse,
  // falls back to kBaseHostPort.
  static const uint16_t base = [] {
    const char* env = std::getenv("VEXA_STREAM_PORT_BASE");
    long v = env ? std::strtol(env, nullptr, 10) : 0;
    return static_cast<uint16_t>(v >= 1024 && v <= 65000 ? v : CImageStream::kBaseHostPort);
  }();
  return base;
}

void ReleaseHostPort(uint32_t hostIp, uint16_t port) {
  std::lock_guard lk(g_portLock);
  g_portsInUse.erase({hostIp, port});
}

bool IsMulticast(uint32_t hostOrder) { return hostOrder >= 0xE0000000u && hostOrder <= 0xEFFFFFFFu; }

}  // namespace

// The refusing engine is set first, so Engine() always has an object, even for a null device or a
// NIC that offers no engine of its own.
CImageStream::CImageStream(CDevice* device, int channelIndex) : m_device(device) {
  m_engine = vexa::MakeRefusingStreamEngine("CImageStream");
  if (!device) {
    vexa::RecordError(nullptr, "CImageStream::CImageStream", __LINE__, VEXA_E_NO_VALID_CONFIGURATION);
    return;
  }
  m_nic = device->GetTheNIC();
  m_hostIp = m_nic ? m_nic->GetHostIP() : 0;
  m_deviceIp = device->GetDeviceIP();
  m_deviceMac = device->GetDeviceMAC();
  m_access = device->GetRegisterAccess();
  // The port asked for is base plus the channel index: channel 2 with base 12221 asks for 12223
  // and may get a higher one. m_portClaimed makes the destructor release exactly what was claimed
  // here.
  m_hostPort = ClaimHostPort(m_hostIp, static_cast<uint16_t>(BasePort() + channelIndex));
  m_portClaimed = true;
  if (m_nic) {
    if (auto engine = m_nic->CreateStreamEngine(this)) m_engine = std::move(engine);
    m_nic->AttachStreamEngine(m_engine.get(), m_hostPort);
  }

  char name[64];
  // The result reads like "<device name>\Stream02": the channel is zero-padded to two digits.
  std::snprintf(name, sizeof name, "%s\\Stream%2.2d", device->GetName().c_str(), channelIndex);
  m_name = name;

  // The channel is configured only when the NIC, the host IP and the device IP are all known.
  // Otherwise m_channel keeps its default and an out-of-memory error is recorded.
  if (m_nic && m_hostIp && m_deviceIp) {
    m_channel = channelIndex;
    uint8_t socket = m_access ? m_access->GetSocket() : CNICManager::kNoSocket;
    if (!m_nic->ConfigChannel(m_channel, socket, m_deviceIp, m_hostPort, m_access)) {
      vexa::RecordError(m_name.c_str(), "CImageStream::CImageStream", __LINE__, VEXA_E_NO_VALID_CONFIGURATION);
    } else if (!RegisterVideoSemaphore()) {
      vexa::RecordError(m_name.c_str(), "CImageStream::CImageStream", __LINE__, VEXA_E_OUT_OF_MEMORY);
    } else {
      vexa::ClearError();
    }
  } else {
    vexa::RecordError(m_name.c_str(), "CImageStream::CImageStream", __LINE__, VEXA_E_OUT_OF_MEMORY);
  }
}

// Acquisition is stopped first, so the driver gives its buffers back before the engine is detached
// and destroyed.
CImageStream::~CImageStream() {
  m_engine->StopAcquisition(0);
  if (m_nic) {
    m_nic->DetachStreamEngine(m_engine.get());
    // Removed, not overwritten with null: a null registration takes another entry,
    // and the table would fill up after 512 streams.
    if (m_semaphore) m_nic->UnregisterSemaphore(static_cast<int>(m_deviceIp), m_hostPort);
    if (m_callback) RemoveCallback();
  }
  m_engine.reset();
  vexa::platform::LeaveMulticastGroup(m_multicastSocket);
  if (m_portClaimed) ReleaseHostPort(m_hostIp, m_hostPort);
}

// This reads one register and converts it from network order. On failure *hostValue is left
// untouched and the camera's status, or kStatusLocalProblem without access, is returned.
uint16_t CImageStream::ReadReg(uint32_t address, uint32_t* hostValue) {
  if (!m_access) return kStatusLocalProblem;
  uint32_t v = 0;
  int count = 1;
  uint16_t st = m_access->ReadRegisters(&v, &address, &count);
  if (st == 0) *hostValue = NetToHost32(v);
  return st;
}

uint16_t CImageStream::WriteReg(uint32_t address, uint32_t hostValue) {
  if (!m_access) return kStatusLocalProblem;
  uint32_t v = HostToNet32(hostValue);
  int count = 1;
  return m_access->WriteRegisters(&v, &address, &count);
}

// This reads the destination register and writes the same value back, taking the write's success
// as the test. The destination is reported even when the write-back fails.
bool CImageStream::IsControlled(uint32_t* destination) {
  uint32_t d = 0;
  if (ReadReg(GevRegScda(static_cast<uint32_t>(m_channel)), &d) != 0) return false;
  if (destination) *destination = d;
  return WriteReg(GevRegScda(static_cast<uint32_t>(m_channel)), d) == 0;
}

uint16_t CImageStream::SetStreamUdpPort() { return WriteReg(GevRegScp(static_cast<uint32_t>(m_channel)), m_hostPort); }

// `ip` arrives in network order. It is turned to host order here because WriteReg converts back to
// network order.
uint16_t CImageStream::SetStreamIPAddress(uint32_t ip) {
  return WriteReg(GevRegScda(static_cast<uint32_t>(m_channel)), NetToHost32(ip));
}

// The cached size changes only on success. DiscoverMTU also writes the fire-test value through
// here, so m_packetSize holds that flagged value until the restore.
uint16_t CImageStream::SetPacketSize(uint32_t value) {
  uint16_t st = WriteReg(GevRegScps(static_cast<uint32_t>(m_channel)), value);
  if (st == 0) m_packetSize = value;
  return st;
}

uint16_t CImageStream::SetPacketDelay(uint32_t delay) {
  // Delays below 20 are rejected locally, without any camera request.
  if (delay < 20) return kStatusInvalidParameter;
  return WriteReg(GevRegScpd(static_cast<uint32_t>(m_channel)), delay);
}

uint16_t CImageStream::ReadPacketSize(uint32_t* size) {
  uint32_t v = 0;
  uint16_t st = ReadReg(GevRegScps(static_cast<uint32_t>(m_channel)), &v);
  // Only the low 16 bits are the size. The upper bits carry flags such as the fire-test bit that
  // DiscoverMTU ORs in.
  if (st == 0 && size) *size = v & 0xFFFF;
  return st;
}

uint16_t CImageStream::ReadHeartBeatRate(uint32_t* ms) {
  uint32_t v = 0;
  uint16_t st = ReadReg(GEV_REG_HEARTBEAT_TIMEOUT, &v);
  if (st != 0) return st;
  // A timeout outside 200 to 10000 is reported as a local problem, not passed on.
  if (v < 200 || v > 10000) return kStatusLocalProblem;
  if (ms) *ms = v & 0xFFFF;
  return 0;
}

uint16_t CImageStream::DiscoverMTU() {
  // The check runs with a longer answer time-out and a single attempt; the
  // guard puts the library-wide values back on every way out.
  vexa::ScopedCommSettings settings(2000, 1);
  m_packetCheckFailure.clear();
  uint32_t p = 0;
  uint16_t readStatus = ReadPacketSize(&p);
  if (readStatus != 0) return readStatus;  // without the size there is nothing sound to test or restore
  const auto tlc = ControllerRef();
  // With no controller the check counts as enabled.
  uint32_t mtuCheck = tlc ? tlc->GetRegVal(TLC_REGISTER_MTU_CHECK_ENABLED) : 1;
  uint16_t status = 0;
  if (mtuCheck && m_nic && IsMulticast(m_destination)) {
    // The camera sends the test packet to the group: receive it there, on this adapter.
    int socket = vexa::platform::OpenMulticastReceiver(m_hostIp, HostToNet32(m_destination), HostToNet16(m_hostPort));
    m_testPacketSize = 0;
    uint16_t fire = SetPacketSize(p | GEV_SCPS_FIRE_TEST_PACKET);
    static thread_local uint8_t buffer[20480];
    // The receive waits for the answer time-out that the guard above set. A failed fire skips the
    // receive and counts as -1.
    int got = fire == 0 ? vexa::platform::ReceiveWithin(socket, buffer, sizeof buffer, vexa::CommTimeoutMs()) : -1;
    // The received byte count plus 42 is compared with p. 1458 received gives 1500, which passes
    // p=1500 and fails p=9000. An empty packet (got 0) fails even though it sets 42.
    if (got >= 0) m_testPacketSize = static_cast<uint32_t>(got) + 42;
    status = fire != 0 ? fire : (got > 0 && p <= m_testPacketSize) ? 0 : kStatusBadAlignment;
    vexa::platform::LeaveMulticastGroup(socket);
  } else if (mtuCheck && m_nic) {
    uint8_t socket = m_nic->OpenSS(HostToNet16(m_hostPort), false);
    m_testPacketSize = 0;
    uint16_t fire = SetPacketSize(p | GEV_SCPS_FIRE_TEST_PACKET);
    if (fire != 0) {
      status = fire;
    } else if (socket == CNICManager::kNoSocket || !m_nic->IsDataAvailable(socket)) {
      status = kStatusBadAlignment;
    } else {
      static thread_local uint8_t buffer[20480];
      uint16_t length = sizeof buffer;
      uint32_t ip = 0;
      uint16_t port = 0;
      uint16_t got = m_nic->RecvSS(socket, buffer, &length, &ip, &port, nullptr);
      m_testPacketSize = static_cast<uint32_t>(got) + 42;
      status = (got != 0 && p <= m_testPacketSize) ? 0 : kStatusBadAlignment;
    }
    if (socket != CNICManager::kNoSocket) m_nic->CloseSS(socket);
  }
  // The original size is restored on every path after the initial read. Its status is returned
  // only when the check itself passed.
  uint16_t restore = SetPacketSize(p);
  // The explanation is built only when no big-enough test packet arrived, not when the camera
  // refused the fire request.
  if (status == kStatusBadAlignment) DescribePacketCheckFailure(p);
  return status ? status : restore;
}

// What a failed packet-size check tells the user: the size that did not arrive, the
// likely causes, and how to turn the check off.
void CImageStream::DescribePacketCheckFailure(uint32_t packetSize) {
  char text[700];
  char got[64] = "no test packet arrived";
  // A zero m_testPacketSize means nothing arrived, or an empty packet did.
  if (m_testPacketSize) std::snprintf(got, sizeof got, "only %u bytes arrived", m_testPacketSize);
  std::snprintf(text, sizeof text,
                "the packet-size check sent for a test packet of %u bytes to UDP port %u, but %s within %u ms. "
                "Likely causes: a packet size larger than the MTU of the path to the camera (lower the camera's "
                "GevSCPSPacketSize), a firewall dropping the stream port, or a camera that sends no test packets. "
                "To skip the check set the transport layer register TLC_REGISTER_MTU_CHECK_ENABLED to 0 "
                "(vexa-tool acquire --no-packet-size-test)",
                packetSize, m_hostPort, got, vexa::CommTimeoutMs());
  m_packetCheckFailure = text;
}

int CImageStream::InitImageStream() {
  uint32_t d = 0;
  uint16_t status;
  // Control decides the path. A controlling host points the channel's port, and for unicast its
  // destination, at itself and checks the packet size. Otherwise it only reads the current size.
  bool controlled = IsControlled(&d);
  m_destination = d;
  m_packetCheckFailure.clear();
  if (controlled) {
    status = SetStreamUdpPort();
    if (!IsMulticast(d)) status |= SetStreamIPAddress(m_hostIp);
    // The statuses are ORed, so any failure gives a nonzero result, though the combined value need
    // not equal any single code.
    status |= DiscoverMTU();
  } else {
    uint32_t v = 0;
    status = ReadReg(GevRegScps(static_cast<uint32_t>(m_channel)), &v);
    if (status == 0) m_packetSize = v;
  }
  // The group is joined at most once per stream (a negative socket means not joined), even when
  // the status below is a failure.
  if (IsMulticast(d) && m_multicastSocket < 0)
    m_multicastSocket = vexa::platform::JoinMulticastGroup(m_hostIp, HostToNet32(d));
  if (status != 0) {
    vexa::RecordError(m_name.c_str(), "CImageStream::InitImageStream", __LINE__, VEXA_E_GVCP_STATUS(status),
                      m_packetCheckFailure);
    return 0;
  }
  // The wait count is reset only on success.
  m_waitCount = 0;
  return 1;
}

int CImageStream::RegisterVideoSemaphore() {
  // The semaphore is created once and kept across re-registration. The registration key is (device
  // IP, host port), the same pair the destructor unregisters.
  if (!m_semaphore) m_semaphore = std::make_unique<vexa::platform::Semaphore>(0, 256);
  if (!m_nic) return 0;
  return m_nic->RegisterSemaphore(m_semaphore.get(), static_cast<int>(m_deviceIp), m_hostPort);
}

int CImageStream::SetCallback(NIC_CALLBACK callback, void* context) {
  m_callback = callback;
  m_callbackContext = context;
  // The callback is keyed on the host IP, not the device IP used for the semaphore. RemoveCallback
  // unregisters with the same host key.
  return m_nic ? m_nic->RegisterCallback(callback, context, static_cast<int>(m_hostIp), m_hostPort) : 0;
}

void CImageStream::RemoveCallback() {
  if (m_nic) m_nic->UnregisterCallback(static_cast<int>(m_hostIp), m_hostPort);
  m_callback = nullptr;
  m_callbackContext = nullptr;
}

int CImageStream::LinkStateChanged() const { return m_nic ? m_nic->LinkStateChanged() : 0; }
unsigned long CImageStream::GetAllocatedMemory() const { return m_nic ? m_nic->GetMemoryAllocation() : 0; }
void CImageStream::SetAllocatedMemory(unsigned long bytes) {
  if (m_nic) m_nic->SetMemoryAllocation(bytes);
}
// This index-based queue goes to the NIC's UnlockImage, not to the engine's handle-based
// QueueBuffer.
int CImageStream::QueueBuffer(int index) { return m_nic ? m_nic->UnlockImage(index) : 0; }

int CImageStream::StreamAnnounceBuffer(void* buffer, unsigned long size, void* userPtr, uintptr_t* handle) {
  return Engine().AnnounceBuffer(buffer, size, userPtr, handle);
}
int CImageStream::StreamAllocAndAnnounceBuffer(unsigned long size, void* userPtr, void** buffer, uintptr_t* handle) {
  return Engine().AllocAndAnnounceBuffer(size, userPtr, buffer, handle);
}
int CImageStream::StreamRevokeBuffer(uintptr_t handle, void** buffer, void** userPtr) {
  return Engine().RevokeBuffer(handle, buffer, userPtr);
}
int CImageStream::StreamQueueBuffer(uintptr_t handle) { return Engine().QueueBuffer(handle); }
int CImageStream::StreamFlushQueue(ACQ_QUEUE_TYPE type) { return Engine().FlushQueue(type); }
int CImageStream::StreamGetBufferInfo(uintptr_t handle, BUF_INFO* info, unsigned long* size) {
  // A null size passes 0 as the caller's buffer size.
  return Engine().GetBufferInfo(handle, info, size ? *size : 0);
}

int CImageStream::StreamStartAcquisition(ACQ_START_FLAGS flags, uint64_t count) {
  m_waitCount = 0;
  m_lastWait = 0;
  const auto tlc = ControllerRef();
  // These are re-read at every start, so controller changes take effect on the next acquisition.
  // With no controller the defaults are 10000, 200 and enabled.
  m_maxImageTime = tlc ? tlc->GetRegVal(TLC_REGISTER_MAX_IMAGE_TIME) : 10000;
  m_maxRetransTime = tlc ? tlc->GetRegVal(TLC_REGISTER_MAX_RETRANS_TIME) : 200;
  m_retransEnabled = tlc ? tlc->GetRegVal(TLC_REGISTER_RETRANS_ENABLED) : 1;
  return Engine().StartAcquisition(this, flags, count);
}

int CImageStream::StreamStopAcquisition(ACQ_STOP_FLAGS flags) { return Engine().StopAcquisition(flags); }

int CImageStream::StreamWaitForBuffer(unsigned timeoutMs, ACQ_WAIT_FLAGS flags, ACQ_INFO* info, void** buffer) {
  // Every wait is counted and timed, including time-outs and failures.
  int result = Engine().WaitForBuffer(timeoutMs, flags, info, buffer);
  ++m_waitCount;
  int64_t now = vexa::platform::QueryPerformanceCounter();
  int64_t freq = vexa::platform::QueryPerformanceFrequency();
  // The counter difference is divided by ticks per microsecond. With a 10 MHz counter that is 10
  // ticks, so 5,000,000 ticks give 500,000 µs. The first wait after a start measures from zero.
  m_waitInterval = static_cast<uint64_t>((now - m_lastWait.exchange(now)) / (freq / 1000000));
  return result;
}

int CImageStream::StreamGetStatus(ACQ_STATUS_CMD cmd, void* data, unsigned long* size) {
  // The last test-packet size is answered directly, during or outside acquisition, as 8 bytes.
  if (cmd == ACQ_STATUS_TEST_PACKET_SIZE) {
    uint64_t v = m_testPacketSize;
    if (data) std::memcpy(data, &v, 8);
    return GC_ERR_SUCCESS;
  }
  if (cmd == ACQ_STATUS_WAIT_INTERVAL_US) {
    // At least two waits since the start are needed, because the first interval is measured from
    // zero.
    if (m_waitCount < 2) return VEXA_FAIL(GC_ERR_ERROR, "CImageStream::StreamGetStatus");
    uint64_t interval = m_waitInterval.load();
    if (data) std::memcpy(data, &interval, 8);
    return GC_ERR_SUCCESS;
  }
  return Engine().GetStatus(cmd, data, size);
}
