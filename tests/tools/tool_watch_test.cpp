// pelkusb wait, monitor and each against simulated devices that come and go
// (appears_ms, leaves_ms of the simulation file, on the real clock): the
// waits' results and time limit, Ctrl-C, the monitor's lines in both forms,
// and one script over eight devices of which one fails part-way.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "each.h"
#include "tool_runner.h"
#include "watch.h"

namespace pelk::tooltest {
namespace {

using ToolWait = ToolTest;
using ToolMonitor = ToolTest;
using ToolEach = ToolTest;

// Drive E reboots (gone at 200 ms, back at 700 ms), F stays, scanner 0 is
// plugged in at 400 ms, and G answers as another maker's device.
constexpr const char *BENCH = R"({
    "drives": [{"letter": "E", "leaves_ms": 200, "appears_ms": 700}, {"letter": "F"},
               {"letter": "G", "signature": "ACME"}],
    "scanners": [{"index": 0, "vendor_id": "0x1234", "product_id": "0x5670", "appears_ms": 400}]})";

// The seconds a wait says it took: "E: there after 0.4 s".
double SaidSeconds(const std::string &out) {
  std::smatch match;
  // -1 lies below even a lower bound of 0, so a line without a time fails the EXPECT_GE of the
  // callers.
  if (!std::regex_search(out, match, std::regex(R"(after ([0-9.]+) s)"))) return -1;
  return std::stod(match[1]);
}

TEST_F(ToolWait, ReturnsWhenTheDeviceComesOrGoesAndFailsOnItsLimit) {
  // An empty out or err leaves that text unchecked. The times follow BENCH: scan:0 is plugged in
  // at 400 ms, hence at least 0.4, and E leaves at 200 ms, hence 0.2. Waiting for scan:0 to be
  // gone has no such bound, because it is absent at the start. Exit code 7 is the time limit and 2
  // a bad argument.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // up to " after"
    std::string err;  // the first line
    double atLeast;   // seconds the wait must have said
  } cases[] = {
      {{"wait", "F:"}, 0, "F: there", "", 0},
      {{"wait", "scan:0"}, 0, "scan:0 there", "", 0.4},
      {{"wait", "--gone", "E:"}, 0, "E: gone", "", 0.2},
      {{"wait", "--gone", "--timeout", "5", "scan:0"}, 0, "scan:0 gone", "", 0},
      {{"wait", "--timeout", "0.2", "scan:1"}, 7, "", "pelkusb: scan:1 not there after waiting 0.2 s", 0},
      {{"wait", "--gone", "--timeout", "0.1", "F:"}, 7, "", "pelkusb: F: still there after waiting 0.1 s", 0},
      // Found as a drive, but not one of the maker's: it never identifies.
      {{"wait", "--timeout", "0.3", "G:"}, 7, "", "pelkusb: G: not there after waiting 0.3 s", 0},
      {{"wait", "Q"}, 2, "", "pelkusb: bad device id 'Q': not an id (use a drive letter like E:, scan:N for a "
                             "still-image device, or a number)", 0},
      {{"wait", "--timeout", "1e3", "E:"}, 2, "", "pelkusb: bad --timeout '1e3': seconds, such as 5 or 0.5", 0},
      {{"wait", "--timeout", "-1", "E:"}, 2, "", "", 0},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const std::string &arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    ToolRun run = RunSim(BENCH, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
    if (!c.out.empty()) {
      // Only a lower bound is checked: the clock is real, and a busy machine may make a wait
      // longer but not shorter.
      EXPECT_GE(SaidSeconds(run.out), c.atLeast) << run.out;
    }
    if (!c.err.empty()) {
      EXPECT_EQ(FirstLine(run.err), c.err);
    }
  }
  // The reboot seen through: gone, then back, in one process.
  RunOptions script;
  // The three lines share one run, so the second wait starts after E has left at 200 ms and must
  // last until it returns at 700 ms. The read then shows that the device answers again.
  script.input = "wait --gone E:\nwait E:\nmem read E: 0 4\n";
  ToolRun reboot = RunSim(BENCH, {"script", "-"}, script);
  EXPECT_EQ(reboot.exitCode, 0) << reboot.err;
  // The bound of 0 asks merely that this line states a time, since SaidSeconds returns -1 when
  // there is none.
  EXPECT_GE(SaidSeconds(Lines(reboot.out)[3]), 0.0);
  EXPECT_EQ(Lines(reboot.out).back(), "00000000  00 00 00 00                                       |....|");
}

TEST_F(ToolWait, CtrlCEndsAWaitWithoutLimitAtOnce) {
  // Neither command would end by itself: BENCH has no scan:7, and the monitor runs until it is
  // interrupted.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"wait", "scan:7"}, std::vector<std::string>{"monitor"}}) {
    RunOptions options;
    options.interruptSignal = SIGINT;
    const auto start = std::chrono::steady_clock::now();
    // The start is captured by value and taken before the tool is launched, so the 300 ms include
    // its start-up.
    options.interruptWhen = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    ToolRun run = RunSim(BENCH, args, options);
    EXPECT_TRUE(run.killed) << args[0];
    // 128 plus the signal number is the shell's convention for a program ended by a signal, 130
    // for SIGINT.
    EXPECT_EQ(run.exitCode, 128 + SIGINT) << args[0];
  }
}

// The monitor's lines without their time.
std::vector<std::string> Untimed(const std::string &out) {
  std::vector<std::string> lines;
  for (const std::string &line : Lines(out)) {
    // The pattern is not tied to the start of the line, so it also finds the quoted time in the
    // JSON form. A time in another format is left as it is and fails the comparison.
    lines.push_back(std::regex_replace(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"), "T"));
  }
  return lines;
}

TEST_F(ToolMonitor, ShowsTheDevicesThereThenEachArrivalAndDeparture) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    RunOptions options;
    options.interruptSignal = SIGINT;
    const auto start = std::chrono::steady_clock::now();
    // The last change in BENCH comes at 700 ms, so 1800 ms leaves over a second for start-up and
    // for the monitor to notice it.
    options.interruptWhen = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1800); };
    std::vector<std::string> args = {"monitor"};
    if (json) args.push_back("--json");
    ToolRun run = RunSim(BENCH, args, options);
    EXPECT_EQ(run.exitCode, 128 + SIGINT);
    if (!json) {
      // The order follows the times in BENCH: E and F at the start, E gone at 200 ms, the scanner
      // at 400 ms, E back at 700 ms. G must not appear, because it answers with another maker's
      // signature.
      EXPECT_EQ(Untimed(run.out), (std::vector<std::string>{
                                      "T arrived E: drive sim:E:",
                                      "T arrived F: drive sim:F:",
                                      "T left E: drive sim:E:",
                                      "T arrived scan:0 still-image usb 1234:5670 sim:USBSCAN0",
                                      "T arrived E: drive sim:E:",
                                  }));
    } else {
      // The part that both drives' lines share, ending just before the letter in the path. A drive
      // has no USB ids to show, so both are null, while the scanner's are decimal: 0x1234 is 4660
      // and 0x5670 is 22128.
      const std::string drive = R"(, "kind": "drive", "vid": null, "pid": null, "path": "sim:)";
      EXPECT_EQ(Untimed(run.out),
                (std::vector<std::string>{
                    R"({"time": "T", "event": "arrived", "id": "E:")" + drive + R"(E:"})",
                    R"({"time": "T", "event": "arrived", "id": "F:")" + drive + R"(F:"})",
                    R"({"time": "T", "event": "left", "id": "E:")" + drive + R"(E:"})",
                    R"({"time": "T", "event": "arrived", "id": "scan:0", "kind": "still-image", "vid": 4660, "pid": 22128, "path": "sim:USBSCAN0"})",
                    R"({"time": "T", "event": "arrived", "id": "E:")" + drive + R"(E:"})",
                }));
    }
  }
}

TEST(ToolMonitorLine, NamesThePathAndTheIdsOfADepartureToo) {
  pelkusb::DeviceEvent event;
  event.time = "2026-12-25T17:40:01.123Z";
  event.arrived = false;
  // Ids from 256 up are still-image devices, so this one must be named scan:3.
  event.hDevice = 256 + 3;
  event.ids = pelkusb::Library::UsbIds{0x1234, 0x5677};
  event.path = "1-2.3";
  EXPECT_EQ(pelkusb::EventLine(event, false), "2026-12-25T17:40:01.123Z left scan:3 still-image usb 1234:5677 1-2.3");
  EXPECT_EQ(pelkusb::EventLine(event, true),
            R"({"time": "2026-12-25T17:40:01.123Z", "event": "left", "id": "scan:3", "kind": "still-image", )"
            R"("vid": 4660, "pid": 22135, "path": "1-2.3"})");
}

// Eight drives; H has 4 KiB of memory, so the script fails there at its
// read past the end, part-way.
constexpr const char *TRAY = R"({"drives": [
    {"letter": "E"}, {"letter": "F"}, {"letter": "G"}, {"letter": "H", "memory_size": 4096},
    {"letter": "I"}, {"letter": "J"}, {"letter": "K"}, {"letter": "L"}]})";

constexpr const char *TRAY_SCRIPT =
    "# each drive of the tray\n"
    "mem write @ 0xFF0 --hex \"01 02 03 04\"\n"
    "\n"
    "mem read @ 0xFF0 0x20\n"
    "vendor set @ 0x21 --hex \"aa bb\"\n"
    "vendor get @ 0x21 2\n";

TEST_F(ToolEach, RunsTheScriptOnEveryDeviceAndTablesTheResults) {
  WriteFile("tray.txt", TRAY_SCRIPT);
  // The empty string leaves -j out and so tests the default; 2 makes eight devices share two jobs.
  // The results must be the same.
  for (const char *jobs : {"", "2"}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> args = {"each", Path("tray.txt")};
    // The option goes right after "each", ahead of the script path.
    if (*jobs) args.insert(args.begin() + 1, {"-j", jobs});
    ToolRun run = RunSim(TRAY, args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = Lines(run.out);
    // The table is the last nine lines, a heading and eight devices. Without this check, end() - 9
    // could point before the first line.
    ASSERT_GE(lines.size(), 9u);
    const std::vector<std::string> table(lines.end() - 9, lines.end());
    const std::string failure = "line 4: memory read of 32 bytes at 0x00000FF0 on H: failed: the device refused the "
                                "memory read command: ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE";
    // The seconds differ from run to run, so the column is cut off together with the spaces before
    // it.
    const std::regex seconds(R"( +[0-9]+\.[0-9]{2}$)");
    EXPECT_EQ(std::regex_replace(table[0], std::regex(" +seconds$"), ""), "device  result");
    const char *devices[] = {"E:", "F:", "G:", "H:", "I:", "J:", "K:", "L:"};
    for (std::size_t i = 0; i < 8; ++i) {
      // Rows keep the order of the tray whatever order the devices finish in, and index 3 is H.
      // The six spaces fill the id up to the width of "device" plus its gap.
      std::string expected = std::string(devices[i]) + "      " + (i == 3 ? failure : "ok");
      EXPECT_EQ(std::regex_replace(table[i + 1], seconds, ""), expected);
    }
    // Every other device ran the whole script: its block holds the last answer.
    for (const char *device : devices) {
      const std::string block = "== " + std::string(device) + " ==\n";
      const std::size_t at = run.out.find(block);
      ASSERT_NE(at, std::string::npos) << device;
      // The search starts one past the block's own heading. The last block has no heading after it
      // and runs to the end of the output, table included.
      const std::size_t end = run.out.find("\n== ", at + 1);
      const std::string output = run.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // The two sides are compared as truth values: aa bb must be found for the other seven
      // devices and must be missing for H.
      EXPECT_EQ(output.find("00000000  aa bb") != std::string::npos, std::string(device) != "H:") << output;
    }
  }
}

TEST_F(ToolEach, ListedDevicesTheirErrorsAndProgressOnATerminal) {
  WriteFile("tray.txt", TRAY_SCRIPT);
  ToolRun listed = RunSim(TRAY, {"-q", "each", "--devices", "F:, L:", Path("tray.txt")});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  // The pattern takes in the newline and puts it back, which strips the seconds from both rows in
  // one pass over the whole output. With -q nothing but the table is left.
  EXPECT_EQ(std::regex_replace(listed.out, std::regex(R"( +[0-9]+\.[0-9]{2}\n)"), "\n"),
            "device  result  seconds\nF:      ok\nL:      ok\n");

  // A device not there fails its first line; a script line the tool cannot
  // read fails on every device, named by its line.
  RunOptions input;
  input.input = "info @\nmem raed @ 0 4\n";
  ToolRun bad = RunSim(TRAY, {"-q", "each", "--devices", "E:,scan:0", "-"}, input);
  EXPECT_EQ(bad.exitCode, 1);
  const std::vector<std::string> rows = Lines(bad.out);
  // A heading and two rows; the check must stop the test here, because rows[1] and rows[2] are
  // read next.
  ASSERT_EQ(rows.size(), 3u) << bad.out;
  EXPECT_NE(rows[1].find("E:      line 2: unknown command 'raed'"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("scan:0  line 1: no still-image device scan:0 (none found)"), std::string::npos) << rows[2];

  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } errors[] = {
      {{"each", "--devices", "E:,E:", Path("tray.txt")}, 2, "pelkusb: --devices names E: twice"},
      {{"each", "--devices", "E:,X", Path("tray.txt")}, 2, "pelkusb: bad device id 'X': not an id"},
      {{"each", "-j", "0", Path("tray.txt")}, 2, "pelkusb: bad -j '0': at least 1"},
      {{"each", Path("missing.txt")}, 3, "pelkusb: cannot read input file"},
  };
  for (const auto &e : errors) {
    ToolRun run = RunSim(TRAY, e.args);
    EXPECT_EQ(run.exitCode, e.exitCode) << run.err;
    // Compared up to the length of the expected text, so the cases can leave out endings such as
    // the system's reason for the missing file.
    EXPECT_EQ(FirstLine(run.err).substr(0, e.err.size()), e.err);
  }
  // Without --devices the script runs on the devices found. An empty bench is a failure with exit
  // code 1, not a run with nothing to do.
  ToolRun none = RunSim("{}", {"each", Path("tray.txt")});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(FirstLine(none.err), "pelkusb: no devices found to run the script on");

  RunOptions terminal;
  terminal.stderrIsTerminal = true;
  ToolRun shown = RunSim(TRAY, {"each", "--devices", "E:,H:", Path("tray.txt")}, terminal);
  EXPECT_EQ(shown.exitCode, 1);
  // The terminal text keeps earlier states of a line as well, so "waiting" can still be found
  // after E has gone on to "ok". The searches do not check the order.
  EXPECT_NE(shown.terminal.find("E:  waiting"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("E:  ok"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("H:  failed: line 4: memory read"), std::string::npos) << shown.terminal;
}

}  // namespace
}  // namespace pelk::tooltest
