// The wire log: the line format, the lines that connecting and reading
// memory write on both roads (their blocks exactly those that reached the
// device), failures and the REQUEST SENSE line, the drive scan's identify,
// and the commands refused before sending, which are never logged.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelkUSB.h"
#include "core_access.h"
#include "fixture.h"
#include "temp_path.h"
#include "transport/pass_through.h"
#include "transport/wire_log.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Drive ids count letters from A as 1, so E is 5 and F is DRIVE_E + 1. Scanner N is 256 + N.
constexpr std::int32_t DRIVE_E = 5;
constexpr std::int32_t SCANNER_0 = 256;

// Writes a block as the log does, two capital digits per byte with the high half first, so 0xC5
// becomes "C5" and the result compares directly with a log field.
std::string Hex(const emu::Cdb &cdb) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t byte : cdb) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

TEST(WireLogFormatTest, OneLinePerEntryWithEveryField) {
  const CDB identify{{0xC5, 7, 0, 0, 0, 0, 0, 0, 0, 4, 0xFF, 2, 0, 0, 0, 0}};
  const CDB write{{0xC4, 7, 0x12, 0x34, 0x56, 0x78, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}};
  struct Case {
    WireLogEntry entry;
    const char *line;
  };
  // The two flags in each entry are success and whether there is a tag. The tag is printed by its
  // flag and not by its value: tag 0 still gives "tag=0", while the drive entries, also holding 0,
  // print none. The largest tag and length check that both are printed as unsigned numbers.
  const Case cases[] = {
      {{'E', WireRoad::PassThrough, &identify, DIRECTION_IN, 4, true, false, 0},
       "E pt C5070000000000000004FF0200000000 in 4 ok\n"},
      {{'Z', WireRoad::PassThrough, &write, DIRECTION_OUT, 65536, false, false, 0},
       "Z pt C4071234567800010000000000000000 out 65536 fail\n"},
      {{256 + 12, WireRoad::BulkOnly, &write, DIRECTION_OUT, 0, true, true, 0xFFFFFFFF},
       "USBSCAN12 bot C4071234567800010000000000000000 out 0 ok tag=4294967295\n"},
      {{256 + 999, WireRoad::BulkOnly, &identify, DIRECTION_IN, 4294967295u, false, true, 0},
       "USBSCAN999 bot C5070000000000000004FF0200000000 in 4294967295 fail tag=0\n"},
      // A slot whose drive is not yet known keeps the line's shape.
      {{' ', WireRoad::PassThrough, &identify, DIRECTION_IN, 4, true, false, 0},
       "? pt C5070000000000000004FF0200000000 in 4 ok\n"},
  };
  for (const Case &c : cases) {
    char buffer[WIRE_LOG_LINE_SIZE];
    // The text is taken by the returned length, so this does not lean on a terminating null in the
    // buffer.
    const std::size_t length = FormatWireLogLine(c.entry, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, length), c.line);
  }
  // The longest line fits the line size; a buffer too small gives nothing.
  char small[16];
  // When the line does not fit, the result is 0 and not a shortened length, so a caller can tell
  // that there is no line to write.
  EXPECT_EQ(FormatWireLogLine(cases[3].entry, small, sizeof small), 0u);
}

// Points the wire log at a file of the test's own and reads it back. The tests compare those lines
// with fixed text and, through ExpectBlocksAsSent, with what the simulated devices received.
class WireLogTest : public LibraryTest {
 protected:
  using LibraryTest::LibraryTest;

  void SetUp() override {
    LibraryTest::SetUp();
    path_ = TempPathForTest(".log");
    // The log is opened for appending, so lines left by an earlier run would otherwise be counted
    // with this test's.
    fs::remove(path_);
    SetWireLogPath(path_.string().c_str());
  }
  void TearDown() override {
    // The path is cleared before the file goes and before the base class tears down, so that a
    // command sent during teardown is not directed at the removed file.
    SetWireLogPath(nullptr);
    fs::remove(path_);
    LibraryTest::TearDown();
  }

  // A log file that does not exist reads as no lines, because the stream fails at the first
  // getline. The tests that expect nothing logged depend on this.
  Lines Logged() const {
    std::ifstream file(path_);
    Lines lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  // The block field of each line is the block the device received.
  void ExpectBlocksAsSent() {
    const Lines lines = Logged();
    const std::vector<emu::Cdb> sent = sim_.SentCommands();
    // The counts must match before the loop indexes both lists. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(lines.size(), sent.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::istringstream fields(lines[i]);
      std::string device, road, block;
      fields >> device >> road >> block;
      EXPECT_EQ(block, Hex(sent[i])) << lines[i];
    }
  }

  // The memory size decides which address is the first to be refused: with 16u << 20 bytes that is
  // 0x01000000.
  emu::BulkOnlyDevice &AddScanner(int index, std::uint32_t memorySize) {
    emu::FirmwareConfig config;
    config.memorySize = memorySize;
    return AddSupportedScanner(index, config);
  }

  fs::path path_;
};

// Connecting sends the identify (C5), which brings 4 bytes. In the read block the address and the
// length follow C3 07 as four bytes each, high byte first: 00001000 is 0x1000 and 00000010 is 16.
TEST_F(WireLogTest, ConnectAndMemoryReadOnADrive) {
  Devices().AddDrive('E');
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  std::uint8_t memory[16];
  ASSERT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x1000, 16, memory), 1);
  EXPECT_EQ(Logged(), (Lines{
                          "E pt C5070000000000000004FF0200000000 in 4 ok",
                          "E pt C3070000100000000010000000000000 in 16 ok",
                      }));
  ExpectBlocksAsSent();
}

// The second scanner's first command carries tag 2, so the tags run on across devices and do not
// start again at 1 for each. Neither connect leaves a line.
TEST_F(WireLogTest, ConnectAndMemoryReadOnAScanner) {
  AddScanner(0, 16u << 20);
  AddScanner(12, 16u << 20);
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);  // reads the descriptor: no command
  std::uint8_t memory[16];
  ASSERT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0x1000, 16, memory), 1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(256 + 12), 1);
  ASSERT_EQ(PelkUSB_MemoryWrite(256 + 12, 0x20, 4, memory), 1);
  EXPECT_EQ(Logged(), (Lines{
                          "USBSCAN0 bot C3070000100000000010000000000000 in 16 ok tag=1",
                          "USBSCAN12 bot C4070000002000000004000000000000 out 4 ok tag=2",
                      }));
  ExpectBlocksAsSent();
}

TEST_F(WireLogTest, AFailedBulkOnlyCommandIsFollowedByItsRequestSense) {
  emu::BulkOnlyDevice &scanner = AddScanner(0, 16u << 20);
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
  std::uint8_t memory[16];
  // The address is the first one past the scanner's memory, so the device itself refuses the
  // command. The REQUEST SENSE that follows asks for 0x12, that is 18 bytes, and takes a tag of
  // its own.
  EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 16u << 20, 16, memory), 0);
  EXPECT_EQ(Logged(), (Lines{
                          "USBSCAN0 bot C3070100000000000010000000000000 in 16 fail tag=1",
                          "USBSCAN0 bot 03000000120000000000000000000000 in 18 ok tag=2",
                      }));
  ExpectBlocksAsSent();

  // A REQUEST SENSE that brings 17 bytes fails on its own line; a CSW with
  // the wrong tag ends the command with no REQUEST SENSE.
  emu::Fault shortSense = emu::Fault::Next(emu::FaultKind::ShortData);
  // Matching on the opcode lets the memory read pass the fault by. It still fails because of its
  // address, and the fault then meets the REQUEST SENSE it causes.
  shortSense.match.opcode = 0x03;
  shortSense.bytes = 17;
  scanner.Fw().InjectFault(shortSense);
  EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 16u << 20, 16, memory), 0);
  scanner.Fw().InjectFault(emu::Fault::Next(emu::FaultKind::CswWrongTag));
  // Address 0 is valid, so the wrong tag is the only reason for this failure. The lines add up to
  // five: two from the first read, two from the second and one from this.
  EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0, 16, memory), 0);
  const Lines lines = Logged();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "USBSCAN0 bot C3070100000000000010000000000000 in 16 fail tag=3");
  EXPECT_EQ(lines[3], "USBSCAN0 bot 03000000120000000000000000000000 in 18 fail tag=4");
  EXPECT_EQ(lines[4], "USBSCAN0 bot C3070000000000000010000000000000 in 16 fail tag=5");
}

// Both kinds of failure leave one line each on this road, with no REQUEST SENSE line after them.
TEST_F(WireLogTest, AFailedPassThroughCommandIsLoggedAsFailed) {
  Devices().AddDrive('E');
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  std::uint8_t memory[4];
  EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x10000, 4, memory), 0);  // CHECK CONDITION
  Devices().FailPassThrough();
  EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0, 4, memory), 0);  // the request itself fails
  EXPECT_EQ(Logged(), (Lines{
                          "E pt C5070000000000000004FF0200000000 in 4 ok",
                          "E pt C3070001000000000004000000000000 in 4 fail",
                          "E pt C3070000000000000004000000000000 in 4 fail",
                      }));
}

TEST_F(WireLogTest, CommandsRefusedBeforeSendingAreNotLogged) {
  Devices().AddDrive('E');
  AddScanner(0, 16u << 20);
  std::uint8_t memory[4];
  // No device handle in the slots yet.
  EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0, 4, memory), 0);
  EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0, 4, memory), 0);
  EXPECT_EQ(Logged(), Lines{});

  // Over the length limit, on either road.
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
  // The buffer really holds one byte more than the limit, so the length is the only thing wrong
  // with the packet. It goes straight to the slots, whose index for a drive is its id less one.
  std::vector<std::uint8_t> big(DEFAULT_SIZE_BLUK_READ + 1);
  CMD_PACKET tPacket{OP_MEMORY_READ, DIRECTION_IN, big.data(), DEFAULT_SIZE_BLUK_READ + 1, 0, {}, 0};
  EXPECT_EQ(Slots()[DRIVE_E - 1].xTransmitToDevice(&tPacket), 0);
  EXPECT_EQ(Slots()[SCANNER_SLOT].xTransmitToDevice(&tPacket), 0);
  EXPECT_EQ(Logged(), (Lines{"E pt C5070000000000000004FF0200000000 in 4 ok"}));
  ExpectBlocksAsSent();
}

// Drive G answers with another signature: it is asked, and so logged, but not counted. Hence two
// lines and one device found.
TEST_F(WireLogTest, TheDriveScanLogsItsIdentify) {
  Devices().AddDrive('E');
  Devices().AddDrive('F', emu::DriveKind::Fixed);  // not removable: never asked
  emu::FirmwareConfig other;
  other.signature = {{'A', 'C', 'M', 'E'}};
  Devices().AddDrive('G', emu::DriveKind::Removable, other);
  std::int32_t found = 0;
  // The lambda captures nothing so that it can turn into a plain callback, and the count travels
  // through the context pointer.
  PelkUSB_EnumAvailableDevice(&found, [](void *context, std::int32_t) -> std::int32_t {
    ++*static_cast<std::int32_t *>(context);
    return 1;
  });
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Logged(), (Lines{
                          "E pt C5070000000000000004FF0200000000 in 4 ok",
                          "G pt C5070000000000000004FF0200000000 in 4 ok",
                      }));
}

TEST_F(WireLogTest, NoPathNoLog) {
  SetWireLogPath(nullptr);
  Devices().AddDrive('E');
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  EXPECT_EQ(Logged(), Lines{});

  // A path that cannot be opened is traced once; commands go on.
  const fs::path missing = path_ / "no-such-dir" / "wire.log";
  SetWireLogPath(missing.string().c_str());
  EXPECT_EQ(PelkUSB_ConnectIsAvailable(DRIVE_E), 1);
  EXPECT_NE(TraceText().find("PELKUSB_WIRELOG: cannot open " + missing.string() + " for appending: "),
            std::string::npos);
}

// The same fixture on the real clock, for a test that runs two real threads.
class WireLogContentionTest : public WireLogTest {
 protected:
  WireLogContentionTest() : WireLogTest(sim::ClockMode::Real) {}
};

TEST_F(WireLogContentionTest, LinesOfTwoThreadsStayWhole) {
  Devices().AddDrive('E');
  Devices().AddDrive('F');
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E + 1), 1);
  constexpr int kReads = 200;
  // Both threads add to this count. It is checked only after both have been joined.
  std::atomic<int> failures{0};
  auto reader = [&failures](std::int32_t id) {
    std::uint8_t memory[64];
    // Each read takes the next 64 bytes, the last at 199 * 64 = 12736. The pattern below leaves
    // the address open but fixes the length, 0x40.
    for (int i = 0; i < kReads; ++i)
      if (PelkUSB_MemoryRead(id, static_cast<std::uint32_t>(i) * 64, 64, memory) != 1) ++failures;
  };
  std::thread first(reader, DRIVE_E);
  std::thread second(reader, DRIVE_E + 1);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);

  const std::regex shape("[EF] pt C307[0-9A-F]{8}00000040000000000000 in 64 ok");
  const Lines lines = Logged();
  ASSERT_EQ(lines.size(), 2u + 2 * kReads);
  int perDrive[2] = {0, 0};
  // The first two lines are the identifies of the two connects, finished before a thread started.
  // The 400 after them may mix in any order, but each must be whole and each drive must have its
  // 200.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
    ++perDrive[lines[i][0] - 'E'];
  }
  EXPECT_EQ(perDrive[0], kReads);
  EXPECT_EQ(perDrive[1], kReads);
}

}  // namespace
}  // namespace pelk::test
