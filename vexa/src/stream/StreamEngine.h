// The one acquisition interface of the library: the ten buffer operations of one
// image stream, as every adapter manager's engine implements them.
//
// How an adapter manager plugs in its image path:
//   1. Write one class for the driver calls: derive from vexa::IAcquisitionDriver
//      (stream/BufferEngine.h: open/close a driver stream, hand a buffer over, give
//      a delivered one back, read statistics, wait for an image). CBufferEngine
//      keeps the buffer table, the buffer states and the answers of the ten
//      operations for every driver; EngineTraits name the few behaviours in which
//      managers differ (trace prefix, statistics read before or after the image).
//   2. Override CNICManager::CreateStreamEngine(stream) to return
//      std::make_unique<vexa::CBufferEngine>(std::make_unique<YourDriver>(...), traits).
// Nothing else changes: every CImageStream asks its manager for an engine of its
// own at construction, so several cameras on one adapter acquire at the same time,
// and the manager's own acquisition slots, GetStats and IsGrabbing answer from the
// engines its streams hold. A manager with no image path keeps the base's engine,
// which refuses every operation with a trace naming the manager.
//
// One parameter convention throughout: results are GC_ERROR values, a buffer is
// named by its base address as uintptr_t (the handle), sizes are unsigned long.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/OldGenTL.h"

class CImageStream;

namespace vexa {

// Size of the driver statistics record that GetStats copies out.
inline constexpr size_t kDriverStatsSize = 129;

class IStreamEngine {
 public:
  virtual ~IStreamEngine() = default;

  virtual int AnnounceBuffer(void* buffer, unsigned long size, void* userPtr, uintptr_t* handle) = 0;
  virtual int RevokeBuffer(uintptr_t handle, void** buffer, void** userPtr) = 0;
  virtual int AllocAndAnnounceBuffer(unsigned long size, void* userPtr, void** buffer, uintptr_t* handle) = 0;
  virtual int QueueBuffer(uintptr_t handle) = 0;
  virtual int FlushQueue(_OldGenTL::ACQ_QUEUE_TYPE type) = 0;
  // `size` receives the data size of the command (also with a null `data`).
  virtual int GetStatus(_OldGenTL::ACQ_STATUS_CMD cmd, void* data, unsigned long* size) = 0;
  virtual int GetBufferInfo(uintptr_t handle, _OldGenTL::BUF_INFO* info, unsigned long size) = 0;
  virtual int StartAcquisition(CImageStream* stream, _OldGenTL::ACQ_START_FLAGS flags, uint64_t count) = 0;
  virtual int StopAcquisition(_OldGenTL::ACQ_STOP_FLAGS flags) = 0;
  // `buffer` is not written by the engines of this library.
  virtual int WaitForBuffer(unsigned timeoutMs, _OldGenTL::ACQ_WAIT_FLAGS flags, _OldGenTL::ACQ_INFO* info,
                            void** buffer) = 0;

  // Names an eventfd the engine sets each time an image is ready for WaitForBuffer,
  // so a waiter takes it without a thread of its own in between; -1 removes it.
  // False when the engine cannot, or another descriptor is named already.
  virtual bool SetImageNotify(int /*eventFd*/) { return false; }

  // What the adapter manager reports about its streams.
  virtual bool IsAcquiring() const = 0;
  // Reads the open driver stream's statistics (kDriverStatsSize bytes) into `stats`;
  // false while no driver stream is open or the driver refuses.
  virtual bool ReadStats(void* stats) = 0;
};

// The engine of a manager without an image path: every operation fails with
// GC_ERR_ERROR and a trace line naming "<owner>::<operation>".
std::unique_ptr<IStreamEngine> MakeRefusingStreamEngine(const char* owner);

}  // namespace vexa
