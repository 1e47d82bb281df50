// The Camera Link serial functions: each call is logged to urt.log and forwarded
// as text to the IUART interface of a QRXReg object in its local server.
#include "vexa/clserqrx.h"

#include <cstring>
#include <memory>
#include <new>

#include "urt_log.h"
#include "vexa/clserqrx/iuart.h"

namespace {

using namespace vexa::clser;
namespace component = vexa::component;

constexpr uint32_t kRefMagic = 0x51525852;  // "QRXR"

struct SerialRef {
  uint32_t magic = kRefMagic;
  component::IClassFactory* factory = nullptr;
  IUART* uart = nullptr;
};

// The reference when it is one of ours and still open; null otherwise.
SerialRef* Ref(void* serialRef) {
  auto* s = static_cast<SerialRef*>(serialRef);
  return s && s->magic == kRefMagic ? s : nullptr;
}

// Serial bytes and 16-bit characters map one to one; other characters cannot be
// sent on the line and read back as '?'.
char16_t Widen(int8_t c) { return static_cast<char16_t>(static_cast<uint8_t>(c)); }
int8_t Narrow(char16_t c) { return static_cast<int8_t>(c <= 0xFF ? c : '?'); }

int32_t Init(uint32_t serialIndex, void** serialRefPtr) {
  UrtLog log;
  log.Header();
  log.Print(":Init\n\n");
  if (!serialRefPtr) return -1;
  *serialRefPtr = nullptr;
  if (serialIndex != 0) return -1;

  log.Print("Initialize the COM runtime...\n");
  component::InitializeThread();
  RegisterUartProxy();
  auto ref = std::unique_ptr<SerialRef>(new (std::nothrow) SerialRef);
  if (!ref) return -1;

  log.Print("Get the class factory interface for the QRXReg class...\n");
  void* p = nullptr;
  component::Result r =
      component::GetClassObject(kClsidQRXReg, component::kContextLocalServer, component::kIidClassFactory, &p);
  if (component::Failed(r) || !p) {
    log.Print("Failed!\n");
    return -1;
  }
  ref->factory = static_cast<component::IClassFactory*>(p);

  log.Print("Create the QRXReg object and get back the IUART interface...\n");
  p = nullptr;
  r = ref->factory->CreateInstance(nullptr, kIidUART, &p);
  if (component::Failed(r) || !p) {
    log.Print("CreateInstance() UART failed, ret %d\n", r);
    ref->factory->Release();
    return -1;
  }
  ref->uart = static_cast<IUART*>(p);
  *serialRefPtr = ref.release();
  return 0;
}

int32_t Read(void* serialRef, int8_t* buffer, uint32_t* bufferSize) {
  UrtLog log;
  log.Header();
  log.Print(":clSerialRead\n\n");
  SerialRef* s = Ref(serialRef);
  if (!s || !s->uart || !buffer || !bufferSize) return -1;
  const uint32_t capacity = *bufferSize;
  // The text buffer has a character for each byte of the caller's buffer.
  uint32_t count = std::min(capacity, kUartMaxRead);
  auto text = std::unique_ptr<char16_t[]>(new (std::nothrow) char16_t[count + 1]);
  if (!text) return -1;
  int32_t result = 0;
  component::Result r = s->uart->ReadUART(&count, text.get(), &result);
  if (component::Failed(r)) {
    log.Print("ReadUART Error, return value is: %d", r);
    return -1;
  }
  // Into the caller's buffer, the terminating NUL included.
  if (capacity == 0) return 0;
  uint32_t n = std::min(count, capacity - 1);
  for (uint32_t i = 0; i < n; ++i) buffer[i] = Narrow(text[i]);
  buffer[n] = 0;
  *bufferSize = n;
  return 0;
}

int32_t Write(void* serialRef, int8_t* buffer, uint32_t* bufferSize) {
  UrtLog log;
  log.Header();
  log.Print(":clSerialWrite entered\n\n");
  SerialRef* s = Ref(serialRef);
  if (!s || !s->uart) {
    log.Print(":clSerialWrite ERROR - no pUART\n\n");
    return -1;
  }
  if (!buffer || !bufferSize) return -1;
  // Text up to its NUL, but never read past the caller's byte count.
  const uint32_t length =
      static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(buffer), std::min(*bufferSize, kUartMaxText)));
  auto text = std::unique_ptr<char16_t[]>(new (std::nothrow) char16_t[length + 1]);
  if (!text) return -1;
  for (uint32_t i = 0; i < length; ++i) text[i] = Widen(buffer[i]);
  text[length] = u'\0';
  uint32_t count = length;
  int32_t result = 0;
  component::Result r = s->uart->WriteUART(&count, text.get(), &result);
  *bufferSize = count;
  if (component::Failed(r)) {
    log.Print("WriteUART Error, return value is: %d", r);
    return -1;
  }
  return 0;
}

int32_t Close(void* serialRef) {
  UrtLog log;
  log.Header(true);
  log.Print(":Close\n**************************************\n\n");
  SerialRef* s = Ref(serialRef);
  if (!s) return 0;
  if (s->uart) s->uart->Release();
  if (s->factory) s->factory->Release();
  s->magic = 0;
  delete s;
  return 0;
}

}  // namespace

// No exception leaves a C caller's call.
extern "C" int32_t clSerialInit(uint32_t serialIndex, void** serialRefPtr) {
  try {
    return Init(serialIndex, serialRefPtr);
  } catch (...) {
    return -1;
  }
}

extern "C" int32_t clSerialRead(void* serialRef, int8_t* buffer, uint32_t* bufferSize, uint32_t) {
  try {
    return Read(serialRef, buffer, bufferSize);
  } catch (...) {
    return -1;
  }
}

extern "C" int32_t clSerialWrite(void* serialRef, int8_t* buffer, uint32_t* bufferSize, uint32_t) {
  try {
    return Write(serialRef, buffer, bufferSize);
  } catch (...) {
    return -1;
  }
}

extern "C" int32_t clSerialClose(void* serialRef) {
  try {
    return Close(serialRef);
  } catch (...) {
    return 0;
  }
}
