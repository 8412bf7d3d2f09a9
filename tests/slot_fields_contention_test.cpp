// Threads calling the exports in a random order on the same slots, on the
// real clock: connects to the drive and the still-image device, the timeout
// setter and getter, and on the drive the identify check, memory reads and
// vendor data. The slots take no lock of their own there, so each field that
// several threads read and write must stay whole (ThreadSanitizer runs this
// suite and fails on a plain field shared so); and afterwards both devices
// still work.
//
// A connect closes the handle it replaces, so a command of another thread on
// that slot may meet a closed handle and fail. On the drive that is one
// failed request; on the still-image device it would also cut a bulk-only
// command's bracket, which the fixture counts as a fault of the library, so
// the still-image slot is only connected and configured here.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "PelkUSB.h"
#include "service_fixture.h"

namespace pelk::test {
namespace {

constexpr std::int32_t kDrive = 5;  // E
constexpr std::int32_t kScanner = SCANNER_ID_BASE;
constexpr int kThreads = 4;
constexpr int kCallsPerThread = 150;
// Every timeout a thread sets is one of these; every read must be one too.
constexpr std::array<std::uint32_t, 3> kTimeouts = {15, 20, 40};

class SlotFieldsContentionTest : public ServiceFixture {
 protected:
  SlotFieldsContentionTest() : ServiceFixture(sim::ClockMode::Real) {}

  void SetUp() override {
    ServiceFixture::SetUp();
    ConnectDrive('E');
    AddSupportedScanner(0);
    ASSERT_EQ(PelkUSB_ConnectToDevice(kScanner), 1);
  }
};

struct Tally {
  int calls = 0;
  int foreignTimeouts = 0;  // a timeout read that no thread ever set
};

void RandomCalls(unsigned seed, const std::atomic<bool> &go, Tally &tally) {
  std::mt19937 random(seed);
  std::array<std::uint8_t, 32> block{};
  while (!go.load()) std::this_thread::yield();
  for (int i = 0; i < kCallsPerThread; ++i) {
    const std::int32_t device = random() % 2 == 0 ? kDrive : kScanner;
    block.fill(static_cast<std::uint8_t>(seed + static_cast<unsigned>(i)));
    const unsigned call = random() % 7;
    switch (device == kScanner ? call % 3 : call) {
      case 0: PelkUSB_ConnectToDevice(device); break;
      case 1: PelkUSB_Cfg_DeviceTimeOutSet(device, kTimeouts[random() % kTimeouts.size()]); break;
      case 2: {
        const std::uint32_t timeout = PelkUSB_Cfg_DeviceTimeOutGet(device);
        bool known = false;
        for (std::uint32_t value : kTimeouts) known = known || value == timeout;
        if (!known) ++tally.foreignTimeouts;
        break;
      }
      case 3: PelkUSB_ConnectIsAvailable(device); break;
      case 4: PelkUSB_MemoryRead(device, 0x1000, static_cast<std::uint32_t>(block.size()), block.data()); break;
      case 5:
        PelkUSB_VenderCmd_SetData(device, static_cast<std::uint8_t>(0x20 + seed), block.data(),
                                  static_cast<std::uint32_t>(block.size()));
        break;
      default:
        PelkUSB_VenderCmd_GetData(device, static_cast<std::uint8_t>(0x20 + seed), block.data(),
                                  static_cast<std::uint32_t>(block.size()));
        break;
    }
    ++tally.calls;
  }
}

TEST_F(SlotFieldsContentionTest, RandomExportsFromSeveralThreads) {
  std::atomic<bool> go{false};
  std::array<Tally, kThreads> tallies{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(RandomCalls, 1000u + static_cast<unsigned>(t), std::cref(go), std::ref(tallies[t]));
  }
  go.store(true);
  for (std::thread &thread : threads) thread.join();

  for (const Tally &tally : tallies) {
    EXPECT_EQ(tally.calls, kCallsPerThread);
    EXPECT_EQ(tally.foreignTimeouts, 0);
  }
  // Both slots still hold their devices and exchange whole blocks.
  for (const std::int32_t device : {kDrive, kScanner}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(PelkUSB_ConnectIsAvailable(device), 1);
    std::array<std::uint8_t, 16> out{}, in{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(PelkUSB_VenderCmd_SetData(device, 0x55, out.data(), static_cast<std::uint32_t>(out.size())), 1);
    EXPECT_EQ(PelkUSB_VenderCmd_GetData(device, 0x55, in.data(), static_cast<std::uint32_t>(in.size())), 1);
    EXPECT_EQ(in, out);
  }
}

}  // namespace
}  // namespace pelk::test
