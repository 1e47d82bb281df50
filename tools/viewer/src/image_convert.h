// Camera pixels to something a screen shows: Mono8, Mono10/12/16 (16-bit
// containers), Mono12Packed, Bayer 8-bit (all four orders) and RGB8.
#pragma once
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexaviewer {

namespace pfnc {
constexpr uint32_t kMono8 = 0x01080001, kMono10 = 0x01100003, kMono12 = 0x01100005, kMono16 = 0x01100007,
                   kMono12Packed = 0x010C0006, kBayerGR8 = 0x01080008, kBayerRG8 = 0x01080009, kBayerGB8 = 0x0108000A,
                   kBayerBG8 = 0x0108000B, kRGB8 = 0x02180014;
}

// The image, or a null QImage with the reason in *why when the format is not one
// of the above or the data is shorter than width x height needs.
QImage ConvertImage(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint32_t pixelFormat,
                    std::string* why);

// "Mono8", "BayerRG8", ... or the number in hex.
std::string PixelFormatName(uint32_t pixelFormat);

}  // namespace vexaviewer
