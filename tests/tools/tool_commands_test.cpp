// The pelkusb tool against the built-in simulated devices (drive E and
// still-image device 0): what each command prints and writes, the errors a
// user meets with their exit codes, and the files it must not leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace pelk::tooltest {
namespace {

using ToolCommands = ToolTest;

// 262144 bytes. MemoryWriteStreamsItsInput sends 100 bytes more than this, so that one full piece
// can be taken from an open pipe and a short one is left for the end of input. It has to agree
// with the tool: were the tool's piece larger, that test's input would not fill one before the
// pipe closes.
constexpr std::size_t MEMORY_PIECE = 256 * 1024;  // the tool's piece of a memory transfer

// The leading options for the scripts given to RunScript. The scripts' own lines then need no
// --sim, and all of them talk to the same simulated devices.
const std::vector<std::string> SIM = {"--sim"};

// Ids follow from the names: a drive's id is its letter's place in the alphabet, so E: is 5, and a
// still-image device's id is 256 plus its index, so scan:0 is 256. Other tests use either form for
// the same device.
TEST_F(ToolCommands, ListShowsBothBuiltInDevices) {
  ToolRun run = Run({"--sim", "list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The whole output is compared, so the column widths and the order, still-image device before
  // drive, are part of what is promised.
  EXPECT_EQ(run.out,
            "scan:0   still-image  id 256  at sim:USBSCAN0  vendor 0x1234, product 0x5670\n"
            "E:       drive        id 5    at sim:E:\n");
  EXPECT_EQ(run.err, "");
}

// One version, the build's, for the tool and the library it runs on.
TEST_F(ToolCommands, VersionOfToolAndLibrary) {
  ToolRun run = Run({"--version"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, std::string("pelkusb ") + PELKUSB_VERSION + ", library " + PELKUSB_VERSION + "\n");
  EXPECT_EQ(run.err, "");
}

// A device setting the library refused leaves its devices out: list says
// so and fails as a refused simulation file does, instead of finding none.
TEST_F(ToolCommands, RefusedDeviceSettingFailsList) {
  // Each case pairs one refused setting with the two lines expected on standard error: the
  // library's, which names the bad entry, then the tool's, which says what is missing because of
  // it.
  const struct {
    std::pair<std::string, std::string> setting;
    const char *libraryLine;
    const char *toolLine;
  } cases[] = {
      {{"PELKUSB_DRIVES", "E"}, "pelkusb: PELKUSB_DRIVES: entry 1 \"E\": expected LETTER=/path",
       "pelkusb: PELKUSB_DRIVES refused, so there are no drives (see the line above)"},
      {{"PELKUSB_SCANNERS", "zz"},
       "pelkusb: PELKUSB_SCANNERS: entry 1 \"zz\": expected VENDOR:PRODUCT (hexadecimal) or a bus-port path such as 1-2.3",
       "pelkusb: PELKUSB_SCANNERS refused, so there are no still-image devices (see the line above)"},
  };
  for (const auto &c : cases) {
    RunOptions options;
    // No drive of this machine's own comes into the list beside the setting.
    options.env = {c.setting, {"PELKUSB_DRIVES", "E=" + Path("none")}};
    // In the case that tests PELKUSB_DRIVES itself, the entry added above would set the same
    // variable a second time. Dropping it leaves the refused value "E" as the only one; the
    // PELKUSB_SCANNERS case keeps both entries.
    if (c.setting.first == "PELKUSB_DRIVES") options.env.pop_back();
    ToolRun run = Run({"list"}, options);
    EXPECT_EQ(run.exitCode, 3) << c.setting.first << "\n" << run.err;
    // The order matters as well as the text: the tool's line says "see the line above", which is
    // true only if the library's line comes first. Comparing the whole vector also rules out a
    // third line.
    EXPECT_EQ(Lines(run.err), (std::vector<std::string>{c.libraryLine, c.toolLine}));
    EXPECT_EQ(run.out, "");
  }
}

// The drive is asked for by letter and the scanner by its number, 256, yet the answer names it
// scan:0, so both spellings must lead to the same device. Only the still-image device has a line
// with USB ids.
TEST_F(ToolCommands, InfoOnBothRoads) {
  ToolRun drive = Run({"--sim", "info", "E:"});
  EXPECT_EQ(drive.exitCode, 0) << drive.err;
  EXPECT_EQ(drive.out,
            "device:    E: (id 5), drive\n"
            "location:  sim:E:\n"
            "connected: yes\n"
            "identify:  answers as one of the maker's devices\n"
            "timeout:   15 s\n");
  ToolRun scanner = Run({"--sim", "info", "256"});
  EXPECT_EQ(scanner.exitCode, 0) << scanner.err;
  EXPECT_EQ(scanner.out,
            "device:    scan:0 (id 256), still-image device\n"
            "location:  sim:USBSCAN0\n"
            "usb ids:   vendor 0x1234, product 0x5670\n"
            "connected: yes\n"
            "identify:  answers as one of the maker's devices\n"
            "timeout:   15 s\n");
}

// The simulated devices live in the tool's process: a script keeps one
// process, and with it what earlier lines wrote.
TEST_F(ToolCommands, MemoryWriteThenReadAtUnalignedAddressesOnBothRoads) {
  // Both ends of the write are odd: 19 bytes from 0x1001 end at 0x1013. The read of 24 bytes from
  // 0xFFF covers 0xFFF to 0x1016, so the dump must show two untouched zeros before the data and
  // three after it. A write that rounded to whole words without keeping the neighbours would show
  // up there.
  for (const char *id : {"E:", "scan:0"}) {
    ToolRun run = RunScript(SIM, std::string("mem write ") + id + " 0x1001 --hex \"50 45 4c 4b 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee\" --verify\n" +
                                     "mem read " + id + " 0xFFF 24\n");
    EXPECT_EQ(run.exitCode, 0) << id << ": " << run.err;
    // A script echoes each line after a "pelkusb> " prompt, before that line's own output, so the
    // expected text repeats the commands as they were given.
    EXPECT_EQ(run.out, std::string("pelkusb> mem write ") + id +
                           " 0x1001 --hex \"50 45 4c 4b 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee\" --verify\n"
                           "wrote 19 bytes at 0x00001001 on " + id + ", read back and verified\n"
                           "pelkusb> mem read " + id + " 0xFFF 24\n"
                           "00000FFF  00 00 50 45 4c 4b 00 11  22 33 44 55 66 77 88 99  |..PELK..\"3DUfw..|\n"
                           "0000100F  aa bb cc dd ee 00 00 00                           |........|\n")
        << id;
  }
}

TEST_F(ToolCommands, LargeTransfersRoundTripThroughFilesWithoutProgressOffTerminal) {
  // 1 MiB and a bit, from an unaligned address: pieces, head and tail.
  const std::string data = Pattern((1 << 20) + 4099, 7);
  // The size is 1048576 + 4099 = 1052675 bytes, the number that the script's read and the expected
  // summaries spell out. A change to the size here has to be made in those strings too.
  WriteFile("in.bin", data);
  ToolRun run = RunScript(SIM, "mem write scan:0 0x20003 -i " + Path("in.bin") + " --verify\n" +
                                   "mem read scan:0 0x20003 1052675 -o " + Path("out.bin") + "\n" +
                                   "mem read scan:0 0x20001 4\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(Exists("out.bin"));
  // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both strings, over a
  // megabyte each, when they differ.
  EXPECT_TRUE(ReadFile("out.bin") == data) << "file read back differs from what was written";
  std::vector<std::string> lines = Lines(run.out);
  // Three commands, each giving its echoed line and one line of result, make six lines; the
  // results are therefore at indexes 1, 3 and 5. The assertion stops the test before those indexes
  // are used on a shorter output.
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[1], "wrote 1052675 bytes at 0x00020003 on scan:0, read back and verified");
  EXPECT_EQ(lines[3], "read 1052675 bytes at 0x00020003 into " + Path("out.bin"));
  // The two bytes before the block stay as they were.
  char expected[80];
  // The dump starts at 0x20001, two bytes before the block at 0x20003, so its four bytes are two
  // zeros and then the first two of the data. The casts keep a byte of 0x80 or more from being
  // sign-extended and printed as eight digits.
  std::snprintf(expected, sizeof expected, "00020001  00 00 %02x %02x", static_cast<unsigned char>(data[0]),
                static_cast<unsigned char>(data[1]));
  // 21 characters are the eight address digits, two spaces and four bytes as "00 00 xx xx" (11
  // characters). The padding and the text column after them are left out of the comparison.
  EXPECT_EQ(lines[5].substr(0, 21), expected);
  // Only the input and the finished output are in the directory, so a working file used on the way
  // would be noticed here.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.bin", "out.bin"}));
}

TEST_F(ToolCommands, BytesFromStandardInput) {
  RunOptions options;
  // The length is given because the first byte is NUL: built from the literal alone, the string
  // would end there and be empty.
  options.input = std::string("\x00\x01\xfe\xff", 4);
  ToolRun run = Run({"--sim", "proc", "call", "E:", "invert", "-i", "-"}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "00000000  ff fe 01 00                                       |....|\n");
  RunOptions empty;
  // Nothing on standard input counts as an empty input file, with exit code 3, and not as a
  // successful write of zero bytes. The message names the input "-", as the command line did.
  ToolRun none = Run({"--sim", "mem", "write", "E:", "0", "-i", "-"}, empty);
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_EQ(none.err, "pelkusb: input file - is empty\n");
}

// mem write streams its input: the first piece reaches the device while
// standard input is still open (a pipe whose writer is not done), so that
// memory stays flat whatever comes; --verify reads each piece back as it
// goes, since a pipe cannot be read twice. A stream that runs past the end
// of the address space is refused at the piece that would cross it.
TEST_F(ToolCommands, MemoryWriteStreamsItsInput) {
  // 262144 + 100 = 262244 bytes: one full piece and a remainder that can only be recognised as the
  // last once the input ends.
  const std::string bytes = Pattern(MEMORY_PIECE + 100, 9);
  RunOptions open;
  open.input = bytes;
  // The pipe stays open until the wire log, read again at each check, shows the text that stands
  // for the first transfer. A tool that read all its input before it wrote to the device would
  // wait for the end of input while this condition waits for the tool.
  open.closeInputWhen = [this] { return ReadFile("w.log").find(" pt C4") != std::string::npos; };
  ToolRun run = Run({"--sim", "--wirelog", Path("w.log"), "mem", "write", "E:", "0", "-i", "-", "--verify"}, open);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "wrote " + std::to_string(bytes.size()) + " bytes at 0x00000000 on E:, read back and verified\n");

  RunOptions past;
  past.input = Pattern(8, 1);
  // Four bytes fit from 0xFFFFFFFC up to 0xFFFFFFFF, and eight are sent. The total length of a
  // stream is not known in advance, so the message says "more than 4 bytes"; for a regular file
  // the table of bad inputs below expects the exact size.
  ToolRun over = Run({"--sim", "mem", "write", "E:", "0xFFFFFFFC", "-i", "-"}, past);
  EXPECT_EQ(over.exitCode, 2);
  EXPECT_EQ(FirstLine(over.err), "pelkusb: address range 0xFFFFFFFC + more than 4 bytes runs past 0xFFFFFFFF");
  std::remove(Path("w.log").c_str());
}

// Five bytes are stored under 0x21. Asking for 8 gives them followed by three zeros, and asking
// for 2 gives the first two. The second request writes the code as 33, which is 0x21 in decimal,
// so it must find the same block.
TEST_F(ToolCommands, VendorDataSetThenGetCutAndPadded) {
  ToolRun run = RunScript(SIM,
                          "vendor set E: 0x21 --hex 48656c6c6f\n"
                          "vendor get E: 0x21 8\n"
                          "vendor get E: 33 2\n"
                          "vendor set scan:0 255 --hex ff\n"
                          "vendor get scan:0 0xff 1 -o " + Path("v.bin") + "\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "pelkusb> vendor set E: 0x21 --hex 48656c6c6f\n"
            "set 5 bytes under code 0x21 on E:\n"
            "pelkusb> vendor get E: 0x21 8\n"
            "00000000  48 65 6c 6c 6f 00 00 00                           |Hello...|\n"
            "pelkusb> vendor get E: 33 2\n"
            "00000000  48 65                                             |He|\n"
            "pelkusb> vendor set scan:0 255 --hex ff\n"
            "set 1 byte under code 0xFF on scan:0\n"
            "pelkusb> vendor get scan:0 0xff 1 -o " + Path("v.bin") + "\n"
            "got 1 byte under code 0xFF into " + Path("v.bin") + "\n");
  EXPECT_EQ(ReadFile("v.bin"), "\xff");
}

TEST_F(ToolCommands, ProceduresByNameAndByAddress) {
  // The name is resolved to an address by the device, and a call takes either form. The calls
  // below show both: by name, where each byte comes back with its bits flipped (0x5a becomes
  // 0xa5), and by address, where the bytes come back unchanged.
  ToolRun lookup = Run({"--sim", "proc", "lookup", "E:", "invert"});
  EXPECT_EQ(lookup.exitCode, 0) << lookup.err;
  EXPECT_EQ(lookup.out, "invert at 0x00100100\n");

  ToolRun byName = Run({"--sim", "proc", "call", "scan:0", "invert", "--hex", "00 01 fe ff 5a"});
  EXPECT_EQ(byName.exitCode, 0) << byName.err;
  EXPECT_EQ(byName.out, "00000000  ff fe 01 00 a5                                    |.....|\n");

  WriteFile("args.bin", "PELK");
  // With --quiet and -o together nothing is left to print: the result goes to the file and the
  // summary line is dropped. Standard output must be empty, and the file alone shows that the call
  // took place.
  ToolRun byAddress = Run({"--sim", "--quiet", "proc", "call", "E:", "0x100000", "-i", Path("args.bin"), "-o",
                           Path("result.bin")});
  EXPECT_EQ(byAddress.exitCode, 0) << byAddress.err;
  EXPECT_EQ(byAddress.out, "");
  EXPECT_EQ(ReadFile("result.bin"), "PELK");
}

TEST_F(ToolCommands, TimeoutIsTheSlotsValueInThisProcess) {
  // The timeout belongs to an id and not to a device that is present: D: and scan:3 are not among
  // the simulated devices and still answer. Id 5 is E:, so it reads back the 40 s set through the
  // letter. Id 27 lies between the drives (1 to 26) and the still-image devices (from 256) and
  // reads as 0.
  ToolRun run = RunScript(SIM,
                          "timeout E:\n"
                          "timeout E: 40\n"
                          "timeout 5\n"
                          "timeout D:\n"
                          "timeout scan:3 0x0\n"
                          "timeout 27\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "pelkusb> timeout E:\nE: timeout 15 s\n"
            "pelkusb> timeout E: 40\nE: timeout 40 s\n"
            "pelkusb> timeout 5\nE: timeout 40 s\n"
            "pelkusb> timeout D:\nD: timeout 15 s\n"
            "pelkusb> timeout scan:3 0x0\nscan:3 timeout 0 s\n"
            "pelkusb> timeout 27\nid 27 timeout 0 s\n");
}

TEST_F(ToolCommands, ScriptSkipsCommentsAndStopsAtTheFirstFailure) {
  // The third line has leading spaces and a carriage return, and the echo must show neither. The
  // comment and the blank line are not echoed at all. "info F:" fails at the device, so the last
  // line must leave no trace in the output.
  WriteFile("lines.txt",
            "# set up\n"
            "\n"
            "   timeout E: 3\r\n"
            "mem read E: 0x10 2\n"
            "info F:\n"
            "timeout E:\n");
  ToolRun run = Run({"--sim", "script", Path("lines.txt")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out,
            "pelkusb> timeout E: 3\nE: timeout 3 s\n"
            "pelkusb> mem read E: 0x10 2\n"
            "00000010  00 00                                             |..|\n"
            "pelkusb> info F:\n");
  EXPECT_EQ(FirstLine(run.err), "pelkusb: no drive F: (drives: E: sim:E:)");

  // A line that cannot be parsed gives exit code 2 and is reported with its script and line
  // number; the script is named "-" because RunScript feeds it through standard input. The failure
  // at a device above gives code 1 and carries no such prefix.
  ToolRun bad = RunScript(SIM, "timeout E:\nmem peek E: 0\n");
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(FirstLine(bad.err), "pelkusb: - line 2: unknown command 'peek'");
  // script is not a command inside a script, so one script cannot start another or itself.
  ToolRun nested = RunScript(SIM, "script -\n");
  EXPECT_EQ(nested.exitCode, 2);
  EXPECT_EQ(FirstLine(nested.err), "pelkusb: - line 1: unknown command 'script'");
}

TEST_F(ToolCommands, QuietLeavesOnlyTheData) {
  // Neither the echoed lines nor the summary of the write appears; the dump stays, since it is the
  // data that was asked for.
  ToolRun run = RunScript({"--sim", "-q"}, "mem write E: 0 --hex 0102\nmem read E: 0 2\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "00000000  01 02                                             |..|\n");
}

TEST_F(ToolCommands, HelpListsCommandsAndExitCodes) {
  ToolRun run = Run({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  // Only the presence of these pieces is checked, so the help may be reworded or laid out anew
  // without breaking the test.
  for (const char *text : {"list", "info", "mem", "vendor", "proc", "timeout", "script", "--sim", "--trace",
                           "--wirelog", "Exit codes:", "  4  mem write --verify"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
  ToolRun sub = Run({"mem", "write", "--help"});
  EXPECT_EQ(sub.exitCode, 0);
  EXPECT_NE(sub.out.find("--verify"), std::string::npos);
}

// Progress is for people at a terminal, and only on long transfers.
TEST_F(ToolCommands, ProgressBarOnlyOnATerminalAboveOneMebibyte) {
  // The two sizes sit on either side of the limit: 1048577 bytes must show a bar, and exactly
  // 1048576 must not. The larger one still prints as "1.0 MiB" after rounding.
  WriteFile("big.bin", Pattern((1 << 20) + 1, 3));
  WriteFile("small.bin", Pattern(1 << 20, 4));
  RunOptions terminal;
  // The tool's standard error is then a terminal, and what it writes there is looked up in
  // run.terminal.
  terminal.stderrIsTerminal = true;

  ToolRun big = Run({"--sim", "mem", "write", "E:", "0", "-i", Path("big.bin"), "--verify"}, terminal);
  EXPECT_EQ(big.exitCode, 0) << big.terminal;
  EXPECT_NE(big.terminal.find("write  [##############################] 100% 1.0 MiB of 1.0 MiB"), std::string::npos)
      << big.terminal;
  // The verification has a bar of its own beside the one for the write.
  EXPECT_NE(big.terminal.find("verify [##############################] 100%"), std::string::npos) << big.terminal;

  ToolRun small = Run({"--sim", "mem", "write", "E:", "0", "-i", Path("small.bin")}, terminal);
  EXPECT_EQ(small.exitCode, 0);
  EXPECT_EQ(small.terminal, "");
  // 2 MiB is above the limit, so here only -q can be what keeps the bar away. The same read
  // without -q follows, to show that it would otherwise appear.
  ToolRun quiet = Run({"--sim", "-q", "mem", "read", "E:", "0", "2M", "-o", Path("r.bin")}, terminal);
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.terminal, "");
  ToolRun read = Run({"--sim", "mem", "read", "E:", "0", "2M", "-o", Path("r.bin")}, terminal);
  EXPECT_NE(read.terminal.find("read   [##############################] 100% 2.0 MiB of 2.0 MiB"), std::string::npos)
      << read.terminal;
}

// One command line that must fail, with its exit code and the first line of its standard error.
// The text DIR, in an argument or in the expected line, is replaced by the test's own directory
// just before use, since that path is not known when the table is written.
struct BadInput {
  std::vector<std::string> args;
  int exitCode;
  std::string firstLine;  // "FILE" stands for the test directory
};

// Puts dir in place of each "DIR" in text: with dir "/tmp/t", "DIR/big.bin" becomes
// "/tmp/t/big.bin". The search starts again from the front after each replacement, so dir must not
// contain "DIR" itself.
std::string InDir(const std::string &text, const std::string &dir) {
  std::string out = text;
  for (std::size_t at; (at = out.find("DIR")) != std::string::npos;) out.replace(at, 3, dir);
  return out;
}

TEST_F(ToolCommands, BadInputsGiveOneLineAndTheirExitCode) {
  WriteFile("empty.bin", "");
  // One byte more than the 65536 that a vendor block can hold. The same file also serves the
  // address range case, where its size alone must be enough to refuse the write.
  WriteFile("big.bin", std::string(65537, 'x'));
  // The code tells where a command failed: 2 for its arguments, 3 for a file, 1 at the device.
  // Thus scan:1000 gives 2, being no possible id, while scan:5 is a valid id with no device behind
  // it and gives 1. Limits are tried just past the edge: from 0xFFFFFFF0 16 bytes fit and 17 are
  // asked for. The read of 0x20 bytes at 0xFFFFF0 gets its first 16, up to the end of the 16 MiB
  // memory, and the error names the other 16.
  const BadInput cases[] = {
      // arguments
      {{"--sim"}, 2, "pelkusb: give a command: list, info, mem, vendor, proc, timeout, wait, monitor, each, script, replay-check (see pelkusb --help)"},
      {{"frob"}, 2, "pelkusb: unknown command 'frob' (see pelkusb --help)"},
      // A mistyped command after --sim is no simulation file; one with '=' is.
      {{"--sim", "lsit"}, 2, "pelkusb: unknown command 'lsit' (for a simulation file, write --sim=lsit and a command) (see pelkusb --help)"},
      {{"--sim=lsit"}, 2, "pelkusb: give a command: list, info, mem, vendor, proc, timeout, wait, monitor, each, script, replay-check (see pelkusb --help)"},
      {{"--sim", "mem"}, 2, "pelkusb: 'mem' needs a command: read, write (see pelkusb --help)"},
      {{"--sim", "info"}, 2, "pelkusb: ID is required (see pelkusb --help)"},
      {{"--sim", "info", "E:", "F:"}, 2, "pelkusb: The following argument was not expected: F: (see pelkusb --help)"},
      {{"--sim", "info", "0"}, 2, "pelkusb: bad device id '0': 0 names no device (use a drive letter like E:, scan:N for a still-image device, or a number)"},
      {{"--sim", "info", "Q"}, 2, "pelkusb: bad device id 'Q': not an id (use a drive letter like E:, scan:N for a still-image device, or a number)"},
      {{"--sim", "mem", "read", "E:", "0x1G", "4"}, 2, "pelkusb: bad ADDR '0x1G': expected a number from 0 to 0xFFFFFFFF, decimal or 0x hex"},
      {{"--sim", "mem", "read", "E:", "0", "4Q"}, 2, "pelkusb: bad LEN '4Q': expected a size up to 0xFFFFFFFF bytes, decimal or 0x hex, with an optional K or M suffix"},
      {{"--sim", "mem", "read", "E:", "0", "0"}, 2, "pelkusb: bad LEN '0': nothing to read"},
      {{"--sim", "mem", "read", "E:", "0xFFFFFFF0", "17"}, 2, "pelkusb: address range 0xFFFFFFF0 + 17 bytes runs past 0xFFFFFFFF"},
      {{"--sim", "mem", "write", "E:", "0xFFFFFFFE", "--hex", "010203"}, 2, "pelkusb: address range 0xFFFFFFFE + 3 bytes runs past 0xFFFFFFFF"},
      {{"--sim", "mem", "write", "E:", "0xFFFFFFF0", "-i", "DIR/big.bin"}, 2, "pelkusb: address range 0xFFFFFFF0 + 65537 bytes runs past 0xFFFFFFFF"},
      {{"--sim", "mem", "write", "E:", "0"}, 2, "pelkusb: give the bytes with either -i FILE or --hex BYTES"},
      {{"--sim", "mem", "write", "E:", "0", "--hex", "01", "-i", "DIR/empty.bin"}, 2, "pelkusb: --input excludes --hex (see pelkusb --help)"},
      {{"--sim", "mem", "write", "E:", "0", "--hex", "abc"}, 2, "pelkusb: bad --hex bytes 'abc': odd number of hex digits in 'abc'"},
      {{"--sim", "vendor", "get", "E:", "256", "4"}, 2, "pelkusb: bad CODE '256': a vendor command code is 0 to 0xFF"},
      {{"--sim", "vendor", "get", "E:", "1", "65537"}, 2, "pelkusb: bad LEN '65537': a block is 1 to 65536 bytes"},
      {{"--sim", "vendor", "set", "E:", "1", "--hex", ""}, 2, "pelkusb: bad --hex bytes '': no bytes given"},
      {{"--sim", "proc", "call", "E:", "echo"}, 2, "pelkusb: give the bytes with either -i FILE or --hex BYTES"},
      {{"--sim", "proc", "call", "E:", "0x10x", "--hex", "00"}, 2, "pelkusb: bad ADDR '0x10x': expected a number from 0 to 0xFFFFFFFF, decimal or 0x hex"},
      {{"--sim", "timeout", "E:", "-3"}, 2, "pelkusb: bad SECONDS '-3': expected a number from 0 to 0xFFFFFFFF, decimal or 0x hex"},
      // the user's words as given, what a terminal would not show (or would act on) escaped
      {{"--sim", "info", "E\x1b[2J"}, 2, "pelkusb: bad device id 'E\\x1B[2J': not an id (use a drive letter like E:, scan:N for a still-image device, or a number)"},
      {{"--sim", "timeout", "E:", "it's"}, 2, "pelkusb: bad SECONDS 'it\\'s': expected a number from 0 to 0xFFFFFFFF, decimal or 0x hex"},
      {{"--sim", "wait", "E:", "--timeout", "5\r"}, 2, "pelkusb: bad --timeout '5\\r': seconds, such as 5 or 0.5"},
      {{"fr\xffob"}, 2, "pelkusb: unknown command 'fr\\xFFob' (see pelkusb --help)"},
      // files
      {{"--sim", "mem", "write", "E:", "0", "-i", "DIR/missing.bin"}, 3, "pelkusb: cannot read input file DIR/missing.bin: No such file or directory"},
      {{"--sim", "mem", "write", "E:", "0", "-i", "DIR"}, 3, "pelkusb: cannot read input file DIR: Is a directory"},
      {{"--sim", "vendor", "set", "E:", "1", "-i", "DIR/empty.bin"}, 3, "pelkusb: input file DIR/empty.bin is empty"},
      {{"--sim", "vendor", "set", "E:", "1", "-i", "DIR/big.bin"}, 3, "pelkusb: input file DIR/big.bin holds 65537 bytes, more than the 65536 that fit here"},
      {{"--sim", "mem", "read", "E:", "0", "4", "-o", "DIR/no/such/dir/out.bin"}, 3, "pelkusb: cannot write output file DIR/no/such/dir/out.bin: No such file or directory"},
      {{"--sim", "script", "DIR/missing.txt"}, 3, "pelkusb: cannot read script DIR/missing.txt: No such file or directory"},
      {{"--sim=DIR/missing.json", "list"}, 3, "pelkusb: cannot read simulation file DIR/missing.json: No such file or directory"},
      // the device side
      {{"--sim", "info", "scan:1000"}, 2, "pelkusb: bad device id 'scan:1000': a still-image index is 0 to 999 (use a drive letter like E:, scan:N for a still-image device, or a number)"},
      // the device side: what was looked for, and what there is
      {{"--sim", "info", "Q:"}, 1, "pelkusb: no drive Q: (drives: E: sim:E:)"},
      {{"--sim", "info", "scan:5"}, 1, "pelkusb: no still-image device scan:5 (found: scan:0)"},
      {{"--sim", "mem", "read", "scan:1", "0", "4"}, 1, "pelkusb: no still-image device scan:1 (found: scan:0)"},
      {{"--sim", "info", "27"}, 1, "pelkusb: no device id 27 (drives are ids 1 to 26, still-image devices 256 to 1255)"},
      // the device side: which command the device refused, its sense in words
      {{"--sim", "mem", "read", "E:", "0xFFFFF0", "0x20"}, 1, "pelkusb: memory read of 16 bytes at 0x01000000 on E: failed: the device refused the memory read command: ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE"},
      // a lone byte is written by reading its word first
      {{"--sim", "mem", "write", "scan:0", "0x1000000", "--hex", "00"}, 1, "pelkusb: memory write of 1 byte at 0x01000000 on scan:0 failed: the device refused the memory read command: ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE"},
      {{"--sim", "proc", "call", "E:", "0x1234", "--hex", "00"}, 1, "pelkusb: call of 0x00001234 with 1 byte on E: failed: the device refused the procedure call command: ILLEGAL REQUEST: INVALID FIELD IN CDB"},
      {{"--sim", "proc", "lookup", "E:", "nosuch"}, 1, "pelkusb: lookup of procedure 'nosuch' on E: failed: the device knows no procedure of that name"},
      {{"--sim", "proc", "lookup", "E:", "no\tsuch"}, 1, "pelkusb: lookup of procedure 'no\\tsuch' on E: failed: the device knows no procedure of that name"},
  };
  for (const BadInput &c : cases) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string &arg : c.args) {
      args.push_back(InDir(arg, dir_));
      // The argument is added as the table has it, with DIR unreplaced, so that a failure message
      // can be matched to its entry.
      shown += " " + arg;
    }
    ToolRun run = Run(args);
    EXPECT_FALSE(run.killed) << shown;
    EXPECT_EQ(run.exitCode, c.exitCode) << shown << "\n" << run.err;
    // Further lines of standard error are not looked at; the first one has to say what is wrong by
    // itself.
    EXPECT_EQ(FirstLine(run.err), InDir(c.firstLine, dir_)) << shown;
    // A failure at the device may follow a part of a dump; the others come
    // before any output.
    if (c.exitCode != 1) {
      EXPECT_EQ(run.out, "") << shown;
    }
  }
  // Checked once after all the cases: only the two inputs made above may be left, whichever
  // commands failed and at whatever point.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"big.bin", "empty.bin"}));
}

TEST_F(ToolCommands, FailedReadLeavesNoOutputFileAndKeepsAnOldOne) {
  // The first piece, up to the end of the 16 MiB memory, reads; the next fails.
  ToolRun fresh = Run({"--sim", "mem", "read", "E:", "0xFFF000", "0x2000", "-o", Path("new.bin")});
  EXPECT_EQ(fresh.exitCode, 1);
  EXPECT_EQ(FirstLine(fresh.err), "pelkusb: memory read of 4096 bytes at 0x01000000 on E: failed: the device refused "
                                  "the memory read command: ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE");
  WriteFile("old.bin", "keep me");
  // The simulation has no drive F:, so this fails before any data arrives. The existing file must
  // not have been emptied by then, which it would be if the output were opened for writing first.
  ToolRun over = Run({"--sim", "vendor", "get", "F:", "1", "4", "-o", Path("old.bin")});
  EXPECT_EQ(over.exitCode, 1);
  EXPECT_EQ(ReadFile("old.bin"), "keep me");
  // This also covers the first run: new.bin must be absent although 4096 bytes had been read for
  // it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"old.bin"});
}

TEST_F(ToolCommands, OutputFileGetsTheUsersModeNotAPrivateOne) {
  ToolRun run = Run({"--sim", "mem", "read", "E:", "0", "16", "-o", Path("m.bin")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat info {};
  ASSERT_EQ(stat(Path("m.bin").c_str(), &info), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. No file should
  // be made between the two calls, as it would get a mode without the mask.
  mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 this expects 0644. A file left with the 0600 of a private temporary file
  // would fail under that mask.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(ReadFile("m.bin"), std::string(16, '\0'));
}

// -o replaces nothing but its target: a symbolic link is followed to the
// file it names (a missing one is made) and stays a link; an existing file
// keeps its mode; a FIFO and a device are written as they are, and stay
// what they were.
TEST_F(ToolCommands, OutputFollowsLinksKeepsModesAndWritesFifosAndDevicesDirectly) {
  const std::string bytes16(16, '\0');
  WriteFile("real.bin", "old");
  // 0640 differs from the 0644 that a new file gets under the common mask 022, so a target
  // replaced by a fresh file would be noticed there.
  ASSERT_EQ(chmod(Path("real.bin").c_str(), 0640), 0);
  // This link's target is relative and is resolved from the link's own directory, not from the
  // directory the tool runs in. The next link has an absolute target that does not exist yet. The
  // two together cover both ways of following a link.
  ASSERT_EQ(symlink("real.bin", Path("link.bin").c_str()), 0);
  ASSERT_EQ(symlink(Path("made.bin").c_str(), Path("dangling.bin").c_str()), 0);
  for (const char *name : {"link.bin", "dangling.bin"}) {
    ToolRun run = Run({"--sim", "mem", "read", "E:", "0", "16", "-o", Path(name)});
    ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
    // The summary names the path the user gave, not the file the link leads to.
    EXPECT_EQ(run.out, "read 16 bytes at 0x00000000 into " + Path(name) + "\n");
  }
  struct stat info {};
  for (const char *name : {"link.bin", "dangling.bin"}) {
    // lstat looks at the link itself; stat would follow it and report a regular file even where
    // the link is intact.
    ASSERT_EQ(lstat(Path(name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << name << " was replaced";
  }
  EXPECT_EQ(ReadFile("real.bin"), bytes16);
  EXPECT_EQ(ReadFile("made.bin"), bytes16);
  ASSERT_EQ(stat(Path("real.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the existing file's mode";

  // A FIFO, read at its other end while the tool writes. The test holds a
  // writer end of its own, so that neither the reader's open nor its reads
  // can wait for ever, whatever the tool does with the path.
  ASSERT_EQ(mkfifo(Path("out.fifo").c_str(), 0600), 0);
  // Opening a FIFO for both reading and writing does not wait for another end on Linux. This has
  // to come before the read-only open below, which would otherwise wait for a writer. O_CLOEXEC
  // keeps the descriptor out of the tool, so that closing it here really ends it.
  const int holder = open(Path("out.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const int readEnd = open(Path("out.fifo").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readEnd, 0);
  std::string fromFifo;
  // Reads until read returns 0, which happens once no writer is left, or fails. The main thread
  // does not look at fromFifo until it has joined this one. An ASSERT placed between here and the
  // join would return with the thread still running, and its destructor would then end the
  // process.
  std::thread reader([&] {
    char chunk[256];
    for (ssize_t got; (got = read(readEnd, chunk, sizeof chunk)) > 0;) fromFifo.append(chunk, got);
  });
  ToolRun fifo = Run({"--sim", "mem", "read", "E:", "0", "16", "-o", Path("out.fifo")});
  // Closed only after the tool has finished, and before the join: while this writer is open the
  // reader sees no end of file, and the join would never return.
  close(holder);
  reader.join();
  close(readEnd);
  EXPECT_EQ(fifo.exitCode, 0) << fifo.err;
  EXPECT_EQ(fromFifo, bytes16);
  ASSERT_EQ(lstat(Path("out.fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";

  // A device node of our own (as /dev/null), where the user may make one.
  if (mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    // Making a device node needs privileges, so for an ordinary user this part is skipped and the
    // test still passes.
    ToolRun device = Run({"--sim", "mem", "read", "E:", "0", "16", "-o", Path("null")});
    EXPECT_EQ(device.exitCode, 0) << device.err;
    ASSERT_EQ(lstat(Path("null").c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device node was replaced";
    // Removed, like the FIFO below, so that the final listing is the same whether or not the node
    // could be made.
    std::remove(Path("null").c_str());
  }
  std::remove(Path("out.fifo").c_str());
  EXPECT_EQ(Entries(), (std::vector<std::string>{"dangling.bin", "link.bin", "made.bin", "real.bin"}));
}

// -o - puts the raw bytes on standard output, with no summary line among
// them, and makes no file called "-".
TEST_F(ToolCommands, OutputDashIsStandardOutput) {
  ToolRun run = Run({"--sim", "vendor", "get", "E:", "1", "8", "-o", "-"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Nothing was stored under code 1, so the device gives eight zeros. Comparing the whole output
  // shows that they are raw bytes, with no dump around them and no summary.
  EXPECT_EQ(run.out, std::string(8, '\0'));
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace pelk::tooltest
