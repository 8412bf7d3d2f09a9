// The trace setting: nowhere, standard error, or a file the messages are
// appended to, each message verbatim; and the library's own trace reaching
// it through the simulated platform unchanged.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "PelkUSB.h"
#include "fixture.h"
#include "platform/trace_sink.h"
#include "temp_path.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;


// SetUp and TearDown both remove path_, so a test starts with no file there and anything read back
// was written by that test.
class TraceSettingTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    path_ = TempPathForTest(".txt");
    fs::remove(path_);
  }
  void TearDown() override {
    // The last test installs a lambda that refers to a sink local to its body. That sink is gone
    // by now, so the lambda must be detached before the base teardown.
    System().SetTraceSink(nullptr);
    fs::remove(path_);
    LibraryTest::TearDown();
  }
  fs::path path_;
};

TEST_F(TraceSettingTest, UnsetOrEmptyWritesNothing) {
  // The cast gives both list elements the type const char *, without which the loop's list has no
  // single element type.
  for (const char *setting : {static_cast<const char *>(nullptr), ""}) {
    const platform::TraceSink sink(setting);
    EXPECT_FALSE(sink.Enabled());
    ::testing::internal::CaptureStderr();
    sink.Write("[MsdcPelkHost] nowhere\r\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(TraceSettingTest, StderrGetsEachMessageVerbatim) {
  const platform::TraceSink sink("stderr");
  EXPECT_TRUE(sink.Enabled());
  ::testing::internal::CaptureStderr();
  sink.Write("[MsdcPelkHost] first\r\n");
  sink.Write("[ConnectToScanner]no line end");
  sink.Write("\n");
  // The two writes after the first run together, which shows that the sink adds no line end of its
  // own.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[MsdcPelkHost] first\r\n[ConnectToScanner]no line end\n");
  // "stderr" selects the stream and must not be taken as a file name in the working directory.
  EXPECT_FALSE(fs::exists("stderr"));
}

TEST_F(TraceSettingTest, AFileIsAppendedToAndKeepsWhatItHeld) {
  // The temporary stream closes at the end of this statement, so its text is on disk before the
  // sink writes. Binary mode keeps the line end a single byte.
  std::ofstream(path_, std::ios::binary) << "earlier run\n";
  const platform::TraceSink sink(path_.string().c_str());
  EXPECT_TRUE(sink.Enabled());
  sink.Write("[MsdcPelkHost] first\r\n");
  EXPECT_EQ(ReadText(path_), "earlier run\n[MsdcPelkHost] first\r\n");  // visible at once
  sink.Write("[ConnectToScanner]m_cDevice = 256");
  EXPECT_EQ(ReadText(path_), "earlier run\n[MsdcPelkHost] first\r\n[ConnectToScanner]m_cDevice = 256");

}

TEST_F(TraceSettingTest, AFileThatCannotBeOpenedLosesTheMessageOnly) {
  // SetUp removed path_, so the parent directories do not exist and the open fails. Write must
  // still return normally.
  const fs::path missing = path_ / "no-such-dir" / "trace.txt";
  const platform::TraceSink sink(missing.string().c_str());
  sink.Write("lost\n");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(TraceSettingTest, TheLibrarysTraceArrivesAsItWasWritten) {
  Devices().AddDrive('E');
  AddSupportedScanner(0);
  const platform::TraceSink sink(path_.string().c_str());
  System().SetTraceSink([&sink](const char *message) { sink.Write(message); });
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
  std::uint8_t memory[4];
  EXPECT_EQ(PelkUSB_MemoryRead(256, 0x00100000, 4, memory), 0);  // outside its memory: traced
  EXPECT_NE(TraceText().find("[MsdcPelkHost] xTransmitToDevice: INQUIRY failed"), std::string::npos);
  // Comparing the whole text catches a lost, reordered or altered message, not just the one
  // searched for above.
  EXPECT_EQ(ReadText(path_), TraceText());
}

}  // namespace
}  // namespace pelk::test
