// Guest side of the acquisition test: starts the NIC engine on the emulated
// 82540EM through the uio or vfio backend, then, as any application would, opens
// the transport layer, finds the simulated camera on "Zephra I\Adapter 0",
// controls it over the engine's sockets and acquires images through the C
// interface, each checked byte for byte against the simulator's pattern.
// Prints the CPU time this process spent per received frame. Exit 0 on success.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vexa/common/byteorder.h"
#include "vexa/gentl.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"
#include "vexa/zephra/hw_pci.h"
#include "vexa/zephra/zephra.h"

namespace {

// On failure, CHECK prints the printf-style message after the condition and exits with 1 at once,
// leaving every open handle as it is.
#define CHECK(cond, ...)                    \
  do {                                      \
    if (!(cond)) {                          \
      std::printf("guest_acquire: FAIL: "); \
      std::printf(__VA_ARGS__);             \
      std::printf("\n");                    \
      std::exit(1);                         \
    }                                       \
  } while (0)

// Sums user and system CPU time of this process, adding whole seconds and microseconds separately
// before scaling.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Calls a name getter such as TLGetInterfaceName with a zeroed 512-byte buffer. Any error yields
// an empty string, which never equals a name being searched for.
template <typename Get, typename Handle>
std::string Name(Get get, Handle h, uint32_t i) {
  char name[512] = {};
  uint32_t size = sizeof name;
  return get(h, i, name, &size) == GC_ERR_SUCCESS ? name : "";
}

// Returns 0 if the query fails. When the answer is 4 bytes, only part of v is written; v starts at
// zero, and the cast keeps the low 32 bits.
uint64_t StreamInfo(DS_HANDLE ds, STREAM_INFO_CMD cmd) {
  uint64_t v = 0;
  uint32_t size = sizeof v;
  INFO_DATATYPE type{};
  if (DSGetStreamInfo(ds, cmd, &type, &v, &size) != GC_ERR_SUCCESS) return 0;
  return size == 4 ? static_cast<uint32_t>(v) : v;
}

// The value is converted with HostToNet32 before being written as four bytes. A refused write ends
// the run through CHECK.
void WriteReg(DEV_HANDLE dev, uint32_t address, uint32_t value) {
  uint32_t be = vexa::common::HostToNet32(value), four = 4;
  CHECK(GCWriteData(dev, address, &be, &four) == GC_ERR_SUCCESS, "cannot write camera register %#x", address);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[2], the PCI address, is used only in messages. COUNT defaults to 50, and --expect-resends
  // is recognised only as the sixth argument.
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s uio|vfio PCI_ADDRESS WIDTH HEIGHT [COUNT] [--expect-resends]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  vexa::sim::PatternGeometry g;
  g.width = static_cast<uint32_t>(std::atoi(argv[3]));
  g.height = static_cast<uint32_t>(std::atoi(argv[4]));
  g.pixel_format = 0x01080001;  // Mono8
  const int count = argc > 5 ? std::atoi(argv[5]) : 50;
  const bool expectResends = argc > 6 && std::strcmp(argv[6], "--expect-resends") == 0;

  std::vector<std::string> errors;
  // Exactly one adapter must start; otherwise the first collected error, if any, is printed.
  CHECK(vexa::zephra::StartBoundAdapters({}, &errors) == 1, "engine did not start on %s: %s", argv[2],
        errors.empty() ? "not found" : errors.front().c_str());
  vexa::zephra::Adapter* adapter = vexa::zephra::FindAdapter(0);
  CHECK(adapter != nullptr, "no adapter 0");

  TL_HANDLE tl = nullptr;
  CHECK(TLOpen(&tl) == GC_ERR_SUCCESS, "TLOpen");
  // The interface list is refreshed before it is counted and named.
  TLUpdateInterfaceList(tl, nullptr);
  uint32_t n = 0;
  TLGetNumInterfaces(tl, &n);
  std::string ifName;
  for (uint32_t i = 0; i < n; ++i) {
    const std::string s = Name(TLGetInterfaceName, tl, i);
    std::printf("guest_acquire: interface %u '%s'\n", i, s.c_str());
    if (s == "Zephra I\\Adapter 0") ifName = s;
  }
  CHECK(!ifName.empty(), "no interface 'Zephra I\\Adapter 0'");
  IF_HANDLE iface = nullptr;
  CHECK(TLOpenInterface(tl, ifName.c_str(), &iface) == GC_ERR_SUCCESS, "TLOpenInterface");
  std::string devName;
  // The device list is refreshed up to five times and the search stops once a name containing
  // "vexa-sim" appears. This loop reuses n for the device count.
  for (int attempt = 0; attempt < 5 && devName.empty(); ++attempt) {
    TLUpdateDeviceList(iface, nullptr);
    TLGetNumDevices(iface, &n);
    for (uint32_t i = 0; i < n; ++i) {
      const std::string s = Name(TLGetDeviceName, iface, i);
      std::printf("guest_acquire: device '%s'\n", s.c_str());
      if (s.find("vexa-sim") != std::string::npos) devName = s;
    }
  }
  CHECK(!devName.empty(), "the simulated camera was not discovered");
  DEV_HANDLE dev = nullptr;
  CHECK(TLOpenDevice(iface, devName.c_str(), DEVICE_ACCESS_CONTROL, &dev) == GC_ERR_SUCCESS, "TLOpenDevice");
  // Width and height are written so the camera sends exactly the geometry the pattern check
  // rebuilds.
  WriteReg(dev, vexa::sim::reg::kWidth, g.width);
  WriteReg(dev, vexa::sim::reg::kHeight, g.height);

  DS_HANDLE ds = nullptr;
  CHECK(DevCreateDataStream(dev, 0, &ds) == GC_ERR_SUCCESS, "DevCreateDataStream");
  const size_t imageBytes = vexa::sim::PatternImageBytes(g);
  // Eight buffers of one image each are announced and queued. Each is queued again after its
  // check, so all eight keep circulating.
  std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(imageBytes));
  for (auto& b : buffers) {
    BUFFER_HANDLE h = nullptr;
    CHECK(DSAnnounceBuffer(ds, b.data(), static_cast<uint32_t>(b.size()), nullptr, &h) == GC_ERR_SUCCESS &&
              DSQueueBuffer(ds, h) == GC_ERR_SUCCESS,
          "buffer announce");
  }
  // New-buffer events are signalled on this eventfd, which the loop below polls.
  const int fd = eventfd(0, EFD_CLOEXEC);
  EVENT_HANDLE ev = nullptr;
  CHECK(GCRegisterEvent(ds, EVENT_TYPE_NEW_BUFFER, fd, &ev) == GC_ERR_SUCCESS, "GCRegisterEvent");
  // Stats and CPU time are sampled before the start, so the differences cover only the
  // acquisition.
  const auto before = vexa::zephra::GetAdapterStats(adapter);
  const double cpu0 = CpuSeconds();
  // The data stream is started before the camera's AcquisitionStart register is written, so queued
  // buffers are ready for the first image.
  CHECK(DSStartAcquisition(ds, 0, UINT64_MAX) == GC_ERR_SUCCESS, "DSStartAcquisition");
  WriteReg(dev, vexa::sim::reg::kAcquisitionStart, 1);

  int good = 0, bad = 0, incomplete = 0;
  std::vector<uint8_t> expect(imageBytes);
  while (good + bad + incomplete < count) {
    pollfd p{fd, POLLIN, 0};
    // poll returns 1 only if the eventfd became readable within 20 s; a timeout or an error ends
    // the run.
    CHECK(poll(&p, 1, 20000) == 1, "no image within 20 s (%d so far)", good + bad + incomplete);
    void* handle = nullptr;
    uint32_t size = sizeof handle;
    const GC_ERROR r = GCGetEventData(ev, &handle, &size);
    // GC_ERR_TIMEOUT means no event was ready, so the loop polls again. Any other error counts as
    // incomplete, but a buffer must still come with it so it can be queued again.
    if (r == GC_ERR_TIMEOUT) continue;
    if (r != GC_ERR_SUCCESS) ++incomplete;
    CHECK(size == sizeof handle && handle != nullptr, "event without a buffer (%d)", r);
    const auto* data = static_cast<const uint8_t*>(handle);
    // Mono8 shows the block id's low byte at the first pixel.
    const uint16_t block = data[0] ? data[0] : 256;
    vexa::sim::FillPattern(g, block, 0, expect.data(), expect.size());
    // Only successful deliveries are compared; an incomplete one is not counted as good or bad.
    if (r == GC_ERR_SUCCESS) (std::memcmp(expect.data(), data, imageBytes) == 0 ? good : bad)++;
    CHECK(DSQueueBuffer(ds, handle) == GC_ERR_SUCCESS, "DSQueueBuffer");
  }
  // CPU time and adapter stats are read before the stop writes, so teardown traffic is not
  // counted.
  const double cpu = CpuSeconds() - cpu0;
  const auto after = vexa::zephra::GetAdapterStats(adapter);
  WriteReg(dev, vexa::sim::reg::kAcquisitionStop, 1);
  // The missing and late packet counts are read while the stream still exists, before
  // DSStopAcquisition.
  const uint64_t missing = StreamInfo(ds, STREAM_INFO_PACKETS_MISSING), late = StreamInfo(ds, STREAM_INFO_PACKETS_LATE);
  DSStopAcquisition(ds, 0);
  GCUnregisterEvent(ev, nullptr);
  close(fd);
  // The per-frame figure divides by the frames the adapter received during the loop and prints 0
  // when there were none.
  const uint64_t frames = after.framesReceived - before.framesReceived;
  std::printf("guest_acquire: %d images bit-exact, %d wrong, %d incomplete; packets missing %llu, resent %llu\n", good,
              bad, incomplete, static_cast<unsigned long long>(missing), static_cast<unsigned long long>(late));
  std::printf(
      "guest_acquire: %llu frames received, %llu sent, %llu dropped; CPU %.3f s = %.1f us per frame (%s, TCG)\n",
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(after.framesSent - before.framesSent),
      static_cast<unsigned long long>(after.framesDropped - before.framesDropped), cpu,
      frames ? cpu * 1e6 / static_cast<double>(frames) : 0.0, mode.c_str());
  // Handles are closed in the reverse order of opening, and the adapter is removed last.
  DSClose(ds);
  DevClose(dev);
  TLCloseInterface(iface);
  TLClose(tl);
  vexa::zephra::RemoveAdapter(adapter);
  // The verdict comes after cleanup. It requires every image to be exact and, with
  // --expect-resends, at least one late packet.
  CHECK(good == count && bad == 0 && incomplete == 0, "not every image complete and exact");
  CHECK(!expectResends || late > 0, "loss was injected but nothing was resent");
  std::printf("guest_acquire: PASS\n");
  return 0;
}
