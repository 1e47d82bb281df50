// The table of live handle objects.
#include <mutex>
#include <unordered_set>

#include "base/HandleBase.h"

namespace {
std::mutex& TableLock() {
  static std::mutex m;
  return m;
}
std::unordered_set<const CHandleBase*>& Live() {
  static auto* s = new std::unordered_set<const CHandleBase*>;
  return *s;
}
}  // namespace

CHandleBase::CHandleBase() {
  std::lock_guard lk(TableLock());
  Live().insert(this);
}

CHandleBase::CHandleBase(const CHandleBase&) : CHandleBase() {}

CHandleBase::~CHandleBase() {
  std::lock_guard lk(TableLock());
  Live().erase(this);
}

CHandleBase* CHandleBase::FromHandle(const void* handle) {
  if (!handle) return nullptr;
  std::lock_guard lk(TableLock());
  auto it = Live().find(static_cast<const CHandleBase*>(handle));
  return it == Live().end() ? nullptr : const_cast<CHandleBase*>(*it);
}
