// The controller as the library's directory of interfaces and devices.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/ErrorLog.h"
#include "control/Device.h"
#include "control/DeviceRegisterAccess.h"
#include "transport/Factories.h"
#include "transport/TLC.h"

namespace {
// Guards g_systemFactory together with the factory's reference count, so a get and a release
// running at once cannot interleave between changing the count and setting or clearing the
// pointer.
std::mutex g_systemLock;
// Null until the first GetSystemFactory and again once the count drops to zero. While it is null,
// ReleaseSystemFactory returns 0 and leaves the count untouched.
CSystemFactory* g_systemFactory = nullptr;
// The system factory is all static; this object only marks that it exists.
CSystemFactory g_systemFactoryObject;

// The size is checked before the buffer, so a short size reports GC_ERR_INVALID_BUFFER_SIZE even
// when the buffer is null. The copy includes the terminating zero: for "eth0", size 5 succeeds and
// size 4 fails.
GC_ERROR CopyName(const std::string& name, char* buffer, uint32_t size, const char* where) {
  if (size < name.size() + 1) return VEXA_FAIL(GC_ERR_INVALID_BUFFER_SIZE, where);
  if (!buffer) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, where);
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return GC_ERR_SUCCESS;
}
}  // namespace

// Each call adds one reference and returns the same static object, so every call needs a matching
// ReleaseSystemFactory.
CSystemFactory* CTLC::GetSystemFactory() {
  std::lock_guard lk(g_systemLock);
  CSystemFactory::AddRef();
  g_systemFactory = &g_systemFactoryObject;
  return g_systemFactory;
}

unsigned long CTLC::ReleaseSystemFactory() {
  std::lock_guard lk(g_systemLock);
  if (!g_systemFactory) return 0;
  unsigned long n = CSystemFactory::Release();
  if (n == 0) g_systemFactory = nullptr;
  return n;
}

// A null count still returns success. The bus names are fetched afresh on each call, like in
// GetInterfaceName, so a count and the indexes it bounds agree only while the bus list stays the
// same.
GC_ERROR CTLC::GetNumInterfaces(uint32_t* count) {
  const auto names = CSystemFactory::GetBusNames();
  if (count) *count = static_cast<uint32_t>(names.size());
  return GC_ERR_SUCCESS;
}

GC_ERROR CTLC::GetInterfaceName(uint32_t index, char* buffer, uint32_t size) {
  const auto names = CSystemFactory::GetBusNames();
  if (index >= names.size()) return VEXA_FAIL(GC_ERR_ERROR, "CTLC::GetInterfaceName");
  return CopyName(names[index], buffer, size, "CTLC::GetInterfaceName");
}

// A null or unknown interface gives GC_ERR_ERROR here, but GC_ERR_INVALID_PARAMETER in
// GetDeviceName and OpenDevice.
GC_ERROR CTLC::GetNumDevices(const char* interfaceName, uint32_t* count) {
  CDeviceFactory* f = interfaceName ? CSystemFactory::Open(interfaceName) : nullptr;
  if (!f) return VEXA_FAIL(GC_ERR_ERROR, "CTLC::GetNumDevices");
  int n = f->GetNumDevices();
  if (count) *count = static_cast<uint32_t>(n);
  return GC_ERR_SUCCESS;
}

GC_ERROR CTLC::GetDeviceName(const char* interfaceName, uint32_t index, char* buffer, uint32_t size) {
  CDeviceFactory* f = interfaceName ? CSystemFactory::Open(interfaceName) : nullptr;
  if (!f) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::GetDeviceName");
  auto names = f->GetDeviceNames();
  // Sorting on each call gives every index the same name for as long as the factory reports the
  // same set of devices.
  std::sort(names.begin(), names.end());  // byte-wise: std::string compares as unsigned chars
  if (index >= names.size()) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::GetDeviceName");
  return CopyName(names[index], buffer, size, "CTLC::GetDeviceName");
}

GC_ERROR CTLC::OpenDevice(const char* interfaceName, const char* deviceName, CDevice** device) {
  CDeviceFactory* f = interfaceName ? CSystemFactory::Open(interfaceName) : nullptr;
  if (!f) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::OpenDevice");
  CDevice* d = deviceName ? f->Open(deviceName) : nullptr;
  if (!d) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::OpenDevice");
  if (!d->IsValid()) {
    // No control channel: handing out the object would only fail later.
    delete d;
    return VEXA_FAIL(GC_ERR_ERROR, "CTLC::OpenDevice");
  }
  // The heartbeat is resumed only when the controller's heartbeat-management register is nonzero
  // and the device has register access; an invalid device has already been deleted above. On
  // success the caller receives the device through `device`.
  if (GetRegVal(TLC_REGISTER_HEARTBEAT_MGMT) && d->GetRegisterAccess()) d->GetRegisterAccess()->ResumeHeartbeat();
  if (device) *device = d;
  return GC_ERR_SUCCESS;
}
