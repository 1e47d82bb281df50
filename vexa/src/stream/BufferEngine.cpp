// The shared acquisition engine.
#include "stream/BufferEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <string>

#include "base/ErrorLog.h"

using namespace _OldGenTL;

namespace vexa {

CBufferEngine::CBufferEngine(IAcquisitionDriver& driver, EngineTraits traits) : m_driver(driver), m_traits(traits) {}

CBufferEngine::~CBufferEngine() {
  // Memory the engine allocated is its own: free it with the table, unlike a
  // plain drop of the table, which would leak every such buffer.
  for (auto& [addr, b] : m_buffers)
    if (!b.info.announcedByUser) std::free(reinterpret_cast<void*>(addr));
}

GC_ERROR CBufferEngine::Fail(GC_ERROR e, const char* operation, int line) const {
  std::string where = std::string(m_traits.name) + "::" + operation;
  TraceApiError(line, __FILE__, where.c_str(), e);
  return e;
}

uint32_t CBufferEngine::Stat32(size_t offset) const {
  uint32_t v;
  std::memcpy(&v, m_stats + offset, 4);
  return v;
}

uint64_t CBufferEngine::Stat64(size_t offset) const {
  uint64_t v;
  std::memcpy(&v, m_stats + offset, 8);
  return v;
}

GC_ERROR CBufferEngine::AnnounceBuffer(void* buffer, uint32_t size, void* userPointer, void** handle) {
  std::lock_guard lk(m_lock);
  if (!buffer || size == 0) return Fail(GC_ERR_INVALID_PARAMETER, "AnnounceBuffer", __LINE__);
  uintptr_t base = reinterpret_cast<uintptr_t>(buffer);
  // Overlapping another announced buffer would let two images share memory.
  auto next = m_buffers.lower_bound(base);
  if (next != m_buffers.end() && next->first != base && next->first < base + size)
    return Fail(GC_ERR_INVALID_PARAMETER, "AnnounceBuffer", __LINE__);
  if (next != m_buffers.begin() && (next == m_buffers.end() || next->first != base)) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.info.size > base) return Fail(GC_ERR_INVALID_PARAMETER, "AnnounceBuffer", __LINE__);
  }
  auto [it, inserted] = m_buffers.try_emplace(base);
  if (inserted) {
    BUF_INFO& i = it->second.info;
    i.base = base;
    i.size = size;
    i.handle = base;
    i.userPointer = reinterpret_cast<uintptr_t>(userPointer);
    i.announcedByUser = 1;
  }
  if (handle) *handle = buffer;
  return GC_ERR_SUCCESS;
}

GC_ERROR CBufferEngine::AllocAndAnnounceBuffer(uint32_t size, void* userPointer, void** buffer, void** handle) {
  std::lock_guard lk(m_lock);
  if (size == 0) return Fail(GC_ERR_INVALID_PARAMETER, "AllocAndAnnounceBuffer", __LINE__);
  void* mem = std::malloc(size);
  if (!mem) return Fail(GC_ERR_ERROR, "AllocAndAnnounceBuffer", __LINE__);
  uintptr_t base = reinterpret_cast<uintptr_t>(mem);
  BufInfoEx& b = m_buffers[base];
  b.info = BUF_INFO{};
  b.info.base = base;
  b.info.size = size;
  b.info.handle = base;
  b.info.userPointer = reinterpret_cast<uintptr_t>(userPointer);
  b.info.announcedByUser = 0;
  if (buffer) *buffer = mem;
  if (handle) *handle = mem;
  return GC_ERR_SUCCESS;
}

GC_ERROR CBufferEngine::RevokeBuffer(void* handle, void** buffer, void** userPointer) {
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(reinterpret_cast<uintptr_t>(handle));
  if (it == m_buffers.end()) return Fail(GC_ERR_ERROR, "RevokeBuffer", __LINE__);
  // The driver would go on writing into freed or reused memory.
  if (it->second.withDriver) return Fail(GC_ERR_ACCESS_DENIED, "RevokeBuffer", __LINE__);
  if (buffer) *buffer = reinterpret_cast<void*>(it->second.info.base);
  if (userPointer) *userPointer = reinterpret_cast<void*>(it->second.info.userPointer);
  if (!it->second.info.announcedByUser) std::free(reinterpret_cast<void*>(it->first));
  m_buffers.erase(it);
  return GC_ERR_SUCCESS;
}

GC_ERROR CBufferEngine::QueueBuffer(void* handle) {
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(reinterpret_cast<uintptr_t>(handle));
  if (it == m_buffers.end()) return Fail(GC_ERR_ERROR, "QueueBuffer", __LINE__);
  if (!m_acquiring) {
    it->second.queued = true;
    return GC_ERR_SUCCESS;
  }
  // Handing over a buffer the driver already holds would enter it twice.
  if (it->second.withDriver) return Fail(GC_ERR_ACCESS_DENIED, "QueueBuffer", __LINE__);
  if (!m_driver.RequeueBuffer(reinterpret_cast<void*>(it->first), it->second.info.size)) return GC_ERR_ERROR;
  it->second.withDriver = true;
  return GC_ERR_SUCCESS;
}

GC_ERROR CBufferEngine::GetBufferInfo(void* handle, BUF_INFO* info, uint32_t size) const {
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(reinterpret_cast<uintptr_t>(handle));
  if (it == m_buffers.end() || size < sizeof(BUF_INFO) || !info) return Fail(GC_ERR_ERROR, "GetBufferInfo", __LINE__);
  std::memcpy(info, &it->second.info, sizeof(BUF_INFO));
  return GC_ERR_SUCCESS;
}

bool CBufferEngine::IsWithDriver(void* handle) const {
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(reinterpret_cast<uintptr_t>(handle));
  return it != m_buffers.end() && it->second.withDriver;
}

bool CBufferEngine::IsQueued(void* handle) const {
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(reinterpret_cast<uintptr_t>(handle));
  return it != m_buffers.end() && it->second.queued;
}

GC_ERROR CBufferEngine::StartAcquisition(CImageStream* stream, ACQ_START_FLAGS, uint64_t) {
  std::lock_guard lk(m_lock);
  // A second driver stream would orphan the first one and its buffers.
  if (m_acquiring) return Fail(GC_ERR_ERROR, "StartAcquisition", __LINE__);
  if (!m_driver.OpenStream(stream)) return Fail(GC_ERR_ERROR, "StartAcquisition", __LINE__);
  std::memset(m_stats, 0, sizeof m_stats);
  for (auto& [addr, b] : m_buffers) {
    if (!b.queued) continue;
    if (!m_driver.PutBuffer(reinterpret_cast<void*>(addr), b.info.size)) return GC_ERR_ERROR;
    b.queued = false;
    b.withDriver = true;
  }
  m_acquiring = true;
  ClearError();
  return GC_ERR_SUCCESS;
}

GC_ERROR CBufferEngine::StopAcquisition(ACQ_STOP_FLAGS) {
  std::lock_guard lk(m_lock);
  if (!m_acquiring) return GC_ERR_SUCCESS;
  if (!m_driver.CloseStream()) return Fail(GC_ERR_ERROR, "StopAcquisition", __LINE__);
  m_acquiring = false;
  for (auto& [addr, b] : m_buffers) b.withDriver = false;  // the driver returned them all
  return GC_ERR_SUCCESS;
}

GC_ERROR CBufferEngine::WaitForBuffer(uint32_t timeoutMs, ACQ_WAIT_FLAGS, ACQ_INFO* out) {
  ACQ_INFO scratch;
  ACQ_INFO& info = out ? *out : scratch;
  std::memset(&info, 0, sizeof info);
  if (!IsAcquiring()) {
    // No driver stream to ask: a waiter (the event thread polls before the start)
    // sees a quiet time-out rather than a failure per poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 1000)));
    return GC_ERR_TIMEOUT;
  }
  uint8_t stats[kDriverStatsSize];
  if (m_traits.statsBeforeImage) {
    m_driver.ReadStats(stats);
    std::lock_guard lk(m_lock);
    std::memcpy(m_stats, stats, sizeof stats);
  }
  uintptr_t address = 0;
  uint32_t status = 0;
  uint8_t image[kDriverImageInfoSize] = {};
  switch (m_driver.GetImage(timeoutMs, &address, &status, image)) {
    case IAcquisitionDriver::WaitResult::Timeout: return GC_ERR_TIMEOUT;
    case IAcquisitionDriver::WaitResult::Failed: return Fail(GC_ERR_NO_DATA, "WaitForBuffer", __LINE__);
    case IAcquisitionDriver::WaitResult::Image: break;
  }
  if (!m_traits.statsBeforeImage) {
    m_driver.ReadStats(stats);
    std::lock_guard lk(m_lock);
    std::memcpy(m_stats, stats, sizeof stats);
  }
  info.newData = 1;
  GC_ERROR result = GC_ERR_SUCCESS;
  if (status != 0) {
    result = status == 1 ? GC_ERR_INVALID_BUFFER_SIZE : GC_ERR_ERROR;
    Fail(result, "WaitForBuffer", __LINE__);
    m_driver.ReportBadImage(status);
  }
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(address);
  if (it == m_buffers.end()) return Fail(GC_ERR_ERROR, "WaitForBuffer", __LINE__);
  it->second.withDriver = false;
  std::memcpy(reinterpret_cast<uint8_t*>(&it->second.info) + _OldGenTL::kBufInfoImageOffset, image,
              kDriverImageInfoSize);
  std::memcpy(&info.buffer, &it->second.info, sizeof(BUF_INFO));
  info.imagesDelivered = Stat32(kStatImagesDelivered);
  info.blocksDropped = Stat32(kStatBlocksDropped);
  info.imagesLost = static_cast<uint64_t>(Stat32(kStatBlocksMissed)) + Stat32(kStatImagesIncomplete);
  return result;
}

GC_ERROR CBufferEngine::GetStatus(ACQ_STATUS_CMD cmd, void* data, uint32_t* size) {
  std::lock_guard lk(m_lock);
  const GC_ERROR preliminary = m_acquiring ? GC_ERR_SUCCESS : GC_ERR_ERROR;
  auto idle = [&](GC_ERROR r) {
    if (r != GC_ERR_SUCCESS && m_traits.traceIdleStatus) Fail(r, "GetStatus", __LINE__);
    return r;
  };
  if (cmd == ACQ_STATUS_GRAB_CHECK) return idle(preliminary);
  if (cmd == ACQ_STATUS_GRABBING) {
    uint32_t running = m_acquiring ? 1 : 0;
    if (size) *size = 4;
    if (data) std::memcpy(data, &running, 4);
    return GC_ERR_SUCCESS;
  }
  uint32_t width = 4;
  uint64_t value = 0;
  GC_ERROR result = preliminary;
  switch (cmd) {
    case ACQ_STATUS_IMAGES_DELIVERED:
    case ACQ_STATUS_IMAGE_COUNT: value = Stat32(kStatImagesDelivered); break;
    case ACQ_STATUS_IMAGES_DROPPED: value = Stat32(kStatBlocksDropped); break;
    case ACQ_STATUS_ELAPSED_TIME: value = Stat32(kStatElapsedTime); break;
    case ACQ_STATUS_PACKETS_MISSING: value = Stat32(kStatPacketsMissing); break;
    case ACQ_STATUS_BLOCKS_MISSED: value = Stat32(kStatBlocksMissed); break;
    case ACQ_STATUS_PACKETS_LATE: value = Stat32(kStatPacketsLate); break;
    case ACQ_STATUS_IMAGES_INCOMPLETE: value = Stat32(kStatImagesIncomplete); break;
    case ACQ_STATUS_PACKETS_OUTSTANDING:
      width = 8;
      value = Stat64(kStatPacketsOutstanding);
      break;
    case ACQ_STATUS_LAST_TRANSFER_US:
      width = 8;
      value = Stat64(kStatLastTransferUs);
      if (value == 0) {
        Fail(GC_ERR_ERROR, "GetStatus", __LINE__);
        result = GC_ERR_ERROR;
      }
      break;
    case ACQ_STATUS_IMAGE_RATE: {
      width = 8;
      double seconds = Stat32(kStatElapsedTime) / 1000.0;
      if (seconds > 1.0) {
        value = static_cast<uint64_t>(static_cast<double>(Stat32(kStatImagesDelivered)) / seconds);
      } else {
        value = 0;
        if (m_traits.traceImageRateFailure) Fail(GC_ERR_ERROR, "GetStatus", __LINE__);
        result = GC_ERR_ERROR;
      }
      break;
    }
    default: return Fail(GC_ERR_ERROR, "GetStatus", __LINE__);
  }
  if (size) *size = width;
  if (data) std::memcpy(data, &value, width);
  if (result == preliminary) return idle(result);
  return result;
}

}  // namespace vexa
