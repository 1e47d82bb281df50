// bindings (the filter engine's adapters and packet paths) and events (the
// camera's message channel).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "json.h"
#include "session.h"
#include "vexa/tarvosetup/tarvosetup.h"

namespace vexatool {

namespace {

std::string Utf16Name(const TARVO_BINDING_ITEM& item) {
  std::string n;
  for (size_t k = 0; k < 1024 && item.name[k]; ++k)
    n.push_back(item.name[k] < 0x80 ? static_cast<char>(item.name[k]) : '?');
  return n;
}

std::vector<TARVO_BINDING_ITEM> QueryBindings() {
  std::vector<TARVO_BINDING_ITEM> items(TARVO_MAX_BINDINGS);
  uint32_t count = 0;
  const uint32_t r = TarvoSetupControlBindings(1, items.data(), &count);
  if (r == TARVOSETUP_ERR_NOT_INSTALLED) throw ToolError(kExitNotFound, "the filter engine is not installed");
  if (r != TARVOSETUP_OK) throw ToolError(kExitFailure, "reading the filter engine's bindings failed (code " +
                                                            std::to_string(r) + ")");
  items.resize(std::min<size_t>(count, items.size()));
  return items;
}

const TARVO_BINDING_ITEM& FindBinding(const std::vector<TARVO_BINDING_ITEM>& items, const std::string& adapter) {
  std::string known;
  for (const auto& it : items) {
    if (Utf16Name(it) == adapter) return it;
    known += (known.empty() ? "" : ", ") + Utf16Name(it);
  }
  throw ToolError(kExitNotFound, "the filter engine has no adapter named '" + adapter +
                                     "' (adapters: " + (known.empty() ? "none" : known) + ")");
}

}  // namespace

// ---- bindings ----

void CmdBindings(const GlobalOptions& g, Io& io) {
  ArgReader r("bindings", g.args);
  struct Change {
    std::string adapter;
    std::optional<bool> enable;
    std::string backend;
  };
  std::vector<Change> changes;
  while (!r.Done()) {
    if (r.Option("--set")) {
      Change c;
      c.adapter = r.Value();
      const std::string v = r.Value();
      if (v != "on" && v != "off") r.Fail("--set takes ADAPTER on|off, not '" + v + "'");
      c.enable = v == "on";
      changes.push_back(c);
    } else if (r.Option("--backend")) {
      Change c;
      c.adapter = r.Value();
      c.backend = r.Value();
      if (c.backend != "auto" && c.backend != "af_packet" && c.backend != "udp")
        r.Fail("--backend takes ADAPTER auto|af_packet|udp, not '" + c.backend + "'");
      changes.push_back(c);
    } else {
      r.Unexpected();
    }
  }
  // Changes first, so that what follows shows their effect.
  for (const auto& c : changes) {
    std::vector<TARVO_BINDING_ITEM> items = QueryBindings();
    TARVO_BINDING_ITEM item = FindBinding(items, c.adapter);
    if (c.enable) {
      item.enabled = *c.enable ? 1 : 0;
      uint32_t one = 1;
      if (TarvoSetupControlBindings(0, &item, &one) != TARVOSETUP_OK)
        throw ToolError(kExitFailure, "changing the binding of " + c.adapter + " failed");
    } else if (TarvoSetupSetBackend(c.adapter.c_str(), c.backend.c_str()) != TARVOSETUP_OK) {
      throw ToolError(kExitFailure, "setting the packet path of " + c.adapter + " failed");
    }
  }

  const std::vector<TARVO_BINDING_ITEM> items = QueryBindings();
  // Opening the transport layer starts the engine on the enabled adapters, as an
  // application would: the running path is the one this process gets.
  Session s(g);
  (void)s.AllInterfaces();
  Json j = Json::Object();
  Json& ja = j.Set("adapters", Json::Array());
  if (!g.json) io.out << "ADAPTER           ENABLED  CONFIGURED  RUNNING     CHECK\n";
  for (const auto& it : items) {
    const std::string name = Utf16Name(it);
    char configured[32] = "auto";
    TarvoSetupGetBackend(name.c_str(), configured, sizeof configured);
    const std::string running = TarvoSetupRunningBackend(name.c_str());
    char reason[512] = {};
    const bool ok = TarvoSetupCheckBackend(name.c_str(), configured, reason, sizeof reason) == 1;
    Json& jb = ja.Push(Json::Object());
    jb.Set("name", name);
    jb.Set("enabled", it.enabled != 0);
    jb.Set("configured", configured);
    jb.Set("running", running);
    jb.Set("check", ok);
    jb.Set("reason", reason);
    if (!g.json) {
      auto column = [](std::string text, size_t width) {
        if (text.size() < width) text.resize(width, ' ');
        return text + " ";
      };
      io.out << column(name, 17) << column(it.enabled ? "yes" : "no", 8) << column(configured, 11)
             << column(running.empty() ? "-" : running, 11) << (ok ? "ok" : reason) << "\n";
    }
  }
  if (g.json) io.out << j.Dump() << "\n";
}

// ---- events ----

void CmdEvents(const GlobalOptions& g, Io& io) {
  ArgReader r("events", g.args);
  uint64_t count = 0, timeoutMs = 0;
  while (!r.Done()) {
    if (r.Option("--count") || r.Option("-n")) {
      count = ParseNumber(r.Value(), "count");
    } else if (r.Option("--timeout")) {
      timeoutMs = ParseNumber(r.Value(), "time-out");
      if (timeoutMs == 0 || timeoutMs > 86400000) r.Fail("--timeout must be 1 to 86400000 ms");
    } else {
      r.Unexpected();
    }
  }
  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_EXCLUSIVE_CONTROL);
  struct Registration {
    int fd = -1;
    EVENT_HANDLE ev = nullptr;
    ~Registration() {
      if (ev) GCUnregisterEvent(ev, nullptr);
      if (fd >= 0) ::close(fd);
    }
  } reg;
  reg.fd = ::eventfd(0, EFD_CLOEXEC);
  if (reg.fd < 0) throw ToolError(kExitFailure, "cannot create an event descriptor");
  Check(GCRegisterEvent(dev->Handle(), EVENT_TYPE_DEVICE, reg.fd, &reg.ev), "registering for camera events");
  if (!g.json) io.err << "waiting for events from " << dev->Entry().name << " (Ctrl-C stops)\n";

  const auto start = std::chrono::steady_clock::now();
  uint64_t received = 0;
  Json j = Json::Object();
  j.Set("device", dev->Entry().name);
  Json& je = j.Set("events", Json::Array());
  while ((count == 0 || received < count) && !InterruptRequested()) {
    if (timeoutMs && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) break;
    pollfd p{reg.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) throw ToolError(kExitFailure, "waiting for events failed");
    while (count == 0 || received < count) {
      uint32_t queued = 0, size4 = sizeof queued;
      if (GCGetEventInfo(reg.ev, EVENT_INFO_NUM_IN_QUEUE, nullptr, &queued, &size4) != GC_ERR_SUCCESS || !queued)
        break;
      uint8_t record[EVENT_DEVICE_DATA_SIZE] = {};
      uint32_t size = sizeof record;
      const GC_ERROR result = GCGetEventData(reg.ev, record, &size);
      if (size != EVENT_DEVICE_DATA_SIZE) continue;
      ++received;
      uint16_t id = 0, channel = 0, block = 0;
      uint64_t timestamp = 0;
      uint8_t data[EVENT_DEVICE_DATA_SIZE] = {};
      uint32_t n2 = 2, n8 = 8, nd = sizeof data;
      GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_ID, nullptr, &id, &n2);
      n2 = 2;
      GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_CHANNEL, nullptr, &channel, &n2);
      n2 = 2;
      GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_BLOCK_ID, nullptr, &block, &n2);
      GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_TIMESTAMP, nullptr, &timestamp, &n8);
      if (GCGetEventDataInfo(reg.ev, record, size, EVENT_DATA_VALUE, nullptr, data, &nd) != GC_ERR_SUCCESS) nd = 0;
      std::string hex;
      for (uint32_t i = 0; i < nd && i < sizeof data; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", data[i]);
        hex += h;
      }
      if (g.json) {
        Json& e = je.Push(Json::Object());
        e.Set("id", static_cast<uint32_t>(id));
        e.Set("channel", static_cast<uint32_t>(channel));
        e.Set("block", static_cast<uint32_t>(block));
        e.Set("timestamp", timestamp);
        e.Set("data", hex);
        e.Set("result", result);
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
  if (count && received < count && !InterruptRequested())
    throw ToolError(kExitTimeout, "time-out: " + std::to_string(received) + " of " + std::to_string(count) +
                                      " events within " + std::to_string(timeoutMs) + " ms");
  if (g.json) {
    j.Set("received", received);
    io.out << j.Dump() << "\n";
  }
}

}  // namespace vexatool
