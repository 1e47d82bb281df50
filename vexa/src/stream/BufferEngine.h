// The acquisition engine shared by the capture-driver adapter managers: the
// buffer table, buffer states and the ten acquisition operations. What differs
// between drivers (the calls, their order, their events) sits behind
// IAcquisitionDriver.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "stream/OldGenTL.h"
#include "vexa/gentl.h"

class CImageStream;

namespace vexa {

inline constexpr size_t kDriverStatsSize = 129;
inline constexpr size_t kDriverImageInfoSize = 56;

// Offsets of the fields of the driver statistics record that the engine reports.
enum DriverStatsOffset : size_t {
  kStatImagesDelivered = 0,
  kStatPacketsMissing = 16,
  kStatPacketsLate = 20,
  kStatImagesIncomplete = 40,
  kStatBlocksDropped = 44,
  kStatBlocksMissed = 48,
  kStatElapsedTime = 52,
  kStatPacketsOutstanding = 57,
  kStatLastTransferUs = 97,
};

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
  virtual bool ReadStats(uint8_t (&stats)[kDriverStatsSize]) = 0;
  // On a failure other than a time-out the driver has written its event-log entry.
  virtual WaitResult GetImage(uint32_t timeoutMs, uintptr_t* address, uint32_t* status,
                              uint8_t (&info)[kDriverImageInfoSize]) = 0;
  virtual void ReportBadImage(uint32_t status) = 0;
};

struct EngineTraits {
  const char* name;               // prefix of trace lines, e.g. "CFilterManager"
  bool statsBeforeImage;          // refresh statistics before asking for the image
  bool traceIdleStatus;           // GetStatus while idle writes a trace line
  bool traceImageRateFailure;     // a too short elapsed time for the image rate writes a trace line
};

class CBufferEngine {
 public:
  CBufferEngine(IAcquisitionDriver& driver, EngineTraits traits);
  ~CBufferEngine();
  CBufferEngine(const CBufferEngine&) = delete;
  CBufferEngine& operator=(const CBufferEngine&) = delete;

  GC_ERROR AnnounceBuffer(void* buffer, uint32_t size, void* userPointer, void** handle);
  GC_ERROR AllocAndAnnounceBuffer(uint32_t size, void* userPointer, void** buffer, void** handle);
  GC_ERROR RevokeBuffer(void* handle, void** buffer, void** userPointer);
  GC_ERROR QueueBuffer(void* handle);
  GC_ERROR FlushQueue(_OldGenTL::ACQ_QUEUE_TYPE) { return GC_ERR_SUCCESS; }
  GC_ERROR GetStatus(_OldGenTL::ACQ_STATUS_CMD cmd, void* data, uint32_t* size);
  GC_ERROR GetBufferInfo(void* handle, _OldGenTL::BUF_INFO* info, uint32_t size) const;
  GC_ERROR StartAcquisition(CImageStream* stream, _OldGenTL::ACQ_START_FLAGS flags, uint64_t count);
  GC_ERROR StopAcquisition(_OldGenTL::ACQ_STOP_FLAGS flags);
  GC_ERROR WaitForBuffer(uint32_t timeoutMs, _OldGenTL::ACQ_WAIT_FLAGS flags, _OldGenTL::ACQ_INFO* info);

  bool IsAcquiring() const {
    std::lock_guard lk(m_lock);
    return m_acquiring;
  }
  bool IsQueued(void* handle) const;
  bool IsWithDriver(void* handle) const;
  size_t BufferCount() const {
    std::lock_guard lk(m_lock);
    return m_buffers.size();
  }
  const uint8_t* Stats() const { return m_stats; }

 private:
  struct BufInfoEx {
    bool queued = false;
    bool withDriver = false;  // handed over and not yet delivered back
    _OldGenTL::BUF_INFO info{};
  };
  GC_ERROR Fail(GC_ERROR e, const char* operation, int line) const;
  uint32_t Stat32(size_t offset) const;
  uint64_t Stat64(size_t offset) const;

  // Guards the table, the flags and the statistics copy: the event thread waits
  // while the application queues. Never held across a blocking driver call.
  mutable std::recursive_mutex m_lock;
  IAcquisitionDriver& m_driver;
  EngineTraits m_traits;
  std::map<uintptr_t, BufInfoEx> m_buffers;  // ascending address order
  bool m_acquiring = false;
  uint8_t m_stats[kDriverStatsSize] = {};
};

}  // namespace vexa
