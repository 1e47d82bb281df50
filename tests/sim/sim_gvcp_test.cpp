// The simulator's control channel: discovery, register and memory commands with
// good and bad input, control privilege and heartbeat, injected faults.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "sim_client.h"
#include "vexa/common/bootstrap.h"
#include "vexa/sim/camera.h"

namespace vexa::sim::test {
namespace {

// Every test starts a camera at 127.0.77.1. OtherClient opens a second GvcpClient to the same
// camera, the other application the privilege tests check against client_.
class SimGvcp : public SimFixture {
 protected:
  void SetUp() override { StartCamera(TestConfig("127.0.77.1")); }
  std::unique_ptr<GvcpClient> OtherClient() {
    return std::make_unique<GvcpClient>(Ip(cam_->Config().address), cam_->Port());
  }
};

// The acknowledge echoes the request id 0x1234, and its payload parses as a discovery answer
// describing the camera.
TEST_F(SimGvcp, UnicastDiscoveryDescribesTheCamera) {
  uint8_t cmd[8];
  size_t n = BuildDiscoveryCmd(cmd, sizeof cmd, 0x1234);
  auto d = client_->Transact(cmd, n);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ip, Ip("127.0.77.1"));
  EXPECT_EQ(d->port, cam_->Port());
  GvcpAckView a;
  ASSERT_EQ(ParseGvcpAck(d->bytes.data(), d->bytes.size(), &a), ParseStatus::kOk);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.ack_id, 0x1234);
  DISCOVERY_ACK r;
  ASSERT_EQ(ParseDiscoveryAck(a, &r), ParseStatus::kOk);
  EXPECT_EQ(NetToHost16(r.spec_version_major), 1);
  EXPECT_EQ(r.current_ip, Ip("127.0.77.1"));
  EXPECT_EQ(r.current_subnet_mask, Ip("255.0.0.0"));
  EXPECT_EQ(FixedText(r.manufacturer_name, 32), "Vexa");
  EXPECT_EQ(FixedText(r.model_name, 32), "vexa-sim");
  EXPECT_EQ(FixedText(r.serial_number, 16), "SIM00001");
  // The MAC in the answer is the one the bootstrap registers give.
  uint32_t hi = 0, lo = 0;
  ASSERT_EQ(client_->ReadReg(GEV_REG_MAC_HIGH, &hi), 0);
  ASSERT_EQ(client_->ReadReg(GEV_REG_MAC_LOW, &lo), 0);
  // The high MAC register holds the first two bytes in its low 16 bits, and the low register holds
  // the last four. hi >> 8 therefore gives byte 0.
  _MAC_ADDR_TAG mac = DiscoveryAckMac(r);
  EXPECT_EQ(mac.addr[0], hi >> 8);
  EXPECT_EQ(mac.addr[1], hi & 0xFF);
  EXPECT_EQ(LoadBE32(mac.addr + 2), lo);
}

TEST(SimDiscovery, BroadcastReachesEveryCameraOnTheSharedPort) {
  // Three cameras on one port, as on 3956; the first picks a free port for all.
  std::vector<std::unique_ptr<Camera>> cams;
  // Port 0 lets the first camera pick a free port. Each later camera is configured with the port
  // the previous one reports, so all three share it.
  uint16_t port = 0;
  for (const char* a : {"127.0.77.11", "127.0.77.12", "127.0.77.13"}) {
    CameraConfig c = TestConfig(a);
    c.port = port;
    // Serials are built from each address so each answer can be matched to its camera.
    c.serial = std::string("B") + a;
    cams.push_back(std::make_unique<Camera>(c));
    std::string err;
    ASSERT_TRUE(cams.back()->Start(&err)) << err;
    port = cams.back()->Port();
  }
  UdpEndpoint host("127.0.0.1");
  uint8_t cmd[8];
  size_t n = BuildDiscoveryCmd(cmd, sizeof cmd, 77);
  host.Send(cmd, n, Ip("127.255.255.255"), port);
  std::map<uint32_t, std::string> answers;
  // Collects answers until 300 ms of silence.
  while (auto d = host.Recv(300)) {
    GvcpAckView a;
    DISCOVERY_ACK r;
    ASSERT_EQ(ParseGvcpAck(d->bytes.data(), d->bytes.size(), &a), ParseStatus::kOk);
    ASSERT_EQ(ParseDiscoveryAck(a, &r), ParseStatus::kOk);
    EXPECT_EQ(d->port, port);
    EXPECT_EQ(r.current_ip, d->ip);
    // emplace fails on a second answer from the same address, which would mean a duplicate answer.
    EXPECT_TRUE(answers.emplace(d->ip, std::string(FixedText(r.serial_number, 16))).second) << "answered twice";
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[Ip("127.0.77.12")], "B127.0.77.12");
  // Unicast discovery still reaches only the addressed camera.
  host.Send(cmd, n, Ip("127.0.77.13"), port);
  auto one = host.Recv(300);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ip, Ip("127.0.77.13"));
  // No other camera answers the unicast discovery.
  EXPECT_FALSE(host.Recv(100));
  // Other commands sent by broadcast are not answered.
  uint32_t reg = GEV_REG_VERSION;
  // A register read sent by broadcast must go unanswered, unlike discovery.
  n = BuildReadRegCmd(cmd, sizeof cmd, 78, &reg, 1);
  host.Send(cmd, n, Ip("127.255.255.255"), port);
  EXPECT_FALSE(host.Recv(150));
}

TEST_F(SimGvcp, ReadRegisterStatuses) {
  struct Case {
    uint32_t address;
    uint16_t status;
    uint32_t value;
  } cases[] = {
      {GEV_REG_VERSION, 0, 0x00010002},
      {GEV_REG_CURRENT_IP, 0, 0x7F004D01},
      {GEV_REG_NUM_STREAM_CHANNELS, 0, 1},
      {GEV_REG_HEARTBEAT_TIMEOUT, 0, 3000},
      {GEV_REG_SCPS0, 0, 1500},
      {reg::kPayloadSize, 0, 64 * 16},
      {reg::kSensorWidth, 0, 4096},
      {0x0A02, GEV_STATUS_BAD_ALIGNMENT, 0},
      {0x5000, GEV_STATUS_INVALID_ADDRESS, 0},
      {0xFFFFFFFC, GEV_STATUS_INVALID_ADDRESS, 0},
  };
  for (const auto& c : cases) {
    // Preset so a success that never writes v cannot match an expected value by chance.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(client_->ReadReg(c.address, &v), c.status) << std::hex << c.address;
    if (c.status == 0) {
      EXPECT_EQ(v, c.value) << std::hex << c.address;
    }
  }
}

TEST_F(SimGvcp, ReadRegCountsAndPartialFailure) {
  std::vector<uint32_t> values;
  // 135 registers at 4 bytes each fill a 540-byte command, which is accepted. 136 are refused
  // below.
  std::vector<uint32_t> many(135, GEV_REG_VERSION);
  ASSERT_EQ(client_->ReadRegs(many, &values), 0);
  EXPECT_EQ(values.size(), 135u);
  // Reading stops at the first bad register; the values before it are returned.
  ASSERT_EQ(client_->ReadRegs({GEV_REG_VERSION, 0x5000, GEV_REG_DEVICE_MODE}, &values), GEV_STATUS_INVALID_ADDRESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], 0x00010002u);

  // 136 addresses and a length that is not whole registers are refused.
  std::vector<uint8_t> cmd(8 + 136 * 4);
  // Hand-built read-register command, as the READREG_ACK answer below confirms. It has the key, a
  // nonzero flag byte and 136 address slots: 544 payload bytes.
  cmd[0] = 0x42, cmd[1] = 1, cmd[3] = 0x80;
  StoreBE16(cmd.data() + 4, 136 * 4);
  auto d = client_->Transact(cmd.data(), cmd.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(LoadBE16(d->bytes.data()), GEV_STATUS_INVALID_PARAMETER);
  // Length 6 is one and a half registers: the datagram is the 8-byte header plus 6 bytes, request
  // id 9.
  uint8_t odd[14] = {0x42, 1, 0, 0x80, 0, 6, 0, 9};
  d = client_->Transact(odd, sizeof odd);
  ASSERT_TRUE(d);
  EXPECT_EQ(LoadBE16(d->bytes.data()), GEV_STATUS_INVALID_PARAMETER);
  // A refused read is still answered under the read-register acknowledge code.
  EXPECT_EQ(LoadBE16(d->bytes.data() + 2), GVCP_READREG_ACK);
}

// index is the count of writes that succeeded, preset to 99 so every case shows it was written.
// One good write gives 1, a failure at the first gives 0, and a failure at the second of three
// gives 1.
TEST_F(SimGvcp, WriteRegisterStatusesAndIndex) {
  struct Case {
    const char* what;
    std::vector<uint32_t> addresses, values;
    uint16_t status;
    uint32_t index;
  } cases[] = {
      {"width", {reg::kWidth}, {128}, 0, 1},
      {"read-only version", {GEV_REG_VERSION}, {5}, GEV_STATUS_WRITE_PROTECT, 0},
      {"read-only string", {GEV_REG_MODEL_NAME}, {5}, GEV_STATUS_WRITE_PROTECT, 0},
      {"unmapped", {0x5000}, {5}, GEV_STATUS_INVALID_ADDRESS, 0},
      {"unaligned", {0x0A01}, {2}, GEV_STATUS_BAD_ALIGNMENT, 0},
      {"width not a multiple of 4", {reg::kWidth}, {130}, GEV_STATUS_INVALID_PARAMETER, 0},
      {"width beyond the sensor", {reg::kWidth}, {4100}, GEV_STATUS_INVALID_PARAMETER, 0},
      {"unknown pixel format", {reg::kPixelFormat}, {0x01100003}, GEV_STATUS_INVALID_PARAMETER, 0},
      {"second of three fails",
       {reg::kHeight, GEV_REG_VERSION, reg::kWidth},
       {20, 1, 256},
       GEV_STATUS_WRITE_PROTECT,
       1},
  };
  for (const auto& c : cases) {
    uint32_t index = 99;
    EXPECT_EQ(client_->WriteRegs(c.addresses, c.values, &index), c.status) << c.what;
    EXPECT_EQ(index, c.index) << c.what;
  }
  uint32_t v = 0;
  ASSERT_EQ(client_->ReadReg(reg::kWidth, &v), 0);
  EXPECT_EQ(v, 128u);  // the third write of the failed command was not made
  ASSERT_EQ(client_->ReadReg(reg::kHeight, &v), 0);
  EXPECT_EQ(v, 20u);  // the first was
  ASSERT_EQ(client_->ReadReg(reg::kPayloadSize, &v), 0);
  // The payload size follows the new image: 128 × 20 = 2560.
  EXPECT_EQ(v, 128u * 20u);

  // Heartbeat time-outs below the minimum are raised to it; packet sizes are rounded.
  ASSERT_EQ(client_->WriteReg(GEV_REG_HEARTBEAT_TIMEOUT, 10), 0);
  ASSERT_EQ(client_->ReadReg(GEV_REG_HEARTBEAT_TIMEOUT, &v), 0);
  // 10 ms is raised to the 50 ms minimum.
  EXPECT_EQ(v, 50u);
  ASSERT_EQ(client_->WriteReg(GEV_REG_SCPS0, 1499), 0);
  ASSERT_EQ(client_->ReadReg(GEV_REG_SCPS0, &v), 0);
  // 1499 = 4 × 374 + 3 is rounded down to 1496, a multiple of 4.
  EXPECT_EQ(v, 1496u);

  // 67 address-value pairs at 8 bytes each make 536 bytes, all accepted. The 68 pairs below make
  // 544 bytes and are refused.
  std::vector<uint32_t> a(67, reg::kTLParamsLocked), vals(67, 0);
  uint32_t index = 0;
  EXPECT_EQ(client_->WriteRegs(a, vals, &index), 0);
  EXPECT_EQ(index, 67u);
  std::vector<uint8_t> cmd(8 + 68 * 8);
  cmd[0] = 0x42, cmd[1] = 1, cmd[3] = 0x82;
  StoreBE16(cmd.data() + 4, 68 * 8);
  auto d = client_->Transact(cmd.data(), cmd.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(LoadBE16(d->bytes.data()), GEV_STATUS_INVALID_PARAMETER);
}

TEST_F(SimGvcp, ChannelRegistersKeepTheirFields) {
  // Message channel registers are stored for later use; ports keep their low 16 bits.
  ASSERT_EQ(client_->WriteRegs({GEV_REG_MCP, GEV_REG_MCDA, GEV_REG_MCTT, GEV_REG_MCRC, GEV_REG_SCP0, GEV_REG_SCPD0},
                               {0x0001FFFF, 0x7F000001, 250, 4, 0x8000304C, 100}),
            0);
  std::vector<uint32_t> v;
  ASSERT_EQ(client_->ReadRegs({GEV_REG_MCP, GEV_REG_MCDA, GEV_REG_MCTT, GEV_REG_MCRC, GEV_REG_SCP0, GEV_REG_SCPD0}, &v),
            0);
  // 0x0001FFFF keeps 0xFFFF, and SCP0's 0x8000304C keeps 0x304C = 12364, the top bit gone.
  EXPECT_EQ(v, (std::vector<uint32_t>{0xFFFF, 0x7F000001, 250, 4, 12364, 100}));
  // The do-not-fragment flag of SCPS is kept, the fire-test-packet bit is not.
  ASSERT_EQ(client_->WriteReg(GEV_REG_SCPS0, GEV_SCPS_DO_NOT_FRAGMENT | GEV_SCPS_FIRE_TEST_PACKET | 1000), 0);
  uint32_t scps = 0;
  ASSERT_EQ(client_->ReadReg(GEV_REG_SCPS0, &scps), 0);
  EXPECT_EQ(scps, GEV_SCPS_DO_NOT_FRAGMENT | 1000);
}

TEST_F(SimGvcp, TimestampLatchAndReset) {
  // Latching first makes the high and low reads one consistent 64-bit value.
  auto latched = [&] {
    std::vector<uint32_t> v;
    EXPECT_EQ(client_->WriteReg(GEV_REG_TIMESTAMP_CONTROL, GEV_TIMESTAMP_CONTROL_LATCH), 0);
    EXPECT_EQ(client_->ReadRegs({GEV_REG_TIMESTAMP_VALUE_HIGH, GEV_REG_TIMESTAMP_VALUE_LOW}, &v), 0);
    return (uint64_t{v[0]} << 32) | v[1];
  };
  std::vector<uint32_t> freq;
  ASSERT_EQ(client_->ReadRegs({GEV_REG_TIMESTAMP_TICK_FREQ_HIGH, GEV_REG_TIMESTAMP_TICK_FREQ_LOW}, &freq), 0);
  // A tick frequency of 10^9 per second makes ticks nanoseconds.
  EXPECT_EQ((uint64_t{freq[0]} << 32) | freq[1], 1000000000u);
  uint64_t t1 = latched();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t t2 = latched();
  EXPECT_GE(t2 - t1, 20000000u);  // ticks are nanoseconds
  // Reset and latch in one write latch a count taken right after the reset, so it must be below
  // t2.
  ASSERT_EQ(client_->WriteReg(GEV_REG_TIMESTAMP_CONTROL, GEV_TIMESTAMP_CONTROL_RESET | GEV_TIMESTAMP_CONTROL_LATCH), 0);
  std::vector<uint32_t> v;
  ASSERT_EQ(client_->ReadRegs({GEV_REG_TIMESTAMP_VALUE_HIGH, GEV_REG_TIMESTAMP_VALUE_LOW}, &v), 0);
  EXPECT_LT((uint64_t{v[0]} << 32) | v[1], t2);
}

TEST_F(SimGvcp, ReadMemoryStatuses) {
  std::vector<uint8_t> data;
  ASSERT_EQ(client_->ReadMem(GEV_REG_MODEL_NAME, 32, &data), 0);
  // Treated as a C string, so the 32 bytes must contain the zero after the name.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data())), "vexa-sim");
  EXPECT_EQ(LoadBE32(client_->last_ack_.payload), GEV_REG_MODEL_NAME);  // echoed address
  // Registers read as memory give their big-endian values.
  ASSERT_EQ(client_->ReadMem(GEV_REG_VERSION, 8, &data), 0);
  EXPECT_EQ(LoadBE32(data.data()), 0x00010002u);
  // 528 bytes is the largest read accepted; the 532-byte case below is refused.
  ASSERT_EQ(client_->ReadMem(GEV_REG_FIRST_URL, 528, &data), 0);
  EXPECT_EQ(data.size(), 528u);

  struct Case {
    const char* what;
    uint32_t address;
    size_t count;
    uint16_t status;
  } cases[] = {
      {"unaligned", 0x0202, 4, GEV_STATUS_BAD_ALIGNMENT},
      {"zero bytes", 0x0200, 0, GEV_STATUS_INVALID_PARAMETER},
      {"not whole words", 0x0200, 6, GEV_STATUS_INVALID_PARAMETER},
      {"532 bytes", 0x0200, 532, GEV_STATUS_INVALID_PARAMETER},
      {"unmapped", 0x7000, 4, GEV_STATUS_INVALID_ADDRESS},
      {"runs past the user name", GEV_REG_USER_DEFINED_NAME, 24, GEV_STATUS_INVALID_ADDRESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_->ReadMem(c.address, c.count, &data), c.status) << c.what;
    // A failure still answers with the read-memory acknowledge code, but with no payload.
    EXPECT_EQ(client_->last_ack_.answer, GVCP_READMEM_ACK) << c.what;
    EXPECT_EQ(client_->last_ack_.payload_len, 0u) << c.what;  // failures carry no data
  }
}

TEST_F(SimGvcp, WriteMemoryUserNameAndProtection) {
  // 8 bytes, zero-padded to whole words, so the name ends in a zero.
  std::vector<uint8_t> name = {'l', 'i', 'n', 'e', '-', '3', 0, 0};
  uint32_t index = 0;
  ASSERT_EQ(client_->WriteMem(GEV_REG_USER_DEFINED_NAME, name, &index), 0);
  // The returned index is the address just after the last byte written.
  EXPECT_EQ(index, GEV_REG_USER_DEFINED_NAME + 8);
  uint8_t cmd[8];
  auto d = client_->Transact(cmd, BuildDiscoveryCmd(cmd, sizeof cmd, 5));
  ASSERT_TRUE(d);
  // The discovery payload, after the 8-byte header, holds the user name at offset 232.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->bytes.data()) + 8 + 232), "line-3");

  // A write that runs from the user name into the serial number's neighbour stops there.
  std::vector<uint8_t> long_name(20, 'x');
  EXPECT_EQ(client_->WriteMem(GEV_REG_USER_DEFINED_NAME, long_name, &index), GEV_STATUS_INVALID_ADDRESS);
  // Of the 20 bytes, 16 were written before the write was stopped, so index shows where it
  // stopped.
  EXPECT_EQ(index, GEV_REG_USER_DEFINED_NAME + 16);
  EXPECT_EQ(client_->WriteMem(GEV_REG_SERIAL_NUMBER, name, &index), GEV_STATUS_WRITE_PROTECT);
  // Nothing was written, so the index stays at the serial number's address.
  EXPECT_EQ(index, GEV_REG_SERIAL_NUMBER);
  EXPECT_EQ(client_->WriteMem(GEV_REG_USER_DEFINED_NAME + 2, name, &index), GEV_STATUS_BAD_ALIGNMENT);
  EXPECT_EQ(client_->WriteMem(GEV_REG_USER_DEFINED_NAME, {1, 2, 3, 4, 5, 6}, &index), GEV_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client_->WriteMem(GEV_REG_USER_DEFINED_NAME, {}, &index), 0xFFFE);  // answered without an index
  EXPECT_EQ(client_->last_ack_.status, GEV_STATUS_INVALID_PARAMETER);
}

TEST_F(SimGvcp, MalformedAndUnknownCommands) {
  // Wrong key or a length field beyond the datagram: silently ignored.
  uint8_t bad_key[8] = {0x43, 1, 0, 0x80, 0, 0, 0, 1};
  EXPECT_FALSE(client_->Transact(bad_key, sizeof bad_key, 150));
  // The length field says 8, but only 4 bytes follow the 12-byte datagram's header.
  uint8_t long_len[12] = {0x42, 1, 0, 0x80, 0, 8, 0, 2, 0, 0, 0, 0};
  EXPECT_FALSE(client_->Transact(long_len, sizeof long_len, 150));
  // Unknown command: NOT_IMPLEMENTED under the matching acknowledge code.
  uint8_t unknown[8] = {0x42, 1, 0x12, 0x34, 0, 0, 0, 3};
  auto d = client_->Transact(unknown, sizeof unknown);
  ASSERT_TRUE(d);
  EXPECT_EQ(LoadBE16(d->bytes.data()), GEV_STATUS_NOT_IMPLEMENTED);
  // The acknowledge code is the command plus one: 0x1235. The request id 3 is echoed at offset 6.
  EXPECT_EQ(LoadBE16(d->bytes.data() + 2), 0x1235);
  EXPECT_EQ(LoadBE16(d->bytes.data() + 6), 3);
  // Without the acknowledge flag a write is made and not answered.
  uint32_t a = reg::kHeight, v = 32;
  uint8_t cmd[32];
  // Flags 0x00 leave the acknowledge unrequested, so no answer comes within 150 ms, yet the read
  // below shows the write happened.
  size_t n = BuildWriteRegCmd(cmd, sizeof cmd, 4, &a, &v, 1, 0x00);
  EXPECT_FALSE(client_->Transact(cmd, n, 150));
  uint32_t h = 0;
  ASSERT_EQ(client_->ReadReg(reg::kHeight, &h), 0);
  EXPECT_EQ(h, 32u);
  // At least the bad key, the bad length and the unknown command, the three cases this test has
  // just sent.
  EXPECT_GE(cam_->Counters().bad_commands, 3u);
}

TEST_F(SimGvcp, ControlAccessAllowsOthersToReadOnly) {
  auto other = OtherClient();
  ASSERT_EQ(client_->WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
  uint32_t v = 0;
  ASSERT_EQ(other->ReadReg(GEV_REG_CCP, &v), 0);
  EXPECT_EQ(v, GEV_CCP_CONTROL_ACCESS);
  EXPECT_EQ(other->WriteReg(reg::kWidth, 128), GEV_STATUS_ACCESS_DENIED);
  EXPECT_EQ(other->WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), GEV_STATUS_ACCESS_DENIED);
  EXPECT_EQ(other->WriteReg(GEV_REG_CCP, 0), GEV_STATUS_ACCESS_DENIED);  // cannot release someone else's
  EXPECT_EQ(other->WriteMem(GEV_REG_USER_DEFINED_NAME, {1, 2, 3, 4}), GEV_STATUS_ACCESS_DENIED);
  EXPECT_EQ(client_->WriteReg(reg::kWidth, 128), 0);
  // Release; then the other application may take control.
  ASSERT_EQ(client_->WriteReg(GEV_REG_CCP, 0), 0);
  EXPECT_EQ(other->WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
  // client_ gave up control, so its writes are now refused.
  EXPECT_EQ(client_->WriteReg(reg::kWidth, 64), GEV_STATUS_ACCESS_DENIED);
  // Four refusals for other and one for client_ give 5.
  EXPECT_GE(cam_->Counters().access_denied, 5u);
}

TEST_F(SimGvcp, ExclusiveAccessRefusesOthersEverythingButDiscovery) {
  auto other = OtherClient();
  ASSERT_EQ(client_->WriteReg(GEV_REG_CCP, GEV_CCP_EXCLUSIVE_ACCESS), 0);
  uint32_t v;
  std::vector<uint8_t> data;
  EXPECT_EQ(other->ReadReg(GEV_REG_VERSION, &v), GEV_STATUS_ACCESS_DENIED);
  EXPECT_EQ(other->ReadMem(GEV_REG_FIRST_URL, 64, &data), GEV_STATUS_ACCESS_DENIED);
  uint8_t cmd[8];
  auto d = other->Transact(cmd, BuildDiscoveryCmd(cmd, sizeof cmd, 9));
  ASSERT_TRUE(d);
  // Discovery still gets status 0 under exclusive access.
  EXPECT_EQ(LoadBE16(d->bytes.data()), 0);
  EXPECT_EQ(client_->ReadReg(GEV_REG_VERSION, &v), 0);
}

TEST_F(SimGvcp, StrictPrivilegeRefusesWritesWithoutControl) {
  CameraConfig c = TestConfig("127.0.77.2");
  c.strict_privilege = true;
  // A second camera at another address replaces the fixture's camera. With strict privilege a
  // write needs control even when nobody holds it.
  StartCamera(c);
  EXPECT_EQ(client_->WriteReg(reg::kWidth, 128), GEV_STATUS_ACCESS_DENIED);
  ASSERT_EQ(client_->WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
  EXPECT_EQ(client_->WriteReg(reg::kWidth, 128), 0);
}

TEST_F(SimGvcp, HeartbeatKeepsAndExpiryDropsControl) {
  ASSERT_EQ(client_->WriteReg(GEV_REG_HEARTBEAT_TIMEOUT, 150), 0);
  ASSERT_EQ(client_->WriteRegs({GEV_REG_CCP, GEV_REG_SCP0, GEV_REG_SCDA0}, {GEV_CCP_CONTROL_ACCESS, 5000, 0x7F000001}),
            0);
  // Reading the privilege register more often than the time-out keeps control.
  uint32_t v = 0;
  // Ten reads 50 ms apart span 500 ms, over three times the 150 ms time-out, with no read gap
  // exceeding it.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(client_->ReadReg(GEV_REG_CCP, &v), 0);
    ASSERT_EQ(v, GEV_CCP_CONTROL_ACCESS) << "lost control after " << i;
  }
  // Silence: the privilege goes, and with it the stream channel it had opened.
  auto other = OtherClient();
  bool expired = false;
  // Polls for up to 1 s. Reads by the other client do not keep client_'s privilege alive.
  for (int i = 0; i < 100 && !expired; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(other->ReadReg(GEV_REG_CCP, &v), 0);
    expired = v == 0;
  }
  ASSERT_TRUE(expired);
  EXPECT_EQ(cam_->Counters().heartbeat_expiries, 1u);
  ASSERT_EQ(other->ReadReg(GEV_REG_SCP0, &v), 0);
  // Expiry closed the stream channel, so SCP0 is 0.
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(other->WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
  EXPECT_EQ(client_->WriteReg(reg::kWidth, 128), GEV_STATUS_ACCESS_DENIED);
}

TEST_F(SimGvcp, HeartbeatDisableAndDropControl) {
  ASSERT_EQ(client_->WriteRegs({GEV_REG_HEARTBEAT_TIMEOUT, GEV_REG_GVCP_CONFIGURATION, GEV_REG_CCP},
                               {60, GEV_GVCP_CONFIG_HEARTBEAT_DISABLE, GEV_CCP_CONTROL_ACCESS}),
            0);
  // 200 ms is more than three 60 ms time-outs, so control survives only because the heartbeat is
  // disabled.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint32_t v = 0;
  auto other = OtherClient();
  ASSERT_EQ(other->ReadReg(GEV_REG_CCP, &v), 0);
  EXPECT_EQ(v, GEV_CCP_CONTROL_ACCESS);
  // The test knob drops it at once, heartbeat disabled or not.
  cam_->DropControl();
  ASSERT_EQ(other->ReadReg(GEV_REG_CCP, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(other->WriteReg(GEV_REG_CCP, GEV_CCP_CONTROL_ACCESS), 0);
}

// ---- Faults of the control channel ----

uint16_t AckId(const Datagram& d) { return LoadBE16(d.bytes.data() + 6); }

TEST_F(SimGvcp, FaultDropsAnswersForACount) {
  GvcpFault f;
  f.drop = true;
  f.count = 2;
  cam_->SetGvcpFault(f);
  // Each dropped answer costs only 150 ms. 0xFFFF is what the client returns when no answer came.
  client_->set_timeout(150);
  uint32_t v;
  EXPECT_EQ(client_->ReadReg(GEV_REG_VERSION, &v), 0xFFFF);
  EXPECT_EQ(client_->ReadReg(GEV_REG_VERSION, &v), 0xFFFF);
  EXPECT_EQ(client_->ReadReg(GEV_REG_VERSION, &v), 0);
  EXPECT_EQ(cam_->Counters().acks_dropped, 2u);
  // The dropped commands were still carried out.
  f.count = -1;
  f.command = GVCP_WRITEREG_CMD;
  cam_->SetGvcpFault(f);
  EXPECT_EQ(client_->WriteReg(reg::kHeight, 40), 0xFFFF);
  // The fault is limited to WRITEREG, so the read is answered, and it shows the unanswered write
  // still took effect.
  EXPECT_EQ(client_->ReadReg(reg::kHeight, &v), 0);  // other commands unaffected
  EXPECT_EQ(v, 40u);
  cam_->ClearGvcpFault();
  EXPECT_EQ(client_->WriteReg(reg::kHeight, 41), 0);
}

// Each fault has count 1 and changes one field of a register-read answer. Unset fields are left at
// their defaults, so the expectations use them directly. A negative answer_code or status leaves
// the normal value. A normal answer is 12 bytes: 8 of header and the 4-byte value.
TEST_F(SimGvcp, FaultsBendTheAcknowledge) {
  uint32_t addr = GEV_REG_VERSION;
  struct Case {
    const char* what;
    GvcpFault fault;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto set) {
    GvcpFault f;
    f.count = 1;
    set(f);
    cases.push_back({what, f});
  };
  add("wrong ack id", [](GvcpFault& f) { f.ack_id_delta = 5; });
  add("wrong answer code", [](GvcpFault& f) { f.answer_code = GVCP_PENDING_ACK; });
  add("status", [](GvcpFault& f) { f.status = GEV_STATUS_BUSY; });
  add("truncated", [](GvcpFault& f) { f.truncate_to = 10; });
  add("oversized", [](GvcpFault& f) { f.extra_bytes = 600; });
  add("length field", [](GvcpFault& f) { f.length_delta = 4; });
  add("other port", [](GvcpFault& f) { f.from_other_port = true; });
  add("other address", [](GvcpFault& f) { f.from_other_address = true; });
  for (const auto& c : cases) {
    cam_->SetGvcpFault(c.fault);
    uint8_t cmd[16];
    uint16_t id = client_->NextId();
    size_t n = BuildReadRegCmd(cmd, sizeof cmd, id, &addr, 1);
    auto d = client_->Transact(cmd, n);
    ASSERT_TRUE(d) << c.what;
    const auto& f = c.fault;
    // A truncated answer is checked only for its size, since the fields past byte 10 are missing.
    if (f.truncate_to) {
      EXPECT_EQ(d->bytes.size(), 10u) << c.what;
      continue;
    }
    EXPECT_EQ(d->bytes.size(), 12u + f.extra_bytes) << c.what;
    EXPECT_EQ(AckId(*d), static_cast<uint16_t>(id + f.ack_id_delta)) << c.what;
    EXPECT_EQ(LoadBE16(d->bytes.data() + 2), f.answer_code >= 0 ? f.answer_code : GVCP_READREG_ACK) << c.what;
    EXPECT_EQ(LoadBE16(d->bytes.data()), f.status >= 0 ? f.status : 0) << c.what;
    // The length field is normally 4, one register value.
    EXPECT_EQ(LoadBE16(d->bytes.data() + 4), 4 + f.length_delta) << c.what;
    EXPECT_EQ(d->port != cam_->Port(), f.from_other_port) << c.what;
    EXPECT_EQ(d->ip != Ip("127.0.77.1"), f.from_other_address) << c.what;
    // Count 1: the next answer is normal again.
    uint32_t v = 0;
    // Count 1 means only one answer is bent, so this read succeeds.
    EXPECT_EQ(client_->ReadReg(addr, &v), 0) << c.what;
  }
}

TEST_F(SimGvcp, FaultStaleAckComesFirstAndLateAnswer) {
  GvcpFault f;
  f.stale_ack_first = true;
  f.count = 1;
  cam_->SetGvcpFault(f);
  uint32_t addr = GEV_REG_VERSION;
  uint8_t cmd[16];
  uint16_t id = client_->NextId();
  auto d = client_->Transact(cmd, BuildReadRegCmd(cmd, sizeof cmd, id, &addr, 1));
  ASSERT_TRUE(d);
  // The stale acknowledge carries the previous id, one less than the request's, and comes before
  // the real answer.
  EXPECT_EQ(AckId(*d), static_cast<uint16_t>(id - 1));
  auto real = client_->Recv(300);
  ASSERT_TRUE(real);
  EXPECT_EQ(AckId(*real), id);
  // The real answer follows with the version value at offset 8.
  EXPECT_EQ(LoadBE32(real->bytes.data() + 8), 0x00010002u);

  // A slow answer arrives after the client gave up; the retry gets a second one.
  f = GvcpFault{};
  f.delay_ms = 250;
  f.count = 1;
  cam_->SetGvcpFault(f);
  id = client_->NextId();
  size_t n = BuildReadRegCmd(cmd, sizeof cmd, id, &addr, 1);
  // The 250 ms delay outlasts the client's 100 ms wait, so this transaction sees nothing.
  EXPECT_FALSE(client_->Transact(cmd, n, 100));
  // The retry is sent raw with the same id and bytes as the first command.
  client_->Send(cmd, n, Ip("127.0.77.1"), cam_->Port());
  auto late = client_->Recv(500);
  auto retry = client_->Recv(500);
  ASSERT_TRUE(late && retry);
  // Both answers carry the same id, so the host cannot tell the late one from the retry's by id.
  EXPECT_EQ(AckId(*late), id);
  EXPECT_EQ(AckId(*retry), id);
}

}  // namespace
}  // namespace vexa::sim::test
