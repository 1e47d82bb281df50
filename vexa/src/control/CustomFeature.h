// The custom features behind DevQueryCustomFeature: image size, the camera's
// serial port, Mono12Packed unpacking and the display helpers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexa/gentl.h"

namespace CustomFeatures {

// Camera UART registers in the device's address space.
constexpr uint32_t kUartReceiveCount = 0x80000;  // 32-bit count of waiting bytes, big-endian
constexpr uint32_t kUartReceiveData = 0x80004;
constexpr uint32_t kUartTransmit = 0x80104;  // little-endian count, the bytes, zero padding to 4

// Where the serial exchange reads and writes the camera's registers. Data pass in
// device byte order; a result other than GC_ERR_SUCCESS is a failed transfer.
class UartPort {
 public:
  virtual ~UartPort() = default;
  virtual GC_ERROR Read(uint32_t address, void* buffer, uint32_t size) = 0;
  virtual GC_ERROR Write(uint32_t address, const void* buffer, uint32_t size) = 0;
};

// The port of an opened device (GCReadData/GCWriteData on it).
class DeviceUartPort : public UartPort {
 public:
  explicit DeviceUartPort(DEV_HANDLE device) : m_device(device) {}
  GC_ERROR Read(uint32_t address, void* buffer, uint32_t size) override;
  GC_ERROR Write(uint32_t address, const void* buffer, uint32_t size) override;

 private:
  DEV_HANDLE m_device;
};

// Runs the feature named by the record's identifier. `size` is the output size
// (never null from the export, which stands in 0 for a null pointer).
GC_ERROR Query(DEV_HANDLE device, const void* query, uint32_t querySize, void* out, uint32_t* size);

GC_ERROR CFGetImageBufferSize(uint32_t pixelFormat, uint32_t width, uint32_t height, void* out, uint32_t* size);
GC_ERROR CFSendUart(UartPort& port, const CF_QUERY_SEND_UART& query, void* out, uint32_t* size);
GC_ERROR CFUnpackMono12Packed(const void* source, uint32_t sourceLength, void* out, uint32_t* size);
GC_ERROR CFCreateDisplayHeader(uint32_t pixelFormat, uint32_t width, uint32_t height, uint8_t topDown, void* out,
                               uint32_t* size);
GC_ERROR CFFreeDisplayHeader(const void* header);
GC_ERROR CFDrawImage(const void* header, const VEXA_SURFACE* surface, const void* bits, uint32_t x, uint32_t y,
                     uint32_t width, uint32_t height);

// Whether a header came from CFCreateDisplayHeader and was not freed yet.
bool IsDisplayHeader(const void* header);

// Mono12Packed unpacking. A source of n bytes holds n * 2 / 3 whole pixels; each
// variant writes exactly that many 16-bit little-endian pixels and reads no byte
// outside the source. Neither pointer needs any alignment.
constexpr size_t Mono12PackedPixels(size_t sourceLength) { return sourceLength / 3 * 2 + (sourceLength % 3 == 2); }
void UnpackMono12PackedScalar(const uint8_t* source, size_t sourceLength, uint8_t* out);
// The fastest variant this processor runs.
void UnpackMono12Packed(const uint8_t* source, size_t sourceLength, uint8_t* out);

// The vector variants, for tests and benchmarks: null when the processor lacks them.
using UnpackFn = void (*)(const uint8_t* source, size_t sourceLength, uint8_t* out);
UnpackFn UnpackMono12PackedSsse3();
UnpackFn UnpackMono12PackedAvx2();

}  // namespace CustomFeatures
