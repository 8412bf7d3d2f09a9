// Vendor data: GetData's request, its 10 ms finish poll and the fetch
// through the same packet; SetData's single send; both inside the service,
// with the close deciding the result. The conversations are checked whole:
// commands, pauses, event calls and trace lines in order.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace pelk::test {
namespace {

using Kind = sim::PlatformCall::Kind;

const std::string kOpenFailedLine = "> [VenderCmd_GetData]!xServiceOpen()\n";
const std::string kRequestFailedLine = "> [VenderCmd_GetData]!xTransmitToDevice( &tPacket )\n";
const std::string kFetchFailedLine = "> [VenderCmd_GetData]!xTransmitToDevice( &tPacket ) (2)\n";
const std::string kCloseFailedLine = "> [VenderCmd_GetData]!xServiceClose() \n";
const std::string kNotAvailableLine = "> [MsdcPelkHost] xServiceClose(): Device is not available!\r\n";
const Steps kFailedClose = {kNotAvailableLine, "unlock", "signal"};
const std::string kReadLimitLine =
    "> [MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ\r\n";
const std::string kWriteLimitLine =
    "> [MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE\r\n";

std::string ExportLine(std::int32_t id, std::uint32_t bytes) {
  return "> PelkUSB_VenderCmd_GetData,hDevice=" + std::to_string(id) + ",dwBytes=" + std::to_string(bytes) + "\n";
}

std::string Named(const char *what, std::uint8_t code, std::uint32_t bytes) {
  char text[48];
  std::snprintf(text, sizeof text, "%s %02X %u", what, code, bytes);
  return text;
}

// A successful GetData on drive E: the device reports working to the first
// `working` finish queries after the request.
Steps GetDataSteps(std::uint8_t code, std::uint32_t bytes, std::uint32_t working) {
  Steps steps{ExportLine(5, bytes)};
  Append(steps, kFreeOpen);
  steps.push_back(Named("request", code, bytes));
  Repeat(steps, working, [](Steps &s) { Append(s, {"is-finish", "pause 10"}); });
  steps.push_back("is-finish");
  steps.push_back(Named("fetch", code, bytes));
  Append(steps, kFinishedClose);
  return steps;
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

class VendorDataTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    slot_ = &ConnectDrive('E');
  }
  bool EventSignalled() { return System().EventSignalled(EventName('E')); }
  std::vector<sim::PlatformCall> PassThroughCalls() {
    std::vector<sim::PlatformCall> found;
    for (const auto &call : sim_.Calls())
      if (call.kind == Kind::PassThrough) found.push_back(call);
    return found;
  }

  CPelkUSB *slot_ = nullptr;
};

TEST_F(VendorDataTest, GetDataRequestsWaitsAndFetchesIntoTheCallersBuffer) {
  const std::vector<std::uint8_t> block = Pattern(512, 0x31);
  for (std::uint32_t working : {0u, 3u}) {
    SCOPED_TRACE(std::to_string(working) + " working answers");
    Fw().SetVendorData(0xA5, block);
    Fw().SetBusyPolls(working);
    Forget();
    const std::uint64_t start = System().NowMs();
    std::vector<std::uint8_t> buffer(512, 0xEE);
    EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0xA5, buffer.data(), 512), 1);
    EXPECT_EQ(buffer, block);
    EXPECT_TRUE(SameSteps(StepsSoFar(), GetDataSteps(0xA5, 512, working)));
    EXPECT_EQ(System().NowMs() - start, working * 10u);

    // The request and the fetch: the same packet but for the operation,
    // both straight into the caller's buffer.
    std::vector<sim::PlatformCall> data;
    for (const auto &call : PassThroughCalls())
      if (call.cdb[10] == GROUP_VENDOR_DATA) data.push_back(call);
    ASSERT_EQ(data.size(), 2u);
    const emu::Cdb request{{0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x01, 0xA5, 0x00,
                            0x00, 0x00}};
    emu::Cdb fetch = request;
    fetch[11] = 0x02;
    EXPECT_EQ(data[0].cdb, request);
    EXPECT_EQ(data[1].cdb, fetch);
    for (const auto &call : data) {
      EXPECT_EQ(call.dataIn, SCSI_IOCTL_DATA_IN);
      EXPECT_EQ(call.length, 512u);
      EXPECT_EQ(call.buffer, buffer.data());
    }
    EXPECT_FALSE(Fw().LockHeld());
    EXPECT_TRUE(EventSignalled());
    EXPECT_TRUE(Fw().Violations().empty());
  }
}

// A malformed finish reply answers "working" and the wait goes on; a query
// whose transfer fails ends it, and no fetch is sent.
TEST_F(VendorDataTest, WaitEndsOnlyWhenFinishedOrTheDeviceStopsAnswering) {
  const std::string sizeLine = "> [MsdcPelkHost] xServiceIsFinish(): Size not match!\r\n";
  // The open's own finish query comes first: the faults skip it.
  emu::Fault malformed = FaultOn(GROUP_SERVICE, SERVICE_IS_FINISH, emu::FaultKind::ReplyLength, 1, 2);
  malformed.replyLength = 12;
  Fw().InjectFault(malformed);
  Fw().SetVendorData(0x07, Pattern(16, 1));
  std::vector<std::uint8_t> buffer(16);
  EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x07, buffer.data(), 16), 1);
  Steps expected{ExportLine(5, 16)};
  Append(expected, kFreeOpen);
  Append(expected, {"request 07 16", "is-finish", sizeLine, "pause 10", "is-finish", sizeLine, "pause 10",
                    "is-finish", "fetch 07 16"});
  Append(expected, kFinishedClose);
  EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
  EXPECT_EQ(buffer, Pattern(16, 1));

  Fw().ClearFaults();
  Fw().SetBusyPolls(2);
  Fw().InjectFault(FaultOn(GROUP_SERVICE, SERVICE_IS_FINISH, emu::FaultKind::CheckCondition, 2));
  Forget();
  EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x07, buffer.data(), 16), 0);
  expected = {ExportLine(5, 16)};
  Append(expected, kFreeOpen);
  // The failed query answers 0 like a working device: its pause comes before
  // m_bAvailable is looked at again.
  Append(expected, {"request 07 16", "is-finish", "pause 10", "is-finish", "pause 10"});
  Append(expected, {kNotAvailableLine, "unlock", "signal", kCloseFailedLine});
  EXPECT_TRUE(SameSteps(StepsSoFar(), expected));
  EXPECT_TRUE(EventSignalled());
}

struct PathCase {
  const char *name;
  bool get;                  // GetData, else SetData
  std::uint32_t bytes;
  emu::Fault fault;          // applied to the drive's firmware when `faulty`
  bool faulty;
  std::int32_t result;
  Steps expected;            // after GetData's export line
  bool stored = false;       // SetData: the device took the block
};

Steps Joined(std::initializer_list<Steps> parts) {
  Steps steps;
  for (const Steps &part : parts) Append(steps, part);
  return steps;
}

// Every way through both operations but the successful GetData above.
TEST_F(VendorDataTest, EveryPathOfBothOperations) {
  const Steps &failedClose = kFailedClose;
  emu::Fault unlockZero = FaultOn(GROUP_SERVICE, SERVICE_UNLOCK, emu::FaultKind::ReplyWord2);
  unlockZero.word2 = 0;
  const emu::Fault lockFails = FaultOn(GROUP_SERVICE, SERVICE_LOCK, emu::FaultKind::CheckCondition);
  const Steps openFails = {"wait 100 ok", "is-finish", "is-lock", "is-lock", "lock",
                           "> xServiceLock xTransmitToDevice failed\r\n",
                           "> [MsdcPelkHost] xServiceOpen(): Connect is broken! - 2\r\n", "signal"};
  const PathCase cases[] = {
      {"GetData: the open fails, no close", true, 8, lockFails, true, 0, Joined({openFails, {kOpenFailedLine}})},
      {"GetData: the request fails", true, 8,
       FaultOn(GROUP_VENDOR_DATA, VENDOR_DATA_REQUEST, emu::FaultKind::CheckCondition), true, 0,
       Joined({kFreeOpen, {"request 3C 8", kRequestFailedLine}, failedClose})},
      {"GetData: the fetch fails", true, 8,
       FaultOn(GROUP_VENDOR_DATA, VENDOR_DATA_FETCH, emu::FaultKind::CheckCondition), true, 0,
       Joined({kFreeOpen, {"request 3C 8", "is-finish", "fetch 3C 8", kFetchFailedLine}, failedClose})},
      {"GetData: the close answers 0", true, 8, unlockZero, true, 0,
       Joined({kFreeOpen, {"request 3C 8", "is-finish", "fetch 3C 8"}, kFinishedClose, {kCloseFailedLine}})},
      {"GetData: 0 bytes", true, 0, {}, false, 1,
       Joined({kFreeOpen, {"request 3C 0", "is-finish", "fetch 3C 0"}, kFinishedClose})},
      {"GetData: 65536 bytes", true, 65536, {}, false, 1,
       Joined({kFreeOpen, {"request 3C 65536", "is-finish", "fetch 3C 65536"}, kFinishedClose})},
      {"GetData: 65537 bytes refused after the open", true, 65537, {}, false, 0,
       Joined({kFreeOpen, {kReadLimitLine, kRequestFailedLine}, kFinishedClose})},
      {"SetData: sent", false, 8, {}, false, 1, Joined({kFreeOpen, {"set 3C 8"}, kFinishedClose}), true},
      {"SetData: the open fails", false, 8, lockFails, true, 0, openFails},
      {"SetData: the send fails", false, 8,
       FaultOn(GROUP_VENDOR_DATA, VENDOR_DATA_SET, emu::FaultKind::CheckCondition), true, 0,
       Joined({kFreeOpen, {"set 3C 8"}, failedClose})},
      {"SetData: the close answers 0", false, 8, unlockZero, true, 0,
       Joined({kFreeOpen, {"set 3C 8"}, kFinishedClose}), true},
      {"SetData: 0 bytes", false, 0, {}, false, 1, Joined({kFreeOpen, {"set 3C 0"}, kFinishedClose}), true},
      {"SetData: 65536 bytes", false, 65536, {}, false, 1,
       Joined({kFreeOpen, {"set 3C 65536"}, kFinishedClose}), true},
      {"SetData: 65537 bytes refused after the open", false, 65537, {}, false, 0,
       Joined({kFreeOpen, {kWriteLimitLine}, kFinishedClose})},
  };
  const std::vector<std::uint8_t> stored = Pattern(65537, 0x42);
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryState();
    Devices().RemoveDrive('E');
    slot_ = &ConnectDrive('E');
    Fw().SetVendorData(0x3C, stored);
    if (c.faulty) Fw().InjectFault(c.fault);
    std::vector<std::uint8_t> buffer = Pattern(c.bytes, 0x99);
    const std::vector<std::uint8_t> sent = buffer;
    Forget();
    if (c.get) {
      EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x3C, buffer.data(), c.bytes), c.result);
      EXPECT_TRUE(SameSteps(StepsSoFar(), Joined({{ExportLine(5, c.bytes)}, c.expected})));
      if (c.result == 1) {
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), stored.begin()));
      }
    } else {
      EXPECT_EQ(PelkUSB_VenderCmd_SetData(5, 0x3C, buffer.data(), c.bytes), c.result);
      EXPECT_TRUE(SameSteps(StepsSoFar(), c.expected));
      const std::vector<std::uint8_t> now = Fw().VendorData().at(0x3C);
      EXPECT_EQ(now, c.stored ? sent : stored);
    }
    EXPECT_FALSE(Fw().LockHeld()) << "the service is given back on every path";
    EXPECT_TRUE(EventSignalled());
    EXPECT_TRUE(Fw().Violations().empty());
  }
}

TEST_F(VendorDataTest, SetDataSendsTheCallersBytesUnderItsCode) {
  const std::vector<std::uint8_t> block = Pattern(300, 0x5A);
  EXPECT_EQ(PelkUSB_VenderCmd_SetData(5, 0x5A, block.data(), 300), 1);
  EXPECT_TRUE(SameSteps(StepsSoFar(), Joined({kFreeOpen, {"set 5A 300"}, kFinishedClose})));
  EXPECT_EQ(Fw().VendorData().at(0x5A), block);
  std::vector<sim::PlatformCall> sets;
  for (const auto &call : PassThroughCalls())
    if (call.cdb[10] == GROUP_VENDOR_DATA) sets.push_back(call);
  ASSERT_EQ(sets.size(), 1u);
  const emu::Cdb expected{{0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C, 0x02, 0x03, 0x5A, 0x00, 0x00,
                           0x00}};
  EXPECT_EQ(sets[0].cdb, expected);
  EXPECT_EQ(sets[0].dataIn, SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(sets[0].buffer, block.data());

  // What was set comes back through GetData.
  std::vector<std::uint8_t> back(300);
  EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x5A, back.data(), 300), 1);
  EXPECT_EQ(back, block);
}

// A process that died inside the service left the event taken and the
// device locked: the next GetData forces its way in after three finished
// probes, waits out the lock, clears it and completes; its close puts the
// event back into use, so the GetData after it takes the event at once.
TEST_F(VendorDataTest, RecoversAServiceLeftByADeadProcess) {
  System().SetEventSignalled(EventName('E'), false);
  Fw().SetLockHeld(true);
  const std::vector<std::uint8_t> block = Pattern(40, 0x70);
  Fw().SetVendorData(0x22, block);
  std::vector<std::uint8_t> buffer(40);
  EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x22, buffer.data(), 40), 1);
  EXPECT_EQ(buffer, block);
  EXPECT_EQ(Traces(), (std::vector<std::string>{
                          "PelkUSB_VenderCmd_GetData,hDevice=5,dwBytes=40\n",
                          "[MsdcPelkHost] xServiceOpen: Maybe some AP is broken, Force Event is Signal.\r\n",
                          "[MsdcPelkHost] xServiceOpen: Maybe some AP is broken, Terminate last service.\r\n"}));
  EXPECT_EQ(System().NowMs(), 15300u + 10000u);
  EXPECT_TRUE(EventSignalled());
  EXPECT_FALSE(Fw().LockHeld());

  Forget();
  EXPECT_EQ(PelkUSB_VenderCmd_GetData(5, 0x22, buffer.data(), 40), 1);
  EXPECT_TRUE(SameSteps(StepsSoFar(), GetDataSteps(0x22, 40, 0)));
}

TEST_F(VendorDataTest, IdZeroSendsNothing) {
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(PelkUSB_VenderCmd_GetData(0, 0x01, buffer, 1234), 0);
  EXPECT_EQ(PelkUSB_VenderCmd_SetData(0, 0x01, buffer, 4), 0);
  EXPECT_TRUE(SameSteps(StepsSoFar(), {ExportLine(0, 1234)}));
}

// A null buffer with bytes to move is refused before the service is taken,
// with one line, on either road: a data phase half done would leave a
// still-image device waiting for data and take the next wrapper for them.
// With no bytes to move the buffer is never touched and the exchange runs.
TEST_F(VendorDataTest, NullBufferIsRefusedBeforeAnythingIsSent) {
  emu::BulkOnlyDevice &scanner = AddSupportedScanner(0);
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_ID_BASE), 1);
  for (const std::int32_t id : {5, SCANNER_ID_BASE}) {
    SCOPED_TRACE(id);
    sim_.ClearCalls();
    System().ClearTraces();
    EXPECT_EQ(PelkUSB_VenderCmd_SetData(id, 0x44, nullptr, 16), 0);
    EXPECT_EQ(PelkUSB_VenderCmd_GetData(id, 0x44, nullptr, 16), 0);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Traces(), (std::vector<std::string>{"[VenderCmd_SetData]pBuffer == NULL\n", ExportLine(id, 16).substr(2),
                                                  "[VenderCmd_GetData]pBuffer == NULL\n"}));

    const std::vector<std::uint8_t> block = Pattern(16, 9);
    std::vector<std::uint8_t> back(16);
    EXPECT_EQ(PelkUSB_VenderCmd_SetData(id, 0x44, block.data(), 16), 1);
    EXPECT_EQ(PelkUSB_VenderCmd_GetData(id, 0x44, back.data(), 16), 1);
    EXPECT_EQ(back, block);
    EXPECT_EQ(PelkUSB_VenderCmd_SetData(id, 0x45, nullptr, 0), 1);
    EXPECT_EQ(PelkUSB_VenderCmd_GetData(id, 0x45, nullptr, 0), 1);
  }
  EXPECT_TRUE(scanner.Fw().Violations().empty());
  EXPECT_FALSE(scanner.Stalled());
}

// The same exchange on the scanner slot, over the bulk-only road and the
// scanners' shared event.
TEST_F(VendorDataTest, ScannerSlotExchangesTheSameWay) {
  emu::BulkOnlyDevice &scanner = AddSupportedScanner(2);
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_ID_BASE + 2), 1);
  const std::vector<std::uint8_t> block = Pattern(100, 3);
  scanner.Fw().SetBusyPolls(1);
  sim_.ClearCalls();
  EXPECT_EQ(PelkUSB_VenderCmd_SetData(SCANNER_ID_BASE + 2, 0x11, block.data(), 100), 1);
  std::vector<std::uint8_t> back(100);
  EXPECT_EQ(PelkUSB_VenderCmd_GetData(SCANNER_ID_BASE + 2, 0x11, back.data(), 100), 1);
  EXPECT_EQ(back, block);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"is-finish", "is-lock", "is-lock", "lock", "set 11 100",
                                                 "is-finish", "unlock", "is-finish", "is-lock", "is-lock", "lock",
                                                 "request 11 100", "is-finish", "is-finish", "fetch 11 100",
                                                 "is-finish", "unlock"}));
  EXPECT_TRUE(System().EventSignalled(EventName('u')));
  EXPECT_TRUE(scanner.Fw().Violations().empty());
}

}  // namespace
}  // namespace pelk::test
