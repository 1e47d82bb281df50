// IUART: a camera's serial port, offered by the QRXReg class from a local server.
// Text crosses it as 16-bit characters; each character carries one byte of the
// serial line (0 to 255), so byte counts and character counts agree.
#pragma once
#include <cstdint>
#include <memory>

#include "vexa/component/bus.h"
#include "vexa/component/component.h"

namespace vexa::clser {

using component::Guid;
using component::Result;

inline constexpr Guid kClsidQRXReg{0x8290C7DB, 0x24BA, 0x4AC5, {0xA4, 0xE8, 0xF7, 0x14, 0x1D, 0xAA, 0x21, 0x5A}};
inline constexpr Guid kIidUART{0x15D3E9BF, 0x5D3A, 0x4907, {0x86, 0x5E, 0xFA, 0x9C, 0x05, 0xA3, 0x35, 0xC7}};

// Failures of the serial port itself (the method's return value); *result then
// holds the transport layer's GC_ERROR of the step that failed, 0 otherwise.
inline constexpr Result kUartNoCamera = component::ResultCode(0x80040201);  // none reachable as configured
inline constexpr Result kUartBusy = component::ResultCode(0x80040202);      // another application controls it
inline constexpr Result kUartTimeout = component::ResultCode(0x80040203);   // nothing arrived in the read time
inline constexpr Result kUartIo = component::ResultCode(0x80040204);        // the camera stopped answering
inline constexpr Result kUartBadText = component::ResultCode(0x80040205);   // a character above 255, or too long

// Longest text one WriteUART sends, and most characters one ReadUART returns.
inline constexpr uint32_t kUartMaxText = 16384;
inline constexpr uint32_t kUartMaxRead = 65536;

class IUART : public component::IAutomation {
 public:
  static constexpr const Guid& kIid = kIidUART;
  // Sends the NUL-terminated `text`, at most *count characters of it; *count
  // becomes the number sent.
  virtual Result WriteUART(uint32_t* count, const char16_t* text, int32_t* result) = 0;
  // `text` has room for *count characters including the terminating NUL. Waits
  // for the first byte up to the server's read time, then returns what has
  // arrived, at most *count - 1 characters (the rest stays for the next read),
  // NUL-terminated; *count becomes the number returned. Bytes of value 0 are
  // returned as characters like any other: count them, do not look for the NUL.
  virtual Result ReadUART(uint32_t* count, char16_t* text, int32_t* result) = 0;

 protected:
  ~IUART() = default;
};

// Client side: lets GetClassObject / CreateInstance hand out IUART proxies.
void RegisterUartProxy();
// Server side: the stub that answers IUART calls on an exported object.
void InstallUartStub(sdbus::IObject& object, const std::string& dbusInterface, component::IUnknown* iface);

}  // namespace vexa::clser
