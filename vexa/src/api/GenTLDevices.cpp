// The C interface for interfaces, devices and data streams.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/GenTLExport.h"
#include "api/Param.h"
#include "api/VexaClientDummy.h"
#include "base/ErrorLog.h"
#include "control/Device.h"
#include "control/DeviceRegisterAccess.h"
#include "stream/ImageStream.h"
#include "transport/Factories.h"
#include "transport/TLC.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/platform/adapters.h"
#include "vexa/vexa_ext.h"

using namespace vexa;

// An opened interface: the transport layer it came from and the name as given.
class CInterfaceHandle : public CHandleBase {
 public:
  // A null name is stored as the empty string, so Name() always holds a valid string for the
  // c_str() calls made by the device exports.
  CInterfaceHandle(TL_HANDLE tl, const char* name) : m_tl(tl), m_name(name ? name : "") {}
  TL_HANDLE TL() const { return m_tl; }
  const std::string& Name() const { return m_name; }

 private:
  // The transport layer handle is kept exactly as given and not checked; the device exports pass
  // it on together with the name.
  TL_HANDLE m_tl;
  std::string m_name;
};

namespace {

// Held by the calling export for its duration.
std::shared_ptr<CInterfaceHandle> Iface(IF_HANDLE h) { return CHandleBase::Get<CInterfaceHandle>(h); }

// The shape of an export on an interface or a device: guarded, the object held for
// the call, an unknown handle failing with a trace naming `unknown`.
template <class Object, class Handle, class Call>
GC_ERROR GuardedOn(const char* function, Handle h, const char* unknown, Call call) {
  return Guarded(function, [&]() -> GC_ERROR {
    const auto object = CHandleBase::Get<Object>(h);
    // Get returns an empty pointer for an unknown handle or for one that is not an Object, and the
    // export then fails with the `unknown` trace before call runs.
    if (!object) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, unknown);
    return call(*object);
  });
}

// Formats six bytes as "MAC" followed by colon-separated upper-case hex pairs, so bytes 00 1A 2B
// 3C 4D 5E give "MAC00:1A:2B:3C:4D:5E". That is 20 characters, well within the 32-byte buffer; mac
// must point to at least six bytes.
std::string MacText(const uint8_t* mac) {
  char text[32];
  std::snprintf(text, sizeof text, "MAC%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// The host adapter behind an interface name ("Filter\<description>", or the bare name).
bool AdapterOfInterface(const std::string& name, platform::AdapterInfo* out) {
  // Adapters are tried in the order GetAdapters lists them, and the first match wins. For
  // "Filter\Port 1" the tail is "Port 1", and an adapter matches if its name is the whole string
  // or if its description or name equals the tail. A name without a backslash is its own tail.
  for (const auto& a : platform::GetAdapters()) {
    auto slash = name.find('\\');
    std::string tail = slash == std::string::npos ? name : name.substr(slash + 1);
    if (a.name == name || a.description == tail || a.name == tail) {
      *out = a;
      return true;
    }
  }
  return false;
}

// The engine's image record keeps a 16-bit leader field as its two wire bytes read
// little-endian; callers get the field's value.
uint32_t WireValue16(uint64_t recorded) {
  // Only the low 16 bits of the record are used, and their two bytes are swapped; a recorded
  // 0x0000000000000100 gives 0x0001, and 0x1234 gives 0x3412.
  const auto v = static_cast<uint16_t>(recorded);
  return static_cast<uint32_t>(static_cast<uint16_t>((v >> 8) | (v << 8)));
}

// The data type the stream information commands answer with.
INFO_DATATYPE StreamInfoType(STREAM_INFO_CMD cmd) {
  switch (cmd) {
    // Command 1 answers as an 8-bit boolean and commands 4 to 6 as 32-bit integers; every other
    // command, known or not, answers as a 64-bit integer.
    case 1:
      return INFO_DATATYPE_BOOL8;
    case 4:
    case 5:
    case 6:
      return INFO_DATATYPE_INT32;
    default:
      return INFO_DATATYPE_INT64;
  }
}

// Bytes a status command answers with when the stream does not say (0: the result alone).
uint32_t StatusWidth(STREAM_INFO_CMD cmd) {
  switch (cmd) {
    // A width of 0 makes DSGetStreamInfo return the stream's result without writing to the
    // caller's buffer.
    case STREAM_INFO_GRAB_CHECK:
      return 0;
    case STREAM_INFO_TEST_PACKET_SIZE:
    case STREAM_INFO_PACKETS_OUTSTANDING:
    case STREAM_INFO_LAST_TRANSFER_US:
    case STREAM_INFO_WAIT_INTERVAL_US:
    case STREAM_INFO_IMAGE_RATE:
      // These five commands deliver 8 bytes; every other command defaults to 4.
      return 8;
    default:
      return 4;
  }
}

}  // namespace

extern "C" {

VEXA_API GC_ERROR TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces) {
  return Guarded(CLIENT("TLGetNumInterfaces"), [&] { return _OldGenTL::__TLGetNumInterfaces(hTL, piNumIfaces); });
}

VEXA_API GC_ERROR TLUpdateInterfaceList(TL_HANDLE hTL, void* pReserved) {
  return Guarded(CLIENT("TLUpdateInterfaceList"), [&] { return _OldGenTL::__TLUpdateInterfaceList(hTL, pReserved); });
}

VEXA_API GC_ERROR TLGetInterfaceName(TL_HANDLE hTL, uint32_t iIndex, char* sName, uint32_t* piSize) {
  return Guarded(CLIENT("TLGetInterfaceName"), [&]() -> GC_ERROR {
    // A null size is refused here because the inner call takes the size by value, not through a
    // pointer.
    if (!piSize) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("TLGetInterfaceName"));
    return _OldGenTL::__TLGetInterfaceName(hTL, iIndex, sName, *piSize);
  });
}

VEXA_API GC_ERROR TLOpenInterface(TL_HANDLE hTL, const char* sIfaceName, IF_HANDLE* phIface) {
  return Guarded(CLIENT("TLOpenInterface"), [&]() -> GC_ERROR {
    if (!phIface) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("TLOpenInterface"));
    // Neither the transport layer handle nor the name is checked, and each call creates a new
    // handle object, even for a name already opened; the name is used later for adapter and device
    // lookups.
    auto* i = new CInterfaceHandle(hTL, sIfaceName);
    // The handle is adopted before its pointer is returned, so the interface exports can find it
    // again through CHandleBase::Get.
    CHandleBase::Adopt(i);
    *phIface = i;
    return GC_ERR_SUCCESS;
  });
}

VEXA_API GC_ERROR TLCloseInterface(IF_HANDLE hIface) {
  return Guarded(CLIENT("TLCloseInterface"), [&]() -> GC_ERROR {
    // The type check comes first, so a handle that is not an interface is never passed to Close; a
    // failed close is also reported as an invalid handle.
    if (!Iface(hIface) || !CHandleBase::Close(hIface))
      return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("TLCloseInterface"));
    return GC_ERR_SUCCESS;
  });
}

VEXA_API GC_ERROR TLGetInterfaceInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, uint32_t* piSize) {
  return GuardedOn<CInterfaceHandle>(CLIENT("TLGetInterfaceInfo"), hIface, CLIENT("TLGetInterfaceInfo"),
                                     [&](CInterfaceHandle& i) -> GC_ERROR {
                                       switch (iInfoCmd) {
                                         // Both commands answer with the interface name exactly as
                                         // it was passed to TLOpenInterface.
                                         case INTERFACE_INFO_ID:
                                         case INTERFACE_INFO_DISPLAYNAME:
                                           return param::String(piType, pBuffer, piSize, i.Name());
                                         case INTERFACE_INFO_MAC:
                                         case INTERFACE_INFO_MAC_STRING: {
                                           platform::AdapterInfo a;
                                           // An interface without a host adapter has no address to report.
                                           if (!AdapterOfInterface(i.Name(), &a))
                                             return VEXA_FAIL(GC_ERR_NO_DATA, CLIENT("TLGetInterfaceInfo"));
                                           // The raw form is the adapter's six address bytes, and
                                           // the string form is the MacText text built from the
                                           // same bytes.
                                           if (iInfoCmd == INTERFACE_INFO_MAC)
                                             return param::Bytes(piType, pBuffer, piSize, a.mac, 6);
                                           return param::String(piType, pBuffer, piSize, MacText(a.mac));
                                         }
                                         default:
                                           return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("TLGetInterfaceInfo"));
                                       }
                                     });
}

VEXA_API GC_ERROR TLGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices) {
  return GuardedOn<CInterfaceHandle>(CLIENT("TLGetNumDevices"), hIface, "_OldGenTL::__TLGetNumDevices",
                                     [&](CInterfaceHandle& i) -> GC_ERROR {
                                       // Each device export passes the saved transport layer
                                       // handle together with the interface name; `i` is held for
                                       // the call, so the c_str() pointer stays valid.
                                       return _OldGenTL::__TLGetNumDevices(i.TL(), i.Name().c_str(), piNumDevices);
                                     });
}

VEXA_API GC_ERROR TLUpdateDeviceList(IF_HANDLE hIface, void* pReserved) {
  return GuardedOn<CInterfaceHandle>(CLIENT("TLUpdateDeviceList"), hIface, "_OldGenTL::__TLUpdateDeviceList",
                                     [&](CInterfaceHandle& i) -> GC_ERROR {
                                       return _OldGenTL::__TLUpdateDeviceList(i.TL(), i.Name().c_str(), pReserved);
                                     });
}

VEXA_API GC_ERROR VexaAddDeviceAddress(IF_HANDLE hIface, const char* sAddress) {
  return GuardedOn<CInterfaceHandle>(CLIENT("VexaAddDeviceAddress"), hIface, "VexaAddDeviceAddress",
                                     [&](CInterfaceHandle& i) -> GC_ERROR {
                                       uint32_t ip = 0;
                                       if (!sAddress || std::strlen(sAddress) > 15 || !platform::ParseIp(sAddress, &ip))
                                         return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "VexaAddDeviceAddress");
                                       // The parsed value is converted to host order before the
                                       // range tests, while the factory still receives the
                                       // unconverted value.
                                       const uint32_t host = common::NetToHost32(ip);
                                       if (host == 0 || host == 0xFFFFFFFFu || (host >> 28) == 0xE)
                                         return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "VexaAddDeviceAddress");
                                       // The factory is looked up by the interface name; a missing
                                       // factory or a refused target fails with GC_ERR_ERROR.
                                       CDeviceFactory* f = CSystemFactory::Open(i.Name());
                                       if (!f || !f->AddUnicastTarget(ip))
                                         return VEXA_FAIL(GC_ERR_ERROR, "VexaAddDeviceAddress");
                                       return GC_ERR_SUCCESS;
                                     });
}

VEXA_API GC_ERROR VexaIsDeviceAnswering(DEV_HANDLE hDevice, uint8_t* pAnswering) {
  return GuardedOn<CDevice>(CLIENT("VexaIsDeviceAnswering"), hDevice, "VexaIsDeviceAnswering",
                            [&](CDevice& d) -> GC_ERROR {
                              if (!pAnswering) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, "VexaIsDeviceAnswering");
                              // A device without register access, or one that is not answering,
                              // reports 0 instead of failing.
                              CDeviceRegisterAccess* ra = d.GetRegisterAccess();
                              *pAnswering = ra && ra->IsAnswering() ? 1 : 0;
                              return GC_ERR_SUCCESS;
                            });
}

VEXA_API GC_ERROR TLGetDeviceName(IF_HANDLE hIface, uint32_t iIndex, char* sName, uint32_t* piSize) {
  return GuardedOn<CInterfaceHandle>(
      CLIENT("TLGetDeviceName"), hIface, "_OldGenTL::__TLGetDeviceName", [&](CInterfaceHandle& i) -> GC_ERROR {
        if (!piSize) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("TLGetDeviceName"));
        return _OldGenTL::__TLGetDeviceName(i.TL(), i.Name().c_str(), iIndex, sName, *piSize);
      });
}

VEXA_API GC_ERROR TLOpenDevice(IF_HANDLE hIface, const char* sDeviceName, uint32_t iOpenFlags, DEV_HANDLE* phDevice) {
  return GuardedOn<CInterfaceHandle>(
      CLIENT("TLOpenDevice"), hIface, "_OldGenTL::__TLOpenDevice", [&](CInterfaceHandle& i) -> GC_ERROR {
        if (!phDevice) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("TLOpenDevice"));
        DEV_HANDLE dev = nullptr;
        GC_ERROR e = _OldGenTL::__TLOpenDevice(i.TL(), i.Name().c_str(), sDeviceName, &dev);
        // On any failure the caller's phDevice is left as it was, because it is written only after
        // the open and the access write have both succeeded.
        if (e != GC_ERR_SUCCESS) return e;
        // Read-only opening leaves the access register untouched; every other flag requests an
        // access level by writing to that register.
        if (iOpenFlags != DEVICE_ACCESS_READONLY) {
          uint32_t ccp;
          // The flags map to register values as follows: none to 0, control to 4, exclusive
          // control to 2 and exclusive to 1. Any other flag value writes 0xFFFFFFFF.
          switch (iOpenFlags) {
            case DEVICE_ACCESS_NONE:
              ccp = 0;
              break;
            case DEVICE_ACCESS_CONTROL:
              ccp = 4;
              break;
            case DEVICE_ACCESS_EXCLUSIVE_CONTROL:
              ccp = 2;
              break;
            case DEVICE_ACCESS_EXCLUSIVE:
              ccp = 1;
              break;
            default:
              ccp = 0xFFFFFFFF;
          }
          // The value is written as four bytes in network byte order, since GigE Vision registers
          // are big-endian.
          uint32_t wire = common::HostToNet32(ccp);
          uint64_t four = 4;
          e = _OldGenTL::__GCWriteData(dev, 0, vexa::common::GEV_REG_CCP, &wire, &four);
          if (e != GC_ERR_SUCCESS) {
            // The access asked for was refused: do not leave an open device behind.
            _OldGenTL::__DevClose(dev);
            return e;
          }
        }
        *phDevice = dev;
        return GC_ERR_SUCCESS;
      });
}

VEXA_API GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                             uint32_t* piSize) {
  return GuardedOn<CDevice>(CLIENT("DevGetInfo"), hDevice, CLIENT("DevGetInfo"), [&](CDevice& d) -> GC_ERROR {
    switch (iInfoCmd) {
      case DEVICE_INFO_VERSION:
      case DEVICE_INFO_VENDOR:
      case DEVICE_INFO_MODEL:
      case DEVICE_INFO_TLTYPE: {
        // __DevGetInfo fills the block with 256-byte string fields, and each of the four commands
        // selects one of them.
        char block[1024];
        GC_ERROR e = _OldGenTL::__DevGetInfo(&d, block, nullptr);
        if (e != GC_ERR_SUCCESS) return e;
        static const int kSlot[] = {3, 1, 2, 0};  // version, vendor, model, type in the block's order
        // kSlot is indexed by the command value, so these four commands must be 0 to 3; for
        // example, command 1 picks slot 1 and returns the string that starts at block + 256.
        return param::String(piType, pBuffer, piSize, block + 256 * kSlot[iInfoCmd]);
      }
      case DEVICE_INFO_IP:
        // The IP is returned as the 32-bit value GetDeviceIP gives, and the string form is
        // IpToString of that same value.
        return param::U32(piType, pBuffer, piSize, d.GetDeviceIP());
      case DEVICE_INFO_IP_STRING:
        return param::String(piType, pBuffer, piSize, platform::IpToString(d.GetDeviceIP()));
      case DEVICE_INFO_MAC:
        return param::Ptr(piType, pBuffer, piSize, d.GetDeviceMAC().addr);
      case DEVICE_INFO_MAC_STRING:
        return param::String(piType, pBuffer, piSize, MacText(d.GetDeviceMAC().addr));
      case DEVICE_INFO_ACCESS_STATUS: {
        uint32_t wire = 0;
        uint64_t four = 4;
        // The current access level is read back from the same register that TLOpenDevice writes.
        GC_ERROR e = _OldGenTL::__GCReadData(&d, 0, vexa::common::GEV_REG_CCP, &wire, &four);
        if (e != GC_ERR_SUCCESS) return e;
        uint32_t v = common::NetToHost32(wire), status;
        // The value read maps back as 0 to 1, 1 to 4, 2 to 3 and 4 to 2, mirroring the open
        // mapping; any other value, such as combined bits, reports 0.
        switch (v) {
          case 0:
            status = 1;
            break;
          case 1:
            status = 4;
            break;
          case 2:
            status = 3;
            break;
          case 4:
            status = 2;
            break;
          default:
            status = 0;
        }
        return param::U32(piType, pBuffer, piSize, status);
      }
      default:
        return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("DevGetInfo"));
    }
  });
}

VEXA_API GC_ERROR TLGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceName, DEVICE_INFO_CMD iInfoCmd,
                                  INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize) {
  return Guarded(CLIENT("TLGetDeviceInfo"), [&]() -> GC_ERROR {
    if (!Iface(hIface)) return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("TLGetDeviceInfo"));
    DEV_HANDLE dev = nullptr;
    // Querying by name opens the device with control access, which writes the access register, so
    // this fails when the device refuses control; the device is closed again whatever DevGetInfo
    // returns.
    GC_ERROR e = TLOpenDevice(hIface, sDeviceName, DEVICE_ACCESS_CONTROL, &dev);
    if (e != GC_ERR_SUCCESS) return e;
    e = DevGetInfo(dev, iInfoCmd, piType, pBuffer, piSize);
    _OldGenTL::__DevClose(dev);
    return e;
  });
}

VEXA_API GC_ERROR DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDev) {
  return Guarded(CLIENT("DevGetPort"), [&]() -> GC_ERROR {
    if (!phRemoteDev) return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("DevGetPort"));
    // The device is its own port; the port calls check the handle.
    *phRemoteDev = hDevice;
    return GC_ERR_SUCCESS;
  });
}

VEXA_API GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams) {
  return Guarded(CLIENT("DevGetNumDataStreams"),
                 [&] { return _OldGenTL::__DevGetNumDataStreams(hDevice, piNumDataStreams); });
}

VEXA_API GC_ERROR DevCreateDataStream(DEV_HANDLE hDevice, uint32_t iIndex, DS_HANDLE* phDataStream) {
  return Guarded(CLIENT("DevCreateDataStream"),
                 [&] { return _OldGenTL::__DevCreateDataStream(hDevice, iIndex, phDataStream); });
}

VEXA_API GC_ERROR DevClose(DEV_HANDLE hDevice) {
  return Guarded(CLIENT("DevClose"), [&] { return _OldGenTL::__DevClose(hDevice); });
}

VEXA_API GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, uint32_t iSize, void* pPrivate,
                                   BUFFER_HANDLE* phBuffer) {
  return Guarded(CLIENT("DSAnnounceBuffer"),
                 [&] { return _OldGenTL::__DSAnnounceBuffer(hDataStream, pBuffer, iSize, pPrivate, phBuffer); });
}

VEXA_API GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate) {
  return Guarded(CLIENT("DSRevokeBuffer"),
                 [&] { return _OldGenTL::__DSRevokeBuffer(hDataStream, hBuffer, pBuffer, pPrivate); });
}

VEXA_API GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer) {
  return Guarded(CLIENT("DSQueueBuffer"), [&] { return _OldGenTL::__DSQueueBuffer(hDataStream, hBuffer); });
}

VEXA_API GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, uint32_t iOperation) {
  return Guarded(CLIENT("DSFlushQueue"), [&] { return _OldGenTL::__DSFlushQueue(hDataStream, iOperation); });
}

VEXA_API GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, uint32_t iStartFlags, uint64_t iNumToAcquire) {
  return Guarded(CLIENT("DSStartAcquisition"),
                 [&] { return _OldGenTL::__DSStartAcquisition(hDataStream, iStartFlags, iNumToAcquire); });
}

VEXA_API GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, uint32_t iStopFlags) {
  return Guarded(CLIENT("DSStopAcquisition"), [&] { return _OldGenTL::__DSStopAcquisition(hDataStream, iStopFlags); });
}

VEXA_API GC_ERROR DSGetStreamInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                  uint32_t* piSize) {
  return Guarded(CLIENT("DSGetStreamInfo"), [&]() -> GC_ERROR {
    // The type is reported before the stream is asked, so piType is set even when the status call
    // fails.
    const INFO_DATATYPE type = StreamInfoType(iInfoCmd);
    if (piType) *piType = type;
    // The stream answers into a value of ours; the caller's buffer is written only
    // through the writer, which checks the caller's size first.
    uint64_t value = 0;
    uint32_t width = 0;
    const GC_ERROR e = _OldGenTL::__DSGetStatus(hDataStream, static_cast<uint32_t>(iInfoCmd), &value, &width);
    // A width left at 0 is taken from StatusWidth only when the call succeeded;
    // STREAM_INFO_IMAGE_RATE, for example, then delivers 8 bytes of value.
    if (width == 0 && e == GC_ERR_SUCCESS) width = StatusWidth(iInfoCmd);
    // A width above 8 would read past value, so nothing is copied and only the stream's result is
    // returned.
    if (width == 0 || width > sizeof value) return e;  // nothing to deliver but the result
    const GC_ERROR w = param::Value(piType, pBuffer, piSize, type, &value, width, CLIENT("DSGetStreamInfo"));
    // A failed copy takes precedence over the stream's result; if the copy succeeded, the stream's
    // result is returned, success or failure.
    return w != GC_ERR_SUCCESS ? w : e;
  });
}

VEXA_API GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                                  INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize) {
  return Guarded(CLIENT("DSGetBufferInfo"), [&]() -> GC_ERROR {
    _OldGenTL::BUF_INFO bi;
    // The inner call is given the record's full size, and any failure there is returned before a
    // field is read.
    uint32_t size = sizeof bi;
    GC_ERROR e = _OldGenTL::__DSGetBufferInfo(hDataStream, hBuffer, &bi, &size);
    if (e != GC_ERR_SUCCESS) return e;
    switch (iInfoCmd) {
      case BUFFER_INFO_BASE:
        return param::Ptr(piType, pBuffer, piSize, reinterpret_cast<void*>(bi.base));
      case BUFFER_INFO_SIZE:
        return param::U32(piType, pBuffer, piSize, bi.size);
      case BUFFER_INFO_USER_PTR:
        return param::Ptr(piType, pBuffer, piSize, reinterpret_cast<void*>(bi.userPointer));
      case BUFFER_INFO_TIMESTAMP:
        return param::U64(piType, pBuffer, piSize, bi.timestamp);
      case BUFFER_INFO_PAYLOADTYPE:
        // payloadType also carries the filled size in its upper 32 bits; only its low 16 bits go
        // to WireValue16 here.
        return param::U64(piType, pBuffer, piSize, WireValue16(bi.payloadType));
      case BUFFER_INFO_PIXELFORMAT:
        return param::U64(piType, pBuffer, piSize, bi.pixelFormat);
      case BUFFER_INFO_WIDTH:
        return param::U64(piType, pBuffer, piSize, bi.sizeX);
      case BUFFER_INFO_HEIGHT:
        return param::U64(piType, pBuffer, piSize, bi.sizeY);
      case BUFFER_INFO_XOFFSET:
        // The offsets are returned as 32-bit values, while the width and height are widened to 64
        // bits.
        return param::U32(piType, pBuffer, piSize, bi.offsetX);
      case BUFFER_INFO_YOFFSET:
        return param::U32(piType, pBuffer, piSize, bi.offsetY);
      case BUFFER_INFO_XPADDING:
        return param::U32(piType, pBuffer, piSize, WireValue16(bi.paddingX));
      case BUFFER_INFO_YPADDING:
        return param::U32(piType, pBuffer, piSize, WireValue16(bi.paddingY));
      case BUFFER_INFO_SIZE_FILLED:
        // The filled size is the upper 32 bits of payloadType, capped at the buffer size;
        // 0x0000200000000001 with a size of 0x1000 gives 0x1000.
        return param::U64(piType, pBuffer, piSize, std::min<uint64_t>(bi.payloadType >> 32, bi.size));
      default:
        return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("DSGetBufferInfo"));
    }
  });
}

VEXA_API GC_ERROR DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer) {
  return _OldGenTL::__DSGetBufferID(hDataStream, iIndex, phBuffer);
}

VEXA_API GC_ERROR DSClose(DS_HANDLE) { return GC_ERR_SUCCESS; }

}  // extern "C"
