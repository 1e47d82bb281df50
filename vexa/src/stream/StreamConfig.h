// The driver stream configuration both capture paths hand their engine: camera
// and host endpoints, packet size, times, and the PACKETRESEND frame the engine
// sends to the camera (its checksum, request id and packet ids left to the engine).
#pragma once
#include <cstdint>

#include "vexa/common/netframe.h"
#include "vexa/common/tarvo_records.h"

class CImageStream;

namespace vexa {

void BuildStreamConfig(const CImageStream& stream, const common::_MAC_ADDR_TAG& cameraMac,
                       const common::_MAC_ADDR_TAG& hostMac, uint32_t hostIp, TARVO_STREAM_CONFIG* config);

}  // namespace vexa
