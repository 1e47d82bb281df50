// vexa-tool's feature commands against a simulated camera: get, set, execute,
// features, acquire --set, and what bad names and values give.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace vexa::tooltest {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads the simulator's register directly, bypassing the tool, so checks see what the device
// really holds. A failed read fails the test and returns 0.
uint32_t Register(vexa::sim::Camera& cam, uint32_t address) {
  uint32_t v = 0;
  EXPECT_EQ(cam.ReadRegister(address, &v), 0);
  return v;
}

TEST(ToolFeatures, GetSetAndExecuteByName) {
  SimCamera cam(SmallCamera(71));
  ASSERT_TRUE(cam.Started()) << cam.Error();

  Result get = RunTool(cam.Args({"get", "Width", "Height", "PixelFormat"}));
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(Has(get.out, "Width = 64\n")) << get.out;
  EXPECT_TRUE(Has(get.out, "Height = 48\n")) << get.out;
  EXPECT_TRUE(Has(get.out, "PixelFormat = Mono8\n")) << get.out;

  Result set = RunTool(cam.Args({"set", "Width=32", "PixelFormat=Mono16"}));
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_TRUE(Has(set.out, "Width = 32\n")) << set.out;
  // Setting PixelFormat by its entry name Mono16 must leave 0x01100007 in the register.
  EXPECT_EQ(Register(cam.Cam(), vexa::sim::reg::kWidth), 32u);
  EXPECT_EQ(Register(cam.Cam(), vexa::sim::reg::kPixelFormat), 0x01100007u);

  Result json = RunTool(cam.Args({"--json", "get", "Width", "PixelFormat"}));
  ASSERT_EQ(json.code, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["features"]["Width"], 32);
  EXPECT_EQ(j["features"]["PixelFormat"], "Mono16");

  // AcquisitionStart must reach the device, seen as the simulator acquiring; the stop after it
  // keeps the camera from streaming for the rest of the test.
  Result start = RunTool(cam.Args({"execute", "AcquisitionStart"}));
  ASSERT_EQ(start.code, 0) << start.err;
  EXPECT_TRUE(Has(start.out, "AcquisitionStart done")) << start.out;
  EXPECT_TRUE(cam.Cam().Acquiring());
  Result stop = RunTool(cam.Args({"execute", "AcquisitionStop"}));
  ASSERT_EQ(stop.code, 0) << stop.err;

  // With a category name, only that category's features are listed, each with its access mode.
  Result tree = RunTool(cam.Args({"features", "ImageFormatControl"}));
  ASSERT_EQ(tree.code, 0) << tree.err;
  EXPECT_TRUE(Has(tree.out, "Width = 32  [RW]")) << tree.out;
  EXPECT_FALSE(Has(tree.out, "AcquisitionStart")) << "only the category asked for";
}

TEST(ToolFeatures, BadNamesAndValuesAreClearAndWriteNothing) {
  SimCamera cam(SmallCamera(72));
  ASSERT_TRUE(cam.Started()) << cam.Error();
  // Each case gives the arguments, the exit code expected and a fragment stderr must contain;
  // usage errors give 2, an unknown feature 3, rejected values 1.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"get", "NoSuchFeature"}, 3, "the camera has no feature NoSuchFeature"},
      {{"get"}, 2, "missing NAME"},
      {{"set", "Width"}, 2, "is not NAME=VALUE"},
      {{"set", "Width=33"}, 1, "not a multiple of its increment"},
      {{"set", "Width=999999"}, 1, "above its maximum"},
      {{"set", "Width=wide"}, 1, "is not an integer"},
      {{"set", "PixelFormat=Purple"}, 1, "has no entry 'Purple'"},
      {{"set", "PayloadSize=1"}, 1, "is not writable (access mode RO)"},
      {{"set", "AcquisitionStart=1"}, 2, "use 'execute AcquisitionStart'"},
      {{"execute", "Width"}, 2, "not a command"},
      {{"features", "Width"}, 2, "not a category"},
      {{"acquire", "--count", "1", "--set", "Width=33"}, 1, "not a multiple of its increment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Result r = RunTool(cam.Args(c.args));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
  }
  // Width is still SmallCamera's 64, so no rejected set, acquire --set included, wrote the
  // register.
  EXPECT_EQ(Register(cam.Cam(), vexa::sim::reg::kWidth), 64u);
}

TEST(ToolFeatures, AcquireSetsFeaturesBeforeTheStart) {
  SimCamera cam(SmallCamera(73));
  ASSERT_TRUE(cam.Started()) << cam.Error();
  // Both --set options must reach the registers before acquisition starts.
  Result r = RunTool(cam.Args({"--json", "acquire", "--count", "3", "--set", "Width=32", "--set", "Height=16"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Register(cam.Cam(), vexa::sim::reg::kWidth), 32u);
  EXPECT_EQ(Register(cam.Cam(), vexa::sim::reg::kHeight), 16u);
  // The JSON report must show width 32, so the frames were taken with the new setting.
  EXPECT_TRUE(Has(r.out, "\"width\":32")) << r.out;
}

}  // namespace
}  // namespace vexa::tooltest
