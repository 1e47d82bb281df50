// The vexa-sim program as a script drives it: --json announces each camera (its
// bound port included) and its counters at the end, one JSON record per line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tool_fixture.h"
#include "vexa/common/bootstrap.h"
#include "vexa/common/gvcp.h"

namespace {

using namespace vexa::tooltest;
using namespace vexa::common;

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    if (!j.is_discarded()) records.push_back(std::move(j));
  }
  return records;
}

// One READREG of the version register at ip:port; the status, or -1 without an answer.
int ReadVersion(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  uint8_t cmd[GVCP_MAX_PACKET];
  const uint32_t address = GEV_REG_VERSION;
  size_t n = BuildReadRegCmd(cmd, sizeof cmd, 1, &address, 1);
  int status = -1;
  for (int attempt = 0; attempt < 5 && status < 0; ++attempt) {
    ::sendto(fd, cmd, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) continue;
    uint8_t ack[GVCP_MAX_PACKET];
    ssize_t got = ::recv(fd, ack, sizeof ack, 0);
    GvcpAckView v;
    if (got > 0 && ParseGvcpAck(ack, static_cast<size_t>(got), &v) == ParseStatus::kOk) status = v.status;
  }
  ::close(fd);
  return status;
}

TEST(SimProgram, JsonAnnouncesEachCameraAndItsCounters) {
  TempDir dir;
  const std::string address = vexa::test::LoopbackAddress(51);
  Child sim({VEXA_SIM_PATH, "--address", address, "--port", "0", "--count", "2", "--width", "80", "--json"}, dir,
            "sim");
  ASSERT_TRUE(sim.Started());
  ASSERT_TRUE(sim.WaitForOutput("\"started\"", std::chrono::seconds(10))) << sim.Out() << sim.Err();
  // Both cameras are announced before the program waits.
  ASSERT_TRUE(sim.WaitForOutput(std::string("SIM00001-2"), std::chrono::seconds(10))) << sim.Out();
  auto started = JsonLines(sim.Out());
  ASSERT_EQ(started.size(), 2u);
  for (const auto& j : started) {
    EXPECT_EQ(j.value("event", ""), "started");
    EXPECT_EQ(j.value("width", 0), 80);
    EXPECT_EQ(j.value("pixel_format", ""), "Mono8");
    EXPECT_EQ(j.value("mac", "").size(), 17u);
    // The port is the one the camera bound (asked for 0): it answers there.
    const int port = j.value("port", 0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(ReadVersion(j.value("address", ""), static_cast<uint16_t>(port)), 0) << j.dump();
  }
  EXPECT_EQ(started[0].value("address", ""), address);

  ::kill(sim.Pid(), SIGTERM);
  ASSERT_TRUE(sim.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(sim.Code(), 0);
  auto all = JsonLines(sim.Out());
  ASSERT_EQ(all.size(), 4u) << sim.Out();
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(all[i].value("event", ""), "stopped");
    EXPECT_GE(all[i].value("commands", 0), 1) << "the READREG above is counted";
    EXPECT_EQ(all[i].value("frames", -1), 0);
  }
}

}  // namespace
