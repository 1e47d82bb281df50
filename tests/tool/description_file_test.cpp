// VexaGetDescriptionFile end to end: simulated cameras serving plain and zipped XML,
// the buffer-size protocol and the URLs the library refuses to follow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tool_fixture.h"
#include "vexa/common/gvcp.h"
#include "vexa/gentl.h"
#include "vexa/vexa_ext.h"

namespace {

// ---- against simulated cameras ----

// The transport layer opened on loopback with one of our cameras open.
class OpenCamera {
 public:
  // Opens the transport layer, checks that it can count interfaces, opens the loopback interface
  // and then the device that FindDeviceName matches to cam. Any failing step returns early and
  // leaves the later handles null, so the tests treat a null Dev() as the sign that opening
  // failed.
  explicit OpenCamera(const vexa::sim::Camera& cam) {
    uint32_t interfaces = 0;
    if (TLOpen(&tl_) != GC_ERR_SUCCESS || TLGetNumInterfaces(tl_, &interfaces) != GC_ERR_SUCCESS) return;
    if (TLOpenInterface(tl_, "Filter\\lo", &if_) != GC_ERR_SUCCESS) return;
    const std::string name = vexa::test::FindDeviceName(if_, cam);
    if (!name.empty()) TLOpenDevice(if_, name.c_str(), DEVICE_ACCESS_READONLY, &dev_);
  }
  // Closes in the reverse order of opening and skips any handle that was never opened.
  ~OpenCamera() {
    if (dev_) DevClose(dev_);
    if (if_) TLCloseInterface(if_);
    if (tl_) TLClose(tl_);
  }
  DEV_HANDLE Dev() const { return dev_; }
  TL_HANDLE Tl() const { return tl_; }

 private:
  TL_HANDLE tl_ = nullptr;
  IF_HANDLE if_ = nullptr;
  DEV_HANDLE dev_ = nullptr;
};

// Uses the two-call protocol: a null buffer asks only for the size, which counts a terminating
// NUL, then a string of exactly that size is filled. The NUL is checked and dropped so the text
// can be compared directly with the camera's XML. If the size query fails, the result is empty and
// *result holds the error.
std::string Fetch(DEV_HANDLE dev, GC_ERROR* result) {
  uint32_t size = 0;
  *result = VexaGetDescriptionFile(dev, nullptr, &size);
  if (*result != GC_ERR_SUCCESS) return "";
  std::string text(size, '\0');
  *result = VexaGetDescriptionFile(dev, text.data(), &size);
  EXPECT_EQ(size, text.size());
  EXPECT_EQ(text.back(), '\0');
  text.pop_back();
  return text;
}

TEST(DescriptionFileSim, PlainAndZippedFilesGiveTheCamerasXml) {
  // Each pass builds its own simulated camera, so the plain and zipped runs share no device state.
  for (bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "zipped" : "plain");
    auto config = vexa::tooltest::SmallCamera(zipped ? 2 : 3);
    config.zip_xml = zipped;
    vexa::tooltest::SimCamera sim(config);
    ASSERT_TRUE(sim.Started()) << sim.Error();
    // Confirms which kind of file the camera advertises before the library is asked to read it.
    ASSERT_NE(sim.Cam().Url().find(zipped ? ".zip;" : ".xml;"), std::string::npos) << sim.Cam().Url();
    OpenCamera c(sim.Cam());
    ASSERT_NE(c.Dev(), nullptr);
    GC_ERROR e;
    EXPECT_EQ(Fetch(c.Dev(), &e), sim.Cam().DescriptionXml());
    EXPECT_EQ(e, GC_ERR_SUCCESS);
  }
}

TEST(DescriptionFileSim, BufferSizeProtocolAndHandleChecks) {
  vexa::tooltest::SimCamera sim(vexa::tooltest::SmallCamera(2));
  ASSERT_TRUE(sim.Started()) << sim.Error();
  OpenCamera c(sim.Cam());
  ASSERT_NE(c.Dev(), nullptr);
  // One extra byte for the terminating NUL: for example, a 500-byte XML needs 501.
  const uint32_t needed = static_cast<uint32_t>(sim.Cam().DescriptionXml().size()) + 1;
  // A nonzero starting value shows that the size query overwrites whatever the caller passed in.
  uint32_t size = 12345;
  EXPECT_EQ(VexaGetDescriptionFile(c.Dev(), nullptr, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, needed);
  std::vector<char> buf(needed, 'x');
  // One byte short: the call must fail, report the full size needed, and leave the buffer
  // untouched.
  size = needed - 1;
  EXPECT_EQ(VexaGetDescriptionFile(c.Dev(), buf.data(), &size), GC_ERR_INVALID_BUFFER_SIZE);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(buf[0], 'x') << "nothing is written into a short buffer";
  EXPECT_EQ(VexaGetDescriptionFile(c.Dev(), buf.data(), nullptr), GC_ERR_INVALID_PARAMETER);
  size = needed;
  // Anything that is not an open device is rejected: the TL handle, null, and a pointer to an
  // unrelated int.
  EXPECT_EQ(VexaGetDescriptionFile(c.Tl(), buf.data(), &size), GC_ERR_INVALID_HANDLE) << "the TL port is no camera";
  EXPECT_EQ(VexaGetDescriptionFile(nullptr, buf.data(), &size), GC_ERR_INVALID_HANDLE);
  int notAHandle = 0;
  EXPECT_EQ(VexaGetDescriptionFile(&notAHandle, buf.data(), &size), GC_ERR_INVALID_HANDLE);
}

// The library reads the second URL register when the first cannot be read: a
// camera that names a host file or the network there is refused without any
// further read, and one naming memory it lacks gives the device's error.
TEST(DescriptionFileSim, SecondUrlNamingHostFilesOrMissingMemoryIsRefused) {
  struct Case {
    const char* url;
    GC_ERROR code;
    // True where the library goes on to read the description memory after reading the URLs.
    bool readsFile;
  };
  const Case cases[] = {
      {"File:///etc/passwd", GC_ERR_INVALID_FILENAME, false},
      {"http://cameras.invalid/cam.xml", GC_ERR_INVALID_FILENAME, false},
      {"Local:cam.xml;0;0", GC_ERR_INVALID_ADDRESS, false},
      {"Local:cam.xml;00F00000;100", GC_ERR_INVALID_ADDRESS, true},  // the camera refuses the address
  };
  // Each case gets its own camera, built with a fresh argument that starts at 2.
  int n = 2;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto config = vexa::tooltest::SmallCamera(n++);
    config.second_url = k.url;
    vexa::tooltest::SimCamera sim(config);
    ASSERT_TRUE(sim.Started()) << sim.Error();
    OpenCamera c(sim.Cam());
    ASSERT_NE(c.Dev(), nullptr);
    // With count 1 only the next READMEM fails, which is the read of the first URL block.
    vexa::sim::GvcpFault fault;
    fault.command = vexa::common::GVCP_READMEM_CMD;
    fault.count = 1;
    fault.status = vexa::common::GEV_STATUS_ERROR;
    sim.Cam().SetGvcpFault(fault);
    // Reads are counted from this baseline, so reads made while opening the device are excluded.
    const uint64_t before = sim.Cam().Counters().readmem;
    uint32_t size = 0;
    EXPECT_EQ(VexaGetDescriptionFile(c.Dev(), nullptr, &size), k.code);
    const uint64_t reads = sim.Cam().Counters().readmem - before;
    // The failed first URL read and the second URL read make two, so a case that reads the file
    // must go above two.
    if (k.readsFile) {
      EXPECT_GT(reads, 2u);
    } else {
      EXPECT_EQ(reads, 2u) << "only the two URL blocks are read";
    }
  }
}

}  // namespace
