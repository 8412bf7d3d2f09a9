// A fresh library state on a fresh simulated platform for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "connect/supported_scanners.h"
#include "frame/CPelkUSB.h"
#include "platform/sim/sim_platform.h"

namespace pelk::test {

class LibraryTest : public ::testing::Test {
 protected:
  explicit LibraryTest(sim::ClockMode mode = sim::ClockMode::Virtual) : sim_(mode) {}

  void SetUp() override {
    sim_.Install();
    ResetLibraryState();
    sim_.ClearCalls();
    sim_.System().ClearTraces();
  }
  void TearDown() override {
    // Whatever the test did, each bulk-only command of the library ran whole
    // inside one bracket of its device...
    const sim::SimDevices::BracketCounts brackets = Devices().Brackets();
    EXPECT_EQ(brackets.pipeCallsOutside, 0u) << "a pipe call outside a bulk-only bracket";
    EXPECT_EQ(brackets.nested, 0u) << "a bulk-only bracket begun inside another";
    EXPECT_EQ(brackets.unmatchedEnds, 0u) << "a bulk-only bracket ended that was not begun";
    EXPECT_EQ(brackets.begun, brackets.ended) << "a bulk-only bracket left open";
    // ... inside the hold of the call it belongs to, one hold at a time.
    EXPECT_EQ(brackets.bracketsOutsideHold, 0u) << "a bulk-only bracket outside the call's hold";
    EXPECT_EQ(brackets.nestedHolds, 0u) << "a hold taken while another was held";
    EXPECT_EQ(brackets.unmatchedReleases, 0u) << "a hold released that was not taken";
    EXPECT_EQ(brackets.holds, brackets.released) << "a hold left open";
    // Closes what the slots hold on this test's platform before it goes.
    ResetLibraryState();
    platform::Install(nullptr, nullptr);
  }

  sim::SimSystem &System() { return sim_.System(); }
  sim::SimDevices &Devices() { return sim_.Devices(); }
  std::vector<std::string> Traces() { return sim_.System().Traces(); }
  std::string TraceText() { return sim_.System().TraceText(); }

  // A still-image device with the first supported vendor and product ids.
  emu::BulkOnlyDevice &AddSupportedScanner(int index, emu::FirmwareConfig config = {}) {
    return Devices().AddScanner(index, static_cast<std::uint16_t>(g_SupportedScanners[0].dwVendorId),
                                static_cast<std::uint16_t>(g_SupportedScanners[0].dwProductId),
                                std::move(config));
  }

  sim::SimPlatform sim_;
};

}  // namespace pelk::test
