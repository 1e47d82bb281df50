// Acknowledges and message-channel packets as a device may send them.
#include "fuzz_check.h"
#include "vexa/common/gvcp.h"

using namespace vexa::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GvcpAckView a;
  // Every further parser runs on the view from the one successful acknowledge parse.
  if (ParseGvcpAck(data, size, &a) == ParseStatus::kOk) {
    CheckInside(data, size, a.payload, a.payload_len);
    DISCOVERY_ACK d;
    if (ParseDiscoveryAck(a, &d) == ParseStatus::kOk) {
      // volatile keeps the text lengths from being optimised away, so FixedText really runs.
      volatile size_t sink = FixedText(d.manufacturer_name, sizeof d.manufacturer_name).size() +
                             FixedText(d.serial_number, sizeof d.serial_number).size();
      (void)sink;
      (void)DiscoveryAckMac(d);
    }
    uint32_t values[GVCP_MAX_READREG];
    size_t count = 0;
    // The requested count comes from the input length and ranges from 0 to GVCP_MAX_READREG.
    size_t requested = size % (GVCP_MAX_READREG + 1);
    // A successful read-register acknowledge must give between one and the requested number of
    // values.
    if (ParseReadRegAck(a, requested, values, &count) == ParseStatus::kOk && (count == 0 || count > requested))
      __builtin_trap();
    uint32_t index;
    (void)ParseIndexAck(a, GVCP_WRITEREG_ACK, &index);
    ReadMemAckView r;
    if (ParseReadMemAck(a, &r) == ParseStatus::kOk) CheckInside(data, size, r.data, r.data_len);
  }
  EventPacketView e;
  if (ParseEventPacket(data, size, &e) == ParseStatus::kOk) {
    // Each event entry is taken as 16 bytes, so all count entries must lie inside the input.
    CheckInside(data, size, e.entries, 16 * e.count);
    CheckInside(data, size, e.data, e.data_len);
    for (size_t k = 0; k < e.count; ++k) (void)EventEntryAt(e, k);
  }
  return 0;
}
