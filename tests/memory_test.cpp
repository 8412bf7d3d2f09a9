// Device memory read and write on both roads: how a request is cut into head,
// body chunks and tail (the exact commands sent), what lands in device memory
// and in the caller's buffer, failures part way, and the payload going
// straight between the device and the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "PelkUSB.h"
#include "roads.h"

namespace pelk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A memory window from the top of the address space on through 0, so that
// low addresses and the wrap at 0xFFFFFFFF are both served.
constexpr std::uint32_t kWindowBase = 0xFFFF0000;
constexpr std::uint32_t kWindowSize = 0x50000;  // 0xFFFF0000..0x3FFFF
constexpr std::uint8_t kUntouched = 0xEE;       // caller buffer bytes no read may reach

enum class Op { Read, Write };

// One command as the device saw it.
struct Command {
  Op op;
  std::uint32_t length;
  std::uint32_t address;
  bool operator==(const Command &o) const { return op == o.op && length == o.length && address == o.address; }
};
std::ostream &operator<<(std::ostream &out, const Command &c) {
  return out << (c.op == Op::Read ? "read " : "write ") << c.length << " at 0x" << std::hex << c.address
             << std::dec;
}
constexpr Command R(std::uint32_t length, std::uint32_t address) { return {Op::Read, length, address}; }
constexpr Command W(std::uint32_t length, std::uint32_t address) { return {Op::Write, length, address}; }

struct MemoryCase {
  const char *name;
  Op op;
  std::uint32_t address;
  std::uint32_t bytes;
  std::vector<Command> commands;
};

// What was in device memory before a request, by address.
std::uint8_t Before(std::uint32_t address) { return static_cast<std::uint8_t>(address * 13u + (address >> 9) + 7u); }
// What a write puts there: never the byte that was there before.
std::uint8_t Written(std::uint32_t address) { return static_cast<std::uint8_t>(Before(address) ^ 0xFF); }

std::uint32_t Offset(std::uint32_t address) { return address - kWindowBase; }

// Index of the first byte where the two differ, or -1.
long long FirstDifference(const Bytes &a, const Bytes &b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return static_cast<long long>(i);
  return a.size() == b.size() ? -1 : static_cast<long long>(std::min(a.size(), b.size()));
}

class MemoryTest : public RoadTest {
 protected:
  void ConnectWithWindow(Road road) {
    emu::FirmwareConfig config;
    config.memoryBase = kWindowBase;
    config.memorySize = kWindowSize;
    ConnectOn(road, config);
    ASSERT_FALSE(HasFatalFailure());
    Fw().WriteMemory(kWindowBase, Preload());
  }

  static Bytes Preload() {
    Bytes memory(kWindowSize);
    for (std::uint32_t i = 0; i < kWindowSize; ++i) memory[i] = Before(kWindowBase + i);
    return memory;
  }

  // The commands the device received, each checked to be a well-formed
  // memory command: opcode and direction agree, byte 1 is 7, the parameter
  // bytes are zero and the data phase offered is the length announced.
  std::vector<Command> Commands() {
    std::vector<Command> commands;
    for (const emu::CommandRecord &record : Fw().Log()) {
      const emu::Cdb &cdb = record.cdb;
      const std::uint32_t address = static_cast<std::uint32_t>(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
      const std::uint32_t length = static_cast<std::uint32_t>(cdb[6]) << 24 | cdb[7] << 16 | cdb[8] << 8 | cdb[9];
      EXPECT_TRUE(cdb[0] == OP_MEMORY_READ || cdb[0] == OP_MEMORY_WRITE) << std::hex << int{cdb[0]};
      EXPECT_EQ(record.dataIn, cdb[0] == OP_MEMORY_READ);
      EXPECT_EQ(cdb[1], 7);
      EXPECT_EQ(Bytes(cdb.begin() + 10, cdb.end()), Bytes(6, 0));
      EXPECT_EQ(record.length, length);
      commands.push_back({cdb[0] == OP_MEMORY_READ ? Op::Read : Op::Write, length, address});
    }
    return commands;
  }

  // Device memory after the caller's bytes landed at [address, address +
  // count); count 0 leaves it as preloaded.
  static Bytes MemoryAfterWrite(std::uint32_t address, std::uint32_t count) {
    Bytes memory = Preload();
    for (std::uint32_t i = 0; i < count; ++i) memory[Offset(address + i)] = Written(address + i);
    return memory;
  }

  void ExpectMemory(const Bytes &expected) {
    const Bytes actual = Fw().ReadMemory(kWindowBase, kWindowSize);
    const long long at = FirstDifference(actual, expected);
    EXPECT_EQ(at, -1) << "device memory differs first at 0x" << std::hex
                      << (kWindowBase + static_cast<std::uint32_t>(at));
  }

  // The caller's buffer for a request: `bytes` bytes plus a guard.
  static Bytes CallerBuffer(Op op, std::uint32_t address, std::uint32_t bytes) {
    Bytes buffer(bytes + 8, kUntouched);
    if (op == Op::Write)
      for (std::uint32_t i = 0; i < bytes; ++i) buffer[i] = Written(address + i);
    return buffer;
  }

  // The caller's buffer after a read of which the first `filled` bytes
  // arrived.
  static Bytes ReadBuffer(std::uint32_t address, std::uint32_t bytes, std::uint32_t filled) {
    Bytes buffer(bytes + 8, kUntouched);
    for (std::uint32_t i = 0; i < filled; ++i) buffer[i] = Before(address + i);
    return buffer;
  }

  std::int32_t Run(Op op, std::uint32_t address, std::uint32_t bytes, Bytes &buffer) {
    return op == Op::Read ? PelkUSB_MemoryRead(Id(), address, bytes, buffer.data())
                          : PelkUSB_MemoryWrite(Id(), address, bytes, buffer.data());
  }
};

class MemoryCuttingTest : public MemoryTest,
                          public ::testing::WithParamInterface<std::tuple<Road, MemoryCase>> {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    ConnectWithWindow(std::get<0>(GetParam()));
  }
};

// Each request: result 1, exactly these commands, and every byte asked for
// moved, none other.
TEST_P(MemoryCuttingTest, CommandsAndResultingMemory) {
  const MemoryCase &c = std::get<1>(GetParam());
  Bytes buffer = CallerBuffer(c.op, c.address, c.bytes);

  EXPECT_EQ(Run(c.op, c.address, c.bytes, buffer), 1);

  EXPECT_EQ(Commands(), c.commands);
  if (c.op == Op::Write) {
    ExpectMemory(MemoryAfterWrite(c.address, c.bytes));
  } else {
    ExpectMemory(Preload());
    const Bytes expected = ReadBuffer(c.address, c.bytes, c.bytes);
    EXPECT_EQ(FirstDifference(buffer, expected), -1) << "caller's buffer";
  }
  // The pass-through road writes no line; the bulk-only road only its steps.
  if (std::get<0>(GetParam()) == Road::Drive) {
    EXPECT_TRUE(Traces().empty()) << TraceText();
  } else {
    EXPECT_EQ(TraceText().find("INQUIRY failed"), std::string::npos) << TraceText();
  }
}

const std::vector<MemoryCase> kWorkedExamples = {
    {"Write10At1001", Op::Write, 0x1001, 10, {R(4, 0x1000), W(4, 0x1000), W(7, 0x1004)}},
    {"Write1At3002", Op::Write, 0x3002, 1, {R(4, 0x3000), W(4, 0x3000)}},
    {"Write2At4000", Op::Write, 0x4000, 2, {R(4, 0x4000), W(4, 0x4000)}},
    {"Write3At4000", Op::Write, 0x4000, 3, {W(3, 0x4000)}},
    {"Write65538At2000", Op::Write, 0x2000, 65538, {W(65536, 0x2000), R(4, 0x12000), W(4, 0x12000)}},
    {"Write65539At2000", Op::Write, 0x2000, 65539, {W(65536, 0x2000), W(3, 0x12000)}},
    {"Write200000At0", Op::Write, 0x0, 200000,
     {W(65536, 0x0), W(65536, 0x10000), W(65536, 0x20000), W(3392, 0x30000)}},
    {"Read10At1001", Op::Read, 0x1001, 10, {R(4, 0x1000), R(7, 0x1004)}},
    {"Read5At4001", Op::Read, 0x4001, 5, {R(4, 0x4000), R(2, 0x4004)}},
    {"Read1At8000", Op::Read, 0x8000, 1, {R(2, 0x8000)}},
    {"Read65538At2000", Op::Read, 0x2000, 65538, {R(65536, 0x2000), R(2, 0x12000)}},
};

// Zero lengths, the chunk limit, the tail's two sizes, and requests that run
// through 0xFFFFFFFF to 0 in the head, in a command and after a full chunk.
const std::vector<MemoryCase> kEdges = {
    {"Read0Aligned", Op::Read, 0x4000, 0, {}},
    {"Write0Aligned", Op::Write, 0x4000, 0, {}},
    // No bytes asked: not even the word around an unaligned address.
    {"Read0Unaligned", Op::Read, 0x4003, 0, {}},
    {"Write0UnalignedSendsNothing", Op::Write, 0x4001, 0, {}},
    {"Read1WithinTheFirstWord", Op::Read, 0x3002, 1, {R(4, 0x3000)}},
    {"Read2Aligned", Op::Read, 0x4000, 2, {R(2, 0x4000)}},
    {"Read3Aligned", Op::Read, 0x4000, 3, {R(3, 0x4000)}},
    {"Read65536", Op::Read, 0x2000, 65536, {R(65536, 0x2000)}},
    {"Write65536", Op::Write, 0x2000, 65536, {W(65536, 0x2000)}},
    {"Read65537", Op::Read, 0x2000, 65537, {R(65536, 0x2000), R(2, 0x12000)}},
    {"Write65537", Op::Write, 0x2000, 65537, {W(65536, 0x2000), R(4, 0x12000), W(4, 0x12000)}},
    {"Read65540Unaligned", Op::Read, 0x2001, 65540, {R(4, 0x2000), R(65536, 0x2004), R(2, 0x12004)}},
    {"WriteHeadWrapsToZero", Op::Write, 0xFFFFFFFE, 6, {R(4, 0xFFFFFFFC), W(4, 0xFFFFFFFC), W(4, 0x0)}},
    {"ReadHeadWrapsToZero", Op::Read, 0xFFFFFFFE, 6, {R(4, 0xFFFFFFFC), R(4, 0x0)}},
    {"WriteOneCommandAcrossTheWrap", Op::Write, 0xFFFFFFFC, 8, {W(8, 0xFFFFFFFC)}},
    {"WriteTailAfterAChunkAtZero", Op::Write, 0xFFFF0000, 65537, {W(65536, 0xFFFF0000), R(4, 0x0), W(4, 0x0)}},
    {"ReadTailAfterAChunkAtZero", Op::Read, 0xFFFF0000, 65538, {R(65536, 0xFFFF0000), R(2, 0x0)}},
};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Road, MemoryCase>> &info) {
  return std::string(RoadName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, MemoryCuttingTest,
                         ::testing::Combine(::testing::Values(Road::Drive, Road::Scanner),
                                            ::testing::ValuesIn(kWorkedExamples)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Edges, MemoryCuttingTest,
                         ::testing::Combine(::testing::Values(Road::Drive, Road::Scanner),
                                            ::testing::ValuesIn(kEdges)),
                         CaseName);

// A command that fails ends the request with 0 at once: nothing after it is
// sent, what went before stays done, and a word whose read failed is never
// written.
struct FailureCase {
  const char *name;
  Op op;
  std::uint32_t address;
  std::uint32_t bytes;
  std::uint8_t failingOpcode;
  std::uint32_t skip;  // matching commands that pass first
  std::vector<Command> commands;
  std::uint32_t done;  // leading bytes written, or read into the caller's buffer
};

const std::vector<FailureCase> kFailures = {
    {"HeadReadOfAWrite", Op::Write, 0x1001, 10, OP_MEMORY_READ, 0, {R(4, 0x1000)}, 0},
    {"HeadReadOfAWriteWithinOneWord", Op::Write, 0x3002, 1, OP_MEMORY_READ, 0, {R(4, 0x3000)}, 0},
    {"TailReadOfAWrite", Op::Write, 0x2000, 65538, OP_MEMORY_READ, 0, {W(65536, 0x2000), R(4, 0x12000)}, 65536},
    {"SecondChunkOfAWrite", Op::Write, 0x0, 200000, OP_MEMORY_WRITE, 1, {W(65536, 0x0), W(65536, 0x10000)}, 65536},
    {"HeadOfARead", Op::Read, 0x1001, 10, OP_MEMORY_READ, 0, {R(4, 0x1000)}, 0},
    {"TailOfARead", Op::Read, 0x2000, 65538, OP_MEMORY_READ, 1, {R(65536, 0x2000), R(2, 0x12000)}, 65536},
};

class MemoryFailureTest : public MemoryTest,
                          public ::testing::WithParamInterface<std::tuple<Road, FailureCase>> {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    ConnectWithWindow(std::get<0>(GetParam()));
  }
};

TEST_P(MemoryFailureTest, StopsAtTheFailedCommand) {
  const FailureCase &c = std::get<1>(GetParam());
  emu::Fault fault;
  fault.kind = emu::FaultKind::NoAnswer;
  fault.match.opcode = c.failingOpcode;
  fault.skip = c.skip;
  Fw().InjectFault(fault);
  Bytes buffer = CallerBuffer(c.op, c.address, c.bytes);

  EXPECT_EQ(Run(c.op, c.address, c.bytes, buffer), 0);

  EXPECT_EQ(Commands(), c.commands);
  if (c.op == Op::Write) {
    ExpectMemory(MemoryAfterWrite(c.address, c.done));
  } else {
    ExpectMemory(Preload());
    EXPECT_EQ(FirstDifference(buffer, ReadBuffer(c.address, c.bytes, c.done)), -1) << "caller's buffer";
  }
}

INSTANTIATE_TEST_SUITE_P(
    FailedCommand, MemoryFailureTest,
    ::testing::Combine(::testing::Values(Road::Drive, Road::Scanner), ::testing::ValuesIn(kFailures)),
    [](const ::testing::TestParamInfo<std::tuple<Road, FailureCase>> &info) {
      return std::string(RoadName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

class MemoryRoadTest : public MemoryTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    ConnectWithWindow(GetParam());
  }
};

// The body's chunk is handed to the platform at the caller's own bytes; only
// the head and the tail go through a word of the library's.
TEST_P(MemoryRoadTest, BodyMovesStraightBetweenDeviceAndCallersBuffer) {
  for (const Op op : {Op::Read, Op::Write}) {
    SCOPED_TRACE(op == Op::Read ? "read" : "write");
    Forget();
    Bytes buffer = CallerBuffer(op, 0x2001, 65540);
    ASSERT_EQ(Run(op, 0x2001, 65540, buffer), 1);

    const std::vector<DataArea> areas = DataAreas();
    const std::vector<std::uint32_t> lengths =
        op == Op::Read ? std::vector<std::uint32_t>{4, 65536, 2} : std::vector<std::uint32_t>{4, 4, 65536, 4, 4};
    ASSERT_EQ(areas.size(), lengths.size());
    const auto *begin = buffer.data();
    const auto *end = buffer.data() + buffer.size();
    for (std::size_t i = 0; i < areas.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(areas[i].length, lengths[i]);
      const auto *at = static_cast<const std::uint8_t *>(areas[i].buffer);
      if (lengths[i] == 65536) {
        EXPECT_EQ(at, begin + 3) << "the chunk starts after the head's three bytes";
      } else {
        EXPECT_TRUE(at < begin || at >= end) << "a head or tail word is the library's own";
      }
    }
  }
}

// With id 0, or no device in the slot, nothing is sent and nothing written.
TEST_F(MemoryTest, NoDeviceSendsNothing) {
  for (const std::int32_t id : {0, DRIVE_E_ID, SCANNER_ID_BASE}) {
    SCOPED_TRACE(id);
    Bytes buffer(16, kUntouched);
    EXPECT_EQ(PelkUSB_MemoryRead(id, 0x1001, 10, buffer.data()), 0);
    EXPECT_EQ(PelkUSB_MemoryWrite(id, 0x1001, 10, buffer.data()), 0);
    EXPECT_EQ(buffer, Bytes(16, kUntouched));
  }
  EXPECT_TRUE(sim_.Calls().empty());
  EXPECT_TRUE(Traces().empty()) << TraceText();
}

// A null buffer with bytes to move is refused before anything is sent,
// with one line; with no bytes to move nothing is sent and the request
// succeeds.
TEST_P(MemoryRoadTest, NullBufferIsRefusedUnlessNothingMoves) {
  EXPECT_EQ(PelkUSB_MemoryRead(Id(), 0x1001, 10, nullptr), 0);
  EXPECT_EQ(PelkUSB_MemoryWrite(Id(), 0x1001, 10, nullptr), 0);
  EXPECT_EQ(PelkUSB_MemoryRead(Id(), 0x1000, 1, nullptr), 0);
  EXPECT_TRUE(DataAreas().empty());
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Traces(), (std::vector<std::string>{"[MemoryRead]pBuffer == NULL\n", "[MemoryWrite]pBuffer == NULL\n",
                                                "[MemoryRead]pBuffer == NULL\n"}));

  Forget();
  EXPECT_EQ(PelkUSB_MemoryRead(Id(), 0x1001, 0, nullptr), 1);
  EXPECT_EQ(PelkUSB_MemoryWrite(Id(), 0x1001, 0, nullptr), 1);
  EXPECT_TRUE(Commands().empty());
  ExpectMemory(Preload());
}

// A request of no bytes sends nothing, wherever it points: a write never
// puts back a word that another program may have changed since it was
// read, and a read at the very last address does not fail on the word
// around it. Without a device it still fails.
TEST_P(MemoryRoadTest, NoBytesSendsNothingAndSucceeds) {
  std::uint8_t byte = kUntouched;
  for (const std::uint32_t address : {0x1001u, 0x1000u, 0xFFFFFFFFu, kWindowBase + kWindowSize + 3}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(PelkUSB_MemoryRead(Id(), address, 0, &byte), 1);
    EXPECT_EQ(PelkUSB_MemoryWrite(Id(), address, 0, &byte), 1);
  }
  EXPECT_TRUE(sim_.Calls().empty());
  EXPECT_TRUE(Traces().empty()) << TraceText();
  EXPECT_EQ(byte, kUntouched);
  EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E_ID + 1, 0x1001, 0, &byte), 0) << "drive F is not connected";
}

// Outside device memory the firmware answers CHECK CONDITION: the request
// fails on both roads alike (on the bulk-only road although the sense data
// arrive), so a caller never takes zeros for memory contents.
TEST_P(MemoryRoadTest, OutsideDeviceMemoryFails) {
  const std::uint32_t beyond = kWindowBase + kWindowSize;
  Bytes buffer(8, kUntouched);
  EXPECT_EQ(PelkUSB_MemoryRead(Id(), beyond, 8, buffer.data()), 0);
  EXPECT_EQ(PelkUSB_MemoryWrite(Id(), beyond, 8, buffer.data()), 0);
  EXPECT_EQ(PelkUSB_MemoryRead(Id(), kWindowBase, 8, buffer.data()), 1) << "the device still answers";
}

INSTANTIATE_TEST_SUITE_P(BothRoads, MemoryRoadTest, ::testing::Values(Road::Drive, Road::Scanner),
                         [](const ::testing::TestParamInfo<Road> &info) { return RoadName(info.param); });

}  // namespace
}  // namespace pelk::test
