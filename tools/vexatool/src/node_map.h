// The few camera features vexa-tool needs (Width, Height, PixelFormat,
// PayloadSize, AcquisitionStart/Stop), found in the camera's GenICam XML: an
// Integer, Enumeration or Command leads through pValue to a register node
// (IntReg or MaskedIntReg) whose address, length, byte order and bits it uses.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vexatool {

class Device;

struct RegisterRef {
  uint32_t address = 0;
  uint32_t length = 4;     // 1 to 8 bytes
  bool bigEndian = true;   // GigE Vision cameras are big-endian
  int lsb = -1, msb = -1;  // bit range of a MaskedIntReg, GenICam numbering; -1: the whole register
};

class FeatureMap {
 public:
  // Throws ToolError when the text is not a GenICam register description.
  static FeatureMap Parse(const std::string& xml);

  bool Has(const std::string& feature) const { return nodes_.count(feature) != 0; }
  // The register behind a feature, or nullopt when it has none this map understands.
  std::optional<RegisterRef> Register(const std::string& feature) const;
  // A Command's value (CommandValue), or nullopt.
  std::optional<uint64_t> CommandValue(const std::string& feature) const;
  // An Enumeration's entries, name -> value.
  std::map<std::string, int64_t> EnumEntries(const std::string& feature) const;

 private:
  struct Node {
    std::string type;  // element name: Integer, IntReg, ...
    std::string pValue;
    std::optional<RegisterRef> reg;  // IntReg, MaskedIntReg
    std::optional<uint64_t> commandValue;
    std::map<std::string, int64_t> entries;
  };
  std::map<std::string, Node> nodes_;
};

// Feature access through an opened camera. All throw ToolError with the feature's name.
int64_t ReadFeature(const Device& device, const FeatureMap& map, const std::string& feature);
void WriteFeature(const Device& device, const FeatureMap& map, const std::string& feature, int64_t value);
void ExecuteCommand(const Device& device, const FeatureMap& map, const std::string& feature);
// The entry name of an Enumeration's current value ("" when no entry has it).
std::string ReadEnumEntry(const Device& device, const FeatureMap& map, const std::string& feature);

// Decoding and encoding of a register's bytes (device order) under a RegisterRef.
int64_t DecodeRegister(const RegisterRef& r, const uint8_t* bytes);
// Lays `value` into the bits of `bytes` (already holding the register's current
// content for a masked register).
void EncodeRegister(const RegisterRef& r, int64_t value, uint8_t* bytes);

}  // namespace vexatool
