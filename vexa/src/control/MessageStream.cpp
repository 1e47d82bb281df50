// Event-identifier table of a device.
#include "control/MessageStream.h"

#include <algorithm>
#include <cstring>

#include "control/Device.h"

using vexa::platform::CriticalSectionLock;

// A null device leaves the NIC, the register access and the IP at null, null and 0. The stream
// keeps these as plain pointers copied from the device and does not release them.
CMessageStream::CMessageStream(CDevice* device) {
  if (device) {
    m_nic = device->GetTheNIC();
    m_access = device->GetRegisterAccess();
    m_deviceIp = device->GetDeviceIP();
  }
}

// Each slot's event is reset under the lock, so a member call racing the destructor never sees a
// half-emptied table.
CMessageStream::~CMessageStream() {
  CriticalSectionLock lk(m_lock);
  for (auto& s : m_slots) s.event.reset();
  m_count = 0;
}

// This searches only the first m_count slots, linearly, and returns -1 when the id is absent.
// Every caller holds m_lock around it.
int CMessageStream::Find(uint16_t id) const {
  for (int i = 0; i < m_count; ++i)
    if (m_slots[i].id == id) return i;
  return -1;
}

int CMessageStream::InitEvent(uint16_t eventId) {
  CriticalSectionLock lk(m_lock);
  // An id that already has a slot is not added twice: it returns 1 and keeps its existing event
  // and data.
  if (Find(eventId) >= 0) return 1;
  if (m_count >= kMaxSlots) return 0;
  Slot& s = m_slots[m_count];
  s.id = eventId;
  s.event = std::make_unique<vexa::platform::Event>(true, false);
  std::memset(s.data, 0, sizeof s.data);
  ++m_count;
  return 1;
}

int CMessageStream::WaitForEvent(uint16_t eventId, uint32_t timeoutMs, uint64_t*, uint16_t*) {
  vexa::platform::Event* ev = nullptr;
  {
    CriticalSectionLock lk(m_lock);
    int i = Find(eventId);
    if (i < 0) return 0;
    ev = m_slots[i].event.get();
  }
  // Waiting outside the lock: closing the id meanwhile is the caller's race to avoid.
  if (!ev->Wait(timeoutMs)) return 0;
  // The event is reset after a successful wait, so the next wait blocks until another SignalEvent.
  ev->Reset();
  return 1;
}

int CMessageStream::SignalEvent(uint16_t eventId, const void* data, uint32_t length) {
  CriticalSectionLock lk(m_lock);
  int i = Find(eventId);
  if (i < 0) return 0;
  // The data area is cleared first, so a short payload leaves no bytes of the previous one. The
  // length is clipped, so 40 bytes store only the first 32. Null data just clears the area.
  std::memset(m_slots[i].data, 0, kSlotDataSize);
  if (data) std::memcpy(m_slots[i].data, data, std::min<uint32_t>(length, kSlotDataSize));
  m_slots[i].event->Set();
  return 1;
}

void CMessageStream::CloseEvent(uint16_t eventId) {
  CriticalSectionLock lk(m_lock);
  int i = Find(eventId);
  if (i < 0) return;
  // The last slot is moved into the hole, so slot indices change on close. With ids 3, 5, 7 in
  // slots 0 to 2, closing 3 leaves 7 in slot 0 and 5 in slot 1.
  --m_count;
  if (i != m_count) {
    m_slots[i].id = m_slots[m_count].id;
    m_slots[i].event = std::move(m_slots[m_count].event);
    std::memcpy(m_slots[i].data, m_slots[m_count].data, kSlotDataSize);
  }
  m_slots[m_count].event.reset();
  m_slots[m_count].id = 0;
}

vexa::platform::Event* CMessageStream::GetEvent(uint16_t eventId) {
  CriticalSectionLock lk(m_lock);
  int i = Find(eventId);
  return i < 0 ? nullptr : m_slots[i].event.get();
}

vexa::platform::Event* CMessageStream::GetEventHandle(int slot) {
  CriticalSectionLock lk(m_lock);
  // The bound is kMaxSlots, not m_count. Slots past the count hold a null event and id 0, from
  // construction or from CloseEvent, so those come back as nullptr or 0.
  return slot >= 0 && slot < kMaxSlots ? m_slots[slot].event.get() : nullptr;
}

uint16_t CMessageStream::GetEventId(int slot) {
  CriticalSectionLock lk(m_lock);
  return slot >= 0 && slot < kMaxSlots ? m_slots[slot].id : 0;
}

uint8_t* CMessageStream::GetEventInfo(int slot) {
  CriticalSectionLock lk(m_lock);
  // This returns a pointer into the table itself, not a copy: a later SignalEvent rewrites that
  // area, and a CloseEvent may move another id's data into it.
  return slot >= 0 && slot < m_count ? m_slots[slot].data : nullptr;
}

int CMessageStream::GetNumEvents() {
  CriticalSectionLock lk(m_lock);
  return m_count;
}

void CMessageStream::SetDeviceMAC(const uint8_t mac[6]) { std::memcpy(m_deviceMac, mac, 6); }
