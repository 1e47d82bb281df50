// The socket adapter manager: GVCP control traffic of an adapter over ordinary UDP
// sockets bound to the adapter's address. It is the control side of the filter
// manager; its acquisition operations report an error (images never travel
// through these sockets), and it keeps the older frame interface of the family.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/NICManager.h"

#pragma pack(push, 1)
// Image descriptor of the older frame interface; the library fills only the data
// pointer.
struct _QRX_IMAGE {
  uint8_t reserved[236];
  uintptr_t data;
};
#pragma pack(pop)
static_assert(offsetof(_QRX_IMAGE, data) == 236);

class VEXA_API CSocketManager : public CNICManager {
 public:
  static constexpr const char* kNamePrefix = "Socket\\";
  // Name used as the error context of the adapter enumeration.
  static constexpr const char* kEnumerationContext = "Std. Win Socket\\";
  static constexpr size_t kReceiveBufferSize = 16128;
  static constexpr int kImageSlots = 5;

  // Builds the base only; a derived manager names its adapter and finds its address.
  CSocketManager();
  // A manager for the adapter "Socket\<description>": finds the adapter's address
  // (eight tries, 500 ms apart) and is valid when it has one.
  explicit CSocketManager(const char* adapterName);
  ~CSocketManager() override;

  // Appends "Socket\<description>" for every adapter of the host; returns the number appended.
  static int GetAdaptersList(std::vector<std::string>* list);

  uint8_t OpenSS(uint16_t port, bool blocking) override;
  // Bound to the adapter's network device on any address, so that broadcast answers
  // arrive and broadcasts leave on this adapter; a plain OpenSS socket when the
  // device cannot be named (an adapter the kernel does not know).
  uint8_t OpenDiscoverySS(uint16_t port) override;
  int16_t SendSS(uint8_t socket, const void* data, uint16_t length, uint32_t ip, uint16_t port,
                 const MacAddr* mac) override;
  uint16_t RecvSS(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port, MacAddr* mac) override;
  uint16_t RecvSSMessage(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port,
                         MacAddr* mac) override;
  int IsDataAvailable(uint8_t socket) override;
  int IsDataAvailableWithin(uint8_t socket, uint32_t timeoutMs) override;
  // The sockets resolve addresses themselves: every IP maps to the manager's own MAC record.
  MacAddr* ArpLookForIP(uint32_t ip) override;
  int IsLinkUp() override { return 1; }
  void CloseSS(uint8_t socket) override;
  void GetMacAddress(MacAddr*) override {}
  int GetNICType() override { return 3; }
  int ConfigChannel(int channel, uint8_t socket, uint32_t deviceIp, uint16_t hostPort,
                    CDeviceRegisterAccess* access) override;
  int StartGrab(int channel, uint16_t port) override;
  int StopGrab(int channel, uint16_t port) override;
  int GetImageInfo(int, uint16_t, unsigned, void*, int) override { return 0; }
  int GetStats(int, uint16_t, void*) override { return 0; }
  int UnlockImage(int index) override;
  int AllocateMemory(int, int, int, unsigned) override { return 1; }
  void FreeMemory() override {}
  unsigned long GetMemoryAllocation() override { return 0; }
  void SetMemoryAllocation(unsigned long bytes) override { m_memoryAllocationKb = bytes / 1024; }
  void RaiseParallelBit(int) override {}
  void LowerParallelBit(int) override {}
  void ToggleParallelBit(int) override {}
  // Images never travel through these sockets: every acquisition operation fails
  // with a trace naming this class.
  std::unique_ptr<vexa::IStreamEngine> CreateStreamEngine(CImageStream* stream) override;
  // Finds the adapter whose description is the name without its prefix and takes
  // its first IPv4 address and mask; 1 when an address was found.
  int GetIPAddress() override;
  int SendRawPacket(const uint8_t*, uint16_t) override { return 1; }
  // No capture driver hands out request ids here.
  uint16_t GetNextReqId(uint32_t) override { return 0; }

  // Older frame interface.
  virtual int WaitForNextImage(int* index, _QRX_IMAGE* image, unsigned timeoutMs);
  virtual int GetNextImage(int* index, _QRX_IMAGE* image);
  virtual int LockImage(int* index);
  virtual int GetLastImageId();

  int GetLastSocket() const { return m_lastSocket; }

 protected:
  struct ImageSlot {
    uint32_t locked = 0;
  };
  // Waits until the socket is readable or `deadlineMs` (a tick count) has passed.
  static bool WaitReadable(int fd, uint32_t deadlineMs);
  int SocketHandle(uint8_t socket);
  uint16_t Receive(uint8_t socket, void* data, uint16_t* length, uint32_t* ip, uint16_t* port);
  // Enters an opened OS socket in the table; the socket number, or kNoSocket (fd closed).
  uint8_t EnterSocket(int fd, uint16_t port, bool blocking, bool deviceBound);

  int m_lastSocket = -1;
  unsigned long m_memoryAllocationKb = 0;
  // Frame interface state.
  int m_grabSocket = -1;
  ImageSlot m_slots[kImageSlots];
  int m_readyCount = 0;
  int m_lastImageId = 0;
  uint8_t* m_frameStore = nullptr;
  size_t m_slotSize = 0;
  uint32_t m_channelDeviceIp = 0;
  uint8_t m_channelSocket = kNoSocket;
};
