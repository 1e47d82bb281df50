// IUART over D-Bus. WriteUART: (u count, aq text) -> (i status, u count, i result).
// ReadUART: (u capacity) -> (i status, u count, aq text, i result). Both sides bound
// what they take from the other: a peer is never trusted with a buffer's size.
#include <algorithm>
#include <vector>

#include "vexa/clserqrx/iuart.h"

namespace vexa::clser {
namespace {

using component::kInvalidArgument;
using component::kOk;
using component::kPointer;

// The proxy addresses every call to this name derived from kIidUART; the stub side uses whatever
// name its caller passes to InstallUartStub.
std::string DbusInterface() { return component::InterfaceNameOf(kIidUART); }

class UartProxy : public component::Proxy<IUART> {
 public:
  using Proxy::Proxy;

  // Sends at most *count characters, at most kUartMaxText, stopping at the first NUL: with *count
  // 5 and text "AB", two units go out and *count becomes at most 2.
  Result WriteUART(uint32_t* count, const char16_t* text, int32_t* result) override {
    if (!count || !text || !result) return kPointer;
    std::vector<uint16_t> units;
    for (uint32_t i = 0; i < *count && i < kUartMaxText && text[i]; ++i) units.push_back(text[i]);
    Result status = component::kFail;
    uint32_t sent = 0;
    int32_t detail = 0;
    // If nothing is stored, status, sent and detail keep kFail, 0 and 0; afterwards the server's
    // sent count is clamped to the units actually sent, so a reply cannot raise *count.
    Result r = Remote().Invoke([&](sdbus::IProxy& p) {
      p.callMethod("WriteUART")
          .onInterface(DbusInterface())
          .withArguments(static_cast<uint32_t>(units.size()), units)
          .storeResultsTo(status, sent, detail);
      return status;
    });
    *result = detail;
    *count = std::min<uint32_t>(sent, static_cast<uint32_t>(units.size()));
    return r;
  }

  // text may be null only when *count is 0, since nothing is written then.
  Result ReadUART(uint32_t* count, char16_t* text, int32_t* result) override {
    if (!count || !result || (*count && !text)) return kPointer;
    const uint32_t capacity = *count;
    Result status = component::kFail;
    uint32_t got = 0;
    std::vector<uint16_t> units;
    int32_t detail = 0;
    // The capacity asked of the server is capped at kUartMaxRead, and the reply is bounded again
    // below.
    Result r = Remote().Invoke([&](sdbus::IProxy& p) {
      p.callMethod("ReadUART")
          .onInterface(DbusInterface())
          .withArguments(std::min(capacity, kUartMaxRead))
          .storeResultsTo(status, got, units, detail);
      return status;
    });
    *result = detail;
    // Never more than the caller's room, one place kept for the NUL.
    uint32_t n =
        component::Failed(r) || capacity == 0 ? 0 : std::min({got, static_cast<uint32_t>(units.size()), capacity - 1});
    // With capacity 4 and a reply of 10 units, n is 3 and text[3] receives the NUL.
    for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>(units[i]);
    if (capacity) text[n] = u'\0';
    *count = n;
    return r;
  }
};

// *out is set only on success; a failed nothrow allocation returns kOutOfMemory.
Result MakeUartProxy(std::shared_ptr<component::RemoteObject> remote, void** out) {
  auto* p = new (std::nothrow) UartProxy(std::move(remote));
  if (!p) return component::kOutOfMemory;
  *out = static_cast<IUART*>(p);
  return kOk;
}

}  // namespace

void RegisterUartProxy() { component::RegisterProxy(kIidUART, MakeUartProxy); }

void InstallUartStub(sdbus::IObject& object, const std::string& dbusInterface, component::IUnknown* iface) {
  // The lambdas keep this raw pointer, so the object must outlive the registered methods.
  auto* uart = static_cast<IUART*>(iface);
  object.registerMethod("WriteUART")
      .onInterface(dbusInterface)
      .implementedAs([uart](uint32_t count, const std::vector<uint16_t>& units) {
        int32_t detail = 0;
        // More than kUartMaxText units is refused with kUartBadText and a count of 0.
        if (units.size() > kUartMaxText) return std::make_tuple(kUartBadText, 0u, detail);
        std::u16string text(units.begin(), units.end());
        // A count above the units received is clamped: count 10 with 4 units sends 4.
        uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(text.size()));
        Result r = uart->WriteUART(&n, text.c_str(), &detail);
        return std::make_tuple(r, n, detail);
      });
  object.registerMethod("ReadUART").onInterface(dbusInterface).implementedAs([uart](uint32_t capacity) {
    int32_t detail = 0;
    capacity = std::min(capacity, kUartMaxRead);
    std::u16string text(capacity, u'\0');
    uint32_t n = capacity;
    Result r = uart->ReadUART(&n, text.data(), &detail);
    // Whatever the object reports, at most capacity - 1 characters are returned; capacity 0
    // returns none.
    n = capacity ? std::min(n, capacity - 1) : 0;
    std::vector<uint16_t> units(text.begin(), text.begin() + n);
    // A failed read returns no text and a count of 0.
    if (component::Failed(r)) units.clear();
    return std::make_tuple(r, static_cast<uint32_t>(units.size()), units, detail);
  });
}

}  // namespace vexa::clser
