// Command line of the vexa-sim program.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "vexa/sim/camera.h"

namespace vexa::sim {

struct SimOptions {
  CameraConfig config;
  unsigned count = 1;  // cameras on consecutive addresses from config.address
  bool help = false;
  bool json = false;  // cameras and counters as JSON lines instead of text
};

// Parses argv[1..]; false with a message on a bad option or value.
bool ParseOptions(int argc, const char* const* argv, SimOptions* out, std::string* error);
std::string Usage();

// Pixel format names of the simulator ("Mono8", "Mono12Packed", "Mono16"); 0 / nullptr when unknown.
uint32_t PixelFormatFromName(const std::string& name);
const char* PixelFormatName(uint32_t pixel_format);

// A serial-port script: one `"request" => "reply"` pair per line, texts in double
// quotes with the escapes \r \n \t \0 \\ \" and \xHH; a request written * (no
// quotes) matches any request no other line matches. Blank lines and lines starting
// with # are skipped. False with the line's number and the fault on a bad line.
bool ParseUartScript(const std::string& text, std::vector<std::pair<std::string, std::string>>* out,
                     std::string* error);

}  // namespace vexa::sim
