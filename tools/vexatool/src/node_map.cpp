// A small GenICam node map: just enough of the schema to reach the registers
// behind a camera's image-format and acquisition features.
#include "node_map.h"

#include <cstring>
#include <functional>
#include <pugixml.hpp>
#include <vector>

#include "session.h"
#include "tool.h"

namespace vexatool {

namespace {

// A cycle of pValue references, or an over-long chain, ends in nullopt after this many hops
// instead of looping.
constexpr int kMaxIndirections = 8;

// Blanks are cut before ParseNumber sees the text, and its ToolError becomes nullopt, so a
// malformed Address, Length, Bit or Value only drops that field.
std::optional<uint64_t> ParseXmlNumber(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.pop_back();
  size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return std::nullopt;
  s = s.substr(i);
  try {
    return ParseNumber(s, "number");
  } catch (const ToolError&) {
    return std::nullopt;
  }
}

std::string Trimmed(const pugi::xml_node& n) {
  std::string s = n.child_value();
  const size_t b = s.find_first_not_of(" \t\r\n");
  const size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Visits every named element under `root` in document order. Groups (elements
// without a Name) hold nodes too; a named element is a node and nests none. The
// walk moves through parent and sibling links, so a deeply nested file costs no stack.
void Collect(const pugi::xml_node& root, const std::function<void(const pugi::xml_node&)>& visit) {
  // Text and comment nodes are passed over; an unnamed element is entered, while a named one is
  // visited but not entered, so an EnumEntry inside an Enumeration never becomes a node.
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      if (n.attribute("Name")) {
        visit(n);
      } else if (n.first_child()) {
        n = n.first_child();
        continue;
      }
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    // The climb above stops at the nearest ancestor with a next sibling; reaching root means the
    // whole tree has been walked.
    if (n == root) break;
    n = n.next_sibling();
  }
}

uint32_t Width(const RegisterRef& r) { return r.length * 8; }

}  // namespace

FeatureMap FeatureMap::Parse(const std::string& xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result ok = doc.load_buffer(xml.data(), xml.size());
  if (!ok)
    throw ToolError(kExitFailure, std::string("the camera's description file is not valid XML: ") + ok.description() +
                                      " at byte " + std::to_string(ok.offset));
  const pugi::xml_node root = doc.child("RegisterDescription");
  if (!root) throw ToolError(kExitFailure, "the camera's description file has no RegisterDescription element");
  FeatureMap map;
  // A later element with the same Name replaces the earlier one, except a rejected masked
  // register, which is never stored.
  Collect(root, [&](const pugi::xml_node& n) {
    Node node;
    node.type = n.name();
    node.pValue = Trimmed(n.child("pValue"));
    if (node.type == "IntReg" || node.type == "MaskedIntReg") {
      auto address = ParseXmlNumber(n.child_value("Address"));
      auto length = ParseXmlNumber(n.child_value("Length"));
      // A missing, malformed or over-32-bit address leaves the node without a register, so
      // Register can only follow its pValue.
      if (address && *address <= 0xFFFFFFFFu) {
        RegisterRef r;
        r.address = static_cast<uint32_t>(*address);
        // A missing Length, or one outside 1 to 8, falls back to 4, e.g. Length 16 gives 4.
        r.length = length && *length >= 1 && *length <= 8 ? static_cast<uint32_t>(*length) : 4;
        r.bigEndian = Trimmed(n.child("Endianess")) != "LittleEndian";
        if (node.type == "MaskedIntReg") {
          auto bit = ParseXmlNumber(n.child_value("Bit"));
          auto lsb = ParseXmlNumber(n.child_value("LSB"));
          auto msb = ParseXmlNumber(n.child_value("MSB"));
          // A Bit overrides LSB and MSB with a one-bit range.
          if (bit) lsb = msb = bit;
          // For a 4-byte register both must be 0 to 31; LSB 32 drops the node.
          if (lsb && msb && *lsb < Width(r) && *msb < Width(r)) {
            r.lsb = static_cast<int>(*lsb);
            r.msb = static_cast<int>(*msb);
          } else {
            return;  // a masked register without usable bits is not used
          }
        }
        node.reg = r;
      }
    }
    if (node.type == "Command") node.commandValue = ParseXmlNumber(n.child_value("CommandValue"));
    if (node.type == "Enumeration") {
      for (const auto& entry : n.children("EnumEntry")) {
        auto v = ParseXmlNumber(entry.child_value("Value"));
        if (v && entry.attribute("Name")) node.entries[entry.attribute("Name").value()] = static_cast<int64_t>(*v);
      }
    }
    map.nodes_[n.attribute("Name").value()] = std::move(node);
  });
  return map;
}

// The first node with a register wins even if it has a pValue too; e.g. Width with pValue WidthReg
// reaches WidthReg's register on the second hop. An unknown name or a node with neither gives
// nullopt.
std::optional<RegisterRef> FeatureMap::Register(const std::string& feature) const {
  std::string name = feature;
  for (int hop = 0; hop < kMaxIndirections; ++hop) {
    auto it = nodes_.find(name);
    if (it == nodes_.end()) return std::nullopt;
    if (it->second.reg) return it->second.reg;
    if (it->second.pValue.empty()) return std::nullopt;
    name = it->second.pValue;
  }
  return std::nullopt;  // a loop of pValue references
}

std::optional<uint64_t> FeatureMap::CommandValue(const std::string& feature) const {
  auto it = nodes_.find(feature);
  return it == nodes_.end() ? std::nullopt : it->second.commandValue;
}

std::map<std::string, int64_t> FeatureMap::EnumEntries(const std::string& feature) const {
  auto it = nodes_.find(feature);
  return it == nodes_.end() ? std::map<std::string, int64_t>{} : it->second.entries;
}

int64_t DecodeRegister(const RegisterRef& r, const uint8_t* bytes) {
  uint64_t raw = 0;
  // raw gets the most significant byte first, so a little-endian register is read back to front:
  // bytes 12 34 give 0x1234 big-endian, 0x3412 little-endian.
  for (uint32_t i = 0; i < r.length; ++i) {
    const uint32_t at = r.bigEndian ? i : r.length - 1 - i;
    raw = (raw << 8) | bytes[at];
  }
  // A whole register is zero-extended, not sign-extended.
  if (r.lsb < 0) return static_cast<int64_t>(raw);
  // Big-endian GenICam bits count from the most significant end, so they are mirrored into shift
  // positions: 4 bytes with LSB 31 and MSB 24 give lo 0 and hi 7, the low byte.
  const int lo = r.bigEndian ? static_cast<int>(Width(r)) - 1 - r.lsb : r.lsb;
  const int hi = r.bigEndian ? static_cast<int>(Width(r)) - 1 - r.msb : r.msb;
  const int bits = hi - lo + 1;
  // An inverted range, e.g. LSB above MSB when little-endian, reads as 0.
  if (lo < 0 || bits <= 0) return 0;
  const uint64_t mask = bits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
  return static_cast<int64_t>((raw >> lo) & mask);
}

void EncodeRegister(const RegisterRef& r, int64_t value, uint8_t* bytes) {
  // The current bytes are decoded first so that bits outside a masked range keep their values.
  uint64_t raw = 0;
  for (uint32_t i = 0; i < r.length; ++i) {
    const uint32_t at = r.bigEndian ? i : r.length - 1 - i;
    raw = (raw << 8) | bytes[at];
  }
  if (r.lsb < 0) {
    // A whole register keeps the value's low bytes: length 2 with 0x12345 stores 0x2345.
    raw = static_cast<uint64_t>(value);
  } else {
    const int lo = r.bigEndian ? static_cast<int>(Width(r)) - 1 - r.lsb : r.lsb;
    const int hi = r.bigEndian ? static_cast<int>(Width(r)) - 1 - r.msb : r.msb;
    const int bits = hi - lo + 1;
    if (lo < 0 || bits <= 0) return;
    const uint64_t mask = (bits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1)) << lo;
    // Value bits beyond the range are dropped: an 8-bit range given 0x1FF stores 0xFF.
    raw = (raw & ~mask) | ((static_cast<uint64_t>(value) << lo) & mask);
  }
  for (uint32_t i = 0; i < r.length; ++i) {
    const uint32_t at = r.bigEndian ? r.length - 1 - i : i;
    bytes[at] = static_cast<uint8_t>(raw >> (8 * i));
  }
}

namespace {

RegisterRef Need(const FeatureMap& map, const std::string& feature) {
  auto r = map.Register(feature);
  if (!r) throw ToolError(kExitFailure, "the camera's description file has no register for the feature " + feature);
  return *r;
}

// The device's error is rethrown with the feature's name and the same exit code.
std::vector<uint8_t> ReadBytes(const Device& device, const RegisterRef& r, const std::string& feature) {
  try {
    return device.ReadMemory(r.address, r.length);
  } catch (const ToolError& e) {
    throw ToolError(e.ExitCode(), "reading " + feature + " failed: " + e.what());
  }
}

}  // namespace

int64_t ReadFeature(const Device& device, const FeatureMap& map, const std::string& feature) {
  const RegisterRef r = Need(map, feature);
  return DecodeRegister(r, ReadBytes(device, r, feature).data());
}

void WriteFeature(const Device& device, const FeatureMap& map, const std::string& feature, int64_t value) {
  const RegisterRef r = Need(map, feature);
  // A whole register is written from zeroed bytes because every bit is replaced; a masked one is
  // read first so its other bits survive the write.
  std::vector<uint8_t> bytes = r.lsb < 0 ? std::vector<uint8_t>(r.length) : ReadBytes(device, r, feature);
  EncodeRegister(r, value, bytes.data());
  try {
    device.WriteMemory(r.address, bytes);
  } catch (const ToolError& e) {
    throw ToolError(e.ExitCode(), "writing " + feature + " failed: " + e.what());
  }
}

void ExecuteCommand(const Device& device, const FeatureMap& map, const std::string& feature) {
  auto v = map.CommandValue(feature);
  if (!v) throw ToolError(kExitFailure, "the camera's description file has no command " + feature);
  WriteFeature(device, map, feature, static_cast<int64_t>(*v));
}

std::string ReadEnumEntry(const Device& device, const FeatureMap& map, const std::string& feature) {
  const int64_t v = ReadFeature(device, map, feature);
  // Entries come in name order, so if two share the value the alphabetically first name is
  // returned.
  for (const auto& [name, value] : map.EnumEntries(feature))
    if (value == v) return name;
  return "";
}

}  // namespace vexatool
