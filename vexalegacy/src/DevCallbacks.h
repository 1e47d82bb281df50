// Callbacks on new buffers and camera events: each registration is one of the
// library's event registrations, drained by a thread of its own that calls the
// application's function.
#pragma once
#include "vexa/legacy_tl.h"

class CDevice;

namespace vexa::legacy {

GC_ERROR SetCallback(void* source, EVENT_TYPE type, DEV_CALLBACK callback, void* context);
GC_ERROR RemoveCallback(void* source, EVENT_TYPE type);
// Ends the registrations on a device and on its streams, before it is destroyed.
void RemoveDeviceCallbacks(const CDevice* device);
// Ends every registration, before the transport layer is closed.
void RemoveAllCallbacks();

}  // namespace vexa::legacy
