// The NIC engine's stream record and the filter engine's: every field crosses
// unchanged both ways, and the multicast destination (no NIC field) is dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "vexa/common/zephra_records.h"

namespace {

TEST(StreamConfig, EveryFieldCrossesBetweenTheTwoRecords) {
  TARVO_STREAM_CONFIG t{};
  t.CameraAddress = 0x0A0B0C0D;
  t.HostPort = 0x1234;
  t.FrameSize = 1514;
  t.Destination = 0xEF010203;
  for (size_t i = 0; i < sizeof t.ResendFrame; ++i) t.ResendFrame[i] = static_cast<uint8_t>(i + 1);
  t.ImageTime = 300;
  t.ResendTime = 150;
  t.ResendEnabled = 1;

  const ZP_STREAM_CONFIG z = vexa::common::ToZpStreamConfig(t);
  EXPECT_EQ(+z.CameraAddress, 0x0A0B0C0Du);
  EXPECT_EQ(+z.HostPort, 0x1234u);
  EXPECT_EQ(+z.FrameSize, 1514u);
  EXPECT_EQ(std::memcmp(z.ResendFrame, t.ResendFrame, sizeof z.ResendFrame), 0);
  EXPECT_EQ(+z.ImageTime, 300u);
  EXPECT_EQ(+z.ResendTime, 150u);
  EXPECT_EQ(+z.ResendEnabled, 1u);
  const ZP_STREAM_CONFIG zeroed{};
  EXPECT_EQ(std::memcmp(z.Reserved0, zeroed.Reserved0, sizeof z.Reserved0), 0);
  EXPECT_EQ(+z.Reserved1, 0u);

  TARVO_STREAM_CONFIG back = vexa::common::ToTarvoStreamConfig(z);
  EXPECT_EQ(+back.Destination, 0u) << "the NIC record carries no destination";
  back.Destination = t.Destination;
  EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0) << "every other field returns as it was";
}

}  // namespace
