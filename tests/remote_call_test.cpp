// Remote procedure calls on both roads: the lookup with its terminating zero
// and the little-endian answer, the call with its finish poll and its result
// over the caller's buffer, all inside the service, and every way they fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "roads.h"

namespace pelk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using StepList = std::vector<std::string>;

constexpr std::uint32_t kInvertAddress = 0x21234;
constexpr std::uint32_t kEchoAddress = 0x00100000;
constexpr std::uint32_t kSlowAddress = 0x00100400;
constexpr std::uint32_t kFiveAddress = 0x00123456;
constexpr std::uint32_t kNamelessAddress = 0x00007700;
constexpr std::uint32_t kSlowPolls = 3;

// The service around every exchange on a device that is free and idle.
const StepList kOpen = {"wait 100", "FF/4", "FF/3", "FF/3", "FF/5"};
const StepList kClose = {"FF/4", "FF/6", "signal"};

StepList Bracket(const StepList &inner) {
  StepList steps = kOpen;
  steps.insert(steps.end(), inner.begin(), inner.end());
  steps.insert(steps.end(), kClose.begin(), kClose.end());
  return steps;
}

Bytes Block(std::initializer_list<int> bytes) {
  Bytes block;
  for (int b : bytes) block.push_back(static_cast<std::uint8_t>(b));
  return block;
}

emu::Fault Fails(std::uint8_t group, std::uint8_t operation, emu::FaultKind kind = emu::FaultKind::NoAnswer) {
  emu::Fault fault;
  fault.kind = kind;
  fault.match.opcode = OP_VENDOR_COMMAND;
  fault.match.group = group;
  fault.match.operation = operation;
  return fault;
}

class RemoteCallTest : public RoadTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    emu::FirmwareConfig config;
    config.procedures = {
        {"echo", kEchoAddress, emu::EchoProcedure(), 0},
        {"invert", kInvertAddress, emu::InvertProcedure(), 0},
        {"slow", kSlowAddress, emu::EchoProcedure(), kSlowPolls},
        {"hello", kFiveAddress, emu::EchoProcedure(), 0},
        {"", kNamelessAddress, emu::EchoProcedure(), 0},
    };
    ConnectOn(GetParam(), config);
  }

  // The remote-call commands the device received: command block, direction,
  // and the data phase's bytes for those that carry data to the device.
  struct Received {
    emu::Cdb cdb;
    bool dataIn;
    Bytes data;
  };
  void CaptureRemoteCalls() {
    Fw().SetHook([this](const emu::CommandRecord &record, std::uint8_t *data) {
      if (record.cdb[0] == OP_VENDOR_COMMAND && record.cdb[10] == GROUP_REMOTE_PROC) {
        Received r{record.cdb, record.dataIn, {}};
        if (!record.dataIn && record.length > 0) r.data.assign(data, data + record.length);
        received_.push_back(r);
      }
      return std::optional<emu::Completion>();
    });
  }

  std::vector<Received> received_;
};

// Each lookup: its two commands exactly, the name sent with its zero, and
// the device's answer returned.
TEST_P(RemoteCallTest, LookupSendsTheNameWithItsZeroAndReturnsTheAnswer) {
  struct Case {
    const char *name;
    std::uint32_t answer;
  };
  for (const Case c : {Case{"hello", kFiveAddress}, Case{"", kNamelessAddress}, Case{"invert", kInvertAddress},
                       Case{"unknown", 0}}) {
    SCOPED_TRACE(c.name);
    Forget();
    received_.clear();
    CaptureRemoteCalls();

    EXPECT_EQ(PelkUSB_GetProcAddress(Id(), c.name), c.answer);

    EXPECT_EQ(Steps(), Bracket({"01/1", "01/2"}));
    ASSERT_EQ(received_.size(), 2u);
    const auto length = static_cast<std::uint8_t>(std::strlen(c.name) + 1);
    EXPECT_EQ(received_[0].cdb, (emu::Cdb{0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, length, 0x01, 0x01, 0, 0, 0, 0}));
    EXPECT_FALSE(received_[0].dataIn);
    Bytes name(c.name, c.name + std::strlen(c.name));
    name.push_back(0);
    EXPECT_EQ(received_[0].data, name);
    EXPECT_EQ(received_[1].cdb, (emu::Cdb{0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01, 0x02, 0, 0, 0, 0}));
    EXPECT_TRUE(received_[1].dataIn);
  }
  EXPECT_TRUE(Fw().Violations().empty());
}

TEST_P(RemoteCallTest, LookupAnswerIsReadLittleEndian) {
  Fw().SetHook([](const emu::CommandRecord &record, std::uint8_t *data) -> std::optional<emu::Completion> {
    if (record.cdb[0] != OP_VENDOR_COMMAND || record.cdb[10] != GROUP_REMOTE_PROC || record.cdb[11] != 2)
      return std::nullopt;
    const std::uint8_t answer[4] = {0x34, 0x12, 0x02, 0x00};
    std::memcpy(data, answer, 4);
    return emu::Completion{true, emu::SCSI_GOOD, 4};
  });
  EXPECT_EQ(PelkUSB_GetProcAddress(Id(), "whatever"), 0x21234u);
}

// The call's blocks exactly; the device finished at the first query, so no
// pause; the result block lands over the arguments.
TEST_P(RemoteCallTest, CallSendsTheArgumentsAndReadsTheResultOverThem) {
  CaptureRemoteCalls();
  Bytes buffer(16);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(0x10 + i);
  const Bytes arguments = buffer;

  EXPECT_EQ(PelkUSB_Call(Id(), kInvertAddress, buffer.data(), 16), 1);

  EXPECT_EQ(Steps(), Bracket({"01/3", "FF/4", "01/4"}));
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[0].cdb, (emu::Cdb{0xC5, 0x07, 0x00, 0x02, 0x12, 0x34, 0, 0, 0, 0x10, 0x01, 0x03, 0, 0, 0, 0}));
  EXPECT_FALSE(received_[0].dataIn);
  EXPECT_EQ(received_[0].data, arguments);
  EXPECT_EQ(received_[1].cdb, (emu::Cdb{0xC5, 0x07, 0x00, 0x02, 0x12, 0x34, 0, 0, 0, 0x10, 0x01, 0x04, 0, 0, 0, 0}));
  EXPECT_TRUE(received_[1].dataIn);
  Bytes inverted = arguments;
  for (auto &b : inverted) b ^= 0xFF;
  EXPECT_EQ(buffer, inverted);
  EXPECT_TRUE(Fw().Violations().empty());
}

// A device that works for a while: one query per 10 ms until it reports
// finished, then the result at once.
TEST_P(RemoteCallTest, CallPollsEveryTenMillisecondsUntilFinished) {
  Bytes buffer = Block({1, 2, 3, 4, 5});
  const std::uint64_t start = System().NowMs();

  EXPECT_EQ(PelkUSB_Call(Id(), kSlowAddress, buffer.data(), 5), 1);

  StepList poll = {"01/3"};
  for (std::uint32_t i = 0; i < kSlowPolls; ++i) {
    poll.push_back("FF/4");
    poll.push_back("pause 10");
  }
  poll.push_back("FF/4");
  poll.push_back("01/4");
  EXPECT_EQ(Steps(), Bracket(poll));
  EXPECT_EQ(System().NowMs() - start, 10u * kSlowPolls);
  EXPECT_EQ(buffer, Block({1, 2, 3, 4, 5}));
}

TEST_P(RemoteCallTest, ZeroBytesAreSentAsZeroLengths) {
  CaptureRemoteCalls();
  std::uint8_t none = 0x5A;
  EXPECT_EQ(PelkUSB_Call(Id(), kEchoAddress, &none, 0), 1);
  ASSERT_EQ(received_.size(), 2u);
  for (const Received &r : received_) EXPECT_EQ(Bytes(r.cdb.begin() + 6, r.cdb.begin() + 10), Bytes(4, 0));
  EXPECT_EQ(none, 0x5A);
}

// No service is taken and nothing reaches the platform.
TEST_P(RemoteCallTest, NullPointersAndIdZeroAreRefusedAtOnce) {
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(PelkUSB_GetProcAddress(Id(), nullptr), 0u);
  EXPECT_EQ(PelkUSB_Call(Id(), kEchoAddress, nullptr, 4), 0);
  EXPECT_EQ(PelkUSB_GetProcAddress(0, "echo"), 0u);
  EXPECT_EQ(PelkUSB_Call(0, kEchoAddress, buffer, 4), 0);
  EXPECT_TRUE(sim_.Calls().empty());
  EXPECT_TRUE(Traces().empty()) << TraceText();
}

// Both commands went through but the device did not release its lock: the
// operation fails, though the device's answer has already arrived.
TEST_P(RemoteCallTest, CloseAnsweringZeroFailsTheOperation) {
  emu::Fault unlockRefused = Fails(GROUP_SERVICE, SERVICE_UNLOCK, emu::FaultKind::ReplyWord2);
  unlockRefused.word2 = 0;
  unlockRefused.count = -1;
  Fw().InjectFault(unlockRefused);

  EXPECT_EQ(PelkUSB_GetProcAddress(Id(), "invert"), 0u);
  EXPECT_EQ(Steps(), Bracket({"01/1", "01/2"}));

  Forget();
  Bytes buffer = Block({0x0F, 0xF0});
  EXPECT_EQ(PelkUSB_Call(Id(), kInvertAddress, buffer.data(), 2), 0);
  EXPECT_EQ(Steps(), Bracket({"01/3", "FF/4", "01/4"}));
  EXPECT_EQ(buffer, Block({0xF0, 0x0F})) << "the result block arrived before the close";
}

// The steps after a failure: a failed transfer leaves the device marked as
// not answering, so the close skips its finish wait and only unlocks.
const StepList kCloseAfterFailure = {"FF/6", "signal"};

StepList OpenThen(const StepList &inner, const StepList &close) {
  StepList steps = kOpen;
  steps.insert(steps.end(), inner.begin(), inner.end());
  steps.insert(steps.end(), close.begin(), close.end());
  return steps;
}

TEST_P(RemoteCallTest, FailedCommandGivesTheServiceBack) {
  struct Case {
    const char *name;
    std::uint8_t failingOperation;
    bool call;  // Call, or else GetProcAddress
    StepList inner;
  };
  const std::vector<Case> cases = {
      {"lookup", REMOTE_PROC_LOOKUP, false, {"01/1"}},
      {"lookup result", REMOTE_PROC_LOOKUP_RESULT, false, {"01/1", "01/2"}},
      {"call", REMOTE_PROC_CALL, true, {"01/3"}},
      {"call result", REMOTE_PROC_CALL_RESULT, true, {"01/3", "FF/4", "01/4"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fw().ClearFaults();
    Fw().InjectFault(Fails(GROUP_REMOTE_PROC, c.failingOperation));
    Forget();
    Bytes buffer = Block({1, 2, 3, 4});
    if (c.call) {
      EXPECT_EQ(PelkUSB_Call(Id(), kEchoAddress, buffer.data(), 4), 0);
    } else {
      EXPECT_EQ(PelkUSB_GetProcAddress(Id(), "echo"), 0u);
    }
    EXPECT_EQ(Steps(), OpenThen(c.inner, kCloseAfterFailure));
    EXPECT_FALSE(Fw().LockHeld());
    EXPECT_TRUE(System().EventSignalled(GetParam() == Road::Drive ? "PELKUSB_EVENT_E" : "PELKUSB_EVENT_u"));
  }
}

// Lengths the transport refuses: nothing of the operation is sent, the
// service taken is given back in the ordinary way.
TEST_P(RemoteCallTest, TooLongForOneCommandIsRefusedInsideTheService) {
  const std::string longName(65536, 'n');  // 65537 bytes with its zero
  EXPECT_EQ(PelkUSB_GetProcAddress(Id(), longName.c_str()), 0u);
  EXPECT_EQ(Steps(), Bracket({}));
  EXPECT_NE(TraceText().find("[MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE\r\n"),
            std::string::npos);

  Forget();
  Bytes buffer(65537, 0x11);
  EXPECT_EQ(PelkUSB_Call(Id(), kEchoAddress, buffer.data(), 65537), 0);
  EXPECT_EQ(Steps(), Bracket({}));
  EXPECT_FALSE(Fw().LockHeld());

  Forget();
  EXPECT_EQ(PelkUSB_Call(Id(), kEchoAddress, buffer.data(), 65536), 1) << "65536 bytes is one command";
}

// A finish query that fails ends the wait after its pause; the result is
// still fetched, and its own transfer decides.
TEST_P(RemoteCallTest, DeviceSilentDuringTheWaitStillGetsTheResultFetched) {
  emu::Fault silentQuery = Fails(GROUP_SERVICE, SERVICE_IS_FINISH);
  silentQuery.skip = 1;  // the open's own query passes
  Fw().InjectFault(silentQuery);
  Bytes buffer = Block({0x01, 0x02});

  EXPECT_EQ(PelkUSB_Call(Id(), kInvertAddress, buffer.data(), 2), 1);

  EXPECT_EQ(Steps(), Bracket({"01/3", "FF/4", "pause 10", "01/4"}));
  EXPECT_EQ(buffer, Block({0xFE, 0xFD}));
}

INSTANTIATE_TEST_SUITE_P(BothRoads, RemoteCallTest, ::testing::Values(Road::Drive, Road::Scanner),
                         [](const ::testing::TestParamInfo<Road> &info) { return RoadName(info.param); });

}  // namespace
}  // namespace pelk::test
