// Which command of a call failed, at which step, and what the device said:
// the record a tool reads to lead its error with one plain line.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "frame/last_failure.h"

namespace pelk::test {
namespace {

// Runs each test with a simulated drive E: and a scanner in place and the drive's slot already
// connected. A test connects the scanner's slot itself when it needs it.
class LastFailureTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    drive_ = &Devices().AddDrive('E');
    scanner_ = &AddSupportedScanner(0);
    ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
  }
  emu::DriveDevice *drive_ = nullptr;
  emu::BulkOnlyDevice *scanner_ = nullptr;
};

// The id of a drive slot is its letter's place in the alphabet, so E is 5; the scanner's slot is
// numbered from 256.
constexpr std::int32_t E = 5;
constexpr std::int32_t SCAN0 = 256;

TEST_F(LastFailureTest, FirstFailedCommandOfTheCallOnEitherRoad) {
  // One way for a 16-byte memory read to fail and the record expected of it. The two refusal cases
  // arm nothing, because the address alone makes the read fail.
  struct Case {
    const char *what;
    std::int32_t id;
    std::function<void(sim::SimDevices &, emu::BulkOnlyDevice &)> arm;
    std::int32_t step;
    std::uint8_t senseKey, asc;
  };
  auto fault = [](emu::FaultKind kind) {
    return [kind](sim::SimDevices &, emu::BulkOnlyDevice &scanner) { scanner.Fw().InjectFault(emu::Fault::Next(kind)); };
  };
  const Case cases[] = {
      {"past the drive's memory", E, [](sim::SimDevices &, emu::BulkOnlyDevice &) {}, PELKUSB_EXT_STEP_REFUSED, 0x05, 0x21},
      {"past the scanner's memory", SCAN0, [](sim::SimDevices &, emu::BulkOnlyDevice &) {}, PELKUSB_EXT_STEP_REFUSED, 0x05, 0x21},
      {"drive request fails", E, [](sim::SimDevices &devices, emu::BulkOnlyDevice &) { devices.FailPassThrough(); },
       PELKUSB_EXT_STEP_NO_ANSWER, 0, 0},
      {"scanner held by another program", SCAN0, [](sim::SimDevices &devices, emu::BulkOnlyDevice &) { devices.FailBulkBracket(); },
       PELKUSB_EXT_STEP_BUSY, 0, 0},
      {"command wrapper refused", SCAN0, fault(emu::FaultKind::CbwRefused), PELKUSB_EXT_STEP_NOT_SENT, 0, 0},
      {"data phase fails", SCAN0, fault(emu::FaultKind::DataPhaseFails), PELKUSB_EXT_STEP_DATA_PHASE, 0, 0},
      {"status wrapper not read", SCAN0, fault(emu::FaultKind::CswReadFails), PELKUSB_EXT_STEP_NO_STATUS, 0, 0},
      {"status wrapper of another tag", SCAN0, fault(emu::FaultKind::CswWrongTag), PELKUSB_EXT_STEP_BAD_STATUS, 0, 0},
      {"phase error", SCAN0, fault(emu::FaultKind::CswPhaseError), PELKUSB_EXT_STEP_PHASE_ERROR, 0, 0},
      {"short data", SCAN0, [](sim::SimDevices &, emu::BulkOnlyDevice &scanner) {
         emu::Fault f = emu::Fault::Next(emu::FaultKind::ShortData);
         // 3 of the 16 bytes asked for arrive, which the record must give back as dwMoved 3
         // against dwWanted 16.
         f.bytes = 3;
         scanner.Fw().InjectFault(f);
       }, PELKUSB_EXT_STEP_SHORT_DATA, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(PelkUSB_ConnectToDevice(c.id), 1);
    // Armed only after the connect, so that the fault meets the read below and not a command of
    // the connect.
    c.arm(Devices(), *scanner_);
    std::uint8_t buffer[16] = {};
    // Inside memory, unless the case is the refusal of an address past it.
    const std::uint32_t address = c.step == PELKUSB_EXT_STEP_REFUSED ? 0x01000000 : 0x1000;
    EXPECT_EQ(PelkUSB_MemoryRead(c.id, address, sizeof buffer, buffer), 0);
    const PelkUSB_Ext_Failure &failure = LastFailure();
    EXPECT_EQ(failure.nStep, c.step);
    EXPECT_EQ(failure.abyCdb[0], OP_MEMORY_READ);
    EXPECT_EQ(failure.bStillImage, c.id == SCAN0 ? 1 : 0);
    // Only a refusal carries sense data, here key 5 with code 21h, SCSI's illegal request for an
    // address out of range. The other steps must leave the sense fields at zero, with nothing kept
    // from the refusals earlier in the table.
    EXPECT_EQ(failure.bHasSense, c.step == PELKUSB_EXT_STEP_REFUSED ? 1 : 0);
    EXPECT_EQ(failure.bySenseKey, c.senseKey);
    EXPECT_EQ(failure.byAsc, c.asc);
    EXPECT_EQ(failure.byAscq, 0);
    if (c.step == PELKUSB_EXT_STEP_NO_ANSWER) {
      EXPECT_EQ(failure.dwSeconds, 15u);
    }
    if (c.step == PELKUSB_EXT_STEP_SHORT_DATA) {
      EXPECT_EQ(failure.dwWanted, 16u);
      EXPECT_EQ(failure.dwMoved, 3u);
    }
    // The next call starts afresh.
    EXPECT_EQ(PelkUSB_MemoryRead(c.id, 0x1000, sizeof buffer, buffer), 1);
    EXPECT_EQ(LastFailure().nStep, PELKUSB_EXT_STEP_NONE);
  }
}

TEST_F(LastFailureTest, TheCauseIsKeptNotWhatFollowed) {
  // The call's own command is refused; the service's closing commands that
  // follow do not replace it.
  std::uint8_t block[4] = {};
  EXPECT_EQ(PelkUSB_Call(E, 0x1234, block, sizeof block), 0);
  EXPECT_EQ(LastFailure().nStep, PELKUSB_EXT_STEP_REFUSED);
  // The step alone would not tell which command was kept; these two bytes of the command block
  // name the call itself.
  EXPECT_EQ(LastFailure().abyCdb[10], GROUP_REMOTE_PROC);
  EXPECT_EQ(LastFailure().abyCdb[11], REMOTE_PROC_CALL);

  // A slot never connected sends nothing.
  EXPECT_EQ(PelkUSB_ConnectIsAvailable(6), 0);
  EXPECT_EQ(LastFailure().nStep, PELKUSB_EXT_STEP_NOT_CONNECTED);
}

}  // namespace
}  // namespace pelk::test
