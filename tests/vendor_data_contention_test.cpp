// Two threads exchanging vendor data with one drive at once, on the real
// clock. The service (the drive's event and the device lock) must keep the
// exchanges whole: the device sees each SetData's send, or each GetData's
// request and fetch, inside one grant of its lock, from the thread that was
// granted it, and nothing of the other thread but the finish probes that a
// waiting caller may send before it holds the service.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace pelk::test {
namespace {

constexpr int kThreads = 2;
constexpr int kRounds = 25;
constexpr std::int32_t kDrive = 5;  // E

thread_local int t_worker = -1;

// One command as the device acted on it, and which worker sent it.
struct Seen {
  int worker;
  emu::Cdb cdb;
  bool heldOnArrival;
  bool heldAfter;
};

class VendorDataContentionTest : public ServiceFixture {
 protected:
  VendorDataContentionTest() : ServiceFixture(sim::ClockMode::Real) {}

  void SetUp() override {
    ServiceFixture::SetUp();
    emu::FirmwareConfig config;
    config.busyPolls = 1;  // every GetData waits one 10 ms pause for its device
    ConnectDrive('E', config);
    Fw().SetObserver([this](const emu::CommandRecord &record, const emu::Completion &, bool heldAfter) {
      std::lock_guard<std::mutex> lock(seenMutex_);
      seen_.push_back({t_worker, record.cdb, record.lockHeldOnArrival, heldAfter});
    });
  }

  std::mutex seenMutex_;
  std::vector<Seen> seen_;
};

struct Report {
  int failedCalls = 0;
  int wrongData = 0;
};

std::vector<std::uint8_t> Block(int worker, int round) {
  std::vector<std::uint8_t> block(64 + 16 * static_cast<std::size_t>(worker) + static_cast<std::size_t>(round));
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<std::uint8_t>(worker * 0x40 + round * 3 + static_cast<int>(i));
  return block;
}

std::uint8_t CodeOf(int worker) { return static_cast<std::uint8_t>(0x10 + worker); }

void Exchange(int worker, const std::atomic<bool> &go, Report &report) {
  t_worker = worker;
  while (!go.load()) std::this_thread::yield();
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<std::uint8_t> out = Block(worker, round);
    const auto bytes = static_cast<std::uint32_t>(out.size());
    if (PelkUSB_VenderCmd_SetData(kDrive, CodeOf(worker), out.data(), bytes) != 1) ++report.failedCalls;
    std::vector<std::uint8_t> in(out.size(), 0xEE);
    if (PelkUSB_VenderCmd_GetData(kDrive, CodeOf(worker), in.data(), bytes) != 1) ++report.failedCalls;
    if (in != out) ++report.wrongData;
  }
}

TEST_F(VendorDataContentionTest, ExchangesNeverInterleaveOnTheDevice) {
  std::array<Report, kThreads> reports{};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(Exchange, t, std::cref(go), std::ref(reports[t]));
  go = true;
  for (auto &thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reports[t].failedCalls, 0) << "worker " << t;
    EXPECT_EQ(reports[t].wrongData, 0) << "worker " << t;
  }
  EXPECT_TRUE(Fw().Violations().empty()) << Fw().Violations().front();
  EXPECT_FALSE(Fw().LockHeld());
  EXPECT_TRUE(System().EventSignalled(EventName('E')));

  // Walk the device's view: who holds the lock, and what each grant carried.
  std::lock_guard<std::mutex> lock(seenMutex_);
  int holder = -1;
  int grants = 0;
  std::vector<std::string> carried;  // vendor-data commands of the current grant
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    const Seen &s = seen_[i];
    const std::string name = CommandName(s.cdb);
    SCOPED_TRACE("command " + std::to_string(i) + " (" + name + ") from worker " + std::to_string(s.worker));
    ASSERT_NE(s.worker, -1) << "a command from outside the workers";
    const bool service = s.cdb[10] == GROUP_SERVICE;
    if (holder != -1 && !(service && s.cdb[11] == SERVICE_IS_FINISH)) {
      ASSERT_EQ(s.worker, holder) << "another worker's command inside a held service";
    }
    if (service && s.cdb[11] == SERVICE_LOCK) {
      ASSERT_FALSE(s.heldOnArrival && holder == -1);
      if (!s.heldOnArrival && s.heldAfter) {
        holder = s.worker;
        ++grants;
        carried.clear();
      }
    } else if (service && s.cdb[11] == SERVICE_UNLOCK) {
      ASSERT_NE(holder, -1) << "an unlock with no grant";
      // One whole exchange per grant: a send, or a request and its fetch.
      ASSERT_TRUE(carried.size() == 1 || carried.size() == 2) << carried.size() << " vendor-data commands";
      if (carried.size() == 1) {
        ASSERT_EQ(carried[0].rfind("set ", 0), 0u) << carried[0];
      } else {
        ASSERT_EQ(carried[0].rfind("request ", 0), 0u) << carried[0];
        ASSERT_EQ(carried[1], "fetch " + carried[0].substr(8)) << "fetch of another request";
      }
      holder = -1;
    } else if (s.cdb[10] == GROUP_VENDOR_DATA) {
      ASSERT_TRUE(s.heldOnArrival);
      ASSERT_NE(holder, -1);
      char expectedCode[3];
      std::snprintf(expectedCode, sizeof expectedCode, "%02X", CodeOf(s.worker));
      ASSERT_EQ(name.substr(name.find(' ') + 1, 2), expectedCode) << "a worker sent another's code";
      carried.push_back(name);
    }
  }
  EXPECT_EQ(holder, -1);
  EXPECT_EQ(grants, kThreads * kRounds * 2);
}

// A thread whose memory commands keep failing and succeeding on the same
// slot clears and sets the slot's answer flag in between the steps of the
// other thread's GetData. A GetData whose wait ended on such a cleared flag
// sends no fetch; it must then fail, whatever the flag says by its close,
// and never return 1 over a buffer that holds no block.
TEST_F(VendorDataContentionTest, GetDataWithoutItsFetchNeverSucceeds) {
  constexpr std::uint8_t kCode = 0x30;
  constexpr int kReads = 200;
  constexpr std::uint32_t kOutsideMemory = 0x20000;  // past the drive's 64 KiB
  const std::vector<std::uint8_t> block = Block(0, 7);
  const auto bytes = static_cast<std::uint32_t>(block.size());
  ASSERT_EQ(PelkUSB_VenderCmd_SetData(kDrive, kCode, block.data(), bytes), 1);

  std::atomic<bool> stop{false};
  std::thread breaker([&stop] {
    std::uint8_t word[4];
    while (!stop.load()) {
      PelkUSB_MemoryRead(kDrive, kOutsideMemory, sizeof word, word);
      PelkUSB_MemoryRead(kDrive, 0, sizeof word, word);
    }
  });
  int succeeded = 0;
  int unfetched = 0;
  for (int round = 0; round < kReads; ++round) {
    std::vector<std::uint8_t> in(block.size(), 0xEE);
    if (PelkUSB_VenderCmd_GetData(kDrive, kCode, in.data(), bytes) != 1) continue;
    ++succeeded;
    if (in != block) ++unfetched;
  }
  stop = true;
  breaker.join();
  EXPECT_EQ(unfetched, 0) << "of " << succeeded << " GetData calls that returned 1";
}

}  // namespace
}  // namespace pelk::test
