// Connecting a slot to a device: the drive connect with its identify check
// and named event, the scanner connect with its table of supported devices,
// the identify check on an open slot, and Reconnect's search for a drive.
// Each test compares the platform calls the connect made, in order, with
// the trace lines among them, and the slot it left behind.
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "PelkUSB.h"
#include "connect/supported_scanners.h"
#include "core_access.h"
#include "fixture.h"

namespace pelk::test {
namespace {

using sim::PlatformCall;
using Kind = PlatformCall::Kind;

// StepsSinceMark compares a pass-through's command block with these sixteen bytes as a whole, so a
// block that differs in a single byte is listed as "pass-through other" and fails the test that
// expected an identify.
const emu::Cdb IDENTIFY_BLOCK{{0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0}};
// The line a transfer leaves when its slot has no open handle. The carriage return and newline
// belong to the text, since the tests compare it verbatim.
const char *const GUARD_LINE = "[MsdcPelkHost] xTransmitToDevice: m_hDisk == INVALID_HANDLE_VALUE\r\n";

// A copy of a slot's four fields, so that a test can state the whole slot in one comparison.
// Handles compare by value: equal means the very same handle, not another one opened on the same
// path. A slot that was never connected reads {0x20, INVALID_HANDLE_VALUE, nullptr, 1}; note that
// the empty disk handle and the empty event handle are different values.
struct SlotState {
  std::int32_t cDevice;
  HANDLE hDisk;
  HANDLE hService;
  std::int32_t bAvailable;
  bool operator==(const SlotState &o) const {
    return cDevice == o.cDevice && hDisk == o.hDisk && hService == o.hService && bAvailable == o.bAvailable;
  }
};

// The values are copied out, so a state taken before a step still shows the old slot after the
// step has changed it.
SlotState StateOf(const CPelkUSB &slot) {
  const auto fields = Fields(slot);
  return {fields.m_cDevice, fields.m_hDisk, fields.m_hService, fields.m_bAvailable};
}

// Pads each id with zeros to at least four upper-case hex digits. Two full 32-bit ids would make
// 48 characters and a terminator, which fits the buffer. The text has no "trace " prefix, because
// it also labels test cases; where it stands for a step, the caller puts the prefix in front.
std::string VidPidLine(std::uint32_t vid, std::uint32_t pid) {
  char line[64];
  std::snprintf(line, sizeof line, "[ConnectToScanner]vid=0x%04X, pid=0x%04X", vid, pid);
  return line;
}

// Carries the full device id, such as 300, and not the USBSCAN index 44. As with VidPidLine, the
// caller adds the "trace " prefix.
std::string ScannerLine(std::int32_t hDevice) {
  return "[ConnectToScanner]m_cDevice = " + std::to_string(hDevice);
}

// The export's own line, as a step of the call log.
std::string ExportLine(std::int32_t hDevice) {
  // Unlike the two helpers above, this one already has the "trace " prefix, and it ends in a
  // newline because the export's trace does.
  return "trace PelkUSB_ConnectToDevice,hDevice=" + std::to_string(hDevice) + "\n";
}

// The fixture behind all four groups of tests; each group gives it an alias so that its tests run
// under their own name. The usual course is to build the devices, call Mark, make one connect, and
// then compare StepsSinceMark and StateOf with what is expected.
class ConnectTest : public LibraryTest {
 protected:
  // Takes an upper-case letter: 'E' gives index 4, the slot that the exports reach with id 5.
  CPelkUSB &Slot(char letter) { return Slots()[letter - 'A']; }
  // Ids above 26 share this one slot: the tests reach it with 27, 256, 300 and 1000 alike.
  CPelkUSB &ScannerSlot() { return Slots()[SCANNER_SLOT]; }

  // What follows the mark is what the step under test did.
  void Mark() { mark_ = sim_.Calls().size(); }

  // Returns a copy cut from the whole log, so the mark must not lie beyond the log's end. Indexes
  // into the result count from the mark: after a drive connect through the export, 0 is the trace,
  // 1 the drive type, 2 the open.
  std::vector<PlatformCall> CallsSinceMark() const {
    const auto calls = sim_.Calls();
    return {calls.begin() + static_cast<std::ptrdiff_t>(mark_), calls.end()};
  }

  // The calls since the mark, one short line each: the path, root or event
  // name it was made with and whether it failed, or a trace line verbatim.
  std::vector<std::string> StepsSinceMark() const {
    // A close carries a handle but no name, so the names have to be gathered from the opens and
    // creates. The loop therefore starts at the first call of the log and not at the mark: an
    // event closed after the mark was often created before it.
    std::map<HANDLE, std::string> eventNames;
    std::vector<std::string> steps;
    const auto calls = sim_.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const PlatformCall &c = calls[i];
      // A result of zero counts as failure here. Just the opens and the event calls use this
      // suffix; the descriptor request below counts as good with a result of exactly 1.
      const std::string failed = c.result != 0 ? "" : " (fails)";
      std::string step;
      switch (c.kind) {
        case Kind::Trace: step = "trace " + c.text; break;
        case Kind::LogicalDriveStrings: step = "drive list"; break;
        case Kind::DriveType: step = "type " + c.text; break;
        case Kind::OpenDevice: step = "open " + c.text + failed; break;
        case Kind::CloseDevice: step = "close " + c.text; break;
        case Kind::GetDescriptor: step = "descriptor" + std::string(c.result == 1 ? "" : " (fails)"); break;
        case Kind::PassThrough:
          step = std::string("pass-through ") + (c.cdb == IDENTIFY_BLOCK ? "identify" : "other");
          break;
        case Kind::WritePipe: step = "write pipe"; break;
        case Kind::ReadPipe: step = "read pipe"; break;
        case Kind::OpenEvent: step = "open event " + c.text + failed; break;
        case Kind::CreateEvent: step = "create event " + c.text + failed; break;
        // If the handle was never seen in an open or create, the lookup yields an empty name and
        // the step ends after "close event ", which no expected list matches.
        case Kind::CloseEvent: step = "close event " + eventNames[c.handle]; break;
        default: step = "other"; break;
      }
      // A failed call has no handle and is not recorded. If a handle value is used again for
      // another event, the later name overwrites the earlier one, so a close is named after the
      // event that the handle stood for at that time.
      if ((c.kind == Kind::OpenEvent || c.kind == Kind::CreateEvent) && c.handle != nullptr)
        eventNames[c.handle] = c.text;
      // Calls before the mark have served to fill eventNames and are dropped here.
      if (i >= mark_) steps.push_back(step);
    }
    return steps;
  }

  // Connects removable drive `letter` (added here) into its own slot.
  CPelkUSB &ConnectDrive(char letter, emu::FirmwareConfig config = {}) {
    // The id is the letter's place in the alphabet: 'E' is 69, and 69 - 64 = 5. The result is
    // checked with EXPECT because ASSERT needs a function that returns void, so a test goes on
    // with the slot even if this connect failed.
    Devices().AddDrive(letter, emu::DriveKind::Removable, std::move(config));
    EXPECT_EQ(PelkUSB_ConnectToDevice(letter - 64), 1);
    return Slot(letter);
  }

  // An index into the whole call log, not a count of steps. While it is 0, a test sees the log
  // from its beginning.
  std::size_t mark_ = 0;
};

// ---------------------------------------------------------------------------
// The drive connect.

using ConnectDriveTest = ConnectTest;

// The event is looked for by name first and created only if that fails, and both happen after the
// identify check has passed. The third case shows that the event is not a condition of the
// connect: with neither call working the result is still 1 and m_hService stays null.
TEST_F(ConnectDriveTest, RemovableDriveConnectsWithItsNamedEvent) {
  // openFails and createFails go to the simulated system: 0 leaves the call alone, 1 makes it
  // fail. In the first case the open fails without such help, because no event of that name exists
  // yet.
  struct Case {
    const char *name;
    bool eventExists;  // another process created it already
    int openFails, createFails;
    std::vector<std::string> eventSteps;
    bool hasEvent;
  };
  const Case cases[] = {
      {"event created", false, 0, 0,
       {"open event PELKUSB_EVENT_E (fails)", "create event PELKUSB_EVENT_E"}, true},
      {"event opened", true, 0, 0, {"open event PELKUSB_EVENT_E"}, true},
      {"neither works", false, 1, 1,
       {"open event PELKUSB_EVENT_E (fails)", "create event PELKUSB_EVENT_E (fails)"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a slot without an event. A slot still connected to E would keep its event
    // and make no event call, as SameLetterKeepsItsEvent shows.
    ResetLibraryState();
    Devices().AddDrive('E');
    HANDLE other = nullptr;
    if (c.eventExists) {
      other = System().CreateNamedEvent("PELKUSB_EVENT_E");
      // With the signal cleared beforehand, the check below can tell an event that was merely
      // opened from one that was set on the way.
      System().SetEventSignalled("PELKUSB_EVENT_E", false);  // taken by its holder
    }
    System().FailEventOpen(c.openFails);
    System().FailEventCreate(c.createFails);
    Mark();

    EXPECT_EQ(PelkUSB_ConnectToDevice(5), 1);

    std::vector<std::string> expected = {ExportLine(5), R"(type E:\)", R"(open \\.\E:)", "pass-through identify"};
    expected.insert(expected.end(), c.eventSteps.begin(), c.eventSteps.end());
    EXPECT_EQ(StepsSinceMark(), expected);
    const CPelkUSB &slot = Slot('E');
    // The slot holds the letter's character code, 64 + 5 = 69, and not the id 5.
    EXPECT_EQ(Fields(slot).m_cDevice, 69);
    EXPECT_EQ(Devices().PathOf(Fields(slot).m_hDisk), R"(\\.\E:)");
    EXPECT_EQ(Fields(slot).m_bAvailable, 1);
    if (c.hasEvent) {
      EXPECT_EQ(System().EventName(Fields(slot).m_hService), "PELKUSB_EVENT_E");
      // Both handles lead to the same named event, but the slot must have one of its own: the test
      // closes its handle at the end of the case.
      EXPECT_NE(Fields(slot).m_hService, other);
      // A created event starts signalled; an opened one keeps its state.
      EXPECT_EQ(System().EventSignalled("PELKUSB_EVENT_E"), !c.eventExists);
    } else {
      EXPECT_EQ(Fields(slot).m_hService, nullptr);
    }

    // The identify command went out on the new handle with the slot's timeout.
    const auto calls = CallsSinceMark();
    // The identify is the fourth call, after the trace, the drive type and the open. ASSERT stops
    // the test here, since reading calls[3] from a shorter list would be out of bounds.
    ASSERT_GE(calls.size(), 4u);
    const PlatformCall &identify = calls[3];
    EXPECT_EQ(identify.handle, Fields(slot).m_hDisk);
    EXPECT_EQ(identify.dataIn, 1);
    // Four bytes are asked for, the size of the signature that the check compares.
    EXPECT_EQ(identify.length, 4u);
    // The timeout is in seconds: FailedIdentifyTransferKeepsTheVolume sees the same slot setting
    // hold a silent device for 15000 ms.
    EXPECT_EQ(identify.timeout, 15u);
    EXPECT_TRUE(identify.delivered);

    // No other slot took part.
    for (std::int32_t k = 0; k < DEVICE_SLOT_COUNT; ++k) {
      // Index 4 is E's own slot; the others must still look as if they had never been used.
      if (k == 4) continue;
      EXPECT_EQ(Fields(Slots()[k]).m_hDisk, INVALID_HANDLE_VALUE) << k;
      EXPECT_EQ(Fields(Slots()[k]).m_cDevice, 0x20) << k;
    }
    // This handle is the test's own and not the slot's, so the test has to close it.
    if (other != nullptr) System().CloseEvent(other);
  }
}

// Every id from 1 to 26 connects its own letter into its own slot, drive A
// included: only the scans skip A.
TEST_F(ConnectDriveTest, EveryLetterIntoItsOwnSlot) {
  // The drives are all present before the first connect, so a connect that picked the wrong letter
  // would still find a drive, and the path check would show it.
  for (char letter = 'A'; letter <= 'Z'; ++letter) Devices().AddDrive(letter);
  for (std::int32_t id = 1; id <= 26; ++id) {
    // Id 1 gives 65, which is 'A', and id 26 gives 90, which is 'Z'.
    const char letter = static_cast<char>(64 + id);
    SCOPED_TRACE(std::string(1, letter));
    ASSERT_EQ(PelkUSB_ConnectToDevice(id), 1);
    const CPelkUSB &slot = Slots()[id - 1];
    EXPECT_EQ(Fields(slot).m_cDevice, letter);
    EXPECT_EQ(Devices().PathOf(Fields(slot).m_hDisk), std::string("\\\\.\\") + letter + ":");
    EXPECT_EQ(System().EventName(Fields(slot).m_hService), std::string("PELKUSB_EVENT_") + letter);
  }
  // The connections exist side by side: a later connect closes nothing that belongs to an earlier
  // slot.
  EXPECT_EQ(Devices().OpenDeviceHandles(), 26u);
  EXPECT_EQ(System().OpenEventHandles(), 26u);
}

// Drive E is there, so a refused 'e' shows that lower case is not folded to upper case. '@' and
// '[' are the neighbours of 'A' and 'Z' and test both ends of the range; '\x85' is a negative
// value where char is signed.
TEST_F(ConnectDriveTest, OnlyUpperCaseLettersAreTried) {
  Devices().AddDrive('E');
  for (const char c : {'a', 'e', 'z', '@', '[', '0', ' ', '\0', '\x85'}) {
    SCOPED_TRACE(static_cast<int>(c));
    Mark();
    // Called on the slot itself, not through the export, so not even the export's trace may appear
    // in the log.
    EXPECT_EQ(Slot('E').ConnectToDrive(c), 0);
    EXPECT_TRUE(CallsSinceMark().empty());
    EXPECT_EQ(StateOf(Slot('E')), (SlotState{0x20, INVALID_HANDLE_VALUE, nullptr, 1}));
  }
}

// A letter that is not a removable drive is refused before anything is
// opened, and a slot that is already connected keeps all it holds.
TEST_F(ConnectDriveTest, FixedOrMissingDriveOpensNothing) {
  // The two flags give four cases, since what must stay untouched differs: an empty slot in the
  // first two, an open volume and its event in the last two.
  struct Case {
    const char *name;
    bool connectedBefore;
    bool fixed;  // otherwise there is no drive at all
  };
  const Case cases[] = {
      {"fixed disk", false, true},
      {"no drive", false, false},
      {"fixed disk, slot connected", true, true},
      {"no drive, slot connected", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryState();
    // ResetLibraryState does not take simulated devices away, so the drive of the case before has
    // to be removed by hand.
    Devices().RemoveDrive('E');
    if (c.connectedBefore) ConnectDrive('E');
    // The letter now names a fixed disk, or nothing (the drive was unplugged).
    if (c.fixed) Devices().AddDrive('E', emu::DriveKind::Fixed);
    else Devices().RemoveDrive('E');
    // Taken after the drive was swapped or removed, so that the comparison below covers the
    // connect alone.
    const SlotState before = StateOf(Slot('E'));
    Mark();

    EXPECT_EQ(PelkUSB_ConnectToDevice(5), 0);
    // The drive type is the first thing asked, and its answer ends the attempt: no open follows,
    // and no close of the volume the slot may hold.
    EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{ExportLine(5), R"(type E:\)"}));
    EXPECT_EQ(StateOf(Slot('E')), before);
    if (c.connectedBefore) {
      EXPECT_TRUE(Devices().IsOpen(before.hDisk));
    }
  }
}

// A failed open is treated differently from a refused drive type. Once the open has been tried,
// the slot takes over its result, even a failure, and gives up the volume it had.
TEST_F(ConnectDriveTest, VolumeThatDoesNotOpen) {
  Devices().AddDrive('E');
  Devices().FailOpen(R"(\\.\E:)");
  Mark();
  EXPECT_EQ(PelkUSB_ConnectToDevice(5), 0);
  EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{ExportLine(5), R"(type E:\)", R"(open \\.\E: (fails))"}));
  EXPECT_EQ(StateOf(Slot('E')), (SlotState{0x20, INVALID_HANDLE_VALUE, nullptr, 1}));

  // A slot that was connected loses its volume, which is closed, not leaked;
  // the letter and the event stay.
  CPelkUSB &slot = ConnectDrive('E');
  // ConnectDrive has just opened the same path with success, so the failure has to be ordered
  // again for the second half.
  const SlotState before = StateOf(slot);
  Devices().FailOpen(R"(\\.\E:)");
  Mark();
  EXPECT_EQ(PelkUSB_ConnectToDevice(5), 0);
  EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{ExportLine(5), R"(type E:\)", R"(open \\.\E: (fails))",
                                                        R"(close \\.\E:)"}));
  EXPECT_EQ(CallsSinceMark().back().handle, before.hDisk);
  // The letter alone does not tell whether a slot is connected. Here it still says 'E' although
  // there is no volume; m_hDisk is what counts.
  EXPECT_EQ(StateOf(slot), (SlotState{'E', INVALID_HANDLE_VALUE, before.hService, 1}));
  EXPECT_EQ(Devices().OpenDeviceHandles(), 0u);
}

// A device that answers with the wrong signature is a stranger, and its volume is closed again.
// This differs from a transfer that fails, where the volume stays in the slot.
TEST_F(ConnectDriveTest, WrongSignatureClosesTheVolume) {
  // Each entry breaks the match in its own way: the right letters in reverse order, a last letter
  // in lower case, a last byte of zero, nothing right at all, and a wrong first letter. A
  // comparison that ignored case, or looked at just three bytes, would let one of them through.
  const std::array<std::uint8_t, 4> signatures[] = {
      {{'K', 'L', 'E', 'P'}}, {{'P', 'E', 'L', 'k'}}, {{'P', 'E', 'L', 0}}, {{0, 0, 0, 0}}, {{'X', 'E', 'L', 'K'}},
  };
  for (const auto &signature : signatures) {
    // Built from a pair of iterators because a signature may contain zero bytes, which would end a
    // plain C string early.
    SCOPED_TRACE(std::string(signature.begin(), signature.end()));
    ResetLibraryState();
    emu::FirmwareConfig config;
    config.signature = signature;
    Devices().AddDrive('E', emu::DriveKind::Removable, config);
    Mark();

    EXPECT_EQ(PelkUSB_ConnectToDevice(5), 0);
    EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{ExportLine(5), R"(type E:\)", R"(open \\.\E:)",
                                                          "pass-through identify", R"(close \\.\E:)"}));
    const auto calls = CallsSinceMark();
    EXPECT_EQ(calls.back().handle, calls[2].handle);  // the volume it opened
    // The transfer itself went through, so the device counts as answering.
    EXPECT_EQ(StateOf(Slot('E')), (SlotState{0x20, INVALID_HANDLE_VALUE, nullptr, 1}));
    EXPECT_EQ(Devices().OpenDeviceHandles(), 0u);
    // The event comes after the identify check, so a refused device never gets as far as asking
    // for one.
    EXPECT_EQ(System().OpenEventHandles(), 0u);
  }
}

// A drive whose identify transfer fails stays open in the slot: it may
// answer a later identify. Letter and event are not touched.
TEST_F(ConnectDriveTest, FailedIdentifyTransferKeepsTheVolume) {
  // Where the transfer breaks: in the platform request itself, in the status the device returns,
  // or in a device that gives no answer in time.
  enum class Failure { Request, CheckCondition, Firmware };
  // The wait is the slot's timeout of 15 seconds, in simulated milliseconds. The first two
  // failures are reported at once, so they cost no time.
  const struct {
    const char *name;
    Failure failure;
    emu::FaultKind fault;
    std::uint64_t waitMs;  // a device that does not answer holds the connect for the slot's timeout
  } cases[] = {
      {"request fails", Failure::Request, {}, 0},
      {"check condition", Failure::CheckCondition, {}, 0},
      {"firmware locked up", Failure::Firmware, emu::FaultKind::LockUp, 15000},
      {"device silent", Failure::Firmware, emu::FaultKind::NoAnswer, 15000},
  };
  for (const auto &c : cases) {
    for (const bool connectedBefore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (connectedBefore ? ", slot connected" : ""));
      ResetLibraryState();
      // The drive is taken away and added anew because ConnectDrive below needs one that answers,
      // whatever the round before did to it.
      Devices().RemoveDrive('E');
      Devices().AddDrive('E');
      if (connectedBefore) ConnectDrive('E');
      // The fault is put in after this point, so a slot that is to be connected beforehand gets
      // its connection from a healthy drive.
      const SlotState before = StateOf(Slot('E'));
      switch (c.failure) {
        case Failure::Request: Devices().FailPassThrough(1); break;
        case Failure::CheckCondition: {
          // The request reaches the device and comes back with a refusing status; for the connect
          // this counts as a failed transfer just like a request that never got through.
          emu::Fault refused = emu::Fault::Next(emu::FaultKind::Status);
          refused.status = emu::SCSI_CHECK_CONDITION;
          Devices().Drive('E')->Fw().InjectFault(refused);
          break;
        }
        case Failure::Firmware: {
          emu::Fault fault;
          fault.kind = c.fault;
          Devices().Drive('E')->Fw().InjectFault(fault);
          break;
        }
      }
      Mark();
      const std::uint64_t start = System().NowMs();

      EXPECT_EQ(PelkUSB_ConnectToDevice(5), 0);
      EXPECT_EQ(System().NowMs() - start, c.waitMs);
      std::vector<std::string> expected = {ExportLine(5), R"(type E:\)", R"(open \\.\E:)"};
      // The old volume is closed after the new one has opened and before the identify is sent.
      // When the identify then fails, there is no way back to the old one.
      if (connectedBefore) expected.push_back(R"(close \\.\E:)");  // the volume it held
      expected.push_back("pass-through identify");
      EXPECT_EQ(StepsSinceMark(), expected);

      const CPelkUSB &slot = Slot('E');
      // Index 2 is the open, after the export's trace and the drive type.
      const HANDLE opened = CallsSinceMark()[2].handle;
      // The slot holds the new handle, and m_bAvailable has gone to 0. That flag follows the
      // transfer: a wrong signature leaves it at 1, because there the answer did arrive.
      EXPECT_EQ(StateOf(slot), (SlotState{before.cDevice, opened, before.hService, 0}));
      EXPECT_TRUE(Devices().IsOpen(opened));
      // One handle in both variants: the new volume took the place of the old one instead of
      // joining it.
      EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);
      if (connectedBefore) {
        EXPECT_EQ(CallsSinceMark()[3].handle, before.hDisk);
        EXPECT_FALSE(Devices().IsOpen(before.hDisk));
      }
    }
  }

  // The drive answers again: the next connect replaces the volume it left,
  // closing it, and brings the event.
  Devices().Drive('E')->Fw().ClearFaults();
  const HANDLE left = Fields(Slot('E')).m_hDisk;
  Mark();
  EXPECT_EQ(PelkUSB_ConnectToDevice(5), 1);
  EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{ExportLine(5), R"(type E:\)", R"(open \\.\E:)",
                                                        R"(close \\.\E:)", "pass-through identify"}));
  EXPECT_EQ(CallsSinceMark()[3].handle, left);
  EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);
  // The good transfer sets the flag back to 1; nothing else has to be reset after a failure.
  EXPECT_EQ(Fields(Slot('E')).m_bAvailable, 1);
}

TEST_F(ConnectDriveTest, SameLetterKeepsItsEvent) {
  CPelkUSB &slot = ConnectDrive('E');
  const SlotState first = StateOf(slot);
  Mark();

  EXPECT_EQ(PelkUSB_ConnectToDevice(5), 1);
  // No event call at all; the first volume is closed, not leaked.
  EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{ExportLine(5), R"(type E:\)", R"(open \\.\E:)",
                                                        R"(close \\.\E:)", "pass-through identify"}));
  EXPECT_EQ(CallsSinceMark()[3].handle, first.hDisk);
  EXPECT_EQ(Fields(slot).m_hService, first.hService);
  // The new volume is opened before the old one is closed, so both handles exist for a moment and
  // cannot have the same value.
  EXPECT_NE(Fields(slot).m_hDisk, first.hDisk);
  EXPECT_TRUE(Devices().IsOpen(Fields(slot).m_hDisk));
  EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);
  EXPECT_EQ(System().OpenEventHandles(), 1u);
}

// A slot that connects to another letter than the one it holds changes its
// event for that letter's; one that has no event just gets the new one.
TEST_F(ConnectDriveTest, AnotherLetterBringsItsOwnEvent) {
  for (const bool hadEvent : {true, false}) {
    SCOPED_TRACE(hadEvent ? "slot had an event" : "slot had none");
    ResetLibraryState();
    // The one failure of each kind is used up by connecting E. The connect to F then fails to open
    // its event because it does not exist, and creates it.
    if (!hadEvent) {
      System().FailEventOpen(1);
      System().FailEventCreate(1);
    }
    CPelkUSB &slot = ConnectDrive('E');
    ASSERT_EQ(Fields(slot).m_hService != nullptr, hadEvent);
    const HANDLE diskE = Fields(slot).m_hDisk;
    Devices().AddDrive('F');
    Mark();

    // Called on the slot directly, because the export would take id 6 to F's own slot.
    EXPECT_EQ(slot.ConnectToDrive('F'), 1);
    // The old event is closed after F has identified. Up to that point a failed connect leaves the
    // slot with E's event.
    std::vector<std::string> expected = {R"(type F:\)", R"(open \\.\F:)", R"(close \\.\E:)", "pass-through identify"};
    if (hadEvent) expected.push_back("close event PELKUSB_EVENT_E");
    expected.push_back("open event PELKUSB_EVENT_F (fails)");
    expected.push_back("create event PELKUSB_EVENT_F");
    EXPECT_EQ(StepsSinceMark(), expected);
    EXPECT_EQ(CallsSinceMark()[2].handle, diskE);
    EXPECT_EQ(Fields(slot).m_cDevice, 'F');
    EXPECT_EQ(Devices().PathOf(Fields(slot).m_hDisk), R"(\\.\F:)");
    EXPECT_EQ(System().EventName(Fields(slot).m_hService), "PELKUSB_EVENT_F");
    // The slot held the last handle to E's event, so closing it removes the event from the system.
    EXPECT_FALSE(System().EventExists("PELKUSB_EVENT_E"));
    EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);
    EXPECT_EQ(System().OpenEventHandles(), 1u);
  }
}

// ---------------------------------------------------------------------------
// The scanner connect.

using ConnectScannerTest = ConnectTest;

// Scanners share one event name, whatever their index. The connect relies on the descriptor's ids
// and sends no identify command: between the open and the last trace there is no transfer over the
// pipes.
TEST_F(ConnectScannerTest, SupportedScannerConnectsWithTheSharedEvent) {
  const std::uint32_t vid = g_SupportedScanners[0].dwVendorId, pid = g_SupportedScanners[0].dwProductId;
  struct Case {
    const char *name;
    bool eventExists;
    int openFails, createFails;
    // The scanner connect traces its way through the event calls: one line before the open, a
    // second one before the create. With an event that can be opened, the second line and the
    // create are missing.
    std::vector<std::string> eventSteps;
    bool hasEvent;
  };
  const Case cases[] = {
      {"event created", false, 0, 0,
       {"trace [ConnectToScanner]m_hService == NULL", "open event PELKUSB_EVENT_u (fails)",
        "trace [ConnectToScanner]m_hService == NULL (2)", "create event PELKUSB_EVENT_u"},
       true},
      {"event opened", true, 0, 0, {"trace [ConnectToScanner]m_hService == NULL", "open event PELKUSB_EVENT_u"}, true},
      {"neither works", false, 1, 1,
       {"trace [ConnectToScanner]m_hService == NULL", "open event PELKUSB_EVENT_u (fails)",
        "trace [ConnectToScanner]m_hService == NULL (2)", "create event PELKUSB_EVENT_u (fails)"},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The slot must be without an event at the start of each case; a scanner connect leaves an
    // event it finds in the slot alone and would make none of these calls.
    ResetLibraryState();
    AddSupportedScanner(44);
    HANDLE other = c.eventExists ? System().CreateNamedEvent("PELKUSB_EVENT_u") : nullptr;
    System().FailEventOpen(c.openFails);
    System().FailEventCreate(c.createFails);
    Mark();

    EXPECT_EQ(PelkUSB_ConnectToDevice(300), 1);

    // The USBSCAN index is the id less 256, so 300 opens USBSCAN44.
    std::vector<std::string> expected = {ExportLine(300), R"(open \\.\USBSCAN44)", "descriptor",
                                         "trace " + VidPidLine(vid, pid), "trace [ConnectToScanner]find scanner!"};
    expected.insert(expected.end(), c.eventSteps.begin(), c.eventSteps.end());
    expected.push_back("trace " + ScannerLine(300));
    EXPECT_EQ(StepsSinceMark(), expected);

    const CPelkUSB &slot = ScannerSlot();
    // The whole id is stored, not the index 44 that went into the path. A drive stores its letter
    // code here, so the value also shows which sort of device the slot was last connected to.
    EXPECT_EQ(Fields(slot).m_cDevice, 300);
    EXPECT_EQ(Devices().PathOf(Fields(slot).m_hDisk), R"(\\.\USBSCAN44)");
    EXPECT_EQ(Fields(slot).m_hService != nullptr, c.hasEvent);
    if (c.hasEvent) {
      EXPECT_EQ(System().EventName(Fields(slot).m_hService), "PELKUSB_EVENT_u");
      EXPECT_NE(Fields(slot).m_hService, other);
    }
    // The descriptor was asked on the handle that the slot now holds.
    EXPECT_EQ(CallsSinceMark()[2].handle, Fields(slot).m_hDisk);
    if (other != nullptr) System().CloseEvent(other);
  }
}

// The table is searched whole: each of the eight pairs is accepted, ids
// next to them are not. A refusal closes the new handle and leaves the
// slot as it was, connected or not.
TEST_F(ConnectScannerTest, OnlyDevicesInTheTableAreAccepted) {
  const std::uint32_t vid = g_SupportedScanners[0].dwVendorId;
  const std::uint32_t firstPid = g_SupportedScanners.front().dwProductId;
  const std::uint32_t lastPid = g_SupportedScanners.back().dwProductId;
  // Adding or removing a table entry stops the build here, so that the cases below are looked at
  // again.
  static_assert(g_SupportedScanners.size() == 8);
  for (const SUPPORTED_SCANNER &pair : g_SupportedScanners) {
    // The refused cases depend on this layout. One past the last and one before the first lie
    // outside the table only if the product ids run on without a gap under a single vendor. A new
    // entry that breaks the run makes the test stop here.
    ASSERT_EQ(pair.dwVendorId, vid);
    ASSERT_EQ(pair.dwProductId, firstPid + static_cast<std::uint32_t>(&pair - g_SupportedScanners.data()));
  }

  struct Case {
    const char *name;
    std::uint32_t vid, pid;
    bool accepted;
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < g_SupportedScanners.size(); ++i)
    cases.push_back({i == 4 ? "fifth pair" : "a pair", vid, g_SupportedScanners[i].dwProductId, true});
  cases.push_back({"one past the last", vid, lastPid + 1, false});
  cases.push_back({"one before the first", vid, firstPid - 1, false});
  // The product id is one from the table, so this pair is refused for its vendor alone. The
  // swapped pair after it shows that each id is compared with its own column.
  cases.push_back({"another vendor", vid + 1, firstPid, false});
  cases.push_back({"ids swapped", firstPid, vid, false});

  for (const bool connectedBefore : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + VidPidLine(c.vid, c.pid) + (connectedBefore ? ", slot connected" : ""));
      ResetLibraryState();
      if (connectedBefore) {
        // The connected variant uses scanner 0, under id 256, so that its handle can be told from
        // the candidate's, which sits at index 7 under id 263.
        AddSupportedScanner(0);
        ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
      }
      Devices().AddScanner(7, static_cast<std::uint16_t>(c.vid), static_cast<std::uint16_t>(c.pid));
      const SlotState before = StateOf(ScannerSlot());
      Mark();

      EXPECT_EQ(PelkUSB_ConnectToDevice(263), c.accepted ? 1 : 0);
      const auto steps = StepsSinceMark();
      const std::vector<std::string> head = {ExportLine(263), R"(open \\.\USBSCAN7)", "descriptor",
                                             "trace " + VidPidLine(c.vid, c.pid)};
      // The slices below start four steps in, so a shorter list must end the test here.
      ASSERT_GE(steps.size(), head.size());
      EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4), head);
      const HANDLE opened = CallsSinceMark()[1].handle;
      if (c.accepted) {
        EXPECT_EQ(steps[4], "trace [ConnectToScanner]find scanner!");
        EXPECT_EQ(Fields(ScannerSlot()).m_cDevice, 263);
        EXPECT_EQ(Fields(ScannerSlot()).m_hDisk, opened);
      } else {
        EXPECT_EQ(std::vector<std::string>(steps.begin() + 4, steps.end()),
                  (std::vector<std::string>{"trace [ConnectToScanner]Scanner not match!", R"(close \\.\USBSCAN7)"}));
        EXPECT_EQ(CallsSinceMark().back().handle, opened);
        // A refusal is decided before the slot is touched: with a connected slot, scanner 0 is
        // still open and still in use afterwards.
        EXPECT_EQ(StateOf(ScannerSlot()), before);
        EXPECT_EQ(Devices().OpenDeviceHandles(), connectedBefore ? 1u : 0u);
      }
    }
  }
}

// Neither pair is in the table, and the ids are traced before the search, so they show up for
// refused devices too. 0x0ABC and 0x00EF need padding, 0xFFFF fills the width, and 0x0000 must not
// shrink to one digit.
TEST_F(ConnectScannerTest, VendorAndProductIdsAreTracedInFourHexDigits) {
  Devices().AddScanner(0, 0x0ABC, 0x00EF);
  Devices().AddScanner(1, 0xFFFF, 0x0000);
  EXPECT_EQ(PelkUSB_ConnectToDevice(256), 0);
  EXPECT_EQ(PelkUSB_ConnectToDevice(257), 0);
  // Traces gives the bare text without the "trace " prefix of the step lists. The export's line
  // ends in a newline, the scanner lines do not.
  EXPECT_EQ(Traces(), (std::vector<std::string>{
                          "PelkUSB_ConnectToDevice,hDevice=256\n", "[ConnectToScanner]vid=0x0ABC, pid=0x00EF",
                          "[ConnectToScanner]Scanner not match!", "PelkUSB_ConnectToDevice,hDevice=257\n",
                          "[ConnectToScanner]vid=0xFFFF, pid=0x0000", "[ConnectToScanner]Scanner not match!"}));
}

// Ids that name no USBSCAN device: the index is formatted as it falls,
// negative for ids below 256, and the open fails without a trace.
TEST_F(ConnectScannerTest, PathThatDoesNotOpen) {
  // Added once for both rounds: it lets the connected variant reach id 256 again after each reset.
  // No other index has a device.
  AddSupportedScanner(0);
  // The index is the id less 256: 27 gives -229, 255 gives -1, 257 gives 1 and 1255 gives 999. Id
  // 27 is the first one past the drive letters.
  const struct {
    std::int32_t id;
    const char *path;
  } cases[] = {
      {27, R"(\\.\USBSCAN-229)"}, {255, R"(\\.\USBSCAN-1)"}, {257, R"(\\.\USBSCAN1)"}, {1255, R"(\\.\USBSCAN999)"},
  };
  for (const bool connectedBefore : {false, true}) {
    ResetLibraryState();
    if (connectedBefore) {
      ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
    }
    const SlotState before = StateOf(ScannerSlot());
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.id) + (connectedBefore ? ", slot connected" : ""));
      Mark();
      EXPECT_EQ(PelkUSB_ConnectToDevice(c.id), 0);
      EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{ExportLine(c.id), std::string("open ") + c.path + " (fails)"}));
      // A scanner that does not open leaves the slot alone, unlike a drive whose volume does not
      // open: there the slot loses the volume it held.
      EXPECT_EQ(StateOf(ScannerSlot()), before);
    }
  }

  // A device that is present but refuses to open.
  ResetLibraryState();
  Devices().FailOpen(R"(\\.\USBSCAN0)");
  Mark();
  EXPECT_EQ(PelkUSB_ConnectToDevice(256), 0);
  // The steps are the same as for a device that is not there; the connect does not tell the two
  // apart.
  EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{ExportLine(256), R"(open \\.\USBSCAN0 (fails))"}));
}

// Three ways to fail leave three different marks on the scanner slot: a failed open and an unknown
// device change nothing, while a failed descriptor request also costs the slot the connection it
// had.
TEST_F(ConnectScannerTest, FailedDescriptorRequestEmptiesTheSlot) {
  for (const bool connectedBefore : {false, true}) {
    SCOPED_TRACE(connectedBefore ? "slot connected" : "slot empty");
    ResetLibraryState();
    AddSupportedScanner(0);
    emu::BulkOnlyDevice &second = AddSupportedScanner(2);
    if (connectedBefore) {
      ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
    }
    const SlotState before = StateOf(ScannerSlot());
    // The fault goes into the second scanner, after the first has connected, so it hits the
    // descriptor request of the connect under test.
    second.Fw().InjectFault(emu::Fault::Next(emu::FaultKind::DescriptorFails));
    Mark();

    EXPECT_EQ(PelkUSB_ConnectToDevice(258), 0);
    std::vector<std::string> expected = {ExportLine(258), R"(open \\.\USBSCAN2)", "descriptor (fails)",
                                         R"(close \\.\USBSCAN2)"};
    // The handle the slot held goes too: closed, not leaked.
    if (connectedBefore) expected.push_back(R"(close \\.\USBSCAN0)");
    EXPECT_EQ(StepsSinceMark(), expected);
    if (connectedBefore) {
      EXPECT_EQ(CallsSinceMark().back().handle, before.hDisk);
    }
    // Only the disk handle is given up. For an empty slot the saved letter and event are 0x20 and
    // null, so one expression serves both rounds.
    EXPECT_EQ(StateOf(ScannerSlot()), (SlotState{before.cDevice, INVALID_HANDLE_VALUE, before.hService, 1}));
    EXPECT_EQ(Devices().OpenDeviceHandles(), 0u);
  }
}

// Any event the slot holds stays: the scanners' own, or a drive's that
// Reconnect brought into the slot.
TEST_F(ConnectScannerTest, SlotKeepsTheEventItHolds) {
  AddSupportedScanner(0);
  AddSupportedScanner(3);
  ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
  const SlotState first = StateOf(ScannerSlot());
  Mark();

  EXPECT_EQ(PelkUSB_ConnectToDevice(259), 1);
  EXPECT_EQ(StepsSinceMark(),
            (std::vector<std::string>{ExportLine(259), R"(open \\.\USBSCAN3)", "descriptor",
                                      "trace " + VidPidLine(g_SupportedScanners[0].dwVendorId,
                                                            g_SupportedScanners[0].dwProductId),
                                      "trace [ConnectToScanner]find scanner!", R"(close \\.\USBSCAN0)",
                                      "trace " + ScannerLine(259)}));
  // Index 5 is the close of scanner 0. It comes after the table search, so the old device is let
  // go only when the new one has been accepted.
  EXPECT_EQ(CallsSinceMark()[5].handle, first.hDisk);
  EXPECT_EQ(Fields(ScannerSlot()).m_hService, first.hService);
  EXPECT_EQ(Devices().PathOf(Fields(ScannerSlot()).m_hDisk), R"(\\.\USBSCAN3)");
  EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);

  // Drive G in the scanner slot, then a scanner again: G's event stays.
  Devices().AddDrive('G');
  // Reconnect looks for drives alone, so it replaces scanner 3 with G and changes the shared event
  // for G's.
  ASSERT_EQ(ScannerSlot().Reconnect(), 1);
  const HANDLE eventG = Fields(ScannerSlot()).m_hService;
  ASSERT_EQ(System().EventName(eventG), "PELKUSB_EVENT_G");
  EXPECT_EQ(PelkUSB_ConnectToDevice(256), 1);
  EXPECT_EQ(Fields(ScannerSlot()).m_cDevice, 256);
  // The scanner connect asks only whether the slot has an event, not whose it is. The drive
  // connect is different: it changes the event when the letter changes.
  EXPECT_EQ(Fields(ScannerSlot()).m_hService, eventG);
  EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);
}

// ---------------------------------------------------------------------------
// The identify check on an open slot.

using ConnectIsAvailableTest = ConnectTest;

TEST_F(ConnectIsAvailableTest, SlotWithoutDeviceSendsNothing) {
  // The first three ids have slots of their own; 27, 256 and 1000 all lead to the scanner slot.
  for (const std::int32_t id : {1, 5, 26, 27, 256, 1000}) {
    SCOPED_TRACE(id);
    Mark();
    System().ClearTraces();
    EXPECT_EQ(PelkUSB_ConnectIsAvailable(id), 0);
    // The missing handle is noticed before anything is sent, so the one entry in the log is the
    // guard's trace. The export adds no trace of its own.
    EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{std::string("trace ") + GUARD_LINE}));
    EXPECT_EQ(Traces(), (std::vector<std::string>{GUARD_LINE}));
  }
  // m_bAvailable is still 1: an attempt that never became a transfer is not recorded as a failed
  // one.
  for (std::int32_t k = 0; k < DEVICE_SLOT_COUNT; ++k)
    EXPECT_EQ(StateOf(Slots()[k]), (SlotState{0x20, INVALID_HANDLE_VALUE, nullptr, 1})) << k;

  // A failed transfer recorded earlier stays recorded.
  Fields(Slots()[4]).m_bAvailable = 0;
  EXPECT_EQ(PelkUSB_ConnectIsAvailable(5), 0);
  EXPECT_EQ(Fields(Slots()[4]).m_bAvailable, 0);
}

// Whatever the answer, the device stays connected; only m_bAvailable
// follows the transfer.
TEST_F(ConnectIsAvailableTest, AnswerDecidesAndTheSlotStays) {
  // The steps run one after the other on this single connection, with no reset between them, and
  // their order matters: "answers again" has to raise the flag that "request fails" lowered.
  CPelkUSB &slot = ConnectDrive('E');
  const SlotState connected = StateOf(slot);
  emu::Firmware &fw = Devices().Drive('E')->Fw();
  // result and available are separate because they answer different questions: whether the device
  // is the right one, and whether the transfer went through. Another signature gives 0 and 1, a
  // failed request 0 and 0.
  struct Step {
    const char *name;
    std::array<std::uint8_t, 4> signature;
    bool failRequest;
    std::int32_t result;
    std::int32_t available;
  };
  const Step steps[] = {
      {"answers", {{'P', 'E', 'L', 'K'}}, false, 1, 1},
      {"other signature", {{'K', 'L', 'E', 'P'}}, false, 0, 1},
      {"request fails", {{'P', 'E', 'L', 'K'}}, true, 0, 0},
      {"answers again", {{'P', 'E', 'L', 'K'}}, false, 1, 1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    fw.SetSignature(s.signature);
    if (s.failRequest) Devices().FailPassThrough(1);
    Mark();
    EXPECT_EQ(PelkUSB_ConnectIsAvailable(5), s.result);
    EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{"pass-through identify"}));
    EXPECT_EQ(CallsSinceMark()[0].handle, connected.hDisk);
    // Even after a failed check the handle, the letter and the event are the ones from the
    // connect. A wrong signature closes the volume during a connect, but not here.
    EXPECT_EQ(StateOf(slot), (SlotState{'E', connected.hDisk, connected.hService, s.available}));
  }
}

TEST_F(ConnectIsAvailableTest, ScannerIsAskedOverItsPipes) {
  emu::BulkOnlyDevice &scanner = AddSupportedScanner(0);
  ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
  // Three ids for the one scanner slot; the id picks the slot and has no further part in the
  // check.
  for (const std::int32_t id : {256, 27, 1000}) {
    SCOPED_TRACE(id);
    Mark();
    EXPECT_EQ(PelkUSB_ConnectIsAvailable(id), 1);
    for (const PlatformCall &call : CallsSinceMark()) EXPECT_NE(call.kind, Kind::PassThrough);
  }
  // The list covers the whole test, the connect included, and has just the three checks in it:
  // connecting the scanner sent no command.
  EXPECT_EQ(sim_.SentCommands(), (std::vector<emu::Cdb>{IDENTIFY_BLOCK, IDENTIFY_BLOCK, IDENTIFY_BLOCK}));

  scanner.Fw().SetSignature({{'P', 'E', 'L', 'X'}});
  EXPECT_EQ(PelkUSB_ConnectIsAvailable(256), 0);
  EXPECT_EQ(Fields(ScannerSlot()).m_bAvailable, 1);
  EXPECT_EQ(Fields(ScannerSlot()).m_cDevice, 256);
}

// ---------------------------------------------------------------------------
// Reconnect: the slot's device goes, and the first removable drive after A
// that identifies takes its place.

using ConnectReconnectTest = ConnectTest;

// The drives are laid out so that each reason for passing one over occurs once before F is
// reached, and G stands behind F to show that the search stops at the first match.
TEST_F(ConnectReconnectTest, FindsAnotherDrive) {
  CPelkUSB &slot = ConnectDrive('E');
  const SlotState before = StateOf(slot);
  Devices().RemoveDrive('E');
  Devices().AddDrive('A');                       // never looked at
  Devices().AddDrive('C', emu::DriveKind::Fixed);  // not removable
  emu::FirmwareConfig other;
  other.signature = {{'N', 'O', 'P', 'E'}};
  Devices().AddDrive('D', emu::DriveKind::Removable, other);  // not one of ours
  Devices().AddDrive('F');
  Devices().AddDrive('G');  // not reached
  Mark();

  EXPECT_EQ(slot.Reconnect(), 1);
  // A removable drive has its type asked twice, once by the search and once by the drive connect
  // that the search calls. C is dropped after the first question. The old volume is closed once
  // the list has been read, before any letter is looked at.
  EXPECT_EQ(StepsSinceMark(),
            (std::vector<std::string>{
                "drive list", R"(close \\.\E:)",
                R"(type C:\)",
                R"(type D:\)", R"(type D:\)", R"(open \\.\D:)", "pass-through identify", R"(close \\.\D:)",
                R"(type F:\)", R"(type F:\)", R"(open \\.\F:)", "pass-through identify",
                "close event PELKUSB_EVENT_E", "open event PELKUSB_EVENT_F (fails)", "create event PELKUSB_EVENT_F"}));
  EXPECT_EQ(CallsSinceMark()[1].handle, before.hDisk);
  EXPECT_EQ(Fields(slot).m_cDevice, 'F');
  EXPECT_EQ(Devices().PathOf(Fields(slot).m_hDisk), R"(\\.\F:)");
  EXPECT_EQ(System().EventName(Fields(slot).m_hService), "PELKUSB_EVENT_F");
  EXPECT_FALSE(System().EventExists("PELKUSB_EVENT_E"));
  EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);

  // The drive list is read into a buffer with room for all 26 roots.
  EXPECT_GE(CallsSinceMark()[0].length, 26u * 4 + 1);
}

// The volume is closed and opened again, but the slot keeps its letter during the search. The
// connect finds the same letter there and leaves the event as it is.
TEST_F(ConnectReconnectTest, SameDriveAnsweringAgainKeepsItsEvent) {
  CPelkUSB &slot = ConnectDrive('E');
  const SlotState before = StateOf(slot);
  Mark();
  EXPECT_EQ(slot.Reconnect(), 1);
  EXPECT_EQ(StepsSinceMark(), (std::vector<std::string>{"drive list", R"(close \\.\E:)", R"(type E:\)", R"(type E:\)",
                                                        R"(open \\.\E:)", "pass-through identify"}));
  EXPECT_EQ(Fields(slot).m_cDevice, 'E');
  EXPECT_EQ(Fields(slot).m_hService, before.hService);
  EXPECT_TRUE(Devices().IsOpen(Fields(slot).m_hDisk));
  EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);
}

// Nothing identifies: the slot ends with no device, its letter and event
// as they were, and no handle left open.
TEST_F(ConnectReconnectTest, FindsNone) {
  // world sets up the drives for one case. It is a plain function pointer, so the lambdas in the
  // table cannot capture anything and get the devices as their argument.
  struct Case {
    const char *name;
    void (*world)(sim::SimDevices &);
    std::vector<std::string> scan;  // the steps after the drive list and the close
  };
  const Case cases[] = {
      {"no drives", [](sim::SimDevices &) {}, {}},
      {"only A removable",
       [](sim::SimDevices &d) {
         d.AddDrive('A');
         d.AddDrive('C', emu::DriveKind::Fixed);
       },
       {R"(type C:\)"}},
      {"only fixed disks",
       [](sim::SimDevices &d) {
         d.AddDrive('C', emu::DriveKind::Fixed);
         d.AddDrive('D', emu::DriveKind::Fixed);
       },
       {R"(type C:\)", R"(type D:\)"}},
      {"removable drives of other makers",
       [](sim::SimDevices &d) {
         emu::FirmwareConfig config;
         config.signature = {{'K', 'L', 'E', 'P'}};
         d.AddDrive('F', emu::DriveKind::Removable, config);
       },
       {R"(type F:\)", R"(type F:\)", R"(open \\.\F:)", "pass-through identify", R"(close \\.\F:)"}},
      {"a volume that does not open",
       [](sim::SimDevices &d) {
         d.AddDrive('F');
         d.FailOpen(R"(\\.\F:)");
       },
       {R"(type F:\)", R"(type F:\)", R"(open \\.\F: (fails))"}},
      // Each failed identify leaves its volume in the slot; the next open
      // replaces it and the end of the scan empties the slot, closing both.
      {"drives whose identify transfer fails",
       [](sim::SimDevices &d) {
         emu::Fault fault;
         fault.kind = emu::FaultKind::NoAnswer;
         fault.count = -1;
         d.AddDrive('F').Fw().InjectFault(fault);
         d.AddDrive('G').Fw().InjectFault(fault);
       },
       {R"(type F:\)", R"(type F:\)", R"(open \\.\F:)", "pass-through identify", R"(type G:\)", R"(type G:\)",
        R"(open \\.\G:)", R"(close \\.\F:)", "pass-through identify", R"(close \\.\G:)"}},
  };
  for (const Case &c : cases) {
    for (const bool connectedBefore : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (connectedBefore ? ", slot connected to E" : ", slot empty"));
      ResetLibraryState();
      Devices().RemoveDrive('E');
      if (connectedBefore) {
        // E is needed just long enough to fill the slot and is then removed, or the search would
        // find it again.
        ConnectDrive('E');
        Devices().RemoveDrive('E');
      }
      // Clears what the case before set up, since its drives would otherwise still be in the list.
      for (const char letter : {'A', 'C', 'D', 'F', 'G'}) Devices().RemoveDrive(letter);
      c.world(Devices());
      CPelkUSB &slot = Slot('E');
      const SlotState before = StateOf(slot);
      Mark();

      EXPECT_EQ(slot.Reconnect(), 0);
      std::vector<std::string> expected = {"drive list"};
      // An empty slot has nothing to close, so the search starts straight after the drive list.
      if (connectedBefore) expected.push_back(R"(close \\.\E:)");
      expected.insert(expected.end(), c.scan.begin(), c.scan.end());
      EXPECT_EQ(StepsSinceMark(), expected);
      EXPECT_EQ(Fields(slot).m_hDisk, INVALID_HANDLE_VALUE);
      // For a slot that was empty this means 0x20 and null; for one that was connected, the letter
      // E and its event outlast the device.
      EXPECT_EQ(Fields(slot).m_cDevice, before.cDevice);
      EXPECT_EQ(Fields(slot).m_hService, before.hService);
      EXPECT_EQ(Devices().OpenDeviceHandles(), 0u);
    }
  }
}

// Reconnect on the scanner slot can only bring a drive into it; from then on
// the slot's commands take the pass-through road with the slot's timeout.
TEST_F(ConnectReconnectTest, ScannerSlotBecomesADriveConnection) {
  AddSupportedScanner(0);
  ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
  const SlotState scanner = StateOf(ScannerSlot());
  Devices().AddDrive('G');
  Mark();

  // The event changes as well: the slot held the scanners' shared event, and the letter G replaces
  // the id 256, so the shared event is closed and G's is created.
  EXPECT_EQ(ScannerSlot().Reconnect(), 1);
  EXPECT_EQ(StepsSinceMark(),
            (std::vector<std::string>{"drive list", R"(close \\.\USBSCAN0)", R"(type G:\)", R"(type G:\)",
                                      R"(open \\.\G:)", "pass-through identify", "close event PELKUSB_EVENT_u",
                                      "open event PELKUSB_EVENT_G (fails)", "create event PELKUSB_EVENT_G"}));
  EXPECT_EQ(CallsSinceMark()[1].handle, scanner.hDisk);
  EXPECT_EQ(Fields(ScannerSlot()).m_cDevice, 'G');
  EXPECT_EQ(System().EventName(Fields(ScannerSlot()).m_hService), "PELKUSB_EVENT_G");

  // Id 1000 names the scanner slot. The value 33 differs from the 15 that a drive slot starts
  // with, so the check below shows that the slot's own setting is used.
  ASSERT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(1000, 33), 1);
  Mark();
  // An id from the scanner range, yet the command goes out as a pass-through: the road follows
  // what the slot holds, not the id it was called with.
  EXPECT_EQ(PelkUSB_ConnectIsAvailable(300), 1);
  const auto calls = CallsSinceMark();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, Kind::PassThrough);
  EXPECT_EQ(calls[0].timeout, 33u);
  EXPECT_EQ(Devices().PathOf(calls[0].handle), R"(\\.\G:)");
}

// With all 26 letters in use the list no longer fits 25 roots; the last
// root, Z, is still reached.
TEST_F(ConnectReconnectTest, DriveListWithAllTwentySixLetters) {
  // With A to Y fixed, the search has to walk the whole list, and the last root is the one that
  // counts. The list needs 26 * 4 + 1 = 105 characters, where 25 roots need 101.
  for (char letter = 'A'; letter < 'Z'; ++letter) Devices().AddDrive(letter, emu::DriveKind::Fixed);
  Devices().AddDrive('Z');
  Mark();

  EXPECT_EQ(Slot('E').Reconnect(), 1);
  std::vector<std::string> expected = {"drive list"};
  // Starts at B because A is passed over without a question. The fixed drives are asked once each,
  // Z twice.
  for (char letter = 'B'; letter < 'Z'; ++letter) expected.push_back(std::string("type ") + letter + ":\\");
  for (const char *step : {R"(type Z:\)", R"(type Z:\)", R"(open \\.\Z:)", "pass-through identify",
                           "open event PELKUSB_EVENT_Z (fails)", "create event PELKUSB_EVENT_Z"})
    expected.push_back(step);
  EXPECT_EQ(StepsSinceMark(), expected);
  EXPECT_EQ(Fields(Slot('E')).m_cDevice, 'Z');
}

}  // namespace
}  // namespace pelk::test
