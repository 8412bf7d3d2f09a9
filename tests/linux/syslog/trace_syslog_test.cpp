// PELKUSB_TRACE=syslog: each trace message one record of the system log,
// user facility, priority info, without its final line end. Runs with the
// capture (syslog_capture.cpp) preloaded, as ctest starts it.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <string>

#include "platform/trace_sink.h"
#include "temp_path.h"

namespace pelk::platform {
namespace {

TEST(TraceSyslogTest, EachMessageIsOneRecord) {
  const std::filesystem::path capture = test::TempPathForTest(".syslog");
  ASSERT_EQ(::setenv("PELKUSB_SYSLOG_CAPTURE", capture.c_str(), 1), 0);
  const TraceSink sink("syslog");
  EXPECT_TRUE(sink.Enabled());
  sink.Write("[MsdcPelkHost] first\r\n");
  sink.Write("[ConnectToScanner]no line end");
  sink.Write("two\nlines\n");
  sink.Write("100% %s %n\n");  // never a format
  const std::string info = std::to_string(LOG_USER | LOG_INFO);
  EXPECT_EQ(test::ReadText(capture),
            info + " 20:[MsdcPelkHost] first\n" +
            info + " 29:[ConnectToScanner]no line end\n" +
            info + " 9:two\nlines\n" +
            info + " 10:100% %s %n\n")
      << "run through ctest, which preloads the capture";
  EXPECT_FALSE(std::filesystem::exists("syslog"));
  std::filesystem::remove(capture);
}

}  // namespace
}  // namespace pelk::platform
