// The capture engine on an in-memory link, made once per fuzzing process: the
// targets that play packets through the engine share it.
#pragma once
#include <cstdint>
#include <memory>

#include "vexa/platform/deviceio.h"
#include "vexa/tarvod/tarvod.h"

namespace vexa::fuzz {

inline constexpr uint32_t kCamera = 0x0A01FEA9;  // 169.254.1.10 in network order
inline constexpr uint32_t kHost = 0x0101FEA9;    // 169.254.1.1
inline constexpr uint16_t kPort = 0xBD2F;        // 12221 in network order

struct EngineWorld {
  std::unique_ptr<vexa::platform::KernelQueue> queue = vexa::platform::KernelQueue::CreateManual();
  vexa::tarvod::DriverPtr driver;
  std::shared_ptr<vexa::tarvod::VirtualLink> link = vexa::tarvod::VirtualLink::Create();
  EngineWorld() {
    vexa::tarvod::DriverOptions o;
    o.queue = queue.get();
    driver = vexa::tarvod::DriverEntry(o);
    vexa::tarvod::BindAdapter(*driver, link->CreatePath(), "fuzz0");
  }
};

// Never destroyed: libFuzzer may exit from any thread.
inline EngineWorld& W() {
  static EngineWorld* w = new EngineWorld;
  return *w;
}

}  // namespace vexa::fuzz
