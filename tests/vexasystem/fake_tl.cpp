// A legacy-interface library for the adapter's tests: it counts every call, hands
// out fixed handles and answers as the test asks through fake_tl_state.
#include <cstring>
#include <type_traits>

#include "vexa/legacy_tl.h"

namespace L = vexa::legacy;

extern "C" {
// Tests read and set these fields through the exported fake_tl_state to check what the library was
// asked and to choose what the close functions answer.
struct FakeTLState {
  int calls;         // every call of an interface function
  void* lastHandle;  // the handle of the last call
  // Returned unchanged by Fake_DevClose, so a test can make closing a device fail; it starts at 0.
  GC_ERROR devCloseResult;
  // Returned unchanged by Fake_TLClose, with the same use for closing the library.
  GC_ERROR tlCloseResult;
  // Raised only by Fake_DSClose, on every call, even a repeated one with the same handle; calls
  // counts those calls as well.
  int streamsClosed;
};
// Default visibility keeps the symbol exported, so a test that loads this library can look it up
// by name.
__attribute__((visibility("default"))) FakeTLState fake_tl_state = {0, nullptr, 0, 0, 0};
}

namespace {
// Only the addresses matter: each is a distinct non-null handle to hand out, and nothing is ever
// stored in them.
char g_tl, g_devices[4], g_streams[4];
// The counters are taken modulo 4, so handles repeat: the fifth TLOpenDevice gets &g_devices[0]
// again, the same as the first.
int g_nextDevice = 0, g_nextStream = 0;

// Every fake goes through here, so calls and lastHandle cover the whole interface; it returns
// success so one-line fakes can return its result directly.
GC_ERROR Seen(void* handle) {
  ++fake_tl_state.calls;
  fake_tl_state.lastHandle = handle;
  return GC_ERR_SUCCESS;
}
}  // namespace

// For each name in VEXA_LEGACY_FUNCTIONS, this declares Fake_<name> with the function type that
// L::P<name> points to, and the asm label exports it under the plain <name>. Each definition below
// must therefore match the interface's signature, or the build fails.
#define FAKE_DECLARE(name) extern "C" std::remove_pointer_t<L::P##name> Fake_##name __asm__(#name);
VEXA_LEGACY_FUNCTIONS(FAKE_DECLARE)
#undef FAKE_DECLARE

extern "C" {
// Reads and writes transfer no data: output buffers and sizes are left as the caller passed them.
GC_ERROR Fake_GCReadData(void* p, uint32_t, uint64_t, void*, uint64_t*) { return Seen(p); }
GC_ERROR Fake_GCWriteData(void* p, uint32_t, uint64_t, const void*, uint64_t*) { return Seen(p); }
// The same text is given for every error code.
GC_ERROR Fake_GCGetErrorText(void* tl, GC_ERROR, const char** text) {
  *text = "text of the library";
  return Seen(tl);
}
// The call is counted before the checks, so a refused call still shows up in calls. A null pointer
// or a *size below the record size gives GC_ERR_INVALID_PARAMETER, and *size is never written.
GC_ERROR Fake_TLInfo(const char*, L::TL_INFO_RECORD* info, uint32_t* size) {
  Seen(nullptr);
  if (!info || !size || *size < sizeof *info) return GC_ERR_INVALID_PARAMETER;
  std::memset(info, 0, sizeof *info);
  info->version = 1;
  info->size = sizeof *info;
  std::strcpy(info->model, "FakeTL");
  return GC_ERR_SUCCESS;
}
// The one handle &g_tl is given for every open; lastHandle becomes null because no handle was
// passed in.
GC_ERROR Fake_TLOpen(const char*, void*, TL_HANDLE* tl) {
  *tl = &g_tl;
  return Seen(nullptr);
}
// Counted like any other call; only the return value comes from the state.
GC_ERROR Fake_TLClose(TL_HANDLE tl) {
  Seen(tl);
  return fake_tl_state.tlCloseResult;
}
GC_ERROR Fake_TLSetCallback(void* tl, void*, void*) { return Seen(tl); }
GC_ERROR Fake_TLRemoveCallback(void* tl, void*) { return Seen(tl); }
GC_ERROR Fake_TLGetXml(void* p, char*, uint32_t*) { return Seen(p); }
GC_ERROR Fake_TLGetNumInterfaces(TL_HANDLE tl, uint32_t*) { return Seen(tl); }
GC_ERROR Fake_TLGetInterfaceName(TL_HANDLE tl, uint32_t, char*, uint32_t) { return Seen(tl); }
GC_ERROR Fake_TLUpdateInterfaceList(TL_HANDLE tl, void*) { return Seen(tl); }
GC_ERROR Fake_TLGetNumDevices(TL_HANDLE tl, const char*, uint32_t*) { return Seen(tl); }
GC_ERROR Fake_TLGetDeviceName(TL_HANDLE tl, const char*, uint32_t, char*, uint32_t) { return Seen(tl); }
GC_ERROR Fake_TLUpdateDeviceList(TL_HANDLE tl, const char*, void*) { return Seen(tl); }
// Handles go round the four slots of g_devices.
GC_ERROR Fake_TLOpenDevice(TL_HANDLE tl, const char*, const char*, DEV_HANDLE* d) {
  *d = &g_devices[g_nextDevice++ % 4];
  return Seen(tl);
}
GC_ERROR Fake_DevGetXml(DEV_HANDLE d, char*, uint32_t*) { return Seen(d); }
GC_ERROR Fake_DevGetNumDataStreams(DEV_HANDLE d, uint32_t*) { return Seen(d); }
// Stream handles go round g_streams in the same way, with their own counter.
GC_ERROR Fake_DevCreateDataStream(DEV_HANDLE d, uint32_t, DS_HANDLE* s) {
  *s = &g_streams[g_nextStream++ % 4];
  return Seen(d);
}
GC_ERROR Fake_DevGetInfo(DEV_HANDLE d, char*, void*) { return Seen(d); }
GC_ERROR Fake_DevClose(DEV_HANDLE d) {
  Seen(d);
  return fake_tl_state.devCloseResult;
}
#ifndef FAKE_TL_WITHOUT_DEV_SET_CALLBACK
GC_ERROR Fake_DevSetCallback(void* s, EVENT_TYPE, L::DEV_CALLBACK, void*) { return Seen(s); }
#endif
GC_ERROR Fake_DevRemoveCallback(void* s, EVENT_TYPE) { return Seen(s); }
GC_ERROR Fake_DSAnnounceBuffer(DS_HANDLE s, void*, uint32_t, void*, BUFFER_HANDLE*) { return Seen(s); }
GC_ERROR Fake_DSRevokeBuffer(DS_HANDLE s, BUFFER_HANDLE, void**, void**) { return Seen(s); }
GC_ERROR Fake_DSQueueBuffer(DS_HANDLE s, BUFFER_HANDLE) { return Seen(s); }
GC_ERROR Fake_DSAllocAndAnnounceBuffer(DS_HANDLE s, uint32_t, void*, void**, BUFFER_HANDLE*) { return Seen(s); }
GC_ERROR Fake_DSFlushQueue(DS_HANDLE s, _OldGenTL::ACQ_QUEUE_TYPE) { return Seen(s); }
GC_ERROR Fake_DSStartAcquisition(DS_HANDLE s, _OldGenTL::ACQ_START_FLAGS, uint64_t) { return Seen(s); }
GC_ERROR Fake_DSWaitForBuffer(DS_HANDLE s, uint32_t, _OldGenTL::ACQ_WAIT_FLAGS, _OldGenTL::ACQ_INFO*, void**) {
  return Seen(s);
}
GC_ERROR Fake_DSStopAcquisition(DS_HANDLE s, _OldGenTL::ACQ_STOP_FLAGS) { return Seen(s); }
GC_ERROR Fake_DSGetStatus(DS_HANDLE s, _OldGenTL::ACQ_STATUS_CMD, void*, uint32_t*) { return Seen(s); }
GC_ERROR Fake_DSGetBufferID(DS_HANDLE s, uint32_t, BUFFER_HANDLE*) { return Seen(s); }
GC_ERROR Fake_DSGetBufferInfo(DS_HANDLE s, BUFFER_HANDLE, _OldGenTL::BUF_INFO*, uint32_t*) { return Seen(s); }
// streamsClosed is raised before Seen, so the two counts stay in step.
GC_ERROR Fake_DSClose(DS_HANDLE s) {
  ++fake_tl_state.streamsClosed;
  return Seen(s);
}
GC_ERROR Fake_DevQueryCustomFeature(DEV_HANDLE d, const void*, uint32_t, void*, uint32_t*) { return Seen(d); }
}  // extern "C"
