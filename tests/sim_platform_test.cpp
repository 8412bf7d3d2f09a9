// The simulated platform on its own: the clock, named events, devices behind
// the seam, faults at the platform level and the call log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/default_world.h"
#include "platform/sim/sim_platform.h"
#include "transport/pass_through.h"
#include "world/world.h"

namespace pelk::sim {
namespace {

using Kind = PlatformCall::Kind;
using Bytes = std::vector<std::uint8_t>;

// This form, with no trailing backslash, names the volume itself for OpenDevice; DriveType takes
// the root directory form "E:\" instead.
constexpr char PATH_E[] = "\\\\.\\E:";
constexpr char PATH_SCANNER0[] = "\\\\.\\USBSCAN0";

// Runs a packet through EncodeCommandBlock, so the tests send blocks laid out by the same encoder
// the library declares. The data pointer stays null because only the block is wanted: the buffer
// is handed over separately, to Send or Execute, and its size must agree with length.
CDB Command(std::uint8_t opcode, std::uint8_t group, std::uint8_t operation, std::uint32_t length,
            std::uint32_t address = 0) {
  CMD_PACKET packet{opcode, 0, nullptr, length, address, {group, operation, 0, 0, 0, 0}, 0};
  return EncodeCommandBlock(packet);
}

// The command most tests use to ask whether a device answers. It asks for 4 bytes, which come back
// as "PELK", so the caller's buffer must hold at least 4.
CDB IdentifyBlock() { return Command(OP_VENDOR_COMMAND, GROUP_SERVICE, SERVICE_IDENTIFY, 4); }

// Each test gets a fresh SimSystem, so its clock starts at 0 and the absolute times in the tests
// hold.
class SimClockTest : public ::testing::Test {
 protected:
  SimSystem system_;
};

TEST_F(SimClockTest, PauseAdvancesAtOnce) {
  EXPECT_EQ(system_.NowMs(), 0u);
  system_.Pause(250);
  system_.Pause(10);
  EXPECT_EQ(system_.NowMs(), 260u);
}

// A created event starts signalled, so the first wait takes that signal at time 0. The second
// finds none and moves the clock from 0 to 100. A timeout of 0 is a plain poll: it reports the
// same result and leaves the clock at 100.
TEST_F(SimClockTest, TimedOutWaitAdvancesByExactlyItsTimeout) {
  HANDLE event = system_.CreateNamedEvent("E1");
  ASSERT_EQ(system_.WaitEvent(event, 100), WAIT_OBJECT_0);
  EXPECT_EQ(system_.NowMs(), 0u) << "a signalled event is taken at once";
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_TIMEOUT);
  EXPECT_EQ(system_.NowMs(), 100u);
  EXPECT_EQ(system_.WaitEvent(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(system_.NowMs(), 100u);
}

TEST_F(SimClockTest, WaitOnNoEventFailsWithoutAdvancing) {
  HANDLE event = system_.CreateNamedEvent("E1");
  system_.CloseEvent(event);
  // Null, a handle already closed and the invalid value must all give WAIT_FAILED, not
  // WAIT_TIMEOUT, so a caller can tell a bad handle from a busy event.
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), event, INVALID_HANDLE_VALUE}) {
    EXPECT_EQ(system_.WaitEvent(handle, 100), WAIT_FAILED);
  }
  EXPECT_EQ(system_.NowMs(), 0u);
}

TEST_F(SimClockTest, ActionSignallingDuringAWaitEndsItAtThatTime) {
  HANDLE event = system_.CreateNamedEvent("E1");
  // Takes the initial signal first; otherwise the wait below would succeed at time 0 and the
  // action would not be what ended it.
  system_.WaitEvent(event, 0);
  // The action calls back into the system while WaitEvent is still in progress, so the wait must
  // not hold anything that SignalEvent needs.
  system_.At(40, [&] { system_.SignalEvent(event); });
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_OBJECT_0);
  EXPECT_EQ(system_.NowMs(), 40u);
  EXPECT_FALSE(system_.EventSignalled("E1")) << "the wait took the signal";
}

TEST_F(SimClockTest, ActionAtTheEndOfTheWindowStillCounts) {
  HANDLE event = system_.CreateNamedEvent("E1");
  system_.WaitEvent(event, 0);
  // Due at exactly 0 + 100, the moment the wait expires. Actions at the limit run before the
  // timeout is decided, so the window includes its end. The event is set by name here, without a
  // handle.
  system_.At(100, [&] { system_.SetEventSignalled("E1", true); });
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_OBJECT_0);
  EXPECT_EQ(system_.NowMs(), 100u);
}

// Each action records its own due time and the clock it sees. Pausing from 5 to 30 passes three of
// them, and each must see its own time rather than the final 30. The one due at 50 stays queued,
// as the clock stops at 40.
TEST_F(SimClockTest, ActionsRunInTimeOrderWhenTheClockPassesThem) {
  std::vector<std::pair<int, std::uint64_t>> ran;
  for (int at : {30, 10, 20, 50}) {
    // The loop variable is captured by value because the action runs after the loop has ended; the
    // rest is captured by reference.
    system_.At(at, [&, at] { ran.emplace_back(at, system_.NowMs()); });
  }
  system_.Pause(5);
  EXPECT_TRUE(ran.empty());
  system_.Pause(25);
  system_.AdvanceMs(10);
  EXPECT_EQ(ran, (std::vector<std::pair<int, std::uint64_t>>{{10, 10}, {20, 20}, {30, 30}}));
  EXPECT_EQ(system_.NowMs(), 40u);
}

class SimEventTest : public ::testing::Test {
 protected:
  SimSystem system_;
};

// A failed open or create of an event gives null, while a failed device open gives
// INVALID_HANDLE_VALUE, so callers must test the two differently.
TEST_F(SimEventTest, OpenFailsUntilTheEventIsCreated) {
  EXPECT_EQ(system_.OpenNamedEvent("PELKUSB_EVENT_E"), nullptr);
  HANDLE created = system_.CreateNamedEvent("PELKUSB_EVENT_E");
  ASSERT_NE(created, nullptr);
  HANDLE opened = system_.OpenNamedEvent("PELKUSB_EVENT_E");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(system_.EventName(opened), "PELKUSB_EVENT_E");
  EXPECT_EQ(system_.OpenNamedEvent("PELKUSB_EVENT_F"), nullptr);
  EXPECT_EQ(system_.OpenNamedEvent(nullptr), nullptr);
}

// The holder a wait records, in each state a waiter can meet: taken by
// another thread (held), by a peer that records nothing (timeout), by a
// recorded peer (held, and no signal of this process frees it), and left by
// a recorded holder that died (taken over, once).
TEST_F(SimEventTest, AWaitKnowsTheHolderWhereOneIsRecorded) {
  HANDLE event = system_.CreateNamedEvent("X");
  // The thread ends without signalling, and its exit does not release the event or count as its
  // holder's death. Only the KillEventHolder call below turns WAIT_HELD into WAIT_ABANDONED.
  std::thread other([&] { EXPECT_EQ(system_.WaitEvent(event, 0), WAIT_OBJECT_0); });
  other.join();
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_HELD) << "another thread holds it";
  system_.KillEventHolder("X");
  // The takeover costs no time: the clock goes to 100 in the held wait, stays there here, and
  // reaches 200 in the timeout that follows.
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_ABANDONED);
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_TIMEOUT) << "this thread holds it now";
  EXPECT_EQ(system_.NowMs(), 200u);

  // Clearing the signal this way also drops the recorded holder, which was this thread. With no
  // holder on record, the kill below has nothing to act on and the wait still times out.
  system_.SetEventSignalled("X", false);
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_TIMEOUT) << "a peer that records nothing";
  system_.KillEventHolder("X");
  EXPECT_EQ(system_.WaitEvent(event, 0), WAIT_TIMEOUT) << "an unknown holder's death is not known";

  system_.HoldEventAsRecordedPeer("X");
  // The call reports success although the event stays unsignalled, so a nonzero result alone does
  // not prove that a waiter can proceed.
  EXPECT_NE(system_.SignalEvent(event), 0);
  EXPECT_FALSE(system_.EventSignalled("X")) << "a recorded peer's token stays with it";
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_HELD);
  // The clock stands at 400 here: 200 from the first part, 100 from the unrecorded peer and 100
  // from the held wait. The death is therefore due at 450, halfway through the next wait.
  system_.At(system_.NowMs() + 50, [this] { system_.KillEventHolder("X"); });
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_ABANDONED);
  EXPECT_EQ(system_.NowMs(), 450u) << "taken over at the death, inside the wait";
  // After the takeover this thread is the holder, so its signal now frees the event, unlike the
  // one made while the peer held it.
  EXPECT_NE(system_.SignalEvent(event), 0);
  EXPECT_TRUE(system_.EventSignalled("X"));
}

// Creating or opening the same name again gives a new handle, and each one counts until it is
// closed. Sharing one value would make a single CloseEvent end the use of every other owner.
TEST_F(SimEventTest, HandlesAreDistinctAndNeverNone) {
  HANDLE a = system_.CreateNamedEvent("X");
  HANDLE b = system_.CreateNamedEvent("X");
  HANDLE c = system_.OpenNamedEvent("X");
  for (HANDLE h : {a, b, c}) {
    EXPECT_NE(h, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
  }
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  EXPECT_EQ(system_.OpenEventHandles(), 3u);
}

TEST_F(SimEventTest, CreatedSignalledAndAutoReset) {
  HANDLE event = system_.CreateNamedEvent("X");
  EXPECT_TRUE(system_.EventSignalled("X"));
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_OBJECT_0);
  EXPECT_FALSE(system_.EventSignalled("X"));
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_TIMEOUT);
}

// The signal is a flag, not a count: two signals in a row satisfy one wait, and the next one times
// out.
TEST_F(SimEventTest, SecondSignalChangesNothing) {
  HANDLE event = system_.CreateNamedEvent("X");
  system_.WaitEvent(event, 0);
  EXPECT_NE(system_.SignalEvent(event), 0);
  EXPECT_NE(system_.SignalEvent(event), 0);
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_OBJECT_0);
  EXPECT_EQ(system_.WaitEvent(event, 100), WAIT_TIMEOUT);
  EXPECT_EQ(system_.SignalEvent(nullptr), 0);
}

// The signalled start applies to a new event only. If a second create set it again, a newcomer
// would free an event that someone else still holds.
TEST_F(SimEventTest, CreatingAnExistingEventKeepsItsState) {
  HANDLE first = system_.CreateNamedEvent("X");
  system_.WaitEvent(first, 0);
  HANDLE second = system_.CreateNamedEvent("X");
  EXPECT_FALSE(system_.EventSignalled("X"));
  system_.SignalEvent(second);
  EXPECT_EQ(system_.WaitEvent(first, 0), WAIT_OBJECT_0) << "both handles name one event";
}

// The event lives as long as one handle is open, and its state goes with it. It was left
// unsignalled here, so finding it signalled after the last create shows that a new event was made.
TEST_F(SimEventTest, EventIsGoneWhenItsLastHandleCloses) {
  HANDLE a = system_.CreateNamedEvent("X");
  HANDLE b = system_.OpenNamedEvent("X");
  system_.WaitEvent(a, 0);
  system_.CloseEvent(a);
  EXPECT_TRUE(system_.EventExists("X"));
  EXPECT_EQ(system_.EventName(a), "");
  system_.CloseEvent(b);
  EXPECT_FALSE(system_.EventExists("X"));
  EXPECT_EQ(system_.OpenEventHandles(), 0u);
  EXPECT_EQ(system_.OpenNamedEvent("X"), nullptr);
  system_.CreateNamedEvent("X");
  EXPECT_TRUE(system_.EventSignalled("X")) << "a new event, signalled again";
}

TEST_F(SimEventTest, UnknownHandleCloseIsIgnoredButLogged) {
  system_.CloseEvent(reinterpret_cast<HANDLE>(0x77770));
  const auto calls = system_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, Kind::CloseEvent);
  EXPECT_EQ(calls[0].result, 0);
}

// The two counters are separate, and each failing call uses up one. They are set after "X" is
// created, since that create would otherwise take one of the two failures meant for "Y". A failed
// create leaves no event behind.
TEST_F(SimEventTest, OpenAndCreateFailOnDemand) {
  system_.CreateNamedEvent("X");
  system_.FailEventOpen(1);
  system_.FailEventCreate(2);
  EXPECT_EQ(system_.OpenNamedEvent("X"), nullptr);
  EXPECT_NE(system_.OpenNamedEvent("X"), nullptr);
  EXPECT_EQ(system_.CreateNamedEvent("Y"), nullptr);
  EXPECT_EQ(system_.CreateNamedEvent("Y"), nullptr);
  EXPECT_FALSE(system_.EventExists("Y"));
  EXPECT_NE(system_.CreateNamedEvent("Y"), nullptr);
}

TEST(SimTraceTest, MessagesAreCapturedVerbatimAndForwarded) {
  SimSystem system;
  std::vector<std::string> forwarded;
  // The sink receives the same text that is stored. TraceText joins messages with nothing between
  // them, so line ends appear only where the message had them.
  system.SetTraceSink([&](const char *message) { forwarded.emplace_back(message); });
  system.Trace("[MsdcPelkHost] a\r\n");
  system.Trace("no line end");
  EXPECT_EQ(system.Traces(), (std::vector<std::string>{"[MsdcPelkHost] a\r\n", "no line end"}));
  EXPECT_EQ(system.TraceText(), "[MsdcPelkHost] a\r\nno line end");
  EXPECT_EQ(forwarded, system.Traces());
  system.ClearTraces();
  EXPECT_TRUE(system.Traces().empty());
}

TEST(SimRealClockTest, WaitReturnsWhenAnotherThreadSignals) {
  SimSystem system(ClockMode::Real);
  HANDLE event = system.CreateNamedEvent("R");
  ASSERT_EQ(system.WaitEvent(event, 0), WAIT_OBJECT_0);
  // Read before the signaller starts: a busy machine may run it for a while
  // before this thread reads the clock.
  const std::uint64_t before = system.NowMs();
  std::thread signaller([&] {
    // In real mode Pause sleeps for real time, so the signal arrives about 20 ms after this thread
    // starts. The check below asks for 15, leaving 5 ms for coarse timers, and the 10000 limit
    // only bounds a failing run.
    system.Pause(20);
    system.SignalEvent(event);
  });
  EXPECT_EQ(system.WaitEvent(event, 10000), WAIT_OBJECT_0);
  EXPECT_GE(system.NowMs() - before, 15u);
  signaller.join();
  EXPECT_EQ(system.WaitEvent(event, 10), WAIT_TIMEOUT);
}

// Two threads wait and one signal is given, so exactly one may get through; the second must stay
// blocked until the next signal.
TEST(SimRealClockTest, OneWaiterIsReleasedPerSignal) {
  SimSystem system(ClockMode::Real);
  HANDLE event = system.CreateNamedEvent("R");
  system.WaitEvent(event, 0);
  std::atomic<int> released{0};
  auto waiter = [&] {
    if (system.WaitEvent(event, 10000) == WAIT_OBJECT_0) ++released;
  };
  std::thread a(waiter), b(waiter);
  // Gives both threads time to reach their wait. After the first signal the loop polls for up to
  // about a second, and the further 30 ms lets a wrongly released second waiter show itself before
  // the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  system.SignalEvent(event);
  for (int i = 0; i < 500 && released.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(released.load(), 1);
  // Must come before the joins: the thread still waiting would otherwise block them until its 10
  // second limit ran out, and the count would stay at 1.
  system.SignalEvent(event);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(system.EventSignalled("R"));
}

TEST(SimRealClockTest, ActionsRunOnATimerThread) {
  SimSystem system(ClockMode::Real);
  HANDLE event = system.CreateNamedEvent("R");
  system.WaitEvent(event, 0);
  // At takes an absolute time, hence the current clock plus 20. This thread is blocked in
  // WaitEvent when the action falls due, so another thread has to run it.
  system.At(system.NowMs() + 20, [&] { system.SignalEvent(event); });
  EXPECT_EQ(system.WaitEvent(event, 10000), WAIT_OBJECT_0);
}

// A platform with a removable drive E and a scanner at USBSCAN0.
class SimDevicesTest : public ::testing::Test {
 protected:
  // AddDrive without a kind makes a removable drive. The scanner's two ids come back low byte
  // first in the descriptor test.
  SimDevicesTest() {
    sim_.Devices().AddDrive('E');
    sim_.Devices().AddScanner(0, 0x1234, 0x5670);
  }
  // Refills record_ and sends it. The result says whether the request was carried out at all; the
  // device's own verdict is in record_.sptd.ScsiStatus, which means something only when the result
  // is 1. The timeout is in seconds, while the simulated clock counts milliseconds.
  std::int32_t Send(HANDLE handle, const CDB &cdb, std::uint8_t direction, void *data, std::uint32_t length,
                    std::uint32_t timeout = 15) {
    FillPassThroughRequest(record_, cdb, direction, data, length, timeout);
    return Devices().PassThroughDirect(handle, &record_);
  }
  SimDevices &Devices() { return sim_.Devices(); }

  SimPlatform sim_;
  // Kept in the fixture so that a test can read status and sense after Send returns. The next Send
  // overwrites it.
  PASS_THROUGH_REQUEST record_{};
};

// A path opens when it has the device prefix and names something present. Drive letters match in
// either case, but the scanner number must be written exactly: "00" is not accepted for 0.
TEST_F(SimDevicesTest, DevicePathsOpenPresentDevicesOnly) {
  Devices().AddDrive('C', emu::DriveKind::Fixed);
  struct Case {
    const char *path;
    bool opens;
  };
  for (const Case &c : {Case{PATH_E, true}, Case{"\\\\.\\e:", true}, Case{"\\\\.\\C:", true},
                        Case{"\\\\.\\G:", false}, Case{"E:", false}, Case{PATH_SCANNER0, true},
                        Case{"\\\\.\\USBSCAN1", false}, Case{"\\\\.\\USBSCAN00", false},
                        Case{"\\\\.\\USBSCAN-229", false}, Case{"", false}}) {
    SCOPED_TRACE(c.path);
    HANDLE handle = Devices().OpenDevice(c.path);
    EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens);
    if (c.opens) {
      EXPECT_NE(handle, nullptr);
      EXPECT_TRUE(Devices().IsOpen(handle));
      EXPECT_EQ(Devices().PathOf(handle), c.path);
    }
  }
  EXPECT_EQ(Devices().OpenDevice(nullptr), INVALID_HANDLE_VALUE);
  // Four of the listed paths open, E: twice in different case, C: and the scanner, and none is
  // closed. Failed opens add nothing to the count.
  EXPECT_EQ(Devices().OpenDeviceHandles(), 4u);
}

TEST_F(SimDevicesTest, EveryOpenGivesItsOwnHandle) {
  HANDLE a = Devices().OpenDevice(PATH_E);
  HANDLE b = Devices().OpenDevice(PATH_E);
  EXPECT_NE(a, b);
  Devices().CloseDevice(a);
  EXPECT_FALSE(Devices().IsOpen(a));
  EXPECT_TRUE(Devices().IsOpen(b));
  Devices().CloseDevice(reinterpret_cast<HANDLE>(0x55550));  // never issued: ignored
  EXPECT_EQ(Devices().OpenDeviceHandles(), 1u);
  EXPECT_EQ(Devices().Calls().back().kind, Kind::CloseDevice);
}

// The count belongs to one path: the scanner open in between succeeds and uses none of the two
// failures. A count of -1 does not run out.
TEST_F(SimDevicesTest, FailOpenByPathAndCount) {
  Devices().FailOpen(PATH_E, 2);
  EXPECT_EQ(Devices().OpenDevice(PATH_E), INVALID_HANDLE_VALUE);
  EXPECT_NE(Devices().OpenDevice(PATH_SCANNER0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Devices().OpenDevice(PATH_E), INVALID_HANDLE_VALUE);
  EXPECT_NE(Devices().OpenDevice(PATH_E), INVALID_HANDLE_VALUE);
  Devices().FailOpen(PATH_E, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Devices().OpenDevice(PATH_E), INVALID_HANDLE_VALUE);
}

TEST_F(SimDevicesTest, DriveListInLetterOrder) {
  Devices().AddDrive('C', emu::DriveKind::Fixed);
  Devices().AddDrive('F');
  char buffer[100];
  std::memset(buffer, 'x', sizeof buffer);
  // Three entries of four characters, as in "C:\" plus its zero, make 12; the zero that ends the
  // whole list is not counted. The order is by letter, although C was added after E.
  EXPECT_EQ(Devices().LogicalDriveStrings(sizeof buffer, buffer), 12u);
  EXPECT_EQ(std::string(buffer, 13), std::string("C:\\\0E:\\\0F:\\\0\0", 13));

  std::memset(buffer, 'x', sizeof buffer);
  // The list needs 13 bytes, so a size of 12 is too small, yet the result is 12 both times. A
  // caller tells success by the result being less than the size it passed. On failure the buffer
  // holds an empty list.
  EXPECT_EQ(Devices().LogicalDriveStrings(12, buffer), 12u) << "no room for the final zero";
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(Devices().LogicalDriveStrings(13, buffer), 12u);
  EXPECT_EQ(buffer[8], 'F');
}

TEST_F(SimDevicesTest, DriveTypes) {
  Devices().AddDrive('C', emu::DriveKind::Fixed);
  EXPECT_EQ(Devices().DriveType("E:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(Devices().DriveType("e:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(Devices().DriveType("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(Devices().DriveType("G:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(Devices().DriveType("nonsense"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(Devices().DriveType(nullptr), DRIVE_NO_ROOT_DIR);
}

TEST_F(SimDevicesTest, PassThroughCarriesStatusAndData) {
  HANDLE handle = Devices().OpenDevice(PATH_E);
  char word[4] = {};
  ASSERT_EQ(Send(handle, IdentifyBlock(), DIRECTION_IN, word, 4), 1);
  EXPECT_EQ(record_.sptd.ScsiStatus, 0);
  EXPECT_EQ(std::string(word, 4), "PELK");

  std::uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(Send(handle, Command(OP_MEMORY_WRITE, 0, 0, 4, 0x20), DIRECTION_OUT, bytes, 4), 1);
  // Reads the firmware's memory directly, so the write is checked without relying on the read
  // command.
  EXPECT_EQ(Devices().Drive('E')->Fw().ReadMemory(0x20, 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(SimDevicesTest, CheckConditionBringsSenseIntoTheRecord) {
  HANDLE handle = Devices().OpenDevice(PATH_E);
  std::uint8_t bytes[4] = {};
  // The 4 bytes would run from 0x00FFFFFF to 0x01000002, past the end of the memory. The request
  // itself still returns 1, because the device did answer; the refusal is in the status and the
  // sense bytes.
  ASSERT_EQ(Send(handle, Command(OP_MEMORY_READ, 0, 0, 4, 0x00FFFFFF), DIRECTION_IN, bytes, 4), 1);
  EXPECT_EQ(record_.sptd.ScsiStatus, emu::SCSI_CHECK_CONDITION);
  EXPECT_EQ(record_.SenseBuffer[0], 0x70);
  EXPECT_EQ(record_.SenseBuffer[2], emu::SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(record_.SenseBuffer[12], emu::ASC_LBA_OUT_OF_RANGE);
}

// A fixed disk is no transport failure: the call succeeds and the disk rejects the opcode. Code
// that searches drives must look at the status, not just the result.
TEST_F(SimDevicesTest, FixedDiskAnswersVendorCommandsWithCheckCondition) {
  Devices().AddDrive('C', emu::DriveKind::Fixed);
  HANDLE handle = Devices().OpenDevice("\\\\.\\C:");
  char word[4] = {};
  ASSERT_EQ(Send(handle, IdentifyBlock(), DIRECTION_IN, word, 4), 1);
  EXPECT_EQ(record_.sptd.ScsiStatus, emu::SCSI_CHECK_CONDITION);
  EXPECT_EQ(record_.SenseBuffer[12], emu::ASC_INVALID_OPCODE);
}

// Two levels of failure. FailPassThrough stops the request before the device, giving result 0 and
// an empty firmware log. The injected status comes from the device, so the result is 1. Each
// affects one request, and the last one succeeds.
TEST_F(SimDevicesTest, PlatformFaultsOnPassThrough) {
  HANDLE handle = Devices().OpenDevice(PATH_E);
  char word[4] = {};
  Devices().FailPassThrough(1);
  EXPECT_EQ(Send(handle, IdentifyBlock(), DIRECTION_IN, word, 4), 0);
  EXPECT_TRUE(Devices().Drive('E')->Fw().Log().empty()) << "a failed request never reaches the device";
  emu::Fault busy = emu::Fault::Next(emu::FaultKind::Status);
  busy.status = 0x08;
  Devices().Drive('E')->Fw().InjectFault(busy);
  EXPECT_EQ(Send(handle, IdentifyBlock(), DIRECTION_IN, word, 4), 1);
  EXPECT_EQ(record_.sptd.ScsiStatus, 0x08);
  EXPECT_EQ(Send(handle, IdentifyBlock(), DIRECTION_IN, word, 4), 1);
  EXPECT_EQ(record_.sptd.ScsiStatus, 0);
}

// The lock-up lasts until Reset, not for one request. Each request fails after its own limit: 2
// seconds bring the clock to 2000, 15 more to 17000, and the answer after the reset takes no time.
TEST_F(SimDevicesTest, HungDeviceFailsAfterTheRequestTimeLimit) {
  emu::Fault fault;
  fault.kind = emu::FaultKind::LockUp;
  Devices().Drive('E')->Fw().InjectFault(fault);
  HANDLE handle = Devices().OpenDevice(PATH_E);
  char word[4] = {};
  EXPECT_EQ(Send(handle, IdentifyBlock(), DIRECTION_IN, word, 4, 2), 0);
  EXPECT_EQ(sim_.System().NowMs(), 2000u);
  EXPECT_EQ(Send(handle, IdentifyBlock(), DIRECTION_IN, word, 4, 15), 0);
  EXPECT_EQ(sim_.System().NowMs(), 17000u);
  Devices().Drive('E')->Fw().Reset();
  EXPECT_EQ(Send(handle, IdentifyBlock(), DIRECTION_IN, word, 4), 1);
  EXPECT_EQ(sim_.System().NowMs(), 17000u);
}

TEST_F(SimDevicesTest, RemovedDeviceFailsEveryRequestOnItsHandles) {
  HANDLE drive = Devices().OpenDevice(PATH_E);
  HANDLE scanner = Devices().OpenDevice(PATH_SCANNER0);
  Devices().RemoveDrive('E');
  Devices().RemoveScanner(0);
  char word[4] = {};
  std::uint8_t descriptor[8] = {};
  // Starts at a nonzero value so that the 0 found later proves ReadPipe wrote it on failure.
  std::uint32_t moved = 9;
  EXPECT_EQ(Send(drive, IdentifyBlock(), DIRECTION_IN, word, 4), 0);
  EXPECT_EQ(Devices().GetDeviceDescriptor(scanner, descriptor), 0);
  EXPECT_EQ(Devices().ReadPipe(scanner, word, 4, &moved), 0);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(Devices().OpenDevice(PATH_E), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Devices().DriveType("E:\\"), DRIVE_NO_ROOT_DIR);

  // A handle is tied to the device it was opened on, not to the letter, so the new drive does not
  // revive it. It still counts as open, and its owner still has to close it.
  Devices().AddDrive('E');
  EXPECT_EQ(Send(drive, IdentifyBlock(), DIRECTION_IN, word, 4), 0) << "an old handle stays dead";
  EXPECT_TRUE(Devices().IsOpen(drive));
}

TEST_F(SimDevicesTest, DescriptorOnlyOnAScannerHandle) {
  HANDLE scanner = Devices().OpenDevice(PATH_SCANNER0);
  HANDLE drive = Devices().OpenDevice(PATH_E);
  std::uint8_t descriptor[8] = {};
  ASSERT_EQ(Devices().GetDeviceDescriptor(scanner, descriptor), 1);
  // The first two pairs are the ids given to AddScanner, low byte first: 0x1234 becomes 34 12 and
  // 0x5670 becomes 70 56.
  EXPECT_EQ(Bytes(descriptor, descriptor + 8), (Bytes{0x34, 0x12, 0x70, 0x56, 0x00, 0x01, 0x09, 0x04}));
  EXPECT_EQ(Devices().GetDeviceDescriptor(drive, descriptor), 0);
  Devices().Scanner(0)->Fw().InjectFault(emu::Fault::Next(emu::FaultKind::DescriptorFails));
  EXPECT_EQ(Devices().GetDeviceDescriptor(scanner, descriptor), 0);
  EXPECT_EQ(Devices().GetDeviceDescriptor(scanner, descriptor), 1);
}

// The three transfers must come in this order: the 31-byte command wrapper, the data, then the
// 13-byte status.
TEST_F(SimDevicesTest, PipesCarryABulkOnlyExchange) {
  HANDLE scanner = Devices().OpenDevice(PATH_SCANNER0);
  const CDB cdb = IdentifyBlock();
  // Little-endian fields: the signature, tag 1, a data length of 4, 0x80 for data toward the host,
  // unit 0 and a command length of 16. These fill 15 bytes, so the command block is copied in at
  // offset 15.
  std::uint8_t cbw[31] = {'U', 'S', 'B', 'C', 1, 0, 0, 0, 4, 0, 0, 0, 0x80, 0, 16};
  std::memcpy(cbw + 15, cdb.data(), 16);
  std::uint32_t moved = 0;
  ASSERT_EQ(Devices().WritePipe(scanner, cbw, 31, &moved), 1);
  EXPECT_EQ(moved, 31u);
  char word[4] = {};
  ASSERT_EQ(Devices().ReadPipe(scanner, word, 4, &moved), 1);
  EXPECT_EQ(std::string(word, 4), "PELK");
  std::uint8_t csw[13] = {};
  ASSERT_EQ(Devices().ReadPipe(scanner, csw, 13, &moved), 1);
  EXPECT_EQ(moved, 13u);
  // The status wrapper repeats the tag from the command, which pairs the two; byte 12 is the
  // command's result, 0 for success.
  EXPECT_EQ(csw[4], 1);
  EXPECT_EQ(csw[12], 0);
  HANDLE drive = Devices().OpenDevice(PATH_E);
  EXPECT_EQ(Devices().WritePipe(drive, cbw, 31, &moved), 0) << "a volume has no pipes";
}

// The system and the devices each keep their own log, here 6 and 3 calls. The platform's Calls
// merges them into one list of 9 in the order they were made, even where several share the same
// simulated time.
TEST_F(SimDevicesTest, CallLogKeepsBothHalvesInCallOrder) {
  sim_.ClearCalls();
  HANDLE event = sim_.System().CreateNamedEvent("PELKUSB_EVENT_E");
  HANDLE drive = Devices().OpenDevice(PATH_E);
  char word[4] = {};
  Send(drive, IdentifyBlock(), DIRECTION_IN, word, 4, 7);
  sim_.System().Trace("line\n");
  sim_.System().WaitEvent(event, 100);
  sim_.System().Pause(10);
  sim_.System().SignalEvent(event);
  Devices().CloseDevice(drive);
  sim_.System().CloseEvent(event);

  const auto calls = sim_.Calls();
  std::vector<Kind> kinds;
  for (const auto &call : calls) kinds.push_back(call.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::CreateEvent, Kind::OpenDevice, Kind::PassThrough, Kind::Trace,
                                      Kind::WaitEvent, Kind::Pause, Kind::SignalEvent, Kind::CloseDevice,
                                      Kind::CloseEvent}));
  EXPECT_EQ(calls[0].text, "PELKUSB_EVENT_E");
  EXPECT_EQ(calls[0].handle, event);
  EXPECT_EQ(calls[1].text, PATH_E);
  EXPECT_EQ(calls[1].handle, drive);
  EXPECT_EQ(calls[2].cdb, IdentifyBlock());
  EXPECT_EQ(calls[2].dataIn, 1);
  EXPECT_EQ(calls[2].length, 4u);
  EXPECT_EQ(calls[2].timeout, 7u);
  EXPECT_EQ(calls[2].result, 1);
  EXPECT_EQ(calls[3].text, "line\n");
  EXPECT_EQ(calls[4].result, WAIT_OBJECT_0);
  EXPECT_EQ(calls[5].length, 10u);
  // A call is stamped with the time it began: the pause is logged at 0 though it ends at 10, and
  // the signal after it at 10.
  EXPECT_EQ(calls[5].atMs, 0u);
  EXPECT_EQ(calls[6].atMs, 10u);
  EXPECT_EQ(sim_.System().Calls().size(), 6u);
  EXPECT_EQ(Devices().Calls().size(), 3u);
}

// SentCommands lists what reached a device by either route. The pass-through that fails is left
// out, and from the pipe write only the command block inside the wrapper is kept, so both routes
// compare alike.
TEST_F(SimDevicesTest, SentCommandsCoverPassThroughAndCbws) {
  HANDLE drive = Devices().OpenDevice(PATH_E);
  HANDLE scanner = Devices().OpenDevice(PATH_SCANNER0);
  char word[4] = {};
  const CDB memory = Command(OP_MEMORY_READ, 0, 0, 4, 0x10);
  Send(drive, memory, DIRECTION_IN, word, 4);
  Devices().FailPassThrough(1);
  Send(drive, memory, DIRECTION_IN, word, 4);  // never reaches the device
  std::uint8_t cbw[31] = {'U', 'S', 'B', 'C', 2, 0, 0, 0, 18, 0, 0, 0, 0x80, 0, 16, 0x03, 0, 0, 0, 0x12};
  std::uint32_t moved = 0;
  Devices().WritePipe(scanner, cbw, 31, &moved);
  std::uint8_t sense[18];
  Devices().ReadPipe(scanner, sense, 18, &moved);  // data, not a command
  EXPECT_EQ(sim_.SentCommands(), (std::vector<emu::Cdb>{memory, emu::Cdb{0x03, 0, 0, 0, 0x12}}));
}

TEST(SimPlatformInstallTest, InstallsBothHalvesAndRestoresTheDefault) {
  // Taken before the install, to compare with what is in place once the inner scope has destroyed
  // the simulated platform. Its destructor does the restoring, so references obtained from
  // platform::Devices() while it was installed must not be used after that.
  platform::IDeviceAccess *backendDevices = &platform::BackendDevices();
  {
    SimPlatform sim;
    sim.Install();
    EXPECT_EQ(&platform::Devices(), &sim.Devices());
    EXPECT_EQ(&platform::System(), &sim.System());
  }
  EXPECT_EQ(&platform::Devices(), backendDevices);
}

TEST(SimDefaultWorldTest, DriveEAndScannerZeroAnswerAsTheBuildExpects) {
  SimPlatform sim;
  BuildDefaultWorld(sim);
  EXPECT_EQ(sim.Devices().DriveType("E:\\"), DRIVE_REMOVABLE);
  const std::array<std::uint8_t, 8> descriptor = sim.Devices().Scanner(0)->Descriptor();
  // Both ids are put together low byte first and compared with the build's own constants, so the
  // default world has to follow a change of those settings.
  EXPECT_EQ(descriptor[0] | descriptor[1] << 8, PELKUSB_SCANNER_VENDOR_ID);
  EXPECT_EQ(descriptor[2] | descriptor[3] << 8, PELKUSB_SCANNER_PRODUCT_ID_BASE);
  for (emu::Firmware *fw : {&sim.Devices().Drive('E')->Fw(), &sim.Devices().Scanner(0)->Fw()}) {
    EXPECT_EQ(fw->MemorySize(), 16u << 20);
    // Set before the lookup commands, so both run with the firmware's lock held.
    fw->SetLockHeld(true);
    // The array includes the ending zero, so 9 bytes are sent for the 8 letters. The lookup takes
    // two commands: the first sends the name, the second fetches the address, so the firmware must
    // keep the result in between.
    std::uint8_t name[] = "checksum";
    fw->Execute(Command(OP_VENDOR_COMMAND, GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP, sizeof name), false, name,
                sizeof name);
    std::uint8_t address[4] = {};
    fw->Execute(Command(OP_VENDOR_COMMAND, GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP_RESULT, 4), true, address, 4);
    EXPECT_EQ(Bytes(address, address + 4), (Bytes{0x00, 0x02, 0x10, 0x00}));
  }
}

}  // namespace
}  // namespace pelk::sim
