// Handle objects, the live registry, loading and resolving the library, and the
// central repository.
#include "CTL.h"

#include <algorithm>
#include <unordered_set>

#include "vexa/genicam/exceptions.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/module.h"

namespace GenICam::TL::System {
namespace {

// Guards the live set. The set is allocated once and never freed, so a CPort destroyed during
// static destruction can still erase itself.
std::mutex g_liveLock;
std::unordered_set<const CPort*>& LiveObjects() {
  static auto* set = new std::unordered_set<const CPort*>;
  return *set;
}

}  // namespace

// A handle is registered from the moment its CPort part is built until its CPort destructor runs.
CPort::CPort(CTL* module, void* port) : m_module(module), m_port(port) {
  std::lock_guard lk(g_liveLock);
  LiveObjects().insert(this);
}

CPort::~CPort() {
  std::lock_guard lk(g_liveLock);
  LiveObjects().erase(this);
}

// The handle is matched by address only and is never dereferenced, so a stale or foreign pointer
// simply yields null. The const_cast undoes the set's const element type.
CPort* CPort::Find(const void* handle) {
  if (!handle) return nullptr;
  std::lock_guard lk(g_liveLock);
  auto& live = LiveObjects();
  auto it = live.find(static_cast<const CPort*>(handle));
  return it == live.end() ? nullptr : const_cast<CPort*>(*it);
}

// The devices are destroyed before the library is unloaded. The loop walks a copy because each
// CDevice destructor calls RemoveDevice, which erases from m_devices.
CTL::~CTL() {
  // Devices still open when the transport layer goes would keep a dangling owner.
  for (CDevice* d : std::vector<CDevice*>(m_devices)) delete d;
  Unload();
}

// A null file name becomes "". When loading fails, m_module stays null and the exception leaves
// the object unloaded.
void CTL::Load(const char* fileName) {
  std::string error;
  m_module = vexa::platform::LoadLibrary(fileName ? fileName : "", &error);
  if (!m_module) {
    vexa::platform::OutputDebugString("VexaSystem: " + error + "\n");
    VEXA_GC_THROW(RuntimeException, "Unable to load TL");
  }
  // Only the library's own functions count: one of its dependencies may export the
  // same name with other arguments.
#define VEXASYSTEM_RESOLVE(name)                                                                           \
  m_fn.name = reinterpret_cast<vexa::legacy::P##name>(vexa::platform::GetOwnProcAddress(m_module, #name)); \
  if (!m_fn.name) {                                                                                        \
    Unload();                                                                                              \
    VEXA_GC_THROW(RuntimeException, "Unable to resolve " #name);                                           \
  }
  // Resolves the names in list order. The first missing one unloads the library, which also clears
  // the entries already resolved, and then throws.
  VEXA_LEGACY_FUNCTIONS(VEXASYSTEM_RESOLVE)
#undef VEXASYSTEM_RESOLVE
}

// Does nothing when no library is loaded. Resetting the table leaves no pointer into an unloaded
// library.
void CTL::Unload() {
  if (!m_module) return;
  vexa::platform::FreeLibrary(m_module);
  m_module = nullptr;
  m_fn = FunctionTable{};
}

// Removes only the first match and returns false when the device is absent, for example when it
// was already taken out.
bool CTL::RemoveDevice(CDevice* d) {
  auto it = std::find(m_devices.begin(), m_devices.end(), d);
  if (it == m_devices.end()) return false;
  m_devices.erase(it);
  return true;
}

CDevice::~CDevice() {
  // The device's streams are destroyed first, and then the device takes itself out of its
  // transport layer's list. While CTL's destructor is running, that list is the one it is no
  // longer iterating.
  for (CDataStream* s : std::vector<CDataStream*>(m_streams)) delete s;
  Module()->RemoveDevice(this);
}

bool CDevice::RemoveStream(CDataStream* s) {
  auto it = std::find(m_streams.begin(), m_streams.end(), s);
  if (it == m_streams.end()) return false;
  m_streams.erase(it);
  return true;
}

// One lock covers both maps, so Add and Remove change the file name and the model name of a
// transport layer together.
std::mutex CCentralRepository::s_lock;
std::map<const CTL*, std::string> CCentralRepository::s_fileNames;
std::map<const CTL*, std::string> CCentralRepository::s_modelNames;

// Adding an already known transport layer replaces both of its names.
void CCentralRepository::Add(const CTL* tl, std::string fileName, std::string modelName) {
  std::lock_guard lk(s_lock);
  s_fileNames[tl] = std::move(fileName);
  s_modelNames[tl] = std::move(modelName);
}

void CCentralRepository::Remove(const CTL* tl) {
  std::lock_guard lk(s_lock);
  s_fileNames.erase(tl);
  s_modelNames.erase(tl);
}

// An unknown transport layer yields an empty string, which a caller cannot tell apart from an
// empty stored name; ModelName behaves the same way.
std::string CCentralRepository::FileName(const CTL* tl) {
  std::lock_guard lk(s_lock);
  auto it = s_fileNames.find(tl);
  return it == s_fileNames.end() ? std::string() : it->second;
}

std::string CCentralRepository::ModelName(const CTL* tl) {
  std::lock_guard lk(s_lock);
  auto it = s_modelNames.find(tl);
  return it == s_modelNames.end() ? std::string() : it->second;
}

}  // namespace GenICam::TL::System
