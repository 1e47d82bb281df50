// D-Bus side of the component layer: names, remote objects and their proxies for
// clients, and the local server that exports a class's objects.
#include "vexa/component/bus.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vexa/platform/store.h"

namespace vexa::component {
namespace {

// Clients reach a server's objects through RemoteObject proxies that share one connection, and the
// server side exports each object it creates under a path of its own. A client holds the class
// object's proxy; FactoryProxy::CreateInstance asks the server for a new object path, and
// MakeProxy builds the proxy for the requested interface, using FactoryProxy for IClassFactory and
// the registry for every other interface. The server counts references per client bus name in each
// Exported entry. Drop and DropSender mark entries in dead_, and Collect erases them only between
// calls handled by Run's loop. Run serves until nothing has been held for the idle period, Stop is
// signalled, or the bus fails.
constexpr const char* kPrefix = "org.vexa.Component.";
constexpr const char* kBusSetting = "VEXA_COMPONENT_BUS";
constexpr const char* kStoreKey = "Software\\Corvane\\Vexa\\Components";

struct ProxyRegistry {
  std::mutex lock;
  std::vector<std::pair<Guid, ProxyMaker>> makers;
};
// Created on first use, so RegisterProxy calls from static initialisers in other files work
// whatever the order of initialisation.
ProxyRegistry& Proxies() {
  static ProxyRegistry* r = new ProxyRegistry;  // outlives static destructors of callers
  return *r;
}

// The class object as a client sees it.
class FactoryProxy : public Proxy<IClassFactory> {
 public:
  using Proxy::Proxy;
  Result CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
    if (!out) return kPointer;
    *out = nullptr;
    if (outer) return kNoAggregation;
    std::string path;
    // Before replying, the server creates and exports the object and takes one reference on it for
    // this client. That reference passes to the proxy MakeProxy builds, or is given back below
    // when no proxy can be made for iid.
    Result r = Remote().Invoke([&](sdbus::IProxy& p) {
      Result created = kFail;
      sdbus::ObjectPath objectPath;
      p.callMethod("CreateInstance")
          .onInterface(kFactoryInterface)
          .withArguments(GuidText(iid))
          .storeResultsTo(created, objectPath);
      // On failure the server replies with the path "/", so path is used only after the result
      // check.
      path = objectPath;
      return created;
    });
    if (Failed(r)) return r;
    // The new object gets its own proxy on the same connection and bus name, so its calls are
    // serialised with the factory's.
    auto remote = std::make_shared<RemoteObject>(Remote().SharedConnection(), Remote().BusName(), path);
    r = MakeProxy(iid, remote, out);
    if (Failed(r)) remote->ReleaseRemote();
    return r;
  }
  Result LockServer(bool lock) override {
    return Remote().Invoke([&](sdbus::IProxy& p) {
      Result r = kFail;
      // The server records a lock as a reference of this caller's bus name on the class object,
      // which keeps Run from going idle.
      p.callMethod("LockServer").onInterface(kFactoryInterface).withArguments(lock).storeResultsTo(r);
      return r;
    });
  }
};

Result MakeFactoryProxy(std::shared_ptr<RemoteObject> remote, void** out) {
  // Allocation failure becomes kOutOfMemory instead of an exception; the callers of MakeProxy then
  // give back the remote reference the proxy would have taken over.
  auto* p = new (std::nothrow) FactoryProxy(std::move(remote));
  if (!p) return kOutOfMemory;
  *out = static_cast<IClassFactory*>(p);
  return kOk;
}

std::string Lower(std::string s) {
  // Lower-cases ASCII letters only and does not depend on the locale, so "SYSTEM" and "System"
  // both select the system bus.
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

// The name is the prefix, then "C", then the 32 upper-case hex digits that GuidHex takes from
// GuidText.
std::string BusNameOf(const Guid& clsid) { return std::string(kPrefix) + "C" + GuidHex(clsid); }
std::string InterfaceNameOf(const Guid& iid) { return std::string(kPrefix) + "I" + GuidHex(iid); }

BusKind SelectedBus() {
  std::string choice;
  // Any value of the environment variable, even an empty one, takes precedence over the store.
  if (const char* env = std::getenv(kBusSetting)) {
    choice = env;
  } else {
    platform::StoreKey key;
    if (platform::StoreOpenKey(platform::RootKey::CurrentUser, kStoreKey, platform::kKeyQueryValue, false, &key) ==
        platform::StoreStatus::Ok) {
      platform::StoreValue v;
      // Only a string value is used; another type, a missing value or a missing key leaves choice
      // empty, which gives the session bus.
      if (platform::StoreQueryValue(key, "Bus", &v) == platform::StoreStatus::Ok && v.type == platform::kRegSz)
        choice.assign(v.data.begin(), v.data.end());
      platform::StoreCloseKey(&key);
    }
  }
  while (!choice.empty() && choice.back() == '\0') choice.pop_back();
  // Stored strings may end in NUL bytes, which are stripped above, so "system\0" still matches.
  // Any other text gives the session bus.
  return Lower(choice) == "system" ? BusKind::System : BusKind::Session;
}

const char* BusKindName(BusKind bus) { return bus == BusKind::System ? "system" : "session"; }

Result ResultOfBusError(const sdbus::Error& e) {
  const std::string& n = e.getName();
  // No owner and no service file exists for the name, so the class's server is not installed.
  if (n == "org.freedesktop.DBus.Error.ServiceUnknown") return kClassNotRegistered;
  // Every error in the Spawn family means the bus failed to start the server from its service
  // file.
  if (n.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) return kServerExecFailure;
  if (n == "org.freedesktop.DBus.Error.UnknownMethod" || n == "org.freedesktop.DBus.Error.UnknownInterface" ||
      n == "org.freedesktop.DBus.Error.UnknownObject")
    return kNoInterface;
  // These errors mean the server stopped answering or left the bus.
  if (n == "org.freedesktop.DBus.Error.NoReply" || n == "org.freedesktop.DBus.Error.Disconnected" ||
      n == "org.freedesktop.DBus.Error.NameHasNoOwner" || n == "org.freedesktop.DBus.Error.Timeout" ||
      n == "org.freedesktop.DBus.Error.TimedOut")
    return kDisconnected;
  return kFail;
}

RemoteObject::RemoteObject(std::shared_ptr<Connection> connection, std::string busName, std::string path)
    : connection_(std::move(connection)), busName_(std::move(busName)), path_(std::move(path)) {
  // Creating the proxy uses the shared connection, so it takes the same lock as every call made
  // through Invoke.
  std::lock_guard hold(connection_->lock);
  proxy_ = sdbus::createProxy(*connection_->bus, busName_, path_);
}

Result RemoteObject::QueryInterface(const Guid& iid) {
  return Invoke([&](sdbus::IProxy& p) {
    Result r = kFail;
    p.callMethod("QueryInterface").onInterface(kUnknownInterface).withArguments(GuidText(iid)).storeResultsTo(r);
    return r;
  });
}

void RemoteObject::ReleaseRemote() {
  // A server that is gone has nothing left to release.
  Invoke([](sdbus::IProxy& p) {
    uint32_t left = 0;
    p.callMethod("Release").onInterface(kUnknownInterface).storeResultsTo(left);
    // Invoke turns any bus error into a result that is dropped here, and the count the server
    // returns is unused. Callers can't tell whether the release reached the server.
    return kOk;
  });
}

// A second registration for the same iid replaces its maker in place instead of adding a duplicate
// entry.
void RegisterProxy(const Guid& iid, ProxyMaker maker) {
  auto& r = Proxies();
  std::lock_guard hold(r.lock);
  for (auto& [known, m] : r.makers) {
    if (known == iid) {
      m = maker;
      return;
    }
  }
  r.makers.emplace_back(iid, maker);
}

Result MakeProxy(const Guid& iid, std::shared_ptr<RemoteObject> remote, void** out) {
  if (!out) return kPointer;
  *out = nullptr;
  ProxyMaker maker = nullptr;
  // IClassFactory is always served by FactoryProxy, whatever maker is registered for that iid.
  if (iid == kIidClassFactory) {
    maker = MakeFactoryProxy;
  } else {
    auto& r = Proxies();
    std::lock_guard hold(r.lock);
    for (const auto& [known, m] : r.makers)
      if (known == iid) maker = m;
  }
  if (!maker) return kNoInterface;  // no marshalling for it in this process
  return maker(std::move(remote), out);
}

// ---- server ----

struct LocalServer::Exported {
  std::string path;
  IUnknown* unknown = nullptr;                         // the server's own reference
  std::vector<std::pair<Guid, IUnknown*>> interfaces;  // a reference for each stub
  std::unique_ptr<sdbus::IObject> object;
  std::map<std::string, uint32_t> refs;  // references by client (unique bus name)
  bool permanent = false;                // the class object (answers IClassFactory)
  // The stub references are released before the server's own reference, so the object outlives
  // every interface pointer that was handed to a stub.
  ~Exported() {
    object.reset();  // no more calls reach the interfaces
    for (auto& [iid, p] : interfaces) p->Release();
    if (unknown) unknown->Release();
  }
  // IUnknown is always answered. IClassFactory is answered only by the permanent class object,
  // which has no stub entries. Any other iid is answered only if a stub was installed for it.
  bool Has(const Guid& iid) const {
    if (iid == kIidUnknown || (permanent && iid == kIidClassFactory)) return true;
    for (const auto& [known, p] : interfaces)
      if (known == iid) return true;
    return false;
  }
};

LocalServer::LocalServer(const Guid& clsid, IClassFactory* factory) : clsid_(clsid), factory_(factory) {
  factory_->AddRef();
  // Without a pipe both ends are -1; Stop then does nothing and Run polls the bus alone.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

LocalServer::~LocalServer() {
  // Exported entries are destroyed while the connection still exists, because their sdbus objects
  // were created on it. The factory reference is released last.
  exported_.clear();
  connection_.reset();
  factory_->Release();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void LocalServer::AddStub(const Guid& iid, StubInstaller installer) { stubs_.emplace_back(iid, installer); }

void LocalServer::Stop() {
  if (wake_[1] >= 0) {
    // The pipe is non-blocking, so a signal handler never blocks even when earlier bytes are
    // unread. Only the readability of the pipe matters, not the byte's value.
    char b = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
  }
}

// operator[] starts a new client at zero, so that client's first Take records 1.
void LocalServer::Take(Exported& e, const std::string& sender) { ++e.refs[sender]; }

void LocalServer::Drop(const std::string& path, const std::string& sender) {
  auto it = exported_.find(path);
  if (it == exported_.end()) return;
  Exported& e = *it->second;
  auto ref = e.refs.find(sender);
  if (ref == e.refs.end()) return;  // a client can give back only what it holds
  if (--ref->second == 0) e.refs.erase(ref);
  // Unexporting is deferred through dead_ because Drop runs inside a method handler of this very
  // object, whose sdbus object is still dispatching the call.
  if (e.refs.empty() && !e.permanent) dead_.insert(path);
}

void LocalServer::DropSender(const std::string& sender) {
  for (auto& [path, e] : exported_) {
    // erase returns how many entries it removed, so only objects this client actually held are
    // considered. The client's whole count goes at once, however many references it held.
    if (e->refs.erase(sender) && e->refs.empty() && !e->permanent) dead_.insert(path);
  }
}

void LocalServer::Collect() {
  for (const std::string& path : dead_) {
    auto it = exported_.find(path);
    // An object that was taken again before collection stays exported. dead_ is cleared whether or
    // not each path was found.
    if (it != exported_.end() && it->second->refs.empty()) exported_.erase(it);
  }
  dead_.clear();
}

// The class object counts too, so a LockServer lock or a held factory proxy keeps Run from ending.
bool LocalServer::Held() const {
  for (const auto& [path, e] : exported_)
    if (!e->refs.empty()) return true;
  return false;
}

// QueryInterface, AddRef and Release of an exported object: references are
// counted per client, so each can give back only its own.
void LocalServer::RegisterUnknown(Exported& e) {
  // The handlers capture raw. The Exported entry stays at one address while exported_ owns it
  // through a unique_ptr, and its D-Bus object, which owns the handlers, is destroyed first in
  // ~Exported.
  Exported* raw = &e;
  sdbus::IObject& o = *e.object;
  // The sender is the caller's unique bus name, read from the message being dispatched, so it is
  // valid only inside a handler.
  auto sender = [&o] { return o.getCurrentlyProcessedMessage()->getSender(); };
  o.registerMethod("QueryInterface")
      .onInterface(kUnknownInterface)
      .implementedAs([this, raw, sender](const std::string& iid) {
        auto g = ParseGuid(iid);
        if (!g) return kInvalidArgument;
        // A successful query takes a reference for the caller but returns no path; the client
        // makes its new proxy on the same object path.
        if (!raw->Has(*g)) return kNoInterface;
        Take(*raw, sender());
        return kOk;
      });
  o.registerMethod("AddRef").onInterface(kUnknownInterface).implementedAs([this, raw, sender]() {
    Take(*raw, sender());
    // The reply is this client's own count, not the object's total. For example, after a
    // QueryInterface and then an AddRef from the same client, the reply is 2.
    return raw->refs[sender()];
  });
  o.registerMethod("Release").onInterface(kUnknownInterface).implementedAs([this, raw, sender]() {
    const std::string who = sender();
    Drop(raw->path, who);
    // Drop has only marked the object, so raw is still valid here. The reply is what this client
    // still holds: 0 once its last reference is gone, or when it held none.
    auto it = raw->refs.find(who);
    return it == raw->refs.end() ? 0u : it->second;
  });
}

Result LocalServer::Export(IUnknown* object, std::string* path) {
  auto e = std::make_unique<Exported>();
  // Paths are numbered from nextId_ and are never reused while the server runs, so each object
  // keeps a path of its own.
  e->path = "/org/vexa/Component/Object" + std::to_string(nextId_++);
  e->unknown = object;
  Exported* raw = e.get();
  // finishRegistration publishes the methods once RegisterUnknown and every installer have added
  // theirs.
  raw->object = sdbus::createObject(*connection_, raw->path);
  sdbus::IObject& o = *raw->object;
  RegisterUnknown(*raw);
  for (const auto& [iid, installer] : stubs_) {
    void* p = nullptr;
    // A stub is skipped when the object does not implement its interface. Each reference taken
    // here is released in ~Exported.
    if (Failed(object->QueryInterface(iid, &p)) || !p) continue;
    raw->interfaces.emplace_back(iid, static_cast<IUnknown*>(p));
    installer(o, InterfaceNameOf(iid), static_cast<IUnknown*>(p));
  }
  o.finishRegistration();
  *path = raw->path;
  // The creator's reference from CreateInstance becomes the server's own reference, held in
  // unknown. No client holds a reference until the caller takes one.
  exported_[raw->path] = std::move(e);
  return kOk;
}

int LocalServer::Run(BusKind bus, std::chrono::milliseconds idle, std::string* error) {
  const std::string name = BusNameOf(clsid_);
  try {
    // Connecting with the name also requests that name; if the bus can't be reached or the name
    // can't be had, sdbus::Error ends Run with 1.
    connection_ =
        bus == BusKind::System ? sdbus::createSystemBusConnection(name) : sdbus::createSessionBusConnection(name);
    // The class object, exported for the server's whole life.
    auto f = std::make_unique<Exported>();
    f->path = kFactoryPath;
    f->permanent = true;
    Exported* raw = f.get();
    raw->object = sdbus::createObject(*connection_, raw->path);
    sdbus::IObject& o = *raw->object;
    auto sender = [&o] { return o.getCurrentlyProcessedMessage()->getSender(); };
    RegisterUnknown(*raw);
    o.registerMethod("CreateInstance")
        .onInterface(kFactoryInterface)
        .implementedAs([this, sender](const std::string& iid) {
          auto g = ParseGuid(iid);
          // The reply always carries an object path, so failures send the root path "/".
          if (!g) return std::make_tuple(kInvalidArgument, sdbus::ObjectPath("/"));
          void* p = nullptr;
          Result r = factory_->CreateInstance(nullptr, *g, &p);
          // A factory that reports success but returns no object is reported as kFail.
          if (Failed(r) || !p) return std::make_tuple(Failed(r) ? r : kFail, sdbus::ObjectPath("/"));
          std::string path;
          r = Export(static_cast<IUnknown*>(p), &path);
          if (Failed(r)) return std::make_tuple(r, sdbus::ObjectPath("/"));
          // Export stored the entry under path, so this lookup finds it. The creating client gets
          // the first reference, which its proxy takes over.
          Take(*exported_[path], sender());
          return std::make_tuple(kOk, sdbus::ObjectPath(path));
        });
    // A lock is a reference of the locking client on the class object, so a
    // client that leaves the bus gives its locks back too.
    o.registerMethod("LockServer").onInterface(kFactoryInterface).implementedAs([this, raw, sender](bool lock) {
      if (lock)
        Take(*raw, sender());
      else
        Drop(raw->path, sender());
      return kOk;
    });
    o.finishRegistration();
    exported_[raw->path] = std::move(f);
    connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [this](sdbus::Message& m) {
          std::string gone, oldOwner, newOwner;
          m >> gone >> oldOwner >> newOwner;
          // Changes of owner for well-known names are ignored. Only a unique name (starting with
          // ':') whose new owner is empty means that client left the bus, so a client that left
          // cannot keep objects or the server alive.
          if (!gone.empty() && gone[0] == ':' && newOwner.empty()) DropSender(gone);
        },
        sdbus::floating_slot);
  } catch (const sdbus::Error& e) {
    *error = std::string("cannot serve ") + name + " on the " + BusKindName(bus) + " bus: " + e.getMessage();
    return 1;
  }

  // Idle time counts from the start of Run, so even with nothing held the server serves for one
  // full idle period.
  auto idleSince = std::chrono::steady_clock::now();
  try {
    for (;;) {
      while (connection_->processPendingRequest()) Collect();
      // Collecting after each request and once more here unexports dead objects before Held
      // decides whether the server is idle.
      Collect();
      auto now = std::chrono::steady_clock::now();
      if (Held()) idleSince = now;
      // For example, with an idle period of 30000 ms and nothing held for 12000 ms, 18000 ms are
      // left to wait; at 30000 ms or more Run returns 0.
      auto left = idle - std::chrono::duration_cast<std::chrono::milliseconds>(now - idleSince);
      if (left <= std::chrono::milliseconds(0)) return 0;
      auto poll = connection_->getEventLoopPollData();
      int64_t waitMs = left.count();
      // The bus timeout is in microseconds and is rounded up to milliseconds, so 1500 µs becomes 2
      // ms and poll does not wake before the timeout expires.
      if (auto rel = poll.getRelativeTimeout()) waitMs = std::min<int64_t>(waitMs, (rel->count() + 999) / 1000);
      pollfd fds[2] = {{poll.fd, poll.events, 0}, {wake_[0], POLLIN, 0}};
      // Without a wake pipe only the bus descriptor is polled; a negative wait is clamped to 0.
      int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(waitMs, 0)));
      // EINTR, for instance from the signal whose handler calls Stop, only repeats the loop.
      if (n < 0 && errno != EINTR) {
        *error = std::string("poll: ") + std::strerror(errno);
        return 1;
      }
      // The wake byte is left unread because Run returns at once.
      if (n > 0 && wake_[0] >= 0 && (fds[1].revents & POLLIN)) return 0;
      if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
        *error = std::string("the ") + BusKindName(bus) + " bus went away";
        return 1;
      }
    }
  } catch (const sdbus::Error& e) {
    *error = std::string("the ") + BusKindName(bus) + " bus failed: " + e.getMessage();
    return 1;
  }
}

}  // namespace vexa::component
