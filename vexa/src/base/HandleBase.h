// Base of every object the C interface hands out as a handle, and the table of
// live handles. A handle is the object's address. The table holds the owning
// reference of every object it adopted: a call takes a strong reference for its
// whole duration (Get), and closing a handle only removes its entry (Close), so an
// object ends when the last call that uses it returns, never under a running call.
// A handle that was closed (or never was one) is told apart from a live one, and
// its kind is found with dynamic_cast.
#pragma once
#include <memory>
#include <vector>

#include "vexa/gentl.h"

class VEXA_API CHandleBase {
 public:
  CHandleBase();
  CHandleBase(const CHandleBase&);
  CHandleBase& operator=(const CHandleBase&) { return *this; }
  virtual ~CHandleBase();

  // A strong reference to the live object behind a handle, or null for null,
  // closed or foreign handles.
  static std::shared_ptr<CHandleBase> Ref(const void* handle);
  // The same, of kind T only.
  template <class T>
  static std::shared_ptr<T> Get(const void* handle) {
    return std::dynamic_pointer_cast<T>(Ref(handle));
  }

  // The table takes ownership of `object` (made with new): it lives until its
  // handle is closed and the last call on it has returned.
  static void Adopt(CHandleBase* object);
  // `object` lives inside the adopted object `owner` (a stream of its device): a
  // reference to it keeps the owner alive, and closing the owner closes it.
  static void AdoptMember(CHandleBase* object, const void* owner);
  // Removes a handle (and the handles of its members) from the table and returns
  // the references the table held; the objects end when these and every running
  // call let go. Null when the handle is not in the table.
  static std::shared_ptr<CHandleBase> Close(const void* handle);
  // Removes every adopted handle (closing the transport layer) and returns their
  // references, members first.
  static std::vector<std::shared_ptr<CHandleBase>> CloseAll();

  // The live object behind a handle without a reference, or nullptr. Only for a
  // caller that already holds a reference to it (or to its owner).
  static CHandleBase* FromHandle(const void* handle);
  template <class T>
  static T* As(const void* handle) {
    return dynamic_cast<T*>(FromHandle(handle));
  }
};
