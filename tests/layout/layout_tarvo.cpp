// Filter capture engine records: sizes checked by the static_asserts in the header.
#include "layout.h"
#include "vexa/common/tarvo_records.h"

VEXA_LAYOUT_RECORDS(VEXA_REC(TARVO_STREAM_CONFIG), VEXA_REC(TARVO_STREAM_STATS), VEXA_REC(TARVO_IMAGE_INFO),
                    VEXA_REC(TARVO_IMAGE_RESULT))
