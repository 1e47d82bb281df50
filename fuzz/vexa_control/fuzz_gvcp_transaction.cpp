// Acknowledges as a device may send them, fed to every GVCP command: the input is
// a run of datagrams that the adapter manager delivers as the answers, each from
// the device or, by its first byte, from another port or address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "control/GVCPCommands.h"
#include "frame_manager.h"
#include "vexa/common/byteorder.h"
#include "vexa/common/gvcp.h"

namespace vc = vexa::common;

namespace {

// This is the device address in network order, as RecvSS reports it.
const uint32_t kDevice = vc::HostToNet32(0xA9FE0002);

// One scripted datagram with the source address and port it appears to come from.
struct Answer {
  std::vector<uint8_t> bytes;
  uint32_t ip;
  uint16_t port;
};

// Delivers the scripted answers; the ack_id of each is set to the request's id
// unless the script asks to keep its own.
class ScriptedManager : public vexa::test::FrameManager {
 public:
  std::deque<Answer> answers;
  // This is taken from bytes 6 and 7 of the last send. Sends shorter than 8 bytes leave it
  // unchanged.
  uint16_t lastReqId = 0;
  // When set, answers keep their scripted ack ids, so mismatched ids are exercised.
  bool keepId = false;
  int16_t SendSS(uint8_t, const void* d, uint16_t n, uint32_t, uint16_t, const MacAddr*) override {
    if (n >= 8) lastReqId = vc::LoadBE16(static_cast<const uint8_t*>(d) + 6);
    return static_cast<int16_t>(n);
  }
  int IsDataAvailable(uint8_t) override { return answers.empty() ? 0 : 1; }
  // Answers are cut to the caller's *len. With keepId clear, bytes 6 and 7 are set to the last
  // request id so the answer can match.
  uint16_t RecvSS(uint8_t, void* d, uint16_t* len, uint32_t* ip, uint16_t* port, MacAddr*) override {
    if (answers.empty()) return 0;
    Answer a = std::move(answers.front());
    answers.pop_front();
    if (a.bytes.size() >= 8 && !keepId) vc::StoreBE16(a.bytes.data() + 6, lastReqId);
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(*len, a.bytes.size()));
    if (n) std::memcpy(d, a.bytes.data(), n);
    *len = n;
    *ip = a.ip;
    *port = a.port;
    return n;
  }
};

// Records are [how, length high, length low, bytes]. The length is clipped to what remains, and
// fewer than three trailing bytes are dropped.
void Load(ScriptedManager& nic, const uint8_t* data, size_t size) {
  nic.answers.clear();
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t how = data[at];
    size_t n = vc::LoadBE16(data + at + 1);
    at += 3;
    if (n > size - at) n = size - at;
    Answer a{std::vector<uint8_t>(data + at, data + at + n), kDevice, vc::HostToNet16(3956)};
    // how % 7 of 5 sends from port 3957, and 6 from a different address. Any other value comes
    // from the device.
    if (how % 7 == 5) a.port = vc::HostToNet16(3957);
    if (how % 7 == 6) a.ip = vc::HostToNet32(0xA9FE0003);
    at += n;
    nic.answers.push_back(std::move(a));
  }
  // The top bit of the first record's how byte chooses keepId.
  nic.keepId = size > 0 && (data[0] & 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedManager nic;
  uint32_t addresses[135];
  // The register addresses are 4 bytes apart, starting at 0x1000.
  for (uint32_t i = 0; i < 135; ++i) addresses[i] = 0x1000 + 4 * i;
  // The count runs from 1 to 135: a last byte of 200 gives 1 + 65 = 66.
  const int count = size ? 1 + data[size - 1] % 135 : 1;

  Load(nic, data, size);
  // One extra slot holds a sentinel that must survive the read.
  std::vector<uint32_t> values(static_cast<size_t>(count) + 1, 0xA5A5A5A5);
  {
    CReadReg cmd(&nic, 0, kDevice, addresses, values.data(), nullptr, count, 1);
    if (cmd.GetStatus() == 0 && (cmd.GetCount() < 1 || cmd.GetCount() > count)) __builtin_trap();
    if (values[static_cast<size_t>(count)] != 0xA5A5A5A5) __builtin_trap();
  }
  Load(nic, data, size);
  {
    // Writes are capped at 67 registers. Success must report an index equal to that count.
    const int n = count > 67 ? 67 : count;
    CWriteReg cmd(&nic, 0, kDevice, addresses, values.data(), nullptr, n, 1);
    if (cmd.GetStatus() == 0 && cmd.GetIndex() != static_cast<uint32_t>(n)) __builtin_trap();
  }
  // Words are capped at 132. The extra byte in mem is a sentinel.
  const int words = count > 132 ? 132 : count;
  std::vector<uint8_t> mem(static_cast<size_t>(words) * 4 + 1, 0x5A);
  Load(nic, data, size);
  {
    CReadMem cmd(&nic, 0, kDevice, 0x2000, mem.data(), nullptr, words);
    if (cmd.GetStatus() == 0 && cmd.GetDataLength() != 4 * words) __builtin_trap();
    if (mem.back() != 0x5A) __builtin_trap();
  }
  Load(nic, data, size);
  { CWriteMem cmd(&nic, 0, kDevice, 0x2000, mem.data(), nullptr, words); }
  Load(nic, data, size);
  {
    CDiscovery d(&nic, 0, 0);
    // Each discovered device's model name is read as fixed text.
    for (int i = 0; i < d.GetNumDevices(); ++i) (void)vc::FixedText(d.GetAck(i).model_name, 32);
  }
  return 0;
}
