// The command block encoding and the pass-through road of xTransmitToDevice:
// the record the platform receives, the guards, the length limits, the use of
// the request's result and of the SCSI status, and the choice of road.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "connect/supported_scanners.h"
#include "core_access.h"
#include "fixture.h"
#include "forwarding_devices.h"
#include "transport/pass_through.h"

namespace pelk::test {
namespace {

using sim::PlatformCall;
using Kind = PlatformCall::Kind;
using Record = std::array<std::uint8_t, 96>;

// Passes every call on to the simulated devices and keeps a copy of each
// pass-through record as the platform receives it, before the device runs.
class RecordingDevices final : public ForwardingDevices {
 public:
  explicit RecordingDevices(sim::SimDevices &inner) : ForwardingDevices(inner) {}

  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override {
    Record copy{};
    // The copy is taken as raw bytes, so padding and the sense area are compared too, not only the
    // named fields. It reads 96 bytes from record, which must therefore be at least that large.
    std::memcpy(copy.data(), record, copy.size());
    records_.push_back(copy);
    return inner_.PassThroughDirect(device, record);
  }

  const std::vector<Record> &Records() const { return records_; }
  void Clear() { records_.clear(); }

 private:
  std::vector<Record> records_;
};

// Writes the lowest byte first: PutLE(r, 12, 65536, 4) stores 00 00 01 00 at offsets 12 to 15. The
// caller must keep at + bytes within 96 and bytes at 8 or less, since nothing here checks either.
void PutLE(Record &r, std::size_t at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) r[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The record as the transport must fill it, built from the byte offsets of
// the 64-bit layout rather than from the core's structure.
Record ExpectedRecord(const CDB &cdb, std::uint8_t dataIn, std::uint32_t length,
                      std::uint32_t timeout, const void *buffer) {
  // Bytes not set below stay zero and are part of the comparison. The transport must therefore
  // clear the record's padding and sense area as well as fill its fields.
  Record r{};
  // The length covers the request structure alone, 56 bytes in the 64-bit layout, and leaves out
  // the sense area that follows it.
  PutLE(r, 0, 56, 2);  // Length
  r[4] = 1;            // TargetId
  r[6] = 16;           // CdbLength
  r[7] = 32;           // SenseInfoLength
  r[8] = dataIn;
  PutLE(r, 12, length, 4);
  PutLE(r, 16, timeout, 4);
  // The 8-byte pointer is aligned to offset 24, so offsets 20 to 23 after the timeout are padding
  // and stay zero.
  PutLE(r, 24, reinterpret_cast<std::uintptr_t>(buffer), 8);
  // The sense area starts 4 bytes after the 56-byte structure and its 32 bytes end at offset 91.
  // The last 4 bytes of the 96 are padding.
  PutLE(r, 32, 60, 4);  // SenseInfoOffset
  std::copy(cdb.begin(), cdb.end(), r.begin() + 36);
  return r;
}

// The packet keeps the raw buffer pointer, so the buffer must outlive each send. Parameter lists
// shorter than six bytes are filled up with zeros.
CMD_PACKET Packet(std::uint8_t opcode, std::uint8_t direction, void *buffer, std::uint32_t length,
                  std::uint32_t address, std::array<std::uint8_t, 6> parameters) {
  return CMD_PACKET{opcode, direction, buffer, length, address, parameters, 0};
}

CMD_PACKET IdentifyPacket(void *word) {
  return Packet(OP_VENDOR_COMMAND, DIRECTION_IN, word, 4, 0, {{GROUP_SERVICE, SERVICE_IDENTIFY, 0, 0, 0, 0}});
}

std::size_t CountCalls(const std::vector<PlatformCall> &calls, Kind kind) {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [kind](const PlatformCall &c) { return c.kind == kind; }));
}

// The simulated platform logs trace messages in the same list as device calls. Dropping them lets
// a test show that a refused command reached no device although it did write its trace line.
std::vector<PlatformCall> CallsOtherThanTrace(const std::vector<PlatformCall> &calls) {
  std::vector<PlatformCall> rest;
  for (const PlatformCall &call : calls)
    if (call.kind != Kind::Trace) rest.push_back(call);
  return rest;
}

const char *const GUARD_LINE = "[MsdcPelkHost] xTransmitToDevice: m_hDisk == INVALID_HANDLE_VALUE\r\n";
// The trace text is compared exactly, so the spelling BLUK and the \r\n ending belong to the
// expected value.
const char *const READ_LINE =
    "[MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ\r\n";
const char *const WRITE_LINE =
    "[MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE\r\n";

// Puts a recorder between the library and the simulated devices. Tests can then check the raw
// record in recorder_, the platform calls and sent commands in sim_, and the slot's own fields for
// the same send.
class TransportTest : public LibraryTest {
 protected:
  TransportTest() : recorder_(sim_.Devices()) {}

  void SetUp() override {
    LibraryTest::SetUp();
    // This has to follow the base SetUp so that the recorder is the device side in use when the
    // test begins. The simulated system side is passed along unchanged.
    platform::Install(&recorder_, &System());
  }

  // Connects removable drive `letter` into its slot and forgets what the
  // connect itself sent.
  CPelkUSB &ConnectDrive(char letter) {
    Devices().AddDrive(letter);
    // Device ids count from 1 and slots from 0: for 'E' (69) the id is 5 and the slot index is 4.
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(PelkUSB_ConnectToDevice(letter - 64), 1);
    Forget();
    return Slots()[letter - 'A'];
  }

  CPelkUSB &ConnectScanner() {
    AddSupportedScanner(0);
    EXPECT_EQ(PelkUSB_ConnectToDevice(256), 1);
    Forget();
    return Slots()[SCANNER_SLOT];
  }

  // Clears the three logs together, so that counts taken afterwards cover only the next send.
  // Connections and slot fields such as m_bAvailable are not touched here.
  void Forget() {
    sim_.ClearCalls();
    System().ClearTraces();
    recorder_.Clear();
  }

  RecordingDevices recorder_;
};

// The expected block is written out by hand, so the encoder is checked against fixed bytes and not
// against itself.
struct EncodingCase {
  const char *name;
  CMD_PACKET packet;
  CDB block;
  bool sendable;  // within the limits, so it can also go through a slot
};

TEST_F(TransportTest, CommandBlockEncoding) {
  // Holds 65536 bytes, enough for the longest case that is sent. The last case claims far more,
  // but is only encoded and never touches the buffer.
  static std::vector<std::uint8_t> buffer(65536);
  void *b = buffer.data();
  // Bytes 2 to 5 hold the address and 6 to 9 the length, both highest byte first, and 10 to 15 the
  // parameters. Address 0x123456 becomes 00 12 34 56 and length 65536 becomes 00 01 00 00.
  const EncodingCase cases[] = {
      {"identify", IdentifyPacket(b),
       {{0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00}},
       true},
      {"memory read 65536 at 0x123456", Packet(OP_MEMORY_READ, DIRECTION_IN, b, 65536, 0x123456, {}),
       {{0xC3, 0x07, 0x00, 0x12, 0x34, 0x56, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
       true},
      {"memory write 3 at 0xA1B2C3D4", Packet(OP_MEMORY_WRITE, DIRECTION_OUT, b, 3, 0xA1B2C3D4, {}),
       {{0xC4, 0x07, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
       true},
      {"vendor data request", Packet(OP_VENDOR_COMMAND, DIRECTION_IN, b, 0x1234, 0, {{0x02, 1, 0x5A}}),
       {{0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x02, 0x01, 0x5A, 0x00, 0x00, 0x00}},
       true},
      {"vendor data set", Packet(OP_VENDOR_COMMAND, DIRECTION_OUT, b, 65536, 0, {{0x02, 3, 0xFF}}),
       {{0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x03, 0xFF, 0x00, 0x00, 0x00}},
       true},
      {"procedure lookup", Packet(OP_VENDOR_COMMAND, DIRECTION_OUT, b, 5, 0, {{0x01, 1}}),
       {{0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
       true},
      {"call result", Packet(OP_VENDOR_COMMAND, DIRECTION_IN, b, 0x10, 0x00100200, {{0x01, 4}}),
       {{0xC5, 0x07, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00}},
       true},
      {"unlock", Packet(OP_VENDOR_COMMAND, DIRECTION_IN, b, 16, 0, {{0xFF, 6}}),
       {{0xC5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0xFF, 0x06, 0x00, 0x00, 0x00, 0x00}},
       true},
      {"every field at its extreme",
       Packet(0xC5, DIRECTION_IN, b, 0xF1E2D3C4, 0xFFFFFFFF, {{1, 2, 3, 4, 5, 6}}),
       {{0xC5, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xF1, 0xE2, 0xD3, 0xC4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
       false},
  };
  CPelkUSB &slot = ConnectDrive('E');
  for (const EncodingCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeCommandBlock(c.packet), c.block);
    if (!c.sendable) continue;
    Forget();
    // The result is ignored on purpose: this test is about the bytes that reach the device, not
    // about whether the device accepts the command.
    slot.xTransmitToDevice(&c.packet);
    const auto sent = sim_.SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::equal(c.block.begin(), c.block.end(), sent[0].begin()));
  }
}

struct RecordCase {
  const char *name;
  std::uint8_t opcode;
  std::uint8_t direction;
  std::uint32_t length;
  std::uint32_t address;
  std::array<std::uint8_t, 6> parameters;
};

TEST_F(TransportTest, PassThroughRecordAsThePlatformReceivesIt) {
  // The cases cover both directions, the longest permitted transfer and an empty one, since
  // direction and length are copied into separate fields of the record.
  const RecordCase cases[] = {
      {"identify", OP_VENDOR_COMMAND, DIRECTION_IN, 4, 0, {{GROUP_SERVICE, SERVICE_IDENTIFY}}},
      {"memory write", OP_MEMORY_WRITE, DIRECTION_OUT, 16, 0x20, {}},
      {"memory read 65536", OP_MEMORY_READ, DIRECTION_IN, 65536, 0, {}},
      {"no data", OP_VENDOR_COMMAND, DIRECTION_IN, 0, 0, {{GROUP_SERVICE, SERVICE_IDENTIFY}}},
  };
  CPelkUSB &slot = ConnectDrive('E');
  std::vector<std::uint8_t> buffer(65536, 0xEE);
  for (const RecordCase &c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    const CMD_PACKET packet = Packet(c.opcode, c.direction, buffer.data(), c.length, c.address, c.parameters);
    EXPECT_EQ(slot.xTransmitToDevice(&packet), 1);
    ASSERT_EQ(recorder_.Records().size(), 1u);
    // 15 is the timeout a slot uses until PelkUSB_Cfg_DeviceTimeOutSet changes it. The data
    // pointer must be the caller's own buffer, so a transport that copied through another buffer
    // would fail here.
    EXPECT_EQ(recorder_.Records()[0],
              ExpectedRecord(EncodeCommandBlock(packet), c.direction, c.length, 15, buffer.data()));
    const auto calls = sim_.Calls();
    // The list also holds trace messages, so a size of one shows both that there was a single
    // request and that a successful send writes no trace.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::PassThrough);
    EXPECT_EQ(calls[0].handle, Fields(slot).m_hDisk);
    EXPECT_EQ(calls[0].length, c.length);
  }
}

TEST_F(TransportTest, DataArrivesInTheSendersBuffer) {
  CPelkUSB &slot = ConnectDrive('E');
  std::array<std::uint8_t, 4> word{};
  const CMD_PACKET packet = IdentifyPacket(word.data());
  EXPECT_EQ(slot.xTransmitToDevice(&packet), 1);
  EXPECT_EQ(word, (std::array<std::uint8_t, 4>{{'P', 'E', 'L', 'K'}}));
}

TEST_F(TransportTest, HandleGuardSendsNothingAndKeepsAvailability) {
  struct Case {
    std::int32_t slotIndex;
    std::int32_t cDevice;
    std::int32_t available;
  };
  // The guard runs before either road is chosen.
  const Case cases[] = {{4, 0x20, 1}, {4, 'E', 0}, {SCANNER_SLOT, 300, 1}, {SCANNER_SLOT, 300, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.cDevice) + "/" + std::to_string(c.available));
    CPelkUSB &slot = Slots()[c.slotIndex];
    Fields(slot).m_cDevice = c.cDevice;
    Fields(slot).m_bAvailable = c.available;
    Forget();
    std::array<std::uint8_t, 4> word{};
    const CMD_PACKET packet = IdentifyPacket(word.data());
    EXPECT_EQ(slot.xTransmitToDevice(&packet), 0);
    EXPECT_EQ(Traces(), std::vector<std::string>{GUARD_LINE});
    EXPECT_TRUE(CallsOtherThanTrace(sim_.Calls()).empty());
    // A refusal by the guard says nothing about the device, so the flag keeps its value. A request
    // that is sent and fails clears it instead.
    EXPECT_EQ(Fields(slot).m_bAvailable, c.available);
  }
}

struct LimitCase {
  std::uint8_t direction;
  std::uint32_t length;
  const char *line;  // nullptr: sent
};

// 65536 is the last length accepted and 65537 the first refused. Read as a signed number,
// 0x80000000 would be negative and slip under the limit. The direction decides which of the two
// messages is traced.
const LimitCase LIMIT_CASES[] = {
    {DIRECTION_IN, 65536, nullptr},
    {DIRECTION_OUT, 65536, nullptr},
    {DIRECTION_IN, 65537, READ_LINE},
    {DIRECTION_OUT, 65537, WRITE_LINE},
    {DIRECTION_IN, 0x80000000u, READ_LINE},  // compared unsigned
    {DIRECTION_OUT, 0x80000000u, WRITE_LINE},
    {DIRECTION_IN, 0xFFFFFFFFu, READ_LINE},
    {DIRECTION_OUT, 0xFFFFFFFFu, WRITE_LINE},
};

TEST_F(TransportTest, LengthLimitsPerDirection) {
  CPelkUSB &slot = ConnectDrive('E');
  std::vector<std::uint8_t> buffer(65537);
  std::array<std::uint8_t, 4> word{};
  for (const bool earlierSuccess : {true, false}) {
    for (const LimitCase &c : LIMIT_CASES) {
      SCOPED_TRACE(std::to_string(c.direction) + " " + std::to_string(c.length) +
                   (earlierSuccess ? " after success" : " after failure"));
      // The earlier command sets m_bAvailable the way a real outcome does.
      if (!earlierSuccess) Devices().FailPassThrough(1);
      const CMD_PACKET earlier = IdentifyPacket(word.data());
      EXPECT_EQ(slot.xTransmitToDevice(&earlier), earlierSuccess ? 1 : 0);
      ASSERT_EQ(Fields(slot).m_bAvailable, earlierSuccess ? 1 : 0);
      Forget();

      // The opcode has to suit the direction here, because the accepted lengths really reach the
      // device and must succeed.
      const std::uint8_t opcode = c.direction == DIRECTION_IN ? OP_MEMORY_READ : OP_MEMORY_WRITE;
      const CMD_PACKET packet = Packet(opcode, c.direction, buffer.data(), c.length, 0, {});
      const std::int32_t result = slot.xTransmitToDevice(&packet);
      if (c.line == nullptr) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(Fields(slot).m_bAvailable, 1);
        EXPECT_TRUE(Traces().empty());
        ASSERT_EQ(recorder_.Records().size(), 1u);
        EXPECT_EQ(recorder_.Records()[0],
                  ExpectedRecord(EncodeCommandBlock(packet), c.direction, c.length, 15, buffer.data()));
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Fields(slot).m_bAvailable, earlierSuccess ? 1 : 0);
        EXPECT_EQ(Traces(), std::vector<std::string>{c.line});
        EXPECT_TRUE(CallsOtherThanTrace(sim_.Calls()).empty());
      }
    }
  }
}

TEST_F(TransportTest, LengthLimitsComeBeforeTheBulkOnlyRoad) {
  CPelkUSB &slot = ConnectScanner();
  std::vector<std::uint8_t> buffer(65537);
  for (const std::int32_t available : {1, 0}) {
    for (const LimitCase &c : LIMIT_CASES) {
      // Accepted lengths are left out, as only the order of the checks matters here: a refused
      // length must cause no bulk or pipe call at all.
      if (c.line == nullptr) continue;
      SCOPED_TRACE(std::to_string(c.direction) + " " + std::to_string(c.length));
      Fields(slot).m_bAvailable = available;
      Forget();
      // The read opcode is used even with DIRECTION_OUT. The command never leaves the transport,
      // and the expected message shows that the limit follows the direction and not the opcode.
      const CMD_PACKET packet = Packet(OP_MEMORY_READ, c.direction, buffer.data(), c.length, 0, {});
      EXPECT_EQ(slot.xTransmitToDevice(&packet), 0);
      EXPECT_EQ(Fields(slot).m_bAvailable, available);
      EXPECT_EQ(Traces(), std::vector<std::string>{c.line});
      EXPECT_TRUE(CallsOtherThanTrace(sim_.Calls()).empty());
    }
  }
}

TEST_F(TransportTest, ZeroLengthIsSent) {
  CPelkUSB &slot = ConnectDrive('E');
  std::array<std::uint8_t, 4> word{};
  for (const std::uint8_t direction : {DIRECTION_IN, DIRECTION_OUT}) {
    // The conversion to int makes the trace show a number, where a std::uint8_t would be printed
    // as a character.
    SCOPED_TRACE(int{direction});
    Forget();
    const CMD_PACKET packet = Packet(OP_VENDOR_COMMAND, direction, word.data(), 0, 0, {{GROUP_SERVICE, 4}});
    // Only the sending is checked. An empty transfer must not be dropped or answered by the
    // transport itself, whatever the device makes of it.
    slot.xTransmitToDevice(&packet);
    ASSERT_EQ(recorder_.Records().size(), 1u);
    EXPECT_EQ(recorder_.Records()[0], ExpectedRecord(EncodeCommandBlock(packet), direction, 0, 15, word.data()));
    const auto sent = sim_.SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    for (int i = 6; i <= 9; ++i) EXPECT_EQ(sent[0][i], 0) << i;
  }
}

TEST_F(TransportTest, ScsiStatusOtherThanGoodFails) {
  CPelkUSB &slot = ConnectDrive('E');
  std::array<std::uint8_t, 4> word{};
  const CMD_PACKET packet = IdentifyPacket(word.data());
  for (const std::uint8_t status : {0x02, 0x08, 0x18, 0x28}) {
    SCOPED_TRACE(int{status});
    // A good send first puts m_bAvailable at 1, so the 0 expected after the bad status is a real
    // change in each round.
    ASSERT_EQ(slot.xTransmitToDevice(&packet), 1);
    Forget();
    emu::Fault answer = emu::Fault::Next(emu::FaultKind::Status);
    answer.status = status;
    Devices().Drive('E')->Fw().InjectFault(answer);
    EXPECT_EQ(slot.xTransmitToDevice(&packet), 0);
    EXPECT_EQ(Fields(slot).m_bAvailable, 0);
    const auto calls = sim_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::PassThrough);
    // The platform reports success, so the 0 returned to the caller can only come from the SCSI
    // status in the record.
    EXPECT_EQ(calls[0].result, 1);  // the request itself succeeded
    EXPECT_TRUE(Traces().empty());
  }

  // A command the firmware itself refuses.
  emu::Fault fault;
  fault.match.opcode = OP_MEMORY_READ;
  fault.kind = emu::FaultKind::CheckCondition;
  Devices().Drive('E')->Fw().InjectFault(fault);
  std::array<std::uint8_t, 16> data{};
  const CMD_PACKET read = Packet(OP_MEMORY_READ, DIRECTION_IN, data.data(), 16, 0, {});
  EXPECT_EQ(slot.xTransmitToDevice(&read), 0);
  EXPECT_EQ(Fields(slot).m_bAvailable, 0);
  // The next command that goes through sets it again.
  EXPECT_EQ(slot.xTransmitToDevice(&read), 1);
  EXPECT_EQ(Fields(slot).m_bAvailable, 1);
}

TEST_F(TransportTest, FailedRequestFails) {
  CPelkUSB &slot = ConnectDrive('E');
  std::array<std::uint8_t, 4> word{};
  const CMD_PACKET packet = IdentifyPacket(word.data());

  Devices().FailPassThrough(1);
  EXPECT_EQ(slot.xTransmitToDevice(&packet), 0);
  EXPECT_EQ(Fields(slot).m_bAvailable, 0);
  EXPECT_TRUE(Traces().empty());
  // The slot recovers on the next good send without being connected again.
  EXPECT_EQ(slot.xTransmitToDevice(&packet), 1);
  EXPECT_EQ(Fields(slot).m_bAvailable, 1);

  // A device that does not answer: the request fails once its time limit,
  // the slot's timeout, has run out.
  ASSERT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(5, 3), 1);
  emu::Fault fault;
  fault.kind = emu::FaultKind::NoAnswer;
  Devices().Drive('E')->Fw().InjectFault(fault);
  // The time comes from the simulated system's clock, which allows an exact comparison: the wait
  // must be the full timeout, with nothing added by a retry or a pause.
  const std::uint64_t start = System().NowMs();
  EXPECT_EQ(slot.xTransmitToDevice(&packet), 0);
  EXPECT_EQ(Fields(slot).m_bAvailable, 0);
  EXPECT_EQ(System().NowMs() - start, 3000u);

  // An unplugged drive: its handle no longer answers.
  Devices().RemoveDrive('E');
  // The unanswered request above left the flag at 0. Without setting it back to 1, the last check
  // would pass even if this failure did not clear it.
  Fields(slot).m_bAvailable = 1;
  EXPECT_EQ(slot.xTransmitToDevice(&packet), 0);
  EXPECT_EQ(Fields(slot).m_bAvailable, 0);
}

TEST_F(TransportTest, TimeOutValueFollowsTheSlotsTimeoutAtEachSend) {
  CPelkUSB &slot = ConnectDrive('E');
  std::array<std::uint8_t, 4> word{};
  const CMD_PACKET packet = IdentifyPacket(word.data());
  struct Step {
    std::int32_t setId;  // 0: no change before this send
    std::uint32_t value;
    std::uint32_t expected;
  };
  // The default 15 holds until id 5 is set to 40, and 40 then stays for the next send. Setting id
  // 6 to 99 belongs to another slot and leaves E at 40. The values 0 and 0xFFFFFFFF go into the
  // record as they are, with no clamping.
  const Step steps[] = {{0, 0, 15}, {5, 40, 40}, {0, 0, 40}, {6, 99, 40}, {5, 0, 0}, {5, 0xFFFFFFFF, 0xFFFFFFFF}};
  for (const Step &s : steps) {
    if (s.setId != 0) {
      ASSERT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(s.setId, s.value), 1);
    }
    recorder_.Clear();
    slot.xTransmitToDevice(&packet);
    ASSERT_EQ(recorder_.Records().size(), 1u);
    // The 1 and 4 are the direction and length of IdentifyPacket. Only the timeout bytes of the
    // record differ from step to step.
    EXPECT_EQ(recorder_.Records()[0], ExpectedRecord(EncodeCommandBlock(packet), 1, 4, s.expected, word.data()));
  }
}

// m_cDevice read as a signed number picks the road: below 256 pass-through,
// from 256 on the bulk-only transport on the pipes.
TEST_F(TransportTest, DeviceNumberChoosesTheRoad) {
  struct Case {
    std::int32_t cDevice;
    bool bulkOnly;
  };
  // 255 and 256 are the two sides of the boundary. INT32_MIN shows the signed comparison: read as
  // unsigned it would be 0x80000000 and go to the bulk-only road.
  const Case cases[] = {{'Z', false}, {255, false}, {INT32_MIN, false}, {256, true}, {1255, true}, {INT32_MAX, true}};
  CPelkUSB &slot = ConnectDrive('Z');
  ASSERT_EQ(Fields(slot).m_cDevice, 90);
  std::array<std::uint8_t, 4> word{};
  const CMD_PACKET packet = IdentifyPacket(word.data());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cDevice);
    // Only the number changes, while the handle is still that of drive Z. The road is thus shown
    // to depend on m_cDevice alone, and the result is ignored because the bulk-only sends cannot
    // succeed on this handle.
    Fields(slot).m_cDevice = c.cDevice;
    Forget();
    slot.xTransmitToDevice(&packet);
    const auto calls = sim_.Calls();
    EXPECT_EQ(CountCalls(calls, Kind::PassThrough), c.bulkOnly ? 0u : 1u);
    // The bulk-only road starts by taking the device for the command (a
    // drive's handle is refused there, before any pipe call).
    EXPECT_EQ(CountCalls(calls, Kind::BeginBulkCommand), c.bulkOnly ? 1u : 0u);
  }
}

TEST_F(TransportTest, ScannerSlotUsesThePipes) {
  CPelkUSB &slot = ConnectScanner();
  ASSERT_EQ(Fields(slot).m_cDevice, 256);
  std::array<std::uint8_t, 4> word{};
  const CMD_PACKET packet = IdentifyPacket(word.data());
  EXPECT_EQ(slot.xTransmitToDevice(&packet), 1);
  const auto calls = sim_.Calls();
  EXPECT_EQ(CountCalls(calls, Kind::PassThrough), 0u);
  // Only the use of both pipes is required, not a number of transfers, so the test does not depend
  // on how the transport splits a command.
  EXPECT_GT(CountCalls(calls, Kind::WritePipe), 0u);
  EXPECT_GT(CountCalls(calls, Kind::ReadPipe), 0u);
  const auto sent = sim_.SentCommands();
  ASSERT_EQ(sent.size(), 1u);
  // These are the same bytes the encoding test expects for identify, so both roads carry the same
  // command block.
  EXPECT_EQ(sent[0], (emu::Cdb{{0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0}}));
  EXPECT_EQ(word, (std::array<std::uint8_t, 4>{{'P', 'E', 'L', 'K'}}));
}

}  // namespace
}  // namespace pelk::test
