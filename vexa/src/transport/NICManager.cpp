// Adapter-manager base: reference counting, registrations, the ARP table and
// responder, frame building and parsing, and the sockets over raw frames.
#include "transport/NICManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "control/CommSettings.h"
#include "vexa/common/byteorder.h"
#include "vexa/platform/clock.h"

namespace vc = vexa::common;

namespace {
// The IPv4 identification counter of every frame the library builds.
std::atomic<uint16_t> g_ipIdentification{0x1122};
}  // namespace

// Builds the time from the system clock: gmtime_r splits the whole seconds in UTC, the year is
// stored as tm_year + 1900 and the month as tm_mon + 1 because tm counts from 1900 and from 0, and
// the milliseconds come from the clock's count since the epoch modulo 1000.
SYSTEMTIME GetSystemTimeUtc() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  SYSTEMTIME st{};
  st.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.wDay = static_cast<uint16_t>(tm.tm_mday);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  st.wSecond = static_cast<uint16_t>(tm.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  return st;
}

CNICManager::CNICManager() = default;

CNICManager::~CNICManager() = default;

unsigned long CNICManager::AddRef() { return ++m_ref; }

// Decrements with a compare-exchange loop, so a count already at 0 is never taken below it and 0
// is returned. Example: at 2 the count becomes 1 and 1 is returned; at 1 the object deletes itself
// and 0 is returned, so the caller must not touch it afterwards.
unsigned long CNICManager::Release() {
  unsigned long current = m_ref.load();
  do {
    if (current == 0) return 0;
  } while (!m_ref.compare_exchange_weak(current, current - 1));
  if (current == 1) {
    delete this;
    return 0;
  }
  return current - 1;
}

// ---- Operations with a fixed base behaviour ----

uint8_t CNICManager::OpenDiscoverySS(uint16_t port) { return OpenSS(port, false); }
// Derived from the host address and mask held by this base; a manager with a fixed address
// overrides it.
uint32_t CNICManager::IPBroadcastAddress() { return vc::IPBroadcastAddress(m_hostIP, m_subnetMask); }
int CNICManager::IsLinkUp() { return m_linkUp.load(); }
void CNICManager::ForceNicInit() {}
int CNICManager::StillEstablishingLinkTime(const SYSTEMTIME&) { return 0; }
int CNICManager::GetIPAddress() { return 1; }
void CNICManager::changeIp() {}

// ---- Acquisition: the engines of the streams ----

std::unique_ptr<vexa::IStreamEngine> CNICManager::CreateStreamEngine(CImageStream*) {
  return vexa::MakeRefusingStreamEngine("CNICManager");
}

// Creates the manager's own engine on first use through the virtual CreateStreamEngine with a null
// stream. If an override returns null, a refusing engine takes its place, so the returned
// reference is always bound.
vexa::IStreamEngine& CNICManager::OwnEngine() {
  std::lock_guard lk(m_engineLock);
  if (!m_ownEngine) m_ownEngine = CreateStreamEngine(nullptr);
  if (!m_ownEngine) m_ownEngine = vexa::MakeRefusingStreamEngine("CNICManager");
  return *m_ownEngine;
}

int CNICManager::AnnounceBuffer(void* b, unsigned long s, void* u, uintptr_t* h) {
  return OwnEngine().AnnounceBuffer(b, s, u, h);
}
int CNICManager::RevokeBuffer(uintptr_t h, void** b, void** u) { return OwnEngine().RevokeBuffer(h, b, u); }
int CNICManager::AllocAndAnnounceBuffer(unsigned long s, void* u, void** b, uintptr_t* h) {
  return OwnEngine().AllocAndAnnounceBuffer(s, u, b, h);
}
int CNICManager::QueueBuffer(uintptr_t h) { return OwnEngine().QueueBuffer(h); }
int CNICManager::FlushQueue(_OldGenTL::ACQ_QUEUE_TYPE t) { return OwnEngine().FlushQueue(t); }
int CNICManager::GetStatus(_OldGenTL::ACQ_STATUS_CMD c, void* d, unsigned long* s) {
  return OwnEngine().GetStatus(c, d, s);
}
int CNICManager::GetBufferInfo(uintptr_t h, _OldGenTL::BUF_INFO* i, unsigned long s) {
  return OwnEngine().GetBufferInfo(h, i, s);
}
int CNICManager::StartAcquisition(CImageStream* st, _OldGenTL::ACQ_START_FLAGS f, uint64_t n) {
  return OwnEngine().StartAcquisition(st, f, n);
}
int CNICManager::StopAcquisition(_OldGenTL::ACQ_STOP_FLAGS f) { return OwnEngine().StopAcquisition(f); }
int CNICManager::WaitForBuffer(unsigned t, _OldGenTL::ACQ_WAIT_FLAGS f, _OldGenTL::ACQ_INFO* i, void** b) {
  return OwnEngine().WaitForBuffer(t, f, i, b);
}

// A null engine is ignored, so IsGrabbing and ReadStreamStats never dereference a null entry. The
// same engine attached twice gets two entries, and one DetachStreamEngine call removes both.
void CNICManager::AttachStreamEngine(vexa::IStreamEngine* engine, uint16_t hostPort) {
  if (!engine) return;
  std::lock_guard lk(m_engineLock);
  m_streamEngines.push_back({engine, hostPort});
}

void CNICManager::DetachStreamEngine(vexa::IStreamEngine* engine) {
  std::lock_guard lk(m_engineLock);
  std::erase_if(m_streamEngines, [&](const AttachedEngine& e) { return e.engine == engine; });
}

// The flag set through SetGrabbing is checked first without m_engineLock. The engines are asked
// only under the lock, so a stream cannot detach and destroy its engine during the loop.
int CNICManager::IsGrabbing() {
  if (m_grabbing.load()) return 1;
  std::lock_guard lk(m_engineLock);
  if (m_ownEngine && m_ownEngine->IsAcquiring()) return 1;
  for (const auto& e : m_streamEngines)
    if (e.engine->IsAcquiring()) return 1;
  return 0;
}

// With hostPort 0, the first attached engine whose ReadStats succeeds answers, then the manager's
// own engine. A nonzero port is matched only against attached engines, never against the manager's
// own engine.
int CNICManager::ReadStreamStats(uint16_t hostPort, void* stats) {
  if (!stats) return 0;
  std::lock_guard lk(m_engineLock);
  for (const auto& e : m_streamEngines)
    if ((hostPort == 0 || e.hostPort == hostPort) && e.engine->ReadStats(stats)) return 1;
  if (hostPort == 0 && m_ownEngine && m_ownEngine->ReadStats(stats)) return 1;
  return 0;
}

// ---- Registrations ----

namespace {
// The registration tables: an entry whose handle (callback or semaphore) is null is
// free; `count` entries are in use.
template <class Entry, class Handle>
int AddEntry(Entry* table, int& count, Handle Entry::*handle, const Entry& entry) {
  // Reuses the first free slot below count before growing the table, so removed entries are filled
  // again. It returns 0 only when no slot is free and count has reached kRegistrations (512).
  Entry* slot = nullptr;
  for (int i = 0; i < count && !slot; ++i)
    if (table[i].*handle == nullptr) slot = &table[i];
  if (!slot) {
    if (count >= CNICManager::kRegistrations) return 0;
    slot = &table[count++];
  }
  *slot = entry;
  return 1;
}

template <class Entry, class Handle>
void RemoveEntries(Entry* table, int& count, Handle Entry::*handle, int key, uint16_t port) {
  // Clears every entry with this key and port, then drops free entries from the end. Example:
  // count 5 with entries 3 and 4 cleared leaves count 3, while a cleared entry 1 stays as a free
  // slot inside the table.
  for (int i = 0; i < count; ++i)
    if (table[i].key == key && table[i].port == port) table[i] = Entry{};
  while (count > 0 && table[count - 1].*handle == nullptr) --count;
}
}  // namespace

int CNICManager::RegisterCallback(NIC_CALLBACK callback, void* context, int key, uint16_t port) {
  std::lock_guard lk(m_registrationLock);
  return AddEntry(m_callbacks, m_callbackCount, &CallbackEntry::callback, CallbackEntry{callback, context, key, port});
}

int CNICManager::RegisterSemaphore(vexa::platform::Semaphore* semaphore, int key, uint16_t port) {
  std::lock_guard lk(m_registrationLock);
  return AddEntry(m_semaphores, m_semaphoreCount, &SemaphoreEntry::semaphore, SemaphoreEntry{semaphore, key, port});
}

void CNICManager::UnregisterCallback(int key, uint16_t port) {
  std::lock_guard lk(m_registrationLock);
  RemoveEntries(m_callbacks, m_callbackCount, &CallbackEntry::callback, key, port);
}

void CNICManager::UnregisterSemaphore(int key, uint16_t port) {
  std::lock_guard lk(m_registrationLock);
  RemoveEntries(m_semaphores, m_semaphoreCount, &SemaphoreEntry::semaphore, key, port);
}

// ---- ARP table ----
// Entries are kept oldest first. A station is known by its IP: learning a new MAC
// for a known IP replaces the old one, and a full table forgets its oldest entry,
// so the newest addresses are always found.

void CNICManager::AddARPTableEntry(uint32_t ip, const MacAddr& mac) {
  // Example: a known IP at index 5 with a new MAC moves entries 6 onward down by one and appends
  // the pair, so it becomes the newest. An unknown IP with 64 entries drops index 0, the oldest. A
  // known IP with the same MAC changes nothing, not even its age.
  vexa::platform::CriticalSectionLock lk(m_lock);
  int at = -1;
  for (int i = 0; i < m_arpCount; ++i) {
    if (m_arp[i].ip == ip) {
      if (m_arp[i].mac == mac) return;
      at = i;
      break;
    }
  }
  if (at < 0 && m_arpCount == kArpEntries) at = 0;
  if (at >= 0) {
    std::move(m_arp + at + 1, m_arp + m_arpCount, m_arp + at);
    --m_arpCount;
  }
  m_arp[m_arpCount++] = ArpEntry{ip, mac};
}

CNICManager::MacAddr* CNICManager::ArpLookForIP(uint32_t ip) {
  // Handed out by copy: the table may change while the caller still uses the MAC.
  thread_local MacAddr found;
  vexa::platform::CriticalSectionLock lk(m_lock);
  for (int i = 0; i < m_arpCount; ++i) {
    if (m_arp[i].ip == ip) {
      found = m_arp[i].mac;
      return &found;
    }
  }
  return nullptr;
}

int CNICManager::ArpEntryCount() {
  vexa::platform::CriticalSectionLock lk(m_lock);
  return m_arpCount;
}

bool CNICManager::ArpEntryAt(int index, uint32_t* ip, MacAddr* mac) {
  vexa::platform::CriticalSectionLock lk(m_lock);
  if (index < 0 || index >= m_arpCount) return false;
  if (ip) *ip = m_arp[index].ip;
  if (mac) *mac = m_arp[index].mac;
  return true;
}

// ---- Frames ----

uint16_t CNICManager::TakeIpIdentification() { return g_ipIdentification.fetch_add(1); }

// The length parameter is a uint8_t, so at most 255 bytes are summed, which covers an IPv4 header.
uint16_t CNICManager::IPCheckSum(const uint8_t* data, uint8_t length) { return vc::InternetChecksum(data, length); }

void CNICManager::BuildTXMACIPHeader(uint8_t* frame, const MacAddr& dst, uint32_t dstIp, uint8_t protocol,
                                     uint16_t payloadLength) {
  // Everything this library sends is UDP, whose header counts in the IP total length.
  size_t ipPayload = payloadLength + (protocol == vc::IP_PROTOCOL_UDP ? vc::UDP_HEADER_SIZE : 0);
  // The buffer size passed is 34 bytes: the 14-byte Ethernet header and the 20-byte IPv4 header.
  vc::BuildEthIpv4Header(frame, vc::ETH_HEADER_SIZE + vc::IPV4_HEADER_SIZE, dst, m_hostMac, m_hostIP, dstIp, protocol,
                         ipPayload, TakeIpIdentification());
}

size_t CNICManager::BuildUdpDatagram(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                                     const MacAddr& mac, uint8_t* out, size_t capacity) {
  // A socket number that is not open yields source port 0; the frame is still built.
  uint16_t srcPort = GetSocketPort(socket);
  size_t frameLength = vc::UDP_FRAME_HEADER_SIZE + length;
  // Rejects a buffer smaller than the padded frame, and a frame whose length cannot be stored in
  // 16 bits.
  if (capacity < vc::PaddedFrameLength(frameLength) || frameLength > 0xFFFF) return 0;
  BuildTXMACIPHeader(out, mac, ip, vc::IP_PROTOCOL_UDP, length);
  uint8_t* udp = out + vc::ETH_HEADER_SIZE + vc::IPV4_HEADER_SIZE;
  // Both ports are already in network order, so they are stored unswapped, while the UDP length is
  // swapped to big-endian. Example: a 10-byte payload gives a UDP length of 18. A checksum of 0
  // means no UDP checksum in IPv4.
  vc::StoreRaw16(udp, srcPort);
  vc::StoreRaw16(udp + 2, port);
  vc::StoreBE16(udp + 4, static_cast<uint16_t>(length + vc::UDP_HEADER_SIZE));
  vc::StoreBE16(udp + 6, 0);
  if (length) std::memcpy(out + vc::UDP_FRAME_HEADER_SIZE, data, length);
  // Pads with zeros up to the length PaddedFrameLength gives, but returns the unpadded length so
  // that callers can tell the datagram size apart from the size on the wire.
  std::memset(out + frameLength, 0, vc::PaddedFrameLength(frameLength) - frameLength);
  return frameLength;
}

uint16_t CNICManager::SendSSMEM(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                                const MacAddr* mac, uint8_t* buffer, size_t capacity) {
  if (!mac || !buffer) return 0;
  return static_cast<uint16_t>(BuildUdpDatagram(socket, data, length, ip, port, *mac, buffer, capacity));
}

void CNICManager::ARPAck(uint8_t* frame, uint16_t length) {
  vc::ArpView arp;
  // A frame that does not parse as ARP is ignored silently.
  if (vc::ParseArpFrame(frame, length, &arp) != vc::ParseStatus::kOk) return;
  // Only requests are answered: answering replies would make two such stacks echo each other forever.
  if (arp.operation != vc::ARP_OP_REQUEST || arp.target_ip != m_hostIP) return;
  // The reply is 42 bytes followed by padding; a short request frame is answered from a copy.
  uint8_t reply[64] = {};
  vc::BuildArpFrame(reply, sizeof reply, vc::ARP_OP_REPLY, arp.eth_src, m_hostMac, m_hostIP, arp.eth_src,
                    arp.sender_ip);
  // A received frame of at least 56 bytes is overwritten with the reply and sent. A shorter one is
  // left untouched and the zero-padded local copy is sent instead. Both paths send 56 bytes.
  if (length >= 56) {
    std::memcpy(frame, reply, sizeof(vc::ARP_FRAME));
    SendRawPacket(frame, 56);
  } else {
    SendRawPacket(reply, 56);
  }
}

int CNICManager::ParseMACLayer(uint8_t* frame, uint16_t length) {
  // m_lock is held for the whole frame, including ARPAck's send and the table update; m_tableLock
  // is taken inside it, following the documented lock order.
  vexa::platform::CriticalSectionLock lk(m_lock);
  vc::EthernetView eth;
  if (vc::ParseEthernet(frame, length, &eth) != vc::ParseStatus::kOk) return 0;
  if (eth.ether_type == vc::ETHERTYPE_ARP) {
    vc::ArpView arp;
    if (vc::ParseArpFrame(frame, length, &arp) != vc::ParseStatus::kOk) return 0;
    // A reply that gives the host's own IP as its sender means another station uses that address.
    // Only changeIp is called: the sender is not learned and nothing is answered.
    if (arp.operation == vc::ARP_OP_REPLY && arp.sender_ip == m_hostIP) {
      changeIp();
      return 0;
    }
    ARPAck(frame, length);
    AddARPTableEntry(arp.sender_ip, arp.eth_src);
    return 0;
  }
  if (eth.ether_type != vc::ETHERTYPE_IPV4) return 0;
  vc::Ipv4View ip;
  if (vc::ParseIpv4(eth.payload, eth.payload_len, &ip) != vc::ParseStatus::kOk) return 0;
  // Every IPv4 frame teaches the source MAC of its source IP, including frames that are not UDP or
  // that no socket takes.
  AddARPTableEntry(ip.src_ip, eth.src);
  // Sockets read the UDP header at its place behind a 20-byte IP header.
  vc::UdpFrameView udp;
  if (ip.protocol != vc::IP_PROTOCOL_UDP || ip.header_len != vc::IPV4_HEADER_SIZE) return 0;
  if (vc::ParseUdpFrame(frame, length, &udp) != vc::ParseStatus::kOk || udp.dst_port == 0) return 0;
  std::shared_ptr<RawQueue> queue;
  SocketEntry* entry = nullptr;
  {
    std::lock_guard tl(m_tableLock);
    for (auto& s : m_sockets) {
      if (s.port == udp.dst_port && s.queue) {
        entry = &s;
        queue = s.queue;
        break;
      }
    }
  }
  if (!queue) return 0;
  // Only the Ethernet header plus the IP total length is copied, so Ethernet padding does not
  // reach the socket. Each frame releases the semaphore once, so its count follows the number of
  // queued frames.
  queue->frames.emplace_back(frame, frame + vc::ETH_HEADER_SIZE + ip.total_length);
  entry->dataPending = 1;
  queue->packets.Release();
  return 1;
}

// ---- Sockets over raw frames ----

uint16_t CNICManager::GetSocketPort(uint8_t socket) {
  if (socket >= kMaxSockets) return 0;
  std::lock_guard tl(m_tableLock);
  return m_sockets[socket].port;
}

// Takes the first entry that is free or already holds this port; its index is the socket number.
// Every open gets a new queue, so frames queued for the earlier holder are discarded.
uint8_t CNICManager::OpenSS(uint16_t port, bool blocking) {
  vexa::platform::CriticalSectionLock lk(m_lock);
  std::lock_guard tl(m_tableLock);
  for (int i = 0; i < kMaxSockets; ++i) {
    SocketEntry& s = m_sockets[i];
    if (s.port != 0 && s.port != port) continue;
    if (s.queue) {  // taken over: a reader of the old socket wakes and finds nothing
      s.queue->closed = true;
      s.queue->packets.Release();
    }
    s.port = port;
    s.dataPending = 0;
    s.blocking = blocking;
    s.queue = std::make_shared<RawQueue>();
    return static_cast<uint8_t>(i);
  }
  return kNoSocket;
}

// Resetting the shared pointer only drops the table's reference. A reader already waiting keeps
// the queue alive, wakes on the release and sees it closed.
void CNICManager::CloseSS(uint8_t socket) {
  if (socket >= kMaxSockets) return;
  vexa::platform::CriticalSectionLock lk(m_lock);
  std::lock_guard tl(m_tableLock);
  SocketEntry& s = m_sockets[socket];
  if (s.port == 0) return;
  s.port = 0;
  s.dataPending = 0;
  if (s.queue) {
    s.queue->closed = true;
    s.queue->packets.Release();  // wakes a reader waiting without time-out
    s.queue.reset();
  }
}

int16_t CNICManager::SendSS(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                            const MacAddr* mac) {
  if (!mac) return 0;
  // The buffer is sized to the padded frame, so BuildUdpDatagram refuses only a frame longer than
  // 0xFFFF; such a frame is not sent. The result is 0 in every case.
  std::vector<uint8_t> frame(vc::PaddedFrameLength(vc::UDP_FRAME_HEADER_SIZE + length));
  size_t n = BuildUdpDatagram(socket, data, length, ip, port, *mac, frame.data(), frame.size());
  if (n) SendRawPacket(frame.data(), static_cast<uint16_t>(vc::PaddedFrameLength(n)));
  return 0;
}

int CNICManager::IsDataAvailable(uint8_t socket) { return IsDataAvailableWithin(socket, vexa::CommTimeoutMs()); }

// The count taken by Wait is given back at once, so checking does not take a datagram away from
// the next receive. A closed queue answers 0 even though its wake-up count remains.
int CNICManager::IsDataAvailableWithin(uint8_t socket, uint32_t timeoutMs) {
  std::shared_ptr<RawQueue> queue;
  if (socket < kMaxSockets) {
    std::lock_guard tl(m_tableLock);
    queue = m_sockets[socket].queue;
  }
  if (!queue) return 0;
  if (!queue->packets.Wait(timeoutMs)) return 0;
  queue->packets.Release();
  return queue->closed ? 0 : 1;
}

uint16_t CNICManager::RecvRaw(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port, MacAddr* mac,
                              bool withTimeout) {
  std::shared_ptr<RawQueue> queue;
  bool blocking = false;
  if (socket < kMaxSockets) {
    std::lock_guard tl(m_tableLock);
    queue = m_sockets[socket].queue;
    blocking = m_sockets[socket].blocking;
  }
  if (!queue || !length) return 0;
  // RecvSSMessage, or any socket opened as blocking, waits without a time-out. RecvSS on a
  // non-blocking socket waits for the communication time-out.
  uint32_t wait = (!withTimeout || blocking) ? vexa::platform::kInfinite : vexa::CommTimeoutMs();
  if (!queue->packets.Wait(wait)) return 0;
  vexa::platform::CriticalSectionLock lk(m_lock);
  // An empty queue after a successful wait means a close or a takeover woke the reader, and 0 is
  // returned.
  if (queue->frames.empty()) return 0;
  std::vector<uint8_t> frame = std::move(queue->frames.front());
  queue->frames.pop_front();
  {
    std::lock_guard tl(m_tableLock);
    SocketEntry& s = m_sockets[socket];
    // dataPending is updated only while the socket still holds this queue, so a socket reopened
    // during the wait keeps the flag its new queue set.
    if (s.queue == queue) s.dataPending = queue->frames.empty() ? 0 : 1;
  }
  // Queued frames passed the parser, so the UDP length fits inside the frame.
  vc::UdpFrameView udp;
  if (vc::ParseUdpFrame(frame.data(), frame.size(), &udp) != vc::ParseStatus::kOk) return 0;
  // Copies at most the buffer size given in *length and discards the rest of the datagram.
  // Example: a 100-byte buffer and a 300-byte payload deliver 100 bytes, and *length becomes 100.
  uint16_t n = static_cast<uint16_t>(std::min<size_t>(*length, udp.payload_len));
  if (n) std::memcpy(data, udp.payload, n);
  *length = n;
  if (mac) *mac = udp.src_mac;
  if (ip) *ip = udp.ip.src_ip;
  if (port) *port = udp.src_port;
  return n;
}

uint16_t CNICManager::RecvSS(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port, MacAddr* mac) {
  return RecvRaw(socket, data, length, ip, port, mac, true);
}

uint16_t CNICManager::RecvSSMessage(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port,
                                    MacAddr* mac) {
  return RecvRaw(socket, data, length, ip, port, mac, false);
}

// ---- Misc ----

void CNICManager::InitTrayIcon(const char* name, int) {
  char text[512];
  std::snprintf(text, sizeof text, "%s\nIP address:%x", name ? name : "", vc::NetToHost32(m_hostIP));
  m_trayText = text;
}

void CNICManager::waitExactTime(int a, long b) {
  // Example: a = 2500, b = 3 sleeps 2 ms, then spins for 2499 * 3 = 7497 counts. The sleep and the
  // spin both take place, so the total wait is longer than the spin alone. A value of 1000 or less
  // does not sleep.
  if (a > 1000) vexa::platform::Sleep(static_cast<uint32_t>(a / 1000));
  int64_t start = vexa::platform::QueryPerformanceCounter();
  int64_t counts = static_cast<int64_t>(a - 1) * b;
  while (vexa::platform::QueryPerformanceCounter() - start < counts) {
  }
}
