// The pelkusb tool recording a session and checking a script against it:
// --record then --sim replay:FILE gives the same output, and replay-check
// passes the same script, names the first command of a changed one, and
// says when a script stops short of the recording.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace pelk::tooltest {
namespace {

using ToolRecord = ToolTest;

const char *const SESSION =
    "info E:\n"
    "mem write E: 0x1001 --hex \"01 02 03\"\n"
    "mem read E: 0x1000 8\n"
    "vendor set scan:0 0x44 --hex \"aa bb\"\n"
    "vendor get scan:0 0x44 2\n"
    "proc call scan:0 checksum --hex \"01 02 03\"\n";

TEST_F(ToolRecord, ARecordedSessionReplaysAndChecks) {
  WriteFile("session.txt", SESSION);
  ToolRun recorded = Run({"--sim", "-q", "--record", Path("rec.jsonl"), "script", Path("session.txt")});
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  ASSERT_TRUE(Exists("rec.jsonl"));

  // The same script against the recording prints what the devices printed,
  // all but where the drive sat, which a recording does not keep.
  ToolRun replayed = Run({"--sim", "replay:" + Path("rec.jsonl"), "-q", "script", Path("session.txt")});
  EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
  const std::string location = "location:  sim:E:\n";
  ASSERT_NE(recorded.out.find(location), std::string::npos) << recorded.out;
  EXPECT_EQ(replayed.out, recorded.out.erase(recorded.out.find(location), location.size()));

  ToolRun same = Run({"-q", "replay-check", Path("rec.jsonl"), Path("session.txt")});
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_NE(same.out.find("replay matches: "), std::string::npos) << same.out;

  WriteFile("changed.txt", "info E:\nmem read E: 0x1000 9\n");
  ToolRun changed = Run({"-q", "replay-check", Path("rec.jsonl"), Path("changed.txt")});
  EXPECT_EQ(changed.exitCode, 6);
  EXPECT_EQ(FirstLine(changed.err),
            // The recording read the word before 0x1001 next, for the write.
            "pelkusb: replay differs: E: command 4 differs: expected E pt C3070000100000000004000000000000 in 4, "
            "got E pt C3070000100000000009000000000000 in 9");

  // The recording cut in its last record (here the close at the end, as a
  // full disk leaves it): the script still matches the whole records.
  const std::string whole = ReadFile("rec.jsonl");
  WriteFile("cut.jsonl", whole.substr(0, whole.size() - 10));
  ToolRun cut = Run({"-q", "replay-check", Path("cut.jsonl"), Path("session.txt")});
  EXPECT_EQ(cut.exitCode, 0) << cut.err;
  EXPECT_NE(cut.err.find(" is cut short: the recording was cut there"), std::string::npos) << cut.err;

  WriteFile("short.txt", "info E:\n");
  ToolRun shortScript = Run({"-q", "replay-check", Path("rec.jsonl"), Path("short.txt")});
  EXPECT_EQ(shortScript.exitCode, 6);
  EXPECT_NE(shortScript.err.find("replay differs: the script sent "), std::string::npos) << shortScript.err;
}

TEST_F(ToolRecord, AFaultyRecordingIsAFileError) {
  WriteFile("bad.jsonl", "{\"pelkusb_record\":1,\"data\":\"full\"}\n{\"call\":\n");
  WriteFile("s.txt", "list\n");
  ToolRun run = Run({"replay-check", Path("bad.jsonl"), Path("s.txt")});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("line 2: not valid JSON"), std::string::npos) << run.err;
  ToolRun missing = Run({"--sim", "replay:" + Path("none.jsonl"), "list"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("cannot read recording"), std::string::npos) << missing.err;
}

TEST_F(ToolRecord, AnUnopenableRecordingIsAFileFaultBeforeAnythingIsSent) {
  for (const std::string &path : {Path("no-such-dir/rec.jsonl"), dir_}) {
    ToolRun run = Run({"--sim", "--record", path, "--wirelog", Path("wire.log"), "mem", "read", "E:", "0", "16"});
    EXPECT_EQ(run.exitCode, 3) << path;
    EXPECT_EQ(FirstLine(run.err).rfind("pelkusb: cannot write recording " + path + ": ", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "") << path;
    EXPECT_FALSE(Exists("wire.log") && !ReadFile("wire.log").empty()) << path;
  }
}

TEST_F(ToolRecord, AMalformedRecordSettingIsSaidOnStandardError) {
  const std::pair<const char *, const char *> cases[] = {
      {"PELKUSB_RECORD_LIMIT", "pelkusb: PELKUSB_RECORD_LIMIT: not a size: junk"},
      {"PELKUSB_RECORD_DATA", "pelkusb: PELKUSB_RECORD_DATA: neither full nor digest: junk"},
  };
  for (const auto &[setting, line] : cases) {
    RunOptions options;
    options.env = {{setting, "junk"}};
    ToolRun run = Run({"--sim", "-q", "--record", Path("rec.jsonl"), "info", "E:"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(run.err), std::vector<std::string>{line}) << setting;
  }
}

// --record starts a new recording; --append adds a second session after the
// first, which a replay refuses as a whole, naming where it starts.
TEST_F(ToolRecord, ARecordingHoldsOneSessionUnlessAppendedTo) {
  WriteFile("session.txt", SESSION);
  for (int run = 0; run < 2; ++run) {
    ToolRun recorded = Run({"--sim", "-q", "--record", Path("rec.jsonl"), "script", Path("session.txt")});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  }
  ToolRun same = Run({"-q", "replay-check", Path("rec.jsonl"), Path("session.txt")});
  EXPECT_EQ(same.exitCode, 0) << same.err;

  const std::size_t lines = Lines(ReadFile("rec.jsonl")).size();
  ToolRun appended = Run({"--sim", "-q", "--record", Path("rec.jsonl"), "--append", "script", Path("session.txt")});
  ASSERT_EQ(appended.exitCode, 0) << appended.err;
  EXPECT_EQ(Lines(ReadFile("rec.jsonl")).size(), 2 * lines);
  const std::string refused = "line " + std::to_string(lines + 1) +
                              ": a second recorded session starts here; a replay reads one session (record each "
                              "into a file of its own)";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-q", "replay-check", Path("rec.jsonl"), Path("session.txt")},
        std::vector<std::string>{"--sim", "replay:" + Path("rec.jsonl"), "-q", "script", Path("session.txt")}}) {
    ToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 3) << args[1];
    EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
  }
  ToolRun alone = Run({"--sim", "-q", "--append", "list"});
  EXPECT_EQ(alone.exitCode, 2) << alone.err;
}

// A record that cannot be written (a full disk) ends the recording with one
// line, and the tool's run fails as a file fault.
TEST_F(ToolRecord, ARecordThatCannotBeWrittenFailsTheRun) {
  ToolRun run = Run({"--sim", "-q", "--record", "/dev/full", "info", "E:"});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{"pelkusb: PELKUSB_RECORD: cannot write /dev/full: the "
                                                     "recording ends before this record (disk full?)"});
  EXPECT_NE(run.out, "");
}

// A file setting that names a FIFO never holds the tool up at its open (no
// reader would ever come): the library's settings are refused with their
// one line and the command goes on; the tool's own options are a file fault
// before anything is sent.
TEST_F(ToolRecord, AFifoNamedForAFileIsRefusedWithoutBlocking) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = fifo + " for appending: not a regular file or a character device";
  const struct {
    const char *setting;  // in the environment, or nullptr
    std::vector<std::string> options;
    int exitCode;
    std::string line;
  } cases[] = {
      {"PELKUSB_TRACE", {}, 0, "pelkusb: PELKUSB_TRACE: cannot open " + refused},
      {"PELKUSB_WIRELOG", {}, 0, "pelkusb: PELKUSB_WIRELOG: cannot open " + refused},
      {"PELKUSB_RECORD", {}, 0, "pelkusb: PELKUSB_RECORD: cannot open " + refused},
      {nullptr, {"--wirelog", fifo}, 3,
       "pelkusb: cannot write wire log " + fifo + ": not a regular file or a character device"},
      {nullptr, {"--record", fifo}, 3,
       "pelkusb: cannot write recording " + fifo + ": not a regular file or a character device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : c.options.front());
    RunOptions options;
    if (c.setting != nullptr) options.env = {{c.setting, fifo}};
    std::vector<std::string> args = {"--sim", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"info", "E:"});
    ToolRun run = Run(args, options);
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(Lines(run.err), std::vector<std::string>{c.line});
    EXPECT_EQ(run.out.empty(), c.exitCode != 0) << run.out;
  }
}

}  // namespace
}  // namespace pelk::tooltest
