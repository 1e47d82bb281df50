// Turning adapters into devices: the system factory lists the adapters (buses)
// the library can use and builds an adapter manager and a device factory for one;
// a device factory discovers the cameras on its adapter, names them and opens one.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/gentl.h"

class CNICManager;
class CDevice;
class CDiscovery;

class VEXA_API CDeviceFactory {
 public:
  // The factory takes one reference on the manager and lets it go when destroyed.
  CDeviceFactory(CNICManager* nic, const std::string& busName);
  ~CDeviceFactory();
  CDeviceFactory(const CDeviceFactory&) = delete;
  CDeviceFactory& operator=(const CDeviceFactory&) = delete;

  // Number of cameras answering a fresh discovery.
  int GetNumDevices();
  // "manufacturer::model::MACXX:XX:XX:XX:XX:XX" for each answer, in answer order.
  std::vector<std::string> GetDeviceNames();
  // A new device for the answer whose MAC ends the name, or null.
  CDevice* Open(const std::string& name);
  int IsLinkUp();
  int IsLinkingInProgress();
  void ForceNicInit();
  unsigned long GetAllocatedMemory();
  void GetPicVersion(char*) {}

  const std::string& GetBusName() const { return m_busName; }
  CNICManager* GetNIC() const { return m_nic; }
  // Every later discovery of this factory also asks the address (network order) by
  // unicast: a camera that broadcasts do not reach is found that way. The cached
  // discovery of the adapter is dropped. False when kMaxUnicastTargets are held.
  bool AddUnicastTarget(uint32_t ip);
  // Discoveries run so far by all factories (diagnostics and tests).
  static uint32_t DiscoveryCount();
  // Drops every cached discovery.
  static void ClearDiscoveryCache();

  static constexpr uint32_t kCacheLifetimeMs = 3000;
  static constexpr uint16_t kDiscoveryPort = 4212;
  static constexpr size_t kMaxUnicastTargets = 64;

 private:
  void Discover();

  std::string m_busName;
  CNICManager* m_nic;
  std::shared_ptr<CDiscovery> m_discovery;
  std::mutex m_targetLock;
  std::vector<uint32_t> m_unicastTargets;
};

class VEXA_API CSystemFactory {
 public:
  // A kind of adapter the library can serve: how its names are listed and how a
  // manager for one of them is built.
  struct BusProvider {
    const char* kind;                                        // "filter", "dedicated NIC", ...
    std::function<void(std::vector<std::string>&)> list;     // fills the names
    std::function<CNICManager*(const std::string&)> create;  // a new manager, or null
  };
  // Providers are asked in registration order; the filter engine registers first.
  static void RegisterBusProvider(BusProvider provider);

  // Rebuilds the lists and returns the names: filter adapters, then the others.
  // A copy: the list is rebuilt by every call, from any thread.
  static std::vector<std::string> GetBusNames();
  // A new manager and factory for the name; null when the name is unknown or its
  // manager could not be built.
  static CDeviceFactory* Open(const std::string& busName);
  static unsigned long AddRef();
  static unsigned long Release();
  static unsigned long RefCount();

 private:
  static void DestroyAll();
};
