// What qrxreg serves: the camera (interface and device selectors as vexa-tool
// takes them), the read time and the idle time. The command line wins over the
// environment (VEXA_QRXREG_*), which wins over the settings store (key
// Software\Corvane\Vexa\QRXReg), which wins over the defaults.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "vexa/component/bus.h"

namespace qrxreg {

struct Settings {
  std::optional<std::string> interface;
  std::optional<std::string> device;
  uint32_t readTimeoutMs = 1000;
  uint32_t idleSeconds = 30;
  vexa::component::BusKind bus = vexa::component::BusKind::Session;
};

inline constexpr uint32_t kMaxReadTimeoutMs = 20000;  // well below the bus's own call time-out (25 s)
inline constexpr uint32_t kMaxIdleSeconds = 86400;
inline constexpr const char* kStoreKey = "Software\\Corvane\\Vexa\\QRXReg";

// The environment and the store over the defaults. Values out of range are
// refused with a message in *error.
bool LoadSettings(Settings* s, std::string* error);

}  // namespace qrxreg
