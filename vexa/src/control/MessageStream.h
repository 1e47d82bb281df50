// A device's table of event identifiers, each with an event object that a waiter
// can block on.
#pragma once
#include <cstdint>
#include <memory>

#include "vexa/gentl.h"
#include "vexa/platform/sync.h"

class CDevice;
class CNICManager;
class CDeviceRegisterAccess;

class VEXA_API CMessageStream {
 public:
  static constexpr int kMaxSlots = 5;
  static constexpr int kSlotDataSize = 32;

  explicit CMessageStream(CDevice* device);
  ~CMessageStream();
  CMessageStream(const CMessageStream&) = delete;
  CMessageStream& operator=(const CMessageStream&) = delete;

  // 1 when the id has a slot (new or already present), 0 when the table is full.
  int InitEvent(uint16_t eventId);
  // 1 when the id's event was signalled within `timeoutMs` (and is then reset), else 0.
  int WaitForEvent(uint16_t eventId, uint32_t timeoutMs, uint64_t* value, uint16_t* value16);
  int PollForEvent(uint16_t eventId, uint64_t* value, uint16_t* value16) {
    return WaitForEvent(eventId, 0, value, value16);
  }
  void CloseEvent(uint16_t eventId);
  // Signals the id's event and stores up to 32 bytes of its data; 1 when the id has a slot.
  int SignalEvent(uint16_t eventId, const void* data, uint32_t length);
  vexa::platform::Event* GetEvent(uint16_t eventId);

  vexa::platform::Event* GetEventHandle(int slot);
  uint16_t GetEventId(int slot);
  uint8_t* GetEventInfo(int slot);
  int GetNumEvents();
  int GetThreadIsAlive() const { return 0; }
  vexa::platform::CriticalSection& GetCriticalSection() { return m_lock; }
  CNICManager* GetNICManager() const { return m_nic; }
  uint32_t GetDeviceIp() const { return m_deviceIp; }
  CDeviceRegisterAccess* GetDeviceRegisterAccess() const { return m_access; }
  uint16_t GetDevicePort() const { return m_devicePort; }
  void SetDevicePort(uint16_t port) { m_devicePort = port; }
  void SetDeviceMAC(const uint8_t mac[6]);

 private:
  struct Slot {
    uint16_t id = 0;
    std::unique_ptr<vexa::platform::Event> event;
    uint8_t data[kSlotDataSize] = {};
  };
  int Find(uint16_t id) const;

  Slot m_slots[kMaxSlots];
  int m_count = 0;
  vexa::platform::CriticalSection m_lock;
  CNICManager* m_nic = nullptr;
  CDeviceRegisterAccess* m_access = nullptr;
  uint32_t m_deviceIp = 0;
  uint16_t m_devicePort = 0;
  uint8_t m_deviceMac[6] = {};
};
