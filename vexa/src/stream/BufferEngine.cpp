// The shared acquisition engine.
#include "stream/BufferEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ErrorLog.h"
#include "vexa/platform/notify.h"

using namespace _OldGenTL;

namespace vexa {

CBufferEngine::CBufferEngine(std::unique_ptr<IAcquisitionDriver> driver, EngineTraits traits)
    : m_ownedDriver(std::move(driver)), m_driver(*m_ownedDriver), m_traits(traits) {}

CBufferEngine::CBufferEngine(IAcquisitionDriver& driver, EngineTraits traits) : m_driver(driver), m_traits(traits) {}

CBufferEngine::~CBufferEngine() {
  // The driver hands every buffer back when its stream closes; only then may the
  // memory go.
  StopAcquisition(0);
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

int CBufferEngine::AnnounceBuffer(void* buffer, unsigned long size, void* userPointer, uintptr_t* handle) {
  if (!buffer || size == 0 || size > UINT32_MAX) return Fail(GC_ERR_INVALID_PARAMETER, "AnnounceBuffer", __LINE__);
  std::lock_guard lk(m_lock);
  uintptr_t base = reinterpret_cast<uintptr_t>(buffer);
  // Overlapping another announced buffer would let two images share memory.
  auto next = m_buffers.lower_bound(base);
  if (next != m_buffers.end() && next->first != base && next->first - base < size)
    return Fail(GC_ERR_INVALID_PARAMETER, "AnnounceBuffer", __LINE__);
  if (next != m_buffers.begin() && (next == m_buffers.end() || next->first != base)) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.info.size > base) return Fail(GC_ERR_INVALID_PARAMETER, "AnnounceBuffer", __LINE__);
  }
  auto [it, inserted] = m_buffers.try_emplace(base);
  if (inserted) {
    BUF_INFO& i = it->second.info;
    i.base = base;
    i.size = static_cast<uint32_t>(size);
    i.handle = base;
    i.userPointer = reinterpret_cast<uintptr_t>(userPointer);
    i.announcedByUser = 1;
  }
  if (handle) *handle = base;
  return GC_ERR_SUCCESS;
}

int CBufferEngine::AllocAndAnnounceBuffer(unsigned long size, void* userPointer, void** buffer, uintptr_t* handle) {
  if (size == 0 || size > UINT32_MAX) return Fail(GC_ERR_INVALID_PARAMETER, "AllocAndAnnounceBuffer", __LINE__);
  void* mem = std::malloc(size);
  if (!mem) return Fail(GC_ERR_ERROR, "AllocAndAnnounceBuffer", __LINE__);
  std::lock_guard lk(m_lock);
  uintptr_t base = reinterpret_cast<uintptr_t>(mem);
  BufInfoEx& b = m_buffers[base];
  b.info = BUF_INFO{};
  b.info.base = base;
  b.info.size = static_cast<uint32_t>(size);
  b.info.handle = base;
  b.info.userPointer = reinterpret_cast<uintptr_t>(userPointer);
  b.info.announcedByUser = 0;
  if (buffer) *buffer = mem;
  if (handle) *handle = base;
  return GC_ERR_SUCCESS;
}

int CBufferEngine::RevokeBuffer(uintptr_t handle, void** buffer, void** userPointer) {
  std::lock_guard ctl(m_controlLock);
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(handle);
  if (it == m_buffers.end()) return Fail(GC_ERR_ERROR, "RevokeBuffer", __LINE__);
  // The driver would go on writing into freed or reused memory.
  if (it->second.withDriver) return Fail(GC_ERR_ACCESS_DENIED, "RevokeBuffer", __LINE__);
  if (buffer) *buffer = reinterpret_cast<void*>(it->second.info.base);
  if (userPointer) *userPointer = reinterpret_cast<void*>(it->second.info.userPointer);
  if (!it->second.info.announcedByUser) std::free(reinterpret_cast<void*>(it->first));
  m_buffers.erase(it);
  std::erase_if(m_stopped, [&](const Image& i) { return i.address == handle; });
  return GC_ERR_SUCCESS;
}

int CBufferEngine::QueueBuffer(uintptr_t handle) {
  std::lock_guard ctl(m_controlLock);
  uint32_t size = 0;
  {
    std::lock_guard lk(m_lock);
    auto it = m_buffers.find(handle);
    if (it == m_buffers.end()) return Fail(GC_ERR_ERROR, "QueueBuffer", __LINE__);
    if (!m_acquiring) {
      it->second.queued = true;
      return GC_ERR_SUCCESS;
    }
    // Handing over a buffer the driver already holds would enter it twice.
    if (it->second.withDriver) return Fail(GC_ERR_ACCESS_DENIED, "QueueBuffer", __LINE__);
    size = it->second.info.size;
    // Marked before the hand-over: the driver may fill the buffer and a waiter take
    // it back before the hand-over call even returns.
    it->second.withDriver = true;
  }
  // Start, stop and revoke wait on the control lock: the entry and the state stay.
  if (m_driver.RequeueBuffer(reinterpret_cast<void*>(handle), size)) return GC_ERR_SUCCESS;
  std::lock_guard lk(m_lock);
  m_buffers[handle].withDriver = false;
  return GC_ERR_ERROR;
}

int CBufferEngine::GetBufferInfo(uintptr_t handle, BUF_INFO* info, unsigned long size) {
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(handle);
  if (it == m_buffers.end() || size < sizeof(BUF_INFO) || !info) return Fail(GC_ERR_ERROR, "GetBufferInfo", __LINE__);
  std::memcpy(info, &it->second.info, sizeof(BUF_INFO));
  return GC_ERR_SUCCESS;
}

bool CBufferEngine::IsWithDriver(uintptr_t handle) const {
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(handle);
  return it != m_buffers.end() && it->second.withDriver;
}

bool CBufferEngine::IsQueued(uintptr_t handle) const {
  std::lock_guard lk(m_lock);
  auto it = m_buffers.find(handle);
  return it != m_buffers.end() && it->second.queued;
}

int CBufferEngine::StartAcquisition(CImageStream* stream, ACQ_START_FLAGS, uint64_t) {
  std::lock_guard ctl(m_controlLock);
  std::vector<std::pair<uintptr_t, uint32_t>> queued;
  {
    std::lock_guard lk(m_lock);
    // A second driver stream would orphan the first one and its buffers.
    if (m_acquiring) return Fail(GC_ERR_ERROR, "StartAcquisition", __LINE__);
    for (const auto& [addr, b] : m_buffers)
      if (b.queued) queued.emplace_back(addr, uint32_t{b.info.size});
  }
  if (!m_driver.OpenStream(stream)) return Fail(GC_ERR_ERROR, "StartAcquisition", __LINE__);
  for (const auto& [addr, size] : queued) {
    if (m_driver.PutBuffer(reinterpret_cast<void*>(addr), size)) continue;
    // A start that fails half-way is undone: closing the driver stream gives back
    // the buffers it already holds, so none stays marked as held (it could never
    // be revoked) and no driver stream is left open on the endpoint. Every buffer
    // keeps its queued flag for the next start.
    if (!m_driver.CloseStream()) {
      std::lock_guard lk(m_lock);
      m_acquiring = true;  // still open: a stop retries the close, and the buffers stay the driver's
      for (const auto& [handed, bytes] : queued) {
        if (handed == addr) break;
        m_buffers[handed].queued = false;
        m_buffers[handed].withDriver = true;
      }
    }
    return Fail(GC_ERR_ERROR, "StartAcquisition", __LINE__);
  }
  std::lock_guard lk(m_lock);
  m_stats = TARVO_STREAM_STATS{};
  for (const auto& [addr, size] : queued) {
    m_buffers[addr].queued = false;
    m_buffers[addr].withDriver = true;
  }
  m_acquiring = true;
  ClearError();
  return GC_ERR_SUCCESS;
}

int CBufferEngine::StopAcquisition(ACQ_STOP_FLAGS) {
  std::lock_guard ctl(m_controlLock);
  if (!IsAcquiring()) return GC_ERR_SUCCESS;
  if (m_notifyFd >= 0) {
    // Images the driver has ready would go with its stream: they are kept for the
    // waits to come, as a waiting thread would have taken them.
    std::vector<Image> ready;
    for (size_t k = BufferCount(); k > 0; --k) {
      Image i;
      if (m_driver.GetImage(0, &i.address, &i.status, &i.info) != IAcquisitionDriver::WaitResult::Image) break;
      ready.push_back(i);
    }
    std::lock_guard lk(m_lock);
    m_stopped.insert(m_stopped.end(), ready.begin(), ready.end());
    if (!ready.empty()) vexa::platform::SetEventFd(m_notifyFd);
  }
  if (!m_driver.CloseStream()) return Fail(GC_ERR_ERROR, "StopAcquisition", __LINE__);
  std::lock_guard lk(m_lock);
  m_acquiring = false;
  for (auto& [addr, b] : m_buffers) b.withDriver = false;  // the driver returned them all
  return GC_ERR_SUCCESS;
}

bool CBufferEngine::SetImageNotify(int eventFd) {
  std::lock_guard ctl(m_controlLock);
  if (eventFd >= 0 && m_notifyFd >= 0) return false;  // one waiter is told; others wait as before
  if (!m_driver.SetImageNotify(eventFd < 0 ? -1 : eventFd)) return false;
  m_notifyFd = eventFd < 0 ? -1 : eventFd;
  return true;
}

bool CBufferEngine::ReadStats(void* stats) {
  if (!stats || !IsAcquiring()) return false;
  TARVO_STREAM_STATS fresh{};
  if (!m_driver.ReadStats(&fresh)) return false;
  std::memcpy(stats, &fresh, sizeof fresh);
  return true;
}

void CBufferEngine::StoreStats(const TARVO_STREAM_STATS& stats) {
  std::lock_guard lk(m_lock);
  m_stats = stats;
}

int CBufferEngine::WaitForBuffer(unsigned timeoutMs, ACQ_WAIT_FLAGS, ACQ_INFO* out, void**) {
  ACQ_INFO scratch;
  ACQ_INFO& info = out ? *out : scratch;
  std::memset(&info, 0, sizeof info);
  Image taken;
  bool kept = false;
  {
    std::lock_guard lk(m_lock);
    if (!m_stopped.empty()) {
      taken = m_stopped.front();
      m_stopped.pop_front();
      kept = true;
    }
  }
  if (!kept) {
    if (!IsAcquiring()) {
      // No driver stream to ask: a waiter (the event thread polls before the start)
      // sees a quiet time-out rather than a failure per poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 1000)));
      return GC_ERR_TIMEOUT;
    }
    // A look that does not wait (the notified waiter's) reads the statistics only
    // when it found an image: an empty look costs no request.
    const bool before = m_traits.statsBeforeImage && !(timeoutMs == 0 && m_notifyFd.load() >= 0);
    TARVO_STREAM_STATS stats{};
    if (before && m_driver.ReadStats(&stats)) StoreStats(stats);
    switch (m_driver.GetImage(timeoutMs, &taken.address, &taken.status, &taken.info)) {
      case IAcquisitionDriver::WaitResult::Timeout:
        return GC_ERR_TIMEOUT;
      case IAcquisitionDriver::WaitResult::Failed:
        return Fail(GC_ERR_NO_DATA, "WaitForBuffer", __LINE__);
      case IAcquisitionDriver::WaitResult::Image:
        break;
    }
    if (!before && m_driver.ReadStats(&stats)) StoreStats(stats);
  }
  const uintptr_t address = taken.address;
  const uint32_t status = taken.status;
  const TARVO_IMAGE_INFO& image = taken.info;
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
  // The buffer record holds the driver's image information unchanged.
  static_assert(sizeof(BUF_INFO) - _OldGenTL::kBufInfoImageOffset >= sizeof(TARVO_IMAGE_INFO));
  std::memcpy(reinterpret_cast<uint8_t*>(&it->second.info) + _OldGenTL::kBufInfoImageOffset, &image, sizeof image);
  std::memcpy(&info.buffer, &it->second.info, sizeof(BUF_INFO));
  info.imagesDelivered = m_stats.ImagesDelivered;
  info.blocksDropped = m_stats.BlocksDropped;
  info.imagesLost = uint64_t{m_stats.MissingBlockIds} + m_stats.ImagesWithError;
  return result;
}

int CBufferEngine::GetStatus(ACQ_STATUS_CMD cmd, void* data, unsigned long* size) {
  // No thread waits (and reads them) every few milliseconds when the waiter is
  // notified: the figures are read now.
  if (m_notifyFd.load() >= 0 && IsAcquiring()) {
    TARVO_STREAM_STATS fresh{};
    if (m_driver.ReadStats(&fresh)) StoreStats(fresh);
  }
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
    case ACQ_STATUS_IMAGE_COUNT:
      value = m_stats.ImagesDelivered;
      break;
    case ACQ_STATUS_IMAGES_DROPPED:
      value = m_stats.BlocksDropped;
      break;
    case ACQ_STATUS_ELAPSED_TIME:
      value = m_stats.ElapsedTime;
      break;
    case ACQ_STATUS_PACKETS_MISSING:
      value = m_stats.MissingUnaccounted;
      break;
    case ACQ_STATUS_BLOCKS_MISSED:
      value = m_stats.MissingBlockIds;
      break;
    case ACQ_STATUS_PACKETS_LATE:
      value = m_stats.LatePackets;
      break;
    case ACQ_STATUS_IMAGES_INCOMPLETE:
      value = m_stats.ImagesWithError;
      break;
    case ACQ_STATUS_PACKETS_OUTSTANDING:
      width = 8;
      value = m_stats.OutstandingMissing;
      break;
    case ACQ_STATUS_LAST_TRANSFER_US:
      width = 8;
      value = m_stats.LastTransferTime2;
      if (value == 0) {
        Fail(GC_ERR_ERROR, "GetStatus", __LINE__);
        result = GC_ERR_ERROR;
      }
      break;
    case ACQ_STATUS_IMAGE_RATE: {
      width = 8;
      double seconds = m_stats.ElapsedTime / 1000.0;
      if (seconds > 1.0) {
        value = static_cast<uint64_t>(static_cast<double>(m_stats.ImagesDelivered) / seconds);
      } else {
        value = 0;
        if (m_traits.traceImageRateFailure) Fail(GC_ERR_ERROR, "GetStatus", __LINE__);
        result = GC_ERR_ERROR;
      }
      break;
    }
    default:
      return Fail(GC_ERR_ERROR, "GetStatus", __LINE__);
  }
  if (size) *size = width;
  if (data) std::memcpy(data, &value, width);
  if (result == preliminary) return idle(result);
  return result;
}

}  // namespace vexa
