// The file that the trace, the wire log and a recording are appended to, on
// Linux, when the path names something other than a regular file: it is
// opened without blocking (a FIFO without a reader would hold the program at
// its open for ever) and kept only when it is a regular file or a character
// device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <string>

#include "platform/append_file.h"
#include "platform/record/recorder.h"
#include "platform/sim/replay.h"
#include "platform/sim/sim_platform.h"
#include "platform/trace_sink.h"
#include "temp_path.h"

namespace pelk::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelk::test::TempPathForTest("");
    fs::create_directories(dir_);
    fifo_ = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs open within a few seconds or fails; a reader opened afterwards
  // frees an open still blocked on the FIFO, so a fault ends the test
  // instead of hanging it.
  bool Within(const std::function<bool()> &open) {
    auto result = std::async(std::launch::async, open);
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return result.get();
    ADD_FAILURE() << "the open blocked";
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    result.wait();
    if (reader >= 0) ::close(reader);
    return result.get();
  }

  fs::path dir_;
  std::string fifo_;
};

TEST_F(AppendFileTest, OnlyARegularFileOrACharacterDeviceIsKept) {
  const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const struct {
    const char *name;
    std::string path;
    bool kept;
  } cases[] = {
      {"a FIFO with a reader", fifo_, false},
      {"a folder", dir_.string(), false},
      {"a new file", (dir_ / "new.log").string(), true},
      {"a character device", "/dev/null", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    AppendFile file(c.path.c_str());
    EXPECT_EQ(Within([&file] { return file.Ready(); }), c.kept);
    EXPECT_EQ(file.OpenFault(), c.kept ? "" : AppendFile::NOT_APPENDABLE);
    EXPECT_EQ(file.Write("line\n", 5), c.kept);
  }
  char nothing[8];
  EXPECT_LE(::read(reader, nothing, sizeof nothing), 0) << "nothing reached the FIFO";
  ::close(reader);
}

TEST_F(AppendFileTest, AFifoWithoutAReaderDoesNotHoldTheOpen) {
  AppendFile file(fifo_.c_str());
  EXPECT_FALSE(Within([&file] { return file.Ready(); }));
  EXPECT_EQ(file.OpenFault(), AppendFile::NOT_APPENDABLE);
}

// The trace setting naming a FIFO: said once on standard error, the one
// place left to say it, and no trace is made at all.
TEST_F(AppendFileTest, ATraceSettingNamingAFifoIsRefusedOnStandardError) {
  testing::internal::CaptureStderr();
  bool enabled = true;
  Within([&] {
    TraceSink sink(fifo_.c_str());
    enabled = sink.Enabled();
    sink.Write("message\n");
    return true;
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pelkusb: PELKUSB_TRACE: cannot open " + fifo_ + " for appending: " + AppendFile::NOT_APPENDABLE + "\n");
  EXPECT_FALSE(enabled);
}

// A disk that fills during a recording, played by a file size limit: the
// record that does not fit is written in part, the recording says once that
// it ends there, and the replay takes the whole records before the cut line
// and says the recording was cut.
TEST_F(AppendFileTest, ARecordingOnAFullDiskEndsInACutLineThatTheReplaySkips) {
  const std::string path = (dir_ / "rec.jsonl").string();
  record::RecordSettings settings;
  settings.path = path;
  sim::SimSystem recordingSystem;
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const rlimit small{600, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    record::RecordFile file(settings, &recordingSystem);
    for (int handle = 1; handle <= 30 && !file.WriteFailed(); ++handle)
      file.Append(R"({"call":"open","path":"E","handle":)" + std::to_string(handle) + "}");
    EXPECT_TRUE(file.WriteFailed());
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(fs::file_size(path), 600u);
  EXPECT_EQ(recordingSystem.TraceText(), "PELKUSB_RECORD: cannot write " + path +
                                             ": the recording ends before this record (disk full?)\n");

  sim::SimSystem replaySystem;
  std::string error;
  EXPECT_NE(sim::ReplayDevices::Load(path.c_str(), replaySystem, error), nullptr) << error << "\n" << ReadAll(path);
  EXPECT_NE(replaySystem.TraceText().find(" is cut short: the recording was cut there, and the "), std::string::npos)
      << replaySystem.TraceText();
}

}  // namespace
}  // namespace pelk::platform
