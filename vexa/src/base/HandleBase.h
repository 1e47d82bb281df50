// Base of every object the C interface hands out as a handle. Live objects are
// registered, so a handle that was closed (or never was one) is told apart from a
// live one before it is used, and its kind is found with dynamic_cast.
#pragma once
#include "vexa/gentl.h"

class VEXA_API CHandleBase {
 public:
  CHandleBase();
  CHandleBase(const CHandleBase&);
  CHandleBase& operator=(const CHandleBase&) { return *this; }
  virtual ~CHandleBase();

  // The live object behind a handle, or nullptr for null, closed or foreign handles.
  static CHandleBase* FromHandle(const void* handle);
  // The live object of kind T behind a handle, or nullptr.
  template <class T>
  static T* As(const void* handle) {
    return dynamic_cast<T*>(FromHandle(handle));
  }
};
