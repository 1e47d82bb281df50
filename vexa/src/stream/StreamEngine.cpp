// The engine of a manager without an image path.
#include "stream/StreamEngine.h"

#include <string>

#include "base/ErrorLog.h"

namespace vexa {
namespace {

// Every buffer operation fails through Refuse, and the two report queries answer as an idle
// engine. SetImageNotify keeps the base answer, false, so no eventfd is ever accepted.
class RefusingStreamEngine final : public IStreamEngine {
 public:
  // A null owner falls back to "CNICManager", so each trace still names a manager, e.g.
  // "CNICManager::QueueBuffer".
  explicit RefusingStreamEngine(const char* owner) : m_owner(owner ? owner : "CNICManager") {}
  int AnnounceBuffer(void*, unsigned long, void*, uintptr_t*) override { return Refuse("AnnounceBuffer"); }
  int RevokeBuffer(uintptr_t, void**, void**) override { return Refuse("RevokeBuffer"); }
  int AllocAndAnnounceBuffer(unsigned long, void*, void**, uintptr_t*) override {
    return Refuse("AllocAndAnnounceBuffer");
  }
  int QueueBuffer(uintptr_t) override { return Refuse("QueueBuffer"); }
  int FlushQueue(_OldGenTL::ACQ_QUEUE_TYPE) override { return Refuse("FlushQueue"); }
  int GetStatus(_OldGenTL::ACQ_STATUS_CMD, void*, unsigned long*) override { return Refuse("GetStatus"); }
  int GetBufferInfo(uintptr_t, _OldGenTL::BUF_INFO*, unsigned long) override { return Refuse("GetBufferInfo"); }
  int StartAcquisition(CImageStream*, _OldGenTL::ACQ_START_FLAGS, uint64_t) override {
    return Refuse("StartAcquisition");
  }
  int StopAcquisition(_OldGenTL::ACQ_STOP_FLAGS) override { return Refuse("StopAcquisition"); }
  int WaitForBuffer(unsigned, _OldGenTL::ACQ_WAIT_FLAGS, _OldGenTL::ACQ_INFO*, void**) override {
    return Refuse("WaitForBuffer");
  }
  // Never acquiring and never any statistics, so the manager's reports count this stream as idle.
  bool IsAcquiring() const override { return false; }
  bool ReadStats(void*) override { return false; }

 private:
  // Joins owner and operation, e.g. "MyManager::StartAcquisition", and returns VEXA_FAIL's result
  // for GC_ERR_ERROR with that text.
  int Refuse(const char* operation) const {
    std::string where = m_owner + "::" + operation;
    return VEXA_FAIL(GC_ERR_ERROR, where.c_str());
  }
  std::string m_owner;
};

}  // namespace

// Each call makes a separate engine owned by the caller.
std::unique_ptr<IStreamEngine> MakeRefusingStreamEngine(const char* owner) {
  return std::make_unique<RefusingStreamEngine>(owner);
}

}  // namespace vexa
