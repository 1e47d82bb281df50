// A minimal component model: 128-bit class and interface ids, results, the base
// interface with reference counting and interface query, class factories, and the
// activation of a class that lives in a local server (see bus.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::component {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// "{8290C7DB-24BA-4AC5-A4E8-F7141DAA215A}" (braces optional, either case).
std::optional<Guid> ParseGuid(std::string_view text);
// The braced upper-case form.
std::string GuidText(const Guid& g);
// The 32 hexadecimal digits alone, as bus and interface names use them.
std::string GuidHex(const Guid& g);

// Results: zero or positive is success, negative a failure.
using Result = int32_t;
constexpr Result ResultCode(uint32_t v) { return static_cast<Result>(v); }
inline constexpr Result kOk = 0;
inline constexpr Result kFalse = 1;
inline constexpr Result kNotImplemented = ResultCode(0x80004001);
inline constexpr Result kNoInterface = ResultCode(0x80004002);
inline constexpr Result kPointer = ResultCode(0x80004003);
inline constexpr Result kFail = ResultCode(0x80004005);
inline constexpr Result kOutOfMemory = ResultCode(0x8007000E);
inline constexpr Result kInvalidArgument = ResultCode(0x80070057);
inline constexpr Result kNoAggregation = ResultCode(0x80040110);
inline constexpr Result kClassNotRegistered = ResultCode(0x80040154);
inline constexpr Result kNotInitialized = ResultCode(0x800401F0);
inline constexpr Result kServerExecFailure = ResultCode(0x80080005);
inline constexpr Result kDisconnected = ResultCode(0x80010108);
constexpr bool Succeeded(Result r) { return r >= 0; }
constexpr bool Failed(Result r) { return r < 0; }

inline constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidAutomation{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
 public:
  static constexpr const Guid& kIid = kIidUnknown;
  // On success *out holds a new reference; on failure it is null.
  virtual Result QueryInterface(const Guid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go away through Release only
};

class IClassFactory : public IUnknown {
 public:
  static constexpr const Guid& kIid = kIidClassFactory;
  // A new object asking for `iid`; `outer` (aggregation) is not supported by our classes.
  virtual Result CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;
  // Keeps the server running while locked.
  virtual Result LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The four slots of an automation ("dual") interface. Nothing here uses late
// binding, so they answer kNotImplemented unless a class gives them meaning.
class IAutomation : public IUnknown {
 public:
  static constexpr const Guid& kIid = kIidAutomation;
  virtual Result GetTypeInfoCount(uint32_t* count) {
    if (count) *count = 0;
    return kNotImplemented;
  }
  virtual Result GetTypeInfo(uint32_t, uint32_t, void** out) {
    if (out) *out = nullptr;
    return kNotImplemented;
  }
  virtual Result GetIDsOfNames(const Guid&, const char16_t* const*, uint32_t, uint32_t, int32_t*) {
    return kNotImplemented;
  }
  virtual Result Invoke(int32_t, const Guid&, uint32_t, uint16_t, void*, void*, void*, uint32_t*) {
    return kNotImplemented;
  }

 protected:
  ~IAutomation() = default;
};

// Reference counting and interface query for a class with one interface `I`
// (and the interfaces `I` derives from, listed in Bases).
template <class I, class... Bases>
class Implements : public I {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    if (!out) return kPointer;
    if (iid == kIidUnknown || iid == I::kIid || ((iid == Bases::kIid) || ...)) {
      AddRef();
      *out = static_cast<I*>(this);
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Implements() = default;

 private:
  std::atomic<uint32_t> refs_{1};  // the creator's reference
};

// Where a class may be created: only local servers are offered here.
enum ClassContext : uint32_t { kContextInprocServer = 0x1, kContextLocalServer = 0x4 };

// Per-thread use of the layer, counted like the platform's own. GetClassObject
// refuses threads that never initialised.
Result InitializeThread();
void UninitializeThread();

// The class object (factory) of `clsid` from its local server, asking for `iid`.
// The server is started by the bus when it is not running; a class whose server
// is not installed gives kClassNotRegistered.
Result GetClassObject(const Guid& clsid, uint32_t context, const Guid& iid, void** out);

}  // namespace vexa::component
