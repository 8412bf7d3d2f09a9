// The four service lock commands: one family that differs only in the
// operation byte and the trace lines. Each sends a 16-byte data-in command
// and reads the reply as little-endian words: word 0 must be 16, word 2 is
// the answer and is handed on as the device gave it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core_access.h"
#include "service_fixture.h"

namespace pelk::test {
namespace {

using Kind = sim::PlatformCall::Kind;
using Member = std::int32_t (CPelkUSB::*)();

// One row per member, called through its pointer so that one loop body tests all four. `operation`
// is the number expected in byte 11 of the command block and also the one that aims a fault at
// this member's command alone.
struct MemberCase {
  const char *name;
  Member member;
  std::uint8_t operation;
  const char *transferFailedLine;  // nullptr: the member writes none
  const char *sizeLine;
};

// Only xServiceIsLock and xServiceLock have a line for a failed transfer. For the two nullptr rows
// the failure test expects no line of the member's own, while a wrong length in the reply is
// traced by all four.
const MemberCase kMembers[] = {
    {"xServiceIsLock", &CPelkUSB::xServiceIsLock, 3, "[xServiceIsLock]!xTransmitToDevice( &tPacket )\n",
     "[MsdcPelkHost] xServiceIsLock(): Size not match!\r\n"},
    {"xServiceIsFinish", &CPelkUSB::xServiceIsFinish, 4, nullptr,
     "[MsdcPelkHost] xServiceIsFinish(): Size not match!\r\n"},
    {"xServiceLock", &CPelkUSB::xServiceLock, 5, "xServiceLock xTransmitToDevice failed\r\n",
     "[MsdcPelkHost] xServiceLock(): Size not match!\r\n"},
    {"xServiceUnLock", &CPelkUSB::xServiceUnLock, 6, nullptr,
     "[MsdcPelkHost] xServiceUnLock(): Size not match!\r\n"},
};

class ServiceLockTest : public ServiceFixture {
 protected:
  // Answers every service command with these bytes, `sent` of them moved.
  void AnswerWith(std::array<std::uint8_t, 16> reply, std::uint32_t sent) {
    // The hook outlives this call, so it captures both arguments by value. Identify belongs to
    // GROUP_SERVICE too, so install the hook after ConnectDrive; earlier, Fw() would have no drive
    // to reach. Commands of other groups get nullopt and go on to the firmware.
    Fw().SetHook([reply, sent](const emu::CommandRecord &record,
                               std::uint8_t *data) -> std::optional<emu::Completion> {
      if (record.cdb[10] != GROUP_SERVICE) return std::nullopt;
      // `sent` must not exceed 16, the size of `reply`. With 9, bytes 0 to 8 are copied: all of
      // word 0, but only the lowest byte of word 2.
      for (std::uint32_t i = 0; i < sent && i < record.length; ++i) data[i] = reply[i];
      return emu::Completion{true, emu::SCSI_GOOD, sent};
    });
  }
};

TEST_F(ServiceLockTest, EachMemberSendsItsBlockAsSixteenBytesIn) {
  CPelkUSB &slot = ConnectDrive('E');
  for (const MemberCase &m : kMembers) {
    SCOPED_TRACE(m.name);
    Forget();
    (slot.*m.member)();
    const auto calls = sim_.Calls();
    std::vector<sim::PlatformCall> passThrough;
    for (const auto &call : calls)
      if (call.kind == Kind::PassThrough) passThrough.push_back(call);
    ASSERT_EQ(passThrough.size(), 1u);
    // Bytes 6 to 9 carry the length with the most significant byte first, 00 00 00 10 for 16,
    // although the reply's words are little-endian. Byte 11 is the only one that changes from
    // member to member.
    const emu::Cdb expected{{0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0xFF, m.operation,
                             0x00, 0x00, 0x00, 0x00}};
    EXPECT_EQ(passThrough[0].cdb, expected);
    EXPECT_EQ(passThrough[0].dataIn, SCSI_IOCTL_DATA_IN);
    EXPECT_EQ(passThrough[0].length, 16u);
    EXPECT_TRUE(Traces().empty());
  }
}

// The firmware's own answers: a lock granted only while free, released by
// the unlock, the finish state as scripted.
TEST_F(ServiceLockTest, DeviceStateComesBackThroughWordTwo) {
  // The calls build on each other's state, so their order matters: the second lock is refused
  // because the first still holds, and the second unlock answers 0 because nothing is held any
  // more.
  CPelkUSB &slot = ConnectDrive('E');
  EXPECT_EQ(slot.xServiceIsLock(), 0);
  EXPECT_EQ(slot.xServiceLock(), 1);
  EXPECT_EQ(slot.xServiceIsLock(), 1);
  EXPECT_EQ(slot.xServiceLock(), 0) << "granted twice";
  EXPECT_EQ(slot.xServiceUnLock(), 1);
  EXPECT_EQ(slot.xServiceIsLock(), 0);
  EXPECT_EQ(slot.xServiceUnLock(), 0);
  Fw().BusyForPolls(1);
  EXPECT_EQ(slot.xServiceIsFinish(), 0);
  EXPECT_EQ(slot.xServiceIsFinish(), 1);
  EXPECT_TRUE(Traces().empty()) << TraceText();
  // A 0 that the device itself answered leaves m_bAvailable at 1 and traces nothing, which tells a
  // refusal from a failed transfer.
  EXPECT_EQ(Fields(slot).m_bAvailable, 1);
}

// `sizeLine` separates the two ways to get 0: word 2 was 0 in a valid reply, or word 0 was not 16
// and word 2 did not count.
struct ReplyCase {
  const char *name;
  std::array<std::uint8_t, 16> reply;
  std::uint32_t sent;   // bytes the device moves
  std::int32_t result;
  bool sizeLine;
};

// Word 0 is compared as a whole: bytes 16, 1 make 0x110, or 272, and fail although the low byte is
// 16. The short replies show that bytes the device did not move count as 0: with nine moved, word
// 2 is 7 and the 9s after it never arrive.
TEST_F(ServiceLockTest, ReplyWordsDecideTheResult) {
  const ReplyCase cases[] = {
      {"word 2 is 1", {{16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, 16, 1, false},
      {"word 2 is 2, passed on unreduced", {{16, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}, 16, 2, false},
      {"word 2 little-endian", {{16, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}}, 16, 0x01020304, false},
      {"word 2 all ones", {{16, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}, 16, -1, false},
      {"word 2 is 0: no line", {{16, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}, 16, 0,
       false},
      {"words 1 and 3 not read",
       {{16, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 1, 0, 0, 0, 0x55, 0x55, 0x55, 0x55}}, 16, 1, false},
      {"length 17", {{17, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, 16, 0, true},
      {"length 16 most significant first", {{0, 0, 0, 16, 0, 0, 0, 0, 1, 0, 0, 0}}, 16, 0, true},
      {"length 0x110", {{16, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, 16, 0, true},
      {"nothing moved", {{16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, 0, 0, true},
      {"three bytes of a zero length", {{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, 3, 0, true},
      {"nine bytes: word 2 is its first byte", {{16, 0, 0, 0, 0, 0, 0, 0, 7, 9, 9, 9}}, 9, 7, false},
  };
  CPelkUSB &slot = ConnectDrive('E');
  for (const MemberCase &m : kMembers) {
    for (const ReplyCase &c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.name);
      AnswerWith(c.reply, c.sent);
      Forget();
      EXPECT_EQ((slot.*m.member)(), c.result);
      EXPECT_EQ(Traces(), c.sizeLine ? std::vector<std::string>{m.sizeLine} : std::vector<std::string>{});
      // A reply of the wrong length still came over a working transfer, so it does not clear
      // m_bAvailable.
      EXPECT_EQ(Fields(slot).m_bAvailable, 1);
    }
  }
}

// The member's own line comes after what the transport traced; with no
// device handle nothing is sent and m_bAvailable keeps its value, whatever
// it was.
TEST_F(ServiceLockTest, FailedTransfersWriteTheMembersLine) {
  enum class Path { NoHandle, CheckCondition, RequestFails, NoAnswer };
  const struct {
    const char *name;
    Path path;
  } paths[] = {{"no device handle", Path::NoHandle},
               {"check condition", Path::CheckCondition},
               {"request fails", Path::RequestFails},
               {"no answer", Path::NoAnswer}};
  for (const MemberCase &m : kMembers) {
    for (const auto &p : paths) {
      SCOPED_TRACE(std::string(m.name) + ": " + p.name);
      // Each round starts from an unconnected library. drive_ must be cleared along with the
      // drive, because the no-handle path connects nothing and Forget would otherwise reach
      // through the pointer to the removed drive.
      ResetLibraryState();
      Devices().RemoveDrive('E');
      drive_ = nullptr;
      // Slot 7 would belong to drive H, which this test never connects, so it has no device
      // handle.
      CPelkUSB &slot = p.path == Path::NoHandle ? Slots()[7] : ConnectDrive('E');
      if (p.path == Path::CheckCondition) {
        // Faults are set after the connect so that its identify cannot use them up. This one
        // matches the member's operation and, by FaultOn's default count, serves one command.
        Fw().InjectFault(FaultOn(GROUP_SERVICE, m.operation, emu::FaultKind::CheckCondition));
      } else if (p.path == Path::RequestFails) {
        Devices().FailPassThrough(1);
      } else if (p.path == Path::NoAnswer) {
        Fw().InjectFault(FaultOn(GROUP_SERVICE, m.operation, emu::FaultKind::NoAnswer));
      }
      for (std::int32_t before : {0, 1}) {
        // The connected paths run once, starting from 1, since the fall to 0 is what they check
        // and the fault covers a single command. Without a handle both starting values are tried,
        // to show that neither changes.
        if (p.path != Path::NoHandle && before == 0) continue;
        Fields(slot).m_bAvailable = before;
        Forget();
        EXPECT_EQ((slot.*m.member)(), 0);
        std::vector<std::string> expected;
        if (p.path == Path::NoHandle) expected.push_back(kGuardLine);
        if (m.transferFailedLine != nullptr) expected.push_back(m.transferFailedLine);
        // The whole list is compared, so an extra line or a different order fails as well.
        EXPECT_EQ(Traces(), expected);
        if (p.path == Path::NoHandle) {
          EXPECT_TRUE(sim_.SentCommands().empty());
          EXPECT_EQ(Fields(slot).m_bAvailable, before);
        } else {
          EXPECT_EQ(Fields(slot).m_bAvailable, 0);
        }
      }
    }
  }
}

// The same family on the bulk-only road: the block goes out in a CBW and the
// reply comes back through the data phase.
TEST_F(ServiceLockTest, ScannerSlotUsesTheSameBlocks) {
  emu::BulkOnlyDevice &scanner = AddSupportedScanner(0);
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_ID_BASE), 1);
  CPelkUSB &slot = Slots()[SCANNER_SLOT];
  // Drops the connect's own commands, so that the list at the end holds just the four sent here.
  sim_.ClearCalls();
  EXPECT_EQ(slot.xServiceLock(), 1);
  EXPECT_TRUE(scanner.Fw().LockHeld());
  EXPECT_EQ(slot.xServiceIsLock(), 1);
  EXPECT_EQ(slot.xServiceUnLock(), 1);
  emu::Fault shortLength = FaultOn(GROUP_SERVICE, SERVICE_IS_FINISH, emu::FaultKind::ReplyLength);
  // One short of the required 16, so the member must trace its size line and return 0.
  shortLength.replyLength = 15;
  scanner.Fw().InjectFault(shortLength);
  // Clears the traces but not the recorded calls: the command list below still needs the three
  // earlier commands.
  System().ClearTraces();
  EXPECT_EQ(slot.xServiceIsFinish(), 0);
  const auto traces = Traces();
  ASSERT_FALSE(traces.empty());
  // Only the last line is compared, which leaves room for lines the transport writes before the
  // member's own.
  EXPECT_EQ(traces.back(), "[MsdcPelkHost] xServiceIsFinish(): Size not match!\r\n");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"lock", "is-lock", "unlock", "is-finish"}));
}

}  // namespace
}  // namespace pelk::test
