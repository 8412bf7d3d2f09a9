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

#include "temp_path.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

pid_t Start(const std::vector<std::string> &arguments, const std::vector<std::string> &environment) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  for (const std::string &setting : environment) ::putenv(const_cast<char *>(setting.c_str()));
  std::vector<char *> argv;
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// The child's exit status, or -1 when it has not ended within the limit
// (it is then killed).
int WaitFor(pid_t child, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Listening(const std::string &socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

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
