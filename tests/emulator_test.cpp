// The device emulator on its own: the firmware's replies byte for byte, its
// scripting and faults, and the bulk-only framing of the still-image device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "transport/pass_through.h"

namespace pelk::emu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Built with the library's own encoder, so the firmware is tested on the blocks the library would
// send. Mind the order of the arguments: length comes before code and address, so a call to 0x1234
// with two argument bytes ends in `2, 0, 0x1234`.
Cdb Vendor(std::uint8_t group, std::uint8_t operation, std::uint32_t length,
           std::uint8_t code = 0, std::uint32_t address = 0) {
  CMD_PACKET packet{OP_VENDOR_COMMAND, 0, nullptr, length, address, {group, operation, code, 0, 0, 0}, 0};
  return EncodeCommandBlock(packet);
}

// The opcode is free, so the tests also use this to send opcodes the firmware does not know, such
// as 0x55, in an otherwise well-formed block.
Cdb Memory(std::uint8_t opcode, std::uint32_t address, std::uint32_t length) {
  CMD_PACKET packet{opcode, 0, nullptr, length, address, {0, 0, 0, 0, 0, 0}, 0};
  return EncodeCommandBlock(packet);
}

Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Little-endian: starts at the highest byte, at + 3, and shifts down to at, so 00 01 10 00 reads
// as 0x00100100. The caller must make sure four bytes exist from `at` on; nothing is checked here.
std::uint32_t Word(const Bytes &bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

// A firmware with a command helper: data-in commands get a buffer of the
// given length (pre-filled with 0xEE, so untouched bytes show).
class FirmwareTest : public ::testing::Test {
 protected:
  explicit FirmwareTest(FirmwareConfig config = {}) : fw_(std::move(config)) {}
  // The buffer length is passed apart from the length inside the command block, so a test can
  // offer more room than the block asks for, as the INQUIRY with allocation length 5 and a 36-byte
  // buffer does.
  Completion In(const Cdb &cdb, std::uint32_t length) {
    data_.assign(length, 0xEE);
    return fw_.Execute(cdb, true, data_.data(), length);
  }
  // The bytes are moved into data_, which replaces what an earlier data-in command left there.
  // Compare a reply before sending the next command.
  Completion Out(const Cdb &cdb, Bytes bytes) {
    data_ = std::move(bytes);
    return fw_.Execute(cdb, false, data_.data(), static_cast<std::uint32_t>(data_.size()));
  }
  // Service replies are 16 bytes long. A bad status is recorded with EXPECT, so the caller still
  // gets the buffer, with 0xEE wherever nothing was written.
  Bytes Service(std::uint8_t operation) {
    EXPECT_EQ(In(Vendor(GROUP_SERVICE, operation, 16), 16).status, SCSI_GOOD);
    return data_;
  }
  // The result is the third 32-bit word, at offset 8. This sends a real command: asking for
  // SERVICE_LOCK or SERVICE_UNLOCK here changes the lock, and SERVICE_IS_FINISH uses up a busy
  // poll.
  std::uint32_t ServiceResult(std::uint8_t operation) { return Word(Service(operation), 8); }
  // Checks fixed-format sense data: 0x70 marks a current error, the key is in byte 2 and the
  // additional code in byte 12. Byte 7 counts what follows the first eight bytes, so 10 stands for
  // 18 bytes in all.
  void ExpectSense(std::uint8_t key, std::uint8_t asc) {
    const auto sense = fw_.TakeSense();
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], key);
    EXPECT_EQ(sense[7], 10);
    EXPECT_EQ(sense[12], asc);
  }

  Firmware fw_;
  // Buffer of the latest In or Out. The helpers built on them, ServiceResult included, overwrite
  // it too.
  Bytes data_;
};

TEST_F(FirmwareTest, IdentifyAnswersTheSignature) {
  Completion done = In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);
  EXPECT_TRUE(done.answered);
  EXPECT_EQ(done.status, SCSI_GOOD);
  EXPECT_EQ(done.transferred, 4u);
  EXPECT_EQ(data_, Text("PELK"));

  // A changed signature shows in the very next identify; no reset is needed.
  fw_.SetSignature({{'A', 'B', 'C', 'D'}});
  In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);
  EXPECT_EQ(data_, Text("ABCD"));
}

// The count moved is the smaller of the request and the four signature bytes. Asking for 6 leaves
// the last two at the 0xEE fill, and asking for 2 cuts the signature to its first half.
TEST_F(FirmwareTest, IdentifyOfAnotherLengthMovesOnlyTheSignature) {
  Completion done = In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 6), 6);
  EXPECT_EQ(done.transferred, 4u);
  EXPECT_EQ(data_, (Bytes{'P', 'E', 'L', 'K', 0xEE, 0xEE}));
  done = In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 2), 2);
  EXPECT_EQ(done.transferred, 2u);
  EXPECT_EQ(data_, Text("PE"));
}

// One row of the service table: the lock state set beforehand, the result word expected, and the
// lock state the command must leave behind.
struct ServiceCase {
  const char *name;
  std::uint8_t operation;
  bool lockHeldBefore;
  std::uint32_t result;
  bool lockHeldAfter;
};

class ServiceReplyTest : public FirmwareTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceReplyTest, AnswersSixteenBytesWithTheResultInWordTwo) {
  const ServiceCase &c = GetParam();
  fw_.SetLockHeld(c.lockHeldBefore);
  const Bytes reply = Service(c.operation);
  // Word 0 holds the reply's own length, word 2 the result, and the rest must be zero. Setting
  // single bytes is enough because both values are below 256.
  Bytes expected(16, 0);
  expected[0] = 16;
  expected[8] = static_cast<std::uint8_t>(c.result);
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(fw_.LockHeld(), c.lockHeldAfter);
}

// A refused lock answers 0 and leaves the lock held, and unlocking a free lock answers 0 rather
// than failing. The names become test-name suffixes, so they must stay unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Operations, ServiceReplyTest,
    ::testing::Values(ServiceCase{"IsLockFree", SERVICE_IS_LOCK, false, 0, false},
                      ServiceCase{"IsLockHeld", SERVICE_IS_LOCK, true, 1, true},
                      ServiceCase{"IsFinishIdle", SERVICE_IS_FINISH, false, 1, false},
                      ServiceCase{"LockGrantedWhenFree", SERVICE_LOCK, false, 1, true},
                      ServiceCase{"LockRefusedWhenHeld", SERVICE_LOCK, true, 0, true},
                      ServiceCase{"UnlockReleases", SERVICE_UNLOCK, true, 1, false},
                      ServiceCase{"UnlockOfAFreeLock", SERVICE_UNLOCK, false, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Walks one lock through its whole cycle. The second request answers 0 although it comes from the
// same caller, so the lock does not nest and a single unlock frees it.
TEST_F(FirmwareTest, LockIsGrantedOnceUntilUnlocked) {
  EXPECT_EQ(ServiceResult(SERVICE_LOCK), 1u);
  EXPECT_EQ(ServiceResult(SERVICE_LOCK), 0u);
  EXPECT_EQ(ServiceResult(SERVICE_IS_LOCK), 1u);
  EXPECT_EQ(ServiceResult(SERVICE_UNLOCK), 1u);
  EXPECT_EQ(ServiceResult(SERVICE_IS_LOCK), 0u);
  EXPECT_EQ(ServiceResult(SERVICE_LOCK), 1u);
}

TEST_F(FirmwareTest, ConfiguredLockIsHeldAtStart) {
  FirmwareConfig config;
  config.lockHeld = true;
  // A separate firmware is needed because the fixture's own is built from the default
  // configuration, in which the lock starts free.
  Firmware held(config);
  EXPECT_TRUE(held.LockHeld());
}

// Three threads compete for the one lock through ordinary commands, and a counter kept outside the
// firmware detects two of them holding it at once.
TEST(FirmwareConcurrency, TwoLockGrantsNeverOverlap) {
  Firmware fw;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> grants{0};
  auto worker = [&] {
    for (int i = 0; i < 2000; ++i) {
      std::uint8_t reply[16] = {};
      fw.Execute(Vendor(GROUP_SERVICE, SERVICE_LOCK, 16), true, reply, 16);
      // Byte 8 is the low byte of the result word. A refused try is not repeated; it simply uses
      // up one of the 2000 rounds.
      if (reply[8] != 1) continue;
      ++grants;
      // fetch_add returns the count before the addition, so anything but 0 means another thread
      // was inside. The count must drop again before the unlock is sent; otherwise the next winner
      // could see this thread's entry and report a false overlap.
      if (holders.fetch_add(1) != 0) ++overlaps;
      holders.fetch_sub(1);
      fw.Execute(Vendor(GROUP_SERVICE, SERVICE_UNLOCK, 16), true, reply, 16);
    }
  };
  std::thread a(worker), b(worker), c(worker);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Without this the test would also pass if no lock were ever granted. Since each grant is
  // followed by an unlock, the lock must be free once all threads have ended.
  EXPECT_GT(grants.load(), 0);
  EXPECT_FALSE(fw.LockHeld());
}

// It is the queries that use up the count: two answer 0 for working, and from the third on the
// answer stays 1.
TEST_F(FirmwareTest, BusyForPollsReportsWorkingForExactlyThatManyQueries) {
  fw_.BusyForPolls(2);
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 0u);
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 0u);
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 1u);
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 1u);
}

TEST_F(FirmwareTest, BusyUntilFollowsTheDeviceClock) {
  std::uint64_t now = 0;
  // The clock reads `now` by reference, so assigning to it moves the device's time without any
  // waiting. The end is exclusive: at 499 the device still works, at 500 it is finished.
  fw_.SetClock([&now] { return now; });
  fw_.BusyUntil(500);
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 0u);
  now = 499;
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 0u);
  now = 500;
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 1u);
}

TEST_F(FirmwareTest, BusyPollsFollowEveryRequestAndCallButNotOtherCommands) {
  fw_.SetBusyPolls(3);
  fw_.AddProcedure({"echo", 0x100, EchoProcedure(), 0});
  fw_.SetLockHeld(true);
  Out(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_SET, 2, 9), {1, 2});
  In(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_FETCH, 2, 9), 2);
  // Storing and fetching vendor data start no work, so the three configured polls have not been
  // armed and the first query already answers finished.
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 1u);

  for (const Cdb &start : {Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_REQUEST, 0, 9),
                           Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_CALL, 0, 0, 0x100)}) {
    // Byte 11 of the block carries the operation, so the comparison picks data-in for the
    // vendor-data request. The data phase is empty, which is why a null buffer will do.
    ASSERT_EQ(fw_.Execute(start, start[11] == VENDOR_DATA_REQUEST, nullptr, 0).status, SCSI_GOOD);
    // The count is armed afresh by each command of the outer loop, giving three working answers
    // both times; the index in the message shows which poll went wrong.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 0u) << i;
    EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 1u);
  }
}

TEST_F(FirmwareTest, ProcedureWorksForItsOwnPollsOnTopOfTheConfigured) {
  fw_.SetBusyPolls(1);
  fw_.AddProcedure({"slow", 0x200, EchoProcedure(), 2});
  fw_.SetLockHeld(true);
  Out(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_CALL, 1, 0, 0x200), {7});
  // The configured poll and the procedure's own two add up: 1 + 2 = 3 working answers before the
  // finished one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 0u) << i;
  EXPECT_EQ(ServiceResult(SERVICE_IS_FINISH), 1u);
}

TEST_F(FirmwareTest, VendorDataIsStoredUnderItsCodeAndFetchedCutOrPadded) {
  fw_.SetLockHeld(true);
  EXPECT_EQ(Out(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_SET, 6, 0xA5), {1, 2, 3, 4, 5, 6}).status, SCSI_GOOD);
  // A second code is filled in between to show that the codes do not share storage; the check that
  // follows still finds all six bytes under 0xA5.
  Out(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_SET, 2, 0x01), {9, 9});
  EXPECT_EQ(fw_.VendorData().at(0xA5), (Bytes{1, 2, 3, 4, 5, 6}));

  EXPECT_EQ(In(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_FETCH, 4, 0xA5), 4).transferred, 4u);
  EXPECT_EQ(data_, (Bytes{1, 2, 3, 4}));
  // The earlier four-byte fetch consumed nothing: all six bytes come again, followed by two zeros
  // that fill the eight requested. Padding counts as transferred.
  EXPECT_EQ(In(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_FETCH, 8, 0xA5), 8).transferred, 8u);
  EXPECT_EQ(data_, (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
  In(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_FETCH, 3, 0x77), 3);
  EXPECT_EQ(data_, (Bytes{0, 0, 0})) << "a code with nothing stored";
}

// The request does not deliver the stored bytes, even with 1, 2, 3 waiting under the same code.
// The data come with a later fetch, so a data phase on the request carries only zeros.
TEST_F(FirmwareTest, VendorDataRequestFillsItsDataPhaseWithZeros) {
  fw_.SetLockHeld(true);
  fw_.SetVendorData(3, {1, 2, 3});
  EXPECT_EQ(In(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_REQUEST, 5, 3), 5).transferred, 5u);
  EXPECT_EQ(data_, Bytes(5, 0));
}

TEST_F(FirmwareTest, MemoryReadsAndWritesWithinItsSize) {
  fw_.WriteMemory(0x100, {1, 2, 3, 4});
  // Starts one byte before the written block and ends one byte after it, 0xFF to 0x104. The zeros
  // at both ends show that untouched memory reads as zero.
  EXPECT_EQ(In(Memory(OP_MEMORY_READ, 0xFF, 6), 6).status, SCSI_GOOD);
  EXPECT_EQ(data_, (Bytes{0, 1, 2, 3, 4, 0}));
  EXPECT_EQ(Out(Memory(OP_MEMORY_WRITE, 0x102, 3), {7, 8, 9}).status, SCSI_GOOD);
  EXPECT_EQ(fw_.ReadMemory(0x100, 6), (Bytes{1, 2, 7, 8, 9, 0}));
}

TEST(FirmwareMemoryWindow, WindowAtTheTopRunsOnThroughZero) {
  FirmwareConfig config;
  config.memoryBase = 0xFFFFFFF0;
  config.memorySize = 0x20;  // 0xFFFFFFF0..0xFFFFFFFF, then 0x0..0xF
  Firmware fw(config);
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // Seen as offsets from the base, modulo 2^32, the write starts at 0xC and ends at 0x14, inside
  // the 0x20 bytes. Its first four bytes land at the top of the address space and the other four
  // at address 0.
  ASSERT_EQ(fw.Execute(Memory(OP_MEMORY_WRITE, 0xFFFFFFFC, 8), false, data.data(), 8).status, SCSI_GOOD);
  EXPECT_EQ(fw.ReadMemory(0xFFFFFFFC, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(fw.ReadMemory(0x0, 4), (Bytes{5, 6, 7, 8}));
  // Address 0xF is offset 0x1F, the last byte of the window, so the two-byte read from 0xE just
  // fits.
  fw.WriteMemory(0xF, {0x99});
  Bytes in(2, 0xEE);
  ASSERT_EQ(fw.Execute(Memory(OP_MEMORY_READ, 0xE, 2), true, in.data(), 2).status, SCSI_GOOD);
  EXPECT_EQ(in, (Bytes{0, 0x99}));
  // Below the window and past its end alike are outside.
  EXPECT_EQ(fw.Execute(Memory(OP_MEMORY_READ, 0xFFFFFFEF, 1), true, in.data(), 1).status, SCSI_CHECK_CONDITION);
  // The first byte, at offset 0x1F, is inside and the second is not. One byte outside is enough to
  // refuse the whole command.
  EXPECT_EQ(fw.Execute(Memory(OP_MEMORY_READ, 0xF, 2), true, in.data(), 2).status, SCSI_CHECK_CONDITION);
  // ReadMemory has no status to return; a range outside the window gives an empty vector instead.
  EXPECT_TRUE(fw.ReadMemory(0x10, 1).empty());
}

// An address range and whether it lies wholly inside the default 64 KiB of memory.
struct BoundsCase {
  std::uint32_t address;
  std::uint32_t length;
  bool inside;
};

class MemoryBoundsTest : public FirmwareTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(MemoryBoundsTest, OutsideMemoryIsCheckConditionWithLbaOutOfRange) {
  const BoundsCase &c = GetParam();
  // The table's addresses are chosen around this size. If the default changes, the test stops here
  // rather than failing row by row.
  ASSERT_EQ(fw_.MemorySize(), 0x10000u);
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    const Completion done = read ? In(Memory(OP_MEMORY_READ, c.address, c.length), c.length)
                                 : Out(Memory(OP_MEMORY_WRITE, c.address, c.length), Bytes(c.length, 0x5A));
    // A refusal is still an answer. `answered` turns false only when the device stays silent,
    // which the host sees as a different kind of failure.
    EXPECT_TRUE(done.answered);
    if (c.inside) {
      EXPECT_EQ(done.status, SCSI_GOOD);
    } else {
      EXPECT_EQ(done.status, SCSI_CHECK_CONDITION);
      ExpectSense(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    }
  }
}

// 0xFFFC + 4 is exactly 0x10000 and fits; one byte more does not. An empty range at the end is
// allowed. 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a plain check of the sum would let that row
// through.
INSTANTIATE_TEST_SUITE_P(Ranges, MemoryBoundsTest,
                         ::testing::Values(BoundsCase{0xFFFC, 4, true}, BoundsCase{0xFFFC, 5, false},
                                           BoundsCase{0x10000, 0, true}, BoundsCase{0x10000, 1, false},
                                           BoundsCase{0xFFFFFFFF, 2, false}));

class ProcedureTest : public FirmwareTest {
 protected:
  // Lookups and calls count as violations while the lock is free, so the fixture holds it from the
  // start, as a host following the protocol would.
  void SetUp() override {
    fw_.AddProcedure({"echo", 0x00100000, EchoProcedure(), 0});
    fw_.AddProcedure({"invert", 0x00100100, InvertProcedure(), 0});
    fw_.AddProcedure({"checksum", 0x00100200, ChecksumProcedure(), 0});
    fw_.SetLockHeld(true);
  }
  // A lookup takes two commands: the name goes out with its terminating zero byte, then the
  // address is read with a command of its own. An unknown name gives 0 and no error.
  std::uint32_t Lookup(const std::string &name) {
    Bytes bytes = Text(name);
    bytes.push_back(0);
    Out(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP, static_cast<std::uint32_t>(bytes.size())), bytes);
    In(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP_RESULT, 4), 4);
    return Word(data_, 0);
  }
  // The call and the reading of its result are separate commands, and both announce the length of
  // the arguments. No polling is needed between them because this fixture configures no busy
  // polls.
  Bytes Call(std::uint32_t address, Bytes arguments) {
    const auto length = static_cast<std::uint32_t>(arguments.size());
    EXPECT_EQ(Out(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_CALL, length, 0, address), arguments).status, SCSI_GOOD);
    In(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_CALL_RESULT, length, 0, address), length);
    return data_;
  }
};

TEST_F(ProcedureTest, LookupAnswersTheAddressLittleEndianAndZeroWhenUnknown) {
  EXPECT_EQ(Lookup("invert"), 0x00100100u);
  // Asked for a second time without a new lookup, the firmware repeats its last answer. The raw
  // bytes are compared here, since Word would hide the byte order.
  In(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP_RESULT, 4), 4);
  EXPECT_EQ(data_, (Bytes{0x00, 0x01, 0x10, 0x00}));
  EXPECT_EQ(Lookup("missing"), 0u);
  EXPECT_EQ(Lookup(""), 0u);
}

TEST_F(ProcedureTest, BuiltInProceduresAnswerTheirResultBlocks) {
  EXPECT_EQ(Call(0x00100000, {1, 2, 3}), (Bytes{1, 2, 3}));
  EXPECT_EQ(Call(0x00100100, {0x00, 0x0F, 0xFF}), (Bytes{0xFF, 0xF0, 0x00}));
  // 0xFF + 0xFF + 0x02 = 0x200, which is stored low byte first as 00 02 and filled with zeros up
  // to the six bytes of the arguments.
  EXPECT_EQ(Call(0x00100200, {0xFF, 0xFF, 0x02, 0, 0, 0}), (Bytes{0x00, 0x02, 0, 0, 0, 0}));
}

// The argument length decides how much comes back, not the procedure: ten returned bytes are cut
// to three, and a single one is padded with zeros to three.
TEST_F(ProcedureTest, ResultBlockHasTheArgumentsLength) {
  fw_.AddProcedure({"long", 0x300, [](Firmware &, const Bytes &) { return Bytes(10, 0x11); }, 0});
  fw_.AddProcedure({"short", 0x400, [](Firmware &, const Bytes &) { return Bytes{0x22}; }, 0});
  EXPECT_EQ(Call(0x300, {0, 0, 0}), (Bytes{0x11, 0x11, 0x11}));
  EXPECT_EQ(Call(0x400, {5, 5, 5}), (Bytes{0x22, 0, 0}));
}

TEST_F(ProcedureTest, ProcedureCodeMayUseDeviceMemory) {
  // The procedure gets the firmware itself. It writes 8, 9, 10 from 0x40 on and reads from 0x3F,
  // so the result starts with the untouched zero before them and ends before the 10.
  fw_.AddProcedure({"peek", 0x500, [](Firmware &fw, const Bytes &arguments) {
                      fw.WriteMemory(0x40, arguments);
                      return fw.ReadMemory(0x3F, 3);
                    }, 0});
  EXPECT_EQ(Call(0x500, {8, 9, 10}), (Bytes{0, 8, 9}));
}

// The command itself is known and just its address is wrong, hence an invalid field in the block
// and not an invalid opcode.
TEST_F(ProcedureTest, CallOfAnUnknownAddressIsRefused) {
  EXPECT_EQ(Out(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_CALL, 2, 0, 0x1234), {1, 2}).status, SCSI_CHECK_CONDITION);
  ExpectSense(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
}

TEST_F(FirmwareTest, UnknownCommandsAreCheckConditionInvalidOpcode) {
  // Four ways to be unknown: the opcode, the group, and the operation within each of two known
  // groups. 0x12 belongs here because the default configuration has no medium.
  for (const Cdb &cdb : {Memory(0x12, 0, 4), Vendor(0x07, 1, 4), Vendor(GROUP_SERVICE, 9, 4),
                         Vendor(GROUP_VENDOR_DATA, 4, 4)}) {
    SCOPED_TRACE(static_cast<int>(cdb[0]));
    const Completion done = In(cdb, 4);
    EXPECT_TRUE(done.answered);
    EXPECT_EQ(done.status, SCSI_CHECK_CONDITION);
    EXPECT_EQ(done.transferred, 0u);
    ExpectSense(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
  }
}

TEST_F(FirmwareTest, DataPhaseInTheWrongDirectionIsInvalidField) {
  EXPECT_EQ(Out(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), Bytes(4, 0)).status, SCSI_CHECK_CONDITION);
  ExpectSense(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
}

TEST_F(FirmwareTest, RequestSenseReturnsTheLastFailureOnce) {
  // An opcode the firmware does not know, sent just to leave sense data behind.
  In(Memory(0x55, 0, 0), 0);
  In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);  // a success keeps the sense
  const Cdb requestSense{0x03, 0, 0, 0, 18};
  EXPECT_EQ(In(requestSense, 18).status, SCSI_GOOD);
  Bytes expected(18, 0);
  expected[0] = 0x70;
  expected[2] = SENSE_ILLEGAL_REQUEST;
  expected[7] = 10;
  expected[12] = ASC_INVALID_OPCODE;
  EXPECT_EQ(data_, expected);
  // The first read cleared the sense, so the second gives zeros throughout, without even the 0x70
  // at the front.
  In(requestSense, 18);
  EXPECT_EQ(data_, Bytes(18, 0));
}

TEST_F(FirmwareTest, LogRecordsEveryCommandWithTheLockStateOnArrival) {
  std::uint64_t now = 40;
  fw_.SetClock([&now] { return now; });
  In(Vendor(GROUP_SERVICE, SERVICE_LOCK, 16), 16);
  now = 50;
  Out(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_SET, 2, 1), {1, 2});
  const auto log = fw_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cdb, Vendor(GROUP_SERVICE, SERVICE_LOCK, 16));
  EXPECT_TRUE(log[0].dataIn);
  EXPECT_EQ(log[0].length, 16u);
  EXPECT_EQ(log[0].atMs, 40u);
  // The record holds the state before the command ran: the lock command itself arrived with the
  // lock free, and the command after it is the first to show the lock held.
  EXPECT_FALSE(log[0].lockHeldOnArrival);
  EXPECT_FALSE(log[1].dataIn);
  EXPECT_EQ(log[1].atMs, 50u);
  EXPECT_TRUE(log[1].lockHeldOnArrival);
  EXPECT_TRUE(fw_.Violations().empty());
  fw_.ClearLog();
  EXPECT_TRUE(fw_.Log().empty());
}

// Guarded are the vendor-data and remote-procedure groups. Such a command sent with the lock free
// is noted in Violations, which a test of the library can check afterwards.
TEST_F(FirmwareTest, GuardedCommandsWithTheLockFreeAreViolations) {
  In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);
  In(Memory(OP_MEMORY_READ, 0, 4), 4);
  In(Vendor(GROUP_SERVICE, SERVICE_IS_FINISH, 16), 16);
  EXPECT_TRUE(fw_.Violations().empty()) << "identify, memory and service commands need no lock";
  In(Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_FETCH, 4, 1), 4);
  Out(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP, 1), {0});
  EXPECT_EQ(fw_.Violations().size(), 2u);
}

TEST_F(FirmwareTest, FaultsApplyAfterTheSkipForTheirCount) {
  Fault fault;
  fault.match.group = GROUP_SERVICE;
  fault.match.operation = SERVICE_IDENTIFY;
  fault.kind = FaultKind::NoAnswer;
  // Of the matching commands the first passes, the next two go unanswered and the fourth passes
  // again.
  fault.skip = 1;
  fault.count = 2;
  fw_.InjectFault(fault);
  std::vector<bool> answered;
  for (int i = 0; i < 4; ++i) {
    answered.push_back(In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4).answered);
    // This command does not match the fault, so it must use up neither the skip nor the count. Two
    // commands in each of four rounds make the eight log entries expected below.
    EXPECT_TRUE(In(Vendor(GROUP_SERVICE, SERVICE_IS_LOCK, 16), 16).answered) << "other commands pass";
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(fw_.Log().size(), 8u) << "unanswered commands are logged too";
}

TEST_F(FirmwareTest, FaultWithCountMinusOneNeverRunsOutUntilCleared) {
  Fault fault;
  fault.match.opcode = OP_MEMORY_READ;
  fault.kind = FaultKind::CheckCondition;
  fault.senseKey = 0x04;
  fault.asc = 0x44;
  fault.count = -1;
  fw_.InjectFault(fault);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(In(Memory(OP_MEMORY_READ, 0, 4), 4).status, SCSI_CHECK_CONDITION);
  // The failures carry the sense given with the fault, not one of the firmware's own codes.
  ExpectSense(0x04, 0x44);
  fw_.ClearFaults();
  EXPECT_EQ(In(Memory(OP_MEMORY_READ, 0, 4), 4).status, SCSI_GOOD);
}

TEST_F(FirmwareTest, FaultMatchesTheAnnouncedLength) {
  Fault fault;
  fault.match.group = GROUP_SERVICE;
  fault.match.operation = SERVICE_IDENTIFY;
  // Compared with the length the host announces, not with the four bytes an identify can move. A
  // host probing with two lengths can therefore be answered on one and ignored on the other.
  fault.match.length = 36;
  fault.kind = FaultKind::NoAnswer;
  fault.count = -1;
  fw_.InjectFault(fault);
  EXPECT_TRUE(In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4).answered);
  EXPECT_FALSE(In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 36), 36).answered);
}

// The fault names no command, so it takes the next one. The status stays GOOD, and only the
// transferred count tells the host that bytes are missing.
TEST_F(FirmwareTest, ShortDataMovesOnlyTheGivenBytes) {
  Fault fault;
  fault.kind = FaultKind::ShortData;
  fault.bytes = 2;
  fw_.InjectFault(fault);
  const Completion done = In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);
  EXPECT_EQ(done.status, SCSI_GOOD);
  EXPECT_EQ(done.transferred, 2u);
  EXPECT_EQ(data_, (Bytes{'P', 'E', 0xEE, 0xEE}));

  // The first injection was used up by the identify, so the same object is narrowed to memory
  // writes and injected again. In this direction the last two bytes never reach memory, which
  // still reads zero there.
  fault.match.opcode = OP_MEMORY_WRITE;
  fw_.InjectFault(fault);
  Out(Memory(OP_MEMORY_WRITE, 0, 4), {1, 2, 3, 4});
  EXPECT_EQ(fw_.ReadMemory(0, 4), (Bytes{1, 2, 0, 0}));
}

TEST_F(FirmwareTest, ReplyFaultsRewriteTheServiceReplyWords) {
  Fault length;
  length.kind = FaultKind::ReplyLength;
  length.replyLength = 12;
  fw_.InjectFault(length);
  Bytes reply = Service(SERVICE_IS_FINISH);
  EXPECT_EQ(Word(reply, 0), 12u);
  // Only the length word is rewritten; the result still says finished. A host has to check the two
  // words separately.
  EXPECT_EQ(Word(reply, 8), 1u);

  Fault word2;
  word2.match.operation = SERVICE_UNLOCK;
  word2.kind = FaultKind::ReplyWord2;
  word2.word2 = 2;
  fw_.InjectFault(word2);
  reply = Service(SERVICE_UNLOCK);
  EXPECT_EQ(Word(reply, 0), 16u);
  EXPECT_EQ(Word(reply, 8), 2u);
  EXPECT_EQ(Word(Service(SERVICE_UNLOCK), 8), 0u) << "count 1: the next reply is the firmware's own";
}

TEST_F(FirmwareTest, LockUpSilencesEveryCommandUntilReset) {
  Fault fault;
  fault.match.opcode = OP_VENDOR_COMMAND;
  // The length serves as the trigger: an identify of 4 bytes passes, and one of 0x24 bytes locks
  // the firmware up. From then on commands that do not match the fault go unanswered too.
  fault.match.length = 0x24;
  fault.kind = FaultKind::LockUp;
  fw_.InjectFault(fault);
  EXPECT_TRUE(In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4).answered);
  EXPECT_FALSE(In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 0x24), 0x24).answered);
  EXPECT_FALSE(In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4).answered);
  EXPECT_FALSE(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered);

  // Direct access to memory needs no command, so it works even while the firmware is locked up.
  fw_.WriteMemory(0, {1, 2, 3, 4});
  fw_.Reset();
  EXPECT_TRUE(In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4).answered);
  EXPECT_EQ(In(Memory(OP_MEMORY_READ, 0, 4), 4).status, SCSI_GOOD);
  EXPECT_EQ(data_, (Bytes{1, 2, 3, 4})) << "Reset keeps memory";
}

// "The n-th command": a REQUEST SENSE is counted only by a fault that names
// its opcode; kinds with commands of their own count only those.
TEST_F(FirmwareTest, FaultsCountOnlyTheCommandsTheyCanAffect) {
  Fault third = Fault::Next(FaultKind::NoAnswer);
  // The third memory read must be the one to fail. Were the REQUEST SENSE in each round counted,
  // the second read would already be the third command.
  third.skip = 2;
  fw_.InjectFault(third);
  std::vector<bool> answered;
  for (int i = 0; i < 4; ++i) {
    answered.push_back(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered);
    In(Cdb{0x03, 0, 0, 0, 0x12}, 18);  // not counted
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, true, false, true}));

  Fault sense = Fault::Next(FaultKind::NoAnswer);
  sense.match.opcode = 0x03;
  fw_.InjectFault(sense);
  EXPECT_TRUE(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered);
  EXPECT_FALSE(In(Cdb{0x03, 0, 0, 0, 0x12}, 18).answered);

  Fault signature = Fault::Next(FaultKind::Signature);
  signature.signature = {{'A', 'C', 'M', 'E'}};
  fw_.InjectFault(signature);
  // A memory read has no signature to replace, so it passes and leaves the fault in place for the
  // identify that follows.
  EXPECT_TRUE(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered);
  In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);
  EXPECT_EQ(data_, (Bytes{'A', 'C', 'M', 'E'}));
  In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);
  EXPECT_EQ(data_, (Bytes{'P', 'E', 'L', 'K'}));
}

TEST_F(FirmwareTest, ReplugEndsALockUpFreesTheLockAndIsCounted) {
  fw_.InjectFault(Fault::Next(FaultKind::LockUp));
  fw_.SetLockHeld(true);
  EXPECT_FALSE(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered);
  // The fault was used up by the first command; this one goes unanswered because the lock-up
  // lasts.
  EXPECT_FALSE(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered);
  EXPECT_EQ(fw_.Replugs(), 0u);
  fw_.Replug();
  EXPECT_EQ(fw_.Replugs(), 1u);
  EXPECT_FALSE(fw_.LockHeld());
  EXPECT_TRUE(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered);

  // As a fault, the replug happens under the command, which is lost, but the device is back for
  // the next one. The counter lets a test tell this from mere silence.
  fw_.InjectFault(Fault::Next(FaultKind::Replug));
  EXPECT_FALSE(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered) << "gone under the command";
  EXPECT_EQ(fw_.Replugs(), 2u);
  EXPECT_TRUE(In(Memory(OP_MEMORY_READ, 0, 4), 4).answered);
}

TEST_F(FirmwareTest, HookOverridesACommandAndMayCallBackIntoTheFirmware) {
  int seen = 0;
  fw_.SetHook([&](const CommandRecord &record, std::uint8_t *data) -> std::optional<Completion> {
    ++seen;
    // Returning nullopt hands the command back to the firmware for its normal handling; a
    // Completion replaces that handling altogether.
    if (record.cdb[11] != SERVICE_IDENTIFY) return std::nullopt;
    EXPECT_FALSE(fw_.LockHeld());  // the firmware's mutex is not held here
    std::memcpy(data, "XY", 2);
    return Completion{true, SCSI_GOOD, 2};
  });
  const Completion done = In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);
  EXPECT_EQ(done.transferred, 2u);
  EXPECT_EQ(data_, (Bytes{'X', 'Y', 0xEE, 0xEE}));
  EXPECT_EQ(ServiceResult(SERVICE_LOCK), 1u) << "not overridden";
  // The hook saw both the identify and the lock command, although it answered just the first.
  EXPECT_EQ(seen, 2);
  fw_.SetHook(nullptr);
  In(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), 4);
  EXPECT_EQ(data_, Text("PELK"));
}

// A device with a medium answers what a host's mass-storage driver sends
// while it binds; without one those opcodes stay unknown.
class MediumTest : public FirmwareTest {
 protected:
  MediumTest() : FirmwareTest(WithMedium()) {}
  // Static because its result is passed to the base class constructor, which runs before this
  // object's own part exists.
  static FirmwareConfig WithMedium() {
    FirmwareConfig config;
    config.diskBlocks = 64;
    return config;
  }
};

TEST_F(MediumTest, BlockCommandsDescribeASmallRemovableMediumOfZeros) {
  Completion done = In(Cdb{0x12, 0, 0, 0, 36}, 36);
  EXPECT_EQ(done.status, SCSI_GOOD);
  EXPECT_EQ(done.transferred, 36u);
  EXPECT_EQ(data_[0], 0x00);
  EXPECT_EQ(data_[1], 0x80);  // removable
  // INQUIRY counts the bytes after the first five here: 36 - 5 = 31.
  EXPECT_EQ(data_[4], 31);
  EXPECT_EQ(In(Cdb{0x12, 0, 0, 0, 5}, 36).transferred, 5u);  // cut to the allocation length

  done = In(Cdb{0x25}, 8);
  EXPECT_EQ(done.transferred, 8u);
  // Both numbers are big-endian, unlike those of the vendor commands: 63 is the last of the 64
  // blocks, not their count, and 00 00 02 00 is 512.
  EXPECT_EQ(data_, (Bytes{0, 0, 0, 63, 0, 0, 2, 0}));  // last block 63, 512 bytes each

  // READ(10) with the block address in bytes 2 to 5 and the block count in bytes 7 and 8: blocks
  // 62 and 63, the last two, 2 x 512 = 1024 bytes.
  done = In(Cdb{0x28, 0, 0, 0, 0, 62, 0, 0, 2}, 1024);
  EXPECT_EQ(done.status, SCSI_GOOD);
  EXPECT_EQ(done.transferred, 1024u);
  EXPECT_EQ(data_, Bytes(1024, 0));

  done = In(Cdb{0x1A, 0, 0x3F, 0, 192}, 192);
  EXPECT_EQ(done.transferred, 4u);
  // This is the mode parameter header alone, with no pages after it. Its first byte counts the
  // three that follow, and the top bit of the third would mean write-protected.
  EXPECT_EQ(Bytes(data_.begin(), data_.begin() + 4), (Bytes{3, 0, 0, 0}));  // not write-protected

  // TEST UNIT READY and PREVENT ALLOW MEDIUM REMOVAL, neither of which has a data phase.
  for (const Cdb &cdb : {Cdb{0x00}, Cdb{0x1E, 0, 0, 0, 1}}) {
    EXPECT_EQ(fw_.Execute(cdb, false, nullptr, 0).status, SCSI_GOOD);
  }
}

TEST_F(MediumTest, ReadPastTheMediumAndVitalPagesFailWithTheirSense) {
  // Starts on the last block and asks for two: 63 + 2 = 65 exceeds the 64 blocks, so the whole
  // read is refused.
  EXPECT_EQ(In(Cdb{0x28, 0, 0, 0, 0, 63, 0, 0, 2}, 1024).status, SCSI_CHECK_CONDITION);
  ExpectSense(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
  // Bit 0 of byte 1 asks for a vital product data page instead of the standard INQUIRY data. The
  // firmware has none, so it refuses the field and not the opcode.
  EXPECT_EQ(In(Cdb{0x12, 1, 0x80, 0, 36}, 36).status, SCSI_CHECK_CONDITION);
  ExpectSense(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
}

TEST_F(FirmwareTest, BlockCommandsAreUnknownWithoutAMedium) {
  for (const Cdb &cdb : {Cdb{0x12, 0, 0, 0, 36}, Cdb{0x25}, Cdb{0x28, 0, 0, 0, 0, 0, 0, 0, 1}, Cdb{0x1A, 0, 0, 0, 4}}) {
    SCOPED_TRACE(static_cast<int>(cdb[0]));
    EXPECT_EQ(In(cdb, 36).status, SCSI_CHECK_CONDITION);
    ExpectSense(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
  }
  EXPECT_EQ(fw_.Execute(Cdb{0x00}, false, nullptr, 0).status, SCSI_CHECK_CONDITION);
  ExpectSense(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
}

TEST(DriveDeviceTest, RemovableDriveAnswersThroughItsFirmware) {
  DriveDevice drive('E', DriveKind::Removable);
  std::uint8_t word[4] = {};
  EXPECT_EQ(drive.Execute(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), true, word, 4).status, SCSI_GOOD);
  EXPECT_EQ(std::memcmp(word, "PELK", 4), 0);
  EXPECT_EQ(drive.Fw().Log().size(), 1u);
}

TEST(DriveDeviceTest, FixedDiskRefusesVendorCommands) {
  DriveDevice drive('C', DriveKind::Fixed);
  std::uint8_t word[4] = {};
  const Completion done = drive.Execute(Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4), true, word, 4);
  EXPECT_TRUE(done.answered);
  EXPECT_EQ(done.status, SCSI_CHECK_CONDITION);
  // The drive refuses the command itself, so the sense comes from the drive and its firmware's log
  // stays empty.
  EXPECT_EQ(drive.TakeSense()[12], ASC_INVALID_OPCODE);
  EXPECT_TRUE(drive.Fw().Log().empty());
}

// The bulk-only device driven pipe by pipe, as the host's transport does.
class BulkOnlyDeviceTest : public ::testing::Test {
 protected:
  // Builds the 31-byte command block wrapper: signature, tag and length (4 bytes each, the numbers
  // little-endian), flags, LUN, the block's length and the 16-byte block. Flags 0x80 mean data-in.
  // Nothing is validated, so tests can pass mismatched values.
  static Bytes Cbw(std::uint32_t tag, std::uint32_t length, std::uint8_t flags, const Cdb &cdb) {
    Bytes cbw = {'U', 'S', 'B', 'C'};
    for (std::uint32_t v : {tag, length})
      for (int i = 0; i < 4; ++i) cbw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    cbw.push_back(flags);
    cbw.push_back(0);
    cbw.push_back(16);
    cbw.insert(cbw.end(), cdb.begin(), cdb.end());
    return cbw;
  }
  bool Write(const Bytes &bytes) {
    // A value no transfer here would report, which proves that the device sets the count even on
    // failure. Success must mean all the bytes were taken, so a test expecting a partial write has
    // to call BulkOut directly.
    std::uint32_t written = 0xDEAD;
    const bool ok = dev_.BulkOut(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
    EXPECT_EQ(written, ok ? bytes.size() : 0u);
    return ok;
  }
  bool Read(std::uint32_t length, Bytes *out = nullptr) {
    Bytes buffer(length, 0xEE);
    std::uint32_t read = 0xDEAD;
    const bool ok = dev_.BulkIn(buffer.data(), length, &read);
    // A short transfer still succeeds, and the buffer is then cut to what arrived, so callers can
    // compare contents and length in one step. After a failure it is empty.
    buffer.resize(ok ? read : 0);
    if (out != nullptr) *out = buffer;
    return ok;
  }
  // The 13-byte status wrapper: signature, the command's tag, the residue (bytes announced but not
  // moved) and the status, where 0 is passed, 1 failed and 2 a phase error.
  static Bytes Csw(std::uint32_t tag, std::uint32_t residue, std::uint8_t status) {
    Bytes csw = {'U', 'S', 'B', 'S'};
    for (std::uint32_t v : {tag, residue})
      for (int i = 0; i < 4; ++i) csw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    csw.push_back(status);
    return csw;
  }
  // One data-in command: CBW, data read of `length`, CSW read.
  Bytes InCommand(std::uint32_t tag, const Cdb &cdb, std::uint32_t length, Bytes *csw) {
    // Must not be used for a command that fails: its data read would stall and the status would
    // not come. FailedInCommand covers that case.
    EXPECT_TRUE(Write(Cbw(tag, length, 0x80, cdb)));
    Bytes data;
    EXPECT_TRUE(Read(length, &data));
    EXPECT_TRUE(Read(13, csw));
    return data;
  }
  // A data-in command that fails with nothing to send: bulk-in halts, and
  // once the host clears it the CSW comes.
  void FailedInCommand(std::uint32_t tag, const Cdb &cdb, std::uint32_t length, Bytes *csw) {
    EXPECT_TRUE(Write(Cbw(tag, length, 0x80, cdb)));
    // The CBW is taken whole (a halt now would be that of a meaningless
    // one); the halt comes at the read.
    EXPECT_FALSE(dev_.Stalled());
    // The order matters from here on: the halt appears with the failed read, and no status can be
    // read until it is cleared.
    EXPECT_FALSE(Read(length));
    EXPECT_TRUE(dev_.Stalled(BulkOnlyDevice::Pipe::In));
    EXPECT_FALSE(Read(13)) << "halted until cleared";
    EXPECT_TRUE(dev_.ClearHalt(BulkOnlyDevice::Pipe::In));
    EXPECT_TRUE(Read(13, csw));
  }
  Cdb Identify() const { return Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 4); }
  static Cdb RequestSense() { return Cdb{0x03, 0, 0, 0, 0x12}; }

  BulkOnlyDevice dev_{0x1234, 0x5678};
};

TEST_F(BulkOnlyDeviceTest, DescriptorCarriesTheIdsLittleEndian) {
  const std::array<std::uint8_t, 8> expected{{0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0x09, 0x04}};
  EXPECT_EQ(dev_.Descriptor(), expected);
  // Fails the next two descriptor requests; the third gets through.
  dev_.Fw().InjectFault(Fault::Next(FaultKind::DescriptorFails, 2));
  EXPECT_FALSE(dev_.DescriptorRequest());
  EXPECT_FALSE(dev_.DescriptorRequest());
  EXPECT_TRUE(dev_.DescriptorRequest());
}

TEST_F(BulkOnlyDeviceTest, DataInExchangeEndsWithTheCswOfItsTag) {
  Bytes csw;
  EXPECT_EQ(InCommand(0x01020304, Identify(), 4, &csw), Text("PELK"));
  EXPECT_EQ(csw, Csw(0x01020304, 0, 0));
  const auto cbws = dev_.CbwLog();
  ASSERT_EQ(cbws.size(), 1u);
  EXPECT_EQ(Bytes(cbws[0].begin(), cbws[0].end()), Cbw(0x01020304, 4, 0x80, Identify()));
  EXPECT_FALSE(Read(13)) << "the CSW is read once";
}

TEST_F(BulkOnlyDeviceTest, ShortDataInLeavesAResidue) {
  Bytes csw;
  EXPECT_EQ(InCommand(9, Vendor(GROUP_SERVICE, SERVICE_IDENTIFY, 10), 10, &csw), Text("PELK"));
  // Ten bytes announced and four moved leave a residue of 6. The status is still 0, so the residue
  // is the host's sign of a short reply.
  EXPECT_EQ(csw, Csw(9, 6, 0));
}

// A data-in phase lands in the host's buffer as the firmware answers it,
// and only the bytes it answers; a host offering less room reads it piece by
// piece; a command whose data the host never reads still ran, as a device
// acts on each CBW it takes.
TEST_F(BulkOnlyDeviceTest, DataInReachesTheHostBufferWhateverRoomItOffers) {
  dev_.Fw().WriteMemory(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(Write(Cbw(1, 8, 0x80, Memory(OP_MEMORY_READ, 0x100, 8))));
  Bytes room(12, 0xEE);
  std::uint32_t read = 0;
  ASSERT_TRUE(dev_.BulkIn(room.data(), 12, &read));
  EXPECT_EQ(read, 8u);
  EXPECT_EQ(room, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE}));
  Bytes csw;
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(1, 0, 0));

  ASSERT_TRUE(Write(Cbw(2, 8, 0x80, Memory(OP_MEMORY_READ, 0x100, 8))));
  Bytes piece;
  ASSERT_TRUE(Read(3, &piece));
  EXPECT_EQ(piece, (Bytes{1, 2, 3}));
  // Asks for 13 bytes but gets the 8 - 3 = 5 that remain. The data end the transfer, so the status
  // wrapper is not joined to them and needs a read of its own.
  ASSERT_TRUE(Read(13, &piece));
  EXPECT_EQ(piece, (Bytes{4, 5, 6, 7, 8}));
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(2, 0, 0));

  dev_.Fw().ClearLog();
  ASSERT_TRUE(Write(Cbw(3, 4, 0x80, Identify())));
  // The data and the status of command 3 are dropped by the reset, yet the log shows that the
  // command ran. A host that retries after a reset may thus run a command twice.
  EXPECT_TRUE(dev_.Reset());
  EXPECT_EQ(dev_.Fw().Log().size(), 1u);
  EXPECT_EQ(InCommand(4, Identify(), 4, &csw), Text("PELK"));
  EXPECT_EQ(csw, Csw(4, 0, 0));
}

TEST_F(BulkOnlyDeviceTest, DataOutExchangeRunsTheCommandOnItsData) {
  dev_.Fw().SetLockHeld(true);
  ASSERT_TRUE(Write(Cbw(5, 3, 0x00, Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_SET, 3, 0x42))));
  EXPECT_TRUE(dev_.Fw().Log().empty()) << "runs only once its data arrived";
  ASSERT_TRUE(Write({7, 8, 9}));
  Bytes csw;
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(5, 0, 0));
  EXPECT_EQ(dev_.Fw().VendorData().at(0x42), (Bytes{7, 8, 9}));
}

TEST_F(BulkOnlyDeviceTest, ZeroLengthDataPhaseMovesNothingAndKeepsTheCsw) {
  dev_.Fw().SetLockHeld(true);
  Bytes csw;
  ASSERT_TRUE(Write(Cbw(1, 0, 0x80, Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_REQUEST, 0, 1))));
  Bytes data;
  // An empty read must succeed without touching the status wrapper already queued on the same
  // pipe.
  ASSERT_TRUE(Read(0, &data));
  EXPECT_TRUE(data.empty());
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(1, 0, 0));

  ASSERT_TRUE(Write(Cbw(2, 0, 0x00, Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_SET, 0, 1))));
  ASSERT_TRUE(Write({}));
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(2, 0, 0));
  EXPECT_EQ(dev_.Fw().Log().size(), 2u);
}

TEST_F(BulkOnlyDeviceTest, FailedCommandAnswersStatusOneAndKeepsItsSense) {
  Bytes csw;
  // The address lies far beyond the default 64 KiB. All four announced bytes are left over, so the
  // status wrapper must show residue 4 with status 1.
  FailedInCommand(3, Memory(OP_MEMORY_READ, 0xFFFFFF00, 4), 4, &csw);
  EXPECT_EQ(csw, Csw(3, 4, 1));
  const Bytes sense = InCommand(4, RequestSense(), 18, &csw);
  ASSERT_EQ(sense.size(), 18u);
  EXPECT_EQ(sense[0], 0x70);
  EXPECT_EQ(sense[2], SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(sense[12], ASC_LBA_OUT_OF_RANGE);
  EXPECT_EQ(csw, Csw(4, 0, 0));
}

// A device that halts its data phase has queued the command's CSW already:
// the host clears the halt and reads it; a reset does not take it back.
TEST_F(BulkOnlyDeviceTest, AHaltedDataPhaseQueuesItsCswAndKeepsItAcrossAReset) {
  // A memory write outside memory is refused on its CBW: bulk-out halts
  // rather than take the data, which never reach the memory.
  const std::uint32_t size = dev_.Fw().MemorySize();
  // The first four of the eight bytes would still fit at the end of memory. The write is refused
  // as a whole, and the check at the end of this block finds those four unchanged.
  ASSERT_TRUE(Write(Cbw(1, 8, 0x00, Memory(OP_MEMORY_WRITE, size - 4, 8))));
  EXPECT_FALSE(Write(Bytes(8, 0x11)));
  EXPECT_TRUE(dev_.Stalled(BulkOnlyDevice::Pipe::Out));
  EXPECT_FALSE(dev_.Stalled(BulkOnlyDevice::Pipe::In));
  Bytes csw;
  ASSERT_TRUE(dev_.ClearHalt(BulkOnlyDevice::Pipe::Out));
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(1, 8, 1));
  EXPECT_EQ(InCommand(2, RequestSense(), 18, &csw)[12], ASC_LBA_OUT_OF_RANGE);
  EXPECT_EQ(dev_.Fw().ReadMemory(size - 4, 4), Bytes(4, 0)) << "nothing written";

  // A read outside memory halts bulk-in; the host that resets instead of
  // reading the CSW finds it queued still.
  ASSERT_TRUE(Write(Cbw(3, 4, 0x80, Memory(OP_MEMORY_READ, size, 4))));
  EXPECT_FALSE(Read(4));
  // This reset lifts the halt, or the status could not be read below, but it leaves the status
  // wrapper in the queue. Until that is read, a new command is refused.
  ASSERT_TRUE(dev_.Reset());
  EXPECT_FALSE(Write(Cbw(4, 4, 0x80, Identify()))) << "the CSW waits on bulk-in";
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(3, 4, 1));
  EXPECT_EQ(InCommand(5, Identify(), 4, &csw), Text("PELK"));

  // A stall fault in a data-out phase the device took: the same.
  dev_.Fw().InjectFault(Fault::Next(FaultKind::StallOut));
  ASSERT_TRUE(Write(Cbw(6, 4, 0x00, Memory(OP_MEMORY_WRITE, 0, 4))));
  EXPECT_FALSE(Write(Bytes(4, 0x22)));
  ASSERT_TRUE(dev_.ClearHalt(BulkOnlyDevice::Pipe::Out));
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(6, 4, 1));
  // A replug takes everything back.
  ASSERT_TRUE(Write(Cbw(7, 4, 0x80, Memory(OP_MEMORY_READ, size, 4))));
  EXPECT_FALSE(Read(4));
  dev_.Replug();
  EXPECT_EQ(InCommand(8, Identify(), 4, &csw), Text("PELK"));
}

// One way to spoil a wrapper: change the byte at `at`, then cut or extend it to `length`.
struct InvalidCbwCase {
  const char *name;
  std::size_t length;
  std::size_t at;  // byte to change, or 31 for none
  std::uint8_t value;
};

class InvalidCbwTest : public BulkOnlyDeviceTest, public ::testing::WithParamInterface<InvalidCbwCase> {};

TEST_P(InvalidCbwTest, StallsBothPipesUntilReset) {
  const InvalidCbwCase &c = GetParam();
  Bytes cbw = Cbw(1, 4, 0x80, Identify());
  // A valid wrapper has indexes 0 to 30, so 31 changes nothing and just the length is wrong.
  // Resizing to 32 adds a zero byte.
  if (c.at < cbw.size()) cbw[c.at] = c.value;
  cbw.resize(c.length);
  EXPECT_TRUE(Write(cbw)) << "the bytes are taken; the pipes halt afterwards";
  EXPECT_TRUE(dev_.Stalled());
  EXPECT_FALSE(Read(4));
  EXPECT_FALSE(Read(13));
  // Even a valid wrapper is refused now. The empty log confirms that the spoiled one never became
  // a command.
  EXPECT_FALSE(Write(Cbw(2, 4, 0x80, Identify())));
  EXPECT_TRUE(dev_.Fw().Log().empty());

  dev_.Reset();
  EXPECT_FALSE(dev_.Stalled());
  Bytes csw;
  EXPECT_EQ(InCommand(3, Identify(), 4, &csw), Text("PELK"));
  EXPECT_EQ(csw, Csw(3, 0, 0));
}

// Offset 3 is the last signature byte, 12 the flags, 13 the LUN and 14 the block length. The rows
// expect LUN 0, a block length from 1 to 16, and no flag bit other than the top one.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidCbwTest,
    ::testing::Values(InvalidCbwCase{"ThirtyBytes", 30, 31, 0}, InvalidCbwCase{"ThirtyTwoBytes", 32, 31, 0},
                      InvalidCbwCase{"BadSignature", 31, 3, 'D'}, InvalidCbwCase{"Lun1", 31, 13, 1},
                      InvalidCbwCase{"CommandLength0", 31, 14, 0}, InvalidCbwCase{"CommandLength17", 31, 14, 17},
                      InvalidCbwCase{"Flags40", 31, 12, 0x40}, InvalidCbwCase{"Flags81", 31, 12, 0x81}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BulkOnlyDeviceTest, WrongCswTagFault) {
  dev_.Fw().InjectFault(Fault::Next(FaultKind::CswWrongTag));
  Bytes csw;
  InCommand(7, Identify(), 4, &csw);
  // The fault adds one to the tag, 7 to 8, and leaves the rest of the wrapper intact. The
  // following command shows its own tag again.
  EXPECT_EQ(csw, Csw(8, 0, 0));
  InCommand(9, Identify(), 4, &csw);
  EXPECT_EQ(csw, Csw(9, 0, 0));
}

// A host that gave up on a command finds the device where it left it: the
// CSW still queued, no CBW taken, until the reset recovery.
TEST_F(BulkOnlyDeviceTest, CswReadFaultLeavesTheCswQueuedUntilReset) {
  dev_.Fw().InjectFault(Fault::Next(FaultKind::CswReadFails));
  ASSERT_TRUE(Write(Cbw(1, 4, 0x80, Identify())));
  ASSERT_TRUE(Read(4));
  EXPECT_FALSE(Read(13));
  EXPECT_FALSE(Write(Cbw(2, 4, 0x80, Identify()))) << "not taken while the CSW waits";
  Bytes csw;
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(1, 0, 0)) << "the first command's CSW, read late";

  dev_.Fw().InjectFault(Fault::Next(FaultKind::CswReadFails));
  ASSERT_TRUE(Write(Cbw(3, 4, 0x80, Identify())));
  ASSERT_TRUE(Read(4));
  EXPECT_FALSE(Read(13));
  // Here the reset drops the waiting status wrapper, unlike after a halted data phase, so command
  // 4 gets its own status and not the one of command 3.
  EXPECT_TRUE(dev_.Reset());
  EXPECT_EQ(InCommand(4, Identify(), 4, &csw), Text("PELK"));
  EXPECT_EQ(csw, Csw(4, 0, 0));
}

TEST_F(BulkOnlyDeviceTest, DataPhaseFaultInEitherDirection) {
  dev_.Fw().SetLockHeld(true);
  dev_.Fw().InjectFault(Fault::Next(FaultKind::DataPhaseFails));
  ASSERT_TRUE(Write(Cbw(1, 4, 0x80, Identify())));
  EXPECT_FALSE(Read(4));
  Bytes data;
  ASSERT_TRUE(Read(4, &data)) << "the data stay queued";
  EXPECT_EQ(data, Text("PELK"));
  Bytes csw;
  ASSERT_TRUE(Read(13, &csw));

  dev_.Fw().InjectFault(Fault::Next(FaultKind::DataPhaseFails));
  ASSERT_TRUE(Write(Cbw(2, 2, 0x00, Vendor(GROUP_VENDOR_DATA, VENDOR_DATA_SET, 2, 1))));
  // The transfer fails before the device takes a byte, so it goes on waiting for two bytes of data
  // and has no status to give.
  EXPECT_FALSE(Write({1, 2}));
  EXPECT_FALSE(Read(13));
  // Out of step: the next CBW is taken as the data the device still waits for.
  const Bytes next = Cbw(3, 4, 0x80, Identify());
  std::uint32_t written = 0;
  // Called directly because the Write helper expects all 31 bytes to be taken, while the device
  // accepts just the two it was promised. They are the "US" of the wrapper's signature, stored as
  // vendor data.
  ASSERT_TRUE(dev_.BulkOut(next.data(), 31, &written));
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(dev_.Fw().VendorData().at(1), Bytes(next.begin(), next.begin() + 2));
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(2, 0, 0));
}

TEST_F(BulkOnlyDeviceTest, RefusedCbwIsNeverReceived) {
  dev_.Fw().InjectFault(Fault::Next(FaultKind::CbwRefused));
  EXPECT_FALSE(Write(Cbw(1, 4, 0x80, Identify())));
  EXPECT_TRUE(dev_.CbwLog().empty());
  // The device never saw the command, so there is nothing to read. No halt is left either, and the
  // next command works without recovery.
  EXPECT_FALSE(Read(4));
  Bytes csw;
  EXPECT_EQ(InCommand(2, Identify(), 4, &csw), Text("PELK"));
}

TEST_F(BulkOnlyDeviceTest, ShortSenseAndGivenSenseBytes) {
  Fault shortSense = Fault::Next(FaultKind::ShortData);
  shortSense.match.opcode = 0x03;
  shortSense.bytes = 17;
  dev_.Fw().InjectFault(shortSense);
  Bytes csw;
  EXPECT_EQ(InCommand(1, RequestSense(), 18, &csw).size(), 17u);
  // 17 of the 18 sense bytes arrive, which gives residue 1 with a good status.
  EXPECT_EQ(csw, Csw(1, 1, 0));
  Fault failing = Fault::Next(FaultKind::CheckCondition);
  failing.senseKey = 0x06;
  failing.asc = 0x29;
  dev_.Fw().InjectFault(failing);
  FailedInCommand(2, Identify(), 4, &csw);
  EXPECT_EQ(csw, Csw(2, 4, 1));
  const Bytes sense = InCommand(3, RequestSense(), 18, &csw);
  ASSERT_EQ(sense.size(), 18u);
  EXPECT_EQ(sense[2], 0x06);
  EXPECT_EQ(sense[12], 0x29);
}

TEST_F(BulkOnlyDeviceTest, SilentFirmwareGivesNeitherDataNorCswUntilReset) {
  dev_.Fw().InjectFault(Fault::Next(FaultKind::NoAnswer));
  ASSERT_TRUE(Write(Cbw(1, 4, 0x80, Identify())));
  EXPECT_FALSE(Read(4));
  EXPECT_FALSE(Read(13));
  // The device is still busy with the command it never answered, so it takes no other until it is
  // reset.
  EXPECT_FALSE(Write(Cbw(2, 4, 0x80, Identify())));
  EXPECT_TRUE(dev_.Reset());
  Bytes csw;
  EXPECT_EQ(InCommand(3, Identify(), 4, &csw), Text("PELK"));
}

// Halts stay until cleared, each pipe on its own; the mass-storage reset
// alone brings the device back to its command phase but clears no halt.
TEST_F(BulkOnlyDeviceTest, HaltsStayUntilClearedAndTheResetClearsNone) {
  dev_.Fw().InjectFault(Fault::Next(FaultKind::StallIn));
  ASSERT_TRUE(Write(Cbw(1, 4, 0x80, Identify())));
  EXPECT_FALSE(Read(4));
  EXPECT_TRUE(dev_.Stalled(BulkOnlyDevice::Pipe::In));
  EXPECT_FALSE(dev_.Stalled(BulkOnlyDevice::Pipe::Out));
  EXPECT_FALSE(Read(13));
  EXPECT_TRUE(dev_.ClearHalt(BulkOnlyDevice::Pipe::In));
  Bytes csw;
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(1, 4, 1)) << "once the halt is cleared, the CSW of the failed data phase";

  dev_.Fw().InjectFault(Fault::Next(FaultKind::StallOut));
  // The command has data-in, so the pipe has no data phase to stall in and the fault falls on the
  // wrapper instead. Used on a data-out command, the same fault stalls the data.
  EXPECT_FALSE(Write(Cbw(2, 4, 0x80, Identify()))) << "no data-out phase: the CBW itself halts";
  EXPECT_TRUE(dev_.MassStorageReset());
  EXPECT_FALSE(Write(Cbw(3, 4, 0x80, Identify()))) << "the reset clears no halt";
  // Recovery takes both steps: the reset returns the device to waiting for a command, and clearing
  // the halt opens the pipe again.
  EXPECT_TRUE(dev_.ClearHalt(BulkOnlyDevice::Pipe::Out));
  EXPECT_EQ(InCommand(4, Identify(), 4, &csw), Text("PELK"));
}

TEST_F(BulkOnlyDeviceTest, MoreDataThanAskedStaysQueuedInPlaceOfTheCsw) {
  Fault extra = Fault::Next(FaultKind::ExtraData);
  extra.bytes = 20;
  dev_.Fw().InjectFault(extra);
  ASSERT_TRUE(Write(Cbw(1, 4, 0x80, Identify())));
  Bytes data;
  ASSERT_TRUE(Read(4, &data));
  EXPECT_EQ(data, Text("PELK"));
  // A host now expecting the status gets surplus data. The 20 extra bytes need two reads, 13 and
  // then 7, before the real status wrapper is reached.
  ASSERT_TRUE(Read(13, &data));
  EXPECT_EQ(data, Bytes(13, 0xA5));
  ASSERT_TRUE(Read(13, &data));
  EXPECT_EQ(data, Bytes(7, 0xA5)) << "the rest of the data, then the CSW";
  Bytes csw;
  ASSERT_TRUE(Read(13, &csw));
  EXPECT_EQ(csw, Csw(1, 0, 0));
}

TEST_F(BulkOnlyDeviceTest, CswFaults) {
  Bytes csw;
  dev_.Fw().InjectFault(Fault::Next(FaultKind::CswPhaseError));
  InCommand(1, Identify(), 4, &csw);
  EXPECT_EQ(csw, Csw(1, 0, 2));
  Fault shortCsw = Fault::Next(FaultKind::CswShort);
  // Five bytes hold the signature and the lowest byte of the tag. The read itself succeeds, so a
  // host must check the length before trusting the fields.
  shortCsw.bytes = 5;
  dev_.Fw().InjectFault(shortCsw);
  InCommand(2, Identify(), 4, &csw);
  const Bytes whole = Csw(2, 0, 0);
  EXPECT_EQ(csw, Bytes(whole.begin(), whole.begin() + 5));
  dev_.Fw().InjectFault(Fault::Next(FaultKind::CswInPlaceOfData));
  // Announces 16 bytes so that the 13-byte wrapper fits whole into the data read. No data moved,
  // hence the residue of 16.
  ASSERT_TRUE(Write(Cbw(3, 16, 0x80, Identify())));
  Bytes data;
  ASSERT_TRUE(Read(16, &data));
  EXPECT_EQ(data, Csw(3, 16, 0)) << "the CSW where the data should be";
  EXPECT_FALSE(Read(13)) << "nothing follows";
  EXPECT_EQ(InCommand(4, Identify(), 4, &csw), Text("PELK"));
}

TEST_F(BulkOnlyDeviceTest, DelaysAreTakenOncePerPipe) {
  Fault in = Fault::Next(FaultKind::DelayIn);
  in.delayMs = 300;
  dev_.Fw().InjectFault(in);
  ASSERT_TRUE(Write(Cbw(1, 4, 0x80, Identify())));
  EXPECT_EQ(dev_.TakeDelayMs(BulkOnlyDevice::Pipe::Out), 0u);
  EXPECT_EQ(dev_.TakeDelayMs(BulkOnlyDevice::Pipe::In), 300u);
  // Taking the delay clears it, and asking for the other pipe first did not use it up.
  EXPECT_EQ(dev_.TakeDelayMs(BulkOnlyDevice::Pipe::In), 0u);
}

TEST_F(BulkOnlyDeviceTest, LockedUpFirmwareAnswersNoReset) {
  dev_.Fw().InjectFault(Fault::Next(FaultKind::LockUp));
  ASSERT_TRUE(Write(Cbw(1, 4, 0x80, Identify())));
  EXPECT_FALSE(Read(4));
  // A locked-up device does not even acknowledge the reset, so the usual recovery fails and a
  // replug is what brings it back.
  EXPECT_FALSE(dev_.Reset());
  EXPECT_FALSE(Write(Cbw(2, 4, 0x80, Identify())));
  dev_.Replug();
  Bytes csw;
  EXPECT_EQ(InCommand(3, Identify(), 4, &csw), Text("PELK"));
}

TEST_F(BulkOnlyDeviceTest, NothingToReadWithoutACommand) { EXPECT_FALSE(Read(13)); }

// A procedure runs without the firmware's mutex, so other host threads'
// commands go on meanwhile; the call then finishes on its own hold of it.
TEST(FirmwareContentionTest, CommandsRunWhileAProcedureWorks) {
  Firmware fw;
  std::atomic<bool> inProcedure{false};
  std::atomic<bool> othersDone{false};
  // The procedure holds the call open until the main thread's reads are done. If the firmware kept
  // its mutex meanwhile, those reads could not finish and the test would hang rather than fail.
  fw.AddProcedure({"wait", 0x300,
                   [&](Firmware &, const Bytes &arguments) {
                     inProcedure = true;
                     while (!othersDone) std::this_thread::yield();
                     return arguments;
                   },
                   0});
  fw.SetLockHeld(true);
  Bytes arguments{1, 2, 3};
  Completion call;
  std::thread caller([&] { call = fw.Execute(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_CALL, 3, 0, 0x300), false,
                                             arguments.data(), 3); });
  while (!inProcedure) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    Bytes word(4);
    EXPECT_EQ(fw.Execute(Memory(OP_MEMORY_READ, 0x10, 4), true, word.data(), 4).status, SCSI_GOOD);
  }
  othersDone = true;
  // The join must come before `call` is read, because the other thread writes it.
  caller.join();
  EXPECT_EQ(call.status, SCSI_GOOD);
  Bytes result(3);
  // Asked for without the procedure's address, the result still arrives, and the reads made in the
  // meantime have not disturbed it.
  EXPECT_EQ(fw.Execute(Vendor(GROUP_REMOTE_PROC, REMOTE_PROC_CALL_RESULT, 3), true, result.data(), 3).status,
            SCSI_GOOD);
  EXPECT_EQ(result, arguments);
}

}  // namespace
}  // namespace pelk::emu
