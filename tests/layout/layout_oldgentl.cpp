// Records of the buffer model.
#include "layout.h"
#include "stream/OldGenTL.h"

VEXA_LAYOUT_RECORDS(VEXA_REC(_OldGenTL::BUF_INFO), VEXA_REC(_OldGenTL::ACQ_INFO))
