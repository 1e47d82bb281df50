// Event registrations: one polling thread per registration that turns filled
// buffers or camera events into queued entries and sets the application's event.
#pragma once

namespace vexa {
// Stops every registration whose source is `source` (a device or stream about to
// be destroyed). Their queued entries stay readable; no new ones come.
void DetachEventSource(const void* source);
// Stops every registration's thread (closing the transport layer).
void StopAllEvents();
}  // namespace vexa
