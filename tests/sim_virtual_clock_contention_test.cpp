// A world on the virtual clock serves one thread: another thread's pause
// would advance the clock under the first one's feet and make a live holder
// of the service look dead. Calls of any other thread are refused, with one
// message, and change nothing of the world.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PelkUSB.h"
#include "platform/sim/sim_platform.h"
#include "environment.h"
#include "temp_path.h"

namespace pelk::test {
namespace {

TEST(SimOneThreadContentionTest, AnotherThreadsCallsAreRefusedAndLetNoTimePass) {
  sim::SimPlatform sim(sim::ClockMode::Virtual);
  sim.Devices().AddDrive('E');
  int notices = 0;
  sim.System().ServeOneThread([&notices] { ++notices; });
  HANDLE event = sim.System().CreateNamedEvent("PELKUSB_EVENT_E");
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(sim.System().WaitEvent(event, 100), WAIT_OBJECT_0);  // taken by the served thread
  sim.System().Pause(10);

  std::thread other([&] {
    sim.System().Pause(60000);
    EXPECT_EQ(sim.System().WaitEvent(event, 100), WAIT_FAILED);
    EXPECT_EQ(sim.System().SignalEvent(event), 0);
    EXPECT_EQ(sim.System().OpenNamedEvent("PELKUSB_EVENT_E"), nullptr);
    EXPECT_EQ(sim.Devices().OpenDevice("\\\\.\\E:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim.Devices().DriveType("E:\\"), DRIVE_NO_ROOT_DIR);
    char list[8] = "x";
    EXPECT_EQ(sim.Devices().LogicalDriveStrings(sizeof list, list), 0u);
    EXPECT_EQ(list[0], '\0');
    std::uint32_t moved = 7;
    EXPECT_EQ(sim.Devices().ReadPipe(nullptr, list, 1, &moved), 0);
    EXPECT_EQ(moved, 0u);
  });
  other.join();

  EXPECT_EQ(notices, 1);
  EXPECT_EQ(sim.System().NowMs(), 10u) << "the other thread's pause let time pass";
  EXPECT_FALSE(sim.System().EventSignalled("PELKUSB_EVENT_E")) << "the other thread signalled a held event";
  EXPECT_EQ(sim.Devices().DriveType("E:\\"), DRIVE_REMOVABLE) << "the served thread is still served";
  sim.System().CloseEvent(event);
}

// Through the exports, with the world a program gets from PELKUSB_SIM: the
// first thread keeps its device; another thread's calls fail at once and
// the refusal is reported once, on standard error as a file fault is.
TEST(SimOneThreadContentionTest, SimulationFileOnTheVirtualClockServesTheFirstThread) {
  const std::string path = TempPathForTest(".json").string();
  std::ofstream(path) << R"({"clock": "virtual", "drives": [{"letter": "E", "memory_size": 4096, "memory_fill": 17}]})";
  pelk::test::SetEnvironment("PELKUSB_SIM", path.c_str());
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
  std::uint8_t byte = 0;
  ASSERT_EQ(PelkUSB_MemoryRead(5, 0, 1, &byte), 1);

  ::testing::internal::CaptureStderr();
  std::thread other([] {
    std::uint8_t mine = 0;
    EXPECT_EQ(PelkUSB_MemoryRead(5, 0, 1, &mine), 0);
    EXPECT_EQ(PelkUSB_MemoryRead(5, 0, 1, &mine), 0);
    EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 0);
    // Refused before anything runs: no service wait that ends in a
    // reconnect, which would take the first thread's device from its slot.
    EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x21, &mine, 1), 0);
    EXPECT_EQ(PelkUSB_VenderCmd_SetData(5, 0x21, &mine, 1), 0);
    EXPECT_EQ(PelkUSB_Call(5, 0x100000, &mine, 1), 0);
    EXPECT_EQ(PelkUSB_ConnectToDevice(5), 0);
    EXPECT_EQ(PelkUSB_ConnectIsAvailable(5), 0);
  });
  other.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelkusb: simulation file: " + path +
                ": clock: \"virtual\" serves one thread; a call from another thread is refused\n");

  byte = 0;
  EXPECT_EQ(PelkUSB_MemoryRead(5, 0, 1, &byte), 1);
  EXPECT_EQ(byte, 17);
  pelk::test::UnsetEnvironment("PELKUSB_SIM");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace pelk::test
