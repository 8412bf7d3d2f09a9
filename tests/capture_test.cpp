// Captures (PELKUSB_PCAP): a session on either road is written as the USB
// transfers that carried it, in the pcap form Wireshark reads; stalls, a
// CHECK CONDITION with its sense and the reset recovery show as they
// happened; the file is whole after every command and starts again with its
// header when rotated; a file that cannot be written is said once and the
// exchange goes on.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "fixture.h"
#include "forwarding_devices.h"
#include "platform/capture/capture_devices.h"
#include "temp_path.h"
#include "transport/wire_log.h"

namespace pelk::test {
namespace {

// The clock the capture file looks at its path again by, moved by hand.
std::uint64_t g_captureClockMs = 1000;
std::uint64_t CaptureClock() { return g_captureClockMs; }

namespace fs = std::filesystem;
using platform::capture::CaptureFile;
using platform::capture::CapturingDevices;
using platform::capture::PcapFileHeader;
using platform::capture::PcapRecordHeader;
using platform::capture::UsbmonHeader;

constexpr std::int32_t DRIVE_E = 5;
constexpr std::int32_t SCANNER_0 = 256;

struct Packet {
  UsbmonHeader header;
  std::vector<std::uint8_t> data;
};

// The packets of a capture file; whole is false when the file does not end
// on a packet's end (or has no file header).
struct Capture {
  bool whole = false;
  PcapFileHeader file{};
  std::vector<Packet> packets;
};

Capture ReadCapture(const fs::path &path) {
  const std::string bytes = ReadText(path);
  Capture capture;
  if (bytes.size() < sizeof capture.file) return capture;
  std::memcpy(&capture.file, bytes.data(), sizeof capture.file);
  std::size_t at = sizeof capture.file;
  while (at + sizeof(PcapRecordHeader) + sizeof(UsbmonHeader) <= bytes.size()) {
    PcapRecordHeader record{};
    std::memcpy(&record, bytes.data() + at, sizeof record);
    if (record.capturedLength < sizeof(UsbmonHeader) || at + sizeof record + record.capturedLength > bytes.size()) {
      return capture;
    }
    Packet packet;
    std::memcpy(&packet.header, bytes.data() + at + sizeof record, sizeof packet.header);
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data()) + at + sizeof record + sizeof(UsbmonHeader);
    packet.data.assign(data, data + record.capturedLength - sizeof(UsbmonHeader));
    if (packet.data.size() != packet.header.capturedLength) return capture;
    capture.packets.push_back(std::move(packet));
    at += sizeof record + record.capturedLength;
  }
  capture.whole = at == bytes.size();
  return capture;
}

bool IsWrapper(const Packet &packet) {
  return packet.header.type == 'S' && packet.header.endpoint == 0x02 && packet.data.size() == 31 &&
         std::memcmp(packet.data.data(), "USBC", 4) == 0;
}

std::string Hex(const std::uint8_t *bytes, std::size_t count) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0x0F];
  }
  return text;
}

// The command blocks of the capture's wrappers, and of the wire log's lines.
std::vector<std::string> CapturedBlocks(const Capture &capture) {
  std::vector<std::string> blocks;
  for (const Packet &packet : capture.packets) {
    if (IsWrapper(packet)) blocks.push_back(Hex(packet.data.data() + 15, 16).substr(0, 2 * packet.data[14]));
  }
  return blocks;
}

std::vector<std::string> WireLogBlocks(const std::string &log) {
  std::vector<std::string> blocks;
  std::istringstream lines(log);
  for (std::string device, road, cdb, rest; lines >> device >> road >> cdb && std::getline(lines, rest);) {
    // The drive road's REQUEST SENSE is the OS's: the log has no line for
    // it, its six-byte block stands in the capture.
    blocks.push_back(cdb.rfind("03", 0) == 0 && road == "pt" ? cdb.substr(0, 12) : cdb);
  }
  return blocks;
}

std::uint32_t Le32(const std::uint8_t *bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

class CaptureTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    path_ = TempPathForTest(".pcap");
    wireLog_ = TempPathForTest(".wire");
    fs::remove_all(path_);
    fs::remove(wireLog_);
    Devices().AddDrive('E', emu::DriveKind::Removable);
    scanner_ = &AddSupportedScanner(0);
  }
  void TearDown() override {
    SetWireLogPath(nullptr);
    LibraryTest::TearDown();
    fs::remove_all(path_);
    fs::remove(wireLog_);
  }

  // Runs body with the capture layer over this test's devices.
  template <typename Body>
  void Captured(Body body) {
    CapturingDevices capture(Devices(),
                             std::make_unique<CaptureFile>(path_.string().c_str(), System(), &CaptureClock));
    platform::Install(&capture, &System());
    ResetLibraryState();
    body();
    ResetLibraryState();
    sim_.Install();
  }

  fs::path path_;
  fs::path wireLog_;
  emu::BulkOnlyDevice *scanner_ = nullptr;
};

TEST_F(CaptureTest, ASessionOnEitherRoadIsWrittenAsTheTransfersThatCarriedIt) {
  for (std::int32_t device : {DRIVE_E, SCANNER_0}) {
    SCOPED_TRACE(device);
    fs::remove(path_);
    fs::remove(wireLog_);
    SetWireLogPath(wireLog_.string().c_str());
    Captured([device] {
      ASSERT_EQ(PelkUSB_ConnectToDevice(device), 1);
      std::array<std::uint8_t, 5> block{{1, 2, 3, 4, 5}};
      EXPECT_EQ(PelkUSB_VenderCmd_SetData(device, 0xA5, block.data(), block.size()), 1);
      std::array<std::uint8_t, 7> bytes{};
      EXPECT_EQ(PelkUSB_MemoryRead(device, 0x1001, bytes.size(), bytes.data()), 1);
    });
    SetWireLogPath(nullptr);
    const Capture capture = ReadCapture(path_);
    ASSERT_TRUE(capture.whole);
    EXPECT_EQ(capture.file.magic, 0xA1B2C3D4u);
    EXPECT_EQ(capture.file.linkType, 220u);
    // The device introduces itself first: its device and configuration
    // descriptors, the latter with the bulk-only mass-storage interface.
    ASSERT_GE(capture.packets.size(), 4u);
    EXPECT_EQ(capture.packets[1].data.size(), 18u);
    ASSERT_EQ(capture.packets[3].data.size(), 32u);
    EXPECT_EQ(capture.packets[3].data[9 + 5], 8);     // class: mass storage
    EXPECT_EQ(capture.packets[3].data[9 + 7], 0x50);  // protocol: bulk-only
    if (device == SCANNER_0) {
      EXPECT_EQ(capture.packets[1].data[8] | capture.packets[1].data[9] << 8,
                static_cast<int>(g_SupportedScanners[0].dwVendorId));
    }
    // Every command the library sent, in its order, and no other.
    EXPECT_EQ(CapturedBlocks(capture), WireLogBlocks(ReadText(wireLog_)));
    // Each transfer is submitted and completed under one id; a wrapper's
    // tag comes back in its status wrapper.
    for (std::size_t i = 4; i + 1 < capture.packets.size(); i += 2) {
      EXPECT_EQ(capture.packets[i].header.type, 'S');
      EXPECT_EQ(capture.packets[i + 1].header.type, 'C');
      EXPECT_EQ(capture.packets[i].header.id, capture.packets[i + 1].header.id);
    }
    std::uint32_t tag = 0;
    int statuses = 0;
    for (const Packet &packet : capture.packets) {
      if (IsWrapper(packet)) tag = Le32(&packet.data[4]);
      if (packet.header.type == 'C' && packet.data.size() == 13 && std::memcmp(packet.data.data(), "USBS", 4) == 0) {
        EXPECT_EQ(Le32(&packet.data[4]), tag);
        EXPECT_EQ(packet.data[12], 0);
        ++statuses;
      }
    }
    EXPECT_EQ(statuses, static_cast<int>(CapturedBlocks(capture).size()));
  }
}

TEST_F(CaptureTest, AStallACheckConditionAndTheResetRecoveryShowAsTheyHappened) {
  emu::Fault stall = emu::Fault::Next(emu::FaultKind::StallIn);
  stall.match.opcode = 0xC3;
  scanner_->Fw().InjectFault(stall);
  Captured([] {
    ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
    ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
    std::array<std::uint8_t, 8> bytes{};
    EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0x100, bytes.size(), bytes.data()), 0);
    EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0x100, bytes.size(), bytes.data()), 1);

    // Outside the drive's memory: CHECK CONDITION, ILLEGAL REQUEST.
    EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x0FF00000, bytes.size(), bytes.data()), 0);
  });
  const Capture capture = ReadCapture(path_);
  ASSERT_TRUE(capture.whole);
  bool stalled = false, failedStatus = false, sense = false, control = false;
  for (const Packet &packet : capture.packets) {
    const UsbmonHeader &h = packet.header;
    if (h.bus == 1 && h.type == 'C' && h.transferType == 3 && h.endpoint == 0x81 && h.status == -32) stalled = true;
    if (h.bus == 1 && h.transferType == 2 && h.type == 'S' && (h.setup[0] == 0x21 || h.setup[0] == 0x02)) {
      control = true;  // the class reset, or a cleared halt
    }
    if (h.bus == 2 && h.type == 'C' && packet.data.size() == 13 && packet.data[12] == 1) failedStatus = true;
    if (h.bus == 2 && h.type == 'C' && packet.data.size() == 18 && (packet.data[2] & 0x0F) == 0x05) sense = true;
  }
  EXPECT_TRUE(stalled) << "the halted bulk-in pipe";
  EXPECT_TRUE(control) << "the requests that brought the pipe back";
  EXPECT_TRUE(failedStatus) << "the drive's failed status";
  EXPECT_TRUE(sense) << "the sense the OS fetched";
}

// A device whose bulk-in reads fail, and whose pipe either halted or not.
class FailingReads : public ForwardingDevices {
 public:
  using ForwardingDevices::ForwardingDevices;
  std::int32_t ReadPipe(HANDLE, void *, std::uint32_t, std::uint32_t *transferred) override {
    *transferred = 0;
    return 0;
  }
  std::int32_t ClearHalt(HANDLE, BulkPipe) override { return halted ? PIPE_HALT_CLEARED : PIPE_NOT_HALTED; }
  bool halted = false;
};

TEST_F(CaptureTest, AFailedTransferIsAStallOnlyWhenItsPipeHalted) {
  for (const bool halted : {true, false}) {
    SCOPED_TRACE(halted);
    fs::remove(path_);
    FailingReads device(Devices());
    device.halted = halted;
    CapturingDevices capture(device, std::make_unique<CaptureFile>(path_.string().c_str(), System()));
    const HANDLE handle = capture.OpenDevice(R"(\\.\USBSCAN0)");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_NE(capture.HoldDevice(handle), 0);
    ASSERT_NE(capture.BeginBulkCommand(handle), 0);
    std::array<std::uint8_t, 13> csw{};
    std::uint32_t moved = 0;
    EXPECT_EQ(capture.ReadPipe(handle, csw.data(), csw.size(), &moved), 0);
    capture.ClearHalt(handle, BulkPipe::In);
    capture.EndBulkCommand(handle);
    capture.ReleaseDevice(handle);
    capture.CloseDevice(handle);
    const Capture written = ReadCapture(path_);
    ASSERT_TRUE(written.whole);
    std::vector<std::int32_t> statuses;
    bool cleared = false;
    for (const Packet &packet : written.packets) {
      if (packet.header.type == 'C' && packet.header.transferType == 3) statuses.push_back(packet.header.status);
      cleared = cleared || (packet.header.transferType == 2 && packet.header.setup[0] == 0x02 &&
                            packet.header.setup[1] == 1 && packet.header.setup[4] == 0x81);
    }
    EXPECT_EQ(statuses, std::vector<std::int32_t>{halted ? -32 : -5});
    EXPECT_EQ(cleared, halted) << "CLEAR_FEATURE(ENDPOINT_HALT) on bulk-in";
  }
}

TEST_F(CaptureTest, TheFileIsWholeAfterEveryCommandAndStartsAgainWhenRotated) {
  Captured([this] {
    ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
    std::array<std::uint8_t, 4> bytes{};
    std::size_t packets = ReadCapture(path_).packets.size();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0x100, bytes.size(), bytes.data()), 1);
      const Capture capture = ReadCapture(path_);
      EXPECT_TRUE(capture.whole);
      EXPECT_EQ(capture.packets.size(), packets + 6) << "wrapper, data and status, submitted and completed";
      packets = capture.packets.size();
    }
    // Rotated away: the next command once the path is looked at again
    // begins a new file, header first.
    fs::rename(path_, path_.string() + ".1");
    g_captureClockMs += platform::AppendFile::RECHECK_MS;
    ASSERT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0x100, bytes.size(), bytes.data()), 1);
    const Capture fresh = ReadCapture(path_);
    EXPECT_TRUE(fresh.whole);
    EXPECT_EQ(fresh.file.magic, 0xA1B2C3D4u);
    EXPECT_EQ(fresh.packets.size(), 6u);
    EXPECT_TRUE(ReadCapture(path_.string() + ".1").whole);
    fs::remove(path_.string() + ".1");
  });
}

TEST_F(CaptureTest, AFileThatCannotBeWrittenIsSaidOnceAndTheExchangeGoesOn) {
  EXPECT_FALSE(CaptureFile((path_ / "no-such-folder" / "x.pcap").string().c_str(), System()).IsOpen());
  Captured([this] {
    ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
    // The path now names a folder: every later write fails.
    fs::remove(path_);
    fs::create_directory(path_);
    g_captureClockMs += platform::AppendFile::RECHECK_MS;
    std::array<std::uint8_t, 4> bytes{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0x100, bytes.size(), bytes.data()), 1);
  });
  int said = 0;
  for (const std::string &line : Traces()) said += line.rfind("PELKUSB_PCAP: cannot write", 0) == 0;
  EXPECT_EQ(said, 1);
}

}  // namespace
}  // namespace pelk::test
