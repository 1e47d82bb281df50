// Stream packets as a camera may send them.
#include "fuzz_check.h"
#include "vexa/common/gvsp.h"

using namespace vexa::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GvspPacketView v;
  if (ParseGvspPacket(data, size, &v) != ParseStatus::kOk) return 0;
  CheckInside(data, size, v.data, v.data_len);
  if (v.packet_id > GVSP_MAX_PACKET_ID) __builtin_trap();
  ImageLeaderInfo l;
  if (ParseImageLeader(v, &l) == ParseStatus::kOk) {
    volatile uint64_t bytes = ImageBytes(l.size_x, l.size_y, l.pixel_format);
    (void)bytes;
  }
  ImageTrailerInfo t;
  (void)ParseImageTrailer(v, &t);
  return 0;
}
