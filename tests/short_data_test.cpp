// A data phase that moves fewer bytes than the command asked for fails the
// command on both roads, with one line that gives both counts; the replies
// of the device-lock family keep their own length check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "core_access.h"
#include "forwarding_devices.h"
#include "platform/pass_through_record.h"
#include "roads.h"
#include "transport/wire_log.h"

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
    EXPECT_EQ(Fields(Slot()).m_bAvailable, 0);
  }
  if (Case().match.opcode == OP_MEMORY_READ) {
    EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.end()), Bytes(62, kUntouched)) << "only 2 bytes arrived";
  }

  // Nothing was wrong with the device itself: the next whole command passes.
  Bytes again(64, kUntouched);
  EXPECT_NE(Case().run(Id(), again), 0) << TraceText();
  EXPECT_NE(Fields(Slot()).m_bAvailable, 0);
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
  EXPECT_EQ(Slots()[GetParam() == Road::Drive ? 4 : SCANNER_SLOT].xServiceIsLock(), 0);
  EXPECT_NE(TraceText().find("[MsdcPelkHost] xServiceIsLock(): Size not match!\r\n"), std::string::npos)
      << TraceText();
  EXPECT_EQ(TraceText().find("Short data phase"), std::string::npos) << TraceText();
  EXPECT_NE(Fields(Slots()[GetParam() == Road::Drive ? 4 : SCANNER_SLOT]).m_bAvailable, 0);
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ShortServiceReplyTest, ::testing::Values(Road::Drive, Road::Scanner),
                         [](const ::testing::TestParamInfo<Road> &info) { return RoadName(info.param); });

// The simulated devices, with every status wrapper's residue replaced (as
// devices that report a wrong one on a whole transfer do) and every
// pass-through identify reporting fewer bytes moved than its answer holds.
class MisreportingDevices final : public ForwardingDevices {
 public:
  using ForwardingDevices::ForwardingDevices;
  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length, std::uint32_t *transferred) override {
    const std::int32_t result = inner_.ReadPipe(device, data, length, transferred);
    auto *bytes = static_cast<std::uint8_t *>(data);
    if (result == 1 && residue >= 0 && *transferred == 13 && bytes[0] == 'U' && bytes[3] == 'S') {
      for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(residue >> (8 * i));
    }
    return result;
  }
  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override {
    const bool identify = record->sptd.Cdb[0] == OP_VENDOR_COMMAND && record->sptd.Cdb[10] == GROUP_SERVICE &&
                          record->sptd.Cdb[11] == SERVICE_IDENTIFY;
    const std::int32_t result = inner_.PassThroughDirect(device, record);
    if (identify && identifyMoved >= 0) record->sptd.DataTransferLength = static_cast<std::uint32_t>(identifyMoved);
    return result;
  }
  std::int64_t residue = -1;        // the residue every CSW reports; -1: as the device sent it
  std::int64_t identifyMoved = -1;  // the count an identify reports; -1: as moved
};

struct ResidueCase {
  const char *name;
  bool dataIn;
  std::uint32_t shortBy;  // bytes the device's data phase leaves out (a short_data fault)
  std::uint32_t residue;  // what its CSW reports
  std::int32_t result;
  std::vector<std::string> lines;  // each once in the trace
};

class WrongResidueTest : public RoadTest, public ::testing::WithParamInterface<ResidueCase> {};

// On data-in the bytes received decide, whatever the residue says (a residue
// that contradicts them is traced once); on data-out the residue is the only
// word on what the device took.
TEST_P(WrongResidueTest, DataInGoesByTheBytesReceivedDataOutByTheResidue) {
  const ResidueCase &c = GetParam();
  ConnectOn(Road::Scanner);
  MisreportingDevices devices(Devices());
  devices.residue = c.residue;
  platform::Install(&devices, &System());
  if (c.shortBy > 0) {
    emu::Fault fault = emu::Fault::Next(emu::FaultKind::ShortData);
    fault.bytes = 64 - c.shortBy;
    Fw().InjectFault(fault);
  }
  Bytes buffer(64, kUntouched);
  const std::int32_t result = c.dataIn ? PelkUSB_MemoryRead(Id(), 0x1000, 64, buffer.data())
                                       : PelkUSB_MemoryWrite(Id(), 0x1000, 64, buffer.data());
  platform::Install(&Devices(), &System());
  EXPECT_EQ(result, c.result) << TraceText();
  const std::vector<std::string> traces = Traces();
  for (const std::string &line : c.lines)
    EXPECT_EQ(std::count(traces.begin(), traces.end(), line), 1) << line << TraceText();
  if (c.lines.empty()) {
    EXPECT_EQ(TraceText().find("residue"), std::string::npos) << TraceText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, WrongResidueTest,
    ::testing::ValuesIn(std::vector<ResidueCase>{
        {"WholeReadWithAResidue", true, 0, 7, 1, {"USB2.0 HOST doBOT: residue 7 where 64 of 64 bytes came, ignored\n"}},
        {"ShortReadWithResidueZero", true, 8, 0, 0,
         {"USB2.0 HOST doBOT: residue 0 where 56 of 64 bytes came, ignored\n",
          "[MsdcPelkHost] xTransmitToDevice: Short data phase 56 of 64 bytes\r\n"}},
        {"ShortReadWithItsResidue", true, 8, 8, 0, {"[MsdcPelkHost] xTransmitToDevice: Short data phase 56 of 64 bytes\r\n"}},
        {"WholeWriteWithAResidue", false, 0, 7, 0, {"[MsdcPelkHost] xTransmitToDevice: Short data phase 57 of 64 bytes\r\n"}},
        {"WholeWriteWithResidueZero", false, 0, 0, 1, {}},
    }),
    [](const ::testing::TestParamInfo<ResidueCase> &info) { return std::string(info.param.name); });

// The wire-log line of a command whose data phase came up short says so,
// with the count moved, on both roads.
TEST_P(ShortServiceReplyTest, TheWireLogLineOfAShortDataPhaseSaysSo) {
  const std::string path = ::testing::TempDir() + "short_wire_" + RoadName(GetParam()) + ".log";
  std::remove(path.c_str());
  ConnectOn(GetParam());
  emu::Fault fault = emu::Fault::Next(emu::FaultKind::ShortData);
  fault.bytes = 6;
  Fw().InjectFault(fault);
  SetWireLogPath(path.c_str());
  Bytes buffer(16, kUntouched);
  EXPECT_EQ(PelkUSB_MemoryRead(Id(), 0x1000, 16, buffer.data()), 0);
  EXPECT_EQ(PelkUSB_MemoryRead(Id(), 0x1000, 16, buffer.data()), 1);
  SetWireLogPath(nullptr);
  std::FILE *file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const std::string device = GetParam() == Road::Drive ? "E pt " : "USBSCAN0 bot ";
  const std::string tail1 = GetParam() == Road::Drive ? "" : " tag=1", tail2 = GetParam() == Road::Drive ? "" : " tag=2";
  EXPECT_EQ(std::string(text, n), device + "C3070000100000000010000000000000 in 16 short moved=6" + tail1 + "\n" + device +
                                       "C3070000100000000010000000000000 in 16 ok" + tail2 + "\n");
  std::remove(path.c_str());
}

// A drive whose identify reports fewer bytes moved than it asked for is
// judged alike by the enumeration and by the connect: not one of the
// maker's devices, though "PELK" stands in the buffer.
TEST_F(RoadTest, AShortIdentifyAnswerIsRefusedByTheEnumerationAndTheConnectAlike) {
  Devices().AddDrive('E');
  MisreportingDevices devices(Devices());
  platform::Install(&devices, &System());
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 5) << "the whole answer";
  devices.identifyMoved = 2;
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 0) << TraceText();
  EXPECT_EQ(PelkUSB_ConnectToDevice(5), 0);
  devices.identifyMoved = -1;
  EXPECT_EQ(PelkUSB_ConnectToDevice(5), 1);
  platform::Install(&Devices(), &System());
}

}  // namespace
}  // namespace pelk::test
