// Two threads on the scanner slot at once: the bulk-only road keeps every
// call's commands together and every command whole (CBW, its data, its CSW),
// and takes its tags from one counter.
// Memory commands take no service, so nothing but the transport orders them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PelkUSB.h"
#include "connect/supported_scanners.h"
#include "core_access.h"
#include "fixture.h"
#include "transport/bulk_only.h"

namespace pelk::test {
namespace {

using Kind = sim::PlatformCall::Kind;

constexpr int kThreads = 2;
constexpr int kRounds = 150;
constexpr std::uint32_t kRegion = 0x2000;  // each thread's own part of device memory

class BulkOnlyContentionTest : public LibraryTest {
 protected:
  BulkOnlyContentionTest() : LibraryTest(sim::ClockMode::Real) {}

  void SetUp() override {
    LibraryTest::SetUp();
    scanner_ = &AddSupportedScanner(0);
    ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_ID_BASE), 1);
    sim_.ClearCalls();
  }

  emu::BulkOnlyDevice *scanner_ = nullptr;
};

// What one thread saw go wrong; checked on the main thread afterwards.
struct Report {
  int failedCalls = 0;
  int wrongData = 0;
};

// Writes a pattern of its own at changing lengths and alignments (so heads
// and tails take their read-modify-write), then reads it back.
void Hammer(int thread, const std::atomic<bool> &go, Report &report) {
  while (!go.load()) std::this_thread::yield();
  const std::uint32_t base = 0x1000 + static_cast<std::uint32_t>(thread) * kRegion;
  std::vector<std::uint8_t> out(600);
  std::vector<std::uint8_t> in(600);
  for (int round = 0; round < kRounds; ++round) {
    const std::uint32_t offset = static_cast<std::uint32_t>(round % 7);
    const std::uint32_t length = 1 + static_cast<std::uint32_t>((round * 37) % 590);
    for (std::uint32_t i = 0; i < length; ++i)
      out[i] = static_cast<std::uint8_t>(thread * 100 + round + i);
    if (PelkUSB_MemoryWrite(SCANNER_ID_BASE, base + offset, length, out.data()) != 1) ++report.failedCalls;
    std::fill(in.begin(), in.end(), 0);
    if (PelkUSB_MemoryRead(SCANNER_ID_BASE, base + offset, length, in.data()) != 1) ++report.failedCalls;
    if (!std::equal(out.begin(), out.begin() + length, in.begin())) ++report.wrongData;
  }
}

TEST_F(BulkOnlyContentionTest, WrappersNeverInterleaveAndTagsAreOneCounter) {
  std::array<Report, kThreads> reports{};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(Hammer, t, std::cref(go), std::ref(reports[t]));
  go = true;
  for (auto &thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reports[t].failedCalls, 0) << "thread " << t;
    EXPECT_EQ(reports[t].wrongData, 0) << "thread " << t;
  }
  EXPECT_FALSE(scanner_->Stalled()) << "the device saw an invalid CBW";

  // Tags: the device saw 1, 2, 3, ... in that order, one per CBW.
  const auto cbws = scanner_->CbwLog();
  ASSERT_GT(cbws.size(), static_cast<std::size_t>(kThreads * kRounds * 2));
  for (std::size_t i = 0; i < cbws.size(); ++i) {
    const std::uint32_t tag = cbws[i][4] | cbws[i][5] << 8 | cbws[i][6] << 16 |
                              static_cast<std::uint32_t>(cbws[i][7]) << 24;
    ASSERT_EQ(tag, i + 1) << "CBW " << i;
  }
  EXPECT_EQ(CBWTag(), cbws.size());

  // On the pipe: each CBW, then the data phase it announced, then its CSW,
  // and nothing of another command in between.
  std::vector<sim::PlatformCall> pipes;
  for (auto &call : sim_.Calls())
    if (call.kind == Kind::WritePipe || call.kind == Kind::ReadPipe) pipes.push_back(call);
  ASSERT_EQ(pipes.size(), cbws.size() * 3);
  for (std::size_t i = 0; i < cbws.size(); ++i) {
    const sim::PlatformCall &cbw = pipes[3 * i];
    const sim::PlatformCall &data = pipes[3 * i + 1];
    const sim::PlatformCall &csw = pipes[3 * i + 2];
    ASSERT_EQ(cbw.kind, Kind::WritePipe) << "command " << i;
    ASSERT_EQ(cbw.length, 31u) << "command " << i;
    ASSERT_TRUE(cbw.delivered) << "command " << i;
    const std::uint32_t announced = cbw.bytes[8] | cbw.bytes[9] << 8 | cbw.bytes[10] << 16 |
                                    static_cast<std::uint32_t>(cbw.bytes[11]) << 24;
    ASSERT_EQ(data.kind, cbw.bytes[12] == CBW_FLAGS_DATA_IN ? Kind::ReadPipe : Kind::WritePipe) << "command " << i;
    ASSERT_EQ(data.length, announced) << "command " << i;
    ASSERT_EQ(data.result, 1) << "command " << i;
    ASSERT_EQ(csw.kind, Kind::ReadPipe) << "command " << i;
    ASSERT_EQ(csw.length, 13u) << "command " << i;
    ASSERT_EQ(csw.result, 1) << "command " << i;
  }
  for (const std::string &line : System().Traces())
    ASSERT_EQ(line.find("INQUIRY failed"), std::string::npos) << line;
  // One bracket of the device per command, never one inside another, and
  // one hold per call: the other thread waited between calls, never took
  // the device between the commands of one.
  const sim::SimDevices::BracketCounts brackets = Devices().Brackets();
  EXPECT_EQ(brackets.begun, cbws.size());
  EXPECT_EQ(brackets.ended, cbws.size());
  EXPECT_EQ(brackets.pipeCallsOutside, 0u);
  EXPECT_EQ(brackets.nested, 0u);
  EXPECT_EQ(brackets.holds, static_cast<std::size_t>(kThreads * kRounds * 2));
  EXPECT_EQ(brackets.nestedHolds, 0u);
  EXPECT_EQ(brackets.bracketsOutsideHold, 0u);
  std::size_t held = 0;  // holds open: a call's pipe traffic comes inside its own
  for (auto &call : sim_.Calls()) {
    if (call.kind == Kind::HoldDevice) ++held;
    if (call.kind == Kind::ReleaseDevice) --held;
    if (call.kind == Kind::WritePipe || call.kind == Kind::ReadPipe) {
      ASSERT_EQ(held, 1u);
    }
  }
}

}  // namespace
}  // namespace pelk::test
