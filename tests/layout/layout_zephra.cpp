// Dedicated-NIC engine records: sizes checked by the static_asserts in the header.
#include "layout.h"
#include "vexa/common/zephra_records.h"

VEXA_LAYOUT_RECORDS(VEXA_REC(ZP_ADAPTER_CONFIG), VEXA_REC(ZP_ENDPOINT), VEXA_REC(ZP_SEND_HEADER),
                    VEXA_REC(ZP_STREAM_CONFIG))
