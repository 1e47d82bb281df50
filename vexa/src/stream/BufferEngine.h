// The stream engine shared by the capture-driver adapter managers: the buffer
// table, buffer states and the ten acquisition operations of IStreamEngine. What
// differs between drivers (the calls, their order, their events) sits behind
// IAcquisitionDriver; StreamEngine.h tells how a manager plugs one in.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "stream/OldGenTL.h"
#include "stream/StreamEngine.h"
#include "vexa/common/tarvo_records.h"
#include "vexa/gentl.h"

class CImageStream;

namespace vexa {

static_assert(sizeof(TARVO_STREAM_STATS) == kDriverStatsSize);

class IAcquisitionDriver {
 public:
  enum class WaitResult { Image, Timeout, Failed };
  virtual ~IAcquisitionDriver() = default;
  // Opens a driver stream configured for `stream`. On failure the driver has
  // written its event-log entry.
  virtual bool OpenStream(CImageStream* stream) = 0;
  virtual bool PutBuffer(void* base, uint32_t size) = 0;
  // Gives a buffer back during acquisition: a delivered one returns to the
  // stream's pool, any other is handed over anew.
  virtual bool RequeueBuffer(void* base, uint32_t size) = 0;
  // On failure the driver has written its event-log entry.
  virtual bool CloseStream() = 0;
  // The statistics record of the open driver stream (the dedicated-NIC driver's has
  // the same layout).
  virtual bool ReadStats(TARVO_STREAM_STATS* stats) = 0;
  // On a failure other than a time-out the driver has written its event-log entry.
  virtual WaitResult GetImage(uint32_t timeoutMs, uintptr_t* address, uint32_t* status, TARVO_IMAGE_INFO* info) = 0;
  virtual void ReportBadImage(uint32_t status) = 0;
  // Names the eventfd the driver sets for each ready image (-1: none), for this and
  // every later driver stream; false when the driver cannot.
  virtual bool SetImageNotify(int /*eventFd*/) { return false; }
};

struct EngineTraits {
  const char* name;            // prefix of trace lines, e.g. "CFilterManager"
  bool statsBeforeImage;       // refresh statistics before asking for the image
  bool traceIdleStatus;        // GetStatus while idle writes a trace line
  bool traceImageRateFailure;  // a too short elapsed time for the image rate writes a trace line
};

class CBufferEngine final : public IStreamEngine {
 public:
  // An engine over a driver it owns (what a manager's CreateStreamEngine returns).
  CBufferEngine(std::unique_ptr<IAcquisitionDriver> driver, EngineTraits traits);
  // An engine over a driver the caller keeps alive for the engine's lifetime.
  CBufferEngine(IAcquisitionDriver& driver, EngineTraits traits);
  // Closes a driver stream still open and frees the memory the engine allocated.
  ~CBufferEngine() override;
  CBufferEngine(const CBufferEngine&) = delete;
  CBufferEngine& operator=(const CBufferEngine&) = delete;

  int AnnounceBuffer(void* buffer, unsigned long size, void* userPtr, uintptr_t* handle) override;
  int RevokeBuffer(uintptr_t handle, void** buffer, void** userPtr) override;
  int AllocAndAnnounceBuffer(unsigned long size, void* userPtr, void** buffer, uintptr_t* handle) override;
  int QueueBuffer(uintptr_t handle) override;
  int FlushQueue(_OldGenTL::ACQ_QUEUE_TYPE) override { return GC_ERR_SUCCESS; }
  int GetStatus(_OldGenTL::ACQ_STATUS_CMD cmd, void* data, unsigned long* size) override;
  int GetBufferInfo(uintptr_t handle, _OldGenTL::BUF_INFO* info, unsigned long size) override;
  int StartAcquisition(CImageStream* stream, _OldGenTL::ACQ_START_FLAGS flags, uint64_t count) override;
  int StopAcquisition(_OldGenTL::ACQ_STOP_FLAGS flags) override;
  int WaitForBuffer(unsigned timeoutMs, _OldGenTL::ACQ_WAIT_FLAGS flags, _OldGenTL::ACQ_INFO* info,
                    void** buffer) override;
  bool IsAcquiring() const override {
    std::lock_guard lk(m_lock);
    return m_acquiring;
  }
  bool ReadStats(void* stats) override;
  bool SetImageNotify(int eventFd) override;

  bool IsQueued(uintptr_t handle) const;
  bool IsWithDriver(uintptr_t handle) const;
  size_t BufferCount() const {
    std::lock_guard lk(m_lock);
    return m_buffers.size();
  }

 private:
  struct Image {
    uintptr_t address = 0;
    uint32_t status = 0;
    TARVO_IMAGE_INFO info{};
  };
  struct BufInfoEx {
    bool queued = false;
    bool withDriver = false;  // handed over and not yet delivered back
    _OldGenTL::BUF_INFO info{};
  };
  GC_ERROR Fail(GC_ERROR e, const char* operation, int line) const;
  void StoreStats(const TARVO_STREAM_STATS& stats);

  std::unique_ptr<IAcquisitionDriver> m_ownedDriver;
  IAcquisitionDriver& m_driver;
  EngineTraits m_traits;
  // Lock order: m_controlLock, then m_lock.
  // m_controlLock serialises the operations that talk to the driver stream and
  // change which buffers it holds (start, stop, queue, revoke), so a buffer is
  // never revoked while it is being handed over. It is held across the driver's
  // hand-over, give-back, open and close calls (none of them waits for the camera),
  // never across the wait for an image.
  std::mutex m_controlLock;
  // m_lock guards the table, the flags and the statistics copy for short,
  // non-blocking sections only: the event thread's wait takes it after the driver
  // returned an image, and it is never held across a driver call.
  mutable std::mutex m_lock;
  std::map<uintptr_t, BufInfoEx> m_buffers;  // ascending address order
  bool m_acquiring = false;
  TARVO_STREAM_STATS m_stats{};  // as the last wait read it
  // With a notify descriptor nobody waits in the driver: images it had ready when
  // the acquisition stopped are kept here for the waits after the stop.
  std::atomic<int> m_notifyFd{-1};  // changed under m_controlLock
  std::deque<Image> m_stopped;
};

}  // namespace vexa
