// acquire: N images through the data-stream interface with new-buffer events,
// written as PGM or PNG, with a progress bar and the stream's statistics.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>

#include "camera_features.h"
#include "commands.h"
#include "image_file.h"
#include "json.h"
#include "session.h"
#include "vexa/errors.h"
#include "vexa/tarvosetup/tarvosetup.h"

namespace vexatool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPixMono8 = 0x01080001, kPixMono10 = 0x01100003, kPixMono12 = 0x01100005,
                   kPixMono12Packed = 0x010C0006, kPixMono16 = 0x01100007;
constexpr uint64_t kMaxPayload = 1ull << 30;       // one image
constexpr uint64_t kMaxBufferMemory = 1ull << 30;  // all buffers together
constexpr uint64_t kMaxSide = 1u << 20;            // pixels of an image's width or height
constexpr uint64_t kPayloadChunkData = 4;          // GigE Vision payload type of a chunk-data block
constexpr uint32_t kRegScps = 0x0D04;              // stream channel 0's packet size (GigE Vision bootstrap)

struct PixelLayout {
  const char* name;
  uint32_t bitsPerSample;  // in the written file
  uint32_t maxValue;
};

std::optional<PixelLayout> LayoutOf(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case kPixMono8:
      return PixelLayout{"Mono8", 8, 255};
    case kPixMono10:
      return PixelLayout{"Mono10", 16, 1023};
    case kPixMono12:
      return PixelLayout{"Mono12", 16, 4095};
    case kPixMono12Packed:
      return PixelLayout{"Mono12Packed", 16, 4095};
    case kPixMono16:
      return PixelLayout{"Mono16", 16, 65535};
    default:
      return std::nullopt;
  }
}

std::string PixelFormatText(uint32_t pf) {
  if (auto l = LayoutOf(pf)) return l->name;
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", pf);
  return b;
}

// Bytes of one image as the camera sends it (bits per pixel in bits 16..23 of the format).
uint64_t ImageBytes(uint32_t pixelFormat, uint64_t width, uint64_t height) {
  return (width * height * ((pixelFormat >> 16) & 0xFF) + 7) / 8;
}

// ---- the packet path for this run ----

std::vector<std::string> FilterAdapters() {
  std::vector<TARVO_BINDING_ITEM> items(TARVO_MAX_BINDINGS);
  uint32_t count = 0;
  if (TarvoSetupControlBindings(1, items.data(), &count) != TARVOSETUP_OK) return {};
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count && i < items.size(); ++i) {
    std::string n;
    for (size_t k = 0; k < 1024 && items[i].name[k]; ++k)
      n.push_back(items[i].name[k] < 0x80 ? static_cast<char>(items[i].name[k]) : '?');
    names.push_back(n);
  }
  return names;
}

// Sets the packet path in the settings store until the engine has started on
// the adapters, then puts the stored values back: the choice lasts for this run.
class BackendForThisRun {
 public:
  BackendForThisRun(const GlobalOptions& g, const std::string& backend) : backend_(backend) {
    std::vector<std::string> adapters = FilterAdapters();
    if (g.interface) {
      std::string want = *g.interface;
      if (want.rfind("Filter\\", 0) == 0) want = want.substr(7);
      bool found = false;
      for (const auto& a : adapters) found |= a == want;
      // An interface given by index (or of another kind) applies the path to every filter adapter.
      if (found) adapters = {want};
    }
    if (adapters.empty()) throw ToolError(kExitNotFound, "--backend: the filter engine serves no adapter");
    for (const auto& a : adapters) {
      char old[32] = {};
      if (TarvoSetupGetBackend(a.c_str(), old, sizeof old) != TARVOSETUP_OK) continue;
      if (TarvoSetupSetBackend(a.c_str(), backend.c_str()) != TARVOSETUP_OK)
        throw ToolError(kExitFailure, "--backend: cannot set the packet path of " + a);
      saved_.emplace_back(a, old);
    }
  }
  ~BackendForThisRun() { Restore(); }

  void Restore() {
    for (const auto& [adapter, old] : saved_) TarvoSetupSetBackend(adapter.c_str(), old.c_str());
    saved_.clear();
  }

  // After the engine started: the path asked for must be the one running.
  void Verify(const std::string& interfaceName) const {
    if (backend_ == "auto" || interfaceName.rfind("Filter\\", 0) != 0) return;
    const std::string adapter = interfaceName.substr(7);
    const std::string running = TarvoSetupRunningBackend(adapter.c_str());
    if (running == backend_) return;
    char reason[512] = {};
    TarvoSetupCheckBackend(adapter.c_str(), backend_.c_str(), reason, sizeof reason);
    throw ToolError(kExitFailure, "the " + backend_ + " packet path does not run on " + adapter +
                                      (running.empty() ? "" : " (it runs " + running + ")") +
                                      (reason[0] ? std::string(": ") + reason : std::string()));
  }

 private:
  std::string backend_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A transport-layer setting changed for this run only: the library keeps its
// registers in the settings store when it closes, so the old value goes back first.
class SettingForThisRun {
 public:
  SettingForThisRun(const Session& s, const TlSetting& setting, uint32_t value) : s_(s), setting_(setting) {
    old_ = s.ReadSetting(setting);
    if (!old_) throw ToolError(kExitFailure, std::string("cannot read ") + setting.name);
    Check(s.WriteSetting(setting, value), std::string("setting ") + setting.name + " for this run");
  }
  ~SettingForThisRun() {
    if (old_) s_.WriteSetting(setting_, *old_);
  }
  SettingForThisRun(const SettingForThisRun&) = delete;
  SettingForThisRun& operator=(const SettingForThisRun&) = delete;

 private:
  const Session& s_;
  const TlSetting& setting_;
  std::optional<uint32_t> old_;
};

const TlSetting& SettingAt(uint32_t address) {
  for (const auto& s : TlSettings())
    if (s.address == address) return s;
  throw ToolError(kExitFailure, "no transport-layer setting at " + std::to_string(address));
}

// Stream set-up fails mostly in the packet-size test: say which size, the likely
// causes and how to run without it.
ToolError StreamSetupError(const Device& dev, GC_ERROR e, bool packetSizeTest) {
  std::string message = "setting up the stream channel of " + dev.Entry().name + ": " + GcErrorText(e);
  const std::string why = LastErrorText();
  if (!why.empty()) message += " (" + why + ")";
  if (packetSizeTest && (e == GC_ERR_INVALID_PARAMETER || e == GC_ERR_TIMEOUT)) {
    std::string size = "the stream packet size";
    try {
      size = "a test packet of " + std::to_string(dev.ReadRegister(kRegScps) & 0xFFFF) + " bytes";
    } catch (const ToolError&) {
      // The size stays unnamed when the camera cannot tell it.
    }
    message += "; the packet-size test failed: " + size +
               " did not arrive. Likely causes: a packet size larger than the path's MTU, a firewall dropping the "
               "stream port, or a camera that sends no test packet. Run with --no-packet-size-test to skip the "
               "test for one run ('vexa-tool settings TLC_REGISTER_MTU_CHECK_ENABLED 0' turns it off for good)";
  }
  return ToolError(ExitCodeFor(e), message);
}

// Asks a camera that sends no images whether it still answers: one register read
// in the background, so the wait for images goes on meanwhile.
class AliveProbe {
 public:
  enum class State { kIdle, kPending, kAnswered, kSilent };
  explicit AliveProbe(const Device& dev) : dev_(dev) {}
  ~AliveProbe() {
    if (result_.valid()) result_.wait();
  }
  AliveProbe(const AliveProbe&) = delete;
  AliveProbe& operator=(const AliveProbe&) = delete;

  // One probe per quiet spell (the spell starts at `lastImage`).
  void Start(Clock::time_point lastImage) {
    if (result_.valid() || (state_ != State::kIdle && spell_ == lastImage)) return;
    spell_ = lastImage;
    state_ = State::kPending;
    const PORT_HANDLE port = dev_.Port();
    result_ = std::async(std::launch::async, [port] {
      uint8_t raw[4];
      uint32_t size = sizeof raw;
      return GCReadData(port, kRegCcp, raw, &size);
    });
  }
  State Poll(Clock::time_point lastImage) {
    if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      const GC_ERROR e = result_.get();
      // Any answer, even a refusal, shows the camera is there; only silence does not.
      const uint32_t last = e == GC_ERR_SUCCESS ? 0 : Vexa_GetLastError();
      const bool silent = e == GC_ERR_TIMEOUT || last == VEXA_E_GVCP_STATUS(kCarriedNoMessage);
      if (spell_ == lastImage)
        state_ = silent ? State::kSilent : State::kAnswered;
      else
        state_ = State::kIdle;  // images came meanwhile: the answer is stale
    }
    if (spell_ != lastImage && !result_.valid()) state_ = State::kIdle;
    return state_;
  }

 private:
  static constexpr uint32_t kRegCcp = 0x0A00;            // control channel privilege (GigE Vision bootstrap)
  static constexpr uint16_t kCarriedNoMessage = 0x0B80;  // "no answer", as the library carries the status
  const Device& dev_;
  std::future<GC_ERROR> result_;
  State state_ = State::kIdle;
  Clock::time_point spell_{};
};

// ---- progress ----

class Progress {
 public:
  Progress(Io& io, uint64_t total) : io_(io), total_(total) {}

  void Update(uint64_t done, double fps, double mbps, bool force = false) {
    if (!io_.progress) return;
    const auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    constexpr int kWidth = 30;
    const int filled = total_ ? static_cast<int>(kWidth * done / total_) : 0;
    char line[160];
    std::snprintf(line, sizeof line, "\r[%s%s] %llu/%llu  %.1f fps  %.1f MB/s ",
                  std::string(static_cast<size_t>(filled), '#').c_str(),
                  std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total_), fps, mbps);
    io_.err << line << std::flush;
    drawn_ = true;
  }
  void Finish() {
    if (drawn_) io_.err << "\n" << std::flush;
    drawn_ = false;
  }

 private:
  Io& io_;
  uint64_t total_;
  Clock::time_point last_{};
  bool drawn_ = false;
};

// Frame rate and throughput over the span from the first frame to the last: the
// time before the first frame is the camera's start, not its rate.
class Rate {
 public:
  void Add(Clock::time_point at, double bytes) {
    if (frames_++ == 0)
      first_ = at;
    else
      bytes_ += bytes;
    last_ = at;
  }
  double Seconds() const { return std::chrono::duration<double>(last_ - first_).count(); }
  double Fps() const { return frames_ > 1 && Seconds() > 0 ? static_cast<double>(frames_ - 1) / Seconds() : 0; }
  double Mbps() const { return frames_ > 1 && Seconds() > 0 ? bytes_ / Seconds() / 1e6 : 0; }

 private:
  uint64_t frames_ = 0;
  double bytes_ = 0;
  Clock::time_point first_{}, last_{};
};

// ---- the stream ----

// Everything acquisition sets up, torn down in reverse order whatever happens.
struct StreamRun {
  Features* features = nullptr;
  DS_HANDLE ds = nullptr;
  EVENT_HANDLE ev = nullptr;
  int fd = -1;
  bool streaming = false;
  bool cameraStarted = false;
  std::vector<BUFFER_HANDLE> handles;

  void StopCamera() {
    if (cameraStarted) {
      cameraStarted = false;
      try {
        features->Execute("AcquisitionStop", 0);
      } catch (const ToolError&) {
        // The camera stops by itself when control is released.
      }
    }
  }

  ~StreamRun() {
    StopCamera();
    if (streaming) DSStopAcquisition(ds, 0);
    if (ev) GCUnregisterEvent(ev, nullptr);
    if (fd >= 0) ::close(fd);
    for (BUFFER_HANDLE h : handles) DSRevokeBuffer(ds, h, nullptr, nullptr);
  }
};

uint64_t StreamStat(DS_HANDLE ds, STREAM_INFO_CMD cmd) {
  // Values are written even when the engine answers with an error (not acquiring).
  uint64_t v = 0;
  uint32_t size = sizeof v;
  DSGetStreamInfo(ds, cmd, nullptr, &v, &size);
  return v;
}

uint64_t BufferInfo64(DS_HANDLE ds, BUFFER_HANDLE h, BUFFER_INFO_CMD cmd) {
  uint64_t v = 0;
  uint32_t size = sizeof v;
  if (DSGetBufferInfo(ds, h, cmd, nullptr, &v, &size) != GC_ERR_SUCCESS) return 0;
  return v;
}

struct Options {
  uint64_t count = 10;
  std::optional<std::string> output;
  std::string format = "pgm";
  std::optional<std::string> backend;
  uint64_t timeoutMs = 5000;
  uint64_t buffers = 8;
  bool packetSizeTest = true;
  std::vector<std::pair<std::string, std::string>> settings;  // --set, in order
};

// The options as given; ParseAcquire checks them.
struct AcquireArgs {
  std::string count, output, format, backend, timeout, buffers;
  bool outputGiven = false;
  bool noPacketSizeTest = false;
  std::vector<std::string> settings;
};

Options ParseAcquire(const AcquireArgs& a) {
  Options o;
  if (!a.count.empty()) {
    o.count = ParseNumber(a.count, "count");
    if (o.count == 0 || o.count > 1000000000) UsageError("acquire", "--count must be 1 to 1000000000");
  }
  if (a.outputGiven && a.output.empty()) UsageError("acquire", "--output needs a folder");
  if (!a.output.empty()) o.output = a.output;
  if (!a.format.empty()) {
    o.format = a.format;
    if (o.format != "pgm" && o.format != "png") UsageError("acquire", "--format must be pgm or png");
  }
  if (!a.backend.empty()) {
    o.backend = a.backend;
    if (*o.backend != "auto" && *o.backend != "af_packet" && *o.backend != "udp")
      UsageError("acquire", "--backend must be auto, af_packet or udp");
  }
  if (!a.timeout.empty()) {
    o.timeoutMs = ParseNumber(a.timeout, "time-out");
    if (o.timeoutMs == 0 || o.timeoutMs > 3600000) UsageError("acquire", "--timeout must be 1 to 3600000 ms");
  }
  if (!a.buffers.empty()) {
    o.buffers = ParseNumber(a.buffers, "buffer count");
    if (o.buffers == 0 || o.buffers > 256) UsageError("acquire", "--buffers must be 1 to 256");
  }
  o.packetSizeTest = !a.noPacketSizeTest;
  for (const std::string& setting : a.settings) o.settings.push_back(SplitAssignment("acquire", setting));
  return o;
}

// The file of one image; Mono12Packed is unpacked by the library's custom feature first.
std::vector<uint8_t> EncodeFrame(const Device& dev, const std::string& format, uint32_t pf, uint32_t width,
                                 uint32_t height, const uint8_t* data, size_t size) {
  const PixelLayout layout = *LayoutOf(pf);
  std::vector<uint8_t> unpacked;
  if (pf == kPixMono12Packed) {
    CF_QUERY_UNPACK_MONO12_PACKED q{};
    q.featureId = CF_UNPACK_MONO12_PACKED;
    q.source = reinterpret_cast<uintptr_t>(data);
    q.sourceLength = static_cast<uint32_t>(size);
    unpacked.resize(size_t{width} * height * 2 + 2);
    uint32_t out = static_cast<uint32_t>(unpacked.size());
    Check(DevQueryCustomFeature(dev.Handle(), &q, sizeof q, unpacked.data(), &out), "unpacking Mono12Packed");
    unpacked.resize(out);
    data = unpacked.data();
    size = unpacked.size();
  }
  GreyImage im;
  im.width = width;
  im.height = height;
  im.bitsPerSample = layout.bitsPerSample;
  im.maxValue = layout.maxValue;
  im.pixels = data;
  im.size = size;
  return format == "png" ? EncodePng(im) : EncodePgm(im);
}

void Acquire(const GlobalOptions& g, const Options& o, Io& io) {
  // Declared first so that they outlive the stream, the camera and the transport layer.
  std::vector<std::vector<uint8_t>> buffers;

  std::optional<BackendForThisRun> backend;
  if (o.backend) backend.emplace(g, *o.backend);
  Session s(g);
  std::optional<SettingForThisRun> noPacketSizeTest;
  if (!o.packetSizeTest) noPacketSizeTest.emplace(s, SettingAt(TLC_REGISTER_MTU_CHECK_ENABLED), 0);
  (void)s.SelectedInterfaces();  // starts the engine on its adapters
  if (backend) backend->Restore();
  const DeviceEntry entry = s.SelectDevice();
  if (backend) backend->Verify(entry.interfaceName);

  auto dev = s.Open(entry, DEVICE_ACCESS_EXCLUSIVE_CONTROL);
  Features features(*dev);
  for (const auto& [name, value] : o.settings) features.Set(name, value);
  const uint64_t width = static_cast<uint64_t>(features.Integer("Width"));
  const uint64_t height = static_cast<uint64_t>(features.Integer("Height"));
  const uint32_t pixelFormat = static_cast<uint32_t>(features.Integer("PixelFormat"));
  uint64_t payload = features.Has("PayloadSize") ? static_cast<uint64_t>(features.Integer("PayloadSize"))
                                                 : ImageBytes(pixelFormat, width, height);
  if (payload == 0 || payload > kMaxPayload)
    throw ToolError(kExitFailure, "the camera reports an image size of " + std::to_string(payload) + " bytes");
  if (o.output && !LayoutOf(pixelFormat))
    throw ToolError(kExitFailure, "images of pixel format " + PixelFormatText(pixelFormat) +
                                      " cannot be written (Mono8, Mono10, Mono12, Mono12Packed and Mono16 can); "
                                      "run without --output to count them");
  if (o.output) {
    std::error_code ec;
    // Images go into a folder: a file or a device such as /dev/null there is left alone.
    if (std::filesystem::exists(*o.output, ec) && !std::filesystem::is_directory(*o.output, ec))
      throw ToolError(kExitFailure, "--output " + *o.output + " is not a folder (images are written into one)");
    std::filesystem::create_directories(*o.output, ec);
    if (ec) throw ToolError(kExitFailure, "cannot create the folder " + *o.output + ": " + ec.message());
  }

  const uint64_t nbuf = std::max<uint64_t>(1, std::min<uint64_t>(o.buffers, kMaxBufferMemory / payload));
  buffers.assign(nbuf, std::vector<uint8_t>(payload));
  StreamRun run;
  run.features = &features;
  ThrowIfInterrupted();
  if (const GC_ERROR e = DevCreateDataStream(dev->Handle(), 0, &run.ds); e != GC_ERR_SUCCESS)
    throw StreamSetupError(*dev, e, o.packetSizeTest);
  for (auto& b : buffers) {
    BUFFER_HANDLE h = nullptr;
    Check(DSAnnounceBuffer(run.ds, b.data(), static_cast<uint32_t>(b.size()), nullptr, &h), "announcing a buffer");
    run.handles.push_back(h);
    Check(DSQueueBuffer(run.ds, h), "queueing a buffer");
  }
  run.fd = ::eventfd(0, EFD_CLOEXEC);
  if (run.fd < 0) throw ToolError(kExitFailure, "cannot create an event descriptor");
  Check(GCRegisterEvent(run.ds, EVENT_TYPE_NEW_BUFFER, run.fd, &run.ev), "registering for new buffers");
  ThrowIfInterrupted();
  Check(DSStartAcquisition(run.ds, 0, UINT64_MAX), "starting the acquisition");
  run.streaming = true;
  features.Execute("AcquisitionStart", 0);
  run.cameraStarted = true;
  const auto start = Clock::now();

  if (!g.json)
    io.err << "acquiring " << o.count << " image" << (o.count == 1 ? "" : "s") << " of " << width << "x" << height
           << " " << PixelFormatText(pixelFormat) << " from " << Printable(entry.name) << "\n";
  Progress progress(io, o.count);
  uint64_t frames = 0, incomplete = 0;
  Rate rate;
  auto lastFrame = start;
  std::vector<std::string> files;
  bool interrupted = false, timedOut = false, noAnswer = false;
  AliveProbe probe(*dev);
  while (frames < o.count) {
    if (InterruptRequested()) {
      interrupted = true;
      break;
    }
    pollfd p{run.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) throw ToolError(kExitFailure, "waiting for images failed");
    const auto now = Clock::now();
    if (ready <= 0) {
      // No image for a while: ask the camera whether it still answers, early
      // enough that the answer is in before the time-out ends.
      const auto idle = now - lastFrame;
      if (idle > std::chrono::milliseconds(o.timeoutMs / 2)) probe.Start(lastFrame);
      const AliveProbe::State state = probe.Poll(lastFrame);
      if (state == AliveProbe::State::kSilent) {
        noAnswer = true;
        break;
      }
      if (idle > std::chrono::milliseconds(o.timeoutMs)) {
        // A camera that has not answered by now has stopped answering.
        if (state == AliveProbe::State::kAnswered)
          timedOut = true;
        else
          noAnswer = true;
        break;
      }
      continue;
    }
    // Take every queued entry: the descriptor is reset when the last one is read.
    while (frames < o.count) {
      uint32_t queued = 0, size4 = sizeof queued;
      if (GCGetEventInfo(run.ev, EVENT_INFO_NUM_IN_QUEUE, nullptr, &queued, &size4) != GC_ERR_SUCCESS || !queued) break;
      BUFFER_HANDLE h = nullptr;
      uint32_t size = sizeof h;
      const GC_ERROR result = GCGetEventData(run.ev, &h, &size);
      if (!h) continue;
      lastFrame = Clock::now();
      ++frames;
      const uint64_t w = BufferInfo64(run.ds, h, BUFFER_INFO_WIDTH);
      const uint64_t ht = BufferInfo64(run.ds, h, BUFFER_INFO_HEIGHT);
      const uint32_t pf = static_cast<uint32_t>(BufferInfo64(run.ds, h, BUFFER_INFO_PIXELFORMAT));
      // The size comes from the camera's leader: keep it sane before multiplying.
      const bool sane = w > 0 && ht > 0 && w <= kMaxSide && ht <= kMaxSide;
      const uint64_t imageBytes = sane ? ImageBytes(pf, w, ht) : 0;
      // A chunk-data block carries no image: whole when the engine says so, and there is no file to write.
      const bool chunkData = BufferInfo64(run.ds, h, BUFFER_INFO_PAYLOADTYPE) == kPayloadChunkData;
      if (chunkData && result == GC_ERR_SUCCESS) {
        rate.Add(lastFrame, static_cast<double>(BufferInfo64(run.ds, h, BUFFER_INFO_SIZE_FILLED)));
      } else if (result != GC_ERR_SUCCESS || imageBytes == 0 || imageBytes > payload) {
        ++incomplete;
      } else {
        rate.Add(lastFrame, static_cast<double>(imageBytes));
        if (o.output && LayoutOf(pf)) {
          char name[64];
          std::snprintf(name, sizeof name, "frame-%06llu.%s", static_cast<unsigned long long>(frames),
                        o.format.c_str());
          const std::string path = (std::filesystem::path(*o.output) / name).string();
          WriteFile(path, EncodeFrame(*dev, o.format, pf, static_cast<uint32_t>(w), static_cast<uint32_t>(ht),
                                      static_cast<const uint8_t*>(h), imageBytes));
          files.push_back(path);
        }
      }
      Check(DSQueueBuffer(run.ds, h), "giving a buffer back to the stream");
      progress.Update(frames, rate.Fps(), rate.Mbps());
    }
  }
  const double seconds = std::chrono::duration<double>(lastFrame - start).count();
  progress.Update(frames, rate.Fps(), rate.Mbps(), true);
  progress.Finish();
  const std::string received = std::to_string(frames) + " of " + std::to_string(o.count) + " images received";
  if (noAnswer) {
    // Not a stream problem: the camera is gone (or its link is). Stopping it would only wait again.
    run.cameraStarted = false;
    throw ToolError(kExitNoAnswer, "camera " + entry.name + " stopped answering: no reply to a register read within " +
                                       std::to_string(o.timeoutMs) + " ms (" + received +
                                       "); is it still powered and connected?");
  }

  // Statistics while the stream still runs (the engine answers them only then).
  const uint64_t late = StreamStat(run.ds, STREAM_INFO_PACKETS_LATE);
  const uint64_t lost = StreamStat(run.ds, STREAM_INFO_PACKETS_MISSING);
  const uint64_t incompleteEngine = StreamStat(run.ds, STREAM_INFO_IMAGES_INCOMPLETE);
  const uint64_t dropped = StreamStat(run.ds, STREAM_INFO_IMAGES_DROPPED);
  const uint64_t missedBlocks = StreamStat(run.ds, STREAM_INFO_BLOCKS_MISSED);
  run.StopCamera();

  if (timedOut)
    throw ToolError(kExitTimeout, "time-out: no image within " + std::to_string(o.timeoutMs) + " ms (" +
                                      std::to_string(frames) + " of " + std::to_string(o.count) +
                                      " received); the camera answers but its images do not arrive: does it stream "
                                      "to this host? ('vexa-tool bindings' shows the packet paths)");
  // Fewer complete images than asked for is a failure, said after the statistics.
  std::optional<ToolError> failure;
  if (!interrupted && incomplete > 0)
    failure.emplace(kExitIncomplete,
                    std::to_string(incomplete) + " of " + std::to_string(frames) + " images incomplete (" +
                        std::to_string(lost) + " packets lost, " + std::to_string(dropped + missedBlocks) +
                        " images lost); only " + std::to_string(frames - incomplete) + " of " +
                        std::to_string(o.count) + " complete",
                    true);
  const double fps = rate.Fps();
  const double mbps = rate.Mbps();
  if (g.json) {
    Json j = Json::object();
    j["device"] = entry.name;
    j["interface"] = entry.interfaceName;
    j["width"] = width;
    j["height"] = height;
    j["pixel_format"] = PixelFormatText(pixelFormat);
    j["frames"] = frames;
    j["incomplete"] = incomplete;
    j["seconds"] = seconds;
    j["fps"] = fps;
    j["mb_per_s"] = mbps;
    j["late_packets"] = late;
    j["lost_packets"] = lost;
    j["images_incomplete"] = incompleteEngine;
    j["images_dropped"] = dropped;
    j["blocks_missed"] = missedBlocks;
    j["interrupted"] = interrupted;
    Json& jf = (j["files"] = Json::array());
    for (const auto& f : files) jf.emplace_back(f);
    if (failure) {
      j["error"] = failure->what();
      j["exit_code"] = failure->ExitCode();
    }
    io.out << DumpJson(j) << "\n";
    if (failure) throw *failure;
    return;
  }
  char line[256];
  std::snprintf(line, sizeof line, "acquired %llu frame%s in %.2f s: %.1f fps, %.2f MB/s%s\n",
                static_cast<unsigned long long>(frames), frames == 1 ? "" : "s", seconds, fps, mbps,
                interrupted ? " (interrupted)" : "");
  io.out << line;
  io.out << "  incomplete frames   " << incomplete << "\n";
  io.out << "  late packets        " << late << " (resent or out of order)\n";
  io.out << "  lost packets        " << lost << "\n";
  io.out << "  dropped images      " << dropped << " (no free buffer), " << missedBlocks << " missed\n";
  if (o.output) io.out << "  written             " << files.size() << " files to " << Printable(*o.output) << "\n";
  if (failure) throw *failure;
}

}  // namespace

CommandRunner AddAcquire(CLI::App& sub, const GlobalOptions& g) {
  auto a = std::make_shared<AcquireArgs>();
  sub.add_option("-n,--count", a->count);
  sub.add_option_function<std::string>("-o,--output", [a](const std::string& v) {
    a->output = v;
    a->outputGiven = true;
  });
  sub.add_option("--format", a->format);
  sub.add_option("--backend", a->backend);
  sub.add_option("--timeout", a->timeout);
  sub.add_option("--buffers", a->buffers);
  sub.add_flag("--no-packet-size-test", a->noPacketSizeTest);
  sub.add_option("--set", a->settings)->allow_extra_args(false);
  return [&g, a](Io& io) { Acquire(g, ParseAcquire(*a), io); };
}

}  // namespace vexatool
