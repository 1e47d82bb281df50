// The device object.
#include "vexa/device.h"

#include <cstdio>
#include <cstring>

#include "ErrorLog.h"
#include "vexa/DeviceRegisterAccess.h"
#include "vexa/MessageStream.h"
#include "vexa/NICManager.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/imagestream.h"

using namespace vexa::common;

namespace {
// The whole array is cleared before at most kTextSize-1 characters are copied, so the result is
// always terminated. A null source gives an empty string.
void CopyText(char (&dst)[CDevice::kTextSize], const char* src) {
  std::memset(dst, 0, sizeof dst);
  if (src) std::strncpy(dst, src, sizeof dst - 1);
}
}  // namespace

CDevice::CDevice(CNICManager* nic, uint32_t deviceIp, const MacAddr* deviceMac, int)
    : m_nic(nic), m_deviceIp(deviceIp) {
  if (deviceMac) m_deviceMac = *deviceMac;
  // The device keeps its manager alive: the factory that built it may go first.
  if (m_nic) m_nic->AddRef();
  if (m_nic) m_nic->GetMacAddress(&m_adapterMac);
  // The name is formatted from the device MAC, so it must be taken after that MAC is set. It names
  // the register access and every error record below.
  const std::string name = GetName();

  if (m_nic) {
    m_access = std::make_unique<CDeviceRegisterAccess>(m_nic, deviceIp, name.c_str(), m_deviceMac);
    // An invalid register access is dropped, so later checks see null and the device is marked
    // invalid.
    if (!m_access->IsValid()) m_access.reset();
  }
  m_numStreams = 1;
  if (m_access) {
    uint32_t value = 0, address = GEV_REG_NUM_STREAM_CHANNELS;
    int count = 1;
    // The register holds a network-order value. If the read fails, the count stays at 1.
    if (m_access->ReadRegisters(&value, &address, &count) == 0) m_numStreams = static_cast<int>(NetToHost32(value));
  }
  // A camera reporting absurd numbers must not make us build thousands of streams;
  // GigE Vision allows at most 512 stream channels.
  if (m_numStreams < 0 || m_numStreams > 512) m_numStreams = 1;

  // The message stream copies the device's NIC, register access and IP in its constructor, so it
  // must be built after m_access is settled.
  m_messages = std::make_unique<CMessageStream>(this);
  m_messages->InitEvent(0);

  if (m_access && m_messages) {
    m_valid = 1;
  } else {
    m_valid = 0;
    vexa::RecordError(name.c_str(), "CDevice::CDevice", __LINE__, VEXA_E_OUT_OF_MEMORY);
  }
  vexa::ClearError();

  if (m_valid) {
    // Streams are built only for a valid device. Each CImageStream reads the device's NIC, IP, MAC
    // and register access, so all of them must already be in place.
    m_streams.reserve(static_cast<size_t>(m_numStreams));
    for (int i = 0; i < m_numStreams; ++i) m_streams.push_back(std::make_unique<CImageStream>(this, i));
  }
}

CDevice::~CDevice() {
  // Streams first: stopping them needs the register access and the adapter manager.
  m_streams.clear();
  m_access.reset();
  m_messages.reset();
  // This matches the AddRef in the constructor and comes last, after everything that uses the
  // manager is gone.
  if (m_nic) m_nic->Release();
}

void CDevice::GetName(char* buffer) const {
  if (!buffer) return;
  // The output is six two-digit lowercase hex bytes joined by five hyphens: 17 characters plus the
  // terminator. The buffer must therefore hold 18 bytes.
  std::snprintf(buffer, 18, "%2.2x-%2.2x-%2.2x-%2.2x-%2.2x-%2.2x", m_deviceMac.addr[0], m_deviceMac.addr[1],
                m_deviceMac.addr[2], m_deviceMac.addr[3], m_deviceMac.addr[4], m_deviceMac.addr[5]);
}

std::string CDevice::GetName() const {
  char buf[18];
  GetName(buf);
  return buf;
}

void CDevice::SetIdentity(const char* manufacturer, const char* model, const char* version) {
  CopyText(m_manufacturer, manufacturer);
  CopyText(m_model, model);
  CopyText(m_version, version);
}

// The size is in/out: on return it always holds the URL length plus one. A 30-character URL needs
// 31, and a smaller size gets that figure and GC_ERR_INVALID_BUFFER_SIZE. A null buffer with
// enough size only reports the size.
int CDevice::DevGetXml(char* buffer, uint32_t* size) {
  if (!size) return GC_ERR_INVALID_PARAMETER;
  if (!m_access) return GC_ERR_ERROR;
  char block[GEV_URL_SIZE + 1] = {};
  int words = GEV_URL_SIZE / 4;
  if (m_access->ReadMem(block, GEV_REG_FIRST_URL, &words) != 0) {
    // The word count is reset because the first ReadMem may have changed it. The block is cleared
    // so no bytes from the failed read remain.
    words = GEV_URL_SIZE / 4;
    std::memset(block, 0, sizeof block);
    if (m_access->ReadMem(block, GEV_REG_SECOND_URL, &words) != 0) return GC_ERR_ERROR;
  }
  uint32_t needed = static_cast<uint32_t>(strnlen(block, GEV_URL_SIZE)) + 1;
  uint32_t given = *size;
  *size = needed;
  if (given < needed) return GC_ERR_INVALID_BUFFER_SIZE;
  if (buffer) {
    std::memcpy(buffer, block, needed - 1);
    buffer[needed - 1] = 0;
  }
  return GC_ERR_SUCCESS;
}

CImageStream* CDevice::GetImageStream(int index) {
  const std::string name = GetName();
  if (!m_valid) {
    vexa::RecordError(name.c_str(), "CDevice::GetImageStream", __LINE__, VEXA_E_BAD_OBJECT);
    return nullptr;
  }
  if (index < 0 || index >= m_numStreams || static_cast<size_t>(index) >= m_streams.size()) {
    vexa::RecordError(name.c_str(), "CDevice::GetImageStream", __LINE__, VEXA_E_BAD_PARAMETER);
    return nullptr;
  }
  return m_streams[static_cast<size_t>(index)].get();
}

unsigned long CDevice::AddRef() { return static_cast<unsigned long>(++m_ref); }

unsigned long CDevice::Release() {
  // This only counts down. It returns 0 without decrementing for an invalid device or a zero
  // count, so the count never wraps below zero.
  if (!m_valid || m_ref == 0) return 0;
  return static_cast<unsigned long>(--m_ref);
}
