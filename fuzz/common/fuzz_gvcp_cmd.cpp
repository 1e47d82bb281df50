// Commands as a host may send them to a device (the simulator's input).
#include "fuzz_check.h"
#include "vexa/common/gvcp.h"

using namespace vexa::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GvcpCommandView c;
  // Input that is not a command ends the run.
  if (ParseGvcpCommand(data, size, &c) != ParseStatus::kOk) return 0;
  CheckInside(data, size, c.payload, c.payload_len);
  uint32_t a[GVCP_MAX_READREG], v[GVCP_MAX_WRITEREG];
  size_t n = 0;
  // The same address array serves both parsers. A successful parse must report at least one
  // register and no more than the array holds.
  if (ParseReadRegCmd(c, a, &n) == ParseStatus::kOk && (n == 0 || n > GVCP_MAX_READREG)) __builtin_trap();
  if (ParseWriteRegCmd(c, a, v, &n) == ParseStatus::kOk && (n == 0 || n > GVCP_MAX_WRITEREG)) __builtin_trap();
  ReadMemRequest rm;
  (void)ParseReadMemCmd(c, &rm);
  WriteMemRequest wm;
  if (ParseWriteMemCmd(c, &wm) == ParseStatus::kOk) CheckInside(data, size, wm.data, wm.data_len);
  PacketResendRequest pr;
  // Packet ids that pass parsing must fit in 24 bits.
  if (ParsePacketResendCmd(c, &pr) == ParseStatus::kOk &&
      (pr.first_packet_id > 0xFFFFFFu || pr.last_packet_id > 0xFFFFFFu))
    __builtin_trap();
  return 0;
}
