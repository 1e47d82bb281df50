// The adapter's exports: the legacy interface under plain names. Each writes its
// debug line, checks its handle object against the live registry, and forwards to
// the loaded library; open and close calls wrap and unwrap the library's handles.
#include <climits>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "CTL.h"
#include "vexa/genicam/log.h"
#include "vexa/platform/debug.h"
#include "vexa/platform/module.h"
#include "vexa/vexasystem.h"

using namespace GenICam::TL::System;
using vexa::legacy::TL_INFO_RECORD;
namespace L = vexa::legacy;

// The exports' plain names clash with gentl.h's C interface, so each is defined
// under a prefixed C++ name and takes its plain symbol name from an asm label.
#define VEXASYSTEM_DECLARE(name) extern "C" std::remove_pointer_t<L::P##name> VS_##name __asm__(#name);
// Expands the legacy function list once, declaring each VS_ function with the exact type
// L::P<name> points to, so each definition below has to match the library's signature; the same
// list builds kProcs in VexaSystemGetProcByOrdinal.
VEXA_LEGACY_FUNCTIONS(VEXASYSTEM_DECLARE)
#undef VEXASYSTEM_DECLARE

namespace {

// Failures the adapter raises itself pass through VEXASYSTEM_ERROR, while results from the loaded
// library are returned without it.
constexpr GC_ERROR Err(GC_ERROR v) { return VEXASYSTEM_ERROR(v); }

// Counts load-time constructor runs; only the first one sets up logging.
int g_attachCount = 0;
log4cpp::Category* g_log = nullptr;

// Looks the logger up on first use and caches it in g_log, so an export called before
// ProcessAttach still gets a logger.
log4cpp::Category& Log() {
  if (!g_log) g_log = &vexa::genicam::CLog::GetLogger("VexaSystem");
  return *g_log;
}

// The post-increment makes the first run see 0 and continue (count becomes 1); a second run sees 1
// and returns, so the priority is set and "Module Load" is logged only once.
__attribute__((constructor)) void ProcessAttach() {
  if (g_attachCount++ > 0) return;
  log4cpp::Category& log = Log();
  log.setPriority(700);  // log4cpp's debug level
  log.notice("Module Load");
}

// Only counts: open transport layers stay open and loaded libraries stay loaded.
__attribute__((destructor)) void ProcessDetach() { --g_attachCount; }

// Loads the library for one TLInfo call. Returns the adapter's failure, or 0 with
// the library's own result in *libraryResult.
GC_ERROR QueryInfo(const char* fileName, TL_INFO_RECORD* info, uint32_t* size, GC_ERROR* libraryResult) {
  // An empty name would make the loader hand back the program itself.
  if (!fileName || !*fileName || std::strlen(fileName) >= PATH_MAX) return Err(GC_ERR_INVALID_FILENAME);
  // Filled by LoadLibrary on failure and echoed to debug output before the caller gets
  // GC_ERR_INVALID_FILENAME.
  std::string error;
  void* module = vexa::platform::LoadLibrary(fileName, &error);
  if (!module) {
    vexa::platform::OutputDebugString("VexaSystem: " + error + "\n");
    return Err(GC_ERR_INVALID_FILENAME);
  }
  // A file that loads but exports no TLInfo is reported as no data, after the module is freed
  // again.
  auto fn = reinterpret_cast<L::PTLInfo>(vexa::platform::GetOwnProcAddress(module, "TLInfo"));
  if (!fn) {
    vexa::platform::FreeLibrary(module);
    return Err(GC_ERR_NO_DATA);
  }
  *libraryResult = fn(fileName, info, size);
  // The module is freed after the one call, so QueryInfo leaves nothing loaded; TLOpen loads the
  // file again through CTL::Load.
  vexa::platform::FreeLibrary(module);
  return GC_ERR_SUCCESS;
}

// Values with bit 29 set are the library's own, except the standard negative codes,
// whose sign extension sets that bit too.
bool LibraryDefined(GC_ERROR value) {
  // Example: -6 is 0xFFFFFFFA, which has bit 29 set, but its high half is 0xFFFF, so it is not the
  // library's; 0x20000005 has bit 29 set and high half 0x2000, so it is.
  uint32_t v = static_cast<uint32_t>(value);
  return (v & 0x20000000u) && (v >> 16) != 0xFFFFu;
}

// Answers only the adapter's own values, without any transport-layer handle.
const char* AdapterErrorText(GC_ERROR value) {
  static const char* const kTexts[] = {
      "Success", "Invalid buffer size", "Invalid Handle", "Invalid ID", "Access Denied", "No Data", "General Error"};
  // Only the low 16 bits are read, as a signed number: a low half of 0xFFFD gives code -3, so
  // kTexts[3], "Invalid ID".
  int code = static_cast<int16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
  // The table has seven entries, for codes 0 to -6; any other code, such as 1 or -7, gives null,
  // which the caller turns into a no-data error.
  return code <= 0 && code >= -6 ? kTexts[-code] : nullptr;
}

}  // namespace

// Plain forwarding: the handle object of kind Kind behind `handle`, else the
// adapter's invalid-handle value; then the library's function with its handle.
#define FORWARD(Kind, handle, name, ...)          \
  Kind* object = CPort::Live<Kind>(handle);       \
  if (!object) return Err(GC_ERR_INVALID_HANDLE); \
  return object->Module()->Fn().name(object->Port(), ##__VA_ARGS__);

extern "C" {

// A null or unregistered handle returns the adapter's invalid-handle error before the library is
// touched.
GC_ERROR VS_GCReadData(void* port, uint32_t reserved, uint64_t address, void* buffer, uint64_t* size) {
  Log().debug("Read Data");
  FORWARD(CPort, port, GCReadData, reserved, address, buffer, size)
}

GC_ERROR VS_GCWriteData(void* port, uint32_t reserved, uint64_t address, const void* buffer, uint64_t* size) {
  Log().debug("Write Data");
  FORWARD(CPort, port, GCWriteData, reserved, address, buffer, size)
}

// Only library-defined values need a live transport layer, since its library holds their texts;
// the adapter's own values are answered even when tl is null.
GC_ERROR VS_GCGetErrorText(void* tl, GC_ERROR value, const char** text) {
  Log().debug("GetErrorText");
  if (LibraryDefined(value)) {
    CTL* t = CPort::Live<CTL>(tl);
    if (!t) return Err(GC_ERR_INVALID_HANDLE);
    return t->Fn().GCGetErrorText(t->LibraryHandle(), value, text);
  }
  // The null check covers only the local branch; on the library branch text is passed on
  // unchanged.
  if (!text) return Err(GC_ERR_INVALID_PARAMETER);
  *text = AdapterErrorText(value);
  // Success only when the table had a text for the code.
  return *text ? GC_ERR_SUCCESS : Err(GC_ERR_NO_DATA);
}

// The library's result is returned as it is: a record it did not fill is not a success.
GC_ERROR VS_TLInfo(const char* fileName, TL_INFO_RECORD* info, uint32_t* size) {
  Log().debug("TLInfo");
  GC_ERROR libraryResult = GC_ERR_SUCCESS;
  GC_ERROR e = QueryInfo(fileName, info, size, &libraryResult);
  // A failure from QueryInfo (bad name, unloadable file, no TLInfo) comes first; otherwise the
  // library's own result is returned.
  return e != GC_ERR_SUCCESS ? e : libraryResult;
}

GC_ERROR VS_TLOpen(const char* fileName, void* reserved, TL_HANDLE* handle) {
  Log().debug("TLOpen");
  // Checked before anything is allocated, so a null out-pointer costs nothing.
  if (!handle) return Err(GC_ERR_INVALID_PARAMETER);
  *handle = nullptr;
  // Allocated up front; each failure path below deletes it before returning.
  auto* tl = new CTL;
  TL_INFO_RECORD record{};
  uint32_t size = sizeof record;
  GC_ERROR libraryResult = GC_ERR_SUCCESS;
  // Checks that the name is usable and that the file exports TLInfo before the library is loaded
  // for good; the library's own result decides only whether its model name is kept.
  GC_ERROR e = QueryInfo(fileName, &record, &size, &libraryResult);
  if (e != GC_ERR_SUCCESS) {
    delete tl;
    return e;
  }
  // An exception from Load is passed on after the object is freed, and *handle stays null.
  try {
    tl->Load(fileName);
  } catch (...) {
    delete tl;
    throw;
  }
  *handle = tl;
  // The library writes its own handle into the field CTL exposes, which LibraryHandle() later
  // returns.
  e = tl->Fn().TLOpen(fileName, reserved, tl->LibraryHandleField());
  // On failure the caller's handle goes back to null, so it never points at the deleted object.
  if (e != GC_ERR_SUCCESS) {
    *handle = nullptr;
    delete tl;
    return e;
  }
  // The record is the library's: its model name need not be terminated.
  std::string model = libraryResult == GC_ERR_SUCCESS
                          ? std::string(record.model, strnlen(record.model, sizeof record.model))
                          : std::string();
  // The model is empty when the library's TLInfo failed.
  CCentralRepository::Add(tl, fileName, std::move(model));
  // Must follow TLOpen: FORWARD calls on a CTL pass Port(), and the library handle only exists
  // once TLOpen has filled it.
  tl->SetPort(tl->LibraryHandle());
  return GC_ERR_SUCCESS;
}

// If the library refuses to close, the wrapper stays registered and loaded, so the same handle can
// be closed again later.
GC_ERROR VS_TLClose(TL_HANDLE handle) {
  Log().debug("TLClose");
  CTL* tl = CPort::Live<CTL>(handle);
  if (!tl) return Err(GC_ERR_INVALID_HANDLE);
  GC_ERROR e = tl->Fn().TLClose(tl->LibraryHandle());
  if (e != GC_ERR_SUCCESS) return e;
  // Unloads only after the library's close succeeded, then removes the object from the repository
  // before deleting it, so it is no longer listed when it is freed.
  tl->Unload();
  CCentralRepository::Remove(tl);
  delete tl;
  return GC_ERR_SUCCESS;
}

// Both callback arguments are passed through untyped.
GC_ERROR VS_TLSetCallback(void* tl, void* a, void* b) {
  Log().debug("TLSetCallback");
  FORWARD(CTL, tl, TLSetCallback, a, b)
}

GC_ERROR VS_TLRemoveCallback(void* tl, void* a) {
  Log().debug("TLRemoveCallback");
  FORWARD(CTL, tl, TLRemoveCallback, a)
}

GC_ERROR VS_TLGetXml(void* port, char* buffer, uint32_t* size) {
  Log().debug("TLGetXml");
  FORWARD(CPort, port, TLGetXml, buffer, size)
}

GC_ERROR VS_TLGetNumInterfaces(TL_HANDLE tl, uint32_t* count) {
  Log().debug("TLGetNumInterfaces");
  FORWARD(CTL, tl, TLGetNumInterfaces, count)
}

GC_ERROR VS_TLGetInterfaceName(TL_HANDLE tl, uint32_t index, char* buffer, uint32_t size) {
  Log().debug("TLGetInterfaceName");
  FORWARD(CTL, tl, TLGetInterfaceName, index, buffer, size)
}

GC_ERROR VS_TLUpdateInterfaceList(TL_HANDLE tl, void* reserved) {
  Log().debug("TLUpdateInterfaceList");
  FORWARD(CTL, tl, TLUpdateInterfaceList, reserved)
}

GC_ERROR VS_TLGetNumDevices(TL_HANDLE tl, const char* interfaceName, uint32_t* count) {
  Log().debug("TLGetNumDevices");
  FORWARD(CTL, tl, TLGetNumDevices, interfaceName, count)
}

GC_ERROR VS_TLGetDeviceName(TL_HANDLE tl, const char* interfaceName, uint32_t index, char* buffer, uint32_t size) {
  Log().debug("TLGetDeviceName");
  FORWARD(CTL, tl, TLGetDeviceName, interfaceName, index, buffer, size)
}

GC_ERROR VS_TLUpdateDeviceList(TL_HANDLE tl, const char* interfaceName, void* reserved) {
  Log().debug("TLUpdateDeviceList");
  FORWARD(CTL, tl, TLUpdateDeviceList, interfaceName, reserved)
}

// The caller gets a CDevice wrapper, not the library's handle; later device calls unwrap it
// through Port().
GC_ERROR VS_TLOpenDevice(TL_HANDLE handle, const char* interfaceName, const char* deviceName, DEV_HANDLE* device) {
  Log().debug("TLOpenDevice");
  CTL* tl = CPort::Live<CTL>(handle);
  if (!tl) return Err(GC_ERR_INVALID_HANDLE);
  // Without a place for the handle an opened device could never be closed.
  if (!device) return Err(GC_ERR_INVALID_PARAMETER);
  // Kept local so *device is written only on success.
  DEV_HANDLE opened = nullptr;
  GC_ERROR e = tl->Fn().TLOpenDevice(tl->LibraryHandle(), interfaceName, deviceName, &opened);
  if (e != GC_ERR_SUCCESS) return e;
  // Null names are stored as empty strings.
  auto* d = new CDevice(tl, opened, deviceName ? deviceName : "", interfaceName ? interfaceName : "");
  tl->AddDevice(d);
  *device = d;
  return GC_ERR_SUCCESS;
}

GC_ERROR VS_DevGetXml(DEV_HANDLE device, char* buffer, uint32_t* size) {
  Log().debug("DevGetXml");
  FORWARD(CDevice, device, DevGetXml, buffer, size)
}

GC_ERROR VS_DevGetNumDataStreams(DEV_HANDLE device, uint32_t* count) {
  Log().debug("DevGetNumDataStreams");
  FORWARD(CDevice, device, DevGetNumDataStreams, count)
}

// As in TLOpenDevice, *stream is set only after the library created the stream, and it receives
// the CDataStream wrapper, which also keeps the index.
GC_ERROR VS_DevCreateDataStream(DEV_HANDLE handle, uint32_t index, DS_HANDLE* stream) {
  Log().debug("DevCreateDataStream");
  CDevice* d = CPort::Live<CDevice>(handle);
  if (!d) return Err(GC_ERR_INVALID_HANDLE);
  if (!stream) return Err(GC_ERR_INVALID_PARAMETER);
  DS_HANDLE created = nullptr;
  GC_ERROR e = d->Module()->Fn().DevCreateDataStream(d->Port(), index, &created);
  if (e != GC_ERR_SUCCESS) return e;
  auto* s = new CDataStream(d, created, index);
  d->AddStream(s);
  *stream = s;
  return GC_ERR_SUCCESS;
}

GC_ERROR VS_DevGetInfo(DEV_HANDLE device, char* block, void* reserved) {
  Log().debug("DevGetInfo");
  FORWARD(CDevice, device, DevGetInfo, block, reserved)
}

// The wrapper goes only when the library closed the device; its failure is returned.
GC_ERROR VS_DevClose(DEV_HANDLE handle) {
  Log().debug("DevClose");
  CDevice* d = CPort::Live<CDevice>(handle);
  if (!d) return Err(GC_ERR_INVALID_HANDLE);
  GC_ERROR e = d->Module()->Fn().DevClose(d->Port());
  if (e != GC_ERR_SUCCESS) return e;
  delete d;
  return GC_ERR_SUCCESS;
}

// The source is a device (camera events) or a data stream (new buffers).
GC_ERROR VS_DevSetCallback(void* source, EVENT_TYPE type, L::DEV_CALLBACK callback, void* context) {
  Log().debug("DevSetCallback");
  // Looked up as a CPort, so both device and data-stream wrappers are accepted here.
  FORWARD(CPort, source, DevSetCallback, type, callback, context)
}

GC_ERROR VS_DevRemoveCallback(void* source, EVENT_TYPE type) {
  Log().debug("DevRemoveCallback");
  FORWARD(CPort, source, DevRemoveCallback, type)
}

GC_ERROR VS_DSAnnounceBuffer(DS_HANDLE s, void* buffer, uint32_t size, void* userPtr, BUFFER_HANDLE* id) {
  Log().debug("DSAnnounceBuffer");
  FORWARD(CDataStream, s, DSAnnounceBuffer, buffer, size, userPtr, id)
}

GC_ERROR VS_DSRevokeBuffer(DS_HANDLE s, BUFFER_HANDLE id, void** buffer, void** userPtr) {
  Log().debug("DSRevokeBuffer");
  FORWARD(CDataStream, s, DSRevokeBuffer, id, buffer, userPtr)
}

GC_ERROR VS_DSQueueBuffer(DS_HANDLE s, BUFFER_HANDLE id) {
  Log().debug("DSQueueBufferByID");
  FORWARD(CDataStream, s, DSQueueBuffer, id)
}

GC_ERROR VS_DSAllocAndAnnounceBuffer(DS_HANDLE s, uint32_t size, void* userPtr, void** buffer, BUFFER_HANDLE* id) {
  Log().debug("DSAllocAndAnnounceBuffer");
  FORWARD(CDataStream, s, DSAllocAndAnnounceBuffer, size, userPtr, buffer, id)
}

GC_ERROR VS_DSFlushQueue(DS_HANDLE s, _OldGenTL::ACQ_QUEUE_TYPE type) {
  Log().debug("DSFlushQueue");
  FORWARD(CDataStream, s, DSFlushQueue, type)
}

GC_ERROR VS_DSStartAcquisition(DS_HANDLE s, _OldGenTL::ACQ_START_FLAGS flags, uint64_t count) {
  Log().debug("DSStartAcquisition");
  FORWARD(CDataStream, s, DSStartAcquisition, flags, count)
}

GC_ERROR VS_DSWaitForBuffer(DS_HANDLE s, uint32_t timeoutMs, _OldGenTL::ACQ_WAIT_FLAGS flags, _OldGenTL::ACQ_INFO* info,
                            void** userPtr) {
  Log().debug("DSWaitForBuffer");
  FORWARD(CDataStream, s, DSWaitForBuffer, timeoutMs, flags, info, userPtr)
}

GC_ERROR VS_DSStopAcquisition(DS_HANDLE s, _OldGenTL::ACQ_STOP_FLAGS flags) {
  Log().debug("DSStopAcquisition");
  FORWARD(CDataStream, s, DSStopAcquisition, flags)
}

GC_ERROR VS_DSGetStatus(DS_HANDLE s, _OldGenTL::ACQ_STATUS_CMD cmd, void* buffer, uint32_t* size) {
  Log().debug("DSGetStatus");
  FORWARD(CDataStream, s, DSGetStatus, cmd, buffer, size)
}

GC_ERROR VS_DSGetBufferID(DS_HANDLE s, uint32_t index, BUFFER_HANDLE* id) {
  Log().debug("DSGetBufferID");
  FORWARD(CDataStream, s, DSGetBufferID, index, id)
}

GC_ERROR VS_DSGetBufferInfo(DS_HANDLE s, BUFFER_HANDLE id, _OldGenTL::BUF_INFO* info, uint32_t* size) {
  Log().debug("DSGetBufferInfo");
  FORWARD(CDataStream, s, DSGetBufferInfo, id, info, size)
}

GC_ERROR VS_DSClose(DS_HANDLE handle) {
  Log().debug("DSClose");
  CDataStream* s = CPort::Live<CDataStream>(handle);
  if (!s) return Err(GC_ERR_INVALID_HANDLE);
  // The library's result is not checked; the wrapper is dropped regardless.
  s->Module()->Fn().DSClose(s->Port());
  // If the device no longer lists the stream, -1 is returned as is (not through Err), and the
  // wrapper is not deleted.
  if (!s->Device()->RemoveStream(s)) return -1;
  delete s;
  return GC_ERR_SUCCESS;
}

GC_ERROR VS_DevQueryCustomFeature(DEV_HANDLE device, const void* query, uint32_t querySize, void* out,
                                  uint32_t* outSize) {
  Log().debug("DevQueryCustomFeature");
  FORWARD(CDevice, device, DevQueryCustomFeature, query, querySize, out, outSize)
}

}  // extern "C"

// Linux has no ordinals: the fixed table is data, and a function looks names up in it.
namespace {
// Pairs each legacy ordinal with its export name; the ordinals leave gaps (no 700 or 704), so they
// cannot be used as indexes.
constexpr VexaSystemExport kExports[] = {
    {300, "GCReadData"},
    {301, "GCWriteData"},
    {401, "GCGetErrorText"},
    {402, "TLInfo"},
    {403, "TLOpen"},
    {404, "TLClose"},
    {405, "TLRemoveCallback"},
    {406, "TLSetCallback"},
    {503, "TLGetXml"},
    {504, "TLOpenDevice"},
    {505, "TLGetNumInterfaces"},
    {506, "TLGetInterfaceName"},
    {507, "TLUpdateInterfaceList"},
    {508, "TLGetNumDevices"},
    {509, "TLGetDeviceName"},
    {510, "TLUpdateDeviceList"},
    {600, "DevGetXml"},
    {601, "DevGetNumDataStreams"},
    {602, "DevCreateDataStream"},
    {603, "DevGetInfo"},
    {604, "DevClose"},
    {605, "DevSetCallback"},
    {606, "DevRemoveCallback"},
    {701, "DSAnnounceBuffer"},
    {702, "DSRevokeBuffer"},
    {703, "DSQueueBuffer"},
    {705, "DSFlushQueue"},
    {706, "DSStartAcquisition"},
    {707, "DSWaitForBuffer"},
    {708, "DSStopAcquisition"},
    {709, "DSGetStatus"},
    {710, "DSClose"},
    {711, "DSGetBufferInfo"},
    {712, "DSAllocAndAnnounceBuffer"},
    {713, "DSGetBufferID"},
    {800, "DevQueryCustomFeature"},
};
// Only the count is checked against the legacy list; a name missing from that list would still
// pass, and its ordinal would then resolve to null.
static_assert(std::size(kExports) == L::kFunctionCount);
}  // namespace

// count may be null; the table is static, so the pointer stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const VexaSystemExport* VexaSystemGetExports(uint32_t* count) {
  if (count) *count = static_cast<uint32_t>(std::size(kExports));
  return kExports;
}

// Resolves in two steps, ordinal to name through kExports, then name to address through kProcs:
// 403 gives "TLOpen", which gives &VS_TLOpen; an ordinal not in the table, such as 700, gives
// null.
extern "C" __attribute__((visibility("default"))) void* VexaSystemGetProcByOrdinal(uint32_t ordinal) {
  struct Proc {
    const char* name;
    void* address;
  };
#define VEXASYSTEM_PROC(name) {#name, reinterpret_cast<void*>(&VS_##name)},
  // Built once from the same list as the declarations, so each stored name is the export's plain
  // symbol name.
  static const Proc kProcs[] = {VEXA_LEGACY_FUNCTIONS(VEXASYSTEM_PROC)};
#undef VEXASYSTEM_PROC
  for (const auto& e : kExports) {
    if (e.ordinal != ordinal) continue;
    for (const auto& p : kProcs)
      if (std::strcmp(p.name, e.name) == 0) return p.address;
  }
  return nullptr;
}
