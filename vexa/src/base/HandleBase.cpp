// The table of live handle objects.
#include "base/HandleBase.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

struct Entry {
  std::shared_ptr<CHandleBase> ref;    // owning, aliasing the owner's, or not owning at all
  const CHandleBase* owner = nullptr;  // set for members of another adopted object
  bool adopted = false;
};

// Lock order: the table lock is the innermost lock of the library; no object is
// ever destroyed while it is held (references leave the table first).
std::mutex& TableLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<const CHandleBase*, Entry>& Table() {
  // Never destroyed: handles may be closed by static destructors of other modules.
  static auto* t = new std::unordered_map<const CHandleBase*, Entry>;
  return *t;
}

// An object not adopted (yet): found by the table, but owned elsewhere.
std::shared_ptr<CHandleBase> Unowned(CHandleBase* object) {
  return std::shared_ptr<CHandleBase>(object, [](CHandleBase*) {});
}

}  // namespace

CHandleBase::CHandleBase() {
  std::lock_guard lk(TableLock());
  Table()[this] = Entry{Unowned(this), nullptr, false};
}

CHandleBase::CHandleBase(const CHandleBase&) : CHandleBase() {}

CHandleBase::~CHandleBase() {
  std::lock_guard lk(TableLock());
  auto it = Table().find(this);
  // An adopted object's entry is gone before it ends; only unowned entries remain.
  if (it != Table().end() && !it->second.adopted) Table().erase(it);
}

std::shared_ptr<CHandleBase> CHandleBase::Ref(const void* handle) {
  if (!handle) return nullptr;
  std::lock_guard lk(TableLock());
  auto it = Table().find(static_cast<const CHandleBase*>(handle));
  return it == Table().end() ? nullptr : it->second.ref;
}

CHandleBase* CHandleBase::FromHandle(const void* handle) { return Ref(handle).get(); }

void CHandleBase::Adopt(CHandleBase* object) {
  if (!object) return;
  std::shared_ptr<CHandleBase> owned(object);
  std::lock_guard lk(TableLock());
  Table()[object] = Entry{std::move(owned), nullptr, true};
}

void CHandleBase::AdoptMember(CHandleBase* object, const void* owner) {
  if (!object || !owner) return;
  std::lock_guard lk(TableLock());
  auto o = Table().find(static_cast<const CHandleBase*>(owner));
  if (o == Table().end() || !o->second.adopted) return;  // an owner not in the table keeps the member unowned
  Table()[object] = Entry{std::shared_ptr<CHandleBase>(o->second.ref, object), o->first, true};
}

std::shared_ptr<CHandleBase> CHandleBase::Close(const void* handle) {
  if (!handle) return nullptr;
  std::vector<std::shared_ptr<CHandleBase>> members;
  std::shared_ptr<CHandleBase> ref;
  {
    std::lock_guard lk(TableLock());
    auto it = Table().find(static_cast<const CHandleBase*>(handle));
    if (it == Table().end()) return nullptr;
    ref = std::move(it->second.ref);
    Table().erase(it);
    for (auto m = Table().begin(); m != Table().end();) {
      if (m->second.owner == handle) {
        members.push_back(std::move(m->second.ref));
        m = Table().erase(m);
      } else {
        ++m;
      }
    }
  }
  members.clear();  // outside the lock: the owner may end here if no call uses it
  return ref;
}

std::vector<std::shared_ptr<CHandleBase>> CHandleBase::CloseAll() {
  std::vector<std::shared_ptr<CHandleBase>> members, owners;
  std::lock_guard lk(TableLock());
  for (auto it = Table().begin(); it != Table().end();) {
    if (!it->second.adopted) {
      ++it;
      continue;
    }
    (it->second.owner ? members : owners).push_back(std::move(it->second.ref));
    it = Table().erase(it);
  }
  members.insert(members.end(), std::make_move_iterator(owners.begin()), std::make_move_iterator(owners.end()));
  return members;
}
