// A data phase that moves fewer bytes than the command asked for fails the
// command on both roads, with one line that gives both counts; the replies
// of the device-lock family keep their own length check.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "roads.h"

namespace pelk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::uint32_t kEchoAddress = 0x8000;

struct ShortCase {
  const char *name;
  emu::CommandMatch match;  // the command whose data phase comes up short
  std::uint32_t asked;      // the length that command announces
  std::function<std::int32_t(std::int32_t id, Bytes &buffer)> run;
};

emu::CommandMatch Vendor(std::uint8_t group, std::uint8_t operation) {
  emu::CommandMatch match;
  match.opcode = OP_VENDOR_COMMAND;
  match.group = group;
  match.operation = operation;
  return match;
}
emu::CommandMatch Opcode(std::uint8_t opcode) {
  emu::CommandMatch match;
  match.opcode = opcode;
  return match;
}

const std::vector<ShortCase> &Cases() {
  static const std::vector<ShortCase> cases{
      {"MemoryRead", Opcode(OP_MEMORY_READ), 64,
       [](std::int32_t id, Bytes &b) { return PelkUSB_MemoryRead(id, 0x1000, 64, b.data()); }},
      {"MemoryWrite", Opcode(OP_MEMORY_WRITE), 64,
       [](std::int32_t id, Bytes &b) { return PelkUSB_MemoryWrite(id, 0x1000, 64, b.data()); }},
      {"GetDataFetch", Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_FETCH), 64,
       [](std::int32_t id, Bytes &b) { return PelkUSB_VenderCmd_GetData(id, 0x44, b.data(), 64); }},
      {"SetData", Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_SET), 64,
       [](std::int32_t id, Bytes &b) { return PelkUSB_VenderCmd_SetData(id, 0x44, b.data(), 64); }},
      {"CallResult", Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_CALL_RESULT), 64,
       [](std::int32_t id, Bytes &b) { return PelkUSB_Call(id, kEchoAddress, b.data(), 64); }},
      {"LookupResult", Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP_RESULT), 4,
       [](std::int32_t id, Bytes &) { return static_cast<std::int32_t>(PelkUSB_GetProcAddress(id, "echo")); }},
      {"Identify", Vendor(GROUP_SERVICE, SERVICE_IDENTIFY), 4,
       [](std::int32_t id, Bytes &) { return PelkUSB_ConnectIsAvailable(id); }},
  };
  return cases;
}

class ShortDataTest : public RoadTest, public ::testing::WithParamInterface<std::tuple<Road, std::size_t>> {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    emu::FirmwareConfig config;
    config.procedures = {{"echo", kEchoAddress, emu::EchoProcedure(), 0}};
    ConnectOn(std::get<0>(GetParam()), config);
  }
  const ShortCase &Case() const { return Cases()[std::get<1>(GetParam())]; }
  CPelkUSB &Slot() { return *SlotFor(Id()); }
};

TEST_P(ShortDataTest, FailsWithBothCountsAndTheDeviceStillAnswers) {
  emu::Fault fault;
  fault.match = Case().match;
  fault.kind = emu::FaultKind::ShortData;
  fault.bytes = 2;
  Fw().InjectFault(fault);

  Bytes buffer(64, kUntouched);
  EXPECT_EQ(Case().run(Id(), buffer), 0);
  const std::string line = "[MsdcPelkHost] xTransmitToDevice: Short data phase 2 of " +
                           std::to_string(Case().asked) + " bytes\r\n";
  int lines = 0;
  for (const std::string &trace : Traces()) lines += trace == line ? 1 : 0;
  EXPECT_EQ(lines, 1) << TraceText();
  // Where the short command is the call's last, the slot says so; inside
  // the service the close's own commands have answered since.
  if (Case().match.group != GROUP_VENDOR_DATA && Case().match.group != GROUP_REMOTE_PROC) {
    EXPECT_EQ(Slot().m_bAvailable, 0);
  }
  if (Case().match.opcode == OP_MEMORY_READ) {
    EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.end()), Bytes(62, kUntouched)) << "only 2 bytes arrived";
  }

  // Nothing was wrong with the device itself: the next whole command passes.
  Bytes again(64, kUntouched);
  EXPECT_NE(Case().run(Id(), again), 0) << TraceText();
  EXPECT_NE(Slot().m_bAvailable, 0);
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ShortDataTest,
                         ::testing::Combine(::testing::Values(Road::Drive, Road::Scanner),
                                            ::testing::Range<std::size_t>(0, 7)),
                         [](const auto &info) {
                           return std::string(RoadName(std::get<0>(info.param))) + "_" +
                                  Cases()[std::get<1>(info.param)].name;
                         });

class ShortServiceReplyTest : public RoadTest, public ::testing::WithParamInterface<Road> {};

// A lock-family reply that comes up short is judged by its length word, as
// before: "Size not match", and no short-data line.
TEST_P(ShortServiceReplyTest, KeepsItsOwnLengthCheck) {
  ConnectOn(GetParam());
  emu::Fault fault;
  fault.match = Vendor(GROUP_SERVICE, SERVICE_IS_LOCK);
  fault.kind = emu::FaultKind::ShortData;
  fault.bytes = 0;  // not even the length word arrives
  Fw().InjectFault(fault);
  EXPECT_EQ(g_DeviceSlots[GetParam() == Road::Drive ? 4 : SCANNER_SLOT].xServiceIsLock(), 0);
  EXPECT_NE(TraceText().find("[MsdcPelkHost] xServiceIsLock(): Size not match!\r\n"), std::string::npos)
      << TraceText();
  EXPECT_EQ(TraceText().find("Short data phase"), std::string::npos) << TraceText();
  EXPECT_NE(g_DeviceSlots[GetParam() == Road::Drive ? 4 : SCANNER_SLOT].m_bAvailable, 0);
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ShortServiceReplyTest, ::testing::Values(Road::Drive, Road::Scanner),
                         [](const ::testing::TestParamInfo<Road> &info) { return RoadName(info.param); });

}  // namespace
}  // namespace pelk::test
