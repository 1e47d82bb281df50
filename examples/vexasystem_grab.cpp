// vexasystem_grab: a GenICam consumer's road through the system adapter. Loads
// libvexasystem.so, opens the legacy transport layer through it, lists the
// interface's cameras, reads registers and acquires images, either waiting for
// each buffer or from a callback, then closes everything.
//
//   vexasystem_grab [--interface NAME] [--device TEXT] [--count N] [--callback]
//                   [--system FILE] [--tl FILE] [--start-register ADDR] [--stop-register ADDR]
//
// Logging: set VEXA_LOG_CONFIG to a log4cpp properties file to see the adapter's calls.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/legacy_tl.h"
#include "vexa/vexasystem.h"

namespace {

struct Options {
  // Defaults for every option; ParseOptions overwrites only the fields given on the command line.
  std::string iface = "Filter\\lo";  // a named interface: discovery never goes out on other adapters
  std::string device;
  unsigned count = 20;
  bool callback = false;
  std::string system = "libvexasystem.so";
  std::string tl = "libvexalegacy.so";
  uint32_t startRegister = 0xA010;  // the camera's AcquisitionStart and AcquisitionStop commands (vexa-sim's)
  uint32_t stopRegister = 0xA014;
};

const char kUsage[] =
    "usage: vexasystem_grab [options]\n"
    "  --interface NAME      interface to search (default \"Filter\\lo\")\n"
    "  --device TEXT         first camera whose name contains TEXT (default: the first)\n"
    "  --count N             images to acquire, 1 to 100000 (default 20)\n"
    "  --callback            take images from a callback instead of waiting for them\n"
    "  --system FILE         the system adapter (default libvexasystem.so)\n"
    "  --tl FILE             the transport layer it loads (default libvexalegacy.so)\n"
    "  --start-register ADDR the camera's AcquisitionStart register (default 0xA010)\n"
    "  --stop-register ADDR  the camera's AcquisitionStop register (default 0xA014)\n";

// Base 0 accepts "0xA010", octal "010" and decimal alike. Empty text, trailing characters ("20abc"
// stops at 'a'), a range error in errno and values above max are all rejected, and *out is left
// unchanged on every rejection.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 0);
  if (errno || !*text || *end || v > max) return false;
  *out = v;
  return true;
}

// Returns 0 after printing help, 2 on a bad option, and -1 when parsing finished, which tells main
// to go on.
int ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--callback") {
      o->callback = true;
      continue;
    }
    // Every option except --help and --callback takes a value, so a missing value is caught before
    // argv is advanced past the end.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vexasystem_grab: %s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const char* value = argv[++i];
    unsigned long n = 0;
    if (arg == "--interface")
      o->iface = value;
    else if (arg == "--device")
      o->device = value;
    else if (arg == "--system")
      o->system = value;
    else if (arg == "--tl")
      o->tl = value;
    else if (arg == "--count" && ParseNumber(value, 100000, &n) && n > 0)
      o->count = static_cast<unsigned>(n);
    else if (arg == "--start-register" && ParseNumber(value, 0xFFFFFFFF, &n))
      o->startRegister = static_cast<uint32_t>(n);
    else if (arg == "--stop-register" && ParseNumber(value, 0xFFFFFFFF, &n))
      o->stopRegister = static_cast<uint32_t>(n);
    else {
      // Unknown options and values that fail their check end here, e.g. "--count 0" or "--count
      // 200000".
      std::fprintf(stderr, "vexasystem_grab: bad option or value: %s %s\n%s", arg.c_str(), value, kUsage);
      return 2;
    }
  }
  return -1;
}

// The adapter's functions, resolved by name as any consumer does.
struct System {
// Expands to one null function pointer of type P<name> for each function that
// VEXA_LEGACY_FUNCTIONS lists.
#define MEMBER(name) vexa::legacy::P##name name = nullptr;
  VEXA_LEGACY_FUNCTIONS(MEMBER)
#undef MEMBER
  bool Load(const std::string& file) {
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the adapter's symbols out
    // of the global namespace.
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      std::fprintf(stderr, "vexasystem_grab: %s\n", dlerror());
      return false;
    }
// Looks each member up by its own name; the first missing symbol makes Load return false, leaving
// the later members null.
#define RESOLVE(name)                                                            \
  if (!(name = reinterpret_cast<vexa::legacy::P##name>(dlsym(module, #name)))) { \
    std::fprintf(stderr, "vexasystem_grab: %s lacks %s\n", file.c_str(), #name); \
    return false;                                                                \
  }
    VEXA_LEGACY_FUNCTIONS(RESOLVE)
#undef RESOLVE
    return true;
  }
};

// Filled buffers handed over by the callback, taken by the main thread.
struct Inbox {
  // Guards the deque, which the callback fills and Take empties, possibly from different threads.
  std::mutex lock;
  std::condition_variable cv;
  std::deque<void*> buffers;
  // The event data carries the filled buffer's handle as raw bytes; events with a failed result or
  // an unexpected size are dropped, so Take then waits until it times out.
  static void OnBuffer(void* context, EVENT_TYPE, GC_ERROR result, const void* data, uint32_t size) {
    auto* self = static_cast<Inbox*>(context);
    void* handle = nullptr;
    if (result != GC_ERR_SUCCESS || size != sizeof handle) return;
    std::memcpy(&handle, data, sizeof handle);
    std::lock_guard lk(self->lock);
    self->buffers.push_back(handle);
    self->cv.notify_one();
  }
  // Returns null after the timeout; the predicate covers spurious wakeups and buffers queued
  // before the wait began.
  void* Take(std::chrono::milliseconds timeout) {
    std::unique_lock lk(lock);
    if (!cv.wait_for(lk, timeout, [&] { return !buffers.empty(); })) return nullptr;
    void* h = buffers.front();
    buffers.pop_front();
    return h;
  }
};

// Needs sys and tl in scope; on failure it prints the call's text, the code in hex and the
// adapter's error text, then returns 1 at once from the enclosing function.
#define CHECK(call)                                                                                     \
  do {                                                                                                  \
    GC_ERROR e_ = (call);                                                                               \
    if (e_ != GC_ERR_SUCCESS) {                                                                         \
      const char* text_ = nullptr;                                                                      \
      sys.GCGetErrorText(tl, e_, &text_);                                                               \
      std::fprintf(stderr, "vexasystem_grab: %s failed: 0x%08X %s\n", #call, static_cast<unsigned>(e_), \
                   text_ ? text_ : "");                                                                 \
      return 1;                                                                                         \
    }                                                                                                   \
  } while (0)

// Order: open the transport layer, list interfaces, pick a camera on o.iface, open it, create
// stream 0, announce and queue buffers, optionally set the callback, start the stream, then the
// camera; shutdown runs in reverse.
int Run(const Options& o, const System& sys) {
  TL_HANDLE tl = nullptr;
  CHECK(sys.TLOpen(o.tl.c_str(), nullptr, &tl));
  uint32_t n = 0;
  CHECK(sys.TLGetNumInterfaces(tl, &n));
  std::printf("%u interfaces\n", n);
  for (uint32_t i = 0; i < n; ++i) {
    char name[256] = {};
    CHECK(sys.TLGetInterfaceName(tl, i, name, sizeof name));
    std::printf("  %s\n", name);
  }
  CHECK(sys.TLGetNumDevices(tl, o.iface.c_str(), &n));
  std::printf("%u cameras on %s\n", n, o.iface.c_str());
  std::string chosen;
  for (uint32_t i = 0; i < n; ++i) {
    char name[256] = {};
    CHECK(sys.TLGetDeviceName(tl, o.iface.c_str(), i, name, sizeof name));
    std::printf("  %s\n", name);
    // With no --device, o.device is empty and strstr matches every name, so the first camera
    // listed is chosen.
    if (chosen.empty() && std::strstr(name, o.device.c_str())) chosen = name;
  }
  if (chosen.empty()) {
    std::fprintf(stderr, "vexasystem_grab: no camera%s%s on %s\n", o.device.empty() ? "" : " matching ",
                 o.device.c_str(), o.iface.c_str());
    sys.TLClose(tl);
    return 1;
  }
  DEV_HANDLE dev = nullptr;
  CHECK(sys.TLOpenDevice(tl, o.iface.c_str(), chosen.c_str(), &dev));
  std::vector<char> info(1024);
  // The name strings printed below are read from offsets 256 and 512 of this buffer.
  CHECK(sys.DevGetInfo(dev, info.data(), nullptr));
  uint32_t version = 0, width = 0, height = 0;
  uint64_t four = 4;
  // The bootstrap version word arrives big-endian; swapped on a little-endian host, bytes 00 02 00
  // 00 become 0x00020000, printed as major 2, minor 0.
  CHECK(sys.GCReadData(dev, 0, 0x0000, &version, &four));  // bootstrap: the GigE Vision version
  std::printf("opened %s: %s %s, GigE Vision %u.%u\n", chosen.c_str(), info.data() + 256, info.data() + 512,
              __builtin_bswap32(version) >> 16, __builtin_bswap32(version) & 0xFFFF);

  DS_HANDLE ds = nullptr;
  CHECK(sys.DevCreateDataStream(dev, 0, &ds));
  // Four buffers of 4u << 20 = 4194304 bytes each.
  std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(4u << 20));  // 4 MiB each
  for (auto& b : buffers) {
    BUFFER_HANDLE id = nullptr;
    CHECK(sys.DSAnnounceBuffer(ds, b.data(), static_cast<uint32_t>(b.size()), nullptr, &id));
    CHECK(sys.DSQueueBuffer(ds, id));
  }
  Inbox inbox;
  // Registered before acquisition starts, so the first filled buffer already goes to the inbox.
  if (o.callback) CHECK(sys.DevSetCallback(ds, EVENT_TYPE_NEW_BUFFER, &Inbox::OnBuffer, &inbox));
  CHECK(sys.DSStartAcquisition(ds, 0, UINT64_MAX));
  // Camera registers take big-endian words; the same value 1 is written again later to the stop
  // register.
  uint32_t one = __builtin_bswap32(1);
  uint64_t size = 4;
  CHECK(sys.GCWriteData(dev, 0, o.startRegister, &one, &size));
  auto start = std::chrono::steady_clock::now();
  unsigned got = 0;
  // A 5 s wait without an image ends the loop early, and got then holds the number of images
  // actually received.
  for (; got < o.count; ++got) {
    void* handle = nullptr;
    if (o.callback) {
      handle = inbox.Take(std::chrono::seconds(5));
      if (!handle) break;
    } else {
      _OldGenTL::ACQ_INFO acq{};
      void* user = nullptr;
      if (sys.DSWaitForBuffer(ds, 5000, 0, &acq, &user) != GC_ERR_SUCCESS) break;
      handle = reinterpret_cast<void*>(acq.buffer.handle);
    }
    _OldGenTL::BUF_INFO b{};
    uint32_t bsize = sizeof b;
    CHECK(sys.DSGetBufferInfo(ds, handle, &b, &bsize));
    width = static_cast<uint32_t>(b.sizeX);
    height = static_cast<uint32_t>(b.sizeY);
    std::printf("\rimage %u/%u  %ux%u", got + 1, o.count, width, height);
    std::fflush(stdout);
    // Only four buffers exist, so each one goes back into the queue before more images can be
    // delivered into it.
    CHECK(sys.DSQueueBuffer(ds, handle));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Divides by 1 instead of 0 when no measurable time elapsed.
  std::printf("\n%u images in %.2f s (%.1f per second)%s\n", got, seconds, got / (seconds > 0 ? seconds : 1),
              o.callback ? " from the callback" : "");
  // Removed while inbox, a local of Run, is still alive.
  if (o.callback) CHECK(sys.DevRemoveCallback(ds, EVENT_TYPE_NEW_BUFFER));
  // The stop write's result is not checked, so shutdown continues even if the camera does not
  // answer.
  sys.GCWriteData(dev, 0, o.stopRegister, &one, &size);
  CHECK(sys.DSStopAcquisition(ds, 0));
  CHECK(sys.DSClose(ds));
  CHECK(sys.DevClose(dev));
  CHECK(sys.TLClose(tl));
  // Exit status 1 when fewer images than requested arrived.
  return got == o.count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Help and option errors return their code here before any library is loaded.
  if (int rc = ParseOptions(argc, argv, &o); rc >= 0) return rc;
  System sys;
  if (!sys.Load(o.system)) return 1;
  // Exceptions thrown from Run are turned into exit status 1 with their message.
  try {
    return Run(o, sys);
  } catch (const std::exception& e) {  // TLOpen raises when the library cannot be used
    std::fprintf(stderr, "vexasystem_grab: %s\n", e.what());
    return 1;
  }
}
