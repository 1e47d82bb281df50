// Local servers over D-Bus. A class with id C is served under the well-known bus
// name BusNameOf(C); its class object lives at kFactoryPath, every object it hands
// out at a path of its own. Each object answers the D-Bus interface kUnknownInterface
// (QueryInterface, AddRef, Release) and, for each component interface I it
// implements, the D-Bus interface InterfaceNameOf(I). The bus starts the server
// from its service file on the first call.
//
// Interface code supplies the two halves of its marshalling: a proxy maker for
// clients (RegisterProxy) and a stub installer for servers (LocalServer::AddStub).
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vexa/component/component.h"

namespace vexa::component {

inline constexpr const char* kUnknownInterface = "org.vexa.Component.Unknown";
inline constexpr const char* kFactoryInterface = "org.vexa.Component.ClassFactory";
inline constexpr const char* kFactoryPath = "/org/vexa/Component/Factory";

std::string BusNameOf(const Guid& clsid);      // "org.vexa.Component.C<32 hex digits>"
std::string InterfaceNameOf(const Guid& iid);  // "org.vexa.Component.I<32 hex digits>"

enum class BusKind { Session, System };
// The bus chosen by VEXA_COMPONENT_BUS ("session" or "system"), else by the store
// value Software\Corvane\Vexa\Components\Bus, else the session bus.
BusKind SelectedBus();
const char* BusKindName(BusKind bus);

// The D-Bus result of a failed remote call, as a component result.
Result ResultOfBusError(const sdbus::Error& e);

// One object in a local server, seen from a client; holds one remote reference
// for each proxy made on it. Calls are serialised on the shared connection.
class RemoteObject {
 public:
  struct Connection {
    std::unique_ptr<sdbus::IConnection> bus;
    std::mutex lock;  // a bus connection serves one call at a time
  };
  RemoteObject(std::shared_ptr<Connection> connection, std::string busName, std::string path);

  // Runs `call` on the object's proxy under the connection lock; D-Bus errors
  // become results.
  template <class Call>
  Result Invoke(Call&& call) {
    std::lock_guard hold(connection_->lock);
    try {
      return call(*proxy_);
    } catch (const sdbus::Error& e) {
      return ResultOfBusError(e);
    }
  }
  // The remote QueryInterface: takes a remote reference on success.
  Result QueryInterface(const Guid& iid);
  void ReleaseRemote();
  const std::shared_ptr<Connection>& SharedConnection() const { return connection_; }
  const std::string& BusName() const { return busName_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::string busName_;
  std::string path_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

// Makes a proxy for `iid` on a remote object that already holds the reference
// the proxy takes over. Returns kNoInterface for unknown interfaces.
using ProxyMaker = Result (*)(std::shared_ptr<RemoteObject> remote, void** out);
void RegisterProxy(const Guid& iid, ProxyMaker maker);
Result MakeProxy(const Guid& iid, std::shared_ptr<RemoteObject> remote, void** out);

// Base of proxies: the local count of references; the last Release gives the
// remote reference back. QueryInterface for other interfaces asks the server.
template <class I>
class Proxy : public I {
 public:
  explicit Proxy(std::shared_ptr<RemoteObject> remote) : remote_(std::move(remote)) {}
  Result QueryInterface(const Guid& iid, void** out) override {
    if (!out) return kPointer;
    *out = nullptr;
    if (iid == kIidUnknown || iid == I::kIid) {
      AddRef();
      *out = static_cast<I*>(this);
      return kOk;
    }
    Result r = remote_->QueryInterface(iid);
    if (Failed(r)) return r;
    r = MakeProxy(iid, remote_, out);
    if (Failed(r)) remote_->ReleaseRemote();
    return r;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      remote_->ReleaseRemote();
      delete this;
    }
    return left;
  }

 protected:
  virtual ~Proxy() = default;
  RemoteObject& Remote() { return *remote_; }

 private:
  std::shared_ptr<RemoteObject> remote_;
  std::atomic<uint32_t> refs_{1};
};

// Registers the D-Bus methods of one component interface on an exported object;
// `iface` is the object's reference for that interface (the server keeps it).
using StubInstaller = void (*)(sdbus::IObject& object, const std::string& dbusInterface, IUnknown* iface);

// A server for one class. It owns the class's bus name and exports the class
// object; objects it creates are exported until every client releases them (or
// leaves the bus). Run returns once nothing has been held for `idle`.
class LocalServer {
 public:
  LocalServer(const Guid& clsid, IClassFactory* factory);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void AddStub(const Guid& iid, StubInstaller installer);
  // Connects to `bus`, takes the name and serves. Returns 0 after an idle period,
  // 1 with *error set when the bus or the name cannot be had or the bus goes away.
  int Run(BusKind bus, std::chrono::milliseconds idle, std::string* error);
  // Ends Run from a signal handler (writes one byte to a pipe).
  void Stop();

  // Exported objects and held references, for tests.
  size_t ExportedCount() const { return exported_.size(); }

 private:
  struct Exported;
  Result Export(IUnknown* object, std::string* path);
  void RegisterUnknown(Exported& e);
  void Take(Exported& e, const std::string& sender);
  void Drop(const std::string& path, const std::string& sender);
  void DropSender(const std::string& sender);
  void Collect();
  bool Held() const;

  Guid clsid_;
  IClassFactory* factory_;
  std::vector<std::pair<Guid, StubInstaller>> stubs_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::map<std::string, std::unique_ptr<Exported>> exported_;
  std::set<std::string> dead_;  // paths to unexport once the current call has ended
  uint64_t nextId_ = 1;
  int32_t locks_ = 0;
  int wake_[2] = {-1, -1};
};

}  // namespace vexa::component
