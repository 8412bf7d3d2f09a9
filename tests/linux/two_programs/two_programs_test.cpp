// Two programs on one removable drive through the Linux backend: the
// device server plays the drive, each program reaches it through its own
// preloaded answerer, and the programs' services are kept apart by the
// backend's named events across the processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "programs.h"
#include "temp_path.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Blocks(const fs::path &log) {
  std::vector<std::string> blocks;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) blocks.push_back(line.substr(0, 32));
  return blocks;
}

TEST(TwoProgramsTest, TwoProgramsShareOneDriveWithoutMixingTheirServices) {
  const fs::path dir = TempPathForTest("");
  fs::create_directories(dir);
  const std::string socketPath = "/tmp/pelkusb-sgio-" + std::to_string(::getpid()) + ".sock";
  const fs::path log = dir / "drive.log";
  const fs::path marker = dir / "drive-e";
  const fs::path events = dir / "events";
  std::ofstream(marker) << "";
  fs::create_directories(events);

  const pid_t server = Start({PELKUSB_SGIO_SERVER_PATH, socketPath}, {"PELKUSB_SGIO_LOG=" + log.string()});
  for (int i = 0; i < 500 && !Listening(socketPath); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Listening(socketPath)) << "the device server did not start";

  const std::vector<std::string> environment = {
      std::string("LD_PRELOAD=") + PELKUSB_SGIO_SHIM_PATH,
      "PELKUSB_SGIO_DEVICE=" + marker.string(),
      "PELKUSB_SGIO_SERVER=" + socketPath,
      "PELKUSB_DRIVES=E=" + marker.string(),
      "PELKUSB_EVENT_DIR=" + events.string(),
      "PELKUSB_SIM=",
  };
  constexpr int kRounds = 20;
  const pid_t first = Start({PELKUSB_CLIENT_PATH, "21", std::to_string(kRounds)}, environment);
  const pid_t second = Start({PELKUSB_CLIENT_PATH, "42", std::to_string(kRounds)}, environment);
  EXPECT_EQ(WaitFor(first, std::chrono::seconds(120)), 0);
  EXPECT_EQ(WaitFor(second, std::chrono::seconds(120)), 0);
  ::kill(server, SIGTERM);
  WaitFor(server, std::chrono::seconds(10));

  // On the drive, each service is one lock ... unlock with nothing of the
  // other program's service inside it.
  const std::string lock = "C5070000000000000010FF0500000000";
  const std::string unlock = "C5070000000000000010FF0600000000";
  int locks = 0;
  bool inside = false;
  int sets = 0;
  for (const std::string &block : Blocks(log)) {
    if (block == lock) {
      EXPECT_FALSE(inside) << "a second service began inside another";
      inside = true;
      ++locks;
    } else if (block == unlock) {
      EXPECT_TRUE(inside) << "an unlock outside a service";
      inside = false;
    } else if (block.compare(20, 4, "0203") == 0) {
      EXPECT_TRUE(inside) << "vendor data set outside a service: " << block;
      ++sets;
    }
  }
  EXPECT_EQ(sets, 2 * kRounds);
  EXPECT_GE(locks, 4 * kRounds);  // a service for every set and every get
  fs::remove(socketPath);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelk::test
