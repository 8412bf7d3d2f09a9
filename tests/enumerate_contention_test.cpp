// Enumerations from several threads at once, on the real clock: each
// caller's callback gets its own context, every time, and the device that
// PelkUSB_GetFirstAvailableDevice reports is the one its own scan found.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "PelkUSB.h"
#include "fixture.h"

namespace pelk::test {
namespace {

constexpr int kThreads = 2;
constexpr int kRounds = 40;

thread_local void *t_ownContext = nullptr;

struct Caller {
  int calls = 0;
  int foreign = 0;  // callbacks that came with another caller's context
};

std::int32_t Count(void *pContext, std::int32_t) {
  auto *caller = static_cast<Caller *>(t_ownContext);
  ++caller->calls;
  if (pContext != t_ownContext) ++caller->foreign;
  return 1;
}

class EnumerateContentionTest : public LibraryTest {
 protected:
  EnumerateContentionTest() : LibraryTest(sim::ClockMode::Real) {}
  void SetUp() override {
    LibraryTest::SetUp();
    Devices().AddDrive('E');
    AddSupportedScanner(3);
    sim_.SetRecording(false);  // thousands of opens per round
  }
};

TEST_F(EnumerateContentionTest, EachCallbackGetsItsOwnContext) {
  std::vector<Caller> callers(kThreads);
  std::atomic<int> wrongFirst{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      t_ownContext = &callers[t];
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(PelkUSB_EnumAvailableDevice(&callers[t], &Count), 1);
        if (PelkUSB_GetFirstAvailableDevice() != SCANNER_ID_BASE + 3) ++wrongFirst;
      }
    });
  }
  go = true;
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(callers[t].calls, 2 * kRounds) << "caller " << t;
    EXPECT_EQ(callers[t].foreign, 0) << "caller " << t;
  }
  EXPECT_EQ(wrongFirst.load(), 0);
}

// A callback that waits for another thread's whole enumeration: neither
// waits for the other (one lock across every enumeration's callbacks
// deadlocked here), and each callback sees only its own caller's context.
TEST_F(EnumerateContentionTest, ACallbackMayWaitForAnotherThreadThatEnumerates) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool otherFinished = false;
    bool waited = false;
    std::thread other;
    Caller otherCaller;
  } waiter;
  auto waitForOther = [](void *pContext, std::int32_t hDevice) -> std::int32_t {
    auto *w = static_cast<Waiter *>(pContext);
    if (hDevice != SCANNER_ID_BASE + 3 || w->other.joinable()) return 1;
    w->other = std::thread([w] {
      t_ownContext = &w->otherCaller;
      EXPECT_EQ(PelkUSB_EnumAvailableDevice(&w->otherCaller, &Count), 1);
      EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), SCANNER_ID_BASE + 3);
      std::lock_guard<std::mutex> lock(w->mutex);
      w->otherFinished = true;
      w->done.notify_all();
    });
    // Bounded, so that a library that makes the other thread wait fails
    // here instead of hanging.
    std::unique_lock<std::mutex> lock(w->mutex);
    w->waited = w->done.wait_for(lock, std::chrono::seconds(20), [w] { return w->otherFinished; });
    return 1;
  };
  EXPECT_EQ(PelkUSB_EnumAvailableDevice(&waiter, waitForOther), 1);
  if (waiter.other.joinable()) waiter.other.join();
  EXPECT_TRUE(waiter.waited) << "the other thread's enumeration ran while this one's callback waited";
  EXPECT_EQ(waiter.otherCaller.calls, 2);
  EXPECT_EQ(waiter.otherCaller.foreign, 0);
}

}  // namespace
}  // namespace pelk::test
