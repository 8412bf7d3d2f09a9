// The shipped library on a removable drive E: answered by the preloaded
// SG_IO answerer (sgio_shim.cpp), which plays the device and logs every
// command block it receives with the time limit the request carried. The
// same cases run on both roads to SG_IO:
//   Windows  PelkUSB.dll under Wine: CreateFileA on \\.\E:, DeviceIoControl
//            with the direct SCSI pass-through request, which Wine turns
//            into SG_IO on the file behind dosdevices/e:: (the prefix that
//            .ci/wine.sh prepares);
//   Linux    the Linux backend: PELKUSB_DRIVES maps E: to the marker file,
//            and the backend's own translation issues SG_IO on it.
// drive_test_library.h of each OS's test folder says how the library is
// reached and where the log is. Without the answerer's settings (ctest sets
// them) every test is skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drive_test_library.h"

namespace pelk::drivetest {
namespace {

constexpr std::int32_t kDriveE = 5;
constexpr char kIdentify[] = "C5070000000000000004FF0200000000";

struct LoggedCommand {
  std::string block;  // 16 bytes in hex
  std::string direction;
  unsigned length = 0;
  unsigned timeoutMs = 0;
  int status = 0;
};

// The answerer's log, a path of the Linux host, as this program opens it.
std::string LogPath() {
  const char *hostPath = std::getenv("PELKUSB_SGIO_LOG");
  return hostPath == nullptr ? std::string() : LogPathOf(hostPath);
}

std::vector<LoggedCommand> ReadLog() {
  std::vector<LoggedCommand> commands;
  std::FILE *log = std::fopen(LogPath().c_str(), "r");
  if (log == nullptr) return commands;
  char block[33] = {};
  char direction[4] = {};
  LoggedCommand c;
  while (std::fscanf(log, "%32s %3s %u %u %d", block, direction, &c.length, &c.timeoutMs,
                     &c.status) == 5) {
    c.block = block;
    c.direction = direction;
    commands.push_back(c);
  }
  std::fclose(log);
  return commands;
}

std::string Hex(const std::vector<std::uint8_t> &bytes) {
  std::string text;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

class RemovableDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PELKUSB_SGIO_DEVICE") == nullptr || std::getenv("PELKUSB_SGIO_LOG") == nullptr)
      GTEST_SKIP() << "no emulated drive E: (ctest sets up and preloads the answerer)";
    std::FILE *log = std::fopen(LogPath().c_str(), "w");
    ASSERT_NE(log, nullptr) << LogPath();
    std::fclose(log);
    std::string error;
    ASSERT_TRUE(dll_.Load(&error)) << error;
  }

  void Connect() {
    ASSERT_EQ(dll_.ConnectToDevice(kDriveE), 1) << "is the SG_IO answerer preloaded?";
    ClearLog();
  }

  void ClearLog() {
    std::FILE *log = std::fopen(LogPath().c_str(), "w");
    if (log != nullptr) std::fclose(log);
  }

  Library dll_;
};

std::int32_t CollectIds(void *context, std::int32_t id) {
  static_cast<std::vector<std::int32_t> *>(context)->push_back(id);
  return 1;
}

TEST_F(RemovableDriveTest, EnumerationFindsTheDriveWithATwoSecondIdentify) {
  std::vector<std::int32_t> found;
  EXPECT_EQ(dll_.EnumAvailableDevice(&found, CollectIds), 1);
  EXPECT_EQ(found, std::vector<std::int32_t>{kDriveE}) << "is the SG_IO answerer preloaded?";
  std::vector<LoggedCommand> log = ReadLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].block, kIdentify);
  EXPECT_EQ(log[0].direction, "in");
  EXPECT_EQ(log[0].length, 4u);
  EXPECT_EQ(log[0].timeoutMs, 2000u);

  EXPECT_EQ(dll_.GetFirstAvailableDevice(), kDriveE);
}

TEST_F(RemovableDriveTest, ConnectAndIdentifyCarryTheSlotsTimeout) {
  EXPECT_EQ(dll_.ConnectToDevice(kDriveE), 1);
  EXPECT_EQ(dll_.ConnectIsAvailable(kDriveE), 1);
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutSet(kDriveE, 40), 1);
  EXPECT_EQ(dll_.ConnectIsAvailable(kDriveE), 1);

  std::vector<LoggedCommand> const log = ReadLog();
  ASSERT_EQ(log.size(), 3u);
  unsigned const timeouts[] = {15000, 15000, 40000};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].block, kIdentify) << i;
    EXPECT_EQ(log[i].length, 4u) << i;
    EXPECT_EQ(log[i].timeoutMs, timeouts[i]) << i;
    EXPECT_EQ(log[i].status, 0) << i;
  }
}

TEST_F(RemovableDriveTest, MemoryWrittenIsReadBack) {
  Connect();
  // An odd address and length, so that head, body and tail all go out.
  std::vector<std::uint8_t> written(301);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_EQ(dll_.MemoryWrite(kDriveE, 0x1003, static_cast<std::uint32_t>(written.size()),
                             written.data()),
            1);
  std::vector<std::uint8_t> read(written.size(), 0);
  ASSERT_EQ(dll_.MemoryRead(kDriveE, 0x1003, static_cast<std::uint32_t>(read.size()), read.data()),
            1);
  EXPECT_EQ(read, written);

  std::vector<LoggedCommand> const log = ReadLog();
  ASSERT_FALSE(log.empty());
  bool wrote = false;
  for (const LoggedCommand &c : log) {
    std::string const opcode = c.block.substr(0, 4);
    EXPECT_TRUE(opcode == "C307" || opcode == "C407") << c.block;
    EXPECT_EQ(c.direction, opcode == "C307" ? "in" : "out") << c.block;
    EXPECT_EQ(c.status, 0) << c.block;
    wrote = wrote || opcode == "C407";
  }
  EXPECT_TRUE(wrote);
}

// The SCSI status comes back through the record: CHECK
// CONDITION on memory the device does not have fails the read.
TEST_F(RemovableDriveTest, CheckConditionFailsTheRead) {
  Connect();
  std::vector<std::uint8_t> read(64, 0x55);
  EXPECT_EQ(dll_.MemoryRead(kDriveE, 0x00200000, 64, read.data()), 0);
  std::vector<LoggedCommand> const log = ReadLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].block, "C3070020000000000040000000000000");
  EXPECT_EQ(log[0].status, 2);
  // The device still answers afterwards.
  EXPECT_EQ(dll_.ConnectIsAvailable(kDriveE), 1);
}

TEST_F(RemovableDriveTest, VendorDataSetIsFetchedInsideTheService) {
  Connect();
  std::vector<std::uint8_t> block(32);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_EQ(dll_.VenderCmd_SetData(kDriveE, 0x21, block.data(), 32), 1);
  std::vector<std::uint8_t> fetched(32, 0);
  ASSERT_EQ(dll_.VenderCmd_GetData(kDriveE, 0x21, fetched.data(), 32), 1);
  EXPECT_EQ(fetched, block);

  std::vector<std::string> blocks;
  for (const LoggedCommand &c : ReadLog()) {
    EXPECT_EQ(c.status, 0) << c.block;
    blocks.push_back(c.block);
  }
  auto at = [&](const std::string &wanted) {
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i] == wanted) return static_cast<long long>(i);
    return -1LL;
  };
  long long const set = at("C5070000000000000020020321000000");
  long long const request = at("C5070000000000000020020121000000");
  long long const fetch = at("C5070000000000000020020221000000");
  long long const lock = at("C5070000000000000010FF0500000000");
  ASSERT_GE(set, 0);
  ASSERT_GE(request, 0);
  ASSERT_GE(fetch, 0);
  ASSERT_GE(lock, 0);
  EXPECT_LT(lock, set);
  EXPECT_LT(set, request);
  EXPECT_LT(request, fetch);
  EXPECT_EQ(blocks.back(), "C5070000000000000010FF0600000000");  // unlock last
}

TEST_F(RemovableDriveTest, ProcedureLookedUpAndCalled) {
  Connect();
  std::uint32_t const address = dll_.GetProcAddress(kDriveE, "invert");
  EXPECT_EQ(address, 0x00100100u);
  std::vector<std::uint8_t> arguments = {0x00, 0x0F, 0xF0, 0xFF, 0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(dll_.Call(kDriveE, address, arguments.data(), 8), 1);
  EXPECT_EQ(Hex(arguments), "FFF00F00EDCBA987");

  bool called = false;
  for (const LoggedCommand &c : ReadLog()) {
    if (c.block == "C5070010010000000008010300000000") called = c.direction == "out" && c.length == 8;
  }
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace pelk::drivetest
