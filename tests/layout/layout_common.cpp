// Wire records of common/: their sizes and offsets are checked by the headers'
// static_asserts when this file compiles (also in the -m32 build).
#include "layout.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/gvcp.h"
#include "vexa/common/gvsp.h"
#include "vexa/common/netframe.h"

using namespace vexa::common;

VEXA_LAYOUT_RECORDS(VEXA_REC(_MAC_ADDR_TAG), VEXA_REC(ETH_HEADER), VEXA_REC(IPV4_HEADER), VEXA_REC(UDP_HEADER),
                    VEXA_REC(ARP_PACKET), VEXA_REC(UDP_FRAME_HEADER), VEXA_REC(ARP_FRAME), VEXA_REC(GVCP_CMD_HEADER),
                    VEXA_REC(GVCP_ACK_HEADER), VEXA_REC(DISCOVERY_ACK), VEXA_REC(GVCP_PACKETRESEND),
                    VEXA_REC(GVCP_EVENT_ENTRY), VEXA_REC(GVSP_HEADER), VEXA_REC(_GVSP_IMAGE_LEADER),
                    VEXA_REC(_trailerTAG))
