// Every exported function with null, closed and wrong-kind handles, short buffers
// and indexes out of range: the right GC_ERROR, one trace line, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_env.h"
#include "transport/TLC.h"
#include "vexa/gentl.h"
#include "vexa/platform/debug.h"

using vexa::platform::DebugCapture;

namespace {
// A handle-table object of a kind that none of the exported functions accepts.
struct Other : CHandleBase {};

// Returns the address of an object that was created and deleted again, so it names no live object
// when the calls see it.
void* ClosedHandle() {
  auto* o = new Other;
  volatile uintptr_t address = reinterpret_cast<uintptr_t>(o);  // hidden from the use-after-free check
  delete o;
  return reinterpret_cast<void*>(address);
}
}  // namespace

// Every exported call in the table below is tried with a null, a deleted and a wrong-kind handle;
// each try must answer GC_ERR_INVALID_HANDLE with exactly one trace line.
TEST(Handles, EveryFunctionRefusesBadHandles) {
  vexa::test::ScopedConfigDir cfg;
  TL_HANDLE tl = nullptr;
  ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
  Other other;
  void* closed = ClosedHandle();
  char buf[64];
  // The lambdas capture these by reference, so only the handle changes from try to try; size is
  // reset before each try because a call may have rewritten it.
  uint32_t u32 = 0, size = sizeof buf;
  void* out = nullptr;
  // Thirty-three entries, each binding fixed arguments around one exported function; the name
  // starts each failure message.
  const std::vector<std::pair<std::string, std::function<GC_ERROR(void*)>>> calls = {
      {"TLGetNumInterfaces", [&](void* h) { return TLGetNumInterfaces(h, &u32); }},
      {"TLUpdateInterfaceList", [&](void* h) { return TLUpdateInterfaceList(h, nullptr); }},
      {"TLGetInterfaceName", [&](void* h) { return TLGetInterfaceName(h, 0, buf, &size); }},
      {"TLCloseInterface", [&](void* h) { return TLCloseInterface(h); }},
      {"TLGetInterfaceInfo", [&](void* h) { return TLGetInterfaceInfo(h, 0, nullptr, buf, &size); }},
      {"TLGetNumDevices", [&](void* h) { return TLGetNumDevices(h, &u32); }},
      {"TLUpdateDeviceList", [&](void* h) { return TLUpdateDeviceList(h, nullptr); }},
      {"TLGetDeviceName", [&](void* h) { return TLGetDeviceName(h, 0, buf, &size); }},
      {"TLOpenDevice", [&](void* h) { return TLOpenDevice(h, "x", 1, &out); }},
      {"TLGetDeviceInfo", [&](void* h) { return TLGetDeviceInfo(h, "x", 1, nullptr, buf, &size); }},
      {"DevGetNumDataStreams", [&](void* h) { return DevGetNumDataStreams(h, &u32); }},
      {"DevCreateDataStream", [&](void* h) { return DevCreateDataStream(h, 0, &out); }},
      {"DevClose", [&](void* h) { return DevClose(h); }},
      {"DevGetInfo", [&](void* h) { return DevGetInfo(h, 1, nullptr, buf, &size); }},
      {"DSAnnounceBuffer", [&](void* h) { return DSAnnounceBuffer(h, buf, sizeof buf, nullptr, &out); }},
      {"DSRevokeBuffer", [&](void* h) { return DSRevokeBuffer(h, buf, nullptr, nullptr); }},
      {"DSQueueBuffer", [&](void* h) { return DSQueueBuffer(h, buf); }},
      {"DSFlushQueue", [&](void* h) { return DSFlushQueue(h, 0); }},
      {"DSStartAcquisition", [&](void* h) { return DSStartAcquisition(h, 0, 1); }},
      {"DSStopAcquisition", [&](void* h) { return DSStopAcquisition(h, 0); }},
      {"DSGetStreamInfo", [&](void* h) { return DSGetStreamInfo(h, 2, nullptr, buf, &size); }},
      {"DSGetBufferInfo", [&](void* h) { return DSGetBufferInfo(h, buf, 0, nullptr, buf, &size); }},
      {"GCGetURL", [&](void* h) { return GCGetURL(h, buf, &size); }},
      {"GCGetPortInfo", [&](void* h) { return GCGetPortInfo(h, 0, nullptr, buf, &size); }},
      {"GCReadData", [&](void* h) { return GCReadData(h, 0, buf, &size); }},
      {"GCWriteData", [&](void* h) { return GCWriteData(h, 0, buf, &size); }},
      {"GCUnregisterEvent", [&](void* h) { return GCUnregisterEvent(h, nullptr); }},
      {"GCGetEventData", [&](void* h) { return GCGetEventData(h, buf, &size); }},
      {"GCGetEventInfo", [&](void* h) { return GCGetEventInfo(h, 0, nullptr, buf, &size); }},
      {"GCGetEventDataInfo", [&](void* h) { return GCGetEventDataInfo(h, buf, 559, 0, nullptr, buf, &size); }},
      {"GCEventFlush", [&](void* h) { return GCEventFlush(h); }},
      {"GCRegisterEvent(new buffer)", [&](void* h) { return GCRegisterEvent(h, EVENT_TYPE_NEW_BUFFER, -1, &out); }},
      {"GCRegisterEvent(device)", [&](void* h) { return GCRegisterEvent(h, EVENT_TYPE_DEVICE, -1, &out); }},
  };
  // The transport-layer handle is a valid handle of the wrong kind for all but the TL calls.
  struct Bad {
    const char* what;
    void* handle;
  } bad[] = {{"null", nullptr}, {"closed", closed}, {"wrong kind", &other}};
  // 33 calls by 3 handles give 99 tries.
  for (const auto& [name, call] : calls) {
    for (const auto& b : bad) {
      // A capture per try, so the count below holds that try's trace lines only.
      DebugCapture dbg;
      size = sizeof buf;
      GC_ERROR e = call(b.handle);
      EXPECT_EQ(e, GC_ERR_INVALID_HANDLE) << name << " with a " << b.what << " handle";
      EXPECT_EQ(dbg.Count("QRXVEXA: GC_ERR_INVALID_HANDLE"), 1u) << name << " " << b.what << ": " << dbg.Text();
    }
  }
  // Transport-layer calls with a device-kind handle, and device calls with the TL handle.
  EXPECT_EQ(DevGetNumDataStreams(tl, &u32), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(DSQueueBuffer(tl, buf), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(TLGetNumInterfaces(&other, &u32), GC_ERR_INVALID_HANDLE);
  // After all the refused calls the transport layer still closes normally.
  EXPECT_EQ(TLClose(tl), GC_ERR_SUCCESS);
}

// Indexes and sizes at and past their limits on a live transport layer, and an interface opened on
// an adapter name that matches nothing.
TEST(Handles, IndexesAndBuffersOutOfRange) {
  vexa::test::ScopedConfigDir cfg;
  TL_HANDLE tl = nullptr;
  ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
  uint32_t n = 0;
  ASSERT_EQ(TLGetNumInterfaces(tl, &n), GC_ERR_SUCCESS);
  char name[512];
  uint32_t size = sizeof name;
  // Valid indexes run from 0 to n - 1, so n itself is refused with GC_ERR_ERROR, as is the largest
  // uint32_t.
  EXPECT_EQ(TLGetInterfaceName(tl, n, name, &size), GC_ERR_ERROR) << "index equal to the count";
  EXPECT_EQ(TLGetInterfaceName(tl, 0xFFFFFFFF, name, &size), GC_ERR_ERROR);
  // Only with at least one interface: with none, index 0 is itself out of range.
  if (n > 0) {
    ASSERT_EQ(TLGetInterfaceName(tl, 0, name, &size), GC_ERR_SUCCESS);
    // A name of 10 characters needs 11 bytes with its NUL, so offering exactly 10 is refused.
    uint32_t exact = static_cast<uint32_t>(std::string(name).size());
    EXPECT_EQ(TLGetInterfaceName(tl, 0, name, &exact), GC_ERR_INVALID_BUFFER_SIZE) << "no room for the NUL";
    EXPECT_EQ(exact, std::string(name).size()) << "the size is a value: not updated";
  }
  IF_HANDLE iface = nullptr;
  // The unknown adapter then shows as follows: the device count fails with GC_ERR_ERROR, device
  // index 0 is an invalid parameter, opening a device named "short" fails and leaves dev null, and
  // info item 0 still gives back the name given.
  ASSERT_EQ(TLOpenInterface(tl, "Filter\\no-such-adapter", &iface), GC_ERR_SUCCESS) << "any name is accepted";
  EXPECT_EQ(TLGetNumDevices(iface, &n), GC_ERR_ERROR);
  size = sizeof name;
  EXPECT_EQ(TLGetDeviceName(iface, 0, name, &size), GC_ERR_INVALID_PARAMETER);
  DEV_HANDLE dev = nullptr;
  EXPECT_EQ(TLOpenDevice(iface, "short", 1, &dev), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(dev, nullptr);
  size = sizeof name;
  EXPECT_EQ(TLGetInterfaceInfo(iface, 0, nullptr, name, &size), GC_ERR_SUCCESS);
  EXPECT_STREQ(name, "Filter\\no-such-adapter");
  EXPECT_EQ(TLGetInterfaceInfo(iface, 9, nullptr, name, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(TLCloseInterface(iface), GC_ERR_SUCCESS);
  // The second close finds no entry and answers GC_ERR_INVALID_HANDLE.
  EXPECT_EQ(TLCloseInterface(iface), GC_ERR_INVALID_HANDLE) << "closed twice";
  // With a null handle these two differ from the rest: DSGetBufferID answers GC_ERR_ERROR, and
  // DSClose answers success.
  EXPECT_EQ(DSGetBufferID(nullptr, 0, nullptr), GC_ERR_ERROR);
  EXPECT_EQ(DSClose(nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(TLClose(tl), GC_ERR_SUCCESS);
}

namespace {
// Counts its own ends, so a test can tell when the table let go.
struct Tracked : CHandleBase {
  // ends must outlive the object, since the destructor writes through it.
  explicit Tracked(int* ends) : ends_(ends) {}
  // Each destruction adds one, so the count shows exactly when the last owner let go.
  ~Tracked() override { ++*ends_; }
  int* ends_;
};
}  // namespace

// Adopt places the object in the table; Get<Tracked> finds it and checks its kind, so Get<Other>
// does not. Close removes the entry and returns the table's reference once; the object lives on
// while the call's pointer exists and is destroyed when that is reset.
TEST(HandleTable, ACallKeepsTheObjectAliveAndCloseOnlyRemovesTheEntry) {
  int ends = 0;
  auto* object = new Tracked(&ends);
  CHandleBase::Adopt(object);
  std::shared_ptr<Tracked> call = CHandleBase::Get<Tracked>(object);  // a call in progress
  ASSERT_EQ(call.get(), object);
  EXPECT_EQ(CHandleBase::Get<Other>(object), nullptr) << "kind checked";
  // The reference Close returns is a temporary dropped at the end of this statement, leaving call
  // as the only owner.
  EXPECT_NE(CHandleBase::Close(object), nullptr);
  EXPECT_EQ(ends, 0) << "the running call still holds it";
  EXPECT_EQ(CHandleBase::Ref(object), nullptr) << "closed: no new call finds it";
  EXPECT_EQ(CHandleBase::Close(object), nullptr) << "closed once only";
  call.reset();
  EXPECT_EQ(ends, 1) << "it ends with the last call";
}

// Owner holds member as a sub-object; AdoptMember ties member's entry to owner. A call on the
// member keeps the owner alive after its entry is closed, and releasing that call ends both, so
// each counter reaches 1.
TEST(HandleTable, MembersKeepTheirOwnerAndCloseWithIt) {
  struct Owner : Tracked {
    Owner(int* ends, int* memberEnds) : Tracked(ends), member(memberEnds) {}
    Tracked member;
  };
  int ownerEnds = 0, memberEnds = 0;
  auto* owner = new Owner(&ownerEnds, &memberEnds);
  CHandleBase::Adopt(owner);
  CHandleBase::AdoptMember(&owner->member, owner);
  std::shared_ptr<CHandleBase> call = CHandleBase::Ref(&owner->member);
  ASSERT_EQ(call.get(), &owner->member);
  // reset() drops the table's reference at once, so only call still holds anything.
  CHandleBase::Close(owner).reset();
  EXPECT_EQ(CHandleBase::Ref(&owner->member), nullptr) << "closing the owner closes its members";
  EXPECT_EQ(ownerEnds, 0) << "a call on a member keeps the owner";
  call.reset();
  EXPECT_EQ(ownerEnds, 1);
  EXPECT_EQ(memberEnds, 1);
}

// CloseAll takes both adopted objects out of the table and returns their references, so neither
// ends until that list is cleared; unowned was never passed to Adopt and Ref still finds it.
TEST(HandleTable, CloseAllTakesEveryAdoptedHandleButNoOther) {
  int ends = 0;
  Other unowned;  // found by the table, owned elsewhere
  auto* a = new Tracked(&ends);
  auto* b = new Tracked(&ends);
  CHandleBase::Adopt(a);
  CHandleBase::Adopt(b);
  auto closed = CHandleBase::CloseAll();
  EXPECT_EQ(CHandleBase::Ref(a), nullptr);
  EXPECT_EQ(CHandleBase::Ref(b), nullptr);
  EXPECT_EQ(CHandleBase::Ref(&unowned).get(), &unowned);
  EXPECT_EQ(ends, 0);
  closed.clear();
  EXPECT_EQ(ends, 2);
}
