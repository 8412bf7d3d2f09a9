// Simulation files and the simulated-device mode: the documented example
// read into the world it describes and used through the library, the
// built-in world, defaults and number forms, and the exact message for each
// kind of faulty file, after which no device is found.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "PelkUSB.h"
#include "fixture.h"
#include "platform/sim/default_world.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_mode.h"
#include "temp_path.h"
#include "transport/pass_through.h"

#ifndef PELKUSB_SOURCE_DIR
#error "the test build defines PELKUSB_SOURCE_DIR"
#endif

namespace pelk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;


// The example file of the documentation: its first json block.
std::string DocumentedExample() {
  // Cuts the text between the first json fence and the next fence. The positions count from the
  // start of the document, so the length of the block is the end less the start and the opening
  // fence. With no closing fence, substr clamps the length and the rest of the document is
  // returned.
  const std::string doc = ReadText(fs::path(PELKUSB_SOURCE_DIR) / "docs" / "simulation.md");
  const std::string open = "```json\n";
  const std::size_t start = doc.find(open);
  // Empty means that no block was found; the example test asserts on this first, so a missing
  // block is reported as such and not as a JSON error.
  if (start == std::string::npos) return "";
  const std::size_t end = doc.find("```", start + open.size());
  return doc.substr(start + open.size(), end - start - open.size());
}

// A file of this test's own, removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string &text) {
    path_ = TempPathForTest(".json");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test opens it. Binary mode keeps the line ends as given, so positions in error
    // messages do not shift.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() {
    // The error_code overload reports failure instead of throwing, which a destructor must not do;
    // a file that is already gone is no problem either.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Collects the ids in the order the library reports them, so callers compare order as well as
// content. The lambda captures nothing, because it has to convert to a plain callback pointer; the
// vector travels through the context argument instead, and returning 1 lets the enumeration go on
// to the next device.
std::vector<std::int32_t> FoundDevices() {
  std::vector<std::int32_t> found;
  PelkUSB_EnumAvailableDevice(&found, [](void *context, std::int32_t id) -> std::int32_t {
    static_cast<std::vector<std::int32_t> *>(context)->push_back(id);
    return 1;
  });
  return found;
}

// A drive's id is its letter's place in the alphabet: 'E' is 69, less 64 gives 5. The tests derive
// G's id the same way and use 6 for F.
constexpr std::int32_t DRIVE_E = 5;
// The id under which the scanner with index 0 is reported. Drive letters end at 26, so the two
// kinds of id do not meet.
constexpr std::int32_t SCANNER_0 = 256;

// A library test on a world of its own, installed over the fixture's.
class SimConfigWorldTest : public LibraryTest {
 protected:
  // The fixture keeps the world alive after Install, since the library calls that follow run
  // against it. A second Use destroys the former world, so a reference taken from World() must not
  // be kept across it.
  void Use(std::unique_ptr<sim::SimPlatform> world) {
    world_ = std::move(world);
    world_->Install();
  }
  // Dereferences without a check: Use must have run before, and world_ must not have been reset
  // since.
  sim::SimPlatform &World() { return *world_; }

  std::unique_ptr<sim::SimPlatform> world_;
};

// Uses EXPECT because ASSERT cannot return from a function with a result. After a parse failure
// the test therefore goes on with whatever the parser left in the world, so a caller should assert
// the list sizes, or use at(), before it reads elements.
sim::SimWorldConfig ParseOrFail(const std::string &text) {
  sim::SimWorldConfig world;
  std::string error;
  EXPECT_TRUE(sim::ParseSimulation(text, world, error)) << error;
  return world;
}

TEST(SimConfigExampleTest, TheDocumentedExampleDescribesItsWorld) {
  const std::string text = DocumentedExample();
  ASSERT_FALSE(text.empty()) << "docs/simulation.md has no json example";
  const sim::SimWorldConfig world = ParseOrFail(text);

  EXPECT_EQ(world.clock, sim::ClockMode::Virtual);
  // ASSERT and not EXPECT, as the lines below index the list and would read past its end if a
  // drive were missing.
  ASSERT_EQ(world.drives.size(), 3u);
  const sim::SimDriveConfig &e = world.drives[0];
  EXPECT_EQ(e.letter, 'E');
  EXPECT_EQ(e.kind, emu::DriveKind::Removable);
  // The outer parentheses keep the macro from splitting the braced list at its commas; the other
  // array and vector comparisons need them for the same reason.
  EXPECT_EQ(e.device.firmware.signature, (std::array<std::uint8_t, 4>{{'P', 'E', 'L', 'K'}}));
  EXPECT_EQ(e.device.firmware.memorySize, 0x100000u);
  EXPECT_EQ(e.device.firmware.memoryFill, 0xFF);
  EXPECT_EQ(e.device.firmware.busyPolls, 2u);
  EXPECT_FALSE(e.device.firmware.lockHeld);
  ASSERT_EQ(e.device.firmware.procedures.size(), 2u);
  EXPECT_EQ(e.device.firmware.procedures[0].name, "echo");
  EXPECT_EQ(e.device.firmware.procedures[0].address, 0x00100000u);
  EXPECT_EQ(e.device.firmware.procedures[0].busyPolls, 0u);
  EXPECT_EQ(e.device.firmware.procedures[1].name, "invert");
  EXPECT_EQ(e.device.firmware.procedures[1].address, 0x00100100u);
  EXPECT_EQ(e.device.firmware.procedures[1].busyPolls, 1u);
  // Each pair is address, then value: the cell at 0x1000 is stuck at 0x5A.
  EXPECT_EQ(e.device.stuckBytes, (std::vector<sim::StuckByte>{{0x1000, 0x5A}}));

  EXPECT_EQ(world.drives[1].letter, 'F');
  EXPECT_EQ(world.drives[1].kind, emu::DriveKind::Fixed);
  EXPECT_EQ(world.drives[2].letter, 'G');
  EXPECT_EQ(world.drives[2].device.firmware.signature, (std::array<std::uint8_t, 4>{{'A', 'C', 'M', 'E'}}));

  ASSERT_EQ(world.scanners.size(), 1u);
  const sim::SimScannerConfig &scanner = world.scanners[0];
  EXPECT_EQ(scanner.index, 0);
  EXPECT_EQ(scanner.vendorId, 0x1234);
  EXPECT_EQ(scanner.productId, 0x5670);
  EXPECT_EQ(scanner.device.firmware.memorySize, 16u << 20);
  EXPECT_TRUE(scanner.device.firmware.lockHeld);
  ASSERT_EQ(scanner.device.firmware.procedures.size(), 1u);
  EXPECT_EQ(scanner.device.firmware.procedures[0].name, "checksum");
  EXPECT_EQ(scanner.device.firmware.procedures[0].address, 0x00200000u);
}

TEST_F(SimConfigWorldTest, TheLibraryFindsAndDrivesTheExampleWorld) {
  Use(sim::MakePlatform(ParseOrFail(DocumentedExample())));
  // The pause sums checked further down only hold on a virtual clock; on the real one the elapsed
  // time would also contain the run time of the code, so the test stops here if the mode is wrong.
  ASSERT_EQ(World().System().Mode(), sim::ClockMode::Virtual);
  // The reference points into the installed world and is read again after the scanner is
  // connected, to see the lock change from held to free.
  emu::Firmware &scannerFw = World().Devices().Scanner(0)->Fw();
  EXPECT_TRUE(scannerFw.LockHeld());

  // The fixed disk F and the drive answering "ACME" are passed over.
  EXPECT_EQ(FoundDevices(), (std::vector<std::int32_t>{SCANNER_0, DRIVE_E}));
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  // 'G' is 71, so the id is 7. The drive exists and is removable, but its signature is ACME, so
  // the connect is refused just as the enumeration leaves it out.
  EXPECT_EQ(PelkUSB_ConnectToDevice('G' - 64), 0);

  // Filled with 0xFF; the stuck cell reads back its value whatever is written.
  Bytes memory(4);
  // Reads 0x0FFC to 0x0FFF, the last four bytes below the stuck cell at 0x1000, so nothing but the
  // fill value may appear.
  ASSERT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x0FFC, 4, memory.data()), 1);
  EXPECT_EQ(memory, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  const Bytes written{1, 2, 3, 4};
  // The write succeeds although its first byte falls on the stuck cell: the fault shows only on
  // reading back, where 1 has become 0x5A and the three bytes behind it are as written.
  ASSERT_EQ(PelkUSB_MemoryWrite(DRIVE_E, 0x1000, 4, written.data()), 1);
  ASSERT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x1000, 4, memory.data()), 1);
  EXPECT_EQ(memory, (Bytes{0x5A, 2, 3, 4}));
  // 1 MiB of memory: the last byte reads, the one after fails.
  EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0xFFFFF, 1, memory.data()), 1);
  // 0x100000 is 1 MiB, the memory size itself and so the first address outside.
  EXPECT_EQ(PelkUSB_MemoryRead(DRIVE_E, 0x100000, 1, memory.data()), 0);

  // Two busy polls after the request: three finish queries, 10 ms apart on
  // the virtual clock, before the fetch.
  World().ClearCalls();
  // Taken just before the call, so that the difference further down covers the vendor read alone.
  const std::uint64_t before = World().System().NowMs();
  Bytes vendor(3);
  // The library turns this one call into a series of commands: the request, finish queries until
  // the device is no longer busy, then the fetch of the data. The recorded command blocks are
  // checked in that order.
  ASSERT_EQ(PelkUSB_VenderCmd_GetData(DRIVE_E, 0x21, vendor.data(), 3), 1);
  std::vector<emu::Cdb> sent = World().SentCommands();
  std::size_t request = 0;
  while (request < sent.size() && !(sent[request][10] == GROUP_VENDOR_DATA && sent[request][11] == 1)) ++request;
  // Covers two failures at once: a request that was not found leaves the index at the list's size,
  // and a series cut short would make the reads up to four places further on run past the end.
  ASSERT_LT(request + 4, sent.size());
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(sent[request + i][10], GROUP_SERVICE);
    EXPECT_EQ(sent[request + i][11], SERVICE_IS_FINISH);
  }
  EXPECT_EQ(sent[request + 4][11], VENDOR_DATA_FETCH);
  // A pause record carries its duration in length, so adding these up gives the time the library
  // chose to wait.
  std::uint64_t paused = 0;
  for (const sim::PlatformCall &call : World().Calls())
    if (call.kind == sim::PlatformCall::Kind::Pause) paused += call.length;
  // On the virtual clock only the pauses may move time during this call, so the elapsed time and
  // the sum must be equal.
  EXPECT_EQ(World().System().NowMs() - before, paused);
  // The queries answer busy, busy, finished. A pause lies between each query and the next but none
  // follows the last, so three queries make two pauses of 10 ms.
  EXPECT_EQ(paused, 20u);

  Bytes arguments{0x00, 0x0F};
  const std::uint32_t invert = PelkUSB_GetProcAddress(DRIVE_E, "invert");
  EXPECT_EQ(invert, 0x00100100u);
  // The buffer is both argument and result: the procedure's answer overwrites the bytes passed in.
  // Inverting 0x00 and 0x0F gives 0xFF and 0xF0.
  ASSERT_EQ(PelkUSB_Call(DRIVE_E, invert, arguments.data(), 2), 1);
  EXPECT_EQ(arguments, (Bytes{0xFF, 0xF0}));
  // A name the device does not have gives address 0. The checksum procedure belongs to the scanner
  // only, so this also shows that the devices do not share their procedures.
  EXPECT_EQ(PelkUSB_GetProcAddress(DRIVE_E, "checksum"), 0u);

  // The scanner's lock, held at start, is cleared when its service opens.
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
  EXPECT_EQ(PelkUSB_GetProcAddress(SCANNER_0, "checksum"), 0x00200000u);
  EXPECT_FALSE(scannerFw.LockHeld());
  // The last four bytes of 16 MiB, starting at 16777212, can be read; the read after it starts at
  // the size itself and must fail.
  EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, (16u << 20) - 4, 4, memory.data()), 1);
  EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 16u << 20, 4, memory.data()), 0);
}

TEST(SimConfigDefaultsTest, FieldsLeftOutTakeTheirDefaults) {
  // An empty object is a valid file: both lists may be left out, and the clock is then the real
  // one.
  const sim::SimWorldConfig empty = ParseOrFail("{}");
  EXPECT_EQ(empty.clock, sim::ClockMode::Real);
  EXPECT_TRUE(empty.drives.empty());
  EXPECT_TRUE(empty.scanners.empty());

  const sim::SimWorldConfig world =
      ParseOrFail(R"({"drives": [{"letter": "Z"}], "scanners": [{"index": 999, "vendor_id": 1, "product_id": 2}]})");
  ASSERT_EQ(world.drives.size(), 1u);
  // Drives and scanners hold the same device description, so one loop checks the defaults of both;
  // pointers are used because the two live in different lists.
  for (const sim::SimDeviceConfig *device : {&world.drives[0].device, &world.scanners[0].device}) {
    EXPECT_EQ(device->firmware.signature, (std::array<std::uint8_t, 4>{{'P', 'E', 'L', 'K'}}));
    EXPECT_EQ(device->firmware.memorySize, sim::DEFAULT_MEMORY_SIZE);
    EXPECT_EQ(device->firmware.memoryFill, 0);
    EXPECT_EQ(device->firmware.busyPolls, 0u);
    EXPECT_FALSE(device->firmware.lockHeld);
    EXPECT_TRUE(device->firmware.procedures.empty());
    EXPECT_TRUE(device->stuckBytes.empty());
  }
  EXPECT_EQ(world.drives[0].kind, emu::DriveKind::Removable);
  // 999 is the highest index allowed; the table of faulty files refuses 1000.
  EXPECT_EQ(world.scanners[0].index, 999);
}

TEST(SimConfigNumbersTest, IntegersAndHexStringsUpToTheFieldsLimit) {
  struct Case {
    // Spliced into the file as raw JSON, which is why the hex forms carry their own quotes while
    // the integers have none.
    const char *value;
    std::uint32_t expected;
  };
  // The prefix may be 0x or 0X and digits of either case may be mixed. Leading zeros do not count
  // against the limit, since the value is judged and not the number of digits. The largest value,
  // 268435456, is accepted here and one more is refused in the table of faulty files.
  const Case cases[] = {
      {"0", 0},           {"4096", 4096},         {"\"0x1000\"", 0x1000},   {"\"0X1000\"", 0x1000},
      {"\"0xabCD\"", 0xABCD}, {"\"0x0010000000\"", 0x10000000}, {"268435456", 0x10000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    const sim::SimWorldConfig world =
        ParseOrFail(std::string(R"({"drives": [{"letter": "E", "memory_size": )") + c.value + "}]}");
    ASSERT_EQ(world.drives.size(), 1u);
    EXPECT_EQ(world.drives[0].device.firmware.memorySize, c.expected);
  }
}

// One faulty file and the complaint it must give. The texts are compared whole, so a reworded
// message in the reader has to be changed here too.
struct BadFile {
  const char *text;
  // Without the path: the test puts the file's name and a colon in front.
  const char *message;
};

// Numbers are compared by value and not by spelling: address 1 and "0x1" clash, and so do index 0
// and "0x0". Limits are tried one step outside, as with a stuck byte at 4096 in a memory of 4096
// bytes. In the case of the joint memory, four drives of 268435456 bytes make exactly 1073741824,
// which is still allowed, and a fifth with no memory adds nothing; the scanner's default memory is
// what goes over, so the complaint names the scanner's memory_size although the file does not give
// it.
const BadFile kBadFiles[] = {
    {"[]", "top level: must be a JSON object"},
    {R"({"devices": []})", "devices: unknown field"},
    // Control characters of the file stay escapes: the message is one line.
    {R"({"sc\nners": []})", "sc\\nners: unknown field"},
    {R"({"drives": [{"letter": "E\t"}]})", "drives[0].letter: must be one letter from A to Z, not \"E\\t\""},
    // A quote in a quoted value is escaped; a zero byte in a name is shown, not where the name ends.
    {R"({"clock": "a\"b"})", R"(clock: must be "real" or "virtual", not "a\"b")"},
    {R"({"a\u0000b": 1})", "a\\x00b: unknown field"},
    {R"({"clock": "\u009b"})", R"(clock: must be "real" or "virtual", not "\xC2\x9B")"},
    {R"({"clock": "fast"})", R"(clock: must be "real" or "virtual", not "fast")"},
    {R"({"clock": 1})", R"(clock: must be "real" or "virtual")"},
    {R"({"drives": {}})", "drives: must be an array"},
    {R"({"drives": [1]})", "drives[0]: must be a JSON object"},
    {R"({"drives": [{}]})", "drives[0].letter: missing"},
    {R"({"drives": [{"letter": 5}]})", "drives[0].letter: must be a string"},
    {R"({"drives": [{"letter": "e"}]})", R"(drives[0].letter: must be one letter from A to Z, not "e")"},
    {R"({"drives": [{"letter": "EF"}]})", R"(drives[0].letter: must be one letter from A to Z, not "EF")"},
    {R"({"drives": [{"letter": "E"}, {"letter": "E"}]})", "drives[1].letter: drive E is described twice"},
    {R"({"drives": [{"letter": "E", "type": "cdrom"}]})",
     R"(drives[0].type: must be "removable" or "fixed", not "cdrom")"},
    {R"({"drives": [{"letter": "E", "memory_sise": 4}]})", "drives[0].memory_sise: unknown field"},
    {R"({"drives": [{"letter": "E", "index": 0}]})", "drives[0].index: unknown field"},
    {R"({"drives": [{"letter": "E", "signature": "PEL"}]})",
     "drives[0].signature: must be a string of exactly 4 characters"},
    {R"({"drives": [{"letter": "E", "signature": "PELKS"}]})",
     "drives[0].signature: must be a string of exactly 4 characters"},
    {R"({"drives": [{"letter": "E", "signature": 1234}]})",
     "drives[0].signature: must be a string of exactly 4 characters"},
    {R"({"drives": [{"letter": "E", "memory_size": 268435457}]})",
     "drives[0].memory_size: must be from 0 to 268435456 (0x10000000)"},
    {R"({"drives": [{"letter": "E", "memory_size": -1}]})",
     "drives[0].memory_size: must be from 0 to 268435456 (0x10000000)"},
    {R"({"drives": [{"letter": "E", "memory_size": "0x10000000000000000"}]})",
     "drives[0].memory_size: must be from 0 to 268435456 (0x10000000)"},
    {R"({"drives": [{"letter": "E", "memory_size": 1.5}]})",
     R"(drives[0].memory_size: must be an integer or a "0x" hex string)"},
    {R"({"drives": [{"letter": "E", "memory_size": "4096"}]})",
     R"(drives[0].memory_size: must be an integer or a "0x" hex string, not "4096")"},
    {R"({"drives": [{"letter": "E", "memory_size": "0x"}]})",
     R"(drives[0].memory_size: must be an integer or a "0x" hex string, not "0x")"},
    {R"({"drives": [{"letter": "E", "memory_size": "0x1G"}]})",
     R"(drives[0].memory_size: must be an integer or a "0x" hex string, not "0x1G")"},
    {R"({"drives": [{"letter": "E", "memory_fill": 256}]})", "drives[0].memory_fill: must be from 0 to 255 (0xFF)"},
    {R"({"drives": [{"letter": "E", "busy_polls": 4294967296}]})",
     "drives[0].busy_polls: must be from 0 to 4294967295 (0xFFFFFFFF)"},
    {R"({"drives": [{"letter": "E", "lock_held": "yes"}]})", "drives[0].lock_held: must be true or false"},
    {R"({"drives": [{"letter": "E", "procedures": {}}]})", "drives[0].procedures: must be an array"},
    {R"({"drives": [{"letter": "E", "procedures": [{"name": "", "address": 1, "function": "echo"}]}]})",
     "drives[0].procedures[0].name: must be a non-empty string without zero bytes"},
    {R"({"drives": [{"letter": "E", "procedures": [{"address": 1, "function": "echo"}]}]})",
     "drives[0].procedures[0].name: missing"},
    {R"({"drives": [{"letter": "E", "procedures": [{"name": "a", "address": 1}]}]})",
     "drives[0].procedures[0].function: missing"},
    {R"({"drives": [{"letter": "E", "procedures": [{"name": "a", "function": "echo"}]}]})",
     "drives[0].procedures[0].address: missing"},
    {R"({"drives": [{"letter": "E", "procedures": [{"name": "a", "address": 1, "function": "reverse"}]}]})",
     R"(drives[0].procedures[0].function: must be "echo", "invert" or "checksum", not "reverse")"},
    {R"({"drives": [{"letter": "E", "procedures": [{"name": "a", "address": 1, "function": "echo"},
                                                   {"name": "a", "address": 2, "function": "echo"}]}]})",
     R"(drives[0].procedures[1].name: procedure "a" is described twice)"},
    {R"({"drives": [{"letter": "E", "procedures": [{"name": "a", "address": 1, "function": "echo"},
                                                   {"name": "b", "address": "0x1", "function": "echo"}]}]})",
     "drives[0].procedures[1].address: another procedure has this address"},
    {R"({"drives": [{"letter": "E", "memory_size": 4096, "stuck_bytes": [{"address": 4096, "value": 1}]}]})",
     "drives[0].stuck_bytes[0].address: must lie inside the device memory (below 4096)"},
    {R"({"drives": [{"letter": "E", "stuck_bytes": [{"address": 0, "value": 256}]}]})",
     "drives[0].stuck_bytes[0].value: must be from 0 to 255 (0xFF)"},
    {R"({"drives": [{"letter": "E", "stuck_bytes": [{"address": 7, "value": 1}, {"address": 7, "value": 2}]}]})",
     "drives[0].stuck_bytes[1].address: this cell is described twice"},
    {R"({"drives": [{"letter": "A", "memory_size": "0x10000000"}, {"letter": "B", "memory_size": "0x10000000"},
                    {"letter": "C", "memory_size": "0x10000000"}, {"letter": "D", "memory_size": "0x10000000"},
                    {"letter": "E", "memory_size": 0}],
        "scanners": [{"index": 0, "vendor_id": 1, "product_id": 2}]})",
     "scanners[0].memory_size: the devices together would have more than 1073741824 bytes of memory"},
    {R"({"scanners": [{"vendor_id": 1, "product_id": 2}]})", "scanners[0].index: missing"},
    {R"({"scanners": [{"index": 1000, "vendor_id": 1, "product_id": 2}]})",
     "scanners[0].index: must be from 0 to 999 (0x3E7)"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2}, {"index": "0x0", "vendor_id": 1, "product_id": 2}]})",
     "scanners[1].index: scanner 0 is described twice"},
    {R"({"scanners": [{"index": 0, "vendor_id": "0x10000", "product_id": 2}]})",
     "scanners[0].vendor_id: must be from 0 to 65535 (0xFFFF)"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1}]})", "scanners[0].product_id: missing"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2, "letter": "E"}]})",
     "scanners[0].letter: unknown field"},
    // A key given twice is refused wherever it stands, as an unknown one is.
    {R"({"clock": "virtual", "clock": "real"})", "clock: given twice"},
    {R"({"drives": [{"letter": "E"}, {"letter": "F", "type": "fixed", "letter": "G"}]})",
     "drives[1].letter: given twice"},
    {R"({"drives": [{"letter": "E", "stuck_bytes": [{"address": 1, "value": 2}],
                     "procedures": [[], 7, {"name": "a", "address": 1, "address": 2, "function": "echo"}]}]})",
     "drives[0].procedures[2].address: given twice"},
    {R"({"drives": [{"letter": "E", "memory_size": 1e400}]})", "not valid JSON: number overflow parsing '1e400'"},
    // Faults.
    {R"({"drives": [{"letter": "E", "faults": {}}]})", "drives[0].faults: must be an array"},
    {R"({"drives": [{"letter": "E", "faults": [{"command": 1}]}]})", "drives[0].faults[0].fault: missing"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "hang"}]}]})",
     R"(drives[0].faults[0].fault: unknown fault "hang" (docs/simulation.md lists them))"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "stall_in"}]}]})",
     R"(drives[0].faults[0].fault: "stall_in" is a fault of a still-image device's bulk-only transport)"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "no_answer", "when": 2}]}]})",
     "drives[0].faults[0].when: unknown field"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "no_answer", "bytes": 2}]}]})",
     R"(drives[0].faults[0].bytes: is not a detail of "no_answer")"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "no_answer", "command": 0}]}]})",
     "drives[0].faults[0].command: must be from 1 (the first) to 2147483647"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "no_answer", "command": 2, "from": 3}]}]})",
     R"(drives[0].faults[0].from: cannot be given with "command")"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "no_answer", "from": 3, "times": 2}]}]})",
     R"(drives[0].faults[0].times: cannot be given with "from", which means every one from there on)"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "no_answer", "times": 0}]}]})",
     "drives[0].faults[0].times: must be from 1 to 2147483647"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "no_answer", "opcode": 256}]}]})",
     "drives[0].faults[0].opcode: must be from 0 to 255 (0xFF)"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "scsi_status", "status": 0}]}]})",
     "drives[0].faults[0].status: 0 is GOOD, no fault"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "short_data"}]}]})",
     "drives[0].faults[0].bytes: missing"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "wrong_signature", "signature": "PELKS"}]}]})",
     "drives[0].faults[0].signature: must be a string of exactly 4 characters"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "malformed_reply", "reply_length": 16}]}]})",
     "drives[0].faults[0].reply_length: 16 is the length of a well-formed reply"},
    {R"({"drives": [{"letter": "E", "faults": [{"fault": "check_condition", "sense_key": "0x100"}]}]})",
     "drives[0].faults[0].sense_key: must be from 0 to 255 (0xFF)"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2, "faults": [{"fault": "csw_short", "bytes": 13}]}]})",
     "scanners[0].faults[0].bytes: must be from 0 to 12 (0xC)"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2, "faults": [{"fault": "extra_data", "bytes": 0}]}]})",
     "scanners[0].faults[0].bytes: must be from 1 to 65536 (0x10000)"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2, "faults": [{"fault": "delay_in", "ms": 60001}]}]})",
     "scanners[0].faults[0].ms: must be from 0 to 60000 (0xEA60)"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2,
                       "faults": [{"fault": "descriptor_fails", "opcode": 3}]}]})",
     "scanners[0].faults[0].opcode: a descriptor request has no command block to match"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2, "faults": [{"fault": "no_answer", "fault": "lock_up"}]}]})",
     "scanners[0].faults[0].fault: given twice"},
    // Coming and going.
    {R"({"drives": [{"letter": "E", "appears_ms": 100, "leaves_ms": "0x64"}]})",
     "drives[0].leaves_ms: cannot be the moment the device appears"},
    {R"({"drives": [{"letter": "E", "appears_ms": 86400001}]})",
     "drives[0].appears_ms: must be from 0 to 86400000 (0x5265C00)"},
    {R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2, "leaves_ms": -1}]})",
     "scanners[0].leaves_ms: must be from 0 to 86400000 (0x5265C00)"},
};

// Every example of the documentation's fault tables is a valid entry, every
// name of the tables one the reader knows, and the section's example file
// is valid.
TEST(SimConfigFaultsTest, TheDocumentedExamplesAreValid) {
  const std::string doc = ReadText(fs::path(PELKUSB_SOURCE_DIR) / "docs" / "simulation.md");
  const std::size_t section = doc.find("## Device faults");
  // A missing heading has to stop the test, since substr throws when it is given npos as the
  // start.
  ASSERT_NE(section, std::string::npos);
  // Only a heading of the same level ends the section: a third-level heading has another '#' where
  // the space is looked for, so subsections stay inside. If the section is the last one, the
  // search gives npos and the rest of the document is taken.
  const std::size_t end = doc.find("\n## ", section + 1);
  const std::string text = doc.substr(section, end - section);
  std::size_t examples = 0;
  // An example is recognised by a backtick directly before the brace. The position is that of the
  // backtick, so searching on from one further finds the next example and not the same one again.
  for (std::size_t at = text.find("`{\"fault\""); at != std::string::npos; at = text.find("`{\"fault\"", at + 1)) {
    // Starts behind the opening backtick and ends before the closing one, which leaves the bare
    // JSON object.
    const std::string entry = text.substr(at + 1, text.find('`', at + 1) - at - 1);
    SCOPED_TRACE(entry);
    // The entries are tried on a scanner because some faults, such as stall_in, belong to the
    // bulk-only transport and are refused on a drive.
    ParseOrFail(R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2, "faults": [)" + entry + "]}]}");
    ++examples;
  }
  // Guards the search as well: if the layout of the tables changed and nothing was found, the loop
  // would pass without testing anything. A fault added to the documentation means raising this
  // number.
  EXPECT_EQ(examples, 23u) << "one example a fault";
  const std::size_t block = text.find("```json\n");
  ASSERT_NE(block, std::string::npos);
  // 8 is the length of the opening fence: three backticks, the word json and the line break.
  const std::string file = text.substr(block + 8, text.find("```", block + 8) - block - 8);
  const sim::SimWorldConfig world = ParseOrFail(file);
  // at() throws when the parse gave fewer entries, where an index would read past the end. A skip
  // of 1 lets one command through, so the fault strikes from the second; a count of -1 sets no
  // end.
  EXPECT_EQ(world.drives.at(0).device.firmware.faults.at(0).skip, 1u);
  EXPECT_EQ(world.scanners.at(0).device.firmware.faults.at(0).count, -1);
}

// Each entry of a "faults" list becomes the emulator fault the C++ test API
// would inject: the same model, whichever way it is armed.
TEST(SimConfigFaultsTest, EntriesBecomeTheEmulatorsFaults) {
  const sim::SimWorldConfig world = ParseOrFail(R"({"scanners": [{"index": 0, "vendor_id": 1, "product_id": 2,
      "faults": [
        {"fault": "no_answer"},
        {"fault": "check_condition", "command": 3, "opcode": "0xC3", "sense_key": 6, "asc": "0x29"},
        {"fault": "short_data", "from": 2, "group": "0xFF", "operation": 4, "bytes": 8},
        {"fault": "malformed_reply", "times": 3},
        {"fault": "reply_result", "result": 2},
        {"fault": "wrong_signature", "signature": "ACME"},
        {"fault": "csw_short", "bytes": 5},
        {"fault": "extra_data", "bytes": 100},
        {"fault": "delay_out", "ms": 2500},
        {"fault": "replug", "command": 7, "times": 2}
      ]}]})");
  // A reference into the parsed world, which is a named local so that it outlives the checks.
  const std::vector<emu::Fault> &faults = world.scanners.at(0).device.firmware.faults;
  // The list keeps the order of the file, so each index below stands for the entry at that place.
  ASSERT_EQ(faults.size(), 10u);
  EXPECT_EQ(faults[0].kind, emu::FaultKind::NoAnswer);
  // Without command, from or times, a fault strikes the first command and only that one: none
  // skipped, count 1.
  EXPECT_EQ(faults[0].skip, 0u);
  EXPECT_EQ(faults[0].count, 1);
  // A filter left out is an empty optional and not 0, because 0 is an opcode that could itself be
  // asked for.
  EXPECT_FALSE(faults[0].match.opcode.has_value());
  EXPECT_EQ(faults[1].kind, emu::FaultKind::CheckCondition);
  EXPECT_EQ(faults[1].skip, 2u) << "the third command lets two through";
  EXPECT_EQ(faults[1].match.opcode, std::uint8_t{0xC3});
  EXPECT_EQ(faults[1].senseKey, 6);
  EXPECT_EQ(faults[1].asc, 0x29);
  // "from": 2 lets one command pass, then the count of -1 below keeps the fault in force.
  EXPECT_EQ(faults[2].skip, 1u);
  EXPECT_EQ(faults[2].count, -1) << "every one from there on";
  EXPECT_EQ(faults[2].match.group, std::uint8_t{0xFF});
  EXPECT_EQ(faults[2].match.operation, std::uint8_t{4});
  EXPECT_EQ(faults[2].bytes, 8u);
  EXPECT_EQ(faults[3].kind, emu::FaultKind::ReplyLength);
  // No reply_length was given, so the malformed reply announces a length of 0; 16, the well-formed
  // length, is refused by the reader.
  EXPECT_EQ(faults[3].replyLength, 0u);
  // "times" alone counts from the first command on: commands one to three are hit.
  EXPECT_EQ(faults[3].count, 3);
  EXPECT_EQ(faults[4].kind, emu::FaultKind::ReplyWord2);
  EXPECT_EQ(faults[4].word2, 2u);
  EXPECT_EQ(faults[5].signature, (std::array<std::uint8_t, 4>{{'A', 'C', 'M', 'E'}}));
  EXPECT_EQ(faults[6].bytes, 5u);
  EXPECT_EQ(faults[7].bytes, 100u);
  EXPECT_EQ(faults[8].delayMs, 2500u);
  EXPECT_EQ(faults[9].kind, emu::FaultKind::Replug);
  // "command": 7 with "times": 2 skips six commands and strikes the seventh and the eighth.
  EXPECT_EQ(faults[9].skip, 6u);
  EXPECT_EQ(faults[9].count, 2);
}

TEST_F(SimConfigWorldTest, EachFaultyFileIsNamedWithItsFieldAndReasonAndGivesNoDevice) {
  for (const BadFile &bad : kBadFiles) {
    SCOPED_TRACE(bad.text);
    // Lives for one turn of the loop, so each text is read from a file of its own that is gone
    // before the next turn.
    const TempFile file(bad.text);
    std::string error;
    // Even for a refused file a platform comes back that can be installed. It has no devices, so
    // the library calls below find nothing instead of reaching the fixture's world.
    Use(sim::MakeSimulatedPlatform(file.Path().c_str(), error));
    EXPECT_EQ(error, file.Path() + ": " + bad.message);
    EXPECT_EQ(FoundDevices(), std::vector<std::int32_t>{});
    EXPECT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 0);
    EXPECT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 0);
    // Clears what the library remembers of this turn, so that the next file is judged from a fresh
    // state. It runs while this turn's world still exists; the next Use destroys it.
    ResetLibraryState();
  }
}

// Devices plugged in and unplugged at the times of their description, on
// the virtual clock: one that comes late, one that goes, and one that goes
// and comes back (a reboot) as the description makes it at start.
TEST_F(SimConfigWorldTest, DevicesComeAndGoAtTheirTimes) {
  // The order of the two times decides how a device starts. E has only an appearance and is absent
  // until 500. F has only a departure and is present until 200. The scanner leaves at 300 and
  // appears at 1000, so it is present at first, gone in between and then back.
  Use(sim::MakePlatform(ParseOrFail(R"({"clock": "virtual",
      "drives": [{"letter": "E", "appears_ms": 500}, {"letter": "F", "leaves_ms": 200}],
      "scanners": [{"index": 0, "vendor_id": "0x1234", "product_id": "0x5670", "memory_fill": 7,
                    "leaves_ms": 300, "appears_ms": 1000}]})")));
  sim::SimSystem &clock = World().System();
  constexpr std::int32_t DRIVE_F = 6;
  const struct {
    // Counted from the start of the world, not from the previous step; the steps must stand in
    // rising order. The pairs 199 and 200, 499 and 500, and 999 and 1000 show that a change takes
    // effect at its exact millisecond.
    std::uint64_t atMs;
    std::vector<std::int32_t> found;
  } steps[] = {
      {0, {SCANNER_0, DRIVE_F}},  {199, {SCANNER_0, DRIVE_F}}, {200, {SCANNER_0}}, {300, {}},
      {499, {}},                  {500, {DRIVE_E}},            {999, {DRIVE_E}},   {1000, {SCANNER_0, DRIVE_E}},
      {100000, {SCANNER_0, DRIVE_E}},
  };
  Bytes memory(1);
  for (const auto &step : steps) {
    // Advancing by the difference absorbs time the library calls have already spent on the virtual
    // clock. The subtraction is unsigned, so the clock must not have passed the step's time, or
    // the result would wrap to a huge advance.
    clock.AdvanceMs(step.atMs - clock.NowMs());
    SCOPED_TRACE(step.atMs);
    EXPECT_EQ(FoundDevices(), step.found);
    if (step.atMs == 0) {
      // Connected before it leaves: its commands fail once it has gone.
      ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
      const Bytes written{0x55};
      // Leaves a mark in memory that differs from the fill value 7, so that the last check can
      // tell a restarted device from one that kept its contents.
      ASSERT_EQ(PelkUSB_MemoryWrite(SCANNER_0, 0, 1, written.data()), 1);
    }
    if (step.atMs == 300) {
      // The library still holds the connection made at time 0, so this reaches the failing command
      // itself and not a refused connect.
      EXPECT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0, 1, memory.data()), 0);
    }
  }
  // Back as at start: a new connect reaches it, its memory as first filled.
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
  ASSERT_EQ(PelkUSB_MemoryRead(SCANNER_0, 0, 1, memory.data()), 1);
  // 7 and not 0x55: the return starts the device anew from its description, and what was written
  // before it left is lost.
  EXPECT_EQ(memory, Bytes{7});
}

// On the real clock the timer thread plugs the devices in; a world destroyed
// with some still to come stops that thread before its devices go.
TEST_F(SimConfigWorldTest, DevicesComeOnTheRealClockAndAWorldEndsBeforeThem) {
  // No clock is given, so the real one is used. F is due after 86400000 ms, a full day and the
  // latest time allowed, so its arrival is certainly still pending when the world is destroyed.
  Use(sim::MakePlatform(ParseOrFail(
      R"({"drives": [{"letter": "E", "appears_ms": 30}, {"letter": "F", "appears_ms": 86400000}]})")));
  EXPECT_EQ(FoundDevices(), std::vector<std::int32_t>{});
  // Ten seconds only bound the wait on a slow machine; the loop ends as soon as a device is found.
  // The steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FoundDevices().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(FoundDevices(), std::vector<std::int32_t>{DRIVE_E});
  // The drive may be late but not early, so only the lower bound is checked.
  EXPECT_GE(World().System().NowMs(), 30u);
  // Destroyed here and not in the teardown, so that a timer thread that fails to stop shows up in
  // this test. World() must not be used after this.
  world_.reset();
}

TEST(SimConfigFileTest, UnreadableOrMalformedFilesAreRefused) {
  std::string error;
  // The directory itself does not exist, so no stray file of that name can make the read succeed.
  const std::string missing = (fs::temp_directory_path() / "pelkusb-no-such-dir" / "world.json").string();
  std::unique_ptr<sim::SimPlatform> platform = sim::MakeSimulatedPlatform(missing.c_str(), error);
  EXPECT_EQ(error, missing + ": cannot be read (No such file or directory)");
  // After a failed read the platform is still there and answers, with E reported as a drive that
  // does not exist.
  EXPECT_EQ(platform->Devices().DriveType("E:\\"), DRIVE_NO_ROOT_DIR);

  // A directory is no file, whether it fails to open or to read.
  const std::string directory = fs::temp_directory_path().string();
  platform = sim::MakeSimulatedPlatform(directory.c_str(), error);
  // rfind with position 0 tests for a prefix. The reason in the brackets depends on whether the
  // system refuses the opening or the reading, so only the start and the closing bracket are
  // fixed.
  EXPECT_EQ(error.rfind(directory + ": cannot be read (", 0), 0u) << error;
  EXPECT_EQ(error.back(), ')');

  sim::SimWorldConfig world;
  EXPECT_FALSE(sim::ParseSimulation("{\"drives\": [\n  {\"letter\": \"E\",}\n]}", world, error));
  EXPECT_EQ(error.rfind("not valid JSON: parse error at line 2, column 18: ", 0), 0u) << error;
  EXPECT_FALSE(sim::ParseSimulation("", world, error));
  EXPECT_EQ(error.rfind("not valid JSON: parse error at line 1, column 1: ", 0), 0u) << error;
  EXPECT_EQ(sim::SimulationFileMessage("w.json: clock: bad"), "simulation file: w.json: clock: bad\n");
}

// Bytes after a zero byte are not dropped unseen: the file is refused.
TEST(SimConfigFileTest, ZeroByteIsRefused) {
  sim::SimWorldConfig world;
  std::string error;
  // The length is given explicitly because a plain literal would end at the zero byte and leave a
  // valid "{}". The 16 bytes are two braces, the zero byte and 13 more.
  EXPECT_FALSE(sim::ParseSimulation(std::string("{}\0{\"drives\": 1}", 16), world, error));
  EXPECT_EQ(error, "not valid JSON: a zero byte at offset 2");
}

// Only a regular file of at most the documented size is read: a device, a
// FIFO (whose open would wait for a writer for ever) and a larger file are
// refused at once with the reason.
TEST(SimConfigFileTest, OnlyARegularFileOfBoundedSizeIsRead) {
  std::string error;
  const std::string large = (TempPathForTest(".json")).string();
  // The limit itself must pass and one byte more must fail.
  for (const std::uint64_t size : {sim::MAX_SIM_FILE_SIZE, sim::MAX_SIM_FILE_SIZE + 1}) {
    SCOPED_TRACE(size);
    {
      // The inner scope closes the stream, so the whole file is on disk before it is read.
      std::ofstream out(large, std::ios::binary);
      // Blanks after the object are valid JSON, so the size alone decides. Two bytes are taken off
      // for the braces, which makes the file exactly as long as asked.
      out << "{}" << std::string(size - 2, ' ');
    }
    sim::MakeSimulatedPlatform(large.c_str(), error);
    EXPECT_EQ(error, size > sim::MAX_SIM_FILE_SIZE ? large + ": too large (more than 1048576 bytes)" : "");
  }
  fs::remove(large);
#ifndef _WIN32
  // Can be opened and would read as empty, so the expected message shows that the kind of file is
  // checked and not just its contents.
  sim::MakeSimulatedPlatform("/dev/null", error);
  EXPECT_EQ(error, "/dev/null: cannot be read (not a regular file)");

  const std::string fifo = (TempPathForTest(".fifo")).string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Our own writer end, so that a reader that did open the FIFO can be let
  // go (by closing it) instead of hanging the suite.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // launch::async forces a thread of its own; a deferred task would not start until get() and the
  // timed wait could not see it finish. The task keeps its own message string, so nothing is
  // written from two threads.
  auto load = std::async(std::launch::async, [&fifo] {
    std::string fault;
    sim::MakeSimulatedPlatform(fifo.c_str(), fault);
    return fault;
  });
  const bool returned = load.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(writer);
  // EXPECT lets the test go on to get(), which collects the thread. The result was stored before
  // the writer was closed, so a reader freed only by that closing still counts as a failure.
  EXPECT_TRUE(returned) << "the read of a FIFO waited for its writer";
  EXPECT_EQ(load.get(), fifo + ": cannot be read (not a regular file)");
  fs::remove(fifo);
#endif
}

TEST_F(SimConfigWorldTest, BuiltinIsTheDefaultWorldWithVendorDataKeptPerCode) {
  std::string error;
  Use(sim::MakeSimulatedPlatform(sim::SIM_SETTING_BUILTIN, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(World().System().Mode(), sim::ClockMode::Real);
  EXPECT_EQ(FoundDevices(), (std::vector<std::int32_t>{SCANNER_0, DRIVE_E}));
  // Both kinds of device must behave alike, so the same checks run over the drive's and the
  // scanner's transport.
  for (std::int32_t id : {DRIVE_E, SCANNER_0}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(PelkUSB_ConnectToDevice(id), 1);
    Bytes memory(4);
    EXPECT_EQ(PelkUSB_MemoryRead(id, (16u << 20) - 4, 4, memory.data()), 1);
    EXPECT_EQ(PelkUSB_MemoryRead(id, 16u << 20, 4, memory.data()), 0);

    // Each code keeps its own block; a get is cut or padded with zeros.
    const Bytes first{1, 2, 3};
    const Bytes second{9};
    ASSERT_EQ(PelkUSB_VenderCmd_SetData(id, 0x10, first.data(), 3), 1);
    ASSERT_EQ(PelkUSB_VenderCmd_SetData(id, 0x11, second.data(), 1), 1);
    // Filled with 0xEE so that the zeros behind the three stored bytes must have been delivered,
    // not left over.
    Bytes got(5, 0xEE);
    ASSERT_EQ(PelkUSB_VenderCmd_GetData(id, 0x10, got.data(), 5), 1);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 0, 0}));
    ASSERT_EQ(PelkUSB_VenderCmd_GetData(id, 0x10, got.data(), 2), 1);
    // Only two bytes were asked for, so only those are compared; the rest of the buffer still
    // holds the previous answer.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), (Bytes{1, 2}));
    ASSERT_EQ(PelkUSB_VenderCmd_GetData(id, 0x11, got.data(), 2), 1);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), (Bytes{9, 0}));
    // Nothing was stored under 0x12. The read still succeeds and gives zeros, as padding an empty
    // block would.
    ASSERT_EQ(PelkUSB_VenderCmd_GetData(id, 0x12, got.data(), 2), 1);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), (Bytes{0, 0}));

    EXPECT_EQ(PelkUSB_GetProcAddress(id, "echo"), sim::DEFAULT_ECHO_ADDRESS);
    EXPECT_EQ(PelkUSB_GetProcAddress(id, "invert"), sim::DEFAULT_INVERT_ADDRESS);
    Bytes sum{1, 2, 3, 250, 0, 0};
    ASSERT_EQ(PelkUSB_Call(id, PelkUSB_GetProcAddress(id, "checksum"), sum.data(), 6), 1);
    // 1 + 2 + 3 + 250 is 256, or 0x100, chosen to carry into the second byte: the sum comes back
    // low byte first as 0, 1, 0, 0 in place of the arguments, and the last two bytes are zero.
    EXPECT_EQ(sum, (Bytes{0, 1, 0, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace pelk::test
