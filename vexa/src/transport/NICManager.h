// The adapter-manager family: one object per host network adapter through which
// cameras are reached. CNICManager fixes the operations every manager offers
// (numbered sockets for GVCP traffic, ARP lookup, link state, reference counting,
// the acquisition engine) and carries a small IP stack of its own for a manager
// that is handed whole Ethernet frames: ARP table and responder, Ethernet/IPv4/UDP
// frame builders, a frame parser that feeds numbered sockets, and queue-based
// socket operations.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/OldGenTL.h"
#include "stream/StreamEngine.h"
#include "vexa/common/netframe.h"
#include "vexa/gentl.h"
#include "vexa/platform/sync.h"

class CDeviceRegisterAccess;
class CImageStream;
class CMemoryAllocator;

// Calendar time as the link-state query takes it (UTC).
struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
// The current UTC time (internal: not part of the exported interface).
SYSTEMTIME GetSystemTimeUtc();

// Frame callback of a stream registration: (int, pointer, pointer).
typedef void (*NIC_CALLBACK)(int, void*, void*);

class VEXA_API CNICManager {
 public:
  using MacAddr = vexa::common::_MAC_ADDR_TAG;

  static constexpr uint8_t kNoSocket = 255;
  static constexpr int kMaxSockets = 64;
  static constexpr int kArpEntries = 64;
  static constexpr int kRegistrations = 512;
  static constexpr size_t kNamePrefixLength = 7;  // "Socket\", "Filter\"

  CNICManager();
  CNICManager(const CNICManager&) = delete;
  CNICManager& operator=(const CNICManager&) = delete;

  // ---- The operations of every manager, in table order ----
  // Numbered sockets. Ports and IP addresses are in network order; 255 = no socket.
  virtual uint8_t OpenSS(uint16_t port, bool blocking);
  virtual int16_t SendSS(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                         const MacAddr* mac);
  // Receives one datagram into `data`; `length` offers the buffer size and returns
  // the bytes delivered. Returns that length, 0 when nothing arrived.
  virtual uint16_t RecvSS(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port, MacAddr* mac);
  virtual uint16_t RecvSSMessage(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port,
                                 MacAddr* mac);
  // 1 when a datagram is waiting within the communication time-out, else 0.
  virtual int IsDataAvailable(uint8_t socket);
  // The same with a wait of `timeoutMs` instead of the communication time-out.
  virtual int IsDataAvailableWithin(uint8_t socket, uint32_t timeoutMs);
  virtual uint32_t IPBroadcastAddress();
  // The MAC learned for an IP, or null. The record stays valid until the calling
  // thread's next lookup.
  virtual MacAddr* ArpLookForIP(uint32_t ip);
  virtual int IsLinkUp();
  virtual void ForceNicInit();
  virtual int StillEstablishingLinkTime(const SYSTEMTIME& now);
  virtual void CloseSS(uint8_t socket);
  virtual void GetMacAddress(MacAddr* mac) = 0;
  // 3 socket manager, 4 filter manager, 0 dedicated-NIC manager.
  virtual int GetNICType() = 0;
  virtual int ConfigChannel(int channel, uint8_t socket, uint32_t deviceIp, uint16_t hostPort,
                            CDeviceRegisterAccess* access) = 0;
  virtual int StartGrab(int channel, uint16_t port) = 0;
  virtual int StopGrab(int channel, uint16_t port) = 0;
  virtual int GetImageInfo(int channel, uint16_t port, unsigned index, void* info, int size) = 0;
  virtual int GetStats(int channel, uint16_t port, void* stats) = 0;
  virtual int UnlockImage(int index) = 0;
  virtual int AllocateMemory(int a, int b, int c, unsigned d) = 0;
  virtual void FreeMemory() = 0;
  virtual unsigned long GetMemoryAllocation() = 0;
  virtual void SetMemoryAllocation(unsigned long bytes) = 0;
  virtual void RaiseParallelBit(int bit) = 0;
  virtual void LowerParallelBit(int bit) = 0;
  virtual void ToggleParallelBit(int bit) = 0;
  // Acquisition slots; a buffer is identified by its base address (the handle).
  // Image streams never come here: each holds an engine of its own
  // (CreateStreamEngine). These act on the manager's own engine, made the same
  // way on first use, for callers of the exported class.
  virtual int AnnounceBuffer(void* buffer, unsigned long size, void* userPtr, uintptr_t* handle);
  virtual int RevokeBuffer(uintptr_t handle, void** buffer, void** userPtr);
  virtual int AllocAndAnnounceBuffer(unsigned long size, void* userPtr, void** buffer, uintptr_t* handle);
  virtual int QueueBuffer(uintptr_t handle);
  virtual int FlushQueue(_OldGenTL::ACQ_QUEUE_TYPE type);
  virtual int GetStatus(_OldGenTL::ACQ_STATUS_CMD cmd, void* data, unsigned long* size);
  virtual int GetBufferInfo(uintptr_t handle, _OldGenTL::BUF_INFO* info, unsigned long size);
  virtual int StartAcquisition(CImageStream* stream, _OldGenTL::ACQ_START_FLAGS flags, uint64_t count);
  virtual int StopAcquisition(_OldGenTL::ACQ_STOP_FLAGS flags);
  virtual int WaitForBuffer(unsigned timeoutMs, _OldGenTL::ACQ_WAIT_FLAGS flags, _OldGenTL::ACQ_INFO* info,
                            void** buffer);
  virtual ~CNICManager();
  // Takes one received Ethernet frame of `length` bytes: learns addresses, answers
  // ARP requests for the host (rewriting the frame in place), queues UDP datagrams
  // for the socket open on their port. 1 when the frame was queued.
  virtual int ParseMACLayer(uint8_t* frame, uint16_t length);
  virtual int GetIPAddress();
  // Another station claims the adapter's IP.
  virtual void changeIp();
  virtual unsigned long Release();
  // Hands one complete Ethernet frame to the adapter.
  virtual int SendRawPacket(const uint8_t* frame, uint16_t length) = 0;
  // The capture driver's next GVCP request id for a device; 0 when it has none.
  virtual uint16_t GetNextReqId(uint32_t deviceIp) = 0;
  // A socket for discovery: as OpenSS (non-blocking), but it also receives the
  // broadcast answers that reach this adapter (a camera on another subnet answers
  // that way), and broadcasts sent on it leave through this adapter only. A manager
  // that is handed whole frames of its adapter has that already.
  virtual uint8_t OpenDiscoverySS(uint16_t port);
  // The acquisition engine of one image stream (null for the manager's own); the
  // one thing a manager with an image path provides (stream/StreamEngine.h). The
  // base refuses every acquisition operation.
  virtual std::unique_ptr<vexa::IStreamEngine> CreateStreamEngine(CImageStream* stream);

  // ---- Non-virtual operations ----
  unsigned long AddRef();
  int IsValid() const { return m_valid.load(); }
  // 1 while the older frame interface grabs or any stream of this manager acquires.
  int IsGrabbing();
  void SetGrabbing(int grabbing) { m_grabbing.store(grabbing); }
  uint32_t GetHostIP() const { return m_hostIP; }
  uint32_t GetSubnetMask() const { return m_subnetMask; }
  int LinkStateChanged() const { return m_linkChanged.load(); }
  void ClearLinkChangeFlag() { m_linkChanged.store(0); }
  CMemoryAllocator* GetMemoryAllocator() const { return m_memoryAllocator; }
  const std::string& GetAdapterName() const { return m_adapterName; }
  int GetAdapterCount() const { return m_adapterCount; }

  // Stream registrations (key and port identify the stream); 1, or 0 when full.
  int RegisterCallback(NIC_CALLBACK callback, void* context, int key, uint16_t port);
  int RegisterSemaphore(vexa::platform::Semaphore* semaphore, int key, uint16_t port);
  // Remove a stream's registration (registering null would take another entry).
  void UnregisterCallback(int key, uint16_t port);
  void UnregisterSemaphore(int key, uint16_t port);

  // The engines of the live streams: a stream enters its engine when it creates it
  // and removes it before destroying it. GetStats and IsGrabbing answer from them.
  void AttachStreamEngine(vexa::IStreamEngine* engine, uint16_t hostPort);
  void DetachStreamEngine(vexa::IStreamEngine* engine);
  // Driver statistics of the acquiring stream on `hostPort` (host order; 0: the
  // first acquiring stream) into `stats`; 1 on success, 0 when none acquires.
  int ReadStreamStats(uint16_t hostPort, void* stats);

  void AddARPTableEntry(uint32_t ip, const MacAddr& mac);
  // Number of learned addresses and the entry at an index (oldest first); for diagnostics.
  int ArpEntryCount();
  bool ArpEntryAt(int index, uint32_t* ip, MacAddr* mac);

  // Builds the frame SendSS would send into `buffer` instead of sending it.
  // Returns payload length + 42, or 0 when there is no MAC or no room.
  uint16_t SendSSMEM(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port, const MacAddr* mac,
                     uint8_t* buffer, size_t capacity);
  void InitTrayIcon(const char* name, int flags);
  const std::string& GetTrayText() const { return m_trayText; }
  int SendBlock() { return 0; }

  // Port of an open socket (network order), 0 when the number is not open.
  uint16_t GetSocketPort(uint8_t socket);

 protected:
  struct RawQueue {
    std::deque<std::vector<uint8_t>> frames;
    vexa::platform::Semaphore packets{0, 1000000};
    std::atomic<bool> closed{false};
  };
  struct SocketEntry {
    uint16_t port = 0;  // network order; 0 = free
    int handle = -1;    // the OS socket of socket-based managers
    uint8_t dataPending = 0;
    bool blocking = false;
    // Bound to the adapter's device on any address (discovery): sends name the
    // adapter's address as their source.
    bool deviceBound = false;
    std::shared_ptr<RawQueue> queue;
  };
  struct ArpEntry {
    uint32_t ip = 0;
    MacAddr mac{};
  };
  struct CallbackEntry {
    NIC_CALLBACK callback = nullptr;
    void* context = nullptr;
    int key = 0;
    uint16_t port = 0;
  };
  struct SemaphoreEntry {
    vexa::platform::Semaphore* semaphore = nullptr;
    int key = 0;
    uint16_t port = 0;
  };

  // Rewrites a received ARP request for the host into the reply and sends it.
  void ARPAck(uint8_t* frame, uint16_t length);
  // Ethernet + IPv4 header (34 bytes) into `frame`.
  void BuildTXMACIPHeader(uint8_t* frame, const MacAddr& dst, uint32_t dstIp, uint8_t protocol, uint16_t payloadLength);
  static uint16_t IPCheckSum(const uint8_t* data, uint8_t length);
  void SendICMPMessage() {}
  // Sleeps a/1000 ms when a exceeds 1000, then spins on the performance counter
  // until (a - 1) * b counts have passed (a in microseconds, b counts per microsecond).
  static void waitExactTime(int a, long b);
  // The IPv4 identification of the next frame built; shared by every manager.
  static uint16_t TakeIpIdentification();
  // Receive shared by RecvSS and RecvSSMessage of the raw-frame sockets.
  uint16_t RecvRaw(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port, MacAddr* mac,
                   bool withTimeout);
  // Frame SendSS builds; returns its length before padding, or 0.
  size_t BuildUdpDatagram(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                          const MacAddr& mac, uint8_t* out, size_t capacity);

  void SetValid(int valid) { m_valid.store(valid); }
  void SetAdapterName(const std::string& name) { m_adapterName = name; }

  vexa::IStreamEngine& OwnEngine();

  std::atomic<int> m_linkUp{0};
  std::atomic<int> m_linkChanged{0};
  std::atomic<int> m_grabbing{0};
  CallbackEntry m_callbacks[kRegistrations];
  int m_callbackCount = 0;
  SemaphoreEntry m_semaphores[kRegistrations];
  int m_semaphoreCount = 0;
  std::mutex m_registrationLock;
  struct AttachedEngine {
    vexa::IStreamEngine* engine;
    uint16_t hostPort;
  };
  // Guards the list of attached engines and the manager's own engine. Taken
  // before an engine's locks (IsGrabbing, ReadStreamStats call into the engines
  // under it, so a stream cannot detach and destroy its engine meanwhile); an
  // engine never calls back into its manager.
  std::mutex m_engineLock;
  std::vector<AttachedEngine> m_streamEngines;
  std::unique_ptr<vexa::IStreamEngine> m_ownEngine;
  // Lock order of a manager: m_engineLock, then the engines' own locks;
  // m_lock, then m_tableLock; m_registrationLock stands alone. None of them is
  // held across a receive wait or a driver call that waits.
  //
  // Guards the ARP table and the raw-frame receive queues (taken after the wait
  // for a queued frame, never across it).
  vexa::platform::CriticalSection m_lock;
  CMemoryAllocator* m_memoryAllocator = nullptr;
  std::atomic<unsigned long> m_ref{1};
  std::string m_adapterName;
  int m_adapterCount = 0;
  std::atomic<int> m_valid{0};
  ArpEntry m_arp[kArpEntries];
  int m_arpCount = 0;
  // Guards the port, handle and queue of the socket entries (taken after m_lock).
  std::mutex m_tableLock;
  SocketEntry m_sockets[kMaxSockets];
  MacAddr m_hostMac{};
  uint32_t m_hostIP = 0;
  uint32_t m_subnetMask = 0;
  std::string m_trayText;
};
