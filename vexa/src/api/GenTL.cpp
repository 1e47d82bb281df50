// The C interface: library information, the transport layer's open/close and the
// generic port calls. Each export checks its handles and arguments, forwards to
// one object and maps the result; nothing here throws.
#include <cstdio>
#include <string>

#include "api/GenTLExport.h"
#include "api/Param.h"
#include "api/VexaClientDummy.h"
#include "base/ErrorLog.h"
#include "control/Device.h"
#include "transport/TLC.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/module.h"

using namespace vexa;

namespace {

// Answers the library information commands for both GCInfo and TLInfo; `where` names the calling
// export so that a failure traces back to it. Every known command yields a fixed string except
// TL_INFO_PATHNAME, and any other command fails with GC_ERR_INVALID_PARAMETER.
GC_ERROR LibraryInfo(const char* where, TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, uint32_t* size) {
  switch (cmd) {
    case TL_INFO_VENDOR:
      return param::String(type, buffer, size, "Corvane_Meltrix_Electric_Inc");
    case TL_INFO_MODEL:
      return param::String(type, buffer, size, "Kesmo Vexa");
    case TL_INFO_VERSION:
      return param::String(type, buffer, size, "4.0");
    case TL_INFO_TLTYPE:
      return param::String(type, buffer, size, "GenTL");
    case TL_INFO_NAME:
      return param::String(type, buffer, size, "vexa.dll");
    case TL_INFO_PATHNAME: {
      // The module is found through the address of this function, so the path is that of the
      // library holding this code rather than that of the host executable.
      std::string path = platform::ModuleFileName(reinterpret_cast<const void*>(&LibraryInfo));
      // The path is cut to 260 characters, the classic Windows path limit, before it is written,
      // so a longer path comes back truncated rather than refused.
      if (path.size() > 260) path.resize(260);
      return param::String(type, buffer, size, path);
    }
    case TL_INFO_DISPLAYNAME:
      return param::String(type, buffer, size, "Kesmo Vexa Frame Grabber");
    default:
      return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, where);
  }
}

// The three strings that differ between the two ports; the vendor string and the access and
// byte-order flags are the same for both.
struct PortAnswers {
  const char* model;
  const char* version;
  const char* name;
};
// The first set answers for a port handle that is the transport layer, the second for one that is
// a device; GCGetPortInfo picks between them by the handle's type.
constexpr PortAnswers kTlPort{"VEXA", "3.0", "GrabberPort"};
constexpr PortAnswers kDevicePort{"uTessa", "1.0", "CameraPort"};

// Ports report readable, writable and little-endian as true, and the other access and byte-order
// queries as false; unknown commands fail with GC_ERR_INVALID_PARAMETER.
GC_ERROR PortInfo(const PortAnswers& p, PORT_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, uint32_t* size) {
  switch (cmd) {
    case PORT_INFO_ACCESS_READ:
    case PORT_INFO_ACCESS_WRITE:
    case PORT_INFO_LITTLE_ENDIAN:
      return param::Flag(type, buffer, size, true);
    case PORT_INFO_ACCESS_NA:
    case PORT_INFO_ACCESS_NI:
    case PORT_INFO_BIG_ENDIAN:
      return param::Flag(type, buffer, size, false);
    case PORT_INFO_VENDOR:
      return param::String(type, buffer, size, "Corvane_Meltrix_Electric");
    case PORT_INFO_MODEL:
      return param::String(type, buffer, size, p.model);
    case PORT_INFO_VERSION:
      return param::String(type, buffer, size, p.version);
    case PORT_INFO_PORTNAME:
      return param::String(type, buffer, size, p.name);
    default:
      return VEXA_FAIL(GC_ERR_INVALID_PARAMETER, CLIENT("GCGetPortInfo"));
  }
}

}  // namespace

extern "C" {

VEXA_API GC_ERROR GCInfo(TL_HANDLE, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize) {
  return Guarded(CLIENT("GCInfo"), [&] { return LibraryInfo(CLIENT("GCInfo"), iInfoCmd, piType, pBuffer, piSize); });
}

VEXA_API GC_ERROR TLInfo(TL_HANDLE, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, uint32_t* piSize) {
  return Guarded(CLIENT("TLInfo"), [&] { return LibraryInfo(CLIENT("TLInfo"), iInfoCmd, piType, pBuffer, piSize); });
}

VEXA_API GC_ERROR GCGetLastError(GC_ERROR*, char*, uint32_t*) {
  // The library's error history is read with Vexa_GetLastErrorInfo.
  return VEXA_FAIL(GC_ERR_ERROR, CLIENT("GCGetLastError"));
}

VEXA_API GC_ERROR GCGetURL(PORT_HANDLE hPort, char* sURL, uint32_t* piSize) {
  return Guarded(CLIENT("GCGetURL"), [&]() -> GC_ERROR {
    // A port handle may be a transport layer or a device, and the type check picks which XML
    // source answers; a handle of neither kind fails as invalid.
    if (CHandleBase::Get<CTLC>(hPort)) return _OldGenTL::__TLGetXml(hPort, sURL, piSize);
    if (CHandleBase::Get<CDevice>(hPort)) return _OldGenTL::__DevGetXml(hPort, sURL, piSize);
    return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCGetURL"));
  });
}

VEXA_API GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                uint32_t* piSize) {
  return Guarded(CLIENT("GCGetPortInfo"), [&]() -> GC_ERROR {
    if (CHandleBase::Get<CTLC>(hPort)) return PortInfo(kTlPort, iInfoCmd, piType, pBuffer, piSize);
    if (CHandleBase::Get<CDevice>(hPort)) return PortInfo(kDevicePort, iInfoCmd, piType, pBuffer, piSize);
    return VEXA_FAIL(GC_ERR_INVALID_HANDLE, CLIENT("GCGetPortInfo"));
  });
}

VEXA_API GC_ERROR GCReadData(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, uint32_t* piSize) {
  return Guarded(CLIENT("GCReadData"), [&]() -> GC_ERROR {
    // A null size pointer is passed through as null, so the inner call decides how to treat it;
    // otherwise the inner call gets a 64-bit copy of the caller's 32-bit size.
    if (!piSize) return _OldGenTL::__GCReadData(hPort, 0, iAddress, pBuffer, nullptr);
    uint64_t size = *piSize;
    return _OldGenTL::__GCReadData(hPort, 0, iAddress, pBuffer, &size);
  });
}

VEXA_API GC_ERROR GCWriteData(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, uint32_t* piSize) {
  return Guarded(CLIENT("GCWriteData"), [&]() -> GC_ERROR {
    char line[64];
    // The debug line shows only the low 32 bits of the address; for example, 0x100000010 prints as
    // 0x00000010.
    std::snprintf(line, sizeof line, "Writing to address 0x%08X\n", static_cast<uint32_t>(iAddress));
    platform::OutputDebugString(line);
    if (!piSize) return _OldGenTL::__GCWriteData(hPort, 0, iAddress, pBuffer, nullptr);
    uint64_t size = *piSize;
    return _OldGenTL::__GCWriteData(hPort, 0, iAddress, pBuffer, &size);
  });
}

// Forwards with null for the first two arguments; the new transport layer handle comes back
// through phTL.
VEXA_API GC_ERROR TLOpen(TL_HANDLE* phTL) { return _OldGenTL::__TLOpen(nullptr, nullptr, phTL); }

VEXA_API GC_ERROR TLClose(TL_HANDLE hTL) {
  return Guarded(CLIENT("TLClose"), [&] { return _OldGenTL::__TLClose(hTL); });
}

}  // extern "C"
