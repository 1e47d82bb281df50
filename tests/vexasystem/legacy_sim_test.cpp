// The whole road through the adapter and the legacy library against simulated
// cameras on this process's loopback addresses: list, open, read registers, acquire
// with waits and with callbacks, camera events, close; and what was logged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter.h"
#include "test_env.h"
#include "vexa/common/byteorder.h"
#include "vexa/sim/camera.h"
#include "vexa/sim/pattern.h"

namespace {

using vexa::test::Adapter;
using vexa::test::LoadAdapter;
// The double backslash is one backslash in the string. OpenCamera requires an interface with this
// name, and every device query uses it.
constexpr char kLoopback[] = "Filter\\lo";
// The camera is set to this size, each acquired image is checked against it, and the example
// program's output must show it as 160x120.
constexpr uint32_t kWidth = 160, kHeight = 120;

// Entries a callback handed over, for the test thread to take.
struct Inbox {
  // The lock guards only entries; calls and failures are atomic so the test thread can read them
  // without taking it.
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> entries;
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};

  // The count is raised before the lock is taken, so it includes calls whose entries have not been
  // stored yet. A failed result is counted but still stored. The size bytes are copied into a
  // vector the inbox owns.
  static void Callback(void* context, EVENT_TYPE, GC_ERROR result, const void* data, uint32_t size) {
    auto* self = static_cast<Inbox*>(context);
    ++self->calls;
    if (result != GC_ERR_SUCCESS) ++self->failures;
    std::lock_guard lk(self->lock);
    self->entries.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    self->cv.notify_all();
  }

  // The next entry, waiting with a generous bound; empty when none came.
  std::vector<uint8_t> Take() {
    std::unique_lock lk(lock);
    // The predicate form of wait_for returns false only if the 10 s run out with no entry; the
    // empty vector then fails the callers' size checks.
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return !entries.empty(); })) return {};
    auto e = std::move(entries.front());
    entries.pop_front();
    return e;
  }
};

// Each test gets its own config directory and a new simulated camera. A non-null tl or dev tells
// TearDown what is still open.
class LegacySim : public ::testing::Test {
 protected:
  vexa::test::ScopedConfigDir cfg_;
  const Adapter& a = LoadAdapter();
  std::unique_ptr<vexa::sim::Camera> cam_;
  TL_HANDLE tl = nullptr;
  DEV_HANDLE dev = nullptr;
  DS_HANDLE ds = nullptr;
  vexa::sim::PatternGeometry geometry_;
  // The fixture owns the buffer memory announced to the stream, so it stays alive until after
  // TearDown has closed the handles.
  std::vector<std::vector<uint8_t>> buffers_;

  void SetUp() override {
    ASSERT_NE(a.module, nullptr) << a.loadError;
    vexa::sim::CameraConfig c;
    c.address = vexa::test::LoopbackAddress(7);
    c.width = kWidth;
    c.height = kHeight;
    c.fps = 100;
    // At 20 events a second, the three events CameraEventsReachTheCallback waits for arrive in
    // about 150 ms, well inside Take's 10 s bound.
    c.event_generator.rate_hz = 20;
    cam_ = std::make_unique<vexa::sim::Camera>(c);
    std::string err;
    ASSERT_TRUE(cam_->Start(&err)) << err;
    geometry_.width = kWidth;
    geometry_.height = kHeight;
    // geometry_ must match the camera's size and format, because HoldsPattern builds its expected
    // image from it.
    geometry_.pixel_format = 0x01080001;
  }

  // Tests that closed the library themselves set tl to nullptr, so it is not closed a second time
  // here.
  void TearDown() override {
    if (tl) {
      // Devices first: the controller must not go while a device's heartbeat
      // still uses it. Handles a test already closed are refused, harmlessly.
      if (dev) a.DevClose(dev);
      EXPECT_EQ(a.TLClose(tl), GC_ERR_SUCCESS);
    }
    // The camera stops last, after the library has let go of it.
    if (cam_) cam_->Stop();
  }

  // "MACXX:XX:XX:XX:XX:XX", as the camera's device name ends.
  std::string MacText() {
    // Only the low 16 bits of register 0x0008 and all 32 bits of 0x000C are used. For example,
    // high 0x00001234 and low 0x56789ABC give "MAC12:34:56:78:9A:BC".
    uint32_t high = 0, low = 0;
    cam_->ReadRegister(0x0008, &high);
    cam_->ReadRegister(0x000C, &low);
    char mac[32];
    std::snprintf(mac, sizeof mac, "MAC%02X:%02X:%02X:%02X:%02X:%02X", (high >> 8) & 0xFF, high & 0xFF, low >> 24,
                  (low >> 16) & 0xFF, (low >> 8) & 0xFF, low & 0xFF);
    return mac;
  }

  // Returns the first loopback device name that ends in this camera's MAC text and is longer than
  // it, or an empty string. EXPECT is used because gtest's fatal ASSERT works only in functions
  // returning void.
  std::string OurDeviceName() {
    uint32_t n = 0;
    EXPECT_EQ(a.TLGetNumDevices(tl, kLoopback, &n), GC_ERR_SUCCESS);
    const std::string mac = MacText();
    for (uint32_t i = 0; i < n; ++i) {
      char name[256] = {};
      EXPECT_EQ(a.TLGetDeviceName(tl, kLoopback, i, name, sizeof name), GC_ERR_SUCCESS);
      std::string s = name;
      if (s.size() > mac.size() && s.compare(s.size() - mac.size(), std::string::npos, mac) == 0) return s;
    }
    return "";
  }

  // tl and dev are set as soon as they open, so TearDown closes them even if a later step fails. A
  // failed ASSERT here ends only this helper, not the calling test.
  void OpenCamera() {
    ASSERT_EQ(a.TLOpen(VEXALEGACY_PATH, nullptr, &tl), GC_ERR_SUCCESS);
    uint32_t n = 0;
    ASSERT_EQ(a.TLGetNumInterfaces(tl, &n), GC_ERR_SUCCESS);
    bool loopback = false;
    for (uint32_t i = 0; i < n; ++i) {
      char name[256] = {};
      ASSERT_EQ(a.TLGetInterfaceName(tl, i, name, sizeof name), GC_ERR_SUCCESS);
      loopback |= std::string(name) == kLoopback;
    }
    ASSERT_TRUE(loopback);
    std::string name = OurDeviceName();
    ASSERT_FALSE(name.empty()) << "discovery finds the camera";
    ASSERT_EQ(a.TLOpenDevice(tl, kLoopback, name.c_str(), &dev), GC_ERR_SUCCESS);
  }

  void WriteRegister(uint32_t address, uint32_t value) {
    // Registers travel in network byte order, so the value is converted first; a size of 4 covers
    // one register.
    uint32_t wire = vexa::common::HostToNet32(value);
    uint64_t size = 4;
    ASSERT_EQ(a.GCWriteData(dev, 0, address, &wire, &size), GC_ERR_SUCCESS) << std::hex << address;
  }

  // All buffers are announced and queued, and acquisition is started on the stream, before the
  // camera's start register is written, so no image arrives before a buffer is ready. UINT64_MAX
  // is GenTL's count for no limit.
  void StartStream(int count) {
    ASSERT_EQ(a.DevCreateDataStream(dev, 0, &ds), GC_ERR_SUCCESS);
    buffers_.assign(count, std::vector<uint8_t>(vexa::sim::PatternImageBytes(geometry_)));
    for (auto& b : buffers_) {
      BUFFER_HANDLE id = nullptr;
      ASSERT_EQ(a.DSAnnounceBuffer(ds, b.data(), static_cast<uint32_t>(b.size()), nullptr, &id), GC_ERR_SUCCESS);
      ASSERT_EQ(a.DSQueueBuffer(ds, id), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(a.DSStartAcquisition(ds, 0, UINT64_MAX), GC_ERR_SUCCESS);
    WriteRegister(vexa::sim::reg::kAcquisitionStart, 1);
  }

  // True when the buffer holds the pattern of the block its first pixel names.
  bool HoldsPattern(const uint8_t* data) {
    std::vector<uint8_t> expect(buffers_[0].size());
    vexa::sim::FillPattern(geometry_, data[0] ? data[0] : 256, 0, expect.data(), expect.size());
    return std::memcmp(expect.data(), data, expect.size()) == 0;
  }
};

TEST_F(LegacySim, AcquiresWithWaitsAndWithCallbacks) {
  OpenCamera();
  // Bootstrap: the version register, and the identity the library reads from discovery.
  uint32_t version = 0;
  uint64_t size = 4;
  // Only a non-zero value is required, so the byte order of the word does not matter.
  ASSERT_EQ(a.GCReadData(dev, 0, 0x0000, &version, &size), GC_ERR_SUCCESS);
  EXPECT_NE(version, 0u);
  std::vector<char> info(1024);
  // Two strings are expected in the buffer: one at offset 0 and one at offset 512.
  ASSERT_EQ(a.DevGetInfo(dev, info.data(), nullptr), GC_ERR_SUCCESS);
  EXPECT_STREQ(info.data(), "GigEVision");
  EXPECT_STREQ(info.data() + 512, "vexa-sim");
  uint32_t streams = 0;
  ASSERT_EQ(a.DevGetNumDataStreams(dev, &streams), GC_ERR_SUCCESS);
  EXPECT_GE(streams, 1u);

  StartStream(4);
  int bad = 0;
  // HasFatalFailure also stops the loop when an ASSERT in StartStream failed, because such a
  // failure ends only the helper.
  for (int i = 0; i < 20 && !HasFatalFailure(); ++i) {
    _OldGenTL::ACQ_INFO acq{};
    void* user = nullptr;
    ASSERT_EQ(a.DSWaitForBuffer(ds, 5000, 0, &acq, &user), GC_ERR_SUCCESS) << "image " << i;
    auto* data = reinterpret_cast<uint8_t*>(acq.buffer.base);
    ASSERT_NE(data, nullptr);
    const uint64_t width = acq.buffer.sizeX, height = acq.buffer.sizeY;  // packed: read by value
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    bad += !HoldsPattern(data);
    // Requeueing keeps the four buffers cycling; without it the stream would run out after four
    // images and the next wait would time out.
    ASSERT_EQ(a.DSQueueBuffer(ds, reinterpret_cast<BUFFER_HANDLE>(acq.buffer.handle)), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(bad, 0);

  Inbox inbox;
  ASSERT_EQ(a.DevSetCallback(ds, EVENT_TYPE_NEW_BUFFER, &Inbox::Callback, &inbox), GC_ERR_SUCCESS);
  // A second callback for the same event type is refused while the first is still registered.
  EXPECT_EQ(a.DevSetCallback(ds, EVENT_TYPE_NEW_BUFFER, &Inbox::Callback, &inbox), GC_ERR_ACCESS_DENIED);
  for (int i = 0; i < 20 && !HasFatalFailure(); ++i) {
    std::vector<uint8_t> entry = inbox.Take();
    // Each new-buffer entry is a pointer-sized value. The test uses it both as the image address
    // and as the handle to requeue.
    ASSERT_EQ(entry.size(), sizeof(void*)) << "image " << i << " within 10 s";
    void* handle = nullptr;
    std::memcpy(&handle, entry.data(), sizeof handle);
    bad += !HoldsPattern(static_cast<uint8_t*>(handle));
    ASSERT_EQ(a.DSQueueBuffer(ds, handle), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(inbox.failures.load(), 0);
  ASSERT_EQ(a.DevRemoveCallback(ds, EVENT_TYPE_NEW_BUFFER), GC_ERR_SUCCESS);
  // Removing a callback that is no longer registered gives GC_ERR_INVALID_ID.
  EXPECT_EQ(a.DevRemoveCallback(ds, EVENT_TYPE_NEW_BUFFER), GC_ERR_INVALID_ID);
  // Removed means never entered again, while the camera keeps sending.
  int calls = inbox.calls.load();
  // The camera still runs at 100 fps, so about 20 more images arrive in these 200 ms; the count
  // must not move.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(inbox.calls.load(), calls);

  // The camera stops before the stream, and the handles close in the order stream, device,
  // library. A repeated DevClose gives the invalid-handle error wrapped by VEXASYSTEM_ERROR.
  WriteRegister(vexa::sim::reg::kAcquisitionStop, 1);
  EXPECT_EQ(a.DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(a.DSClose(ds), GC_ERR_SUCCESS);
  EXPECT_EQ(a.DevClose(dev), GC_ERR_SUCCESS);
  EXPECT_EQ(a.DevClose(dev), VEXASYSTEM_ERROR(GC_ERR_INVALID_HANDLE));
  EXPECT_EQ(a.TLClose(tl), GC_ERR_SUCCESS);
  // Everything is closed already, so TearDown must not close the library again.
  tl = nullptr;
}

TEST_F(LegacySim, CameraEventsReachTheCallback) {
  OpenCamera();
  Inbox inbox;
  // A device has camera events, not buffers; a callback is needed; the type must be known.
  EXPECT_EQ(a.DevSetCallback(dev, EVENT_TYPE_NEW_BUFFER, &Inbox::Callback, &inbox), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(a.DevSetCallback(dev, EVENT_TYPE_DEVICE, nullptr, &inbox), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(a.DevSetCallback(dev, 7, &Inbox::Callback, &inbox), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(a.DevRemoveCallback(dev, EVENT_TYPE_DEVICE), GC_ERR_INVALID_ID);
  ASSERT_EQ(a.DevSetCallback(dev, EVENT_TYPE_DEVICE, &Inbox::Callback, &inbox), GC_ERR_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> entry = inbox.Take();
    // Each device event must deliver exactly EVENT_DEVICE_DATA_SIZE bytes.
    ASSERT_EQ(entry.size(), size_t{EVENT_DEVICE_DATA_SIZE}) << "event " << i << " within 10 s";
  }
  EXPECT_EQ(inbox.failures.load(), 0);
  // Closing the device ends its callbacks first.
  EXPECT_EQ(a.DevClose(dev), GC_ERR_SUCCESS);
  // dev stays set, so TearDown closes it again; the comment in TearDown explains why that second
  // close does no harm.
  int calls = inbox.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(inbox.calls.load(), calls);
}

// A callback that removes itself, and removal racing with callbacks in flight.
struct Remover {
  const Adapter* a;
  void* source;
  std::atomic<int> calls{0};
  // The test treats 1 as "no removal result yet" and polls until the value changes.
  std::atomic<GC_ERROR> removeResult{1};
  std::atomic<bool> inside{false};
  std::atomic<int> enteredAfterRemove{0};
  std::atomic<bool> removed{false};

  static void SelfRemove(void* context, EVENT_TYPE type, GC_ERROR, const void*, uint32_t) {
    auto* self = static_cast<Remover*>(context);
    // Only the first call removes the callback; any later call still raises calls, which is how an
    // unwanted extra entry would show.
    if (self->calls++ == 0) self->removeResult = self->a->DevRemoveCallback(self->source, type);
  }
  // The 30 ms sleep widens the window in which removal overlaps a running call. removed is checked
  // before inside is set, so any entry after removal is counted.
  static void Slow(void* context, EVENT_TYPE, GC_ERROR, const void*, uint32_t) {
    auto* self = static_cast<Remover*>(context);
    if (self->removed.load()) ++self->enteredAfterRemove;
    self->inside = true;
    ++self->calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    self->inside = false;
  }
};

TEST_F(LegacySim, RemovedCallbacksAreNeverEnteredAgain) {
  OpenCamera();
  // Removal from inside the callback.
  Remover self{&a, dev};
  ASSERT_EQ(a.DevSetCallback(dev, EVENT_TYPE_DEVICE, &Remover::SelfRemove, &self), GC_ERR_SUCCESS);
  // The test polls for up to 1000 × 10 ms, which is 10 s.
  for (int i = 0; i < 1000 && self.removeResult.load() == 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(self.removeResult.load(), GC_ERR_SUCCESS);
  // At 20 Hz, about six more events fall in 300 ms, so calls must still be 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(self.calls.load(), 1);

  // Removal from another thread while the callback may be running: once the remove
  // returns, no call is in progress and none begins.
  for (int round = 0; round < 3; ++round) {
    // A new Remover is made each round and destroyed at its end, which is safe only because no
    // call may begin after removal.
    Remover slow{&a, dev};
    ASSERT_EQ(a.DevSetCallback(dev, EVENT_TYPE_DEVICE, &Remover::Slow, &slow), GC_ERR_SUCCESS);
    for (int i = 0; i < 1000 && slow.calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(slow.calls.load(), 0);
    ASSERT_EQ(a.DevRemoveCallback(dev, EVENT_TYPE_DEVICE), GC_ERR_SUCCESS);
    slow.removed = true;
    // Right after DevRemoveCallback returns, no call may still be inside Slow.
    EXPECT_FALSE(slow.inside.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(slow.enteredAfterRemove.load(), 0);
  }
}

TEST_F(LegacySim, TheLogHoldsTheCallsInOrder) {
  OpenCamera();
  uint32_t word = 0;
  uint64_t size = 4;
  ASSERT_EQ(a.GCReadData(dev, 0, 0x0000, &word, &size), GC_ERR_SUCCESS);
  ASSERT_EQ(a.GCWriteData(dev, 0, vexa::sim::reg::kAcquisitionStop, &word, &size), GC_ERR_SUCCESS);
  const char* text = nullptr;
  // The result is not checked; only the call's line in the log matters.
  a.GCGetErrorText(nullptr, -2, &text);
  ASSERT_EQ(a.DevCreateDataStream(dev, 0, &ds), GC_ERR_SUCCESS);
  std::vector<uint8_t> b(64);
  BUFFER_HANDLE id = nullptr;
  ASSERT_EQ(a.DSAnnounceBuffer(ds, b.data(), 64, nullptr, &id), GC_ERR_SUCCESS);
  ASSERT_EQ(a.DSQueueBuffer(ds, id), GC_ERR_SUCCESS);
  // The device is closed with its stream still open; no DSClose comes first.
  ASSERT_EQ(a.DevClose(dev), GC_ERR_SUCCESS);
  ASSERT_EQ(a.TLClose(tl), GC_ERR_SUCCESS);
  tl = nullptr;

  const std::string log = a.LogText();
  // The lines must appear in this order, but other lines may fall between them.
  const char* expected[] = {"NOTICE VexaSystem: Module Load\n",
                            "DEBUG VexaSystem: TLOpen\n",
                            "DEBUG VexaSystem: TLGetNumInterfaces\n",
                            "DEBUG VexaSystem: TLGetNumDevices\n",
                            "DEBUG VexaSystem: TLOpenDevice\n",
                            "DEBUG VexaSystem: Read Data\n",
                            "DEBUG VexaSystem: Write Data\n",
                            "DEBUG VexaSystem: GetErrorText\n",
                            "DEBUG VexaSystem: DevCreateDataStream\n",
                            "DEBUG VexaSystem: DSAnnounceBuffer\n",
                            "DEBUG VexaSystem: DSQueueBufferByID\n",
                            "DEBUG VexaSystem: DevClose\n",
                            "DEBUG VexaSystem: TLClose\n"};
  // at moves past each match, so the next line is searched for only after the one before it.
  size_t at = 0;
  for (const char* line : expected) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" after offset " << at << " in:\n" << log;
    at = found + std::strlen(line);
  }
  // find and rfind agree only when the text occurs exactly once; the loop above has already shown
  // that it occurs.
  EXPECT_EQ(log.find("Module Load"), log.rfind("Module Load")) << "written once per process";
}

// The example program, run against a camera of this process, in both of its modes.
TEST_F(LegacySim, TheExampleAcquiresInBothModes) {
  // Both runs select the camera by the same MAC text the fixture reads from the camera's
  // registers.
  const std::string mac = MacText();
  for (const char* mode : {"", " --callback"}) {
    SCOPED_TRACE(mode);
    // Full paths: under AddressSanitizer the loader does not see the program's run path.
    std::string cmd = std::string(VEXASYSTEM_GRAB_PATH) + " --system " + VEXASYSTEM_PATH + " --tl " + VEXALEGACY_PATH +
                      " --device " + mac + " --count 20" + mode + " 2>&1";
    // 2>&1 brings the program's error output into out, so failure messages show it.
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char chunk[512];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, p)) out.append(chunk, n);
    // pclose gives the wait status, which is 0 only when the program exits normally with code 0.
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("opened Vexa::vexa-sim::") + mac + ": Vexa vexa-sim"), std::string::npos) << out;
    EXPECT_NE(out.find("image 20/20  160x120"), std::string::npos) << out;
    EXPECT_NE(out.find("\n20 images in "), std::string::npos) << out;
  }
}

}  // namespace
