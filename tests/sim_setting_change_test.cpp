// A changed PELKUSB_SIM starts a fresh simulated world at the next
// enumeration or connect, with the process's default platform (nothing
// installed), as a program that tests against simulated devices uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PelkUSB.h"
#include "environment.h"
#include "temp_path.h"

namespace {

constexpr std::int32_t DRIVE_E = 5;
constexpr std::int32_t DRIVE_F = 6;
constexpr std::int32_t SCANNER_0 = 256;

// A world with drive E (and optionally a scanner), its memory filled with fill.
std::string World(int fill, bool scanner = false) {
  std::string text = R"({"clock": "virtual", "drives": [{"letter": "E", "memory_size": 4096, "memory_fill": )" +
                     std::to_string(fill) + "}]";
  if (scanner) text += R"(, "scanners": [{"index": 0, "vendor_id": "0x1234", "product_id": "0x5670", "memory_size": 4096}])";
  return text + "}";
}

class SimSettingChangeTest : public ::testing::Test {
 public:
  void TearDown() override {
    pelk::test::UnsetEnvironment("PELKUSB_SIM");
    for (const std::string &path : files_) std::remove(path.c_str());
  }

  // Writes a simulation file and points PELKUSB_SIM at it.
  void UseWorld(const std::string &text) {
    const std::string path = pelk::test::TempPathForTest("-" + std::to_string(files_.size()) + ".json").string();
    std::ofstream(path) << text;
    files_.push_back(path);
    pelk::test::SetEnvironment("PELKUSB_SIM", path.c_str());
  }

  static int FirstByte(std::int32_t id, std::uint32_t address = 0) {
    std::uint8_t byte = 0;
    return PelkUSB_MemoryRead(id, address, 1, &byte) ? byte : -1;
  }

  static std::vector<std::int32_t> Found() {
    std::vector<std::int32_t> found;
    auto callback = [](void *context, std::int32_t id) -> std::int32_t {
      static_cast<std::vector<std::int32_t> *>(context)->push_back(id);
      return 1;
    };
    PelkUSB_EnumAvailableDevice(&found, callback);
    return found;
  }

 private:
  std::vector<std::string> files_;
};

TEST_F(SimSettingChangeTest, ConnectAndEnumerationStartTheWorldTheSettingNamesNow) {
  UseWorld(World(0x11));
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  EXPECT_EQ(FirstByte(DRIVE_E), 0x11);
  const std::uint8_t written = 0x99;
  ASSERT_EQ(PelkUSB_MemoryWrite(DRIVE_E, 0, 1, &written), 1);
  ASSERT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(DRIVE_E, 40), 1);

  // The same setting again: the same world, memory and slot kept.
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  EXPECT_EQ(FirstByte(DRIVE_E), 0x99);
  EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(DRIVE_E), 40u);

  // A new setting counts from the next enumeration or connect; calls before
  // it still reach the old world through the slot's handle.
  UseWorld(World(0x22, true));
  EXPECT_EQ(FirstByte(DRIVE_E), 0x99);
  EXPECT_EQ(Found(), (std::vector<std::int32_t>{SCANNER_0, DRIVE_E}));
  // The old world's handles were closed with it: the slots start over.
  EXPECT_EQ(FirstByte(DRIVE_E), -1);
  EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(DRIVE_E), 15u);
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  EXPECT_EQ(FirstByte(DRIVE_E), 0x22);
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);

  // Back to a file with the first world's text: a fresh world, nothing kept.
  UseWorld(World(0x11));
  EXPECT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 0);
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  EXPECT_EQ(FirstByte(DRIVE_E), 0x11);

  // The built-in world is made afresh too, each time the setting turns to it.
  pelk::test::SetEnvironment("PELKUSB_SIM", "builtin");
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  ASSERT_EQ(PelkUSB_MemoryWrite(DRIVE_E, 0x1000, 1, &written), 1);
  EXPECT_EQ(FirstByte(DRIVE_E, 0x1000), 0x99);
  UseWorld(World(0x33));
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), DRIVE_E);
  pelk::test::SetEnvironment("PELKUSB_SIM", "builtin");
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  EXPECT_EQ(FirstByte(DRIVE_E, 0x1000), 0);
}

TEST_F(SimSettingChangeTest, ConnectWithIdZeroChangesNothing) {
  UseWorld(World(0x11));
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  UseWorld(World(0x22));
  EXPECT_EQ(PelkUSB_ConnectToDevice(0), 0);
  EXPECT_EQ(FirstByte(DRIVE_E), 0x11);
}

TEST_F(SimSettingChangeTest, AConnectInsideTheEnumerationCallbackStaysInTheEnumeratedWorld) {
  UseWorld(World(0x11));
  ASSERT_EQ(PelkUSB_GetFirstAvailableDevice(), DRIVE_E);
  struct Seen {
    SimSettingChangeTest *test;
    std::int32_t connected = -1;
    int byte = -1;
  } seen{this};
  auto callback = [](void *context, std::int32_t id) -> std::int32_t {
    Seen &s = *static_cast<Seen *>(context);
    // The world may not go while the enumeration runs in it: the change
    // waits for this thread's next outermost enumeration or connect.
    s.test->UseWorld(World(0x22));
    s.connected = PelkUSB_ConnectToDevice(id);
    s.byte = FirstByte(id);
    return 0;
  };
  ASSERT_EQ(PelkUSB_EnumAvailableDevice(&seen, callback), 1);
  EXPECT_EQ(seen.connected, 1);
  EXPECT_EQ(seen.byte, 0x11);
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  EXPECT_EQ(FirstByte(DRIVE_E), 0x22);
}

TEST_F(SimSettingChangeTest, AFaultyFileGivesAnEmptyWorldAndAGoodOneAfterItServesAgain) {
  UseWorld(World(0x11));
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  UseWorld(R"({"drives": [{"letter": "E", "memory_sise": 1}]})");
  EXPECT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 0);
  EXPECT_EQ(FirstByte(DRIVE_E), -1);
  UseWorld(World(0x44));
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  EXPECT_EQ(FirstByte(DRIVE_E), 0x44);
}

// A thread keeps reading drive F while the main thread flips the setting
// between two worlds and connects drive E, which starts the new world: a
// world is never destroyed under a call in flight, so every read that
// succeeds reads one world's fill, and nothing crashes (ASan and TSan watch
// the rest). The reader connects its own slot again after each flip, while
// the main thread waits: connecting a slot while another thread uses it, and
// reading the setting while it changes, are races of the caller's own.
TEST_F(SimSettingChangeTest, SettingChangeContentionWithCallsInFlight) {
  auto world = [](int fill) {
    const std::string f = std::to_string(fill);
    // The real clock: a world on the virtual clock serves one thread only.
    return R"({"clock": "real", "drives": [{"letter": "E", "memory_size": 4096, "memory_fill": )" + f +
           R"(}, {"letter": "F", "memory_size": 4096, "memory_fill": )" + f + "}]}";
  };
  UseWorld(world(0x22));
  const std::string second = getenv("PELKUSB_SIM");
  UseWorld(world(0x11));
  const std::string first = getenv("PELKUSB_SIM");
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_F), 1);

  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::atomic<int> reconnected{0};
  std::atomic<int> wrong{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (reconnected.load() != flips.load()) {
        const int flip = flips.load();
        if (PelkUSB_ConnectToDevice(DRIVE_F) != 1) wrong.fetch_add(1);
        reconnected.store(flip);
      }
      std::uint8_t block[64];
      if (PelkUSB_MemoryRead(DRIVE_F, 0, sizeof block, block) == 1) {
        reads.fetch_add(1);
        for (std::uint8_t byte : block) {
          if (byte != block[0] || (byte != 0x11 && byte != 0x22)) wrong.fetch_add(1);
        }
      }
    }
  });
  for (int round = 1; round <= 20; ++round) {
    const int before = reads.load();
    while (reads.load() == before) std::this_thread::yield();
    pelk::test::SetEnvironment("PELKUSB_SIM", (round % 2 == 1 ? second : first).c_str());
    ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
    EXPECT_EQ(FirstByte(DRIVE_E), round % 2 == 1 ? 0x22 : 0x11);
    flips.store(round);
    while (reconnected.load() != round) std::this_thread::yield();
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 20);
}

}  // namespace
