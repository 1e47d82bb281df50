// The node map against a fake port: feature reads and writes checked against the
// register bytes, for two description files in the style of real cameras' and for
// vexa-sim's own; then hostile description files and a failing port.
#include "vexa/genicam/node_map.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "vexa/sim/camera.h"

using namespace vexa::genicam;

namespace {

// Builds the path from the VEXA_GENICAM_TEST_DATA directory and reads the whole file as bytes. The
// check is EXPECT, not ASSERT, so a missing file is reported but still returns an empty string.
// The caller then carries on, and loading that empty text fails on its own.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(VEXA_GENICAM_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Device memory with read counting, an optional failure and a hook run after writes.
class FakePort : public IPort {
 public:
  // 0x30000 zeroed bytes, enough for every address the tests touch, the highest being the LUT at
  // 0x20000. Check throws on any access that ends past this size.
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x30000, 0);
  // Counted before the bounds and failure check, so refused reads count too. The caching test
  // compares differences of this counter.
  int reads = 0;
  // When set, every Read and Write throws before memory is touched, so a failed write leaves the
  // bytes as they were.
  bool fail = false;
  // Runs after the bytes are copied, with the write's start address. It lets a test act as a
  // device that changes other registers in answer to a write.
  std::function<void(int64_t address)> afterWrite;

  void Read(void* buffer, int64_t address, int64_t length) override {
    ++reads;
    Check(address, length, "Failure reading device data");
    std::memcpy(buffer, memory.data() + address, static_cast<size_t>(length));
  }
  void Write(const void* buffer, int64_t address, int64_t length) override {
    Check(address, length, "Failure writing device data");
    std::memcpy(memory.data() + address, buffer, static_cast<size_t>(length));
    if (afterWrite) afterWrite(address);
  }
  // Refuses a negative address or length, and any range ending past memory. For example, address
  // 0x2FFFC with length 8 ends at 0x30004 and throws, while length 4 ends exactly at 0x30000 and
  // passes.
  void Check(int64_t address, int64_t length, const char* what) const {
    if (fail || address < 0 || length < 0 || static_cast<uint64_t>(address + length) > memory.size())
      VEXA_GC_THROW(AccessException, what);
  }
  // Most significant byte first: PutBE(a, 0x0480, 2) stores 0x04 at a and 0x80 at a+1. Only the
  // low 'bytes' bytes of value are stored.
  void PutBE(int64_t address, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) memory[address + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
  // Least significant byte first: PutLE(a, 4000, 4) stores 0xA0, 0x0F, 0x00, 0x00.
  void PutLE(int64_t address, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) memory[address + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  // Reads 'bytes' bytes back as a big-endian number, the inverse of PutBE for the same width.
  uint64_t BE(int64_t address, int bytes) const {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | memory[address + i];
    return v;
  }
  // Walks from the highest address down, so the last byte ends up most significant, the inverse of
  // PutLE.
  uint64_t LE(int64_t address, int bytes) const {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | memory[address + i];
    return v;
  }
};

// Records a non-fatal failure and returns null instead of aborting. The caller must check the
// result before using it, as the read loop does with ASSERT_NE.
INode* Need(CNodeMapRef& map, const std::string& name) {
  INode* n = map.GetNode(name);
  if (!n) ADD_FAILURE() << "no node " << name;
  return n;
}

// Returns the description when E is thrown. Any other GenericException becomes a "wrong exception"
// text carrying its type, and no throw gives "no exception". Callers search the result for an
// expected phrase, so both mismatches make that search fail. Exceptions outside GenericException
// propagate.
template <typename E>
std::string ThrowsWith(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.GetDescription();
  } catch (const GenericException& e) {
    return std::string("wrong exception ") + e.GetType() + ": " + e.GetDescription();
  }
  return "no exception";
}

// Each test gets a fresh map and memory. Registers are filled after Connect, straight into memory
// and not through the map, so the values are seen only when a node first reads them.
class AreaCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    map.LoadXMLFromString(ReadData("area_camera_be.xml"));
    // ASSERT in SetUp ends the test before any register is filled if the port named "Device"
    // cannot be bound.
    ASSERT_TRUE(map.Connect(&port, "Device"));
    const char model[] = "TestArea1";
    // sizeof includes the terminating NUL, so 10 bytes are copied and DeviceModelName reads back
    // exactly "TestArea1".
    std::memcpy(port.memory.data() + 0x68, model, sizeof model);
    port.PutBE(0x10010, 1024, 4);  // SensorWidth
    port.PutBE(0x10014, 640, 4);   // Width
    port.PutBE(0x10018, 480, 4);   // Height
    // The register value the read test below expects PixelFormat to show as Mono8.
    port.PutBE(0x10020, 0x01080001, 4);
    // At 500 ns per tick, 2000 ticks is 2000 × 0.5 = 1000 µs, the ExposureTime the read test
    // expects.
    port.PutBE(0x10034, 2000, 4);  // exposure ticks of 500 ns
    port.PutBE(0x10000, 0x0480, 2);
    // Written as 8 bytes, so the two top bytes are zero. GevMACAddress then reads as the decimal
    // form of 0x000C12345678.
    port.PutBE(0x0008, 0x000C12345678, 8);
    port.PutBE(0x0024, 0xC0A8010A, 4);
  }
  FakePort port;
  CNodeMapRef map;
};

// PayloadSize 307200 is 640 × 480 at one byte per Mono8 pixel. The MAC and IP addresses are
// expected as plain decimal integers, while the write test feeds the IP in dotted form.
TEST_F(AreaCamera, FeatureReadsMatchTheRegisters) {
  struct Case {
    const char* feature;
    std::string text;
  } cases[] = {
      {"Width", "640"},
      {"Height", "480"},
      {"SensorWidth", "1024"},
      {"PixelFormat", "Mono8"},
      {"PayloadSize", "307200"},
      {"ExposureTime", "1000"},
      {"DeviceTemperature", "32"},
      {"DeviceModelName", "TestArea1"},
      {"ReverseX", "false"},
      {"TriggerSelector", "FrameStart"},
      {"TriggerMode", "Off"},
      {"GevMACAddress", std::to_string(0x000C12345678LL)},
      {"GevCurrentIPAddress", std::to_string(0xC0A8010ALL)},
  };
  // SCOPED_TRACE names the feature in any failure. The ASSERT_NE stops the test on a missing node
  // rather than dereferencing null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    INode* n = Need(map, c.feature);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ToString(), c.text);
  }
  // With OffsetX still zero, Width's maximum equals SensorWidth (1024). The write test checks that
  // it shrinks once an offset is set.
  EXPECT_EQ(map.GetNode("Width")->AsInteger()->GetMax(), 1024);
  EXPECT_EQ(map.GetNode("Width")->AsInteger()->GetInc(), 8);
  EXPECT_DOUBLE_EQ(map.GetNode("Gain")->AsFloat()->GetMax(), 24.0);
  EXPECT_EQ(map.GetNode("ExposureTime")->AsFloat()->GetUnit(), "us");
  EXPECT_TRUE(map.GetWarnings().empty());
}

// Writes are checked as raw big-endian register contents. "0x100" is accepted as hex, giving 256.
// ExposureTime 250 µs becomes 250 / 0.5 = 500 ticks. Gain 6.5 is stored as its IEEE
// single-precision bits 0x40D00000.
TEST_F(AreaCamera, FeatureWritesLandInTheRegisters) {
  struct Case {
    const char* feature;
    const char* text;
    int64_t address;
    int bytes;
    uint64_t expected;
  } cases[] = {
      {"Width", "320", 0x10014, 4, 320},
      {"Height", "0x100", 0x10018, 4, 256},
      {"OffsetX", "64", 0x1001C, 4, 64},
      {"PixelFormat", "Mono12Packed", 0x10020, 4, 0x010C0006},
      {"ExposureTime", "250", 0x10034, 4, 500},
      {"ReverseX", "true", 0x10024, 4, 1},  // bit 31 of a big-endian register is its lowest
      {"Gain", "6.5", 0x10054, 4, 0x40D00000},
      {"GevCurrentIPAddress", "192.168.1.20", 0x0024, 4, 0xC0A80114},
      {"TriggerMode", "On", 0x10040, 4, 1},
  };
  // Cases run in order and their effects stay, so Width 320, Height 256, OffsetX 64 and
  // Mono12Packed are all in place for the derived checks that follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    map.GetNode(c.feature)->FromString(c.text);
    EXPECT_EQ(port.BE(c.address, c.bytes), c.expected);
  }
  // Derived values follow the writes: 320 x 256 Mono12Packed.
  EXPECT_EQ(map.GetNode("PayloadSize")->AsInteger()->GetValue(), 320 * 256 * 3 / 2);
  // The maximum follows OffsetX: 1024 − 64 = 960.
  EXPECT_EQ(map.GetNode("Width")->AsInteger()->GetMax(), 1024 - 64);
  // A masked write keeps the other bits of its register.
  port.PutBE(0x10024, 0x80000000, 4);
  // Memory was changed behind the map. Dropping cached values makes the read-modify-write in
  // SetValue start from 0x80000000 rather than the earlier 1, so the test really checks that the
  // other bits are kept.
  map.InvalidateNodes();
  map.GetNode("ReverseX")->AsBoolean()->SetValue(true);
  // 0x80000000 | 1: the top bit put there directly survives, and the field's bit is added.
  EXPECT_EQ(port.BE(0x10024, 4), 0x80000001u);
  // Strings: padded with NULs, refused when longer than the register.
  map.GetNode("DeviceUserID")->AsString()->SetValue("cam-7");
  // Reads a C string from memory, so it passes only if a NUL follows "cam-7".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(port.memory.data() + 0xE8)), "cam-7");
  // A 17-character string must be refused with an error that names the node.
  EXPECT_NE(ThrowsWith<OutOfRangeException>([&] {
              map.GetNode("DeviceUserID")->FromString(std::string(17, 'x'));
            }).find("Node 'DeviceUserID'"),
            std::string::npos);
}

// Each refused write must name the node and the reason, and leave all of memory byte-for-byte
// unchanged. This means validation finishes before any port write. Mono16 exists as an entry but
// is unavailable, so it is refused differently from RGB8 and is absent from the listed entries.
TEST_F(AreaCamera, RangesAccessAndEntriesAreEnforced) {
  struct Case {
    const char* feature;
    const char* text;
    const char* message;
  } refused[] = {
      {"Width", "321", "not a multiple of its increment 8"},
      {"Width", "2048", "above its maximum 1024"},
      {"Width", "8", "below its minimum 16"},
      {"Width", "wide", "is not an integer"},
      {"Gain", "30", "above its maximum"},
      {"Gain", "nan", "is not a number"},
      {"PixelFormat", "Mono16", "'Mono16' is not available"},
      {"PixelFormat", "RGB8", "has no entry 'RGB8' (entries: Mono8, Mono12Packed)"},
      {"ReverseX", "maybe", "is not a boolean"},
      {"SensorWidth", "10", "is not writable (access mode RO)"},
      {"PayloadSize", "10", "is not writable (access mode RO)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.feature) + "=" + c.text);
    // A full copy of the 0x30000 bytes per case, compared after the attempt.
    const std::vector<uint8_t> before = port.memory;
    std::string message;
    try {
      // Any GenericException is accepted here, unlike ThrowsWith. The checks test only the message
      // text.
      map.GetNode(c.feature)->FromString(c.text);
      message = "no exception";
    } catch (const GenericException& e) {
      message = e.GetDescription();
    }
    EXPECT_NE(message.find(std::string("Node '") + c.feature), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(port.memory, before) << "a refused write reached the device";
  }
  // Locked parameters turn read-only; the unavailable entry stays out of the list.
  map.GetNode("TLParamsLocked")->AsInteger()->SetValue(1);
  // Writing 1 to TLParamsLocked just above turns these RW features read-only, and a write then
  // fails as an access error.
  EXPECT_EQ(map.GetNode("Width")->GetAccessMode(), RO);
  EXPECT_EQ(map.GetNode("PixelFormat")->GetAccessMode(), RO);
  EXPECT_NE(
      ThrowsWith<AccessException>([&] { map.GetNode("Width")->AsInteger()->SetValue(320); }).find("access mode RO"),
      std::string::npos);
  // The entry node of the unavailable Mono16 value reports NA.
  EXPECT_EQ(map.GetNode("EnumEntry_PixelFormat_Mono16")->GetAccessMode(), NA);
  EXPECT_EQ(map.GetNode("AcquisitionStart")->GetAccessMode(), WO);
}

TEST_F(AreaCamera, SelectorsIndexesCommandsAndCaching) {
  // Indexed registers: the LUT entry's address follows the index.
  map.GetNode("LUTIndex")->FromString("5");
  // With LUTIndex at 5, the 2-byte entry lands at 0x20000 + 5 × 2 = 0x2000A.
  map.GetNode("LUTValue")->FromString("1000");
  EXPECT_EQ(port.BE(0x20000 + 5 * 2, 2), 1000u);
  // TriggerMode for LineStart writes 0x10044. 0x10040, which is FrameStart's register, stays 0
  // because the fixture never set it.
  map.GetNode("TriggerSelector")->FromString("LineStart");
  map.GetNode("TriggerMode")->FromString("On");
  EXPECT_EQ(port.BE(0x10044, 4), 1u);
  EXPECT_EQ(port.BE(0x10040, 4), 0u);

  // A multiplexed register: the camera swaps the gain behind one address when the
  // selector changes, so the cached gain must go.
  port.afterWrite = [&](int64_t address) {
    // Emulates the camera: writing the selector register loads 3.0 (0x40400000) into the gain
    // register when the selector is 1, and 1.0 otherwise. The expected 3.0 after "Red" relies on
    // Red being written as 1.
    if (address == 0x10050) port.PutBE(0x10054, port.BE(0x10050, 4) == 1 ? 0x40400000 : 0x3F800000, 4);
  };
  port.PutBE(0x10054, 0x3F800000, 4);  // 1.0 for All
  EXPECT_DOUBLE_EQ(map.GetNode("Gain")->AsFloat()->GetValue(), 1.0);
  map.GetNode("GainSelector")->FromString("Red");
  // Passes only if changing GainSelector makes the map reread Gain instead of returning the 1.0 it
  // read just before.
  EXPECT_DOUBLE_EQ(map.GetNode("Gain")->AsFloat()->GetValue(), 3.0);

  // Caching: a WriteThrough register is read once; a NoCache one every time.
  const int before = port.reads;
  map.GetNode("Height")->AsInteger()->GetValue();
  map.GetNode("Height")->AsInteger()->GetValue();
  // At most one read: the first GetValue may go to the port, and the second must be served from
  // cache.
  EXPECT_LE(port.reads - before, 1);
  const int temperature = port.reads;
  map.GetNode("DeviceTemperature")->AsFloat()->GetValue();
  map.GetNode("DeviceTemperature")->AsFloat()->GetValue();
  // Exactly two reads: each GetValue on the NoCache temperature goes to the port.
  EXPECT_EQ(port.reads - temperature, 2);

  // Commands: a write-only register counts as done at once; a readable one is
  // polled until the camera clears it.
  map.GetNode("AcquisitionStart")->AsCommand()->Execute();
  // Execute wrote 1 to the write-only command register.
  EXPECT_EQ(port.BE(0x10030, 4), 1u);
  EXPECT_TRUE(map.GetNode("AcquisitionStart")->AsCommand()->IsDone());
  ICommand* reset = map.GetNode("DeviceReset")->AsCommand();
  reset->Execute();
  // Nothing clears 0x10004 on its own, since afterWrite only reacts to 0x10050. The command
  // therefore stays not done until the test writes 0.
  EXPECT_EQ(port.BE(0x10004, 4), 1u);
  EXPECT_FALSE(reset->IsDone());
  port.PutBE(0x10004, 0, 4);
  EXPECT_TRUE(reset->IsDone());

  // The category tree as the file gives it.
  std::vector<std::string> top;
  // Only Root's direct features are collected, in the order the file lists them.
  for (INode* f : map.GetNode("Root")->AsCategory()->GetFeatures()) top.push_back(f->GetName());
  EXPECT_EQ(top, (std::vector<std::string>{"DeviceControl", "ImageFormatControl", "AcquisitionControl", "AnalogControl",
                                           "LUTControl", "TransportLayerControl"}));
}

TEST_F(AreaCamera, APortThatFailsGivesAnAccessErrorNamingTheNode) {
  // With the port failing, invalidating makes Width go to the port rather than to any cached
  // value.
  port.fail = true;
  map.InvalidateNodes();
  const std::string read = ThrowsWith<AccessException>([&] { map.GetNode("Width")->AsInteger()->GetValue(); });
  // The error names WidthReg, the register node the read failed on, not the Width feature above
  // it.
  EXPECT_NE(read.find("Node 'WidthReg'"), std::string::npos) << read;
  EXPECT_NE(read.find("Failure reading device data"), std::string::npos) << read;
  const std::string write = ThrowsWith<AccessException>([&] { map.GetNode("Height")->AsInteger()->SetValue(100); });
  EXPECT_NE(write.find("Failure writing device data"), std::string::npos) << write;
  port.fail = false;
  // Once the port works again, the real 640 reads back. The failed read left no bad value cached.
  EXPECT_EQ(map.GetNode("Width")->AsInteger()->GetValue(), 640);
}

// A little-endian description with converters, bit fields, a second port and an unknown node type.
// Registers are filled after Connect, directly in memory.
TEST(LineCamera, LittleEndianStructsConvertersAndUnknownNodes) {
  CNodeMapRef map;
  map.LoadXMLFromString(ReadData("line_camera_le.xml"));
  FakePort port;
  ASSERT_TRUE(map.Connect(&port));  // the port named "Device"
  port.PutLE(0x200, 4000, 4);
  // −20 as a 16-bit two's-complement value (0xFFEC). BlackLevel reads it as −10, and the writes
  // below show the same factor of 2: 50 → 100 and −64 → −128.
  port.PutLE(0x204, static_cast<uint16_t>(-20), 2);
  port.PutLE(0x208, 0x80000021, 4);  // temperature OK, binning 2, tap 1
  port.PutLE(0x214, 900, 2);
  std::memcpy(port.memory.data() + 0x300, "SN-00042\0\0\0\0", 12);

  struct Read {
    const char* feature;
    const char* text;
  } reads[] = {{"LineRate", "10000"},          {"BlackLevel", "-10"},
               {"TapGeometry", "Geometry_2X"}, {"Binning", "2"},
               {"StatusTemperatureOK", "1"},   {"SerialNumber", "SN-00042"},
               {"StatusFanSpeed", "12000"},    {"FirmwareMode", "0"}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.feature);
    EXPECT_EQ(map.GetNode(r.feature)->ToString(), r.text);
  }
  // The period register and the rate keep a product of 40,000,000 in these values: 4000 reads as
  // 10000, and 20000 writes 2000.
  map.GetNode("LineRate")->FromString("20000");
  EXPECT_EQ(port.LE(0x200, 4), 2000u);
  map.GetNode("BlackLevel")->FromString("50");
  EXPECT_EQ(port.LE(0x204, 2), 100u);
  map.GetNode("BlackLevel")->FromString("-64");
  EXPECT_EQ(port.LE(0x204, 2), static_cast<uint16_t>(-128));
  map.GetNode("Binning")->FromString("3");
  // The binning field goes from 2 to 3 (0x21 → 0x31). The low tap bits and the top status bit are
  // kept.
  EXPECT_EQ(port.LE(0x208, 4), 0x80000031u);  // tap bits and the status bit kept
  EXPECT_NE(
      ThrowsWith<AccessException>([&] { map.GetNode("TapGeometry")->FromString("Geometry_4X"); }).find("not available"),
      std::string::npos);
  // The register is RW, but the node reports RO, and writing it throws an access error.
  EXPECT_EQ(map.GetNode("FirmwareMode")->GetAccessMode(), RO);  // imposed on an RW register
  EXPECT_THROW(map.GetNode("FirmwareMode")->FromString("1"), AccessException);
  map.GetNode("AcquisitionStop")->AsCommand()->Execute();
  // The command writes 0xA5 into the single byte at 0x210.
  EXPECT_EQ(port.memory[0x210], 0xA5);
  // A zero period converts to 0 Hz through the formula's own guard, not a division by zero.
  port.PutLE(0x200, 0, 4);
  // Memory was changed behind the map, so cached values are dropped before rereading LineRate.
  map.InvalidateNodes();
  EXPECT_DOUBLE_EQ(map.GetNode("LineRate")->AsFloat()->GetValue(), 0.0);
  // Raw registers.
  const uint8_t calibration[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  map.GetNode("Calibration")->AsRegister()->Set(calibration, 8);
  EXPECT_EQ(0, std::memcmp(port.memory.data() + 0x400, calibration, 8));
  // Shown as hex in memory order, not as a number in either byte order.
  EXPECT_EQ(map.GetNode("Calibration")->ToString(), "0x0102030405060708");

  // The unknown node type was skipped with a warning; the rest loaded.
  EXPECT_EQ(map.GetNode("VendorSecret"), nullptr);
  // The skipped VendorBlob element gives a warning, and the following checks show the rest of the
  // file loaded.
  ASSERT_FALSE(map.GetWarnings().empty());
  EXPECT_NE(map.GetWarnings()[0].find("VendorBlob"), std::string::npos) << map.GetWarnings()[0];
  EXPECT_EQ(map.GetNode("Camera")->AsCategory()->GetFeatures().size(), 9u);

  // A second port: unconnected it fails by name, connected it answers.
  EXPECT_NE(ThrowsWith<AccessException>([&] {
              // Before anything is connected to the second port, its nodes report NA and reads
              // fail with that access mode.
              map.GetNode("StatusLinkCount")->AsInteger()->GetValue();
            }).find("not readable (access mode NA)"),
            std::string::npos);
  // A separate memory: only 0x10 is set, to 7, and StatusLinkCount reads it after connecting.
  FakePort grabber;
  grabber.PutLE(0x10, 7, 4);
  ASSERT_TRUE(map.Connect(&grabber, "Grabber"));
  EXPECT_EQ(map.GetNode("StatusLinkCount")->AsInteger()->GetValue(), 7);
  // An unknown port name makes Connect return false rather than throw.
  EXPECT_FALSE(map.Connect(&grabber, "NoSuchPort"));
}

// vexa-sim's description file over the simulator's own registers (no network).
class SimPort : public IPort {
 public:
  // Holds a reference, so the camera must outlive this port. In SimCamera, camera is declared
  // before port, so it is constructed first and destroyed last.
  explicit SimPort(vexa::sim::Camera& camera) : camera_(camera) {}
  void Read(void* buffer, int64_t address, int64_t length) override {
    auto* out = static_cast<uint8_t*>(buffer);
    // Reads whole 4-byte words and hands each one out most significant byte first. For length 6,
    // the words at address and address+4 are read, and only the top two bytes of the second are
    // copied. A non-zero ReadRegister result throws.
    for (int64_t at = 0; at < length; at += 4) {
      uint32_t v = 0;
      if (camera_.ReadRegister(static_cast<uint32_t>(address + at), &v) != 0)
        VEXA_GC_THROW(AccessException, "Failure reading device data");
      for (int64_t i = 0; i < 4 && at + i < length; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
  }
  void Write(const void* buffer, int64_t address, int64_t length) override {
    const auto* in = static_cast<const uint8_t*>(buffer);
    // Lengths that are not a multiple of 4 are refused before any register is written.
    if (length % 4) VEXA_GC_THROW(AccessException, "Failure writing device data");
    for (int64_t at = 0; at < length; at += 4) {
      // Assembles one big-endian word from four buffer bytes, the reverse of Read's byte order.
      const uint32_t v =
          (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
      if (camera_.WriteRegister(static_cast<uint32_t>(address + at), v) != 0)
        VEXA_GC_THROW(AccessException, "Failure writing device data");
    }
  }

 private:
  vexa::sim::Camera& camera_;
};

// A started simulator with its description file loaded and connected.
class SimCamera : public ::testing::Test {
 protected:
  static vexa::sim::CameraConfig Config() {
    vexa::sim::CameraConfig config;
    config.address = "127.0.0.1";
    config.port = 0;  // a free port: only the register model is used, over no network
    return config;
  }
  void SetUp() override {
    std::string why;
    // On failure, Start's reason is printed with the assertion.
    ASSERT_TRUE(camera.Start(&why)) << why;
    // The simulator supplies its own description file, so the features under test are the ones it
    // declares.
    map.LoadXMLFromString(camera.DescriptionXml());
    ASSERT_TRUE(map.Connect(&port));
  }

  vexa::sim::Camera camera{Config()};
  CNodeMapRef map;
  SimPort port{camera};
};

TEST_F(SimCamera, ItsDescriptionFileLoadsAndEveryShownFeatureReads) {
  // gtest evaluates the streamed message only on failure, that is, only when warnings exist.
  // Indexing [0] therefore never runs on an empty list.
  EXPECT_TRUE(map.GetWarnings().empty()) << map.GetWarnings()[0];

  map.GetNode("Width")->FromString("320");
  uint32_t width = 0;
  // Cross-checks through the simulator's own register read, at the address taken from the WidthReg
  // node. A return of 0 means success.
  ASSERT_EQ(camera.ReadRegister(map.GetNode("WidthReg")->AsRegister()->GetAddress(), &width), 0);
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(map.GetNode("Width")->ToString(), "320");
  EXPECT_FALSE(map.GetNode("PixelFormat")->ToString().empty());

  // Walk the category tree with an explicit stack: every readable feature reads.
  std::vector<INode*> stack{map.GetNode("Root")};
  int features = 0;
  while (!stack.empty()) {
    // Categories are expanded and not counted. Only RO and RW leaves are read, so WO and NA
    // features are skipped. A feature listed under two categories is read and counted twice.
    INode* n = stack.back();
    stack.pop_back();
    if (ICategory* c = n->AsCategory()) {
      for (INode* f : c->GetFeatures()) stack.push_back(f);
      continue;
    }
    const EAccessMode mode = n->GetAccessMode();
    if (mode == RO || mode == RW) {
      SCOPED_TRACE(n->GetName());
      EXPECT_NO_THROW(n->ToString());
      ++features;
    }
  }
  EXPECT_GT(features, 10);
}

// The standard features a client looks for, used through the node map alone: the
// values land in the simulator's registers, selectors pick what they select.
TEST_F(SimCamera, StandardFeaturesWorkThroughTheNodeMap) {
  namespace reg = vexa::sim::reg;
  // The EXPECT records a failed read, but the value is returned either way.
  auto reg_value = [&](uint32_t address) {
    uint32_t v = 0;
    EXPECT_EQ(camera.ReadRegister(address, &v), 0);
    return v;
  };
  // Reinterprets the register's 32 bits as a float, matching the expectation that exposure and
  // gain are stored as IEEE single-precision values.
  auto reg_float = [&](uint32_t address) {
    uint32_t v = reg_value(address);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  };

  IFloat* exposure = map.GetNode("ExposureTime")->AsFloat();
  ASSERT_NE(exposure, nullptr);
  EXPECT_EQ(exposure->GetUnit(), "us");
  EXPECT_LT(exposure->GetMin(), exposure->GetMax());
  exposure->SetValue(2500);
  EXPECT_EQ(reg_float(reg::kExposureTime), 2500.0f);
  // Twice the advertised maximum must be refused as out of range.
  EXPECT_THROW(exposure->SetValue(exposure->GetMax() * 2), OutOfRangeException);
  map.GetNode("Gain")->AsFloat()->SetValue(6);
  EXPECT_EQ(reg_float(reg::kGain), 6.0f);

  map.GetNode("TriggerSelector")->FromString("FrameStart");
  map.GetNode("TriggerMode")->FromString("On");
  map.GetNode("TriggerSource")->FromString("Software");
  EXPECT_EQ(reg_value(reg::kTriggerMode), 1u);
  EXPECT_NO_THROW(map.GetNode("TriggerSoftware")->AsCommand()->Execute());

  map.GetNode("AcquisitionMode")->FromString("MultiFrame");
  map.GetNode("AcquisitionFrameCount")->AsInteger()->SetValue(3);
  // MultiFrame is written as 2 in the simulator's acquisition mode register.
  EXPECT_EQ(reg_value(reg::kAcquisitionMode), 2u);
  EXPECT_EQ(reg_value(reg::kAcquisitionFrameCount), 3u);
  map.GetNode("AcquisitionFrameRateEnable")->AsBoolean()->SetValue(false);
  EXPECT_EQ(reg_value(reg::kAcquisitionFrameRateEnable), 0u);

  // ChunkEnable follows ChunkSelector.
  map.GetNode("ChunkModeActive")->AsBoolean()->SetValue(true);
  map.GetNode("ChunkSelector")->FromString("Height");
  map.GetNode("ChunkEnable")->AsBoolean()->SetValue(true);
  map.GetNode("ChunkSelector")->FromString("Width");
  // Each ChunkSelector value has its own enable. Enabling it for Height leaves Width's disabled,
  // and switching back finds Height's still set.
  EXPECT_FALSE(map.GetNode("ChunkEnable")->AsBoolean()->GetValue());
  map.GetNode("ChunkSelector")->FromString("Height");
  EXPECT_TRUE(map.GetNode("ChunkEnable")->AsBoolean()->GetValue());
  EXPECT_EQ(reg_value(reg::kChunkModeActive), 1u);
}

// Bit fields in both byte orders, through a register node of each shape: read,
// and written into a register full of other bits, which stay.
TEST(RegisterBits, FieldsInBothByteOrders) {
  struct Case {
    const char* what;
    int length;
    bool bigEndian;
    int lsb, msb;  // -1: the whole register
    std::vector<uint8_t> bytes;
    int64_t value;
  } cases[] = {
      {"big-endian word", 4, true, -1, -1, {0x00, 0x00, 0x02, 0x80}, 640},
      {"little-endian word", 4, false, -1, -1, {0x80, 0x02, 0x00, 0x00}, 640},
      {"GenICam bits 16..31 of a big-endian register are its low half",
       4,
       true,
       31,
       16,
       {0xC0, 0x00, 0x05, 0xDC},
       1500},
      {"bit 0 of a big-endian register is its top bit", 4, true, 0, 0, {0x80, 0x00, 0x00, 0x00}, 1},
      {"bit 31 of a big-endian register is its lowest bit", 4, true, 31, 31, {0x00, 0x00, 0x00, 0x01}, 1},
      {"little-endian bits 4..7", 4, false, 4, 7, {0xA5, 0x00, 0x00, 0x00}, 0xA},
      {"eight bytes", 8, true, -1, -1, {0, 0, 0, 1, 0, 0, 0, 2}, 0x100000002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool masked = c.lsb >= 0;
    // Builds a one-node file per case. NoCache makes every GetValue read memory, which the test
    // rewrites between calls. lsb −1 selects a plain IntReg over the whole register.
    std::string xml = std::string("<RegisterDescription><") + (masked ? "MaskedIntReg" : "IntReg") +
                      " Name=\"R\"><Address>0x100</Address><Length>" + std::to_string(c.length) +
                      "</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Cachable>NoCache</Cachable>";
    if (masked) xml += "<LSB>" + std::to_string(c.lsb) + "</LSB><MSB>" + std::to_string(c.msb) + "</MSB>";
    xml += std::string("<Endianess>") + (c.bigEndian ? "BigEndian" : "LittleEndian") + "</Endianess></" +
           (masked ? "MaskedIntReg" : "IntReg") + "><Port Name=\"Device\"/></RegisterDescription>";
    CNodeMapRef map;
    map.LoadXMLFromString(xml);
    FakePort port;
    ASSERT_TRUE(map.Connect(&port));
    IInteger* r = map.GetNode("R")->AsInteger();
    // Writes the case's raw bytes at 0x100, where the node's register starts.
    std::copy(c.bytes.begin(), c.bytes.end(), port.memory.begin() + 0x100);
    EXPECT_EQ(r->GetValue(), c.value);
    // Written into a register of other bits, only the field's bits change.
    std::vector<uint8_t> other(c.bytes.size(), masked ? 0xFF : 0x00);
    // For a field, every bit is set to 1, so any bit outside the field that a write changes would
    // show. For a whole register, the background is zeros.
    std::copy(other.begin(), other.end(), port.memory.begin() + 0x100);
    r->SetValue(c.value);
    EXPECT_EQ(r->GetValue(), c.value);
    if (masked) {
      // Writing 0 clears exactly the field's bits against the all-ones background. The width is
      // |lsb − msb| + 1 because big-endian fields list LSB above MSB. For example, bits 31..16
      // give 16 changed bits, and bit 0..0 gives 1.
      r->SetValue(0);
      int changedBits = 0;
      // __builtin_popcount is a GCC/Clang builtin counting the set bits of each XORed byte.
      for (size_t i = 0; i < other.size(); ++i) changedBits += __builtin_popcount(other[i] ^ port.memory[0x100 + i]);
      EXPECT_EQ(changedBits, std::abs(c.lsb - c.msb) + 1);
    } else {
      // Writing the value over zeros must reproduce the original bytes, which checks the write's
      // byte order.
      EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), port.memory.begin() + 0x100));
    }
  }
}

// ---- Hostile description files ------------------------------------------------

std::string Wrap(const std::string& body) {
  // Adds the declaration, a root with model and vendor, and a Port named "Device" after the body,
  // so register nodes can name their pPort.
  return "<?xml version=\"1.0\"?>\n<RegisterDescription ModelName=\"X\" VendorName=\"Y\">" + body +
         "<Port Name=\"Device\"/></RegisterDescription>";
}

TEST(HostileDescription, BadFilesFailCleanlyWithTheirReason) {
  struct Case {
    const char* what;
    std::string xml;
    const char* message;
  } cases[] = {
      {"malformed", "<RegisterDescription><Integer Name=\"A\">", "not well-formed XML"},
      {"empty", "", "not well-formed XML"},
      {"wrong root", "<html/>", "not <RegisterDescription>"},
      {"nameless", Wrap("<Integer><Value>1</Value></Integer>"), "without a Name"},
      {"duplicate",
       Wrap("<Integer Name=\"A\"><Value>1</Value></Integer><Integer Name=\"A\"><Value>2</Value></Integer>"),
       "two nodes have this name"},
      {"bad number", Wrap("<Integer Name=\"A\"><Value>12abc</Value></Integer>"), "is not an integer"},
      {"no value", Wrap("<Integer Name=\"A\"/>"), "without <Value> or <pValue>"},
      {"huge register", Wrap("<IntReg Name=\"R\"><Address>0</Address><Length>9</Length><pPort>Device</pPort></IntReg>"),
       "integer register of 9 bytes"},
      {"bits outside",
       Wrap("<MaskedIntReg Name=\"R\"><Address>0</Address><Length>4</Length><pPort>Device</pPort><LSB>40</LSB>"
            "<MSB>33</MSB></MaskedIntReg>"),
       "outside its 32-bit register"},
      {"bad formula", Wrap("<IntSwissKnife Name=\"K\"><Formula>1 +* 2</Formula></IntSwissKnife>"), "formula"},
      {"unnamed variable", Wrap("<IntSwissKnife Name=\"K\"><Formula>X + 1</Formula></IntSwissKnife>"),
       "'X', which no <pVariable> names"},
      {"cycle",
       Wrap("<Integer Name=\"A\"><pValue>B</pValue></Integer><Integer Name=\"B\"><pValue>C</pValue></Integer>"
            "<Integer Name=\"C\"><pValue>A</pValue></Integer>"),
       "cyclic reference A -> B -> C -> A"},
      {"self cycle",
       Wrap("<IntSwissKnife Name=\"K\"><pVariable Name=\"V\">K</pVariable><Formula>V</Formula></IntSwissKnife>"),
       "cyclic reference K -> K"},
      {"category cycle",
       Wrap("<Category Name=\"Root\"><pFeature>Sub</pFeature></Category>"
            "<Category Name=\"Sub\"><pFeature>Root</pFeature></Category>"),
       "cyclic reference"},
  };
  // Each case uses a fresh map. Loading must throw with the case's phrase, and reaching the next
  // line counts as a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CNodeMapRef map;
    try {
      map.LoadXMLFromString(c.xml);
      ADD_FAILURE() << "loaded";
    } catch (const GenericException& e) {
      EXPECT_NE(std::string(e.GetDescription()).find(c.message), std::string::npos) << e.GetDescription();
    }
    // Several cases define a node A. The check shows that a failed load keeps none of the nodes
    // parsed before the error.
    EXPECT_EQ(map.GetNode("A"), nullptr);
  }
}

TEST(HostileDescription, DeepNestingLoadsOrFailsWithoutRecursion) {
  constexpr int kDepth = 60000;
  // Groups nested 60,000 deep around a real node: flattened with an explicit stack.
  std::string groups;
  for (int i = 0; i < kDepth; ++i) groups += "<Group>";
  groups += "<Integer Name=\"Deep\"><Value>42</Value></Integer>";
  for (int i = 0; i < kDepth; ++i) groups += "</Group>";
  CNodeMapRef map;
  // The integer 60,000 groups deep is still found and evaluated.
  map.LoadXMLFromString(Wrap(groups));
  EXPECT_EQ(map.GetNode("Deep")->AsInteger()->GetValue(), 42);

  // Unknown elements nested 60,000 deep: one warning, the rest loads.
  std::string unknown;
  for (int i = 0; i < kDepth; ++i) unknown += "<Blob>";
  for (int i = 0; i < kDepth; ++i) unknown += "</Blob>";
  CNodeMapRef second;
  // The whole unknown subtree gives a single warning, not one per nested element, and the node
  // after it loads.
  second.LoadXMLFromString(Wrap(unknown + "<Integer Name=\"After\"><Value>7</Value></Integer>"));
  EXPECT_EQ(second.GetNode("After")->AsInteger()->GetValue(), 7);
  EXPECT_EQ(second.GetWarnings().size(), 1u);

  // A chain of 1,000 references: loads, and evaluation ends in a clear error.
  std::string chain;
  for (int i = 0; i < 1000; ++i)
    chain += "<Integer Name=\"N" + std::to_string(i) + "\"><pValue>N" + std::to_string(i + 1) + "</pValue></Integer>";
  chain += "<Integer Name=\"N1000\"><Value>5</Value></Integer>";
  CNodeMapRef third;
  third.LoadXMLFromString(Wrap(chain));
  // N990 reaches the value through 10 references and succeeds. N0 needs 1000 and must fail with
  // the nesting-depth error.
  EXPECT_EQ(third.GetNode("N990")->AsInteger()->GetValue(), 5);
  EXPECT_NE(ThrowsWith<LogicalErrorException>([&] {
              third.GetNode("N0")->AsInteger()->GetValue();
            }).find("references nested deeper than"),
            std::string::npos);
}

TEST(HostileDescription, FormulaFaultsAndMissingNodesAreErrorsWhenUsed) {
  CNodeMapRef map;
  // The faults show up only when a value is evaluated. Div divides 100 by a zero node, and Over
  // adds 1 to the largest int64. The dangling pValue is only a warning at load time.
  map.LoadXMLFromString(Wrap(
      "<Integer Name=\"Zero\"><Value>0</Value></Integer>"
      "<IntSwissKnife Name=\"Div\"><pVariable Name=\"Z\">Zero</pVariable><Formula>100 / Z</Formula></IntSwissKnife>"
      "<Integer Name=\"Big\"><Value>9223372036854775807</Value></Integer>"
      "<IntSwissKnife Name=\"Over\"><pVariable Name=\"B\">Big</pVariable><Formula>B + 1</Formula></IntSwissKnife>"
      "<Integer Name=\"Dangling\"><pValue>Missing</pValue></Integer>"));
  EXPECT_NE(
      ThrowsWith<OutOfRangeException>([&] { map.GetNode("Div")->AsInteger()->GetValue(); }).find("division by zero"),
      std::string::npos);
  EXPECT_NE(
      ThrowsWith<OutOfRangeException>([&] { map.GetNode("Over")->AsInteger()->GetValue(); }).find("integer overflow"),
      std::string::npos);
  // The dangling reference is the only warning, and its node becomes NA, so reading it is an
  // access error.
  ASSERT_EQ(map.GetWarnings().size(), 1u);
  EXPECT_NE(map.GetWarnings()[0].find("'Missing' does not exist"), std::string::npos);
  EXPECT_EQ(map.GetNode("Dangling")->GetAccessMode(), NA);
  EXPECT_THROW(map.GetNode("Dangling")->AsInteger()->GetValue(), AccessException);
}

// A one-entry stored zip, as cameras serve their files.
std::vector<uint8_t> StoredZip(const std::string& name, const std::string& content) {
  // Fields are little-endian. u16 pushes two bytes, and u32 pushes two u16 halves, low half first.
  std::vector<uint8_t> z;
  auto u16 = [&](uint32_t v) { z.push_back(v & 0xFF), z.push_back((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  const auto size = static_cast<uint32_t>(content.size());
  // Local file header: signature, version needed 20, flags, method 0 (stored, so compressed and
  // uncompressed sizes are the same), zero time and date, CRC and both sizes.
  u32(0x04034B50), u16(20), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(size), u32(size);
  // Name length, then an extra-field length of 0.
  u16(static_cast<uint32_t>(name.size())), u16(0);
  z.insert(z.end(), name.begin(), name.end());
  z.insert(z.end(), content.begin(), content.end());
  // The central directory starts here. The end record stores this offset.
  const auto central = static_cast<uint32_t>(z.size());
  // Central directory header: signature, version made by and needed, flags, method 0, time, date,
  // CRC and sizes, matching the local header.
  u32(0x02014B50), u16(20), u16(20), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(size), u32(size);
  // Name length, zero extra, comment, disk number and attributes, and local header offset 0
  // because the single entry starts the archive.
  u16(static_cast<uint32_t>(name.size())), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
  z.insert(z.end(), name.begin(), name.end());
  const auto centralSize = static_cast<uint32_t>(z.size()) - central;
  // End record: disk numbers 0, one entry on this disk and one in all, then the directory's size
  // and offset, and no comment.
  u32(0x06054B50), u16(0), u16(0), u16(1), u16(1), u32(centralSize), u32(central), u16(0);
  return z;
}

TEST(HostileDescription, ZippedFilesLoadAndBrokenZipsFail) {
  // Wraps the real big-endian description file, so a successful load must yield its Width node.
  const std::vector<uint8_t> zip = StoredZip("area.xml", ReadData("area_camera_be.xml"));
  CNodeMapRef map;
  map.LoadXMLFromZIPData(zip.data(), zip.size());
  EXPECT_NE(map.GetNode("Width"), nullptr);

  std::vector<uint8_t> broken = zip;
  // The local header is 30 bytes plus the 8-byte name "area.xml". Byte 40 is therefore the third
  // byte of the stored content, and flipping it breaks only the CRC check.
  broken[40] ^= 0xFF;  // inside the file: the CRC no longer matches
  CNodeMapRef second;
  EXPECT_NE(ThrowsWith<RuntimeException>([&] { second.LoadXMLFromZIPData(broken.data(), broken.size()); }).find("CRC"),
            std::string::npos);
  // Ten bytes hold no end record, so the truncated archive must be refused.
  EXPECT_THROW(second.LoadXMLFromZIPData(zip.data(), 10), RuntimeException);
}

}  // namespace
