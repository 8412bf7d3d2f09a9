// Service open and close: the event taken in 100 ms waits, with a probe of
// the device every 51st failed wait and a forced entry after three finished
// probes in a row; the minute counter calling Reconnect; a lock left behind
// waited out and cleared; the lock taken with up to 1000 retries; and the
// close that waits for the device, unlocks and signals. Every path that
// fails signals the event just before it returns. All on the virtual clock,
// so the counts and periods are exact.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core_access.h"
#include "service_fixture.h"

namespace pelk::test {
namespace {

const std::string kOpenMinuteLine = "> [MsdcPelkHost] xServiceOpen(): Bk still running 1 min!\r\n";
const std::string kForceLine = "> [MsdcPelkHost] xServiceOpen: Maybe some AP is broken, Force Event is Signal.\r\n";
const std::string kTerminateLine =
    "> [MsdcPelkHost] xServiceOpen: Maybe some AP is broken, Terminate last service.\r\n";
const std::string kBroken0 = "> [MsdcPelkHost] xServiceOpen(): Connect is broken! - 0\r\n";
const std::string kBroken2 = "> [MsdcPelkHost] xServiceOpen(): Connect is broken! - 2\r\n";
const std::string kLockFailedLine = "> [MsdcPelkHost] xServiceOpen: Terminate last service is failed!\r\n";
const std::string kCloseMinuteLine = "> [MsdcPelkHost] xServiceClose(): Bk still running 1 min!\r\n";
const std::string kNotAvailableLine = "> [MsdcPelkHost] xServiceClose(): Device is not available!\r\n";

constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

// Phase A as the device sees it over `waits` unsuccessful waits: `probe`
// after every 51st, the minute line followed by `minute` after every 601st.
Steps PhaseA(std::uint32_t waits, const std::string &wait, const Steps &probe, const Steps &minute = {}) {
  Steps steps;
  for (std::uint32_t i = 1; i <= waits; ++i) {
    steps.push_back(wait);
    if (i % 601 == 0) {
      steps.push_back(kOpenMinuteLine);
      Append(steps, minute);
    }
    if (i % 51 == 0) Append(steps, probe);
  }
  return steps;
}

const std::string kTimeout = "wait 100 timeout";

// What Reconnect does through the platform (drive list, opens, identify,
// events) belongs to connecting; these tests look at the service around it.
Steps WithoutConnectSteps(const Steps &steps) {
  Steps kept;
  for (const std::string &step : steps) {
    const bool connect = step == "drives" || step == "identify" || step.rfind("drive-type ", 0) == 0 ||
                         step.rfind("open", 0) == 0 || step.rfind("close", 0) == 0 ||
                         step.rfind("create-event ", 0) == 0;
    if (!connect) kept.push_back(step);
  }
  return kept;
}

class ServiceOpenTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    slot_ = &ConnectDrive('E');
  }
  // Another holder has the event and never gives it back.
  void EventHeldElsewhere() { System().SetEventSignalled(EventName('E'), false); }
  bool EventSignalled() { return System().EventSignalled(EventName('E')); }

  CPelkUSB *slot_ = nullptr;
};

TEST_F(ServiceOpenTest, FreeServiceTakesTheEventAndTheLock) {
  EXPECT_EQ(slot_->xServiceOpen(), 1);
  EXPECT_TRUE(SameSteps(StepsSoFar(), kFreeOpen));
  EXPECT_TRUE(Fw().LockHeld());
  EXPECT_FALSE(EventSignalled()) << "the auto-reset event stays taken";
  Forget();
  EXPECT_EQ(slot_->xServiceClose(), 1);
  EXPECT_TRUE(SameSteps(StepsSoFar(), kFinishedClose));
  EXPECT_FALSE(Fw().LockHeld());
  EXPECT_TRUE(EventSignalled());
  EXPECT_EQ(System().NowMs(), 0u);
}

TEST_F(ServiceOpenTest, EventReleasedByItsHolderEndsTheWait) {
  EventHeldElsewhere();
  System().At(2000, [this] { System().SetEventSignalled(EventName('E'), true); });
  EXPECT_EQ(slot_->xServiceOpen(), 1);
  Steps expected = PhaseA(19, kTimeout, {"is-finish"});
  expected.push_back("wait 100 ok");
  Append(expected, {"is-finish", "is-lock", "is-lock", "lock"});
  EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
  EXPECT_FALSE(EventSignalled());
}

// Phase B and step 4 after the event was taken, for the device states that
// decide them.
TEST_F(ServiceOpenTest, LockLeftBehindIsWaitedOutThenCleared) {
  struct Case {
    const char *name;
    bool working;                 // the device reports working to the first query
    bool lockHeld;
    std::uint64_t lockFallsAtMs;  // kForever: held until cleared
    Steps expected;
  };
  // Passes of phase B on a finished device whose lock stays held.
  auto heldPasses = [](std::uint32_t passes) {
    Steps steps{"wait 100 ok"};
    Repeat(steps, passes, [](Steps &s) { Append(s, {"is-finish", "is-lock", "pause 10"}); });
    return steps;
  };
  Steps heldThroughout = heldPasses(1000);
  Append(heldThroughout, {"is-finish", "is-lock", "is-lock", kTerminateLine, "unlock", "lock"});
  Steps liveHolder{"wait 100 ok", "is-finish", "is-lock", "lock"};
  Repeat(liveHolder, 30, [](Steps &s) { Append(s, {"pause 10", "lock"}); });
  Steps fallsAfter30 = heldPasses(30);
  Append(fallsAfter30, {"is-finish", "is-lock", "is-lock", "lock"});
  const Case cases[] = {
      {"working, no lock", true, false, kForever, {"wait 100 ok", "is-finish", "is-lock", "lock"}},
      // The lock of a live service: never cleared under it, but waited for.
      {"working, lock held until 300 ms: taken in the retries", true, true, 300, liveHolder},
      {"finished, lock falls after 30 pauses", false, true, 300, fallsAfter30},
      {"finished, lock held for 1000 pauses", false, true, kForever, heldThroughout},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryState();
    Devices().RemoveDrive('E');
    slot_ = &ConnectDrive('E');
    const std::uint64_t start = System().NowMs();
    if (c.working) Fw().BusyForPolls(1);
    Fw().SetLockHeld(c.lockHeld);
    if (c.lockFallsAtMs != kForever)
      System().At(start + c.lockFallsAtMs, [this] { Fw().SetLockHeld(false); });
    EXPECT_EQ(slot_->xServiceOpen(), 1);
    EXPECT_TRUE(SameSteps(StepsSoFar(), c.expected));
    EXPECT_TRUE(Fw().LockHeld());
  }
}

// Three finished probes in a row (the 51st, 102nd and 153rd failed waits)
// let the caller in without the event; its close then signals the event.
TEST_F(ServiceOpenTest, ThreeFinishedProbesForceEntry) {
  EventHeldElsewhere();
  EXPECT_EQ(slot_->xServiceOpen(), 1);
  Steps expected = PhaseA(153, kTimeout, {"is-finish"});
  expected.push_back(kForceLine);
  Append(expected, {"is-finish", "is-lock", "is-lock", "lock"});
  EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
  EXPECT_EQ(TraceTime(kForceLine.substr(2)), 15300u);
  EXPECT_FALSE(EventSignalled()) << "forced entry never takes the event";
  Forget();
  EXPECT_EQ(slot_->xServiceClose(), 1);
  EXPECT_TRUE(EventSignalled()) << "the close puts the event back into use";
}

// When a holder dies, every process waiting for it forces its way in at
// about the same time, and the first to take the lock starts its service
// while the others are still in their stale-lock wait. So a lock is cleared
// only when it stayed held on an idle device through the whole wait: a lock
// whose device went to work meanwhile belongs to a live service, and the
// caller waits for it in its lock retries.
TEST_F(ServiceOpenTest, AForcedCallerLeavesTheLockOfAServiceThatWentToWork) {
  // A lock that stays held on an idle device is cleared after the whole
  // wait, as for a caller that took the event.
  EventHeldElsewhere();
  Fw().SetLockHeld(true);
  EXPECT_EQ(slot_->xServiceOpen(), 1);
  const Steps cleared = StepsSoFar();
  EXPECT_EQ(std::count(cleared.begin(), cleared.end(), kTerminateLine), 1);

  // After a forced entry at 15.3 s, another forced caller takes the lock at
  // 17 s and works until 19 s; it unlocks at 19.5 s.
  ResetLibraryState();
  Devices().RemoveDrive('E');
  slot_ = &ConnectDrive('E');
  Forget();
  EventHeldElsewhere();
  Fw().SetLockHeld(true);
  const std::uint64_t start = System().NowMs();
  System().At(start + 17000, [this, start] { Fw().BusyUntil(start + 19000); });
  System().At(start + 19500, [this] { Fw().SetLockHeld(false); });
  EXPECT_EQ(slot_->xServiceOpen(), 1);
  const Steps steps = StepsSoFar();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), kTerminateLine), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "unlock"), 0);
  EXPECT_GE(System().NowMs(), start + 19500) << "the lock was taken after its holder gave it back";
  EXPECT_TRUE(Fw().LockHeld());
}

const std::string kHeld = "wait 100 held";
const std::string kTakenOverLine = "> [MsdcPelkHost] xServiceOpen: the last holder died in its service, taken over.\r\n";

// An event that records its holder: a live holder is never guessed dead
// however long the device stays idle (no probe, no forced entry), and a
// caller that gives up leaves the holder's token alone.
TEST_F(ServiceOpenTest, ALiveRecordedHolderIsWaitedForWithoutGuessing) {
  System().HoldEventAsRecordedPeer(EventName('E'));
  System().At(30000, [this] { System().SetEventSignalled(EventName('E'), true); });
  EXPECT_EQ(slot_->xServiceOpen(), 1);
  Steps expected(299, kHeld);
  Append(expected, kFreeOpen);
  EXPECT_TRUE(SameSteps(StepsSoFar(), expected));

  // Giving up at the second minute (the drive no longer identifies) signals
  // as ever, which on such an event changes nothing of the holder's.
  ResetLibraryState();
  Devices().RemoveDrive('E');
  slot_ = &ConnectDrive('E');
  Forget();
  System().HoldEventAsRecordedPeer(EventName('E'));
  const std::uint64_t start = System().NowMs();
  System().At(start + 60150, [this] { Fw().SetSignature({{'N', 'O', 'P', 'E'}}); });
  EXPECT_EQ(slot_->xServiceOpen(), 0);
  expected = PhaseA(1202, kHeld, {});
  Append(expected, {kBroken0, "signal"});
  EXPECT_TRUE(SameSteps(WithoutConnectSteps(StepsSoFar()), expected));
  EXPECT_FALSE(EventSignalled()) << "the live holder keeps its token";
}

// The next wait takes the event over at once, and a lock left behind is
// cleared as soon as the device has finished the last request, without the
// stale-lock wait: after the recorded holder died in its service at 2 s, and
// at the first take of an event whose holder record this process made
// afresh (on Windows, after the last program that had it open ended: a
// holder alone on the device may have died with it). Only a death the event
// saw is said in the trace.
TEST_F(ServiceOpenTest, ATakeOverClearsTheLockOnceTheDeviceHasFinished) {
  struct Case {
    const char *name;
    bool fresh;                // a fresh record, else a holder killed at 2 s
    bool lockHeld;
    std::uint64_t busyForMs;   // the device works this long after the take-over
    Steps afterTakeOver;
  };
  Steps afterWork;
  Repeat(afterWork, 30, [](Steps &s) { Append(s, {"is-finish", "pause 10"}); });
  Append(afterWork, {"is-finish", "is-lock", kTerminateLine, "unlock", "lock"});
  const Steps lockLeft{"is-finish", "is-lock", kTerminateLine, "unlock", "lock"};
  const Steps noLock{"is-finish", "is-lock", "lock"};
  const Case cases[] = {
      {"killed, finished, lock left", false, true, 0, lockLeft},
      {"killed, finished, no lock", false, false, 0, noLock},
      {"killed, still working for 300 ms, lock left", false, true, 300, afterWork},
      {"fresh, nobody died", true, false, 0, noLock},
      {"fresh, a lock left by a holder that died unseen", true, true, 0, lockLeft},
      {"fresh, still working for 300 ms, lock left", true, true, 300, afterWork},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryState();
    Devices().RemoveDrive('E');
    slot_ = &ConnectDrive('E');
    Forget();
    const std::uint64_t start = System().NowMs();
    const std::uint64_t takeOverMs = c.fresh ? 0 : 2000;
    if (c.fresh) {
      System().MakeEventFresh(EventName('E'));
    } else {
      System().HoldEventAsRecordedPeer(EventName('E'));
      System().At(start + 2000, [this] { System().KillEventHolder(EventName('E')); });
    }
    Fw().SetLockHeld(c.lockHeld);
    if (c.busyForMs != 0) Fw().BusyUntil(start + takeOverMs + c.busyForMs);
    EXPECT_EQ(slot_->xServiceOpen(), 1);
    Steps expected;
    if (c.fresh) {
      expected = {"wait 100 fresh"};
    } else {
      expected.assign(19, kHeld);
      Append(expected, {"wait 100 abandoned", kTakenOverLine});
    }
    Append(expected, c.afterTakeOver);
    EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
    EXPECT_EQ(System().NowMs(), start + takeOverMs + c.busyForMs);
    EXPECT_TRUE(Fw().LockHeld());
    EXPECT_FALSE(EventSignalled()) << "one holder: this caller, in the dead one's place";
    Forget();
    EXPECT_EQ(slot_->xServiceClose(), 1);
    EXPECT_TRUE(EventSignalled());
    // Once only: the next service takes the event as a plain hand-over.
    Forget();
    EXPECT_EQ(slot_->xServiceOpen(), 1);
    EXPECT_EQ(StepsSoFar().front(), "wait 100 ok");
    EXPECT_EQ(slot_->xServiceClose(), 1);
  }
}

// A probe that reports working, or that gets a malformed reply, breaks the
// streak: three new finished probes are needed.
TEST_F(ServiceOpenTest, AProbeNotFinishedResetsTheStreak) {
  struct Case {
    const char *name;
    emu::FaultKind kind;
    Steps secondProbe;
  };
  const Case cases[] = {
      {"working", emu::FaultKind::ReplyWord2, {"is-finish"}},
      {"malformed reply", emu::FaultKind::ReplyLength,
       {"is-finish", "> [MsdcPelkHost] xServiceIsFinish(): Size not match!\r\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryState();
    Devices().RemoveDrive('E');
    slot_ = &ConnectDrive('E');
    EventHeldElsewhere();
    const std::uint64_t start = System().NowMs();
    emu::Fault second = FaultOn(GROUP_SERVICE, SERVICE_IS_FINISH, c.kind, 1, 1);
    second.word2 = 0;
    second.replyLength = 0;
    Fw().InjectFault(second);
    EXPECT_EQ(slot_->xServiceOpen(), 1);
    Steps expected = PhaseA(51, kTimeout, {"is-finish"});
    Append(expected, PhaseA(51, kTimeout, {}));
    Append(expected, c.secondProbe);
    Append(expected, PhaseA(153, kTimeout, {"is-finish"}));
    expected.push_back(kForceLine);
    Append(expected, {"is-finish", "is-lock", "is-lock", "lock"});
    EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
    EXPECT_EQ(TraceTime(kForceLine.substr(2)) - start, 25500u);
  }
}

// A device that keeps working behind a held event: the first minute line at
// the 601st failed wait, then Reconnect decides. A Reconnect that fails ends
// the call with the event signalled, though this caller never took it; one
// that succeeds lets the wait go on, with the minute counter started afresh.
TEST_F(ServiceOpenTest, MinuteCounterCallsReconnect) {
  EventHeldElsewhere();
  Fw().BusyUntil(kForever);
  // The first Reconnect finds the drive again; by the second it no longer
  // identifies.
  System().At(60150, [this] { Fw().SetSignature({{'N', 'O', 'P', 'E'}}); });
  EXPECT_EQ(slot_->xServiceOpen(), 0);
  Steps expected = PhaseA(1202, kTimeout, {"is-finish"});
  Append(expected, {kBroken0, "signal"});
  EXPECT_TRUE(SameSteps(WithoutConnectSteps(StepsSoFar()), expected));
  EXPECT_EQ(TraceTime(kOpenMinuteLine.substr(2)), 60100u);
  EXPECT_TRUE(EventSignalled());
  EXPECT_EQ(Fields(*slot_).m_hDisk, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Fw().LockHeld());

  // Each minute line is followed at once by Reconnect's drive list.
  const Steps steps = StepsSoFar();
  std::size_t minuteLines = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] != kOpenMinuteLine) continue;
    ++minuteLines;
    ASSERT_LT(i + 1, steps.size());
    EXPECT_EQ(steps[i + 1], "drives");
  }
  EXPECT_EQ(minuteLines, 2u);
}

const std::string kNoDeviceLine = "> [MsdcPelkHost] xServiceOpen(): m_hDisk == INVALID_HANDLE_VALUE\r\n";

// A slot that holds no device handle fails at once, with one line: no wait,
// no command, no signal, and no Reconnect that would bind the slot to
// whatever drive answers. Slots never connected, and a slot whose connect
// failed after its event was made, alike; drive F, which Reconnect would
// find, is left alone.
TEST_F(ServiceOpenTest, SlotWithNoDeviceFailsAtOnce) {
  Devices().AddDrive('F');
  // Drive E stops proving itself: the connect fails and drops the handle,
  // the event stays.
  Fw().SetSignature({'N', 'O', 'P', 'E'});
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 0);
  ASSERT_EQ(Fields(*slot_).m_hDisk, INVALID_HANDLE_VALUE);
  ASSERT_NE(Fields(*slot_).m_hService, nullptr);
  for (CPelkUSB *slot : {&Slots()[7], &Slots()[SCANNER_SLOT], slot_}) {
    SCOPED_TRACE(slot - Slots());
    Forget();
    const std::int32_t cDevice = Fields(*slot).m_cDevice;
    const HANDLE hService = Fields(*slot).m_hService;
    EXPECT_EQ(slot->xServiceOpen(), 0);
    EXPECT_TRUE(SameSteps(StepsSoFar(), {kNoDeviceLine}));
    EXPECT_EQ(Fields(*slot).m_hDisk, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Fields(*slot).m_cDevice, cDevice);
    EXPECT_EQ(Fields(*slot).m_hService, hService);
  }
  EXPECT_EQ(System().NowMs(), 0u);

  // Through the exports: nothing reaches F, nothing is bound.
  Forget();
  std::uint8_t block[16] = {};
  EXPECT_EQ(PelkUSB_VenderCmd_SetData(3, 0x44, block, sizeof block), 0);
  EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x44, block, sizeof block), 0);
  EXPECT_EQ(PelkUSB_GetProcAddress(300, "echo"), 0u);
  EXPECT_EQ(PelkUSB_Call(2, 0x100000, block, sizeof block), 0);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(System().NowMs(), 0u);
  for (const std::int32_t k : {1, 2, SCANNER_SLOT}) {
    EXPECT_EQ(Fields(Slots()[k]).m_hDisk, INVALID_HANDLE_VALUE) << k;
    EXPECT_EQ(Fields(Slots()[k]).m_cDevice, 0x20) << k;
  }
  EXPECT_EQ(Fields(*slot_).m_hDisk, INVALID_HANDLE_VALUE);
}

// A drive connect whose identify was answered with CHECK CONDITION keeps the
// volume it opened: the slot is opened but unproven, not a slot without a
// device. The identify check asks the drive again, and the guarded calls go
// through the service: with the event of an earlier connect, and on a slot
// that never had an event after the forced entry of a slot without one,
// whose failed waits take no time; both at once.
TEST_F(ServiceOpenTest, SlotOpenedButUnprovenGoesThroughTheService) {
  for (const bool connectedBefore : {true, false}) {
    SCOPED_TRACE(connectedBefore ? "connected before" : "never connected");
    ResetLibraryState();
    if (connectedBefore) {
      ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
    }
    Fw().InjectFault(FaultOn(GROUP_SERVICE, SERVICE_IDENTIFY, emu::FaultKind::CheckCondition));
    ASSERT_EQ(PelkUSB_ConnectToDevice(5), 0);
    ASSERT_NE(Fields(*slot_).m_hDisk, INVALID_HANDLE_VALUE);
    ASSERT_EQ(Fields(*slot_).m_hService != nullptr, connectedBefore);

    EXPECT_EQ(PelkUSB_ConnectIsAvailable(5), 1);
    const std::uint64_t start = System().NowMs();
    std::uint8_t block[16] = {1, 2, 3};
    EXPECT_EQ(PelkUSB_VenderCmd_SetData(5, 0x44, block, sizeof block), 1);
    const std::uint64_t took = System().NowMs() - start;
    EXPECT_LT(took, 1000u);
    std::uint8_t back[16] = {};
    EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x44, back, sizeof back), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 16), std::vector<std::uint8_t>(block, block + 16));
  }
}

// A connected slot without an event (its open and create both failed):
// each wait fails at once, so the forced entry comes after 153 periods that
// take no time, and the device lock decides.
TEST_F(ServiceOpenTest, FailedWaitsFailAtOnceAndTheDeviceLockDecides) {
  ResetLibraryState();
  System().FailEventOpen(1);
  System().FailEventCreate(1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
  ASSERT_EQ(Fields(*slot_).m_hService, nullptr);
  Forget();
  const std::uint64_t start = System().NowMs();
  EXPECT_EQ(slot_->xServiceOpen(), 1);
  Steps expected;
  for (std::uint32_t i = 1; i <= 153; ++i) {
    expected.push_back("wait 100 failed");
    if (i % 51 == 0) expected.push_back("is-finish");
  }
  Append(expected, {kForceLine, "is-finish", "is-lock", "is-lock", "lock"});
  EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
  EXPECT_EQ(System().NowMs() - start, 0u);

  // A device lock held on the idle device: the device lock's own handling
  // decides, as on a slot with its event (the stale-lock wait, 10 s, then
  // the lock cleared and taken).
  slot_->xServiceClose();
  Fw().SetLockHeld(true);
  Forget();
  const std::uint64_t held = System().NowMs();
  EXPECT_EQ(slot_->xServiceOpen(), 1);
  EXPECT_EQ(System().NowMs() - held, 10000u);
  EXPECT_TRUE(Fw().LockHeld());
}

// Phase C: the first attempt and up to 1000 retries, 10 ms apart.
TEST_F(ServiceOpenTest, LockRetriesUpToAThousand) {
  struct Case {
    std::uint32_t refusals;
    std::int32_t result;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {1000, 1}, {1001, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.refusals) + " refusals");
    ResetLibraryState();
    Devices().RemoveDrive('E');
    slot_ = &ConnectDrive('E');
    RefuseLocks(c.refusals);
    const std::uint64_t start = System().NowMs();
    EXPECT_EQ(slot_->xServiceOpen(), c.result);
    Steps expected = kFreeOpen;
    const std::uint32_t retries = c.refusals < 1000 ? c.refusals : 1000;
    Repeat(expected, retries, [](Steps &s) { Append(s, {"pause 10", "lock"}); });
    if (c.result == 0) Append(expected, {kLockFailedLine, "signal"});
    EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
    EXPECT_EQ(System().NowMs() - start, retries * 10u);
    EXPECT_EQ(Fw().LockHeld(), c.result == 1);
    EXPECT_EQ(EventSignalled(), c.result == 0);
  }
}

// A lock command whose transfer fails clears m_bAvailable; the retry sees it
// and gives up at once.
TEST_F(ServiceOpenTest, LockTransferFailureEndsTheRetries) {
  for (std::uint32_t refusalsFirst : {0u, 5u}) {
    SCOPED_TRACE(std::to_string(refusalsFirst) + " refusals first");
    ResetLibraryState();
    Devices().RemoveDrive('E');
    slot_ = &ConnectDrive('E');
    RefuseLocks(refusalsFirst);
    // The refusals are answered before any fault is looked at.
    Fw().InjectFault(FaultOn(GROUP_SERVICE, SERVICE_LOCK, emu::FaultKind::CheckCondition));
    EXPECT_EQ(slot_->xServiceOpen(), 0);
    Steps expected = kFreeOpen;
    Repeat(expected, refusalsFirst, [](Steps &s) { Append(s, {"pause 10", "lock"}); });
    Append(expected, {"> xServiceLock xTransmitToDevice failed\r\n", kBroken2, "signal"});
    EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
    EXPECT_TRUE(EventSignalled());
  }
}

class ServiceCloseTest : public ServiceOpenTest {};

TEST_F(ServiceCloseTest, ReturnsTheUnlocksWordUnchanged) {
  for (std::uint32_t word : {1u, 2u, 0u, 0x80000000u}) {
    SCOPED_TRACE(word);
    Fw().ClearFaults();
    emu::Fault unlockAnswer = FaultOn(GROUP_SERVICE, SERVICE_UNLOCK, emu::FaultKind::ReplyWord2);
    unlockAnswer.word2 = word;
    Fw().InjectFault(unlockAnswer);
    Forget();
    EXPECT_EQ(slot_->xServiceClose(), static_cast<std::int32_t>(word));
    EXPECT_TRUE(SameSteps(StepsSoFar(), kFinishedClose));
    EXPECT_TRUE(EventSignalled());
  }
}

// The close waits in 100 ms passes for as long as the device works, with a
// minute line at every 601st pass and no limit.
TEST_F(ServiceCloseTest, WaitsForTheDeviceWithAMinuteLine) {
  for (std::uint32_t busy : {3u, 600u, 601u, 1202u}) {
    SCOPED_TRACE(std::to_string(busy) + " working answers");
    ResetLibraryState();
    Devices().RemoveDrive('E');
    slot_ = &ConnectDrive('E');
    ASSERT_EQ(slot_->xServiceOpen(), 1);
    Forget();
    const std::uint64_t start = System().NowMs();
    Fw().BusyForPolls(busy);
    EXPECT_EQ(slot_->xServiceClose(), 1);
    Steps expected;
    for (std::uint32_t pass = 1; pass <= busy; ++pass) {
      Append(expected, {"is-finish", "pause 100"});
      if (pass % 601 == 0) expected.push_back(kCloseMinuteLine);
    }
    Append(expected, kFinishedClose);
    EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
    EXPECT_EQ(System().NowMs() - start, busy * 100u);
    EXPECT_FALSE(Fw().LockHeld());
  }
}

// A device that stops answering, before the close or during its wait: one
// unlock attempt, the not-available line, the event signalled, 0.
TEST_F(ServiceCloseTest, DeviceThatStoppedAnswering) {
  ASSERT_EQ(slot_->xServiceOpen(), 1);
  Fields(*slot_).m_bAvailable = 0;
  Forget();
  EXPECT_EQ(slot_->xServiceClose(), 0);
  EXPECT_TRUE(SameSteps(StepsSoFar(), (Steps{kNotAvailableLine, "unlock", "signal"})));
  EXPECT_TRUE(EventSignalled());

  ASSERT_EQ(slot_->xServiceOpen(), 1);
  Fw().BusyForPolls(5);
  Fw().InjectFault(FaultOn(GROUP_SERVICE, SERVICE_IS_FINISH, emu::FaultKind::CheckCondition, 2));
  Forget();
  EXPECT_EQ(slot_->xServiceClose(), 0);
  EXPECT_TRUE(SameSteps(StepsSoFar(), (Steps{"is-finish", "pause 100", "is-finish", "pause 100", "is-finish", "pause 100",
                                 kNotAvailableLine, "unlock", "signal"})));
  EXPECT_TRUE(EventSignalled());
}

}  // namespace
}  // namespace pelk::test
