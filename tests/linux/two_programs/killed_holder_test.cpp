// Many programs on one removable drive through the Linux backend, whose
// firmware passes every vendor-data reply through one buffer, so that two
// services that interleave show as a wrong block. The device server knows which program holds the drive's
// lock and kills holders inside their services; the event must then hand
// the service on at once, to one survivor at a time, which clears the dead
// holder's lock and nobody else's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs.h"
#include "temp_path.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t Count(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct Summary {
  unsigned long grants = 0, foreign = 0, cleared = 0, kills = 0, slowestMs = 0;
};

Summary ReadSummary(const fs::path &path) {
  Summary summary;
  std::istringstream in(Slurp(path));
  std::string word;
  in >> word >> summary.grants >> word >> summary.foreign >> word >> summary.cleared >> word >> summary.kills >>
      word >> summary.slowestMs;
  return summary;
}

struct Case {
  const char *name;
  int programs;
  int rounds;         // each a set and a get: two services
  std::string kills;  // the vendor-data requests (counted over all programs) whose holder is killed
  unsigned long killCount;
  int runs;  // the outcome of a kill varies from run to run
};

TEST(KilledHolderTest, SurvivorsTakeTheServiceOverOneAtATimeWithNothingLost) {
  const Case cases[] = {
      {"4 programs x 200 services, one holder killed", 4, 100, "150", 1, 3},
      {"32 programs x 1000 services, three holders killed", 32, 500, "2000,7000,12000", 3, 2},
      {"16 programs x 200 services, no kill", 16, 100, "", 0, 1},
  };
  for (const Case &c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run + 1));
      const fs::path dir = TempPathForTest(std::to_string(c.programs) + "-" + std::to_string(run));
      fs::remove_all(dir);
      fs::create_directories(dir / "events");
      const std::string socketPath = "/tmp/pelkusb-sgio-k" + std::to_string(::getpid()) + ".sock";
      const fs::path marker = dir / "drive-e";
      const fs::path summaryPath = dir / "summary";
      std::ofstream(marker) << "";

      const pid_t server = Start({PELKUSB_SGIO_SERVER_PATH, socketPath},
                                 {"PELKUSB_SGIO_WATCH=" + summaryPath.string(), "PELKUSB_SGIO_KILL=" + c.kills,
                                  "PELKUSB_SGIO_REPLY_BUFFER=one"});
      for (int i = 0; i < 500 && !Listening(socketPath); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(Listening(socketPath)) << "the device server did not start";

      std::vector<pid_t> programs;
      for (int i = 0; i < c.programs; ++i) {
        const std::vector<std::string> environment = {
            std::string("LD_PRELOAD=") + PELKUSB_SGIO_SHIM_PATH,
            "PELKUSB_SGIO_DEVICE=" + marker.string(),
            "PELKUSB_SGIO_SERVER=" + socketPath,
            "PELKUSB_DRIVES=E=" + marker.string(),
            "PELKUSB_EVENT_DIR=" + (dir / "events").string(),
            "PELKUSB_TRACE=" + (dir / ("trace-" + std::to_string(i))).string(),
            "PELKUSB_SIM=",
        };
        programs.push_back(Start({PELKUSB_TAGGED_CLIENT_PATH, std::to_string(i + 1), std::to_string(c.rounds)}, environment,
                                 (dir / ("out-" + std::to_string(i))).string()));
      }
      unsigned long killed = 0;
      std::string traces;
      for (int i = 0; i < c.programs; ++i) {
        const int status = WaitFor(programs[i], std::chrono::seconds(400));
        const std::string output = Slurp(dir / ("out-" + std::to_string(i)));
        traces += Slurp(dir / ("trace-" + std::to_string(i)));
        if (status == 128 + SIGKILL) {
          ++killed;
          continue;
        }
        // Every survivor checked every block it fetched.
        EXPECT_EQ(status, 0) << "program " << i << ": " << output;
        EXPECT_EQ(output, "failed 0 wrong 0\n") << "program " << i;
      }
      ::kill(server, SIGTERM);
      WaitFor(server, std::chrono::seconds(10));
      const Summary summary = ReadSummary(summaryPath);
      EXPECT_EQ(killed, c.killCount);
      EXPECT_EQ(summary.kills, c.killCount);
      EXPECT_EQ(summary.foreign, 0u) << "vendor commands from a program that did not hold the lock";
      EXPECT_EQ(summary.cleared, 0u) << "a live holder's lock cleared";
      EXPECT_GE(summary.grants, static_cast<unsigned long>(2 * c.rounds * (c.programs - c.killCount)));
      EXPECT_LE(summary.slowestMs, 1000u) << "from a kill to the first survivor's lock";
      EXPECT_EQ(Count(traces, "Force Event is Signal"), 0u) << "a live holder taken for dead";
      EXPECT_EQ(Count(traces, "Terminate last service is failed!"), 0u);
      EXPECT_EQ(Count(traces, "taken over"), c.killCount) << "each dead holder taken over once";
      EXPECT_EQ(Count(traces, "Terminate last service.\r\n"), c.killCount) << "each dead holder's lock cleared once";
      std::printf("[ figures  ] %s, run %d: slowest recovery %lu ms, %lu locks granted\n", c.name, run + 1,
                  summary.slowestMs, summary.grants);
      fs::remove(socketPath);
      if (!HasFailure()) fs::remove_all(dir);
    }
  }
}

// An event that cannot be made (here a link planted at its place) leaves
// the service unguarded between programs: the connect says so once on
// standard error, however often it is made, as a malformed setting is.
TEST(EventRefusedTest, IsSaidOnceOnStandardError) {
  const fs::path dir = TempPathForTest("");
  fs::remove_all(dir);
  fs::create_directories(dir / "events");
  const fs::path marker = dir / "drive-e";
  std::ofstream(marker) << "";
  fs::create_symlink(dir / "elsewhere", dir / "events" / "pelkusb-event.PELKUSB_EVENT_E");
  const pid_t program = Start({PELKUSB_TAGGED_CLIENT_PATH, "1", "0", "3"},
                              {std::string("LD_PRELOAD=") + PELKUSB_SGIO_SHIM_PATH, "PELKUSB_SGIO_DEVICE=" + marker.string(),
                               "PELKUSB_DRIVES=E=" + marker.string(), "PELKUSB_EVENT_DIR=" + (dir / "events").string(),
                               "PELKUSB_SIM="},
                              (dir / "out").string(), (dir / "errors").string());
  EXPECT_EQ(WaitFor(program, std::chrono::seconds(60)), 0) << Slurp(dir / "out");
  const std::string errors = Slurp(dir / "errors");
  EXPECT_EQ(Count(errors, "\n"), 1u) << errors;
  EXPECT_EQ(errors.rfind("pelkusb: [NamedEvent] ", 0), 0u) << errors;
  EXPECT_NE(errors.find("a symbolic link stands there"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelk::test
