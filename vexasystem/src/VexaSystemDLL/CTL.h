// The adapter's handle objects: every handle it hands out is one of these, and
// only objects in the live registry are accepted back.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/legacy_tl.h"

namespace GenICam::TL::System {

class CTL;

// Base of every handle object: its owning transport layer and the loaded library's
// handle for the same port.
class CPort {
 public:
  CPort(CTL* module, void* port);
  virtual ~CPort();
  CPort(const CPort&) = delete;
  CPort& operator=(const CPort&) = delete;

  CTL* Module() const { return m_module; }
  void* Port() const { return m_port; }
  void SetPort(void* port) { m_port = port; }

  // The live handle object of kind T behind `handle`, or nullptr for null, closed
  // or foreign handles and for objects of another kind.
  template <class T>
  static T* Live(const void* handle) {
    return dynamic_cast<T*>(Find(handle));
  }

 private:
  static CPort* Find(const void* handle);

  CTL* m_module;
  void* m_port;
};

// The functions resolved from the loaded library, named as it exports them.
struct FunctionTable {
#define VEXASYSTEM_MEMBER(name) vexa::legacy::P##name name = nullptr;
  VEXA_LEGACY_FUNCTIONS(VEXASYSTEM_MEMBER)
#undef VEXASYSTEM_MEMBER
};

class CDevice;
class CDataStream;

class CTL : public CPort {
 public:
  CTL() : CPort(this, nullptr) {}
  // Destroys the remaining devices and unloads the library if it is loaded.
  ~CTL() override;

  // Loads the library and resolves the functions in the loader's order; raises
  // RuntimeException "Unable to load TL" or "Unable to resolve NAME".
  void Load(const char* fileName);
  void Unload();

  const FunctionTable& Fn() const { return m_fn; }
  TL_HANDLE* LibraryHandleField() { return &m_libraryTL; }
  TL_HANDLE LibraryHandle() const { return m_libraryTL; }

  void AddDevice(CDevice* d) { m_devices.push_back(d); }
  // Takes the device out of the list; false when it is not there.
  bool RemoveDevice(CDevice* d);

 private:
  FunctionTable m_fn;
  TL_HANDLE m_libraryTL = nullptr;
  void* m_module = nullptr;
  std::vector<CDevice*> m_devices;
};

class CDevice : public CPort {
 public:
  CDevice(CTL* tl, DEV_HANDLE device, std::string deviceName, std::string interfaceName)
      : CPort(tl, device), m_deviceName(std::move(deviceName)), m_interfaceName(std::move(interfaceName)) {}
  // Destroys the remaining streams.
  ~CDevice() override;

  const std::string& DeviceName() const { return m_deviceName; }
  const std::string& InterfaceName() const { return m_interfaceName; }
  void AddStream(CDataStream* s) { m_streams.push_back(s); }
  bool RemoveStream(CDataStream* s);

 private:
  std::string m_deviceName;
  std::string m_interfaceName;
  std::vector<CDataStream*> m_streams;
};

class CDataStream : public CPort {
 public:
  CDataStream(CDevice* device, DS_HANDLE stream, uint32_t index)
      : CPort(device->Module(), stream), m_device(device), m_index(index) {}

  CDevice* Device() const { return m_device; }
  uint32_t Index() const { return m_index; }

 private:
  CDevice* m_device;
  uint32_t m_index;
};

// The library file and model name of every open transport layer.
class CCentralRepository {
 public:
  static void Add(const CTL* tl, std::string fileName, std::string modelName);
  static void Remove(const CTL* tl);
  static std::string FileName(const CTL* tl);
  static std::string ModelName(const CTL* tl);

 private:
  static std::mutex s_lock;
  static std::map<const CTL*, std::string> s_fileNames;
  static std::map<const CTL*, std::string> s_modelNames;
};

}  // namespace GenICam::TL::System
