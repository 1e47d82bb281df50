// Command line of the vexa-sim program.
#pragma once
#include <string>

#include "vexa/sim/camera.h"

namespace vexa::sim {

struct SimOptions {
  CameraConfig config;
  unsigned count = 1;  // cameras on consecutive addresses from config.address
  bool help = false;
};

// Parses argv[1..]; false with a message on a bad option or value.
bool ParseOptions(int argc, const char* const* argv, SimOptions* out, std::string* error);
std::string Usage();

// Pixel format names of the simulator ("Mono8", "Mono12Packed", "Mono16"); 0 / nullptr when unknown.
uint32_t PixelFormatFromName(const std::string& name);
const char* PixelFormatName(uint32_t pixel_format);

}  // namespace vexa::sim
