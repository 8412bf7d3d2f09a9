// The pelkusb tool with simulation files, the library trace and the wire
// log: devices a file describes, a file refused with its reason, --verify
// catching cells that do not keep what is written, the trace of a failed
// call, and the exact command lines of the wire log on both roads.
#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace pelk::tooltest {
namespace {

using ToolSimulationFile = ToolTest;
using ToolVerify = ToolTest;
using ToolTrace = ToolTest;
using ToolWireLog = ToolTest;
using ToolInterrupt = ToolTest;

TEST_F(ToolSimulationFile, ListsWhatTheFileDescribes) {
  // Only removable drives that answer "PELK" are found; every still-image
  // device is, and connecting tells the supported ones from the rest.
  ToolRun run = RunSim(R"({"clock": "virtual",
      "drives": [{"letter": "F"}, {"letter": "G", "type": "fixed"}, {"letter": "H", "signature": "ABCD"}],
      "scanners": [{"index": 5, "vendor_id": "0x1234", "product_id": "0x5678"},
                   {"index": 2, "vendor_id": 4660, "product_id": "0x5677"}]})",
                       {"list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "scan:2   still-image  id 258  at sim:USBSCAN2  vendor 0x1234, product 0x5677\n"
            "scan:5   still-image  id 261  at sim:USBSCAN5  vendor 0x1234, product 0x5678  (not supported by this build)\n"
            "F:       drive        id 6    at sim:F:\n");
  EXPECT_EQ(run.err, "");

  // PELKUSB_SIM set by the user does the same as --sim.
  RunOptions fromEnvironment;
  fromEnvironment.env = {{"PELKUSB_SIM", Path("world.json")}};
  ToolRun same = Run({"list"}, fromEnvironment);
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.out, run.out);

  ToolRun none = RunSim("{}", {"list"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "no devices found\n");
}

// A failed command leads its error with one plain line: which command and
// why, the device's sense in words, in place of the library's trace.
TEST_F(ToolSimulationFile, FailedCommandSaysWhichAndWhy) {
  const struct {
    const char *id;
    const char *fault;
    const char *why;
  } cases[] = {
      {"E:", R"({"fault": "check_condition", "opcode": "0xC3", "sense_key": 2, "asc": "0x3A"})",
       "the device refused the memory read command: NOT READY: MEDIUM NOT PRESENT"},
      {"E:", R"({"fault": "check_condition", "opcode": "0xC3", "sense_key": 5, "asc": "0x99"})",
       "the device refused the memory read command: ILLEGAL REQUEST: VENDOR SPECIFIC ADDITIONAL SENSE CODE 0x99, "
       "QUALIFIER 0x00"},
      {"E:", R"({"fault": "scsi_status", "opcode": "0xC3"})", "the device refused the memory read command (BUSY)"},
      {"E:", R"({"fault": "no_answer", "opcode": "0xC3"})",
       "no answer to the memory read command within 15 s, or the drive is gone"},
      {"E:", R"({"fault": "short_data", "opcode": "0xC3", "bytes": 2})", "the memory read command moved 2 of 4 bytes"},
      {"scan:0", R"({"fault": "check_condition", "opcode": "0xC3", "sense_key": 6, "asc": "0x29"})",
       "the device refused the memory read command: UNIT ATTENTION: POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
      {"scan:0", R"({"fault": "csw_wrong_tag", "opcode": "0xC3"})",
       "the status wrapper of the memory read command was invalid (short, or another command's tag)"},
      {"scan:0", R"({"fault": "csw_read_fails", "opcode": "0xC3"})",
       "no status wrapper came back for the memory read command"},
      {"scan:0", R"({"fault": "cbw_refused", "opcode": "0xC3"})",
       "the command wrapper of the memory read command did not go out to the device"},
      {"scan:0", R"({"fault": "data_fails", "opcode": "0xC3"})", "the data phase of the memory read command failed"},
      {"scan:0", R"({"fault": "csw_phase_error", "opcode": "0xC3"})",
       "the device reported a phase error for the memory read command"},
  };
  for (const auto &c : cases) {
    const std::string device = std::string(c.id) == "E:"
                                   ? std::string(R"("drives": [{"letter": "E", "faults": [)") + c.fault + "]}]"
                                   : std::string(R"("scanners": [{"index": 0, "vendor_id": "0x1234", )"
                                                 R"("product_id": "0x5670", "faults": [)") + c.fault + "]}]";
    ToolRun run = RunSim(R"({"clock": "virtual", )" + device + "}", {"mem", "read", c.id, "0x1000", "4"});
    EXPECT_EQ(run.exitCode, 1) << c.fault;
    EXPECT_EQ(run.err, std::string("pelkusb: memory read of 4 bytes at 0x00001000 on ") + c.id + " failed: " + c.why +
                           "\n")
        << c.fault;
  }
  // --trace shows the library's whole trace before the line.
  ToolRun traced = RunSim(R"({"clock": "virtual", "scanners": [{"index": 0, "vendor_id": "0x1234",
      "product_id": "0x5670", "faults": [{"fault": "csw_wrong_tag", "opcode": "0xC3"}]}]})",
                          {"--trace", "mem", "read", "scan:0", "0x1000", "4"});
  EXPECT_NE(traced.err.find("USB2.0 HOST Bad status:"), std::string::npos) << traced.err;
  EXPECT_EQ(Lines(traced.err).back(),
            "pelkusb: memory read of 4 bytes at 0x00001000 on scan:0 failed: the status wrapper of the memory read "
            "command was invalid (short, or another command's tag)");
}

// A connect that reaches no device of the maker says what it found instead.
TEST_F(ToolSimulationFile, FailedConnectSaysWhatIsThere) {
  WriteFile("world.json", R"({"clock": "virtual",
      "drives": [{"letter": "F"}, {"letter": "G", "type": "fixed"}, {"letter": "H", "signature": "ABCD"}],
      "scanners": [{"index": 5, "vendor_id": "0x1234", "product_id": "0x5678"}]})");
  const std::pair<const char *, const char *> cases[] = {
      {"scan:5", "pelkusb: still-image device scan:5 at sim:USBSCAN5 (vendor 0x1234, product 0x5678) is not "
                 "supported by this build"},
      {"H:", "pelkusb: drive H: at sim:H: does not answer as one of the maker's devices"},
      {"G:", "pelkusb: no drive G: (drives: F: sim:F:, H: sim:H:)"},
      {"scan:0", "pelkusb: no still-image device scan:0 (found: scan:5)"},
  };
  for (const auto &[id, line] : cases) {
    ToolRun run = Run({"--sim", Path("world.json"), "info", id});
    EXPECT_EQ(run.exitCode, 1) << id;
    EXPECT_EQ(run.err, std::string(line) + "\n") << id;
    EXPECT_EQ(run.out, "") << id;
  }
  ToolRun empty = RunSim("{}", {"info", "E:"});
  EXPECT_EQ(empty.err, "pelkusb: no drive E: (no removable drives)\n");
  ToolRun noScanner = RunSim("{}", {"info", "scan:0"});
  EXPECT_EQ(noScanner.err, "pelkusb: no still-image device scan:0 (none found)\n");
}

TEST_F(ToolSimulationFile, DeviceFieldsReachTheCommands) {
  RunOptions script;
  script.input = "mem read F: 0xFFC 4\nmem read F: 0xFFE 4\n";
  ToolRun run = RunSim(R"({"clock": "virtual",
      "drives": [{"letter": "F", "memory_size": 4096, "memory_fill": "0xA5", "busy_polls": 3,
                  "procedures": [{"name": "flip", "address": "0x8000", "function": "invert"}]}]})",
                       {"script", "-"}, script);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out,
            "pelkusb> mem read F: 0xFFC 4\n"
            "00000FFC  a5 a5 a5 a5                                       |....|\n"
            "pelkusb> mem read F: 0xFFE 4\n");
  EXPECT_EQ(FirstLine(run.err), "pelkusb: memory read of 4 bytes at 0x00000FFE on F: failed: the device refused the "
                                "memory read command: ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE");

  ToolRun call = Run({"--sim", Path("world.json"), "proc", "call", "F:", "flip", "--hex", "0f"});
  EXPECT_EQ(call.exitCode, 0) << call.err;
  EXPECT_EQ(call.out, "00000000  f0                                                |.|\n");
}

TEST_F(ToolSimulationFile, BadFileRefusedWithTheFieldAndTheReason) {
  const std::pair<const char *, const char *> cases[] = {
      {R"({"drives": [{"letter": "EE"}]})", R"(drives[0].letter: must be one letter from A to Z, not "EE")"},
      {R"({"scanners": [{"index": 0, "vendor_id": "12x", "product_id": 1}]})",
       R"(scanners[0].vendor_id: must be an integer or a "0x" hex string, not "12x")"},
      {R"({"drives": [{"letter": "E", "colour": "red"}]})", "drives[0].colour: unknown field"},
      {R"({"clock": "fast"})", R"(clock: must be "real" or "virtual", not "fast")"},
  };
  for (const auto &[json, reason] : cases) {
    ToolRun run = RunSim(json, {"list"});
    EXPECT_EQ(run.exitCode, 3) << json;
    EXPECT_EQ(Lines(run.err),
              (std::vector<std::string>{"pelkusb: simulation file: " + Path("world.json") + ": " + reason,
                                        "pelkusb: simulation file " + Path("world.json") +
                                            " refused, so there are no simulated devices"}))
        << json;
    EXPECT_EQ(run.out, "");
  }
  ToolRun notJson = RunSim("{\"drives\": [", {"info", "E:"});
  EXPECT_EQ(notJson.exitCode, 3);
  EXPECT_EQ(FirstLine(notJson.err).rfind("pelkusb: simulation file: " + Path("world.json") + ": not valid JSON", 0), 0u)
      << notJson.err;

  // The same file named by the user's PELKUSB_SIM is refused alike, not
  // taken for a world without devices (list) or a failed connect (info).
  RunOptions fromEnvironment;
  fromEnvironment.env = {{"PELKUSB_SIM", Path("world.json")}};
  for (const std::vector<std::string> &command : {std::vector<std::string>{"list"}, {"info", "E:"}}) {
    ToolRun run = Run(command, fromEnvironment);
    EXPECT_EQ(run.exitCode, 3) << command[0];
    EXPECT_EQ(run.out, "") << command[0];
    EXPECT_EQ(Lines(run.err).back(),
              "pelkusb: simulation file " + Path("world.json") + " refused, so there are no simulated devices")
        << run.err;
  }
}

const char *const STUCK_WORLD = R"({"clock": "virtual",
    "drives": [{"letter": "E", "stuck_bytes": [{"address": "0x1300", "value": 0}, {"address": "0x1234", "value": "0xAA"}]}],
    "scanners": [{"index": 0, "vendor_id": "0x1234", "product_id": "0x5670",
                  "stuck_bytes": [{"address": "0x1FFF", "value": 1}]}]})";

TEST_F(ToolVerify, NamesTheFirstCellThatDidNotKeepItsByte) {
  WriteFile("fives.bin", std::string(4096, '\x55'));
  struct Case {
    const char *id;
    const char *line;
  };
  const Case cases[] = {
      {"E:", "pelkusb: verify failed: first difference at 0x00001234, wrote 0x55, read back 0xAA (2 of 4096 bytes differ)"},
      {"scan:0", "pelkusb: verify failed: first difference at 0x00001FFF, wrote 0x55, read back 0x01 (1 of 4096 bytes differ)"},
  };
  for (const Case &c : cases) {
    ToolRun verified = RunSim(STUCK_WORLD, {"mem", "write", c.id, "0x1000", "-i", Path("fives.bin"), "--verify"});
    EXPECT_EQ(verified.exitCode, 4) << c.id << verified.err;
    EXPECT_EQ(verified.err, std::string(c.line) + "\n") << c.id;
    EXPECT_EQ(verified.out, "") << c.id;
    // Without --verify the same write reports success: the check is the point.
    ToolRun unverified = RunSim(STUCK_WORLD, {"mem", "write", c.id, "0x1000", "-i", Path("fives.bin")});
    EXPECT_EQ(unverified.exitCode, 0) << c.id << unverified.err;
  }
  // A write that leaves the stuck cells out, or gives them their value, verifies.
  ToolRun around = RunSim(STUCK_WORLD, {"mem", "write", "E:", "0x1235", "--hex", "0102", "--verify"});
  EXPECT_EQ(around.exitCode, 0) << around.err;
  ToolRun same = RunSim(STUCK_WORLD, {"mem", "write", "E:", "0x1233", "--hex", "07aa07", "--verify"});
  EXPECT_EQ(same.exitCode, 0) << same.err;
}

TEST_F(ToolTrace, FailedCallIsOneLineTheTraceOnlyWithTheOption) {
  // The refused command says why in its line; the library's twenty lines of
  // wrappers and tags for it come only with --trace.
  ToolRun run = Run({"--sim", "mem", "read", "scan:0", "0x1000000", "16"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "pelkusb: memory read of 16 bytes at 0x01000000 on scan:0 failed: the device refused the memory read "
            "command: ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE\n");
  ToolRun traced = Run({"--sim", "--trace", "mem", "read", "scan:0", "0x1000000", "16"});
  EXPECT_NE(traced.err.find("[MsdcPelkHost] xTransmitToDevice: In Image Class Side"), std::string::npos);
  EXPECT_EQ(Lines(traced.err).back(), FirstLine(run.err));
}

TEST_F(ToolTrace, TraceOptionAndTheUsersOwnTraceSetting) {
  ToolRun shown = Run({"--sim", "--trace", "info", "E:"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.err, "PelkUSB_ConnectToDevice,hDevice=5\n");
  // A failure under --trace does not show the same lines twice.
  ToolRun failed = Run({"--sim", "--trace", "info", "F:"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, "PelkUSB_ConnectToDevice,hDevice=6\npelkusb: no drive F: (drives: E: sim:E:)\n");

  // A PELKUSB_TRACE of the user's still receives the library's trace.
  RunOptions options;
  options.env = {{"PELKUSB_TRACE", Path("user.trace")}};
  ToolRun kept = Run({"--sim", "info", "E:"}, options);
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(kept.err, "");
  EXPECT_EQ(ReadFile("user.trace"), "PelkUSB_ConnectToDevice,hDevice=5\n");
}

TEST_F(ToolWireLog, ConnectAndMemoryReadOnBothRoads) {
  constexpr const char *IDENTIFY = "C5070000000000000004FF0200000000";
  constexpr const char *READ_16_AT_0x100 = "C3070000010000000010000000000000";
  struct Case {
    const char *id;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // connect and the identify check of info, then the connect of mem read.
      {"E:",
       {std::string("E pt ") + IDENTIFY + " in 4 ok", std::string("E pt ") + IDENTIFY + " in 4 ok",
        std::string("E pt ") + IDENTIFY + " in 4 ok", std::string("E pt ") + READ_16_AT_0x100 + " in 16 ok"}},
      // A still-image connect sends nothing; tags count from 1 in each process.
      {"scan:0",
       {std::string("USBSCAN0 bot ") + IDENTIFY + " in 4 ok tag=1",
        std::string("USBSCAN0 bot ") + READ_16_AT_0x100 + " in 16 ok tag=2"}},
  };
  for (const Case &c : cases) {
    std::string log = Path(std::string("wire-") + (c.id[0] == 'E' ? "drive" : "scanner") + ".log");
    ToolRun run = RunScript({"--sim", "--wirelog", log},
                            std::string("info ") + c.id + "\nmem read " + c.id + " 0x100 16\n");
    EXPECT_EQ(run.exitCode, 0) << c.id << run.err;
    std::ifstream file(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    EXPECT_EQ(lines, c.lines) << c.id;
  }

  // A read the device refuses is logged as failed.
  ToolRun failed = Run({"--sim", "--wirelog", Path("fail.log"), "mem", "read", "E:", "0x1000000", "16"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(ReadFile("fail.log"), std::string("E pt ") + IDENTIFY + " in 4 ok\n" +
                                      "E pt C3070100000000000010000000000000 in 16 fail\n");
}

// A wire log that cannot be opened is a file fault, said before anything
// is sent, not a run that logs nothing.
TEST_F(ToolWireLog, UnopenablePathIsAFileFault) {
  for (const std::string &path : {Path("no-such-dir/wire.log"), dir_}) {
    ToolRun run = Run({"--sim", "--wirelog", path, "mem", "read", "E:", "0", "16"});
    EXPECT_EQ(run.exitCode, 3) << path;
    EXPECT_EQ(FirstLine(run.err).rfind("pelkusb: cannot write wire log " + path + ": ", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "") << path;
  }
  EXPECT_TRUE(Entries().empty());
}

// A call the device never finishes keeps the tool polling; the user's
// interrupt must leave neither the partial output nor the trace file.
TEST_F(ToolInterrupt, SignalDuringACallRemovesTheTemporaryFiles) {
  WriteFile("world.json", R"({"drives": [{"letter": "E",
      "procedures": [{"name": "stall", "address": "0x9000", "function": "echo", "busy_polls": 4000000000}]}]})");
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    RunOptions options;
    options.interruptSignal = signo;
    options.interruptWhen = [this] { return Entries().size() > 1; };  // the partial file is there
    ToolRun run = Run({"--sim", Path("world.json"), "proc", "call", "E:", "stall", "--hex", "01", "-o", Path("out.bin")},
                      options);
    EXPECT_TRUE(run.killed) << signo;
    EXPECT_EQ(run.exitCode, 128 + signo);
    EXPECT_EQ(Entries(), std::vector<std::string>{"world.json"}) << signo;
  }
}

// Started as nohup starts it, with SIGHUP ignored, the tool keeps SIGHUP
// ignored: the hang-up during a call neither kills it nor costs its output.
TEST_F(ToolInterrupt, SignalIgnoredAtStartStaysIgnored) {
  WriteFile("world.json", R"({"drives": [{"letter": "E",
      "procedures": [{"name": "slow", "address": "0x9000", "function": "invert", "busy_polls": 40}]}]})");
  RunOptions options;
  options.ignoredSignals = {SIGHUP};
  options.interruptSignal = SIGHUP;
  options.interruptWhen = [this] { return Entries().size() > 1; };  // the partial file is there
  ToolRun run = Run({"--sim", Path("world.json"), "proc", "call", "E:", "slow", "--hex", "0f", "-o", Path("out.bin")},
                    options);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile("out.bin"), "\xf0");
}

}  // namespace
}  // namespace pelk::tooltest
