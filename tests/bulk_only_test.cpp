// The bulk-only road of the scanner slot: the wrappers on the wire, the tag
// counter, the status and REQUEST SENSE handling, and the exact trace of
// every step that can fail.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "connect/supported_scanners.h"
#include "core_access.h"
#include "fixture.h"
#include "forwarding_devices.h"
#include "transport/bulk_only.h"

namespace pelk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = sim::PlatformCall::Kind;

Bytes ToBytes(const std::array<std::uint8_t, 31> &cbw) { return Bytes(cbw.begin(), cbw.end()); }

std::string InquiryFailed(int bytes, const char *key) {
  return "[MsdcPelkHost] xTransmitToDevice: INQUIRY failed " + std::to_string(bytes) + " bytes Key " +
         key + "\r\n";
}

// The lines that every command on this road starts with, up to the CBW dump.
std::vector<std::string> Preamble(const char *tag, const char *length) {
  return {"[MsdcPelkHost] xTransmitToDevice: In Image Class Side\r\n",
          std::string("[BOTSetup]tag=") + tag + "\n", std::string("[BOTSetup]dataLength=") + length + "\n",
          "[send_out_token] status:"};
}

// The pipe traffic as (kind, length) pairs.
struct PipeCall {
  Kind kind;
  std::uint32_t length;
  bool operator==(const PipeCall &other) const { return kind == other.kind && length == other.length; }
};
std::ostream &operator<<(std::ostream &out, const PipeCall &call) {
  return out << (call.kind == Kind::WritePipe ? "write " : "read ") << call.length;
}

class BulkOnlyTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    scanner_ = &AddSupportedScanner(0);
    ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_ID_BASE), 1);
    sim_.ClearCalls();
    System().ClearTraces();
  }

  CPelkUSB &Slot() { return Slots()[SCANNER_SLOT]; }

  // The identify command: 4 bytes from the device.
  std::int32_t SendIdentify() {
    word_.fill(0);
    const CMD_PACKET tPacket{OP_VENDOR_COMMAND, DIRECTION_IN, word_.data(), 4, 0,
                             {{GROUP_SERVICE, SERVICE_IDENTIFY, 0, 0, 0, 0}}, 0};
    return Slot().xTransmitToDevice(&tPacket);
  }
  // A memory command on buffer with any length and direction.
  std::int32_t SendMemory(std::uint8_t direction, std::uint32_t address, std::uint8_t *buffer,
                          std::uint32_t length) {
    const CMD_PACKET tPacket{direction == DIRECTION_IN ? OP_MEMORY_READ : OP_MEMORY_WRITE, direction, buffer,
                             length, address, {{0, 0, 0, 0, 0, 0}}, 0};
    return Slot().xTransmitToDevice(&tPacket);
  }

  std::vector<PipeCall> PipeCalls() {
    std::vector<PipeCall> pipes;
    for (const auto &call : sim_.Calls())
      if (call.kind == Kind::WritePipe || call.kind == Kind::ReadPipe) pipes.push_back({call.kind, call.length});
    return pipes;
  }

  emu::BulkOnlyDevice *scanner_ = nullptr;
  std::array<std::uint8_t, 4> word_{};
};

const Bytes kFirstIdentifyCbw = {0x55, 0x53, 0x42, 0x43, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                 0x00, 0x80, 0x00, 0x10, 0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x04, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00};

TEST_F(BulkOnlyTest, FirstCommandAfterLoadIsTracedAndFramedExactly) {
  ASSERT_EQ(CBWTag(), 0u) << "connecting a scanner sends no command";
  EXPECT_EQ(PelkUSB_ConnectIsAvailable(SCANNER_ID_BASE), 1);

  ASSERT_EQ(scanner_->CbwLog().size(), 1u);
  EXPECT_EQ(ToBytes(scanner_->CbwLog()[0]), kFirstIdentifyCbw);
  const std::vector<std::string> expected = {
      "[MsdcPelkHost] xTransmitToDevice: In Image Class Side\r\n",
      "[BOTSetup]tag=01 00 00 00\n",
      "[BOTSetup]dataLength=04 00 00 00\n",
      "[send_out_token] status:",
      " 55  53  42  43  01  00  00  00 ",
      " 04  00  00  00  80  00  10  C5 ",
      " 07  00  00  00  00  00  00  00 ",
      " 04  FF  02  00  00  00  00 ",
      "In send_in_token\n",
      "In send_in_token\n",
  };
  EXPECT_EQ(Traces(), expected);
  const std::vector<PipeCall> pipes = {{Kind::WritePipe, 31}, {Kind::ReadPipe, 4}, {Kind::ReadPipe, 13}};
  EXPECT_EQ(PipeCalls(), pipes);
  EXPECT_EQ(g_CSW[12], 0);
  EXPECT_EQ(Fields(Slot()).m_bAvailable, 1);
}

TEST_F(BulkOnlyTest, DataOutCommandReadsOnlyTheCsw) {
  std::array<std::uint8_t, 4> data{{1, 2, 3, 4}};
  EXPECT_EQ(SendMemory(DIRECTION_OUT, 0x100, data.data(), 4), 1);
  const std::vector<std::string> traces = Traces();
  ASSERT_EQ(traces.size(), 9u);
  EXPECT_EQ(traces[8], "In send_in_token\n");
  const std::vector<PipeCall> pipes = {{Kind::WritePipe, 31}, {Kind::WritePipe, 4}, {Kind::ReadPipe, 13}};
  EXPECT_EQ(PipeCalls(), pipes);
  EXPECT_EQ(scanner_->Fw().ReadMemory(0x100, 4), Bytes({1, 2, 3, 4}));
}

TEST_F(BulkOnlyTest, TagsCountUpAndWrapToZero) {
  ASSERT_EQ(SendIdentify(), 1);
  ASSERT_EQ(SendIdentify(), 1);
  CBWTag() = 0xFFFFFFFF;
  System().ClearTraces();
  ASSERT_EQ(SendIdentify(), 1);
  EXPECT_EQ(Traces()[1], "[BOTSetup]tag=00 00 00 00\n");
  ASSERT_EQ(SendIdentify(), 1);

  const auto cbws = scanner_->CbwLog();
  ASSERT_EQ(cbws.size(), 4u);
  const std::array<std::uint32_t, 4> tags{{1, 2, 0, 1}};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const std::uint32_t tag = cbws[i][4] | cbws[i][5] << 8 | cbws[i][6] << 16 |
                              static_cast<std::uint32_t>(cbws[i][7]) << 24;
    EXPECT_EQ(tag, tags[i]) << "CBW " << i;
  }
}

// Flags by direction; the length little-endian in the wrapper and
// big-endian in the command block inside it.
TEST_F(BulkOnlyTest, FlagsAndLengthByteOrder) {
  struct Case {
    std::uint8_t direction;
    std::uint8_t flags;
  };
  std::vector<std::uint8_t> buffer(0x1234, 0x5A);
  for (const Case c : {Case{DIRECTION_OUT, 0x00}, Case{DIRECTION_IN, 0x80}}) {
    SCOPED_TRACE(static_cast<int>(c.direction));
    scanner_->Fw().ClearLog();
    System().ClearTraces();
    const std::size_t before = scanner_->CbwLog().size();
    ASSERT_EQ(SendMemory(c.direction, 0x2000, buffer.data(), 0x1234), 1);
    const auto cbw = scanner_->CbwLog().at(before);
    EXPECT_EQ(Bytes(cbw.begin() + 8, cbw.begin() + 12), Bytes({0x34, 0x12, 0x00, 0x00}));
    EXPECT_EQ(cbw[12], c.flags);
    EXPECT_EQ(cbw[13], 0);
    EXPECT_EQ(cbw[14], 16);
    EXPECT_EQ(Bytes(cbw.begin() + 15, cbw.end()),
              Bytes({c.direction == DIRECTION_IN ? OP_MEMORY_READ : OP_MEMORY_WRITE, 0x07, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                     0x12, 0x34, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Traces()[2], "[BOTSetup]dataLength=34 12 00 00\n");
  }
}

TEST_F(BulkOnlyTest, ZeroLengthDataPhaseIsStillIssued) {
  std::uint8_t none = 0;
  ASSERT_EQ(SendMemory(DIRECTION_IN, 0x100, &none, 0), 1);
  ASSERT_EQ(SendMemory(DIRECTION_OUT, 0x100, &none, 0), 1);
  const std::vector<PipeCall> pipes = {{Kind::WritePipe, 31}, {Kind::ReadPipe, 0},  {Kind::ReadPipe, 13},
                                       {Kind::WritePipe, 31}, {Kind::WritePipe, 0}, {Kind::ReadPipe, 13}};
  EXPECT_EQ(PipeCalls(), pipes);
  EXPECT_EQ(Traces()[2], "[BOTSetup]dataLength=00 00 00 00\n");
}

TEST_F(BulkOnlyTest, RequestSenseAfterAFailedCommand) {
  for (const std::uint8_t direction : {DIRECTION_IN, DIRECTION_OUT}) {
    SCOPED_TRACE(static_cast<int>(direction));
    scanner_->Fw().ClearLog();
    System().ClearTraces();
    sim_.ClearCalls();
    emu::Fault fault;
    fault.kind = emu::FaultKind::CheckCondition;
    fault.match.opcode = direction == DIRECTION_IN ? OP_MEMORY_READ : OP_MEMORY_WRITE;
    scanner_->Fw().InjectFault(fault);
    const std::uint32_t firstTag = CBWTag() + 1;
    const std::size_t before = scanner_->CbwLog().size();
    std::array<std::uint8_t, 4> data{};
    Fields(Slot()).m_bAvailable = 7;

    // The device failed the command: it fails, as on the pass-through road,
    // although its sense data arrived.
    EXPECT_EQ(SendMemory(direction, 0x100, data.data(), 4), 0);
    EXPECT_EQ(Fields(Slot()).m_bAvailable, 0);

    const auto cbws = scanner_->CbwLog();
    ASSERT_EQ(cbws.size(), before + 2);
    const auto &sense = cbws[before + 1];
    const Bytes expectedSense = {0x55, 0x53, 0x42, 0x43, static_cast<std::uint8_t>(firstTag + 1), 0, 0, 0,
                                 0x12, 0, 0, 0, 0x80, 0, 0x10, 0x03, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0};
    EXPECT_EQ(ToBytes(sense), expectedSense);
    EXPECT_EQ(cbws[before][4], static_cast<std::uint8_t>(firstTag));
    // The second CSW was accepted, so it carried the second tag.
    EXPECT_EQ(g_CSW[4], static_cast<std::uint8_t>(firstTag + 1));
    EXPECT_EQ(g_SenseData[2], 0x05);
    EXPECT_EQ(g_SenseData[12], 0x20);

    const std::vector<std::string> traces = Traces();
    ASSERT_FALSE(traces.empty());
    // The data count is what the failed command's own data phase moved.
    EXPECT_EQ(traces.back(), InquiryFailed(direction == DIRECTION_IN ? 0 : 4, "052000"));
    std::vector<PipeCall> pipes = {{Kind::WritePipe, 31}, {direction == DIRECTION_IN ? Kind::ReadPipe : Kind::WritePipe, 4},
                                   {Kind::ReadPipe, 13},  {Kind::WritePipe, 31},
                                   {Kind::ReadPipe, 18},  {Kind::ReadPipe, 13}};
    EXPECT_EQ(PipeCalls(), pipes);
  }
}

// Every way a command can end on this road: the lines after the CBW dump,
// the result and what it leaves in m_bAvailable. A command that the device
// failed fails whatever its sense data say; the sense only decides the line.
struct Outcome {
  const char *name;
  bool dataIn;  // identify (4 bytes in) or a 4-byte memory write
  bool failCommand;  // the firmware answers CHECK CONDITION, so REQUEST SENSE follows
  std::function<void(emu::BulkOnlyDevice &)> arrange;
  std::vector<std::string> tail;
  std::int32_t result;
};

// Arms one fault for the next command / for the REQUEST SENSE that follows.
std::function<void(emu::BulkOnlyDevice &)> Arm(emu::Fault fault) {
  return [fault](emu::BulkOnlyDevice &device) { device.Fw().InjectFault(fault); };
}
std::function<void(emu::BulkOnlyDevice &)> Arm(emu::FaultKind kind) { return Arm(emu::Fault::Next(kind)); }
std::function<void(emu::BulkOnlyDevice &)> OnRequestSense(emu::FaultKind kind, std::uint32_t bytes = 0) {
  emu::Fault fault = emu::Fault::Next(kind);
  fault.match.opcode = SCSI_REQUEST_SENSE;
  fault.bytes = bytes;
  return Arm(fault);
}
emu::Fault FailsWithSense(std::uint8_t key, std::uint8_t asc) {
  emu::Fault fault = emu::Fault::Next(emu::FaultKind::CheckCondition);
  fault.senseKey = key;
  fault.asc = asc;
  return fault;
}

// The last line of a command that failed part-way on the simulated platform.
const std::string kRecovered = "[MsdcPelkHost] xTransmitToDevice: bulk-only reset recovery done\r\n";

// The failed command has nothing to send: its device halts bulk-in, and the
// host clears the halt and reads the status wrapper.
const std::string kInHaltCleared = "USB2.0 HOST doBOT: bulk-in pipe halted, halt cleared\n";
const std::vector<std::string> kSenseLines = {"In send_in_token\n", "send_in_token status=false \n",
                                              "USB2.0 HOST doBOT: bad return from send_in_token 1\n",
                                              kInHaltCleared, "In send_in_token\n",
                                              "USB2.0 HOST REQUEST_SENSE(status 1):\n",
                                              "[BOTSetup]tag=02 00 00 00\n", "[BOTSetup]dataLength=12 00 00 00\n"};

std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string> &rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

const std::vector<Outcome> kOutcomes = {
    {"Passes", true, false, nullptr, {"In send_in_token\n", "In send_in_token\n"}, 1},
    {"PassesOut", false, false, nullptr, {"In send_in_token\n"}, 1},
    {"CbwWriteFails", true, false, Arm(emu::FaultKind::CbwRefused),
     {"bad return from send_out_token 1\n", InquiryFailed(0, "030000"), kRecovered}, 0},
    {"DataInReadFails", true, false, Arm(emu::FaultKind::DataPhaseFails),
     {"In send_in_token\n", "send_in_token status=false \n",
      "USB2.0 HOST doBOT: bad return from send_in_token 1\n", InquiryFailed(0, "030000"), kRecovered},
     0},
    {"DataOutWriteFails", false, false, Arm(emu::FaultKind::DataPhaseFails),
     {"USB2.0 HOST doBOT: bad return from send_out_token 1 (data)\n", InquiryFailed(0, "030000"), kRecovered}, 0},
    {"CswReadFails", true, false, Arm(emu::FaultKind::CswReadFails),
     {"In send_in_token\n", "In send_in_token\n", "send_in_token status=false \n",
      "USB2.0 HOST BOTStatus: bad return from send_in_token\n",
      "USB2.0 HOST doBOT: bad return from BOTStatus 0, 1\n", InquiryFailed(4, "030000"), kRecovered},
     0},
    {"CswReadFailsOut", false, false, Arm(emu::FaultKind::CswReadFails),
     {"In send_in_token\n", "send_in_token status=false \n",
      "USB2.0 HOST BOTStatus: bad return from send_in_token\n",
      "USB2.0 HOST doBOT: bad return from BOTStatus 0, 1\n", InquiryFailed(4, "030000"), kRecovered},
     0},
    // A device that halts bulk-in where its status wrapper should come sends
    // the wrapper once the halt is cleared.
    {"CswReadStalls", false, false, Arm(emu::FaultKind::StallIn),
     {"In send_in_token\n", "send_in_token status=false \n",
      "USB2.0 HOST BOTStatus: bad return from send_in_token\n", kInHaltCleared, "In send_in_token\n"},
     1},
    // The right tag does not make a wrapper without "USBS" valid.
    {"CswBadSignatureRightTag", true, false, Arm(emu::FaultKind::CswBadSignature),
     {"In send_in_token\n", "In send_in_token\n", "USB2.0 HOST BOTStatus: CSW signature 55 53 42 58 is not USBS\n",
      "USB2.0 HOST doBOT: bad return from BOTStatus 0, 0\n", InquiryFailed(4, "030000"), kRecovered},
     0},
    {"CswWrongTag", true, false, Arm(emu::FaultKind::CswWrongTag),
     {"In send_in_token\n", "In send_in_token\n",
      "USB2.0 HOST Bad status: 55  53  42  53  02  00  00  00  00  00  00  00  00 ",
      "USB2.0 HOST doBOT: bad return from BOTStatus 0, 0\n", InquiryFailed(4, "030000"), kRecovered},
     0},
    {"SenseDelivered", true, true, nullptr, Join(kSenseLines, {"In send_in_token\n", "In send_in_token\n",
                                                              InquiryFailed(0, "052000")}),
     0},
    {"SenseAllZero", true, true,
     Arm(FailsWithSense(0, 0)),
     Join(kSenseLines, {"In send_in_token\n", "In send_in_token\n"}), 0},
    {"SenseCarriesOtherCode", true, true,
     Arm(FailsWithSense(0x05, 0x24)),
     Join(kSenseLines, {"In send_in_token\n", "In send_in_token\n", InquiryFailed(0, "052400")}), 0},
    {"SenseShort", true, true, OnRequestSense(emu::FaultKind::ShortData, 17),
     Join(kSenseLines, {"In send_in_token\n", "In send_in_token\n", "USB2.0 HOST doBOT: return cnt 17 < 18\n",
                        InquiryFailed(0, "000000"), kRecovered}),
     0},
    {"SenseCbwWriteFails", true, true, OnRequestSense(emu::FaultKind::CbwRefused),
     Join(kSenseLines, {"USB2.0 HOST doBOT: bad return from send_out_token 1 (2)\n", InquiryFailed(0, "000000"),
                        kRecovered}),
     0},
    {"SenseReadFails", true, true, OnRequestSense(emu::FaultKind::DataPhaseFails),
     Join(kSenseLines, {"In send_in_token\n", "send_in_token status=false \n",
                        "USB2.0 HOST doBOT: bad return from send_in_token 1 (2)\n", InquiryFailed(0, "000000"),
                        kRecovered}),
     0},
    {"SenseCswReadFails", true, true, OnRequestSense(emu::FaultKind::CswReadFails),
     Join(kSenseLines, {"In send_in_token\n", "In send_in_token\n", "send_in_token status=false \n",
                        "USB2.0 HOST BOTStatus: bad return from send_in_token\n",
                        "USB2.0 HOST doBOT: bad status on REQUEST_SENSE\n", InquiryFailed(0, "000000"),
                        kRecovered}),
     0},
    {"SenseCswWrongTag", true, true, OnRequestSense(emu::FaultKind::CswWrongTag),
     Join(kSenseLines, {"In send_in_token\n", "In send_in_token\n",
                        "USB2.0 HOST Bad status: 55  53  42  53  03  00  00  00  00  00  00  00  00 ",
                        "USB2.0 HOST doBOT: bad status on REQUEST_SENSE\n", InquiryFailed(0, "000000"),
                        kRecovered}),
     0},
};

class BulkOnlyOutcomeTest : public BulkOnlyTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(BulkOnlyOutcomeTest, TraceResultAndAvailability) {
  const Outcome &o = GetParam();
  // Armed first, a fault of the row decides over the plain failure.
  if (o.arrange) o.arrange(*scanner_);
  if (o.failCommand) {
    emu::Fault fault;
    fault.kind = emu::FaultKind::CheckCondition;
    fault.match.opcode = OP_VENDOR_COMMAND;
    scanner_->Fw().InjectFault(fault);
  }
  Fields(Slot()).m_bAvailable = 7;

  std::array<std::uint8_t, 4> data{{9, 8, 7, 6}};
  const std::int32_t result = o.dataIn ? SendIdentify() : SendMemory(DIRECTION_OUT, 0x100, data.data(), 4);

  EXPECT_EQ(result, o.result);
  EXPECT_EQ(Fields(Slot()).m_bAvailable, o.result);
  const std::vector<std::string> traces = Traces();
  ASSERT_GE(traces.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(traces.begin(), traces.begin() + 4), Preamble("01 00 00 00", "04 00 00 00"));
  EXPECT_EQ(std::vector<std::string>(traces.begin() + 8, traces.end()), o.tail);

  // However it ends, the whole command (its REQUEST SENSE included) ran
  // inside one bracket of the device, taken before its first pipe call and
  // ended after its last.
  const sim::SimDevices::BracketCounts brackets = Devices().Brackets();
  EXPECT_EQ(brackets.begun, 1u);
  EXPECT_EQ(brackets.ended, 1u);
  EXPECT_EQ(brackets.pipeCallsOutside, 0u);
  EXPECT_EQ(brackets.nested, 0u);
  EXPECT_EQ(brackets.unmatchedEnds, 0u);
  std::vector<Kind> kinds;
  for (const auto &call : sim_.Calls())
    if (call.kind != Kind::Trace) kinds.push_back(call.kind);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), Kind::HoldDevice);
  EXPECT_EQ(kinds[1], Kind::BeginBulkCommand);
  EXPECT_EQ(kinds[kinds.size() - 2], Kind::EndBulkCommand);
  EXPECT_EQ(kinds.back(), Kind::ReleaseDevice);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, BulkOnlyOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome> &info) { return info.param.name; });

// A device that another program keeps past the platform's wait, or that is
// gone, cannot be taken for the command: the command fails with one line of
// its own, before any tag is taken or any pipe is touched, and the next
// command goes through as usual.
TEST_F(BulkOnlyTest, CommandWhoseDeviceCannotBeTakenFailsBeforeTheWire) {
  ASSERT_EQ(SendIdentify(), 1);
  System().ClearTraces();
  sim_.ClearCalls();
  const std::size_t cbwsBefore = scanner_->CbwLog().size();
  Devices().FailBulkBracket(1);
  Fields(Slot()).m_bAvailable = 7;

  EXPECT_EQ(SendIdentify(), 0);
  EXPECT_EQ(Fields(Slot()).m_bAvailable, 0);
  EXPECT_EQ(CBWTag(), 1u);
  const std::vector<std::string> expected = {
      "[MsdcPelkHost] xTransmitToDevice: In Image Class Side\r\n",
      "[MsdcPelkHost] xTransmitToDevice: device busy or gone, command not sent\r\n"};
  EXPECT_EQ(Traces(), expected);
  EXPECT_TRUE(PipeCalls().empty());
  EXPECT_EQ(scanner_->CbwLog().size(), cbwsBefore);
  const sim::SimDevices::BracketCounts refused = Devices().Brackets();
  EXPECT_EQ(refused.refused, 1u);
  EXPECT_EQ(refused.begun, refused.ended) << "a bracket not taken is not ended";
  EXPECT_EQ(refused.unmatchedEnds, 0u);

  System().ClearTraces();
  EXPECT_EQ(SendIdentify(), 1);
  EXPECT_EQ(Fields(Slot()).m_bAvailable, 1);
  EXPECT_EQ(Traces()[1], "[BOTSetup]tag=02 00 00 00\n");
}

// Through the exports: each call holds the device once for all of its
// commands (a memory read of many, a write whose head and tail words are
// read first, a vendor data exchange with the service's lock commands), and
// each command still has its own bracket inside that hold; an unplugged
// scanner cannot be taken, and its commands fail.
TEST_F(BulkOnlyTest, EveryCommandOfAnOperationHasItsOwnBracketInsideTheCallsHold) {
  std::vector<std::uint8_t> block(0x8000 + 6);  // unaligned: head and tail words too
  std::array<std::uint8_t, 16> vendor{};
  struct Case {
    const char *name;
    std::function<std::int32_t()> call;
  };
  const Case cases[] = {
      {"read", [&] { return PelkUSB_MemoryRead(SCANNER_ID_BASE, 0x1001, static_cast<std::uint32_t>(block.size()), block.data()); }},
      {"write", [&] { return PelkUSB_MemoryWrite(SCANNER_ID_BASE, 0x1001, static_cast<std::uint32_t>(block.size()), block.data()); }},
      {"set", [&] { return PelkUSB_VenderCmd_SetData(SCANNER_ID_BASE, 0x42, vendor.data(), vendor.size()); }},
      {"get", [&] { return PelkUSB_VenderCmd_GetData(SCANNER_ID_BASE, 0x42, vendor.data(), vendor.size()); }},
  };
  std::size_t commands = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::SimDevices::BracketCounts before = Devices().Brackets();
    const std::size_t cbws = scanner_->CbwLog().size();
    ASSERT_EQ(c.call(), 1);
    const sim::SimDevices::BracketCounts after = Devices().Brackets();
    EXPECT_GT(scanner_->CbwLog().size() - cbws, 1u);
    EXPECT_EQ(after.holds - before.holds, 1u);
    EXPECT_EQ(after.released - before.released, 1u);
    EXPECT_EQ(after.begun - before.begun, scanner_->CbwLog().size() - cbws);
    commands = scanner_->CbwLog().size();
  }
  sim::SimDevices::BracketCounts brackets = Devices().Brackets();
  EXPECT_EQ(brackets.begun, commands);
  EXPECT_EQ(brackets.ended, commands);
  EXPECT_EQ(brackets.pipeCallsOutside, 0u);
  EXPECT_EQ(brackets.nested, 0u);
  EXPECT_EQ(brackets.bracketsOutsideHold, 0u);

  Devices().RemoveScanner(0);
  System().ClearTraces();
  EXPECT_EQ(PelkUSB_ConnectIsAvailable(SCANNER_ID_BASE), 0);
  brackets = Devices().Brackets();
  EXPECT_EQ(brackets.refused, 1u);
  EXPECT_EQ(brackets.begun, commands);
  EXPECT_NE(System().TraceText().find("device busy or gone, command not sent"), std::string::npos);
}

// A call that waits for its device gives the hold back for every pause (the
// finish polls of a vendor data exchange, the service lock's retries, the
// service's event), so
// that another program's calls are not kept off the device meanwhile; its
// next command takes the device again.
TEST_F(BulkOnlyTest, ACallThatWaitsPausesOutsideItsHold) {
  std::array<std::uint8_t, 16> vendor{};
  scanner_->Fw().SetBusyPolls(3);
  sim_.ClearCalls();
  ASSERT_EQ(PelkUSB_VenderCmd_GetData(SCANNER_ID_BASE, 0x42, vendor.data(), vendor.size()), 1);
  bool held = false;
  std::size_t pauses = 0, holds = 0;
  for (const auto &call : sim_.Calls()) {
    if (call.kind == Kind::HoldDevice) {
      EXPECT_FALSE(held) << "a hold inside a hold";
      held = true;
      ++holds;
    }
    if (call.kind == Kind::ReleaseDevice) held = false;
    if (call.kind == Kind::Pause || call.kind == Kind::WaitEvent) {
      EXPECT_FALSE(held) << "a wait inside the call's hold";
      if (call.kind == Kind::Pause) ++pauses;
    }
    if (call.kind == Kind::BeginBulkCommand) {
      EXPECT_TRUE(held) << "a command outside the call's hold";
    }
  }
  EXPECT_FALSE(held);
  EXPECT_GE(pauses, 3u);
  EXPECT_EQ(holds, pauses + 1) << "taken again after each pause, once at the start";
}

// The reset recovery comes at the end of the failed command, inside its
// bracket and before the next command's CBW; a command that passes, or that
// the device failed with sense data delivered, has none.
TEST_F(BulkOnlyTest, ResetRecoveryEndsACommandThatFailedPartWay) {
  const auto steps = [this] {
    std::vector<std::string> kinds;
    for (const auto &call : sim_.Calls()) {
      if (call.kind == Kind::BeginBulkCommand) kinds.push_back("begin");
      if (call.kind == Kind::EndBulkCommand) kinds.push_back("end");
      if (call.kind == Kind::WritePipe) kinds.push_back("write " + std::to_string(call.length));
      if (call.kind == Kind::ReadPipe) kinds.push_back("read " + std::to_string(call.length));
      if (call.kind == Kind::ResetBulkOnly) kinds.push_back(call.result == 1 ? "reset" : "reset failed");
    }
    return kinds;
  };
  scanner_->Fw().InjectFault(emu::Fault::Next(emu::FaultKind::CswReadFails));
  EXPECT_EQ(SendIdentify(), 0);
  EXPECT_EQ(SendIdentify(), 1) << "the device is back in step";
  EXPECT_EQ(steps(), (std::vector<std::string>{"begin", "write 31", "read 4", "read 13", "reset", "end", "begin",
                                               "write 31", "read 4", "read 13", "end"}));
  EXPECT_FALSE(scanner_->Stalled());

  sim_.ClearCalls();
  emu::Fault failing = emu::Fault::Next(emu::FaultKind::CheckCondition);
  failing.match.opcode = OP_VENDOR_COMMAND;
  scanner_->Fw().InjectFault(failing);
  EXPECT_EQ(SendIdentify(), 0);
  EXPECT_EQ(steps(), (std::vector<std::string>{"begin", "write 31", "read 4", "read 13", "write 31", "read 18",
                                               "read 13", "end"}))
      << "a failure the device reported in step needs no recovery";

  sim_.ClearCalls();
  scanner_->Fw().InjectFault(emu::Fault::Next(emu::FaultKind::StallIn));
  EXPECT_EQ(SendIdentify(), 0);
  EXPECT_FALSE(scanner_->Stalled()) << "both halts cleared";
  EXPECT_EQ(SendIdentify(), 1);
}

// The recovery is told as done only when the platform did all of it: a
// reset that failed, or a platform without the requests for it, is not.
TEST_F(BulkOnlyTest, RecoveryIsToldDoneOnlyWhenThePlatformDidIt) {
  class AnsweringReset : public ForwardingDevices {
   public:
    AnsweringReset(platform::IDeviceAccess &inner, std::int32_t answer) : ForwardingDevices(inner), answer_(answer) {}
    std::int32_t ResetBulkOnly(HANDLE device) override {
      ForwardingDevices::ResetBulkOnly(device);  // the device is brought back in step all the same
      return answer_;
    }

   private:
    std::int32_t answer_;
  };
  struct Row {
    std::int32_t answer;
    bool told;
  };
  for (const Row row : {Row{BULK_RESET_DONE, true}, Row{BULK_RESET_FAILED, false}, Row{BULK_RESET_UNSUPPORTED, false}}) {
    AnsweringReset devices(Devices(), row.answer);
    platform::Install(&devices, &System());
    scanner_->Fw().InjectFault(emu::Fault::Next(emu::FaultKind::CswReadFails));
    System().ClearTraces();
    EXPECT_EQ(SendIdentify(), 0);
    EXPECT_EQ(System().TraceText().find("bulk-only reset recovery done") != std::string::npos, row.told)
        << "answer " << row.answer;
    EXPECT_EQ(SendIdentify(), 1);
    sim_.Install();
  }
}

// A device taken from a holder that died inside a command (a named mutex
// abandoned by its owner) may still hold that command's status wrapper: the
// reset recovery comes first, inside the new command's bracket and before
// its CBW, so that the new command does not read the dead one's bytes.
TEST_F(BulkOnlyTest, DeviceTakenFromADeadHolderIsResetBeforeTheCommand) {
  // The dead holder's command: its CBW taken, its data and CSW still queued.
  std::array<std::uint8_t, 31> cbw{{'U', 'S', 'B', 'C', 0x77, 0, 0, 0, 4, 0, 0, 0, 0x80, 0, 16, 0xC5}};
  cbw[25] = 0xFF;  // group: service
  cbw[26] = 2;     // identify
  std::uint32_t moved = 0;
  ASSERT_TRUE(scanner_->BulkOut(cbw.data(), cbw.size(), &moved));
  Devices().AbandonBulkBracket(1);
  System().ClearTraces();
  sim_.ClearCalls();

  EXPECT_EQ(SendIdentify(), 1);
  EXPECT_EQ(word_, (std::array<std::uint8_t, 4>{{'P', 'E', 'L', 'K'}}));
  std::vector<std::string> kinds;
  for (const auto &call : sim_.Calls()) {
    if (call.kind == Kind::BeginBulkCommand) kinds.push_back("begin");
    if (call.kind == Kind::ResetBulkOnly) kinds.push_back("reset");
    if (call.kind == Kind::WritePipe) kinds.push_back("write");
    if (call.kind == Kind::EndBulkCommand) kinds.push_back("end");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"begin", "reset", "write", "end"}));
  const std::vector<std::string> traces = Traces();
  ASSERT_GE(traces.size(), 3u);
  EXPECT_EQ(traces[1], "[MsdcPelkHost] xTransmitToDevice: the device's last holder died inside a command\r\n");
  EXPECT_EQ(traces[2], "[MsdcPelkHost] xTransmitToDevice: bulk-only reset recovery done\r\n");

  System().ClearTraces();
  EXPECT_EQ(SendIdentify(), 1) << "a bracket taken as usual runs no recovery";
  EXPECT_EQ(System().TraceText().find("reset recovery"), std::string::npos);
}

// The pass-through timeout is not used on this road: the wire, the result
// and the clock are the same whatever it holds, for a device that answers
// and for one that has locked up.
TEST_F(BulkOnlyTest, SlotTimeoutPlaysNoPart) {
  std::vector<std::vector<std::string>> traceRuns;
  for (const std::uint32_t timeout : {0u, 15u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(timeout);
    ASSERT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(SCANNER_ID_BASE, timeout), 1);
    scanner_->Fw().Reset();
    scanner_->Reset();
    CBWTag() = 0;
    System().ClearTraces();
    sim_.ClearCalls();
    const std::uint64_t start = System().NowMs();

    EXPECT_EQ(SendIdentify(), 1);
    emu::Fault hang;
    hang.kind = emu::FaultKind::LockUp;
    scanner_->Fw().InjectFault(hang);
    EXPECT_EQ(SendIdentify(), 0);

    EXPECT_EQ(System().NowMs(), start);
    for (const auto &call : sim_.Calls()) EXPECT_NE(call.kind, Kind::PassThrough);
    traceRuns.push_back(Traces());
  }
  EXPECT_EQ(traceRuns[0], traceRuns[1]);
  EXPECT_EQ(traceRuns[0], traceRuns[2]);
}

}  // namespace
}  // namespace pelk::test
