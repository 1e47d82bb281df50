// An IPort over a transport layer's port handle: register and memory accesses of
// the node map become GCReadData / GCWriteData calls. Header-only, so the node map
// library itself never links a transport layer; its users do.
#pragma once

#include <cstdint>
#include <string>

#include "vexa/genicam/node_map.h"
#include "vexa/gentl.h"

namespace vexa::genicam {

class CGenTLPort : public IPort {
 public:
  explicit CGenTLPort(PORT_HANDLE port) : port_(port) {}

  void Read(void* pBuffer, int64_t address, int64_t length) override {
    Check(length);
    uint32_t size = static_cast<uint32_t>(length);
    lastError_ = GCReadData(port_, static_cast<uint64_t>(address), pBuffer, &size);
    if (lastError_ == GC_ERR_SUCCESS && size != static_cast<uint32_t>(length)) lastError_ = GC_ERR_ERROR;
    if (lastError_ != GC_ERR_SUCCESS) VEXA_GC_THROW(AccessException, "Failure reading device data" + Reason());
  }

  void Write(const void* pBuffer, int64_t address, int64_t length) override {
    Check(length);
    uint32_t size = static_cast<uint32_t>(length);
    lastError_ = GCWriteData(port_, static_cast<uint64_t>(address), pBuffer, &size);
    if (lastError_ == GC_ERR_SUCCESS && size != static_cast<uint32_t>(length)) lastError_ = GC_ERR_ERROR;
    if (lastError_ != GC_ERR_SUCCESS) VEXA_GC_THROW(AccessException, "Failure writing device data" + Reason());
  }

  // The result of the last access (GC_ERR_SUCCESS after a good one), so a caller can
  // tell a time-out from a refusal.
  GC_ERROR LastError() const { return lastError_; }

 private:
  void Check(int64_t length) {
    if (length < 0 || length > 0x7FFFFFFF) {
      lastError_ = GC_ERR_INVALID_PARAMETER;
      VEXA_GC_THROW(InvalidArgumentException, "an access of " + std::to_string(length) + " bytes");
    }
  }
  std::string Reason() const {
    char text[256] = {};
    uint32_t size = sizeof text;
    GC_ERROR code = GC_ERR_SUCCESS;
    if (GCGetLastError(&code, text, &size) == GC_ERR_SUCCESS && text[0]) return std::string(" (") + text + ")";
    return " (error " + std::to_string(lastError_) + ")";
  }

  PORT_HANDLE port_;
  GC_ERROR lastError_ = GC_ERR_SUCCESS;
};

}  // namespace vexa::genicam
