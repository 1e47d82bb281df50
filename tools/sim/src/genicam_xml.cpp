// GenICam XML of the simulator's registers, and a one-file zip writer for
// serving it compressed.
#include "genicam_xml.h"

#include <zlib.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "chunks.h"
#include "device_model.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvsp.h"

namespace vexa::sim {

using namespace vexa::common;

namespace {

// Bytes of 0x80 and above pass unchanged, so UTF-8 survives; newline and carriage return are
// dropped like other control bytes. For example, "A&B<1>" becomes "A&amp;B&lt;1&gt;". Here it is
// applied only to the model and vendor names taken from the configuration.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

// Pads to at least four upper-case digits: 0x938 gives "0x0938", while 0x12345 keeps all five
// digits. The 16-byte buffer holds "0x", eight digits and the terminator.
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04X", v);
  return b;
}

// A limit as XML Schema writes a double, without exponent.
std::string Number(double v) {
  char b[32];
  // Whole values use %.0f, so 1000000 prints as "1000000" where %g would give "1e+06". Fractions
  // use %g, whose six significant digits print 0.1f as "0.1" rather than its float rounding.
  std::snprintf(b, sizeof b, v == static_cast<double>(static_cast<int64_t>(v)) ? "%.0f" : "%g", v);
  return b;
}

// Every helper appends one complete node to the public stream o. BuildDescriptionXml also writes
// raw nodes to o between calls, so the order of calls is the order of the document.
class XmlWriter {
 public:
  std::ostringstream o;

  // Names and tooltips go out unescaped. Each pFeature must name a node emitted elsewhere in the
  // same document.
  void Category(const char* name, const char* tip, std::initializer_list<const char*> features) {
    o << "  <Category Name=\"" << name << "\" NameSpace=\"Standard\">\n    <ToolTip>" << tip << "</ToolTip>\n";
    for (const char* f : features) o << "    <pFeature>" << f << "</pFeature>\n";
    o << "  </Category>\n";
  }

  // An Integer feature over a register node, with optional range and lock.
  void Integer(const char* name, const char* tip, const char* reg, const std::string& min, const std::string& max,
               const std::string& inc = "", const char* visibility = "Beginner", bool locked = false) {
    // Empty min, max or inc strings leave that element out. A value starting with 'p' becomes a
    // pointer to the node named by the rest: "pWidthMax" gives <pMax>WidthMax</pMax>, while "16"
    // gives <Min>16</Min>. With locked set, the feature becomes read-only whenever TLParamsLocked
    // is nonzero.
    o << "  <Integer Name=\"" << name << "\" NameSpace=\"Standard\">\n    <ToolTip>" << tip << "</ToolTip>\n";
    o << "    <Visibility>" << visibility << "</Visibility>\n";
    if (locked) o << "    <pIsLocked>TLParamsLocked</pIsLocked>\n";
    o << "    <pValue>" << reg << "</pValue>\n";
    if (!min.empty())
      o << (min[0] == 'p' ? "    <pMin>" + min.substr(1) + "</pMin>\n" : "    <Min>" + min + "</Min>\n");
    if (!max.empty())
      o << (max[0] == 'p' ? "    <pMax>" + max.substr(1) + "</pMax>\n" : "    <Max>" + max + "</Max>\n");
    if (!inc.empty()) o << "    <Inc>" << inc << "</Inc>\n";
    o << "  </Integer>\n";
  }

  void IntReg(const char* name, uint32_t address, uint32_t length, const char* access,
              const std::string& port = "Device") {
    // These register nodes carry no NameSpace and use the "Device" port unless a chunk port is
    // given.
    o << "  <IntReg Name=\"" << name << "\">\n";
    Register(address, length, access, port);
    o << "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
  }

  // Bits msb..lsb of a big-endian 32-bit register, numbered from 0 at the most
  // significant bit as GenICam does for big-endian registers.
  void MaskedIntReg(const char* name, const char* tip, uint32_t address, const char* access, int lsb, int msb,
                    const char* visibility = "Expert") {
    o << "  <MaskedIntReg Name=\"" << name << "\">\n    <ToolTip>" << tip << "</ToolTip>\n";
    o << "    <Visibility>" << visibility << "</Visibility>\n";
    Register(address, 4, access);
    // One bit is written as <Bit>, a field as LSB and MSB. Because numbering starts at the most
    // significant bit, LSB 31 and MSB 16 select the low 16 bits of the word.
    if (lsb == msb)
      o << "    <Bit>" << lsb << "</Bit>\n";
    else
      o << "    <LSB>" << lsb << "</LSB>\n    <MSB>" << msb << "</MSB>\n";
    o << "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </MaskedIntReg>\n";
  }

  void StringReg(const char* name, const char* tip, uint32_t address, uint32_t length, const char* access) {
    // The length is the byte size of the string area read from the device.
    o << "  <StringReg Name=\"" << name << "\" NameSpace=\"Standard\">\n    <ToolTip>" << tip << "</ToolTip>\n";
    Register(address, length, access);
    o << "  </StringReg>\n";
  }

  void Command(const char* name, const char* tip, const char* reg, uint32_t value,
               const char* visibility = "Beginner") {
    // Executing the command writes CommandValue to the register, so several commands can share one
    // register with different values.
    o << "  <Command Name=\"" << name << "\" NameSpace=\"Standard\">\n    <ToolTip>" << tip << "</ToolTip>\n";
    o << "    <Visibility>" << visibility << "</Visibility>\n";
    o << "    <pValue>" << reg << "</pValue>\n    <CommandValue>" << value << "</CommandValue>\n  </Command>\n";
  }

  void Enumeration(const char* name, const char* tip, const char* reg,
                   const std::vector<std::pair<std::string, uint32_t>>& entries, const char* visibility = "Beginner",
                   bool locked = false, std::initializer_list<const char*> selected = {}) {
    // Entry values are written through Hex. Each selected name becomes a pSelected, marking the
    // features whose meaning depends on this selector.
    o << "  <Enumeration Name=\"" << name << "\" NameSpace=\"Standard\">\n    <ToolTip>" << tip << "</ToolTip>\n";
    o << "    <Visibility>" << visibility << "</Visibility>\n";
    if (locked) o << "    <pIsLocked>TLParamsLocked</pIsLocked>\n";
    for (const auto& e : entries)
      o << "    <EnumEntry Name=\"" << e.first << "\" NameSpace=\"Standard\">\n      <Value>" << Hex(e.second)
        << "</Value>\n    </EnumEntry>\n";
    o << "    <pValue>" << reg << "</pValue>\n";
    for (const char* f : selected) o << "    <pSelected>" << f << "</pSelected>\n";
    o << "  </Enumeration>\n";
  }

  // A Float feature over a big-endian single-precision register of the device.
  void Float(const char* name, const char* tip, uint32_t address, float min, float max, const char* unit,
             const char* visibility = "Beginner") {
    // The register node's name is the feature name plus "Reg", so every Float creates two nodes
    // and its name must not clash with an existing one. Limits go through Number so they carry no
    // exponent.
    const std::string reg = std::string(name) + "Reg";
    o << "  <Float Name=\"" << name << "\" NameSpace=\"Standard\">\n    <ToolTip>" << tip << "</ToolTip>\n";
    o << "    <Visibility>" << visibility << "</Visibility>\n    <pValue>" << reg << "</pValue>\n";
    o << "    <Min>" << Number(min) << "</Min>\n    <Max>" << Number(max) << "</Max>\n    <Unit>" << unit
      << "</Unit>\n  </Float>\n";
    FloatReg(reg.c_str(), address, 4, "RW", "Device");
  }

  void FloatReg(const char* name, uint32_t address, uint32_t length, const char* access, const std::string& port) {
    // The chunk loop reuses this node shape by hand for the ExposureTime chunk.
    o << "  <FloatReg Name=\"" << name << "\">\n";
    Register(address, length, access, port);
    o << "    <Endianess>BigEndian</Endianess>\n  </FloatReg>\n";
  }

  // A Boolean feature over a 0/1 register of the device.
  void Boolean(const char* name, const char* tip, const char* reg, const char* visibility = "Beginner") {
    o << "  <Boolean Name=\"" << name << "\" NameSpace=\"Standard\">\n    <ToolTip>" << tip << "</ToolTip>\n";
    o << "    <Visibility>" << visibility << "</Visibility>\n    <pValue>" << reg << "</pValue>\n";
    // Only register values 0 and 1 map to false and true.
    o << "    <OnValue>1</OnValue>\n    <OffValue>0</OffValue>\n  </Boolean>\n";
  }

  void Register(uint32_t address, uint32_t length, const char* access, const std::string& port = "Device") {
    o << "    <Address>" << Hex(address) << "</Address>\n    <Length>" << length << "</Length>\n";
    o << "    <AccessMode>" << access << "</AccessMode>\n    <pPort>" << port << "</pPort>\n";
    // NoCache makes every read go to the device, since values such as the offsets and the
    // timestamp change on the device side.
    o << "    <Cachable>NoCache</Cachable>\n";
  }
};

}  // namespace

// Builds the whole document in one pass. Each feature is followed by the register node it points
// to, and the Device port comes last.
std::string BuildDescriptionXml(const CameraConfig& c) {
  XmlWriter w;
  auto& o = w.o;
  o << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  o << "<RegisterDescription ModelName=\"" << Escape(c.model) << "\" VendorName=\"" << Escape(c.manufacturer)
    << "\" ToolTip=\"Simulated GigE Vision camera\" StandardNameSpace=\"GEV\""
    << " SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\""
    << " MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\""
    << " ProductGuid=\"6F3A9C12-4B7E-4D21-9A53-1E0C2B7D8F40\" VersionGuid=\"A1D45E6B-2C38-4F97-8B0E-53C7A9D21F64\""
    << " xmlns=\"http://www.genicam.org/GenApi/Version_1_1\""
    << " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    << " xsi:schemaLocation=\"http://www.genicam.org/GenApi/Version_1_1 "
       "http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd\">\n";

  // Every name listed here must match a Category emitted below.
  w.Category("Root", "Features of the camera",
             {"DeviceControl", "ImageFormatControl", "AcquisitionControl", "AnalogControl", "ChunkDataControl",
              "TransportLayerControl"});
  w.Category(
      "DeviceControl", "Device identity",
      {"DeviceVendorName", "DeviceModelName", "DeviceVersion", "DeviceManufacturerInfo", "DeviceID", "DeviceUserID"});
  w.Category("ImageFormatControl", "Image size and format",
             {"SensorWidth", "SensorHeight", "Width", "Height", "OffsetX", "OffsetY", "PixelFormat"});
  w.Category(
      "AcquisitionControl", "Starting and stopping the image stream",
      {"AcquisitionMode", "AcquisitionStart", "AcquisitionStop", "AcquisitionFrameCount", "AcquisitionFrameRateEnable",
       "AcquisitionFrameRate", "TriggerSelector", "TriggerMode", "TriggerSource", "TriggerSoftware", "ExposureTime"});
  w.Category("AnalogControl", "Amplification of the image", {"Gain"});
  w.Category("ChunkDataControl", "Data appended to each image",
             {"ChunkModeActive", "ChunkSelector", "ChunkEnable", "ChunkTimestamp", "ChunkWidth", "ChunkHeight",
              "ChunkExposureTime"});
  w.Category("TransportLayerControl", "GigE Vision transport layer",
             {"PayloadSize",
              "GevVersionMajor",
              "GevVersionMinor",
              "GevMACAddress",
              "GevCurrentIPAddress",
              "GevCurrentSubnetMask",
              "GevCurrentDefaultGateway",
              "GevMessageChannelCount",
              "GevStreamChannelCount",
              "GevHeartbeatTimeout",
              "GevGVCPHeartbeatDisable",
              "GevTimestampTickFrequency",
              "GevTimestampControlLatch",
              "GevTimestampControlReset",
              "GevTimestampValue",
              "GevCCP",
              "GevMCPHostPort",
              "GevMCDA",
              "GevMCTT",
              "GevMCRC",
              "GevSCPHostPort",
              "GevSCPSPacketSize",
              "GevSCPSDoNotFragment",
              "GevSCPSFireTestPacket",
              "GevSCPD",
              "GevSCDA",
              "TLParamsLocked"});

  // Device identity (bootstrap strings).
  w.StringReg("DeviceVendorName", "Manufacturer name", GEV_REG_MANUFACTURER_NAME, 32, "RO");
  // The lengths 32, 32, 32, 48, 16 and 16 match the sizes of the identity char arrays in
  // DeviceModel.
  w.StringReg("DeviceModelName", "Model name", GEV_REG_MODEL_NAME, 32, "RO");
  w.StringReg("DeviceVersion", "Device version", GEV_REG_DEVICE_VERSION, 32, "RO");
  w.StringReg("DeviceManufacturerInfo", "Manufacturer information", GEV_REG_MANUFACTURER_INFO, 48, "RO");
  w.StringReg("DeviceID", "Serial number", GEV_REG_SERIAL_NUMBER, 16, "RO");
  w.StringReg("DeviceUserID", "User-defined name", GEV_REG_USER_DEFINED_NAME, 16, "RW");

  // Image format.
  w.Integer("SensorWidth", "Sensor width in pixels", "SensorWidthReg", "", "", "", "Expert");
  // With no range given, the sensor size is only read.
  w.IntReg("SensorWidthReg", reg::kSensorWidth, 4, "RO");
  w.Integer("SensorHeight", "Sensor height in pixels", "SensorHeightReg", "", "", "", "Expert");
  w.IntReg("SensorHeightReg", reg::kSensorHeight, 4, "RO");
  // Width starts at 16 in steps of 4; its maximum comes from the WidthMax node, and TLParamsLocked
  // can lock it.
  w.Integer("Width", "Image width in pixels", "WidthReg", "16", "pWidthMax", "4", "Beginner", true);
  w.IntReg("WidthReg", reg::kWidth, 4, "RW");
  w.Integer("Height", "Image height in pixels", "HeightReg", "1", "pHeightMax", "1", "Beginner", true);
  w.IntReg("HeightReg", reg::kHeight, 4, "RW");
  w.Integer("OffsetX", "Horizontal offset of the image on the sensor", "OffsetXReg", "0", "pOffsetXMax", "4",
            "Beginner", true);
  w.IntReg("OffsetXReg", reg::kOffsetX, 4, "RW");
  w.Integer("OffsetY", "Vertical offset of the image on the sensor", "OffsetYReg", "0", "pOffsetYMax", "1", "Beginner",
            true);
  w.IntReg("OffsetYReg", reg::kOffsetY, 4, "RW");
  // Emits an invisible IntSwissKnife that computes A minus B from two register nodes.
  auto knife = [&](const char* name, const char* a, const char* b) {
    o << "  <IntSwissKnife Name=\"" << name << "\">\n    <Visibility>Invisible</Visibility>\n"
      << "    <pVariable Name=\"A\">" << a << "</pVariable>\n    <pVariable Name=\"B\">" << b << "</pVariable>\n"
      << "    <Formula>A-B</Formula>\n  </IntSwissKnife>\n";
  };
  // On a 1280-pixel sensor with OffsetX 64, WidthMax is 1216; with Width 1024, OffsetXMax is 256.
  // Raising one value therefore lowers the other's maximum.
  knife("WidthMax", "SensorWidthReg", "OffsetXReg");
  knife("HeightMax", "SensorHeightReg", "OffsetYReg");
  knife("OffsetXMax", "SensorWidthReg", "WidthReg");
  knife("OffsetYMax", "SensorHeightReg", "HeightReg");
  // Entry values are GVSP pixel format codes, written in hex.
  w.Enumeration("PixelFormat", "Format of the pixels in the stream", "PixelFormatReg",
                {{"Mono8", GVSP_PIX_MONO8}, {"Mono12Packed", GVSP_PIX_MONO12_PACKED}, {"Mono16", GVSP_PIX_MONO16}},
                "Beginner", true);
  w.IntReg("PixelFormatReg", reg::kPixelFormat, 4, "RW");

  // Acquisition.
  w.Enumeration("AcquisitionMode", "Number of frames one start acquires", "AcquisitionModeReg",
                {{"Continuous", 0}, {"SingleFrame", 1}, {"MultiFrame", 2}});
  // The values 0, 1 and 2 match the acquisition_mode numbering in StreamSettings.
  w.IntReg("AcquisitionModeReg", reg::kAcquisitionMode, 4, "RW");
  // Start and stop are write-only registers triggered by writing 1.
  w.Command("AcquisitionStart", "Starts the acquisition", "AcquisitionStartReg", 1);
  w.IntReg("AcquisitionStartReg", reg::kAcquisitionStart, 4, "WO");
  w.Command("AcquisitionStop", "Stops the acquisition", "AcquisitionStopReg", 1);
  w.IntReg("AcquisitionStopReg", reg::kAcquisitionStop, 4, "WO");
  // A MultiFrame acquisition takes from 1 to 65535 frames.
  w.Integer("AcquisitionFrameCount", "Frames of one MultiFrame acquisition", "AcquisitionFrameCountReg", "1", "65535");
  w.IntReg("AcquisitionFrameCountReg", reg::kAcquisitionFrameCount, 4, "RW");
  w.Boolean("AcquisitionFrameRateEnable", "Limits the frame rate to AcquisitionFrameRate",
            "AcquisitionFrameRateEnableReg");
  w.IntReg("AcquisitionFrameRateEnableReg", reg::kAcquisitionFrameRateEnable, 4, "RW");
  // The limits come from DeviceModel's constants, so the description and the model's checks use
  // the same range.
  w.Float("AcquisitionFrameRate", "Frames per second", reg::kAcquisitionFrameRate, DeviceModel::kMinFps,
          DeviceModel::kMaxFps, "Hz");
  // FrameStart is the only trigger; the pSelected entries tie TriggerMode, TriggerSource and
  // TriggerSoftware to it.
  w.Enumeration("TriggerSelector", "Trigger the settings below apply to", "TriggerSelectorReg", {{"FrameStart", 0}},
                "Beginner", false, {"TriggerMode", "TriggerSource", "TriggerSoftware"});
  w.IntReg("TriggerSelectorReg", reg::kTriggerSelector, 4, "RW");
  w.Enumeration("TriggerMode", "Frames start on the selected trigger (On) or run freely (Off)", "TriggerModeReg",
                {{"Off", 0}, {"On", 1}});
  w.IntReg("TriggerModeReg", reg::kTriggerMode, 4, "RW");
  w.Enumeration("TriggerSource", "Source of the selected trigger", "TriggerSourceReg", {{"Software", 0}});
  w.IntReg("TriggerSourceReg", reg::kTriggerSource, 4, "RW");
  w.Command("TriggerSoftware", "Fires the selected trigger", "TriggerSoftwareReg", 1);
  w.IntReg("TriggerSoftwareReg", reg::kTriggerSoftware, 4, "WO");
  // The range is in microseconds and comes from DeviceModel's exposure limits.
  w.Float("ExposureTime", "Exposure time of each frame", reg::kExposureTime, DeviceModel::kMinExposureUs,
          DeviceModel::kMaxExposureUs, "us");

  // Analog.
  w.Float("Gain", "Amplification of the pixel values", reg::kGain, DeviceModel::kMinGainDb, DeviceModel::kMaxGainDb,
          "dB");

  // Chunk data: the switches are device registers; each value is read from the
  // chunk of its id in the image's payload.
  w.Boolean("ChunkModeActive", "Appends the enabled chunks to each image", "ChunkModeActiveReg", "Expert");
  // The switches are device registers, while the chunk values are read from the image payload
  // through the ports defined below.
  w.IntReg("ChunkModeActiveReg", reg::kChunkModeActive, 4, "RW");
  std::vector<std::pair<std::string, uint32_t>> chunk_entries;
  // Each entry's value is the index of its chunk in kChunks, so the selector register holds that
  // index.
  for (uint32_t i = 0; i < kChunkCount; ++i) chunk_entries.emplace_back(kChunks[i].name, i);
  w.Enumeration("ChunkSelector", "Chunk the enable applies to", "ChunkSelectorReg", chunk_entries, "Expert", false,
                {"ChunkEnable"});
  w.IntReg("ChunkSelectorReg", reg::kChunkSelector, 4, "RW");
  w.Boolean("ChunkEnable", "Includes the selected chunk", "ChunkEnableReg", "Expert");
  w.IntReg("ChunkEnableReg", reg::kChunkEnable, 4, "RW");
  // Each chunk gets a Port with its ChunkID in hex without a prefix. A node at address 0 of that
  // port covers the chunk's length. std::dec restores decimal output for later numbers.
  for (const ChunkInfo& chunk : kChunks) {
    const std::string feature = std::string("Chunk") + chunk.name, port = feature + "Port";
    o << "  <Port Name=\"" << port << "\">\n    <ChunkID>" << std::hex << std::uppercase << chunk.id << std::dec
      << "</ChunkID>\n  </Port>\n";
    // Only the ExposureTime chunk is a float; the others are unsigned integers.
    const bool real = std::string(chunk.name) == "ExposureTime";
    const char* kind = real ? "FloatReg" : "IntReg";
    o << "  <" << kind << " Name=\"" << feature << "\" NameSpace=\"Standard\">\n";
    w.Register(0, chunk.length, "RO", port);
    o << (real ? "" : "    <Sign>Unsigned</Sign>\n") << "    <Endianess>BigEndian</Endianess>\n  </" << kind << ">\n";
  }

  // Transport layer.
  w.Integer("PayloadSize", "Bytes of one image", "PayloadSizeReg", "", "", "", "Expert");
  // PayloadSize is read-only, taken from the model's payload size register.
  w.IntReg("PayloadSizeReg", reg::kPayloadSize, 4, "RO");
  // With big-endian numbering, bits 0 to 15 are the upper half of the version word, so major sits
  // above minor.
  w.MaskedIntReg("GevVersionMajor", "GigE Vision major version", GEV_REG_VERSION, "RO", 15, 0);
  w.MaskedIntReg("GevVersionMinor", "GigE Vision minor version", GEV_REG_VERSION, "RO", 31, 16);
  // The MAC address is one 8-byte node spanning the high and low registers. It is written by hand
  // because IntReg has no tooltip, visibility or NameSpace.
  o << "  <IntReg Name=\"GevMACAddress\" NameSpace=\"Standard\">\n    <ToolTip>MAC address</ToolTip>\n"
    << "    <Visibility>Expert</Visibility>\n";
  w.Register(GEV_REG_MAC_HIGH, 8, "RO");
  o << "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
  // Bits 31 to 0 select the whole word.
  w.MaskedIntReg("GevCurrentIPAddress", "Current IP address", GEV_REG_CURRENT_IP, "RO", 31, 0);
  w.MaskedIntReg("GevCurrentSubnetMask", "Current subnet mask", GEV_REG_CURRENT_SUBNET_MASK, "RO", 31, 0);
  w.MaskedIntReg("GevCurrentDefaultGateway", "Current default gateway", GEV_REG_CURRENT_GATEWAY, "RO", 31, 0);
  w.MaskedIntReg("GevMessageChannelCount", "Number of message channels", GEV_REG_NUM_MESSAGE_CHANNELS, "RO", 31, 0);
  w.MaskedIntReg("GevStreamChannelCount", "Number of stream channels", GEV_REG_NUM_STREAM_CHANNELS, "RO", 31, 0);
  // The minimum comes from the configuration and the maximum is 60000 ms.
  w.Integer("GevHeartbeatTimeout", "Control privilege time-out in ms", "GevHeartbeatTimeoutReg",
            std::to_string(c.min_heartbeat_timeout_ms), "60000", "", "Guru");
  w.IntReg("GevHeartbeatTimeoutReg", GEV_REG_HEARTBEAT_TIMEOUT, 4, "RW");
  // Bit 31 is the least significant bit of the configuration word.
  w.MaskedIntReg("GevGVCPHeartbeatDisable", "Disables the heartbeat", GEV_REG_GVCP_CONFIGURATION, "RW", 31, 31, "Guru");
  // This is an 8-byte read of the tick frequency, which DeviceModel gives as 1 GHz.
  o << "  <IntReg Name=\"GevTimestampTickFrequency\" NameSpace=\"Standard\">\n"
    << "    <ToolTip>Timestamp ticks per second</ToolTip>\n    <Visibility>Expert</Visibility>\n";
  w.Register(GEV_REG_TIMESTAMP_TICK_FREQ_HIGH, 8, "RO");
  o << "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
  // Latch and reset share one write-only register and differ only in the value written.
  w.Command("GevTimestampControlLatch", "Latches the timestamp into GevTimestampValue", "GevTimestampControlReg",
            GEV_TIMESTAMP_CONTROL_LATCH, "Expert");
  w.Command("GevTimestampControlReset", "Resets the timestamp counter", "GevTimestampControlReg",
            GEV_TIMESTAMP_CONTROL_RESET, "Expert");
  w.IntReg("GevTimestampControlReg", GEV_REG_TIMESTAMP_CONTROL, 4, "WO");
  o << "  <IntReg Name=\"GevTimestampValue\" NameSpace=\"Standard\">\n"
    << "    <ToolTip>Latched timestamp</ToolTip>\n    <Visibility>Expert</Visibility>\n";
  w.Register(GEV_REG_TIMESTAMP_VALUE_HIGH, 8, "RO");
  o << "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
  // The entry values 0, 1 and 2 are the CCP register contents the enumeration maps to.
  w.Enumeration("GevCCP", "Control channel privilege", "GevCCPReg",
                {{"OpenAccess", 0}, {"ExclusiveAccess", 1}, {"ControlAccess", 2}}, "Guru");
  w.IntReg("GevCCPReg", GEV_REG_CCP, 4, "RW");
  // The host port occupies the low 16 bits of MCP.
  w.MaskedIntReg("GevMCPHostPort", "Message channel host port", GEV_REG_MCP, "RW", 31, 16);
  w.MaskedIntReg("GevMCDA", "Message channel destination address", GEV_REG_MCDA, "RW", 31, 0);
  w.MaskedIntReg("GevMCTT", "Message channel transmission time-out in ms", GEV_REG_MCTT, "RW", 31, 0);
  w.MaskedIntReg("GevMCRC", "Message channel retry count", GEV_REG_MCRC, "RW", 31, 0);
  w.MaskedIntReg("GevSCPHostPort", "Stream channel host port", GevRegScp(0), "RW", 31, 16);
  // The minimum of 576 matches DeviceModel::kMinPacketSize, and the maximum comes from the
  // configuration. The value itself lives in the low 16 bits of SCPS, through the invisible node
  // below.
  w.Integer("GevSCPSPacketSize", "Stream packet size (IP datagram bytes)", "GevSCPSPacketSizeReg", "576",
            std::to_string(c.max_packet_size), "4", "Expert");
  w.MaskedIntReg("GevSCPSPacketSizeReg", "Stream packet size register", GevRegScps(0), "RW", 31, 16, "Invisible");
  // Bit 1 is the second most significant bit of SCPS, and bit 0, fire-test, is the most
  // significant.
  w.MaskedIntReg("GevSCPSDoNotFragment", "Do-not-fragment bit of stream packets", GevRegScps(0), "RW", 1, 1);
  w.MaskedIntReg("GevSCPSFireTestPacket", "Sends one test packet of the packet size", GevRegScps(0), "RW", 0, 0);
  w.MaskedIntReg("GevSCPD", "Delay between stream packets in timestamp ticks", GevRegScpd(0), "RW", 31, 0);
  w.MaskedIntReg("GevSCDA", "Stream channel destination address", GevRegScda(0), "RW", 31, 0);
  // This is the node named by every pIsLocked above; it holds 0 or 1.
  w.Integer("TLParamsLocked", "Locks the parameters that change the payload", "TLParamsLockedReg", "0", "1", "",
            "Invisible");
  w.IntReg("TLParamsLockedReg", reg::kTLParamsLocked, 4, "RW");
  // Every register node that names no other port reads and writes through this Device port.
  o << "  <Port Name=\"Device\" NameSpace=\"Standard\">\n    <ToolTip>Register access to the camera</ToolTip>\n"
    << "  </Port>\n";
  o << "</RegisterDescription>\n";
  return o.str();
}

// Returns an empty vector when deflate fails. Otherwise the result is a zip archive of one local
// header with the name and data, one central directory entry, and the end record.
std::vector<uint8_t> ZipSingleFile(const std::string& name, const std::string& content) {
  // Raw deflate stream.
  z_stream z{};
  // Negative window bits produce raw deflate without the zlib header and checksum, which zip
  // method 8 expects.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case size, so a single Z_FINISH call can finish; any other result
  // code yields an empty vector.
  std::vector<uint8_t> packed(deflateBound(&z, content.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  int rc = deflate(&z, Z_FINISH);
  size_t packed_len = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  packed.resize(packed_len);
  // The zip CRC covers the uncompressed bytes.
  uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));

  std::vector<uint8_t> zip;
  // Zip fields are little-endian: u32(0x11223344) appends 44 33 22 11.
  auto u16 = [&](uint32_t v) {
    zip.push_back(static_cast<uint8_t>(v));
    zip.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // A DOS date packs the year since 1980 from bit 9 up, the month in bits 5 to 8 and the day in
  // bits 0 to 4; time 0 is midnight.
  const uint32_t kDosTime = 0, kDosDate = (2024 - 1980) << 9 | 1 << 5 | 1;  // a fixed date: output is reproducible
  // The local header and the central entry store these fields in the same order, so one lambda
  // writes both copies.
  auto common = [&] {
    u16(20);  // version needed: deflate
    u16(0);   // flags
    u16(8);   // method: deflate
    u16(kDosTime);
    u16(kDosDate);
    u32(crc);
    u32(static_cast<uint32_t>(packed.size()));
    u32(static_cast<uint32_t>(content.size()));
    u16(static_cast<uint32_t>(name.size()));
    u16(0);  // extra field length
  };
  // The flags are 0 and the sizes are already known, so no data descriptor follows the data.
  u32(0x04034B50);  // local file header
  common();
  zip.insert(zip.end(), name.begin(), name.end());
  zip.insert(zip.end(), packed.begin(), packed.end());
  // The directory's offset is recorded before it is written, for the end record.
  uint32_t central = static_cast<uint32_t>(zip.size());
  u32(0x02014B50);  // central directory header
  u16(20);          // version made by
  common();
  u16(0);  // comment length
  u16(0);  // disk number
  u16(0);  // internal attributes
  u32(0);  // external attributes
  // The only local header starts the archive, at offset 0.
  u32(0);  // offset of the local header
  zip.insert(zip.end(), name.begin(), name.end());
  uint32_t central_size = static_cast<uint32_t>(zip.size()) - central;
  // The end record gives disk 0, directory disk 0, one entry on this disk and one in total, then
  // the directory's size and offset and an empty comment.
  u32(0x06054B50);  // end of central directory
  u16(0);
  u16(0);
  u16(1);
  u16(1);
  u32(central_size);
  u32(central);
  u16(0);
  return zip;
}

}  // namespace vexa::sim
