// The transport-layer controller: internal registers, their persistence and the
// controller's lifetime.
#include "transport/TLC.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/ErrorLog.h"
#include "base/Registry.h"
#include "vexa/platform/debug.h"

// Count of GetTLC calls not yet matched by a release, kept under ControllerLock and shared by
// every CTLC. GetTLC sets it back to 0 whenever it builds a new controller, and Release never
// takes it below 0.
uint32_t CTLC::m_Ref = 0;

namespace {

// One row of the register table. InitializeInternalRegisters builds m_regs from these rows, and
// DefinitionOf and InRange use the limits both when stored values are loaded and when a write
// comes in.
struct RegisterDef {
  uint32_t address;
  const char* name;
  uint32_t defaultValue;
  bool writable;
  bool persisted;
  // Sane limits. Times stay far below 2^31 ms so that no deadline computed from them
  // wraps; switches take any value (non-zero is on).
  uint32_t minValue;
  // UINT32_MAX leaves the switches unlimited, since any uint32 value passes InRange.
  uint32_t maxValue;
};

// Insertion order; the map keeps them sorted by address.
constexpr RegisterDef kRegisters[] = {
    {TLC_REGISTER_COMM_TIMEOUT, "TLC_REGISTER_COMM_TIMEOUT", 500, true, true, 10, 60000},
    {TLC_REGISTER_HEARTBEAT_MGMT, "TLC_REGISTER_HEARTBEAT_MGMT", 1, true, true, 0, UINT32_MAX},
    {TLC_REGISTER_NUM_OF_RETRIES, "TLC_REGISTER_NUM_OF_RETRIES", 3, true, true, 0, 50},
    {TLC_REGISTER_MAX_IMAGE_TIME, "TLC_REGISTER_MAX_IMAGE_TIME", 10000, true, true, 1, 3600000},
    {TLC_REGISTER_RETRANS_ENABLED, "TLC_REGISTER_RETRANS_ENABLED", 1, true, true, 0, UINT32_MAX},
    {TLC_REGISTER_MAX_RETRANS_TIME, "TLC_REGISTER_MAX_RETRANS_TIME", 200, true, true, 1, 600000},
    {TLC_REGISTER_MTU_CHECK_ENABLED, "TLC_REGISTER_MTU_CHECK_ENABLED", 1, true, true, 0, UINT32_MAX},
    {TLC_REGISTER_DRIVER_TYPE_INUSE, "TLC_REGISTER_DRIVER_TYPE_INUSE", 0, false, false, 0, UINT32_MAX},
};

// Linear search over the eight rows. Returns nullptr for an address not in the table, and callers
// then skip the range check.
const RegisterDef* DefinitionOf(uint32_t address) {
  for (const auto& d : kRegisters)
    if (d.address == address) return &d;
  return nullptr;
}

// Takes a double so that WriteData can check a float's truncated value before converting it. For
// example, -5.7 truncates to -5, which is below the comm time-out's minimum of 10. Integer values
// convert to double exactly.
bool InRange(const RegisterDef& d, double value) { return value >= d.minValue && value <= d.maxValue; }

// Order in which persisted values are read and written.
constexpr uint32_t kPersistOrder[] = {TLC_REGISTER_COMM_TIMEOUT,     TLC_REGISTER_HEARTBEAT_MGMT,
                                      TLC_REGISTER_NUM_OF_RETRIES,   TLC_REGISTER_MAX_IMAGE_TIME,
                                      TLC_REGISTER_RETRANS_ENABLED,  TLC_REGISTER_MAX_RETRANS_TIME,
                                      TLC_REGISTER_MTU_CHECK_ENABLED};

// A function-local static is built on first use, so the lock exists whatever order the globals are
// initialised in. Because it is recursive, a thread that already holds it can take it again.
std::recursive_mutex& ControllerLock() {
  static std::recursive_mutex m;
  return m;
}
// The controller of the process. Code that reads it while it works (the heartbeat,
// settings reads) holds a reference for that time, so closing the transport layer
// never frees it under a reader.
// Never destroyed at exit: a heartbeat thread of a device left open may still read it.
std::shared_ptr<CTLC>& g_controller = *new std::shared_ptr<CTLC>;

// Examples: 1500.9f gives 1500, and NaN or infinity give 0. The ±9.2e18 bounds keep the cast to
// int64_t defined, since the int64_t limit is about 9.22e18. A negative value such as -3.0f would
// become 4294967293 through the low 32 bits, but WriteData rejects it before this point.
uint32_t FloatToRegister(float f) {
  // Truncated toward zero through a 64-bit integer; the low 32 bits are kept.
  if (!std::isfinite(f)) return 0;
  double d = static_cast<double>(f);
  if (d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(d));
}

}  // namespace

// The registers are set up first: defaults, then stored values that pass the range check. Only
// after that is the system factory acquired; the destructor releases it again.
CTLC::CTLC() {
  InitializeInternalRegisters();
  GetSystemFactory();
}

CTLC::CTLC(const CTLC& other) : CHandleBase(other) {
  *this = other;
  GetSystemFactory();
}

// Rebuilds the map and gives each register a new atomic holding a snapshot of the other object's
// value, so the two objects never share cells afterwards. The self-check stops the map from being
// cleared before it is read.
CTLC& CTLC::operator=(const CTLC& other) {
  if (this == &other) return *this;
  m_regs.clear();
  for (const auto& [addr, reg] : other.m_regs) {
    TLCRegister& r = m_regs[addr];
    r.width = reg.width;
    r.readable = reg.readable;
    r.writable = reg.writable;
    r.name = reg.name;
    r.persisted = reg.persisted;
    r.value = std::make_unique<std::atomic<uint32_t>>(reg.value->load());
  }
  return *this;
}

CTLC::~CTLC() {
  Shutdown();
  ReleaseSystemFactory();
}

// exchange makes saving happen once. A second call, for example from the destructor after
// DestroyTLC or Release has already shut the controller down, returns at once.
void CTLC::Shutdown() {
  if (m_shutDown.exchange(true)) return;
  SaveRegisters();
}

// These three time registers travel as floats through ReadData and WriteData but are held as
// whole-number uint32 values.
bool CTLC::IsFloatRegister(uint32_t address) {
  return address == TLC_REGISTER_COMM_TIMEOUT || address == TLC_REGISTER_MAX_IMAGE_TIME ||
         address == TLC_REGISTER_MAX_RETRANS_TIME;
}

void CTLC::InitializeInternalRegisters() {
  m_regs.clear();
  for (const auto& d : kRegisters) {
    TLCRegister& r = m_regs[d.address];
    r.width = 4;
    r.readable = 1;
    r.writable = d.writable ? 1 : 0;
    r.name = d.name;
    r.persisted = d.persisted;
    r.value = std::make_unique<std::atomic<uint32_t>>(d.defaultValue);
  }

  // Only the addresses in kPersistOrder are loaded, so the driver-type register always keeps its
  // default. A name missing from the store also leaves that register at its default.
  if (CRegistry::KeyExists(kRegistryKey, HKEY_CURRENT_USER)) {
    CRegistry reg(CRegistry::kCreate);
    if (reg.OpenKey(kRegistryKey, HKEY_CURRENT_USER, vexa::platform::kKeyQueryValue | vexa::platform::kKeySetValue)) {
      for (uint32_t addr : kPersistOrder) {
        TLCRegister& r = m_regs[addr];
        if (!reg.ValueExists(r.name)) continue;
        const uint32_t v = reg.GetEntry(r.name).AsDword();
        const RegisterDef* d = DefinitionOf(addr);
        if (d && !InRange(*d, v)) {
          // A damaged or hand-edited value would hit every later program: the default stays.
          char line[256];
          std::snprintf(line, sizeof line, "QRXVEXA: stored %s=%u is outside %u..%u and is ignored\n", r.name, v,
                        d->minValue, d->maxValue);
          vexa::platform::OutputDebugString(line);
          continue;
        }
        r.value->store(v);
      }
      reg.CloseKey();
    }
  }

  // A switch reads "Enabled" for any non-zero value.
  auto flag = [this](uint32_t a) { return GetRegVal(a) ? "Enabled" : "Disabled"; };
  char text[512];
  std::snprintf(text, sizeof text,
                "\nTLC_REGISTER_COMM_TIMEOUT=%u\nTLC_REGISTER_HEARTBEAT_MGMT=%s\nTLC_REGISTER_NUM_OF_RETRIES=%u"
                "\nTLC_REGISTER_MAX_IMAGE_TIME=%u\nTLC_REGISTER_RETRANS_ENABLED=%s\nTLC_REGISTER_MAX_RETRANS_TIME=%u"
                "\nTLC_REGISTER_MTU_CHECK_ENABLED=%s",
                GetRegVal(TLC_REGISTER_COMM_TIMEOUT), flag(TLC_REGISTER_HEARTBEAT_MGMT),
                GetRegVal(TLC_REGISTER_NUM_OF_RETRIES), GetRegVal(TLC_REGISTER_MAX_IMAGE_TIME),
                flag(TLC_REGISTER_RETRANS_ENABLED), GetRegVal(TLC_REGISTER_MAX_RETRANS_TIME),
                flag(TLC_REGISTER_MTU_CHECK_ENABLED));
  vexa::ReportEvent(vexa::kEvRegistersInitialized, {text});
}

// Writes all seven persisted values. at() finds each one because every address in kPersistOrder is
// also in kRegisters. If the key cannot be opened, a debug line is written and nothing is saved.
void CTLC::SaveRegisters() const {
  CRegistry reg(CRegistry::kCreate);
  if (!reg.OpenKey(kRegistryKey, HKEY_CURRENT_USER, vexa::platform::kKeyQueryValue | vexa::platform::kKeySetValue)) {
    vexa::platform::OutputDebugString("QRXVEXA: settings could not be saved (store not writable)\n");
    return;
  }
  for (uint32_t addr : kPersistOrder) {
    const TLCRegister& r = m_regs.at(addr);
    reg.GetEntry(r.name).SetDword(r.value->load());
  }
  reg.CloseKey();
}

// Saves a single register and returns false when the key cannot be opened, so WriteData can report
// it.
bool CTLC::PersistRegister(const TLCRegister& r) const {
  CRegistry reg(CRegistry::kCreate);
  if (!reg.OpenKey(kRegistryKey, HKEY_CURRENT_USER, vexa::platform::kKeyQueryValue | vexa::platform::kKeySetValue,
                   true))
    return false;
  reg.GetEntry(r.name).SetDword(r.value->load());
  reg.CloseKey();
  return true;
}

// An unknown address reads as 0. Relaxed ordering is used because each cell is read on its own.
uint32_t CTLC::GetRegVal(uint32_t address) const {
  auto it = m_regs.find(address);
  return it == m_regs.end() ? 0 : it->second.value->load(std::memory_order_relaxed);
}

void CTLC::SetRegVal(uint32_t address, uint32_t value) {
  auto it = m_regs.find(address);
  if (it != m_regs.end()) it->second.value->store(value, std::memory_order_relaxed);
}

// The pointer belongs to the map entry: clearing m_regs, as operator= and
// InitializeInternalRegisters do, frees the cell it points to.
std::atomic<uint32_t>* CTLC::RegCell(uint32_t address) {
  auto it = m_regs.find(address);
  return it == m_regs.end() ? nullptr : it->second.value.get();
}

// The size must equal the register width of 4. A float register is handed out converted, so a
// stored 500 arrives as the bytes of 500.0f. A null buffer passes the checks and copies nothing.
GC_ERROR CTLC::ReadData(void* buffer, const uint32_t* address, const uint32_t* size) const {
  if (!address || !size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::ReadData");
  auto it = m_regs.find(*address);
  if (it == m_regs.end()) return VEXA_FAIL(GC_ERR_INVALID_ADDRESS, "CTLC::ReadData");
  const TLCRegister& r = it->second;
  if (!r.readable) return VEXA_FAIL(GC_ERR_ERROR, "CTLC::ReadData");
  if (*size != r.width) return VEXA_FAIL(GC_ERR_ERROR, "CTLC::ReadData");
  uint32_t v = r.value->load(std::memory_order_relaxed);
  unsigned char bytes[4];
  if (IsFloatRegister(*address)) {
    float f = static_cast<float>(v);
    std::memcpy(bytes, &f, 4);
  } else {
    std::memcpy(bytes, &v, 4);
  }
  if (buffer) std::memcpy(buffer, bytes, 4);
  return GC_ERR_SUCCESS;
}

// The order of steps is checks, range test, store, then persist. A failed save still returns
// success, because the value is already in force.
GC_ERROR CTLC::WriteData(const void* buffer, const uint32_t* address, const uint32_t* size) {
  if (!address || !size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::WriteData");
  auto it = m_regs.find(*address);
  if (it == m_regs.end()) return VEXA_FAIL(GC_ERR_INVALID_ADDRESS, "CTLC::WriteData");
  TLCRegister& r = it->second;
  if (!r.writable) return VEXA_FAIL(GC_ERR_ERROR, "CTLC::WriteData");
  if (*size != r.width) return VEXA_FAIL(GC_ERR_ERROR, "CTLC::WriteData");
  if (!buffer) return VEXA_FAIL(GC_ERR_ERROR, "CTLC::WriteData");
  uint32_t v;
  const RegisterDef* d = DefinitionOf(*address);
  if (IsFloatRegister(*address)) {
    float f;
    std::memcpy(&f, buffer, 4);
    // Checked as written, before truncation: a negative or huge time never becomes a wrapped one.
    if (!std::isfinite(f) || (d && !InRange(*d, std::trunc(static_cast<double>(f)))))
      return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::WriteData");
    v = FloatToRegister(f);
  } else {
    std::memcpy(&v, buffer, 4);
    if (d && !InRange(*d, v)) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::WriteData");
  }
  r.value->store(v, std::memory_order_relaxed);
  if (!PersistRegister(r)) {
    // The value is in force for this run; say that it could not be kept.
    char line[256];
    std::snprintf(line, sizeof line, "QRXVEXA: %s=%u is in force but could not be saved (store not writable)\n", r.name,
                  v);
    vexa::platform::OutputDebugString(line);
  }
  return GC_ERR_SUCCESS;
}

// The size query counts the terminating null. If *size is too small, it is set to the needed size
// and GC_ERR_INVALID_BUFFER_SIZE is returned. With a null buffer and a large enough size, only the
// size is reported.
GC_ERROR CTLC::GetTLXML(char* buffer, uint32_t* size) const {
  if (!size) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "CTLC::GetTLXML");
  uint32_t needed = static_cast<uint32_t>(std::strlen(kDescriptionUrl)) + 1;
  if (*size < needed) {
    *size = needed;
    return GC_ERR_INVALID_BUFFER_SIZE;
  }
  if (buffer) std::memcpy(buffer, kDescriptionUrl, needed);
  *size = needed;
  return GC_ERR_SUCCESS;
}

// When the count reaches 0, a controller other than the global one deletes itself. The global one
// is moved out of g_controller and shut down, which saves its registers. It is freed when `last`
// goes out of scope after the lock is released, or later by a reader still holding a
// ControllerRef.
uint32_t CTLC::Release() {
  std::shared_ptr<CTLC> last;  // ends outside the lock
  {
    std::lock_guard lk(ControllerLock());
    if (m_Ref > 0) --m_Ref;
    if (m_Ref != 0) return m_Ref;
    if (g_controller.get() != this) {
      delete this;
      return 0;
    }
    last = std::move(g_controller);
    last->Shutdown();
  }
  return 0;
}

// For example, the first call builds the controller and leaves the count at 1, and a second call
// returns the same object with the count at 2. If construction throws, the global stays empty and
// nullptr is returned.
CTLC* GetTLC() {
  std::lock_guard lk(ControllerLock());
  if (CTLC::m_Ref == 0 || !g_controller) {
    try {
      g_controller = std::make_shared<CTLC>();
    } catch (...) {
      g_controller.reset();
      return nullptr;
    }
    // A new controller starts with no holders, so the count is cleared before this call's
    // increment.
    CTLC::m_Ref = 0;
  }
  ++CTLC::m_Ref;
  return g_controller.get();
}

// CurrentTLC and Release each take the lock separately, so between them another thread may change
// the controller.
uint32_t ReleaseTLC() {
  CTLC* c = CurrentTLC();
  return c ? c->Release() : 0;
}

CTLC* CurrentTLC() {
  std::lock_guard lk(ControllerLock());
  return g_controller.get();
}

// Returns a copy of the shared_ptr, which keeps the controller alive while the caller holds it,
// even after Release or DestroyTLC has emptied the global.
std::shared_ptr<CTLC> ControllerRef() {
  std::lock_guard lk(ControllerLock());
  return g_controller;
}

// Empties the global and clears the count whatever holders remain. The controller is saved right
// away and freed once the last ControllerRef copy goes.
void DestroyTLC() {
  std::shared_ptr<CTLC> last;  // ends outside the lock, or with its last reader
  {
    std::lock_guard lk(ControllerLock());
    last = std::move(g_controller);
    CTLC::m_Ref = 0;
    // The registers are saved now, whoever lets go last.
    if (last) last->Shutdown();
  }
}
