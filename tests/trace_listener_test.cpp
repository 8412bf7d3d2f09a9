// The trace when nobody listens: nothing is formatted or written, and
// nothing else the library does changes (results, data, the commands the
// devices see, the wire log). Where it goes when someone listens: a file
// kept open that survives removal and rotation, and the text writer that
// builds the messages, cut exactly where the formatted text was cut.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "fixture.h"
#include "platform/text_writer.h"
#include "platform/trace_sink.h"
#include "temp_path.h"
#include "transport/wire_log.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

// The simulated system half, with a switch for whether anyone listens, and
// a count of the messages that reached it.
class ListenerSwitch final : public platform::ISystemServices {
 public:
  ListenerSwitch(sim::SimSystem &inner, bool listening) : inner_(inner), listening_(listening) {}
  HANDLE OpenNamedEvent(const char *name) override { return inner_.OpenNamedEvent(name); }
  HANDLE CreateNamedEvent(const char *name) override { return inner_.CreateNamedEvent(name); }
  std::uint32_t WaitEvent(HANDLE event, std::uint32_t ms) override { return inner_.WaitEvent(event, ms); }
  std::int32_t SignalEvent(HANDLE event) override { return inner_.SignalEvent(event); }
  void CloseEvent(HANDLE event) override { inner_.CloseEvent(event); }
  void Pause(std::uint32_t ms) override { inner_.Pause(ms); }
  void Trace(const char *message) override {
    ++written_;
    inner_.Trace(message);
  }
  bool TraceEnabled() override { return listening_; }
  int Written() const { return written_; }

 private:
  sim::SimSystem &inner_;
  const bool listening_;
  int written_ = 0;
};

// Everything a session leaves behind but the trace.
struct Outcome {
  std::vector<std::int64_t> results;
  std::vector<std::uint8_t> bytes;
  std::vector<emu::Cdb> driveCommands, scannerCommands;
  std::string wireLog;
  int traced = 0;
  std::string traceText;
};

class TraceListenerTest : public LibraryTest {
 protected:
  void TearDown() override {
    SetWireLogPath(nullptr);
    LibraryTest::TearDown();
  }

  // Both roads through every kind of command, a failed one included (a read
  // outside device memory, which takes a REQUEST SENSE on the bulk-only road).
  Outcome Session(bool listening) {
    sim::SimPlatform sim;
    emu::FirmwareConfig config;
    config.procedures.push_back({"checksum", 0x4000, emu::ChecksumProcedure(), 0});
    emu::Firmware &drive = sim.Devices().AddDrive('E', emu::DriveKind::Removable, config).Fw();
    emu::Firmware &scanner =
        sim.Devices()
            .AddScanner(0, static_cast<std::uint16_t>(g_SupportedScanners[0].dwVendorId),
                        static_cast<std::uint16_t>(g_SupportedScanners[0].dwProductId), config)
            .Fw();
    ListenerSwitch system(sim.System(), listening);
    platform::Install(&sim.Devices(), &system);
    ResetLibraryState();
    const fs::path wireLog = TempPathForTest(listening ? ".on.log" : ".off.log");
    fs::remove(wireLog);
    SetWireLogPath(wireLog.string().c_str());

    Outcome out;
    std::int32_t count = 0;
    out.results.push_back(PelkUSB_EnumAvailableDevice(&count, [](void *context, std::int32_t) -> std::int32_t {
      ++*static_cast<std::int32_t *>(context);
      return 1;
    }));
    out.results.push_back(count);
    out.results.push_back(PelkUSB_GetFirstAvailableDevice());
    for (std::int32_t id : {5, 256}) {
      out.results.push_back(PelkUSB_ConnectToDevice(id));
      out.results.push_back(PelkUSB_ConnectIsAvailable(id));
      std::uint8_t data[10] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
      out.results.push_back(PelkUSB_MemoryWrite(id, 0x1001, sizeof data, data));
      std::uint8_t back[10] = {};
      out.results.push_back(PelkUSB_MemoryRead(id, 0x1001, sizeof back, back));
      out.bytes.insert(out.bytes.end(), back, back + sizeof back);
      out.results.push_back(PelkUSB_MemoryRead(id, 0x00100000, 4, back));  // outside memory
      std::uint8_t block[3] = {1, 2, 3};
      out.results.push_back(PelkUSB_VenderCmd_SetData(id, 0xA5, block, sizeof block));
      out.results.push_back(PelkUSB_VenderCmd_GetData(id, 0xA5, block, sizeof block));
      out.bytes.insert(out.bytes.end(), block, block + sizeof block);
      const std::uint32_t proc = PelkUSB_GetProcAddress(id, "checksum");
      out.results.push_back(proc);
      std::uint8_t args[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      out.results.push_back(PelkUSB_Call(id, proc, args, sizeof args));
      out.bytes.insert(out.bytes.end(), args, args + sizeof args);
      out.results.push_back(PelkUSB_Cfg_DeviceTimeOutSet(id, 7));
      out.results.push_back(PelkUSB_Cfg_DeviceTimeOutGet(id));
    }
    for (const auto &record : drive.Log()) out.driveCommands.push_back(record.cdb);
    for (const auto &record : scanner.Log()) out.scannerCommands.push_back(record.cdb);
    SetWireLogPath(nullptr);
    out.wireLog = ReadText(wireLog);
    fs::remove(wireLog);
    out.traced = system.Written();
    out.traceText = sim.System().TraceText();
    ResetLibraryState();
    platform::Install(nullptr, nullptr);
    return out;
  }
};

TEST_F(TraceListenerTest, NobodyListeningChangesNothingButTheTrace) {
  const Outcome on = Session(true);
  const Outcome off = Session(false);
  EXPECT_EQ(on.results, off.results);
  EXPECT_EQ(on.bytes, off.bytes);
  EXPECT_EQ(on.driveCommands, off.driveCommands);
  EXPECT_EQ(on.scannerCommands, off.scannerCommands);
  EXPECT_EQ(on.wireLog, off.wireLog);
  // The session did work on both roads, failed where it should, and was traced.
  EXPECT_NE(on.wireLog.find("USBSCAN0 bot 03"), std::string::npos) << on.wireLog;
  EXPECT_NE(on.wireLog.find("E pt "), std::string::npos);
  EXPECT_NE(on.traceText.find("[BOTSetup]tag=01 00 00 00\n"), std::string::npos);
  EXPECT_GT(on.traced, 100);
  // Nobody listening: not one message written.
  EXPECT_EQ(off.traced, 0);
  EXPECT_EQ(off.traceText, "");
}

// The shipped simulated platform listens exactly when a trace sink is set
// or the platform keeps what it is told.
TEST(SimTraceListening, KeptOrForwardedOnly) {
  sim::SimSystem system;
  EXPECT_TRUE(system.TraceEnabled());  // a test's platform keeps its traces
  system.SetRecording(false);
  EXPECT_FALSE(system.TraceEnabled());
  std::vector<std::string> forwarded;
  system.SetTraceSink([&forwarded](const char *message) { forwarded.emplace_back(message); });
  EXPECT_TRUE(system.TraceEnabled());
  system.Trace("one\n");
  EXPECT_EQ(forwarded, std::vector<std::string>{"one\n"});
  EXPECT_TRUE(system.Traces().empty());
  system.SetTraceSink(nullptr);
  EXPECT_FALSE(system.TraceEnabled());
}

// The clock a file looks at its path again by, moved by hand.
std::uint64_t g_fileClockMs = 0;
std::uint64_t FileClock() { return g_fileClockMs; }

class TraceFileTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    path_ = TempPathForTest(".txt");
    rotated_ = TempPathForTest(".txt.1");
    fs::remove(path_);
    fs::remove(rotated_);
    g_fileClockMs = 1000;
  }
  void TearDown() override {
    SetWireLogPath(nullptr);
    fs::remove(path_);
    fs::remove(rotated_);
    LibraryTest::TearDown();
  }
  fs::path path_, rotated_;
};

TEST_F(TraceFileTest, ATraceFileRotatedAwayIsMadeAgainAtItsPathByTheClock) {
  const platform::TraceSink sink(path_.string().c_str(), &FileClock);
  sink.Write("first\n");
  fs::rename(path_, rotated_);
  // The path is not looked at again within the interval: no system call
  // beyond the write.
  g_fileClockMs += platform::AppendFile::RECHECK_MS - 1;
  sink.Write("second\n");
  g_fileClockMs += 1;
  sink.Write("third\n");
  sink.Write("fourth\n");
#if defined(_WIN32)
  // Where an open file cannot be renamed, every message opens the path.
  const std::string rotated = "first\n", atPath = "second\nthird\nfourth\n";
#else
  const std::string rotated = "first\nsecond\n", atPath = "third\nfourth\n";
#endif
  EXPECT_EQ(ReadText(rotated_), rotated);
  EXPECT_EQ(ReadText(path_), atPath);
  // Two writers on one file, as two programs with the same setting: each
  // message whole, in the order written.
  const platform::TraceSink other(path_.string().c_str(), &FileClock);
  other.Write("fifth\n");
  sink.Write("sixth\n");
  EXPECT_EQ(ReadText(path_), atPath + "fifth\nsixth\n");
}

TEST_F(TraceFileTest, AWireLogRotatedOrRemovedGoesOnAtItsPath) {
  Devices().AddDrive('E');
  SetWireLogPath(path_.string().c_str(), &FileClock);
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
  const std::string line = "E pt C5070000000000000004FF0200000000 in 4 ok\n";
  EXPECT_EQ(ReadText(path_), line);
  fs::rename(path_, rotated_);
  g_fileClockMs += platform::AppendFile::RECHECK_MS;
  ASSERT_EQ(PelkUSB_ConnectIsAvailable(5), 1);
  EXPECT_EQ(ReadText(rotated_), line);
  EXPECT_EQ(ReadText(path_), line);
  fs::remove(path_);
  g_fileClockMs += platform::AppendFile::RECHECK_MS;
  ASSERT_EQ(PelkUSB_ConnectIsAvailable(5), 1);
  EXPECT_EQ(ReadText(path_), line);
}

// Within one exported call the messages go out together when it ends, and
// before every pause or wait: a line traced before the call blocks is in
// the file while it blocks.
TEST_F(TraceFileTest, TracedLinesAreInTheFileBeforeTheCallPausesAndAllOfThemAfterIt) {
  emu::FirmwareConfig config;
  config.busyPolls = 3;
  Devices().AddDrive('E', emu::DriveKind::Removable, config);
  const platform::TraceSink sink(path_.string().c_str(), &FileClock);
  System().SetTraceSink([&sink](const char *message) { sink.Write(message); });
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
  System().ClearTraces();
  // Each poll of the busy device pauses 10 ms: looked at during the first.
  std::string seenDuringThePause;
  System().At(System().NowMs() + 5, [&] { seenDuringThePause = ReadText(path_); });
  const std::string before = ReadText(path_);
  std::uint8_t block[3] = {1, 2, 3};
  ASSERT_EQ(PelkUSB_VenderCmd_GetData(5, 0xA5, block, sizeof block), 1);
  const std::string call = TraceText();
  ASSERT_NE(call.find("PelkUSB_VenderCmd_GetData"), std::string::npos);
  EXPECT_EQ(ReadText(path_), before + call);
  ASSERT_GT(seenDuringThePause.size(), before.size());
  EXPECT_EQ(seenDuringThePause, (before + call).substr(0, seenDuringThePause.size()));
  EXPECT_NE(seenDuringThePause.find("PelkUSB_VenderCmd_GetData"), std::string::npos);
  System().SetTraceSink(nullptr);
}

// The text writer cuts where snprintf cuts the same text, in every buffer
// size around the end of a CBW dump line and of a wire-log line.
TEST(TextWriterTest, CutWhereFormattedTextIsCut) {
  const std::uint8_t bytes[8] = {0x55, 0x53, 0x42, 0x43, 0x01, 0x00, 0xAB, 0xFF};
  for (std::size_t size = 0; size <= 56; ++size) {
    char expected[64] = "unchanged";
    char actual[64] = "unchanged";
    std::size_t used = size == 0 ? 0 : static_cast<std::size_t>(std::snprintf(expected, size, "%s", "[x]"));
    for (std::size_t i = 0; i < 8 && used < size; ++i)
      used += static_cast<std::size_t>(std::snprintf(expected + used, size - used, " %02X ", bytes[i]));
    if (size > 0 && used < size) std::snprintf(expected + used, size - used, "%u tag=%u", 4294967295u, 0u);
    TextWriter text(actual, size);
    text.Text("[x]");
    for (std::uint8_t byte : bytes) text.Char(' ').Hex2(byte).Char(' ');
    text.Decimal(4294967295u).Text(" tag=").Decimal(0);
    EXPECT_STREQ(actual, expected) << "size " << size;
    EXPECT_EQ(text.Cut(), size < 52);  // 51 characters in all
  }
}

}  // namespace
}  // namespace pelk::test
