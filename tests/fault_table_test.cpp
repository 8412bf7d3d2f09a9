// Every device fault a simulation file can arm, on each road: what the
// library returns, what it traces, what m_bAvailable holds afterwards, and
// whether the next command works (and if not, what brings the device back).
// Each row arms its fault through the file's "faults" list, which builds the
// same emulator faults the C++ test API injects.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "core_access.h"
#include "fixture.h"
#include "forwarding_devices.h"
#include "platform/sim/sim_config.h"

namespace pelk::test {
namespace {

enum class Road {
  Drive,           // removable drive E, pass-through
  Scanner,         // USBSCAN0 on a platform with the reset recovery
  ScannerNoReset,  // USBSCAN0 on a platform without it or the clearing of a halt
};

enum class Op {
  Read,         // PelkUSB_MemoryRead of 16 bytes at 0x1000: one command, opcode C3
  Write,        // PelkUSB_MemoryWrite of 16 bytes at 0x1000: one command, opcode C4
  IsAvailable,  // PelkUSB_ConnectIsAvailable: one identify command
  GetData,      // PelkUSB_VenderCmd_GetData of 8 bytes, inside the service
  Connect,      // PelkUSB_ConnectToDevice
};

// What the next command needs before it works again.
enum class Remedy {
  None,       // it works as it is
  Reconnect,  // a new PelkUSB_ConnectToDevice
  Replug,     // the device unplugged and plugged in again, then a connect
};

struct Row {
  const char *name;
  Road road;
  const char *fault;  // one entry of the device's "faults" list
  Op op;
  std::int32_t result;
  std::vector<std::string> traces;  // lines that must appear, in this order
  std::int32_t available;           // m_bAvailable after the call
  Remedy remedy;
  std::uint64_t clockMs = 0;  // virtual time the call takes at least
  std::vector<std::string> absent = {};  // lines that must not appear
};

const std::string kRecovered = "[MsdcPelkHost] xTransmitToDevice: bulk-only reset recovery done\r\n";
std::string Inquiry(int bytes, const char *key) {
  return "[MsdcPelkHost] xTransmitToDevice: INQUIRY failed " + std::to_string(bytes) + " bytes Key " + key + "\r\n";
}
const std::string kDataReadFails = "USB2.0 HOST doBOT: bad return from send_in_token 1\n";
const std::string kCswReadFails = "USB2.0 HOST doBOT: bad return from BOTStatus 0, 1\n";
const std::string kCswRefused = "USB2.0 HOST doBOT: bad return from BOTStatus 0, 0\n";
const std::string kCbwFails = "bad return from send_out_token 1\n";
const std::string kInHaltCleared = "USB2.0 HOST doBOT: bulk-in pipe halted, halt cleared\n";
const std::string kSenseFollows = "USB2.0 HOST REQUEST_SENSE(status 1):\n";
const std::string kLockFailed = "[MsdcPelkHost] xServiceOpen: Terminate last service is failed!\r\n";

const std::vector<Row> kRows = {
    // Every road.
    {"NoAnswer", Road::Drive, R"({"fault": "no_answer", "opcode": "0xC3"})", Op::Read, 0, {}, 0, Remedy::None, 15000},
    {"NoAnswer", Road::Scanner, R"({"fault": "no_answer", "opcode": "0xC3"})", Op::Read, 0,
     {kDataReadFails, Inquiry(0, "030000"), kRecovered}, 0, Remedy::None},
    {"NoAnswer", Road::ScannerNoReset, R"({"fault": "no_answer", "opcode": "0xC3"})", Op::Read, 0,
     {kDataReadFails, Inquiry(0, "030000")}, 0, Remedy::Replug},
    {"CheckCondition", Road::Drive, R"({"fault": "check_condition", "opcode": "0xC3", "sense_key": 5, "asc": "0x24"})",
     Op::Read, 0, {}, 0, Remedy::None},
    {"CheckCondition", Road::Scanner,
     R"({"fault": "check_condition", "opcode": "0xC3", "sense_key": 5, "asc": "0x24"})", Op::Read, 0,
     {"USB2.0 HOST REQUEST_SENSE(status 1):\n", Inquiry(0, "052400")}, 0, Remedy::None},
    {"Busy", Road::Drive, R"({"fault": "scsi_status", "opcode": "0xC3", "status": "0x08"})", Op::Read, 0, {}, 0,
     Remedy::None},
    {"Busy", Road::Scanner, R"({"fault": "scsi_status", "opcode": "0xC3", "status": "0x08"})", Op::Read, 0,
     {"USB2.0 HOST REQUEST_SENSE(status 1):\n"}, 0, Remedy::None},
    {"ShortData", Road::Drive, R"({"fault": "short_data", "opcode": "0xC3", "bytes": 8})", Op::Read, 0,
     {"[MsdcPelkHost] xTransmitToDevice: Short data phase 8 of 16 bytes\r\n"}, 0, Remedy::None},
    {"ShortData", Road::Scanner, R"({"fault": "short_data", "opcode": "0xC3", "bytes": 8})", Op::Read, 0,
     {"[MsdcPelkHost] xTransmitToDevice: Short data phase 8 of 16 bytes\r\n"}, 0, Remedy::None},
    {"ShortWrite", Road::Drive, R"({"fault": "short_data", "opcode": "0xC4", "bytes": 8})", Op::Write, 0,
     {"[MsdcPelkHost] xTransmitToDevice: Short data phase 8 of 16 bytes\r\n"}, 0, Remedy::None},
    {"ShortWrite", Road::Scanner, R"({"fault": "short_data", "opcode": "0xC4", "bytes": 8})", Op::Write, 0,
     {"[MsdcPelkHost] xTransmitToDevice: Short data phase 8 of 16 bytes\r\n"}, 0, Remedy::None},
    // A malformed answer to the lock command reads as refused, though the
    // device granted it: every retry is refused for 10 s. The next call
    // finds the lock left behind and clears it.
    {"MalformedLockReply", Road::Drive,
     R"({"fault": "malformed_reply", "group": "0xFF", "operation": 5, "reply_length": 8})", Op::GetData, 0,
     {"[MsdcPelkHost] xServiceLock(): Size not match!\r\n", kLockFailed}, 1, Remedy::None, 10000},
    {"MalformedLockReply", Road::Scanner,
     R"({"fault": "malformed_reply", "group": "0xFF", "operation": 5, "reply_length": 8})", Op::GetData, 0,
     {"[MsdcPelkHost] xServiceLock(): Size not match!\r\n", kLockFailed}, 1, Remedy::None, 10000},
    {"MalformedFinishReply", Road::Drive,
     R"({"fault": "malformed_reply", "group": "0xFF", "operation": 4})", Op::GetData, 1,
     {"[MsdcPelkHost] xServiceIsFinish(): Size not match!\r\n"}, 1, Remedy::None},
    {"UnlockRefused", Road::Drive, R"({"fault": "reply_result", "group": "0xFF", "operation": 6, "result": 0})",
     Op::GetData, 0, {}, 1, Remedy::None},
    {"UnlockRefused", Road::Scanner, R"({"fault": "reply_result", "group": "0xFF", "operation": 6, "result": 0})",
     Op::GetData, 0, {}, 1, Remedy::None},
    // The connect's own identify is a drive's first.
    {"WrongSignature", Road::Drive, R"({"fault": "wrong_signature", "command": 2, "signature": "ACME"})",
     Op::IsAvailable, 0, {}, 1, Remedy::None},
    {"WrongSignature", Road::Scanner, R"({"fault": "wrong_signature", "signature": "ACME"})", Op::IsAvailable, 0, {},
     1, Remedy::None},
    {"LockUp", Road::Drive, R"({"fault": "lock_up", "opcode": "0xC3"})", Op::Read, 0, {}, 0, Remedy::Replug, 15000},
    // The firmware answers no reset either.
    {"LockUp", Road::Scanner, R"({"fault": "lock_up", "opcode": "0xC3"})", Op::Read, 0,
     {kDataReadFails, Inquiry(0, "030000")}, 0, Remedy::Replug},
    // Gone under the request: it fails at once, and the handle with it.
    {"Replug", Road::Drive, R"({"fault": "replug", "opcode": "0xC3"})", Op::Read, 0, {}, 0, Remedy::Reconnect},
    {"Replug", Road::Scanner, R"({"fault": "replug", "opcode": "0xC3"})", Op::Read, 0,
     {kDataReadFails, Inquiry(0, "030000")}, 0, Remedy::Reconnect},
    // The bulk-only framing.
    {"CbwRefused", Road::Scanner, R"({"fault": "cbw_refused", "opcode": "0xC3"})", Op::Read, 0,
     {kCbwFails, Inquiry(0, "030000"), kRecovered}, 0, Remedy::None},
    {"DataFails", Road::Scanner, R"({"fault": "data_fails", "opcode": "0xC3"})", Op::Read, 0,
     {kDataReadFails, Inquiry(0, "030000"), kRecovered}, 0, Remedy::None},
    {"DataFails", Road::ScannerNoReset, R"({"fault": "data_fails", "opcode": "0xC3"})", Op::Read, 0,
     {kDataReadFails, Inquiry(0, "030000")}, 0, Remedy::Replug},
    {"DataOutFails", Road::Scanner, R"({"fault": "data_fails", "opcode": "0xC4"})", Op::Write, 0,
     {"USB2.0 HOST doBOT: bad return from send_out_token 1 (data)\n", Inquiry(0, "030000"), kRecovered}, 0,
     Remedy::None},
    {"CswReadFails", Road::Scanner, R"({"fault": "csw_read_fails", "opcode": "0xC3"})", Op::Read, 0,
     {kCswReadFails, Inquiry(16, "030000"), kRecovered}, 0, Remedy::None},
    {"CswReadFails", Road::ScannerNoReset, R"({"fault": "csw_read_fails", "opcode": "0xC3"})", Op::Read, 0,
     {kCswReadFails, Inquiry(16, "030000")}, 0, Remedy::Replug},
    {"CswWrongTag", Road::Scanner, R"({"fault": "csw_wrong_tag", "opcode": "0xC3"})", Op::Read, 0,
     {"USB2.0 HOST Bad status: 55  53  42  53  02  00  00  00  00  00  00  00  00 ", kCswRefused,
      Inquiry(16, "030000"), kRecovered},
     0, Remedy::None},
    // A wrapper without "USBS" is invalid, whatever its status says.
    {"CswBadSignature", Road::Scanner, R"({"fault": "csw_bad_signature", "opcode": "0xC3"})", Op::Read, 0,
     {"USB2.0 HOST BOTStatus: CSW signature 55 53 42 58 is not USBS\n", kCswRefused, Inquiry(16, "030000"),
      kRecovered},
     0, Remedy::None},
    {"CswPhaseError", Road::Scanner, R"({"fault": "csw_phase_error", "opcode": "0xC3"})", Op::Read, 0,
     {"USB2.0 HOST REQUEST_SENSE(status 2):\n", kRecovered}, 0, Remedy::None},
    {"CswShort", Road::Scanner, R"({"fault": "csw_short", "opcode": "0xC3", "bytes": 12})", Op::Read, 0,
     {"USB2.0 HOST BOTStatus: CSW of 12 bytes < 13\n", kCswRefused, Inquiry(16, "030000"), kRecovered}, 0,
     Remedy::None},
    {"CswShort", Road::ScannerNoReset, R"({"fault": "csw_short", "opcode": "0xC3", "bytes": 12})", Op::Read, 0,
     {"USB2.0 HOST BOTStatus: CSW of 12 bytes < 13\n", kCswRefused, Inquiry(16, "030000")}, 0, Remedy::None},
    {"CswForData", Road::Scanner, R"({"fault": "csw_for_data", "opcode": "0xC3"})", Op::Read, 0,
     {kCswReadFails, Inquiry(13, "030000"), kRecovered}, 0, Remedy::None},
    {"CswForData", Road::ScannerNoReset, R"({"fault": "csw_for_data", "opcode": "0xC3"})", Op::Read, 0,
     {kCswReadFails, Inquiry(13, "030000")}, 0, Remedy::None},
    {"ExtraData", Road::Scanner, R"({"fault": "extra_data", "opcode": "0xC3", "bytes": 13})", Op::Read, 0,
     {"USB2.0 HOST Bad status: A5  A5  A5  A5  A5  A5  A5  A5  A5  A5  A5  A5  A5 ", kCswRefused,
      Inquiry(16, "030000"), kRecovered},
     0, Remedy::None},
    {"ExtraData", Road::ScannerNoReset, R"({"fault": "extra_data", "opcode": "0xC3", "bytes": 13})", Op::Read, 0,
     {kCswRefused, Inquiry(16, "030000")}, 0, Remedy::Replug},
    // A halted data phase: the halt cleared, the status wrapper read (status
    // 1), REQUEST SENSE; no reset, and the next command works.
    {"StallIn", Road::Scanner, R"({"fault": "stall_in", "opcode": "0xC3"})", Op::Read, 0,
     {kDataReadFails, kInHaltCleared, kSenseFollows}, 0, Remedy::None, 0, {kRecovered}},
    // Bulk-in halted where the status wrapper should come: cleared, read again.
    {"StallInOnStatus", Road::Scanner, R"({"fault": "stall_in", "opcode": "0xC4"})", Op::Write, 1,
     {"USB2.0 HOST BOTStatus: bad return from send_in_token\n", kInHaltCleared}, 1, Remedy::None, 0, {kRecovered}},
    {"StallIn", Road::ScannerNoReset, R"({"fault": "stall_in", "opcode": "0xC3"})", Op::Read, 0,
     {kDataReadFails, Inquiry(0, "030000")}, 0, Remedy::Replug},
    {"StallOut", Road::Scanner, R"({"fault": "stall_out", "opcode": "0xC3"})", Op::Read, 0,
     {kCbwFails, Inquiry(0, "030000"), kRecovered}, 0, Remedy::None},
    {"StallOutOfData", Road::Scanner, R"({"fault": "stall_out", "opcode": "0xC4"})", Op::Write, 0,
     {"USB2.0 HOST doBOT: bad return from send_out_token 1 (data)\n",
      "USB2.0 HOST doBOT: bulk-out pipe halted, halt cleared\n", kSenseFollows},
     0, Remedy::None, 0, {kRecovered}},
    {"StallOut", Road::ScannerNoReset, R"({"fault": "stall_out", "opcode": "0xC3"})", Op::Read, 0,
     {kCbwFails, Inquiry(0, "030000")}, 0, Remedy::Replug},
    // A slow pipe is no failure: the bulk-only road sets no time limit.
    {"DelayIn", Road::Scanner, R"({"fault": "delay_in", "opcode": "0xC3", "ms": 5000})", Op::Read, 1, {}, 1,
     Remedy::None, 5000},
    {"DelayOut", Road::Scanner, R"({"fault": "delay_out", "opcode": "0xC3", "ms": 5000})", Op::Read, 1, {}, 1,
     Remedy::None, 5000},
    {"DescriptorFails", Road::Scanner, R"({"fault": "descriptor_fails"})", Op::Connect, 0, {}, 1, Remedy::None},
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name << " " << row.fault; }

const char *RoadName(Road road) {
  switch (road) {
    case Road::Drive: return "Drive";
    case Road::Scanner: return "Scanner";
    default: return "ScannerNoReset";
  }
}

// The simulated devices, but with no reset recovery and no clearing of a
// halted pipe: a platform whose driver offers neither request.
class WithoutReset final : public ForwardingDevices {
 public:
  using ForwardingDevices::ForwardingDevices;
  std::int32_t ClearHalt(HANDLE, BulkPipe) override { return PIPE_CLEAR_UNSUPPORTED; }
  std::int32_t ResetBulkOnly(HANDLE) override { return BULK_RESET_UNSUPPORTED; }
};

class FaultTableTest : public LibraryTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    const Row &row = GetParam();
    const bool drive = row.road == Road::Drive;
    const std::string device = drive ? R"({"letter": "E", "procedures": [], "faults": [)"
                                     : R"({"index": 0, "vendor_id": )" + std::to_string(g_SupportedScanners[0].dwVendorId) +
                                           R"(, "product_id": )" + std::to_string(g_SupportedScanners[0].dwProductId) +
                                           R"(, "faults": [)";
    const std::string text = std::string(R"({"clock": "virtual", ")") + (drive ? "drives" : "scanners") + R"(": [)" +
                             device + row.fault + "]}]}";
    sim::SimWorldConfig world;
    std::string error;
    ASSERT_TRUE(sim::ParseSimulation(text, world, error)) << error;
    sim::AddDevices(world, sim_);
    if (row.road == Road::ScannerNoReset) platform::Install(&withoutReset_, &sim_.System());
    id_ = drive ? 5 : SCANNER_ID_BASE;
    if (row.op != Op::Connect) {
      ASSERT_EQ(PelkUSB_ConnectToDevice(id_), 1);
      // The file's faults count from the start: the connect's identify passed.
    }
    System().ClearTraces();
  }

  std::int32_t Run(Op op) {
    std::array<std::uint8_t, 16> buffer{};
    switch (op) {
      case Op::Read: return PelkUSB_MemoryRead(id_, 0x1000, 16, buffer.data());
      case Op::Write: return PelkUSB_MemoryWrite(id_, 0x1000, 16, buffer.data());
      case Op::IsAvailable: return PelkUSB_ConnectIsAvailable(id_);
      case Op::GetData: return PelkUSB_VenderCmd_GetData(id_, 0x21, buffer.data(), 8);
      case Op::Connect: return PelkUSB_ConnectToDevice(id_);
    }
    return -1;
  }

  CPelkUSB &Slot() { return Slots()[id_ == 5 ? 4 : SCANNER_SLOT]; }

  // The firmware's replug restarts a still-image device's transport too.
  void Replug() {
    if (GetParam().road == Road::Drive) {
      Devices().Drive('E')->Fw().Replug();
    } else {
      Devices().Scanner(0)->Fw().Replug();
    }
  }

  WithoutReset withoutReset_{Devices()};
  std::int32_t id_ = 0;
};

// The lines of `expected` stand in `traces` in this order, others between them.
bool InOrder(const std::vector<std::string> &traces, const std::vector<std::string> &expected) {
  auto at = traces.begin();
  for (const std::string &line : expected) {
    at = std::find(at, traces.end(), line);
    if (at == traces.end()) return false;
    ++at;
  }
  return true;
}

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += "  [" + line + "]\n";
  return text;
}

TEST_P(FaultTableTest, ResultTraceAvailabilityAndTheNextCommand) {
  const Row &row = GetParam();
  const std::uint64_t start = System().NowMs();

  EXPECT_EQ(Run(row.op), row.result);

  EXPECT_TRUE(InOrder(Traces(), row.traces)) << "trace:\n" << Joined(Traces());
  const std::vector<std::string> traces = Traces();
  for (const std::string &line : row.absent)
    EXPECT_EQ(std::count(traces.begin(), traces.end(), line), 0) << line << "trace:\n" << Joined(traces);
  EXPECT_EQ(Fields(Slot()).m_bAvailable, row.available);
  EXPECT_GE(System().NowMs() - start, row.clockMs);
  if (row.clockMs == 0) {
    EXPECT_LT(System().NowMs() - start, 1000u) << "no wait of its own";
  }

  // The fault has struck once; whatever it left behind shows on the next
  // command of the same kind.
  const Op next = row.op;
  if (row.remedy == Remedy::None) {
    EXPECT_EQ(Run(next), 1) << "the next command works as it is";
    return;
  }
  EXPECT_EQ(Run(next), 0) << "the device stays out of reach until " << (row.remedy == Remedy::Replug ? "a replug" : "a connect");
  if (row.remedy == Remedy::Replug) {
    EXPECT_EQ(PelkUSB_ConnectToDevice(id_), row.road == Road::Drive ? 0 : 1)
        << "a connect alone does not help a drive that does not answer";
    EXPECT_EQ(Run(next), 0);
    Replug();
  }
  ASSERT_EQ(PelkUSB_ConnectToDevice(id_), 1);
  EXPECT_EQ(Run(next), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.name) + "_" + RoadName(info.param.road);
                         });

}  // namespace
}  // namespace pelk::test
