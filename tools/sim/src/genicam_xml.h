// The simulator's GenICam description: XML text for its feature registers and
// the zip container it may be served in.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vexa/sim/camera.h"

namespace vexa::sim {

// GenICam XML (schema 1.1, GEV standard namespace) describing the bootstrap and
// feature registers of a camera with this configuration.
std::string BuildDescriptionXml(const CameraConfig& config);

// A zip archive holding one file, deflated (zlib); empty on failure.
std::vector<uint8_t> ZipSingleFile(const std::string& name, const std::string& content);

}  // namespace vexa::sim
