// The transport-layer controller: the library's own register space (eight 32-bit
// settings that the other parts of the library read while they work), kept in the
// settings store, and the name of the transport layer's description file.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "base/HandleBase.h"
#include "vexa/gentl.h"

struct TLCRegister {
  uint32_t width = 4;
  uint8_t readable = 0;
  uint8_t writable = 0;
  // Worker threads read the cells while the application writes them: atomics keep
  // those plain 32-bit accesses well defined.
  std::unique_ptr<std::atomic<uint32_t>> value;
  const char* name = nullptr;  // also the name of the persisted value
  bool persisted = false;
};

class VEXA_API CTLC : public CHandleBase {
 public:
  CTLC();
  CTLC(const CTLC& other);
  CTLC& operator=(const CTLC& other);
  ~CTLC() override;

  // Reference count of the one controller of the process.
  static uint32_t m_Ref;

  uint32_t Release();
  static void RA_ResetStats() {}

  void InitializeInternalRegisters();
  uint32_t GetRegVal(uint32_t address) const;
  void SetRegVal(uint32_t address, uint32_t value);
  // The value cell itself, for code that saves and restores a register around an operation.
  std::atomic<uint32_t>* RegCell(uint32_t address);

  GC_ERROR ReadData(void* buffer, const uint32_t* address, const uint32_t* size) const;
  GC_ERROR WriteData(const void* buffer, const uint32_t* address, const uint32_t* size);
  GC_ERROR GetTLXML(char* buffer, uint32_t* size) const;

  // Interfaces and devices, through the system and device factories.
  static class CSystemFactory* GetSystemFactory();
  static unsigned long ReleaseSystemFactory();
  GC_ERROR GetNumInterfaces(uint32_t* count);
  GC_ERROR GetInterfaceName(uint32_t index, char* buffer, uint32_t size);
  GC_ERROR GetNumDevices(const char* interfaceName, uint32_t* count);
  GC_ERROR GetDeviceName(const char* interfaceName, uint32_t index, char* buffer, uint32_t size);
  GC_ERROR OpenDevice(const char* interfaceName, const char* deviceName, class CDevice** device);

  static constexpr const char* kDescriptionUrl = "file:TLCGigE_Kesmo_v1.xml";
  static constexpr const char* kRegistryKey = "Software\\Corvane\\Vexa\\Parameters";

  // Saves the registers once (closing the transport layer); the destructor does it otherwise.
  void Shutdown();

 private:
  void SaveRegisters() const;
  bool PersistRegister(const TLCRegister& reg) const;
  static bool IsFloatRegister(uint32_t address);

  std::map<uint32_t, TLCRegister> m_regs;
  std::atomic<bool> m_shutDown{false};
};

// The controller of the process, created on first use; each call adds a reference.
VEXA_API CTLC* GetTLC();
// Drops one reference; returns the new count (0 when the controller is gone or there was none).
VEXA_API uint32_t ReleaseTLC();
// The current controller without taking a reference (nullptr when there is none);
// only for comparing handles with it.
VEXA_API CTLC* CurrentTLC();
// The current controller, kept alive for as long as the caller holds it (null when there is none).
VEXA_API std::shared_ptr<CTLC> ControllerRef();
// Destroys the controller at once, whatever its count (closing the transport layer).
void DestroyTLC();
