// IUART on the camera's serial port: characters are the line's bytes.
#include "uart_object.h"

namespace qrxreg {
namespace {

namespace component = vexa::component;
using vexa::clser::IUART;

class UartObject : public component::Implements<IUART, component::IAutomation> {
 public:
  explicit UartObject(std::shared_ptr<SerialSession> session) : session_(std::move(session)) {}

  Result WriteUART(uint32_t* count, const char16_t* text, int32_t* result) override {
    // Characters are taken until *count is reached or a NUL is met; a count larger than the text
    // is safe only because of that NUL.
    if (!count || !text || !result) return component::kPointer;
    *result = 0;
    std::string bytes;
    for (uint32_t i = 0; i < *count && text[i]; ++i) {
      // Text longer than kUartMaxText or with a character above 0xFF is refused as a whole, with
      // nothing sent and *count set to 0.
      if (i >= vexa::clser::kUartMaxText || text[i] > 0xFF) {
        *count = 0;
        return vexa::clser::kUartBadText;
      }
      bytes += static_cast<char>(text[i]);
    }
    size_t sent = 0;
    Result r = session_->Write(bytes, &sent, result);
    *count = static_cast<uint32_t>(sent);
    return r;
  }

  Result ReadUART(uint32_t* count, char16_t* text, int32_t* result) override {
    // text may be null only when *count is 0.
    if (!count || !result || (*count && !text)) return component::kPointer;
    *result = 0;
    const uint32_t room = *count;
    *count = 0;
    if (room == 0) return component::kOk;
    std::string bytes;
    // One place of room is kept for the terminating NUL, so a room of 1 reads nothing and returns
    // an empty string.
    Result r = session_->Read(room - 1, &bytes, result);
    if (component::Failed(r)) {
      text[0] = u'\0';
      return r;
    }
    // The byte goes through uint8_t so 0x80..0xFF become U+0080..U+00FF instead of sign-extended
    // values.
    for (size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]));
    text[bytes.size()] = u'\0';
    *count = static_cast<uint32_t>(bytes.size());
    return component::kOk;
  }

 private:
  std::shared_ptr<SerialSession> session_;
};

}  // namespace

Result UartFactory::CreateInstance(component::IUnknown* outer, const component::Guid& iid, void** out) {
  if (!out) return component::kPointer;
  *out = nullptr;
  if (outer) return component::kNoAggregation;
  // Live objects share one session; once the last is gone the weak pointer expires, the session's
  // destructor closes the camera, and the next object opens a new one.
  auto session = session_.lock();
  if (!session) {
    session = std::make_shared<SerialSession>(settings_, log_);
    session_ = session;
  }
  auto* object = new (std::nothrow) UartObject(std::move(session));
  if (!object) return component::kOutOfMemory;
  Result r = object->QueryInterface(iid, out);
  // If QueryInterface fails this release destroys the object, and the session with it when it was
  // the only holder.
  object->Release();  // the creator's reference; *out holds its own on success
  return r;
}

}  // namespace qrxreg
