// Loads the input as a description file, then reads every node and writes each
// writable one back over a port of 64 KiB of memory seeded from the input. Any
// crash, hang or sanitizer report is a fault; GenICam exceptions are expected.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vexa/genicam/node_map.h"

namespace {

using namespace vexa::genicam;

class MemoryPort : public IPort {
 public:
  explicit MemoryPort(const uint8_t* data, size_t size) : memory_(0x10000, 0) {
    for (size_t i = 0; i < memory_.size() && size; ++i) memory_[i] = data[i % size];
  }
  void Read(void* buffer, int64_t address, int64_t length) override {
    Check(address, length);
    std::memcpy(buffer, memory_.data() + address, static_cast<size_t>(length));
  }
  void Write(const void* buffer, int64_t address, int64_t length) override {
    Check(address, length);
    std::memcpy(memory_.data() + address, buffer, static_cast<size_t>(length));
  }

 private:
  void Check(int64_t address, int64_t length) const {
    if (address < 0 || length < 0 || address > static_cast<int64_t>(memory_.size()) ||
        length > static_cast<int64_t>(memory_.size()) - address)
      VEXA_GC_THROW(AccessException, "Failure reading device data");
  }
  std::vector<uint8_t> memory_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  CNodeMapRef map;
  try {
    map.LoadXMLFromString(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const GenericException&) {
    return 0;
  }
  MemoryPort port(data, size);
  map.Connect(&port);
  for (INode* n : map.GetNodes()) {
    try {
      const std::string text = n->ToString();
      const EAccessMode mode = n->GetAccessMode();
      if (mode == RW || mode == WO) n->FromString(text.empty() ? "1" : text);
    } catch (const GenericException&) {
    }
  }
  return 0;
}
