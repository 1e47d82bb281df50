// Ids, per-thread initialisation and client-side activation of local-server classes.
#include "vexa/component/component.h"

#include <cstdio>

#include "vexa/component/bus.h"

namespace vexa::component {
namespace {

// Keeps a count of initialisation per thread, converts Guids to and from their text forms, and
// activates a class by opening a bus connection and querying its class object at the factory path.
// The remote QueryInterface in GetClassObject both starts the server when needed and takes the
// reference that the resulting proxy adopts.
thread_local uint32_t tInitialized = 0;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Guid> ParseGuid(std::string_view text) {
  // For example, "{8290C7DB-24BA-4AC5-A4E8-F7141DAA215A}" has 38 characters; without the braces it
  // has 36, with dashes at offsets 8, 13, 18 and 23.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each pair of hex digits forms one byte, high digit first, so 32 digits give the 16 bytes.
    int hi = HexValue(text[i]), lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || n >= 16) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != 16) return std::nullopt;
  Guid g;
  // data1, data2 and data3 are read big-endian from the text, so GuidText prints the same digits
  // back.
  g.data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

std::string GuidText(const Guid& g) {
  char s[40];
  std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return s;
}

std::string GuidHex(const Guid& g) {
  std::string s;
  for (char c : GuidText(g))
    if (c != '{' && c != '}' && c != '-') s += c;
  return s;
}

// The first call returns kOk and nested calls return kFalse; each call needs a matching
// UninitializeThread.
Result InitializeThread() { return tInitialized++ == 0 ? kOk : kFalse; }

void UninitializeThread() {
  // An extra UninitializeThread is ignored instead of wrapping the count.
  if (tInitialized > 0) --tInitialized;
}

Result GetClassObject(const Guid& clsid, uint32_t context, const Guid& iid, void** out) {
  if (!out) return kPointer;
  *out = nullptr;
  if (tInitialized == 0) return kNotInitialized;
  // Classes live in local servers only; in-process classes are not registered anywhere.
  if (!(context & kContextLocalServer)) return kClassNotRegistered;
  // Each activation opens its own connection, which the factory proxy shares with every object
  // created through it.
  auto connection = std::make_shared<RemoteObject::Connection>();
  try {
    connection->bus =
        SelectedBus() == BusKind::System ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
  } catch (const sdbus::Error&) {
    return kServerExecFailure;  // no bus to reach a server through
  }
  auto remote = std::make_shared<RemoteObject>(connection, BusNameOf(clsid), kFactoryPath);
  // The first call on the name makes the bus start the server.
  Result r = remote->QueryInterface(iid);
  if (Failed(r)) return r;
  r = MakeProxy(iid, remote, out);
  // When no proxy can be made, the reference the query took is given back.
  if (Failed(r)) remote->ReleaseRemote();
  return r;
}

}  // namespace vexa::component
