// vexa-viewer: pixel conversions checked pixel by pixel, and the program showing 20
// live frames of a simulated camera, with its snapshot and a screenshot written.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <vector>

#include "image_convert.h"
#include "tool_fixture.h"

using namespace vexaviewer;

namespace {

TEST(ViewerConvert, EachFormatGivesThePixelsItCarries) {
  // Mono8 and the 16-bit containers.
  const uint8_t mono8[] = {0, 50, 100, 255};
  // A 2x2 Mono8 image reads its bytes row by row, so pixel (1,0) is byte 1 (50) and pixel (1,1) is
  // byte 3 (255).
  QImage m8 = ConvertImage(mono8, 4, 2, 2, pfnc::kMono8, nullptr);
  ASSERT_FALSE(m8.isNull());
  EXPECT_EQ(qGray(m8.pixel(1, 0)), 50);
  EXPECT_EQ(qGray(m8.pixel(1, 1)), 255);
  struct Wide {
    uint32_t pf;
    uint16_t value;
    int grey;
  } wide[] = {{pfnc::kMono10, 1023, 255}, {pfnc::kMono12, 0x800, 128}, {pfnc::kMono16, 0x4000, 64}};
  for (const Wide& w : wide) {
    // The 16-bit containers are given low byte first.
    const uint8_t px[2] = {static_cast<uint8_t>(w.value), static_cast<uint8_t>(w.value >> 8)};
    QImage img = ConvertImage(px, 2, 1, 1, w.pf, nullptr);
    ASSERT_FALSE(img.isNull()) << PixelFormatName(w.pf);
    EXPECT_EQ(qGray(img.pixel(0, 0)), w.grey) << PixelFormatName(w.pf);
  }
  // Mono12Packed: pixel 0's high byte first, pixel 1's last.
  const uint8_t packed[] = {0xAB, 0x21, 0xCD};
  // Three bytes carry two 12-bit pixels, with both low nibbles in the middle byte, so each grey is
  // its pixel's high byte.
  QImage p12 = ConvertImage(packed, 3, 2, 1, pfnc::kMono12Packed, nullptr);
  ASSERT_FALSE(p12.isNull());
  EXPECT_EQ(qGray(p12.pixel(0, 0)), 0xAB);
  EXPECT_EQ(qGray(p12.pixel(1, 0)), 0xCD);
  // Bayer cells: red, greens and blue land in the right channels for every order.
  struct Bayer {
    uint32_t pf;
    // Each order puts 200 where red sits, 20 where blue sits and 100 on both greens.
    uint8_t cell[4];  // row-major 2x2
  } bayer[] = {{pfnc::kBayerRG8, {200, 100, 100, 20}},
               {pfnc::kBayerGR8, {100, 200, 20, 100}},
               {pfnc::kBayerGB8, {100, 20, 200, 100}},
               {pfnc::kBayerBG8, {20, 100, 100, 200}}};
  for (const Bayer& b : bayer) {
    QImage img = ConvertImage(b.cell, 4, 2, 2, b.pf, nullptr);
    ASSERT_FALSE(img.isNull()) << PixelFormatName(b.pf);
    // The image is a single Bayer cell, so all four output pixels must carry that cell's full
    // colour (200, 100, 20).
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) {
        EXPECT_EQ(qRed(img.pixel(x, y)), 200) << PixelFormatName(b.pf);
        EXPECT_EQ(qGreen(img.pixel(x, y)), 100) << PixelFormatName(b.pf);
        EXPECT_EQ(qBlue(img.pixel(x, y)), 20) << PixelFormatName(b.pf);
      }
  }
  const uint8_t rgb[] = {1, 2, 3};
  QImage c = ConvertImage(rgb, 3, 1, 1, pfnc::kRGB8, nullptr);
  // The mask drops the alpha byte, so bytes 1, 2, 3 must read back as red, green and blue in that
  // order.
  EXPECT_EQ(c.pixel(0, 0) & 0xFFFFFF, 0x010203u);
}

TEST(ViewerConvert, BadSizesAndFormatsAreRefused) {
  std::vector<uint8_t> data(16);
  struct Case {
    uint32_t w, h, pf;
    size_t size;
    const char* why;
  } cases[] = {{4, 4, pfnc::kMono16, 16, "needed"},
               {0xFFFFFFFF, 0xFFFFFFFF, pfnc::kMono8, 16, "out of range"},
               {0, 4, pfnc::kMono8, 16, "out of range"},
               {2, 2, 0x12345678, 16, "cannot be shown"},
               {4, 4, pfnc::kRGB8, 16, "needed"}};
  for (const Case& c : cases) {
    std::string why;
    EXPECT_TRUE(ConvertImage(data.data(), c.size, c.w, c.h, c.pf, &why).isNull());
    // Each refusal must also name its reason in the text written through the last argument.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(ViewerProgram, ShowsTwentyLiveFramesAndSavesThem) {
  // Without a display the program needs the offscreen platform; a setting already present is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  vexa::tooltest::SimCamera cam(vexa::tooltest::SmallCamera(61));
  ASSERT_TRUE(cam.Started()) << cam.Error();
  vexa::tooltest::TempDir dir;
  const std::string snapshot = dir / "snapshot.png";
  // The screenshot goes outside the temporary directory, so it stays after the test.
  const std::string screenshot = std::string(VEXA_SCREENSHOT_DIR) + "/viewer.png";
  const auto r = vexa::tooltest::RunProgram(
      {VEXA_VIEWER_PATH, "-platform", "offscreen", "--interface", "Filter\\lo", "--device", cam.Mac(), "--frames", "20",
       "--timeout", "30000", "--snapshot", snapshot, "--screenshot", screenshot},
      dir, "viewer", std::chrono::seconds(90));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("20 frames shown"), std::string::npos) << r.out;
  QImage shot(QString::fromStdString(snapshot));
  ASSERT_FALSE(shot.isNull());
  // The snapshot must keep the simulated camera's frame size of 64x48.
  EXPECT_EQ(shot.width(), 64);
  EXPECT_EQ(shot.height(), 48);
  EXPECT_FALSE(QImage(QString::fromStdString(screenshot)).isNull());

  // No camera: a clear message and the not-found code.
  const auto none = vexa::tooltest::RunProgram(
      {VEXA_VIEWER_PATH, "-platform", "offscreen", "--interface", "Filter\\lo", "--device", "00:00:00:00:00:01"}, dir,
      "none", std::chrono::seconds(60));
  // Exit code 3 marks a device that was not found.
  EXPECT_EQ(none.code, 3) << none.err;
  EXPECT_NE(none.err.find("no camera found"), std::string::npos) << none.err;
}

}  // namespace
