// The service bracket: the named event shared by every process that uses
// the device, and the device-side lock, taken together and given back
// together. A service left behind by a process that died is recovered.
#include "frame/CPelkUSB.h"
#include "frame/trace.h"
#include "transport/bulk_only.h"

namespace pelk {
namespace {

constexpr std::uint32_t EVENT_WAIT_MS = 100;
constexpr std::uint32_t MINUTE_COUNT = 600;     // fires on the 601st period
constexpr std::uint32_t PROBE_COUNT = 50;       // fires on the 51st period
constexpr std::uint32_t FINISHED_STREAK = 3;    // probes in a row that force entry
constexpr std::uint32_t STALE_LOCK_PASSES = 1000;
constexpr std::uint32_t LOCK_RETRIES = 1000;
constexpr std::uint32_t QUERY_PAUSE_MS = 10;
constexpr std::uint32_t CLOSE_POLL_MS = 100;

// Counts periods down and fires on the one after it reaches zero, then
// starts again.
class PeriodCounter {
 public:
  explicit constexpr PeriodCounter(std::uint32_t periods) : m_dwReload(periods), m_dwLeft(periods) {}
  bool Fires() {
    if (m_dwLeft > 0) {
      --m_dwLeft;
      return false;
    }
    m_dwLeft = m_dwReload;
    return true;
  }

 private:
  std::uint32_t m_dwReload;
  std::uint32_t m_dwLeft;
};

}  // namespace

std::int32_t CPelkUSB::xServiceOpen() {
  platform::ISystemServices &system = platform::System();

  // A slot with no device has nothing to serve: waiting would only end in
  // Reconnect binding the slot to whatever drive answers, and the service's
  // commands would all be refused. Nothing is waited for, so nothing is
  // signalled either.
  if (m_hDisk == INVALID_HANDLE_VALUE) {
    TraceS("[MsdcPelkHost] xServiceOpen(): m_hDisk == INVALID_HANDLE_VALUE\r\n");
    return 0;
  }

  // A failure after the wait has begun gives the event back (or, where the
  // event records its holder and this caller never took it, its place among
  // the waiters).
  auto giveUp = [&system, this](const char *szLine) {
    TraceS(szLine);
    system.SignalEvent(m_hService);
    return 0;
  };

  // One period of phase A. A wait that fails outright (a slot whose event
  // could not be made) returns at once: the periods then pass at once too,
  // the probes soon find an idle device and force the entry, and the device
  // lock decides who serves.
  std::uint32_t dwTaken = WAIT_TIMEOUT;
  auto waitPeriod = [&system, &dwTaken, this] {
    ReleaseCallHold();
    dwTaken = system.WaitEvent(m_hService, EVENT_WAIT_MS);
    return dwTaken == WAIT_OBJECT_0 || dwTaken == WAIT_ABANDONED || dwTaken == WAIT_TAKEN_FRESH;
  };

  // Phase A: the event, in 100 ms periods. m_hService is read afresh for
  // every wait, as Reconnect may have replaced it.
  if (!waitPeriod()) {
    PeriodCounter minute(MINUTE_COUNT);
    PeriodCounter probe(PROBE_COUNT);
    std::uint32_t dwFinishedStreak = 0;
    for (;;) {
      if (minute.Fires()) {
        TraceS("[MsdcPelkHost] xServiceOpen(): Bk still running 1 min!\r\n");
        if (!Reconnect()) {
          return giveUp("[MsdcPelkHost] xServiceOpen(): Connect is broken! - 0\r\n");
        }
      }
      // A holder that the event records alive is never guessed dead: only
      // where the holder cannot be known do idle probes force entry.
      if (dwTaken != WAIT_HELD && probe.Fires()) {
        if (xServiceIsFinish() != 0) {
          if (++dwFinishedStreak == FINISHED_STREAK) {
            // The holder has left the device idle: enter without the event.
            TraceS("[MsdcPelkHost] xServiceOpen: Maybe some AP is broken, Force Event is Signal.\r\n");
            break;
          }
        } else {
          dwFinishedStreak = 0;
        }
      }
      if (waitPeriod()) break;
    }
  }

  if (dwTaken == WAIT_ABANDONED || dwTaken == WAIT_TAKEN_FRESH) {
    // Said only of a death the event saw: a fresh record is the first take
    // of every program alone on its device, and a lock found then is cleared
    // with its own line below.
    if (dwTaken == WAIT_ABANDONED) {
      TraceS("[MsdcPelkHost] xServiceOpen: the last holder died in its service, taken over.\r\n");
    }
    // The event's holder died in its service (or may have, unseen), and this
    // caller holds the event in its place: a device lock still held is the
    // dead one's. Its last request may still be running; once the device has
    // finished (or after the stale-lock wait's bound) the lock is cleared
    // without the wait that guesses.
    for (std::uint32_t dwPass = 0; dwPass < STALE_LOCK_PASSES && xServiceIsFinish() == 0; ++dwPass) {
      if (m_bAvailable == 0) {
        return giveUp("[MsdcPelkHost] xServiceOpen(): Connect is broken! - 1\r\n");
      }
      PauseOutsideHold(QUERY_PAUSE_MS);
    }
    if (xServiceIsLock() != 0) {
      TraceS("[MsdcPelkHost] xServiceOpen: Maybe some AP is broken, Terminate last service.\r\n");
      xServiceUnLock();
    }
  } else {
    // Phase B: a lock left behind by a finished holder falls within about
    // 10 s, or is cleared here. bLeftBehind: the device was finished and
    // locked at the last look.
    bool bLeftBehind = false;
    for (std::uint32_t dwPass = 0;; ++dwPass) {
      bLeftBehind = xServiceIsFinish() != 0 && xServiceIsLock() != 0;
      if (!bLeftBehind || dwPass >= STALE_LOCK_PASSES) break;
      if (m_bAvailable == 0) {
        return giveUp("[MsdcPelkHost] xServiceOpen(): Connect is broken! - 1\r\n");
      }
      PauseOutsideHold(QUERY_PAUSE_MS);
    }
    // Only a lock that stayed held on an idle device through the whole wait
    // is left behind. A lock whose device is at work belongs to a live
    // service: where the event records no holder and a holder died, every
    // process waiting for it forced its way in at about the same time, the
    // first of them to take the lock is working under it, and the event no
    // longer tells who holds the service (each forced caller signals it when
    // it closes). Such a lock is waited for in phase C instead of being
    // cleared under its holder.
    if (xServiceIsLock() != 0 && bLeftBehind) {
      TraceS("[MsdcPelkHost] xServiceOpen: Maybe some AP is broken, Terminate last service.\r\n");
      xServiceUnLock();
    }
  }

  // Phase C: the device lock.
  if (xServiceLock() != 0) return 1;
  for (std::uint32_t dwRetry = 0; dwRetry < LOCK_RETRIES; ++dwRetry) {
    if (m_bAvailable == 0) {
      return giveUp("[MsdcPelkHost] xServiceOpen(): Connect is broken! - 2\r\n");
    }
    PauseOutsideHold(QUERY_PAUSE_MS);
    if (xServiceLock() != 0) return 1;
  }
  return giveUp("[MsdcPelkHost] xServiceOpen: Terminate last service is failed!\r\n");
}

std::int32_t CPelkUSB::xServiceClose() {
  platform::ISystemServices &system = platform::System();
  if (m_bAvailable != 0) {
    PeriodCounter minute(MINUTE_COUNT);
    while (xServiceIsFinish() == 0) {
      PauseOutsideHold(CLOSE_POLL_MS);
      if (minute.Fires()) TraceS("[MsdcPelkHost] xServiceClose(): Bk still running 1 min!\r\n");
      if (m_bAvailable == 0) break;
    }
  }
  if (m_bAvailable == 0) {
    TraceS("[MsdcPelkHost] xServiceClose(): Device is not available!\r\n");
    xServiceUnLock();
    system.SignalEvent(m_hService);
    return 0;
  }
  const std::int32_t bUnlocked = xServiceUnLock();
  system.SignalEvent(m_hService);
  return bUnlocked;
}

void CPelkUSB::xWaitUntilFinished() {
  // No limit: the wait ends when the device reports finished or a transfer
  // fails and clears m_bAvailable.
  while (m_bAvailable != 0) {
    if (xServiceIsFinish() != 0) return;
    PauseOutsideHold(QUERY_PAUSE_MS);
  }
}

}  // namespace pelk
