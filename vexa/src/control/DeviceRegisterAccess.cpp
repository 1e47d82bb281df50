// A device's control channel: control port, privilege, heartbeat, and chunked
// register and memory access under the library-wide command lock.
#include "control/DeviceRegisterAccess.h"

#include <algorithm>

#include "base/ErrorLog.h"
#include "control/GVCPCommands.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"
#include "vexa/platform/clock.h"
#include "vexa/platform/sync.h"

namespace vc = vexa::common;

vexa::platform::CriticalSection CDeviceRegisterAccess::m_hbCS;
std::atomic<int> CDeviceRegisterAccess::m_ref{0};
std::atomic<uint16_t> CDeviceRegisterAccess::m_port{0};
std::atomic<int> CDeviceRegisterAccess::s_liveHeartbeats{0};

CDeviceRegisterAccess::Channel::Channel(CNICManager* nic_, uint32_t deviceIp_) : nic(nic_), deviceIp(deviceIp_) {
  if (nic) nic->AddRef();
}

CDeviceRegisterAccess::Channel::~Channel() {
  if (!nic) return;
  if (socket != CNICManager::kNoSocket) nic->CloseSS(socket);
  nic->Release();
}

uint16_t CDeviceRegisterAccess::Channel::ReadCCP(uint32_t* value) {
  vexa::platform::CriticalSectionLock lk(m_hbCS);
  const uint32_t address = kRegCCP;
  uint32_t raw = 0;
  CReadReg cmd(nic, socket, deviceIp, &address, &raw, this, 1, vc::GVCP_FLAG_ACK_REQUIRED);
  if (value) *value = vc::NetToHost32(raw);
  return cmd.GetStatus();
}

uint16_t CDeviceRegisterAccess::Channel::WriteCCP(uint32_t value, uint8_t flag) {
  vexa::platform::CriticalSectionLock lk(m_hbCS);
  const uint32_t address = kRegCCP;
  const uint32_t raw = vc::HostToNet32(value);
  CWriteReg cmd(nic, socket, deviceIp, &address, &raw, this, 1, flag);
  return cmd.GetStatus();
}

CDeviceRegisterAccess::CDeviceRegisterAccess(CNICManager* nic, uint32_t deviceIp, const char* deviceName,
                                             const MacAddr& deviceMac)
    : m_deviceMac(deviceMac), m_channel(std::make_shared<Channel>(nic, deviceIp)) {
  m_channel->deviceName = deviceName ? deviceName : "";
  const std::string& name = m_channel->deviceName;
  GVCP_CMD::SeedRandom(vexa::platform::GetTickCount());
  if (!nic) {
    vexa::RecordError(name.c_str(), "CDeviceRegisterAccess::CDeviceRegisterAccess", __LINE__, VEXA_E_SOCKET_OPEN);
    return;
  }
  uint8_t socket = CNICManager::kNoSocket;
  for (int tries = 0; tries < kPortTries && socket == CNICManager::kNoSocket; ++tries) {
    uint16_t port = static_cast<uint16_t>(50000 + GVCP_CMD::Random15() % 10000);
    m_port.store(port);
    socket = nic->OpenSS(vc::HostToNet16(port), false);
  }
  if (socket == CNICManager::kNoSocket) {
    vexa::RecordError(name.c_str(), "CDeviceRegisterAccess::CDeviceRegisterAccess", __LINE__, VEXA_E_SOCKET_OPEN);
    return;
  }
  // From here the channel owns the socket: it is closed when the last user lets go.
  m_channel->socket = socket;
  try {
    ++s_liveHeartbeats;
    m_thread = std::thread(HeartbeatMain, m_channel);
  } catch (...) {
    --s_liveHeartbeats;
  }
  ++m_ref;
  if (!m_thread.joinable()) {
    vexa::RecordError(name.c_str(), "CDeviceRegisterAccess::CDeviceRegisterAccess", __LINE__, VEXA_E_THREAD_START);
    return;
  }
  m_channel->release.store(true);
  m_controlStatus = WriteCCP(kCcpControl);
  if (m_controlStatus != 0) m_controlStatus = WriteCCP(kCcpFallback);
  m_valid = 1;
  uint32_t timeout = 0;
  const uint32_t address = kRegHeartbeatTimeout;
  int count = 1;
  if (ReadRegisters(&timeout, &address, &count) == 0 && count == 1) {
    uint32_t t = vc::NetToHost32(timeout);
    m_channel->hbPeriod.store(t / 3 - t / 10);
  }
  vexa::ClearError();
}

CDeviceRegisterAccess::~CDeviceRegisterAccess() {
  EndHeartbeat();
  if (m_channel->socket != CNICManager::kNoSocket) --m_ref;
  // The socket closes with the channel's last owner: here, or the heartbeat thread
  // when it was left to finish.
}

void CDeviceRegisterAccess::EndHeartbeat() {
  if (!m_thread.joinable()) return;
  Channel& ch = *m_channel;
  ch.stopping.store(true);
  ch.resume.Set();
  ch.hbSemaphore.Release();
  if (ch.finished.Wait(kHeartbeatJoinMs)) {
    m_thread.join();
    return;
  }
  // Still inside a command (waiting for the library-wide lock, or for a camera that
  // stopped answering): it stops waiting as soon as it can and ends by itself.
  ch.abandoned.store(true);
  m_thread.detach();
}

bool CDeviceRegisterAccess::ResumeHeartbeat() {
  if (!m_thread.joinable()) return false;
  m_channel->resume.Set();
  return true;
}

void CDeviceRegisterAccess::HeartbeatMain(std::shared_ptr<Channel> channel) {
  vexa::platform::NameThisThread("vexa-heartbeat");
  Channel& ch = *channel;
  ch.resume.Wait();
  {
    // Closing cuts a beat's wait for its answer short: its status is not used anyway.
    GVCP_CMD::AbortWaitsWhen cut(&ch.stopping);
    while (!ch.stopping.load()) {
      uint32_t value = 0;
      const bool wasAnswering = ch.answering.load();
      // A camera that stopped answering is said once, not at every beat.
      if (ch.ReadCCP(&value) == vc::GEV_CARRIED_NO_MSG && wasAnswering)
        vexa::RecordError(ch.deviceName.c_str(), "CDeviceRegisterAccess::Heartbeat", __LINE__,
                          VEXA_E_GVCP_STATUS(vc::GEV_CARRIED_NO_MSG));
      ++ch.hbCount;
      ch.hbSemaphore.Wait(ch.hbPeriod.load());
    }
  }
  if (ch.release.load()) {
    // Released here, after the last beat, so that closing never waits on a beat
    // holding the command lock. A camera that did not answer its last command gets
    // the release once, without waiting for an answer it would not send.
    GVCP_CMD::AbortWaitsWhen cut(&ch.abandoned);
    ch.WriteCCP(kCcpRelease, ch.answering.load() ? vc::GVCP_FLAG_ACK_REQUIRED : 0);
  }
  ch.finished.Set();
  // Left to finish alone, this is the last owner: the socket closes here.
  channel.reset();
  --s_liveHeartbeats;
}

// ---- Privilege ----

uint16_t CDeviceRegisterAccess::ReadCCP(uint32_t* value) { return m_channel->ReadCCP(value); }

uint16_t CDeviceRegisterAccess::WriteCCP(uint32_t value) {
  return m_channel->WriteCCP(value, vc::GVCP_FLAG_ACK_REQUIRED);
}

// ---- Registers ----

namespace {
// A register transfer split into chunks of `chunk` registers, each one command
// under the library-wide lock. `run(start, n, &done)` performs one command, adds
// the registers it did to `done` and returns its status. Failures are recorded
// with the device name as context.
template <class Run>
uint16_t RegisterChunks(const std::string& device, const char* function, bool argsOk, int* count, int chunk, Run run) {
  if (!argsOk || !count || *count < 1) {
    vexa::RecordError(device.c_str(), function, __LINE__,
                      VEXA_E_GVCP_BAD_PARAMETER | vc::GEV_CARRIED_INVALID_PARAMETER);
    return vc::GEV_CARRIED_INVALID_PARAMETER;
  }
  const int total = *count;
  int done = 0;
  for (int start = 0; start < total; start += chunk) {
    uint16_t status;
    {
      vexa::platform::CriticalSectionLock lk(CDeviceRegisterAccess::m_hbCS);
      status = run(start, std::min(chunk, total - start), &done);
    }
    if (status != 0) {
      *count = done;
      vexa::RecordError(device.c_str(), function, __LINE__, VEXA_E_GVCP_STATUS(status));
      return status;
    }
  }
  *count = done;
  vexa::ClearError();
  return 0;
}
}  // namespace

uint16_t CDeviceRegisterAccess::ReadRegisters(uint32_t* values, const uint32_t* addresses, int* count) {
  return RegisterChunks(m_channel->deviceName, "CDeviceRegisterAccess::ReadRegisters", values && addresses, count,
                        kReadRegChunk, [&](int start, int n, int* done) {
                          CReadReg cmd(m_channel->nic, m_channel->socket, m_channel->deviceIp, addresses + start,
                                       values + start, m_channel.get(), n, vc::GVCP_FLAG_ACK_REQUIRED);
                          *done += cmd.GetCount();
                          return cmd.GetStatus();
                        });
}

uint16_t CDeviceRegisterAccess::WriteRegisters(const uint32_t* values, const uint32_t* addresses, int* count) {
  return RegisterChunks(m_channel->deviceName, "CDeviceRegisterAccess::WriteRegisters", values && addresses, count,
                        kWriteRegChunk, [&](int start, int n, int* done) {
                          CWriteReg cmd(m_channel->nic, m_channel->socket, m_channel->deviceIp, addresses + start,
                                        values + start, m_channel.get(), n, vc::GVCP_FLAG_ACK_REQUIRED);
                          // The index is what the device says it wrote; never more than the chunk.
                          *done += static_cast<int>(std::min<uint32_t>(cmd.GetIndex(), static_cast<uint32_t>(n)));
                          return cmd.GetStatus();
                        });
}

// ---- Memory ----

uint16_t CDeviceRegisterAccess::ReadMem(void* data, uint32_t address, int* count) {
  if (!count || *count < 1) return 0;
  const int total = *count;
  int done = 0;
  auto* bytes = static_cast<uint8_t*>(data);
  for (int start = 0; start < total; start += kMemChunkWords) {
    const int n = std::min(kMemChunkWords, total - start);
    uint16_t status;
    {
      vexa::platform::CriticalSectionLock lk(m_hbCS);
      CReadMem cmd(m_channel->nic, m_channel->socket, m_channel->deviceIp, address + 4u * static_cast<uint32_t>(start),
                   bytes + 4 * static_cast<size_t>(start), m_channel.get(), n);
      done += cmd.GetDataLength() / 4;
      status = cmd.GetStatus();
    }
    if (status != 0) {
      *count = done;
      return status;
    }
  }
  *count = done;
  return 0;
}

uint16_t CDeviceRegisterAccess::WriteMem(const void* data, uint32_t address, int* count) {
  if (!count || *count < 1) return 0;
  const int total = *count;
  int done = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (int start = 0; start < total; start += kMemChunkWords) {
    const int n = std::min(kMemChunkWords, total - start);
    const uint32_t chunkAddress = address + 4u * static_cast<uint32_t>(start);
    uint16_t status;
    uint32_t index;
    {
      vexa::platform::CriticalSectionLock lk(m_hbCS);
      CWriteMem cmd(m_channel->nic, m_channel->socket, m_channel->deviceIp, chunkAddress,
                    bytes + 4 * static_cast<size_t>(start), m_channel.get(), n);
      status = cmd.GetStatus();
      index = cmd.GetIndex();
    }
    if (status != 0) {
      // Words of this chunk the device reports as written, within the chunk.
      uint32_t partial = index > chunkAddress ? (index - chunkAddress) / 4 : 0;
      *count = done + static_cast<int>(std::min<uint32_t>(partial, static_cast<uint32_t>(n)));
      return status;
    }
    done += n;
  }
  *count = done;
  return 0;
}

int CDeviceRegisterAccess::SendRetransmit(CNICManager* nic, uint16_t blockId, uint32_t packetId, uint32_t packetCount) {
  vexa::platform::CriticalSectionLock lk(m_hbCS);
  CResend cmd(nic, m_channel->socket, m_channel->deviceIp, 0, blockId, packetId, packetId + packetCount,
              m_channel.get());
  return 1;
}
