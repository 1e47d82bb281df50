// Soak of the C interface against a simulated camera in the same process: each
// cycle opens the camera, creates its stream, announces and queues buffers,
// acquires a few images, then takes everything down again and closes the camera.
// Every --every cycles it prints the process's resident memory, open descriptors
// and threads; after a warm-up all three should stay flat. A figure printer, not a test.
//
//   bench_soak [--cycles N] [--every N] [--images N] [--address A] [--reopen-tl]
//
// Discovery broadcasts on the adapter it names: run it in a network namespace of
// its own (ip netns exec NS bench_soak) or on an address nobody else uses.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vexa/gentl.h"
#include "vexa/sim/camera.h"

namespace {

constexpr int kBuffers = 4;

struct Usage {
  long rssKb = 0;
  int fds = 0;
  int threads = 0;
};

int CountEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own descriptor
}

Usage Measure() {
  Usage u;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) == 2) u.rssKb = resident * (::sysconf(_SC_PAGESIZE) / 1024);
    std::fclose(f);
  }
  u.fds = CountEntries("/proc/self/fd");
  u.threads = CountEntries("/proc/self/task");
  return u;
}

bool Ok(GC_ERROR e, const char* what, int cycle) {
  if (e == GC_ERR_SUCCESS) return true;
  std::fprintf(stderr, "bench_soak: cycle %d: %s failed with GC_ERROR %d\n", cycle, what, static_cast<int>(e));
  return false;
}

GC_ERROR WriteCameraRegister(PORT_HANDLE port, uint32_t address, uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  uint32_t size = 4;
  return GCWriteData(port, address, b, &size);
}

struct Session {
  TL_HANDLE tl = nullptr;
  IF_HANDLE iface = nullptr;
  std::string device;

  // Opens the transport layer and the interface, and finds the camera once:
  // discovery waits for answers, which a cycle need not repeat.
  bool Open(const std::string& ifname, const std::string& mac) {
    if (!Ok(TLOpen(&tl), "TLOpen", 0)) return false;
    uint32_t n = 0;
    if (!Ok(TLGetNumInterfaces(tl, &n), "TLGetNumInterfaces", 0)) return false;
    if (!Ok(TLOpenInterface(tl, ifname.c_str(), &iface), ("TLOpenInterface " + ifname).c_str(), 0)) return false;
    uint32_t devices = 0;
    if (!Ok(TLGetNumDevices(iface, &devices), "TLGetNumDevices", 0)) return false;
    for (uint32_t d = 0; d < devices; ++d) {
      char name[256];
      uint32_t size = sizeof name;
      if (TLGetDeviceName(iface, d, name, &size) == GC_ERR_SUCCESS && std::strstr(name, mac.c_str())) device = name;
    }
    if (device.empty()) std::fprintf(stderr, "bench_soak: no camera with %s on %s\n", mac.c_str(), ifname.c_str());
    return !device.empty();
  }
  void Close() {
    if (iface) TLCloseInterface(iface);
    if (tl) TLClose(tl);
    iface = nullptr;
    tl = nullptr;
  }
};

// One cycle; everything it opened is closed again whatever failed.
bool Cycle(Session& s, int cycle, int images, uint32_t payload, std::vector<std::vector<uint8_t>>& memory) {
  DEV_HANDLE dev = nullptr;
  DS_HANDLE ds = nullptr;
  EVENT_HANDLE ev = nullptr;
  BUFFER_HANDLE handles[kBuffers] = {};
  int fd = -1;
  bool ok = Ok(TLOpenDevice(s.iface, s.device.c_str(), DEVICE_ACCESS_EXCLUSIVE_CONTROL, &dev), "TLOpenDevice", cycle) &&
            Ok(DevCreateDataStream(dev, 0, &ds), "DevCreateDataStream", cycle);
  for (int i = 0; ok && i < kBuffers; ++i)
    ok = Ok(DSAnnounceBuffer(ds, memory[i].data(), payload, nullptr, &handles[i]), "DSAnnounceBuffer", cycle) &&
         Ok(DSQueueBuffer(ds, handles[i]), "DSQueueBuffer", cycle);
  if (ok) {
    fd = ::eventfd(0, EFD_CLOEXEC);
    ok = fd >= 0 && Ok(GCRegisterEvent(ds, EVENT_TYPE_NEW_BUFFER, fd, &ev), "GCRegisterEvent", cycle) &&
         Ok(DSStartAcquisition(ds, 0, UINT64_MAX), "DSStartAcquisition", cycle) &&
         Ok(WriteCameraRegister(dev, vexa::sim::reg::kAcquisitionStart, 1), "AcquisitionStart", cycle);
  }
  for (int n = 0; ok && n < images; ++n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      std::fprintf(stderr, "bench_soak: cycle %d: no image within 10 s\n", cycle);
      ok = false;
      break;
    }
    BUFFER_HANDLE filled = nullptr;
    uint32_t size = sizeof filled;
    GCGetEventData(ev, &filled, &size);  // an incomplete image still counts as a cycle's work
    ok = Ok(DSQueueBuffer(ds, filled), "DSQueueBuffer", cycle);
  }
  if (dev) WriteCameraRegister(dev, vexa::sim::reg::kAcquisitionStop, 1);
  if (ds) DSStopAcquisition(ds, 0);
  if (ev) GCUnregisterEvent(ev, nullptr);
  if (fd >= 0) ::close(fd);
  for (BUFFER_HANDLE h : handles)
    if (h) DSRevokeBuffer(ds, h, nullptr, nullptr);
  if (ds) DSClose(ds);
  if (dev) ok = Ok(DevClose(dev), "DevClose", cycle) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Soak of the C interface: open, create stream, acquire, close, many times; prints memory and descriptors"};
  int cycles = 2000, every = 200, images = 5;
  std::string address = "127.0.0.9";
  std::string ifname = "Filter\\lo";
  bool reopenTl = false;
  app.add_option("--cycles", cycles, "cycles to run")->check(CLI::Range(1, 10000000));
  app.add_option("--every", every, "print the figures every N cycles")->check(CLI::Range(1, 10000000));
  app.add_option("--images", images, "images acquired per cycle")->check(CLI::Range(1, 1000));
  app.add_option("--address", address, "loopback address of the simulated camera")->capture_default_str();
  app.add_option("--interface", ifname, "interface the camera is opened on")->capture_default_str();
  app.add_flag("--reopen-tl", reopenTl, "open and close the transport layer (with a discovery) in every cycle too");
  CLI11_PARSE(app, argc, argv);

  char dir[] = "/tmp/vexa-soak-XXXXXX";
  if (!::mkdtemp(dir)) {
    std::perror("bench_soak: mkdtemp");
    return 1;
  }
  ::setenv("VEXA_CONFIG_DIR", dir, 1);

  vexa::sim::CameraConfig config;
  config.address = address;
  config.width = 64;
  config.height = 48;
  config.fps = 500;
  config.link_speed_mbps = 0;
  config.mac = {0x02, 0x56, 0x58, 0x50, 0x4B, 0x01};  // the name the camera is found by
  vexa::sim::Camera camera(config);
  std::string error;
  if (!camera.Start(&error)) {
    std::fprintf(stderr, "bench_soak: the simulated camera did not start: %s\n", error.c_str());
    return 1;
  }
  char mac[32];
  const auto& m = camera.Config().mac;
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  const uint32_t payload = config.width * config.height;
  std::vector<std::vector<uint8_t>> memory(kBuffers, std::vector<uint8_t>(payload));

  Session s;
  if (!s.Open(ifname, mac)) return 1;
  std::printf("bench_soak: %d cycles of open, create stream, acquire %d images, close; camera %s\n", cycles, images,
              s.device.c_str());
  std::printf("%8s %10s %6s %8s %12s\n", "cycle", "rss_kB", "fds", "threads", "cycles/s");
  Usage base = Measure();
  std::printf("%8d %10ld %6d %8d %12s\n", 0, base.rssKb, base.fds, base.threads, "-");
  std::fflush(stdout);
  Usage first{}, last{};
  auto mark = std::chrono::steady_clock::now();
  int failures = 0;
  for (int c = 1; c <= cycles; ++c) {
    if (reopenTl && c > 1) {
      s.Close();
      if (!s.Open(ifname, mac)) return 1;
    }
    if (!Cycle(s, c, images, payload, memory) && ++failures >= 10) {
      std::fprintf(stderr, "bench_soak: 10 cycles failed, stopping\n");
      break;
    }
    if (c % every == 0 || c == cycles) {
      auto now = std::chrono::steady_clock::now();
      double rate = (c % every == 0 ? every : c % every) / std::chrono::duration<double>(now - mark).count();
      mark = now;
      last = Measure();
      if (first.rssKb == 0) first = last;
      std::printf("%8d %10ld %6d %8d %12.1f\n", c, last.rssKb, last.fds, last.threads, rate);
      std::fflush(stdout);
    }
  }
  s.Close();
  camera.Stop();
  std::printf("growth after the first report: rss %+ld kB, fds %+d, threads %+d; %d failed cycles\n",
              last.rssKb - first.rssKb, last.fds - first.fds, last.threads - first.threads, failures);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return failures ? 1 : 0;
}
