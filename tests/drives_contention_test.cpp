// Threads each on a drive of their own while another thread plugs and
// unplugs a further drive and connects to it: each thread's commands reach
// its own device and no other (the simulated platform's per-thread lookups
// of handles follow every open, close, plug and unplug), and a drive
// unplugged under its handle answers nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "PelkUSB.h"
#include "fixture.h"

namespace pelk::test {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 300;
constexpr std::int32_t kDriveE = 5;

class DrivesContentionTest : public LibraryTest {
 protected:
  DrivesContentionTest() : LibraryTest(sim::ClockMode::Real) {}
};

TEST_F(DrivesContentionTest, EachThreadReachesItsOwnDriveWhileAnotherIsPluggedAndUnplugged) {
  for (int i = 0; i < kThreads; ++i) {
    emu::FirmwareConfig config;
    config.memoryFill = static_cast<std::uint8_t>(0x10 + i);
    Devices().AddDrive(static_cast<char>('E' + i), emu::DriveKind::Removable, config);
    ASSERT_EQ(PelkUSB_ConnectToDevice(kDriveE + i), 1);
  }
  const char spare = static_cast<char>('E' + kThreads);
  std::atomic<bool> go{false}, stop{false};
  std::array<std::atomic<int>, kThreads> wrong{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const std::int32_t id = kDriveE + i;
      std::array<std::uint8_t, 16> block{};
      for (int round = 0; round < kRounds; ++round) {
        // Device memory starts filled with the drive's own byte; each
        // thread writes its own pattern above it.
        if (PelkUSB_MemoryRead(id, 0, 8, block.data()) != 1 ||
            std::any_of(block.begin(), block.begin() + 8, [i](std::uint8_t b) { return b != 0x10 + i; }))
          wrong[i].fetch_add(1);
        block.fill(static_cast<std::uint8_t>(round));
        if (PelkUSB_MemoryWrite(id, 0x100, sizeof block, block.data()) != 1) wrong[i].fetch_add(1);
        std::array<std::uint8_t, 16> back{};
        if (PelkUSB_MemoryRead(id, 0x100, sizeof back, back.data()) != 1 || back != block) wrong[i].fetch_add(1);
      }
    });
  }
  std::atomic<int> spareAnswered{0}, unpluggedAnswered{0};
  std::thread plugger([&] {
    while (!go.load()) std::this_thread::yield();
    // At least one whole round, however late this thread is scheduled on a
    // busy machine: the workers may all be done before it first runs.
    do {
      Devices().AddDrive(spare);
      if (PelkUSB_ConnectToDevice(kDriveE + kThreads) == 1) spareAnswered.fetch_add(1);
      Devices().RemoveDrive(spare);
      if (PelkUSB_ConnectIsAvailable(kDriveE + kThreads) == 1) unpluggedAnswered.fetch_add(1);
    } while (!stop.load());
  });
  go.store(true);
  for (std::thread &thread : threads) thread.join();
  stop.store(true);
  plugger.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(wrong[i].load(), 0) << "drive " << static_cast<char>('E' + i);
  EXPECT_GT(spareAnswered.load(), 0);
  EXPECT_EQ(unpluggedAnswered.load(), 0);
}

}  // namespace
}  // namespace pelk::test
