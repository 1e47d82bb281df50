// bindings (the filter engine's adapters and packet paths, and the adapters of
// the dedicated-NIC engine) and events (the
// camera's message channel).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "commands.h"
#include "json.h"
#include "session.h"
#include "vexa/tarvosetup/tarvosetup.h"
#include "vexa/zephra/zephra.h"
#include "vexa/zephrasetup/zephrasetup.h"

namespace vexatool {

namespace {

std::string Utf16Name(const TARVO_BINDING_ITEM& item) {
  std::string n;
  for (size_t k = 0; k < 1024 && item.name[k]; ++k)
    n.push_back(item.name[k] < 0x80 ? static_cast<char>(item.name[k]) : '?');
  return n;
}

// `installed` (when given) is set false instead of failing when the filter engine
// is not installed.
std::vector<TARVO_BINDING_ITEM> QueryBindings(bool* installed = nullptr) {
  // The buffer is sized to the library's maximum before the call. Mode 1 is used here to read the
  // bindings, and mode 0 in Bindings to write one back, as the error texts on each side show.
  std::vector<TARVO_BINDING_ITEM> items(TARVO_MAX_BINDINGS);
  uint32_t count = 0;
  const uint32_t r = TarvoSetupControlBindings(1, items.data(), &count);
  // `installed` is set before any throw, so a caller that passes it always learns the state, even
  // when reading fails for another reason.
  if (installed) *installed = r != TARVOSETUP_ERR_NOT_INSTALLED;
  // A missing filter engine becomes an empty list only for callers that asked through `installed`;
  // every other caller gets kExitNotFound.
  if (r == TARVOSETUP_ERR_NOT_INSTALLED && installed) return {};
  if (r == TARVOSETUP_ERR_NOT_INSTALLED) throw ToolError(kExitNotFound, "the filter engine is not installed");
  if (r != TARVOSETUP_OK)
    throw ToolError(kExitFailure, "reading the filter engine's bindings failed (code " + std::to_string(r) + ")");
  // The reported count is clipped to the buffer, so a count above TARVO_MAX_BINDINGS cannot make
  // the vector grow past what was filled.
  items.resize(std::min<size_t>(count, items.size()));
  return items;
}

// Matching is exact and case-sensitive against the converted name, and the first match wins. While
// scanning, it gathers every name for the error text. The result refers into `items`, so the
// caller must keep that vector alive or copy the item, as Bindings does.
const TARVO_BINDING_ITEM& FindBinding(const std::vector<TARVO_BINDING_ITEM>& items, const std::string& adapter) {
  std::string known;
  for (const auto& it : items) {
    if (Utf16Name(it) == adapter) return it;
    known += (known.empty() ? "" : ", ") + Utf16Name(it);
  }
  throw ToolError(kExitNotFound, "the filter engine has no adapter named '" + adapter +
                                     "' (adapters: " + (known.empty() ? "none" : known) + ")");
}

// The supported adapters present for the dedicated-NIC engine, with the
// interface the engine gives each one it runs in this process.
void ShowNicAdapters(const GlobalOptions& g, Json& j, Io& io) {
  // At most 64 adapters are listed. A failed listing is treated as no adapters, so the NIC section
  // still prints its empty array instead of failing the command.
  std::vector<ZEPHRASETUP_ADAPTER> items(64);
  uint32_t count = 0;
  if (ZephraSetupListAdapters(items.data(), static_cast<uint32_t>(items.size()), &count) != ZEPHRASETUP_OK) count = 0;
  items.resize(std::min<size_t>(count, items.size()));
  Json& jn = (j["nicAdapters"] = Json::array());
  bool header = false;
  for (const auto& it : items) {
    // Unsupported adapters get neither a JSON entry nor a row.
    if (!it.supported) continue;
    // strnlen bounds the fixed-size char fields, so a field filled to its end without a terminator
    // is still read safely.
    const std::string address(it.address, strnlen(it.address, sizeof it.address));
    const std::string driver(it.driver, strnlen(it.driver, sizeof it.driver));
    // Only these two drivers count as handed over to a user-space driver. Any other driver, or
    // none, yields the first reason below.
    const bool handedOver = driver == "uio_pci_generic" || driver == "vfio-pci";
    std::string iface, backend, reason;
    bool link = false;
    // Every device slot is scanned and compared by PCI location. If several match, the last one
    // sets iface, backend and link.
    for (int n = 0; n < static_cast<int>(ZEPHRA_MAX_DEVICES); ++n) {
      vexa::zephra::Adapter* a = vexa::zephra::FindAdapter(n);
      if (!a) continue;
      const vexa::zephra::AdapterInfo info = vexa::zephra::GetAdapterInfo(a);
      if (info.location != address) continue;
      iface = "Zephra I\\Adapter " + std::to_string(info.number);
      backend = info.backend;
      link = info.linkUp;
    }
    // Reasons take precedence in this order: driver, engine, link. For example, driver vfio-pci
    // with a matched adapter whose link is up leaves `reason` empty, so "check" is true and the
    // row ends in "ok".
    if (!handedOver)
      reason = "not handed to a user-space driver (zephrasetup install)";
    else if (iface.empty())
      reason = "the engine could not start on it (VEXA_DEBUG=1 shows why)";
    else if (!link)
      reason = "link down";
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", it.vendor, it.device);
    Json& ja = jn.emplace_back(Json::object());
    ja["address"] = address;
    ja["id"] = id;
    ja["driver"] = driver;
    ja["interface"] = iface;
    ja["backend"] = backend;
    ja["link"] = link;
    ja["check"] = reason.empty();
    ja["reason"] = reason;
    // In JSON mode the entry is only collected; Bindings prints the whole document at the end.
    if (g.json) continue;
    // Pads short text with spaces but never truncates it, then adds one separating space, so an
    // over-long value shifts the later columns.
    auto column = [](std::string text, size_t width) {
      if (text.size() < width) text.resize(width, ' ');
      return text + " ";
    };
    // The header is printed just before the first supported adapter, so with none supported no NIC
    // table appears.
    if (!header) io.out << "\nDEDICATED NIC       PCI ADDRESS   ID         DRIVER           LINK  CHECK\n";
    header = true;
    io.out << column(iface.empty() ? "-" : iface, 19) << column(address, 13) << column(id, 10)
           << column(driver.empty() ? "-" : driver, 16) << column(iface.empty() ? "-" : (link ? "up" : "down"), 5)
           << (reason.empty() ? "ok" : reason) << "\n";
  }
}

}  // namespace

// ---- bindings ----

namespace {

// Holds one requested change for one adapter. Bindings applies `enable` if set, otherwise
// `blockTimeoutMs`, and otherwise `backend`. The option parsers fill only one of them.
struct BindingChange {
  std::string adapter;
  std::optional<bool> enable;
  std::string backend;
  std::optional<uint32_t> blockTimeoutMs;
};

void Bindings(const GlobalOptions& g, const std::vector<BindingChange>& changes, Io& io) {
  // Changes first, so that what follows shows their effect.
  for (const auto& c : changes) {
    // The bindings are re-read for each change, so a later change starts from the state the
    // earlier ones left. This call throws when the filter engine is absent, so changes fail there
    // and never reach the tolerant query below.
    std::vector<TARVO_BINDING_ITEM> items = QueryBindings();
    // A copy is taken, so only its `enabled` flag changes; it is then written back as a single
    // item with a count of 1.
    TARVO_BINDING_ITEM item = FindBinding(items, c.adapter);
    if (c.enable) {
      item.enabled = *c.enable ? 1 : 0;
      uint32_t one = 1;
      if (TarvoSetupControlBindings(0, &item, &one) != TARVOSETUP_OK)
        throw ToolError(kExitFailure, "changing the binding of " + c.adapter + " failed");
    } else if (c.blockTimeoutMs) {
      if (TarvoSetupSetBlockTimeout(c.adapter.c_str(), *c.blockTimeoutMs) != TARVOSETUP_OK)
        throw ToolError(kExitFailure, "setting the block time-out of " + c.adapter + " failed");
    } else if (TarvoSetupSetBackend(c.adapter.c_str(), c.backend.c_str()) != TARVOSETUP_OK) {
      throw ToolError(kExitFailure, "setting the packet path of " + c.adapter + " failed");
    }
  }

  // Without the filter engine the dedicated-NIC adapters are still shown.
  bool filterInstalled = true;
  // When the engine is missing, this returns an empty list, so no filter rows print but the NIC
  // adapters still follow.
  const std::vector<TARVO_BINDING_ITEM> items = QueryBindings(&filterInstalled);
  // Opening the transport layer starts the engine on the enabled adapters, as an
  // application would: the running path is the one this process gets.
  Session s(g);
  (void)s.AllInterfaces();
  Json j = Json::object();
  j["filterInstalled"] = filterInstalled;
  Json& ja = (j["adapters"] = Json::array());
  if (!g.json)
    io.out << (filterInstalled ? "ADAPTER           ENABLED  CONFIGURED  BLOCK MS  RUNNING     CHECK\n"
                               : "the filter engine is not installed\n");
  for (const auto& it : items) {
    const std::string name = Utf16Name(it);
    // Starts as "auto", and the same buffer is then handed to the check, so the check judges
    // whatever path ends up in `configured`.
    char configured[32] = "auto";
    TarvoSetupGetBackend(name.c_str(), configured, sizeof configured);
    const std::string running = TarvoSetupRunningBackend(name.c_str());
    uint32_t blockMs = 0;
    TarvoSetupGetBlockTimeout(name.c_str(), &blockMs);
    char reason[512] = {};
    // Only a return of exactly 1 counts as passing; `reason` starts zeroed so an unfilled reason
    // prints as empty.
    const bool ok = TarvoSetupCheckBackend(name.c_str(), configured, reason, sizeof reason) == 1;
    Json& jb = ja.emplace_back(Json::object());
    jb["name"] = name;
    jb["enabled"] = it.enabled != 0;
    jb["configured"] = configured;
    jb["blockTimeoutMs"] = blockMs;
    jb["running"] = running;
    jb["check"] = ok;
    jb["reason"] = reason;
    if (!g.json) {
      auto column = [](std::string text, size_t width) {
        if (text.size() < width) text.resize(width, ' ');
        return text + " ";
      };
      io.out << column(Printable(name), 17) << column(it.enabled ? "yes" : "no", 8) << column(configured, 11)
             << column(std::to_string(blockMs), 9) << column(running.empty() ? "-" : running, 11)
             << (ok ? "ok" : reason) << "\n";
    }
  }
  // The NIC section is added after the filter rows, so in JSON mode the single dump holds both.
  ShowNicAdapters(g, j, io);
  if (g.json) io.out << DumpJson(j) << "\n";
}

}  // namespace

namespace {

using Changes = std::shared_ptr<std::vector<BindingChange>>;

// An option that takes ADAPTER VALUE and may be repeated: `make` turns one pair
// into its change, or gives nothing for a value it refuses. The first fault is
// kept in `error`: a missing value ("needs a value (ADAPTER and <needs>)") or a
// refused one ("<name> takes <takes>, not '<value>'").
void AddAdapterOption(CLI::App& sub, const std::string& name, const std::string& needs, const std::string& takes,
                      const Changes& changes, const std::shared_ptr<std::string>& error,
                      std::function<std::optional<BindingChange>(const std::string&, const std::string&)> make) {
  // Because of expected(2) and TakeAll, every occurrence's values arrive as one flat list, which
  // is read in ADAPTER VALUE pairs. With an odd count, for example {eth0, on, eth1}, the error is
  // recorded, the eth0 change is still kept and the lone eth1 is ignored.
  sub.add_option_function<std::vector<std::string>>(
         name,
         [=](const std::vector<std::string>& v) {
           // Only the first fault is kept, whether it is a missing value or a refused value.
           if (v.size() % 2 && error->empty()) *error = "option " + name + " needs a value (ADAPTER and " + needs + ")";
           for (size_t i = 0; i + 1 < v.size(); i += 2) {
             if (std::optional<BindingChange> c = make(v[i], v[i + 1]))
               changes->push_back(*c);
             else if (error->empty())
               *error = name + " takes " + takes + ", not '" + v[i + 1] + "'";
           }
         })
      ->expected(2)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

CommandRunner AddBindings(CLI::App& sub, const GlobalOptions& g) {
  // Shared pointers let the option callbacks, which run during parsing, and the returned runner,
  // which runs later, see the same changes and error.
  auto changes = std::make_shared<std::vector<BindingChange>>();
  auto error = std::make_shared<std::string>();
  AddAdapterOption(sub, "--set", "on|off", "ADAPTER on|off", changes, error,
                   [](const std::string& adapter, const std::string& v) -> std::optional<BindingChange> {
                     if (v != "on" && v != "off") return std::nullopt;
                     return BindingChange{adapter, v == "on", "", std::nullopt};
                   });
  AddAdapterOption(sub, "--backend", "PATH", "ADAPTER auto|af_packet|udp", changes, error,
                   [](const std::string& adapter, const std::string& v) -> std::optional<BindingChange> {
                     if (v != "auto" && v != "af_packet" && v != "udp") return std::nullopt;
                     return BindingChange{adapter, std::nullopt, v, std::nullopt};
                   });
  AddAdapterOption(sub, "--block-timeout", "MS", "ADAPTER and 1 to 100 (ms)", changes, error,
                   [](const std::string& adapter, const std::string& ms) -> std::optional<BindingChange> {
                     // Allowing at most three digits keeps stoul far from overflow. "050" gives 50
                     // and is accepted, while "0", "101" and "1000" are refused.
                     const bool digits =
                         !ms.empty() && ms.size() <= 3 &&
                         std::all_of(ms.begin(), ms.end(), [](unsigned char c) { return std::isdigit(c); });
                     const unsigned long n = digits ? std::stoul(ms) : 0;
                     if (n < 1 || n > 100) return std::nullopt;
                     return BindingChange{adapter, std::nullopt, "", static_cast<uint32_t>(n)};
                   });
  return [&g, changes, error](Io& io) {
    // Parse faults surface only when the command runs, before any change is applied, so one bad
    // option applies none of them.
    if (!error->empty()) UsageError("bindings", *error);
    Bindings(g, *changes, io);
  };
}

// ---- events ----

namespace {

struct EventsArgs {
  std::string count, timeout;
};

void Events(const GlobalOptions& g, const EventsArgs& a, Io& io) {
  // An empty count means no limit, and an empty time-out means wait until interrupted.
  const uint64_t count = a.count.empty() ? 0 : ParseNumber(a.count, "count");
  const uint64_t timeoutMs = a.timeout.empty() ? 0 : ParseNumber(a.timeout, "time-out");
  if (!a.timeout.empty() && (timeoutMs == 0 || timeoutMs > 86400000))
    UsageError("events", "--timeout must be 1 to 86400000 ms");
  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_EXCLUSIVE_CONTROL);
  // On any exit, including a throw, the destructor unregisters the event first and then closes the
  // descriptor it was registered with.
  struct Registration {
    int fd = -1;
    EVENT_HANDLE ev = nullptr;
    ~Registration() {
      if (ev) GCUnregisterEvent(ev, nullptr);
      if (fd >= 0) ::close(fd);
    }
  } reg;
  // The eventfd is handed to GCRegisterEvent and then polled, so the wait sleeps until the library
  // signals it or the poll times out.
  reg.fd = ::eventfd(0, EFD_CLOEXEC);
  if (reg.fd < 0) throw ToolError(kExitFailure, "cannot create an event descriptor");
  Check(GCRegisterEvent(dev->Handle(), EVENT_TYPE_DEVICE, reg.fd, &reg.ev), "registering for camera events");
  if (!g.json) io.err << "waiting for events from " << Printable(dev->Entry().name) << " (Ctrl-C stops)\n";

  const auto start = std::chrono::steady_clock::now();
  uint64_t received = 0;
  Json j = Json::object();
  j["device"] = dev->Entry().name;
  Json& je = (j["events"] = Json::array());
  // Polling for 100 ms at a time means the count, interrupt and time-out checks run at least that
  // often, even when no events come.
  while ((count == 0 || received < count) && !InterruptRequested()) {
    if (timeoutMs && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) break;
    pollfd p{reg.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    // EINTR is tolerated so that a signal returns to the loop, where InterruptRequested can end
    // it.
    if (ready < 0 && errno != EINTR) throw ToolError(kExitFailure, "waiting for events failed");
    // The queue is drained after every poll, whether it timed out or not. The loop stops when the
    // queue reports empty, its count cannot be read, or the count is reached.
    while (count == 0 || received < count) {
      uint32_t queued = 0, size4 = sizeof queued;
      if (GCGetEventInfo(reg.ev, EVENT_INFO_NUM_IN_QUEUE, nullptr, &queued, &size4) != GC_ERR_SUCCESS || !queued) break;
      uint8_t record[EVENT_DEVICE_DATA_SIZE] = {};
      uint32_t size = sizeof record;
      const GC_ERROR result = GCGetEventData(reg.ev, record, &size);
      // Records whose size is not EVENT_DEVICE_DATA_SIZE are dropped without being counted.
      if (size != EVENT_DEVICE_DATA_SIZE) continue;
      ++received;
      uint16_t id = 0, channel = 0, block = 0;
      uint64_t timestamp = 0;
      uint8_t data[EVENT_DEVICE_DATA_SIZE] = {};
      uint32_t n2 = 2, n8 = 8, nd = sizeof data;
      GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_ID, nullptr, &id, &n2);
      // Sizes are reset before each query because a call may change the size it was given. `n8` is
      // used only once, so it needs no reset.
      n2 = 2;
      GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_CHANNEL, nullptr, &channel, &n2);
      n2 = 2;
      GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_BLOCK_ID, nullptr, &block, &n2);
      GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_TIMESTAMP, nullptr, &timestamp, &n8);
      // If the value cannot be read, nd becomes 0 and the event shows no data.
      if (GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_VALUE, nullptr, data, &nd) != GC_ERR_SUCCESS) nd = 0;
      std::string hex;
      // Each byte becomes two lowercase hex digits; for example, bytes 0x01 0xab give "01ab".
      for (uint32_t i = 0; i < nd && i < sizeof data; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", data[i]);
        hex += h;
      }
      if (g.json) {
        Json& e = je.emplace_back(Json::object());
        e["id"] = static_cast<uint32_t>(id);
        e["channel"] = static_cast<uint32_t>(channel);
        e["block"] = static_cast<uint32_t>(block);
        e["timestamp"] = timestamp;
        e["data"] = hex;
        // The GCGetEventData result is kept even when it is not success, and such a record still
        // counts as received.
        e["result"] = result;
      } else {
        char line[128];
        std::snprintf(line, sizeof line, "event 0x%04X  channel %u  block %u  timestamp %llu", id, channel, block,
                      static_cast<unsigned long long>(timestamp));
        io.out << line << (hex.empty() ? "" : "  data " + hex)
               << (result == GC_ERR_SUCCESS ? "" : "  (" + GcErrorText(result) + ")") << "\n"
               << std::flush;
      }
    }
  }
  // This throws only when a count was given, was not reached and no interrupt came, which leaves
  // the time-out as the cause. For example, -n 5 --timeout 1000 with 3 events gives "time-out: 3
  // of 5 events within 1000 ms".
  if (count && received < count && !InterruptRequested())
    throw ToolError(kExitTimeout, "time-out: " + std::to_string(received) + " of " + std::to_string(count) +
                                      " events within " + std::to_string(timeoutMs) + " ms");
  if (g.json) {
    j["received"] = received;
    io.out << DumpJson(j) << "\n";
  }
}

}  // namespace

CommandRunner AddEvents(CLI::App& sub, const GlobalOptions& g) {
  auto a = std::make_shared<EventsArgs>();
  // Both options are kept as strings so that an empty value means not given; Events parses them.
  sub.add_option("-n,--count", a->count);
  sub.add_option("--timeout", a->timeout);
  return [&g, a](Io& io) { Events(g, *a, io); };
}

// ---- settings ----

namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// By the register's name, with or without its "TLC_REGISTER_" prefix, in any
// case, or by the short name `info` shows.
const TlSetting& FindSetting(const std::string& name) {
  // Matching is case-insensitive. For example, "foo", "FOO" and "tlc_register_foo" all match a
  // register named TLC_REGISTER_FOO, and the short key matches in any case too.
  const std::string want = Upper(name);
  for (const auto& s : TlSettings()) {
    const std::string full = s.name;
    if (want == full || "TLC_REGISTER_" + want == full || want == Upper(s.key)) return s;
  }
  std::string known;
  // The error text lists every full register name.
  for (const auto& s : TlSettings()) known += std::string(known.empty() ? "" : ", ") + s.name;
  UsageError("settings", "no setting named '" + name + "' (settings: " + known + ")");
}

struct SettingsArgs {
  std::string name, value;
};

void Settings(const GlobalOptions& g, const SettingsArgs& a, Io& io) {
  // NAME and VALUE must be given together. With neither, the command only lists the settings. All
  // checks run before the Session is opened.
  if (!a.value.empty() && a.name.empty()) UsageError("settings", "missing NAME");
  if (!a.name.empty() && a.value.empty()) UsageError("settings", "missing VALUE for " + a.name);
  const TlSetting* setting = a.name.empty() ? nullptr : &FindSetting(a.name);
  uint64_t v = 0;
  if (setting) {
    if (!setting->writable) UsageError("settings", std::string(setting->name) + " is read-only");
    v = ParseNumber(a.value, "value");
    // Anything above 0xFFFFFFFF, for example 4294967296, is refused before the cast below could
    // cut it short.
    if (v > 0xFFFFFFFFu) UsageError("settings", "VALUE must fit in 32 bits");
  }
  Session s(g);
  if (setting) {
    const GC_ERROR e = s.WriteSetting(*setting, static_cast<uint32_t>(v));
    // The library's refusal of a value is reported as a usage fault, with its exit code, not as a
    // general failure.
    if (e == GC_ERR_INVALID_PARAMETER)
      throw ToolError(kExitUsage,
                      "settings: the library refuses " + a.value + " for " + setting->name + " (out of its range)");
    Check(e, std::string("writing ") + setting->name);
  }
  Json j = Json::object();
  Json& list = (j["settings"] = Json::array());
  for (const auto& r : TlSettings()) {
    // The settings are read after any write, so the list shows the new value. A setting that
    // cannot be read is null in JSON and "?" in the table.
    const std::optional<uint32_t> v = s.ReadSetting(r);
    Json& e = list.emplace_back(Json::object());
    e["name"] = r.name;
    e["value"] = v ? Json(*v) : Json();
    // The "ms" unit is tied to isFloat, not to the setting's name.
    e["unit"] = r.isFloat ? "ms" : "";
    e["writable"] = r.writable;
    if (!g.json)
      io.out << r.name << std::string(32 - std::string(r.name).size(), ' ') << (v ? std::to_string(*v) : "?")
             << (r.isFloat ? " ms" : "") << (r.writable ? "" : "  (read-only)") << "\n";
  }
  if (g.json) io.out << DumpJson(j) << "\n";
}

}  // namespace

CommandRunner AddSettings(CLI::App& sub, const GlobalOptions& g) {
  auto a = std::make_shared<SettingsArgs>();
  // Both are positional, so the first word is the name and the second is the value.
  sub.add_option("NAME", a->name);
  sub.add_option("VALUE", a->value);
  return [&g, a](Io& io) { Settings(g, *a, io); };
}

}  // namespace vexatool
