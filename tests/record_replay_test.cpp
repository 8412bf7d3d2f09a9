// Recording a session and replaying it: a session of every kind of exchange
// on both roads replays with the same results, trace and wire log; a
// changed call sequence fails at the first command that differs, with the
// command in the wire log's notation; faulty recordings are refused with the
// line that holds the fault; records of several threads stay whole.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "PelkUSB.h"
#include "connect/supported_scanners.h"
#include "environment.h"
#include "fixture.h"
#include "platform/record/recorder.h"
#include "platform/sim/replay.h"
#include "temp_path.h"
#include "transport/wire_log.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using platform::record::RecordFile;
using platform::record::RecordingDevices;
using platform::record::RecordSettings;

// 5 reaches drive E, and 256 the scanner that the traces call USBSCAN0. The session test runs the
// same calls on both to cover the two roads, "pt" for the drive and "bot" for the scanner.
constexpr std::int32_t DRIVE_E = 5;
constexpr std::int32_t SCANNER_0 = 256;

// The cast is unchecked, so context must point at a live vector of std::int32_t; Session passes
// its own local one.
std::int32_t CountDevices(void *context, std::int32_t hDevice) {
  static_cast<std::vector<std::int32_t> *>(context)->push_back(hDevice);
  return 1;
}

// Every kind of exchange on one device: connect, identify, vendor data,
// memory (unaligned, and outside device memory: a CHECK CONDITION with
// sense), a procedure lookup and call on a device that reports itself busy.
std::vector<std::int64_t> Session(std::int32_t device) {
  // Return values, device ids and received bytes go into one flat list in call order, so a single
  // comparison of two lists covers everything the caller of the library can observe.
  std::vector<std::int64_t> results;
  std::vector<std::int32_t> found;
  results.push_back(PelkUSB_EnumAvailableDevice(&found, CountDevices));
  for (std::int32_t id : found) results.push_back(id);
  results.push_back(PelkUSB_ConnectToDevice(device));
  results.push_back(PelkUSB_ConnectIsAvailable(device));
  std::array<std::uint8_t, 16> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xA0 + i);
  results.push_back(PelkUSB_VenderCmd_SetData(device, 0x44, block.data(), block.size()));
  std::array<std::uint8_t, 16> back{};
  results.push_back(PelkUSB_VenderCmd_GetData(device, 0x44, back.data(), back.size()));
  results.insert(results.end(), back.begin(), back.end());
  const std::array<std::uint8_t, 7> bytes{{1, 2, 3, 4, 5, 6, 7}};
  // The write covers 0x1003 to 0x1009 and the read 0x1002 to 0x100A, so the read returns one
  // neighbouring byte on each side. A write that spilled over or was shifted by a byte would
  // change the results.
  results.push_back(PelkUSB_MemoryWrite(device, 0x1003, bytes.size(), bytes.data()));
  std::array<std::uint8_t, 9> read{};
  results.push_back(PelkUSB_MemoryRead(device, 0x1002, read.size(), read.data()));
  results.insert(results.end(), read.begin(), read.end());
  std::array<std::uint8_t, 4> outside{};
  results.push_back(PelkUSB_MemoryRead(device, 0x00F00000, outside.size(), outside.data()));
  // The call below uses the address that the lookup returned. In a replay that address comes out
  // of the recorded reply, and it is part of the call's command block, so a wrongly replayed reply
  // would also make the call differ from its record.
  const std::uint32_t address = PelkUSB_GetProcAddress(device, "checksum");
  results.push_back(address);
  std::array<std::uint8_t, 8> args{{1, 2, 3, 4, 5, 6, 7, 8}};
  results.push_back(PelkUSB_Call(device, address, args.data(), args.size()));
  results.insert(results.end(), args.begin(), args.end());
  return results;
}

emu::FirmwareConfig BusyFirmware() {
  // The 2 that ends the procedure is the number of finish queries answered with "not yet" before
  // the call is done. It makes the library poll, so the repeated queries become part of what has
  // to replay in order.
  emu::FirmwareConfig config;
  config.busyPolls = 3;
  config.procedures.push_back({"checksum", 0x8000, emu::ChecksumProcedure(), 2});
  return config;
}

// The line ends are dropped. A last line without a line end still counts, and a text that ends in
// a line end gives no extra empty line, so "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A recording made on a fresh simulated platform with drive E and scanner 0.
class RecordReplayTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    recording_ = TempPathForTest(".jsonl");
    wireLog_ = TempPathForTest(".wire");
    // Nothing left by an earlier run may remain: a recording must hold one session, and the loader
    // refuses a file in which a second format line appears.
    fs::remove(recording_);
    fs::remove(wireLog_);
  }
  void TearDown() override {
    // The wire log setting is global to the library, so it is ended before its file is removed and
    // cannot carry over into the next test.
    SetWireLogPath(nullptr);
    LibraryTest::TearDown();
    fs::remove(recording_);
    fs::remove(wireLog_);
  }

  void AddDevices() {
    Devices().AddDrive('E', emu::DriveKind::Removable, BusyFirmware());
    AddSupportedScanner(0, BusyFirmware());
  }

  // Runs body with the recording layer over this test's devices.
  template <typename Body>
  void Record(Body body, bool digests = false, std::uint64_t limit = 64ull << 20) {
    RecordSettings settings;
    settings.path = recording_.string();
    settings.digestsOnly = digests;
    settings.limitBytes = limit;
    RecordingDevices recorder(Devices(), std::make_unique<RecordFile>(settings));
    // The library is reset on both sides of body. The first reset makes it start without
    // connections; the second runs while the recorder is still installed, so the closing of
    // devices that body left open is recorded too. Only then does sim_.Install() put the plain
    // platform back, which must happen before recorder, a local object known to the library by its
    // address, is destroyed.
    platform::Install(&recorder, &System());
    ResetLibraryState();
    body();
    ResetLibraryState();
    sim_.Install();
  }

  // Runs body against a replay of the recording, on a simulated system of
  // its own; returns its trace.
  template <typename Body>
  std::string Replay(Body body) {
    // The separate system keeps the replay's trace apart from the recording's, so the two texts
    // can be compared. It is declared before the replay that refers to it and therefore outlives
    // it.
    sim::SimSystem system;
    std::string error;
    std::unique_ptr<sim::ReplayDevices> replay = sim::ReplayDevices::Load(recording_.string().c_str(), system, error);
    // The fatal ASSERT macros need a function that returns void, so a failed load is reported with
    // EXPECT and left through an empty trace. A caller that relies on body having run must notice
    // that for itself.
    EXPECT_NE(replay, nullptr) << error;
    if (replay == nullptr) return "";
    platform::Install(replay.get(), &system);
    ResetLibraryState();
    body(*replay);
    // As in Record, the reset comes while the replay is still installed, so the closes are
    // answered from the recording. The trace is read after it and so includes them, like the
    // recorded trace it is compared with.
    ResetLibraryState();
    sim_.Install();
    return system.TraceText();
  }

  fs::path recording_;
  fs::path wireLog_;
};

TEST_F(RecordReplayTest, ASessionOnEitherRoadReplaysWithItsResultsTraceAndWireLog) {
  for (std::int32_t device : {DRIVE_E, SCANNER_0}) {
    SCOPED_TRACE(device);
    fs::remove(recording_);
    // The devices are built anew in each round: memory written, busy polls used up and traces
    // collected for the drive would otherwise show in the scanner's round.
    Devices().RemoveDrive('E');
    Devices().RemoveScanner(0);
    AddDevices();
    System().ClearTraces();
    std::vector<std::int64_t> recorded;
    SetWireLogPath(wireLog_.string().c_str());
    Record([&] { recorded = Session(device); });
    SetWireLogPath(nullptr);
    const std::string recordedTrace = TraceText();
    const std::string recordedWire = ReadText(wireLog_);
    // The replay logs to the same path, so the recorded log is read and removed first; the later
    // comparison then sees the replay's lines alone.
    fs::remove(wireLog_);
    // The session failed where it should: the read outside memory.
    ASSERT_NE(std::find(recorded.begin(), recorded.end(), 0), recorded.end());

    std::vector<std::int64_t> replayed;
    SetWireLogPath(wireLog_.string().c_str());
    // Starting from 1 makes the check for 0 below fail if the recording could not be loaded and
    // the lambda never ran. The count has to be taken inside the lambda because the replay is gone
    // once Replay returns.
    std::size_t left = 1;
    const std::string replayedTrace = Replay([&](sim::ReplayDevices &replay) {
      replayed = Session(device);
      left = replay.CommandsLeft();
    });
    SetWireLogPath(nullptr);
    EXPECT_EQ(replayed, recorded);
    EXPECT_EQ(replayedTrace, recordedTrace);
    EXPECT_EQ(ReadText(wireLog_), recordedWire);
    EXPECT_EQ(left, 0u);
    fs::remove(wireLog_);
  }
}

TEST_F(RecordReplayTest, DeviceFaultsAndTheResetRecoveryReplayAsTheyHappened) {
  using emu::FaultKind;
  for (const FaultKind kind : {FaultKind::CswWrongTag, FaultKind::StallIn, FaultKind::ShortData}) {
    SCOPED_TRACE(static_cast<int>(kind));
    fs::remove(recording_);
    Devices().RemoveScanner(0);
    emu::BulkOnlyDevice &scanner = AddSupportedScanner(0);
    // The fault strikes once: the first of the two reads meets it and fails, the second must
    // succeed. The expected results 1, 0, 1 are the connect, the failed read and the read after
    // recovery, so they also prove that the library got the device working again.
    emu::Fault fault = emu::Fault::Next(kind);
    fault.match.opcode = 0xC3;  // the first memory read
    fault.bytes = 2;
    scanner.Fw().InjectFault(fault);
    System().ClearTraces();
    auto reads = [] {
      std::vector<std::int64_t> results;
      results.push_back(PelkUSB_ConnectToDevice(SCANNER_0));
      for (int i = 0; i < 2; ++i) {
        std::array<std::uint8_t, 8> bytes{};
        results.push_back(PelkUSB_MemoryRead(SCANNER_0, 0x100, bytes.size(), bytes.data()));
      }
      return results;
    };
    std::vector<std::int64_t> recorded;
    Record([&] { recorded = reads(); });
    const std::string recordedTrace = TraceText();
    EXPECT_EQ(recorded, (std::vector<std::int64_t>{1, 0, 1}));
    std::vector<std::int64_t> replayed;
    const std::string replayedTrace = Replay([&](sim::ReplayDevices &) { replayed = reads(); });
    EXPECT_EQ(replayed, recorded);
    EXPECT_EQ(replayedTrace, recordedTrace);
    // The replay writes a "[Replay]" line when a command does not fit the recording, so its
    // absence shows that the recovery steps matched as well.
    EXPECT_EQ(replayedTrace.find("[Replay]"), std::string::npos);
    // A command that failed part-way is followed by the reset recovery, a
    // halted data phase by the clearing of its halt, each a step of that
    // command in the recording.
    const std::string text = ReadText(recording_);
    // Comparing two truths checks both directions: the step must be there for its own fault and
    // absent for the others. ShortData must therefore leave neither a reset nor a cleared halt.
    // The search relies on records being written without spaces and with their fields in this
    // order.
    EXPECT_EQ(text.find("{\"op\":\"reset\",\"result\":1}") != std::string::npos, kind == FaultKind::CswWrongTag);
    EXPECT_EQ(text.find("{\"op\":\"halt\",\"pipe\":\"in\",\"result\":1}") != std::string::npos,
              kind == FaultKind::StallIn);
  }
}

TEST_F(RecordReplayTest, RecordsNameTheCommandItsDataAndItsOutcome) {
  Devices().AddDrive('E');
  AddSupportedScanner(0);
  Record([] {
    PelkUSB_ConnectToDevice(DRIVE_E);
    PelkUSB_ConnectToDevice(SCANNER_0);
    // Connecting the scanner sends no command, unlike connecting the drive, so this call supplies
    // the scanner's identify. Three commands result: the drive's identify, the scanner's identify
    // and the failed read.
    PelkUSB_ConnectIsAvailable(SCANNER_0);
    std::uint8_t bytes[4] = {0};
    PelkUSB_MemoryRead(SCANNER_0, 0x00F00000, 4, bytes);
  });
  const std::vector<std::string> lines = Lines(ReadText(recording_));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"({"pelkusb_record":1,"data":"full"})");
  std::vector<nlohmann::json> commands;
  for (const std::string &line : lines) {
    const nlohmann::json record = nlohmann::json::parse(line);
    // The format line has no "call" field; value() then gives the empty default instead of
    // throwing, and the line is passed over like the records of opens and closes.
    if (record.value("call", "") == "command") commands.push_back(record);
  }
  ASSERT_EQ(commands.size(), 3u);
  // The identify of drive E: its reply "PELK".
  EXPECT_EQ(commands[0]["road"], "pt");
  EXPECT_EQ(commands[0]["device"], "E");
  // Bytes 6 to 9 of the block hold the length with the high byte first, here 00000004, and bytes
  // 10 and 11 the group FF and the operation 02.
  EXPECT_EQ(commands[0]["cdb"], "C5070000000000000004FF0200000000");
  EXPECT_EQ(commands[0]["in"], "50454C4B");
  EXPECT_EQ(commands[0]["status"], 0);
  // The scanner's identify and then a failed read with its REQUEST SENSE.
  EXPECT_EQ(commands[1]["road"], "bot");
  EXPECT_EQ(commands[1]["device"], "USBSCAN0");
  EXPECT_EQ(commands[1]["in"], "50454C4B");
  EXPECT_EQ(commands[1]["csw"]["status"], 0);
  EXPECT_EQ(commands[2]["csw"]["status"], 1);
  // 36 hex digits are 18 bytes of sense data. The REQUEST SENSE that fetched them is not a command
  // record of its own but part of the failed read's steps, which keeps the count above at three.
  EXPECT_EQ(commands[2]["sense"].get<std::string>().size(), 36u);
  // begin, wrapper, halted data, halt cleared, status, then the REQUEST
  // SENSE's wrapper, data and status, end
  EXPECT_EQ(commands[2]["steps"].size(), 9u);
  EXPECT_EQ(commands[2]["steps"][3]["op"], "halt");
}

// The recorded calls below, up to the still-image device's connect.
void DriveReadThenScannerConnect(std::uint8_t *bytes) {
  PelkUSB_ConnectToDevice(DRIVE_E);
  PelkUSB_MemoryRead(DRIVE_E, 0x1000, 4, bytes);
  // This adds no command record, so a scanner write that follows is command 1 of USBSCAN0,
  // although drive E has already had two commands. Commands are counted for each device
  // separately.
  PelkUSB_ConnectToDevice(SCANNER_0);
}

TEST_F(RecordReplayTest, AChangedSequenceFailsAtTheFirstCommandThatDiffers) {
  Devices().AddDrive('E');
  AddSupportedScanner(0);
  std::uint8_t bytes[8] = {0};
  Record([&] {
    DriveReadThenScannerConnect(bytes);
    PelkUSB_MemoryWrite(SCANNER_0, 0x1000, 4, bytes);
  });
  struct Case {
    const char *name;
    void (*calls)(std::uint8_t *);
    const char *trace;
  };
  // Each case follows the recording up to its last call and departs from it there. A changed
  // length shows in the command block and in the byte count after the direction; changed data
  // leaves the block equal, so the message names the first differing byte, counted from 0: setting
  // b[2] gives "byte 2".
  const Case cases[] = {
      {"another length",
       [](std::uint8_t *b) {
         PelkUSB_ConnectToDevice(DRIVE_E);
         EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x1000, 8, b), 0);
       },
       "[Replay] E: command 2 differs: expected E pt C3070000100000000004000000000000 in 4, "
       "got E pt C3070000100000000008000000000000 in 8\n"},
      {"other data sent",
       [](std::uint8_t *b) {
         DriveReadThenScannerConnect(b);
         b[2] = 0x55;
         EXPECT_EQ(PelkUSB_MemoryWrite(SCANNER_0, 0x1000, 4, b), 0);
       },
       "[Replay] USBSCAN0: command 1 differs in the data sent at byte 2 (expected 00, got 55)\n"},
      {"a command past the recording",
       [](std::uint8_t *b) {
         PelkUSB_ConnectToDevice(DRIVE_E);
         PelkUSB_MemoryRead(DRIVE_E, 0x1000, 4, b);
         EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x1000, 4, b), 0);
       },
       "[Replay] E: command 3 is not in the recording: got E pt C3070000100000000004000000000000 in 4\n"},
      {"another length on the bulk-only road",
       [](std::uint8_t *b) {
         DriveReadThenScannerConnect(b);
         EXPECT_EQ(PelkUSB_MemoryWrite(SCANNER_0, 0x1000, 8, b), 0);
       },
       "[Replay] USBSCAN0: command 1 differs: expected USBSCAN0 bot C4070000100000000004000000000000 out 4, "
       "got USBSCAN0 bot C4070000100000000008000000000000 out 8\n"},
      {"a bulk-only command past the recording",
       [](std::uint8_t *b) {
         DriveReadThenScannerConnect(b);
         PelkUSB_MemoryWrite(SCANNER_0, 0x1000, 4, b);
         EXPECT_EQ(PelkUSB_MemoryWrite(SCANNER_0, 0x1000, 4, b), 0);
       },
       "[Replay] USBSCAN0: command 2 is not in the recording: got USBSCAN0 bot C4070000100000000004000000000000 "
       "out 4\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t buffer[8] = {0};
    const std::string trace = Replay([&](sim::ReplayDevices &) { c.calls(buffer); });
    const std::size_t at = trace.find("[Replay]");
    ASSERT_NE(at, std::string::npos) << trace;
    // The comparison takes the first "[Replay]" line, its line end included, and leaves out
    // whatever the library traces about the failed call before or after it.
    EXPECT_EQ(trace.substr(at, trace.find('\n', at) + 1 - at), c.trace);
  }
}

TEST_F(RecordReplayTest, ADeviceThatDifferedFailsEveryLaterCommand) {
  Devices().AddDrive('E');
  Record([] {
    PelkUSB_ConnectToDevice(DRIVE_E);
    PelkUSB_ConnectIsAvailable(DRIVE_E);
    PelkUSB_ConnectIsAvailable(DRIVE_E);
  });
  // The recording holds three commands: the connect's identify and two availability checks. The
  // read arrives where command 2 was expected and differs. The check after it is refused although
  // it equals the recorded command 2, and the message keeps naming command 2 as the place of the
  // stop.
  const std::string trace = Replay([](sim::ReplayDevices &) {
    std::uint8_t bytes[4];
    EXPECT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
    EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0, 4, bytes), 0);
    // The next command recorded would match, but the replay stays stopped.
    EXPECT_EQ(PelkUSB_ConnectIsAvailable(DRIVE_E), 0);
  });
  EXPECT_NE(trace.find("[Replay] E: stopped at command 2\n"), std::string::npos) << trace;
}

TEST_F(RecordReplayTest, DigestsKeepNoDataAndReplayTheCommandFlow) {
  Devices().AddDrive('E');
  // Recordings write data as upper-case hex, so these bytes would appear as DEADBEEF if the data
  // received were kept. The secret covers the data sent in the same way.
  Devices().Drive('E')->Fw().WriteMemory(0x2000, {0xDE, 0xAD, 0xBE, 0xEF});
  std::uint8_t secret[4] = {0x51, 0x52, 0x53, 0x54};
  Record(
      [&] {
        PelkUSB_ConnectToDevice(DRIVE_E);
        std::uint8_t bytes[4];
        PelkUSB_MemoryRead(DRIVE_E, 0x2000, 4, bytes);
        PelkUSB_MemoryWrite(DRIVE_E, 0x3000, 4, secret);
      },
      /*digests=*/true);
  const std::string text = ReadText(recording_);
  EXPECT_EQ(text.find("DEADBEEF"), std::string::npos);
  EXPECT_EQ(text.find("51525354"), std::string::npos);
  EXPECT_NE(text.find("\"sha256\""), std::string::npos) << text;

  Replay([&](sim::ReplayDevices &) {
    EXPECT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
    // The recording has no bytes to give back, so a read succeeds with zeros. The buffer starts
    // with ones to show that the zeros were really delivered.
    std::uint8_t bytes[4] = {1, 1, 1, 1};
    EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x2000, 4, bytes), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(PelkUSB_MemoryWrite(DRIVE_E, 0x3000, 4, secret), 1);
  });
  const std::string trace = Replay([&](sim::ReplayDevices &) {
    PelkUSB_ConnectToDevice(DRIVE_E);
    std::uint8_t bytes[4];
    PelkUSB_MemoryRead(DRIVE_E, 0x2000, 4, bytes);
    // One changed byte, 55 for 54, is enough to miss the recorded SHA-256. A digest cannot tell
    // where the data differ, so this message names no byte, unlike that of a full recording.
    std::uint8_t other[4] = {0x51, 0x52, 0x53, 0x55};
    EXPECT_EQ(PelkUSB_MemoryWrite(DRIVE_E, 0x3000, 4, other), 0);
  });
  EXPECT_NE(trace.find("[Replay] E: command 3 differs in the data sent (not the recorded SHA-256): E pt"), std::string::npos)
      << trace;
}

TEST_F(RecordReplayTest, TheSizeLimitEndsTheRecordingWithARecordThatSaysSo) {
  Devices().AddDrive('E');
  Record(
      [] {
        PelkUSB_ConnectToDevice(DRIVE_E);
        // 0x8000 bytes are 32768, or 65536 hex digits, far above the limit of 4096. The read's
        // record cannot fit, so it is left out whole and the limit line takes its place; the
        // replay then knows the connect but not the read.
        std::vector<std::uint8_t> bytes(0x8000);
        PelkUSB_MemoryRead(DRIVE_E, 0, static_cast<std::uint32_t>(bytes.size()), bytes.data());
      },
      false, 4096);
  const std::string text = ReadText(recording_);
  EXPECT_LE(text.size(), 4096u);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"call":"limit","bytes":4096})");
  const std::string trace = Replay([](sim::ReplayDevices &) {
    PelkUSB_ConnectToDevice(DRIVE_E);
    std::vector<std::uint8_t> bytes(0x8000);
    EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0, static_cast<std::uint32_t>(bytes.size()), bytes.data()), 0);
  });
  EXPECT_NE(trace.find("is not in the recording (it stopped at its size limit)"), std::string::npos) << trace;
}

// The limit counts every byte of the file: at any limit the recording holds
// the format line, as many whole records as leave room for the limit line,
// and that line; the replay reads it.
TEST_F(RecordReplayTest, TheSizeLimitHoldsEveryLineOfTheFile) {
  Devices().AddDrive('E');
  auto session = [] {
    PelkUSB_ConnectToDevice(DRIVE_E);
    std::array<std::uint8_t, 16> bytes{};
    PelkUSB_MemoryRead(DRIVE_E, 0, static_cast<std::uint32_t>(bytes.size()), bytes.data());
  };
  fs::remove(recording_);
  // This run under the default limit gives the full size. The same calls on the same device give
  // records of the same length again, so a later file smaller than this must have lost records and
  // has to end in the limit line.
  Record(session);
  const std::uintmax_t whole = fs::file_size(recording_);
  // Steps narrower than the limit line, so that every limit at which a
  // record fits and the limit line would not is met.
  for (std::uint64_t limit = 63; limit <= whole + 40; limit += 7) {
    SCOPED_TRACE(limit);
    fs::remove(recording_);
    Record(session, false, limit);
    const std::string text = ReadText(recording_);
    ASSERT_LE(text.size(), limit);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines.front(), R"({"pelkusb_record":1,"data":"full"})");
    if (text.size() < whole) {
      EXPECT_EQ(lines.back(), R"({"call":"limit","bytes":)" + std::to_string(limit) + "}");
    }
    sim::SimSystem system;
    std::string error;
    EXPECT_NE(sim::ReplayDevices::Load(recording_.string().c_str(), system, error), nullptr) << error;
  }
}

// PELKUSB_RECORD_LIMIT: a size the format line and the limit line fit in, or
// a clear refusal; a value past 64 bits is refused like any other malformed
// one.
TEST(RecordSettingsTest, TheLimitSettingIsASizeThatHoldsTheRecordingsFrame) {
  struct Case {
    const char *limit;
    const char *data;
    std::uint64_t bytes;  // 0: refused with error
    const char *error;
  };
  // The least size depends on the data setting, because "digest" makes the format line two bytes
  // longer than "full": 37 + 28 = 65. K stands for 1024. 17179869184G is 2^34 times 2^30, exactly
  // 2^64, which would wrap to 0 if the multiplication went unchecked; 18446744073709551615 is 2^64
  // - 1 and just fits.
  const Case cases[] = {
      {"63", "full", 63, ""},
      {"62", "full", 0, "PELKUSB_RECORD_LIMIT: 62 is less than the 63 bytes of the format line and the limit line"},
      {"1", "full", 0, "PELKUSB_RECORD_LIMIT: 1 is less than the 63 bytes of the format line and the limit line"},
      {"64", "digest", 0,
       "PELKUSB_RECORD_LIMIT: 64 is less than the 65 bytes of the format line and the limit line"},
      {"2K", "full", 2048, ""},
      {"18446744073709551615", "full", 18446744073709551615ull, ""},
      {"18446744073709551616", "full", 0, "PELKUSB_RECORD_LIMIT: not a size: 18446744073709551616"},
      {"17179869184G", "full", 0, "PELKUSB_RECORD_LIMIT: not a size: 17179869184G"},
      {"-5", "full", 0, "PELKUSB_RECORD_LIMIT: not a size: -5"},
      {"0", "full", 0, "PELKUSB_RECORD_LIMIT: not a size: 0"},
      {"10KB", "full", 0, "PELKUSB_RECORD_LIMIT: not a size: 10KB"},
  };
  SetEnvironment("PELKUSB_RECORD", "unused.jsonl");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    SetEnvironment("PELKUSB_RECORD_LIMIT", c.limit);
    SetEnvironment("PELKUSB_RECORD_DATA", c.data);
    // Fresh settings for each case keep a limit accepted earlier from passing for the result of
    // this one.
    platform::record::RecordSettings settings;
    std::string error;
    EXPECT_EQ(platform::record::ReadRecordSettings(settings, error), c.bytes != 0);
    EXPECT_EQ(error, c.error);
    if (c.bytes != 0) {
      EXPECT_EQ(settings.limitBytes, c.bytes);
    }
  }
  // The environment belongs to the whole process, so the variables are taken back for the tests
  // that follow. The loop uses EXPECT, not ASSERT, so a failed case does not skip this.
  UnsetEnvironment("PELKUSB_RECORD");
  UnsetEnvironment("PELKUSB_RECORD_LIMIT");
  UnsetEnvironment("PELKUSB_RECORD_DATA");
}

// A recording whose last line was cut (the disk filled, the program was
// killed mid-write; here the close of the drive at the end): the whole
// records before it replay, the load says the recording was cut, and a
// command past them says so too.
TEST_F(RecordReplayTest, ARecordingCutInItsLastLineReplaysTheRecordsBeforeIt) {
  Devices().AddDrive('E');
  auto session = [](std::size_t reads) {
    PelkUSB_ConnectToDevice(DRIVE_E);
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < reads; ++i)
      EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0, static_cast<std::uint32_t>(bytes.size()), bytes.data()), 1);
  };
  Record([&] { session(2); });
  std::string text = ReadText(recording_);
  ASSERT_EQ(text.back(), '\n');
  // The search starts before the final line end and so finds the one that closes the line before.
  // In "a\nbb\n", of 5 bytes, it starts at index 3, finds index 1, and the last line begins at 2.
  const std::size_t lastLine = text.rfind('\n', text.size() - 2) + 1;
  const std::size_t lines = Lines(text).size();
  // Half of the last line stays, without its line end. The lines were counted before the cut, so
  // the count is also the number of the damaged line. Taking away that line and the format line
  // leaves lines - 2 whole records, the number the message must give.
  text.resize(lastLine + (text.size() - lastLine) / 2);
  std::ofstream(recording_, std::ios::binary | std::ios::trunc) << text;

  const std::string trace = Replay([&](sim::ReplayDevices &) {
    session(2);
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0, static_cast<std::uint32_t>(bytes.size()), bytes.data()), 0);
  });
  EXPECT_NE(trace.find("replay:" + recording_.string() + ": line " + std::to_string(lines) +
                       " is cut short: the recording was cut there, and the " + std::to_string(lines - 2) +
                       " records before it are replayed\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("is not in the recording (it was cut short at line " + std::to_string(lines) + ")"),
            std::string::npos)
      << trace;
}

TEST_F(RecordReplayTest, AFaultyRecordingIsRefusedNamingItsLine) {
  const std::string header = R"({"pelkusb_record":1,"data":"full"})";
  // In this raw string the backslashes are JSON escapes; the path read from it is \\.\E: with two
  // backslashes in front and one before the letter.
  const std::string open = R"({"call":"open","path":"\\\\.\\E:","handle":1})";
  struct Case {
    std::string text;
    const char *error;
  };
  // Line numbers start at 1 with the format line. A format line that is itself cut leaves nothing
  // to replay and is refused, unlike a cut in a later last line, which costs just that record.
  const Case cases[] = {
      {"", "line 1: empty (not a recording)"},
      {"{\"call\":\"open\"}\n", "line 1: not a PelkUSB recording (no \"pelkusb_record\" format line)"},
      {"{\"pelkusb_record\":2,\"data\":\"full\"}\n", "line 1: format version 2 is not read here (version 1 is)"},
      {header + "\n" + open + "\n{\"call\":\n", "line 3: not valid JSON"},
      {header.substr(0, 20), "line 1: cut short (no line end)"},
      {header + "\n" + open + "\n" + header + "\n" + open + "\n",
       "line 3: a second recorded session starts here; a replay reads one session (record each into a file of "
       "its own)"},
      {header + "\n{\"call\":\"teleport\"}\n", "line 2: unknown call \"teleport\""},
      {header + "\n" + R"({"call":"command","road":"pt","device":"E","cdb":"C5","dir":"in"})" + "\n",
       "line 2: \"cdb\" is not 16 bytes"},
      {header + "\n" + R"({"call":"command","road":"bot","device":"USBSCAN0","steps":[{"op":"write"}]})" + "\n",
       "line 2: missing field \"length\""},
      {header + "\n" + R"({"call":"descriptor","handle":9,"result":1,"descriptor":"0000000000000000"})" + "\n",
       "line 2: \"handle\" was never opened"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    // Opening the stream empties the file, so each case stands alone. The temporary stream is
    // closed at the end of this statement, which puts the text on disk before Load reads it.
    std::ofstream(recording_, std::ios::binary) << c.text;
    sim::SimSystem system;
    std::string error;
    EXPECT_EQ(sim::ReplayDevices::Load(recording_.string().c_str(), system, error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // Not a regular file.
  std::string error;
  sim::SimSystem system;
  EXPECT_EQ(sim::ReplayDevices::Load(fs::temp_directory_path().string().c_str(), system, error), nullptr);
  EXPECT_EQ(error, "cannot be read (not a regular file)");
}

TEST(RecordContentionTest, RecordsOfSeveralThreadsStayWhole) {
  const fs::path path = TempPathForTest(".jsonl");
  fs::remove(path);
  {
    RecordSettings settings;
    settings.path = path.string();
    RecordFile file(settings);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The file is shared by reference, but t is copied because the loop goes on changing it
      // while the threads run.
      threads.emplace_back([&file, t] {
        // Records longer than any stdio buffer, so a split write would show.
        const std::string data(20000, static_cast<char>('A' + t));
        for (int i = 0; i < 50; ++i) file.Append("{\"call\":\"close\",\"handle\":" + std::to_string(t) + ",\"x\":\"" + data + "\"}");
      });
    }
    // The threads must be finished before file goes out of scope with this block: they hold a
    // reference to it, and destroying a thread that was not joined ends the program. The recording
    // is read after the block, when the file object is gone.
    for (std::thread &thread : threads) thread.join();
  }
  const std::vector<std::string> lines = Lines(ReadText(path));
  // 8 threads with 50 records each make 400 lines, and the format line is the one more.
  ASSERT_EQ(lines.size(), 401u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const nlohmann::json record = nlohmann::json::parse(lines[i]);
    const std::string x = record["x"];
    // The handle tells which thread wrote the record and so which letter must fill it, 'A' for 0
    // up to 'H' for 7. Text of another thread inside the line would break the JSON, the length or
    // the letters.
    EXPECT_EQ(x, std::string(20000, static_cast<char>('A' + record["handle"].get<int>())));
  }
  fs::remove(path);
}

}  // namespace
}  // namespace pelk::test
