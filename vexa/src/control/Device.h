// One opened camera: its addresses and identity, its register access and
// heartbeat, its event table and one image stream per stream channel.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/HandleBase.h"
#include "control/MessageRecords.h"
#include "vexa/common/netframe.h"
#include "vexa/gentl.h"

class CNICManager;
class CDeviceRegisterAccess;
class CMessageStream;
class CImageStream;
class CUART;

class VEXA_API CDevice : public CHandleBase {
 public:
  using MacAddr = vexa::common::_MAC_ADDR_TAG;
  static constexpr size_t kTextSize = 256;

  // `nic` is not owned; the IP is in network order; the last argument is not used.
  CDevice(CNICManager* nic, uint32_t deviceIp, const MacAddr* deviceMac, int unused = 0);
  // Stops and destroys the image streams (their buffers go back to the
  // application), then releases control and closes the message table.
  ~CDevice() override;
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  // "00-11-22-aa-bb-cc" into a buffer of at least 18 bytes.
  void GetName(char* buffer) const;
  std::string GetName() const;
  // The description file's URL from the first (else second) URL register block.
  int DevGetXml(char* buffer, uint32_t* size);
  CImageStream* GetImageStream(int index);
  // Stops the event threads that poll this device or its streams (their entries stay).
  void DetachEvents();
  unsigned long AddRef();
  unsigned long Release();
  static CDevice* CheckCDevice(void* p) { return static_cast<CDevice*>(p); }

  int IsValid() const { return m_valid; }
  CNICManager* GetTheNIC() const { return m_nic; }
  CDeviceRegisterAccess* GetRegisterAccess() const { return m_access.get(); }
  CUART* GetUART() const { return nullptr; }
  CMessageStream* GetMessageStream() const { return m_messages.get(); }
  const MacAddr& GetAdapterMAC() const { return m_adapterMac; }
  const MacAddr& GetDeviceMAC() const { return m_deviceMac; }
  uint32_t GetDeviceIP() const { return m_deviceIp; }
  int GetNumDataStreams() const { return m_numStreams; }
  const char* GetManufacturerName() const { return m_manufacturer; }
  const char* GetModelName() const { return m_model; }
  const char* GetDeviceVersion() const { return m_version; }
  const char* GetFPGAVersion() const { return m_fpgaVersion; }
  const char* GetFPGAType() const { return m_fpgaType; }
  // The identity texts come from the discovery answer.
  void SetIdentity(const char* manufacturer, const char* model, const char* version);

  // Message channel. Opening with host port 0xFFFF gives the device a free port of
  // its own, so several devices on one adapter each receive their events.
  int OpenMessageChannel(const _QR_OPEN_MESSAGE_CHANNEL& request);
  int CloseMessageChannel();
  // 0 with one decoded event, or GC_ERR_TIMEOUT. Datagrams that do not come from
  // the device are dropped and counted.
  int GetEvent(const _QR_GET_EVENT& request, _QR_EVENT* event);
  int SendEventAck(const _QR_SEND_EVENT_ACK& ack);
  uint16_t GetMessagePort() const { return m_messagePort; }
  uint32_t GetForeignDatagrams() const { return m_foreignDatagrams; }
  // Live device-event registrations of this device; the first opens the channel, the last closes it.
  int AddMessageUser() { return ++m_messageUsers; }
  int RemoveMessageUser() { return --m_messageUsers; }

  uint8_t GetMessageSocket() const { return m_messageSocket; }
  void SetMessageSocket(uint8_t s) { m_messageSocket = s; }
  uint32_t GetEventSourceIP() const { return m_eventSourceIp; }
  uint16_t GetEventSourcePort() const { return m_eventSourcePort; }
  void SetEventSource(uint32_t ip, uint16_t port) {
    m_eventSourceIp = ip;
    m_eventSourcePort = port;
  }

 private:
  int m_valid = 0;
  int m_ref = 0;
  CNICManager* m_nic;
  std::unique_ptr<CDeviceRegisterAccess> m_access;
  std::unique_ptr<CMessageStream> m_messages;
  MacAddr m_adapterMac{};
  MacAddr m_deviceMac{};
  uint32_t m_deviceIp;
  std::vector<std::unique_ptr<CImageStream>> m_streams;
  char m_manufacturer[kTextSize] = {};
  char m_model[kTextSize] = {};
  char m_version[kTextSize] = {};
  char m_fpgaVersion[kTextSize] = {};
  char m_fpgaType[kTextSize] = {};
  int m_numStreams = 1;
  uint8_t m_messageSocket = 255;
  uint16_t m_messagePort = 0;
  std::atomic<uint32_t> m_foreignDatagrams{0};
  std::atomic<int> m_messageUsers{0};
  // Written by every registration's worker that receives an event of this device.
  std::atomic<uint32_t> m_eventSourceIp{0};
  std::atomic<uint16_t> m_eventSourcePort{0};
};
