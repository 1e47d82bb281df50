// The camera's serial port through the transport layer: bytes go out in transmit
// blocks (custom feature CF_SEND_UART), bytes coming back are collected from the
// receive registers and wait here until a read takes them. The camera is opened
// on first use and closed when it stops answering, so a later call finds it again.
#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "session.h"
#include "settings.h"
#include "vexa/clserqrx/iuart.h"

namespace qrxreg {

using vexa::clser::Result;

class SerialSession {
 public:
  SerialSession(const Settings& settings, std::ostream& log);
  ~SerialSession();

  // Sends all of `bytes`; *sent is what went out before a failure.
  Result Write(const std::string& bytes, size_t* sent, int32_t* detail);
  // Up to `max` bytes, waiting for the first one up to the read time.
  Result Read(size_t max, std::string* out, int32_t* detail);
  void Close();

 private:
  Result Open(int32_t* detail);
  Result Collect(int32_t* detail);
  Result Lost(GC_ERROR e, const std::string& what, int32_t* detail);

  Settings settings_;
  std::ostream& log_;
  std::unique_ptr<vexatool::Session> session_;
  std::unique_ptr<vexatool::Device> device_;
  std::string pending_;  // received, not yet read
};

// Bytes held for readers before the camera is left to keep the rest.
inline constexpr size_t kMaxPending = 1u << 20;
// Largest receive count taken from a camera in one poll.
inline constexpr uint32_t kMaxReceiveCount = 65536;

}  // namespace qrxreg
