// Records of the transport-layer library's error store.
#include "base/ErrorLog.h"
#include "layout.h"

VEXA_LAYOUT_RECORDS(VEXA_REC(ErrorTextEntry), VEXA_REC(ErrorRecord))
