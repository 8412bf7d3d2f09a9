// The tool's reading of numbers, sizes, ids and hex bytes, its hex dump, its
// cutting of memory transfers into pieces and its progress line, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "command_line.h"
#include "device_commands.h"
#include "progress.h"
#include "text.h"

namespace pelkusb {
namespace {

// Exercises the tool's text helpers by direct calls, with no device involved. The parsing tests
// walk tables: an accepted text is compared with the value it yields, and a refused one must throw
// ToolError with EXIT_USAGE and a message quoting the text. Dump collects what HexDumper writes
// through a memory stream, so one byte string can be fed in different pieces and must give the
// same lines. ForEachPiece is watched through its callback, and RunReported gets bodies that
// return or throw while stderr is captured.
TEST(ToolTextNumbers, AcceptedForms) {
  struct Case {
    const char *text;
    std::uint32_t number;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"4096", 4096, 4096},
      {"0x1000", 0x1000, 0x1000},
      {"0XfF", 0xFF, 0xFF},
      {"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
      {"0xFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ParseNumber(c.text, "ADDR"), c.number) << c.text;
    EXPECT_EQ(ParseSize(c.text, "LEN"), c.size) << c.text;
  }
  // A suffix multiplies by 1024 or 1048576 after the number is read in its own base, so 0x10K is
  // 16 * 1024 = 16384. 4095M is the largest whole M that fits 32 bits.
  const std::pair<const char *, std::uint32_t> sizes[] = {
      {"1K", 1024}, {"64k", 65536}, {"1M", 1048576}, {"0x10K", 16384}, {"4095M", 4095u << 20},
  };
  for (const auto &[text, size] : sizes) EXPECT_EQ(ParseSize(text, "LEN"), size) << text;
}

TEST(ToolTextNumbers, RefusedFormsNameTheArgument) {
  // Signs and leading spaces, which strtoul would take, are refused here. The two long numbers are
  // both 2^32, one past the top, and 1K shows that a suffix belongs to sizes and not to addresses.
  const char *const numbers[] = {"", "x", "0x", "-1", "+5", "12a", "0x1G", "4294967296", "0x100000000", "1K", " 1"};
  for (const char *text : numbers) {
    try {
      ParseNumber(text, "ADDR");
      // Reached when nothing was thrown. ADD_FAILURE is not fatal, so the remaining texts are
      // still tried.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.Code(), EXIT_USAGE);
      EXPECT_EQ(std::string(error.what()), std::string("bad ADDR '") + text +
                                               "': expected a number from 0 to 0xFFFFFFFF, decimal or 0x hex");
    }
  }
  // 4096M is 2^32, one past what a 32-bit size holds; a suffix alone is no size.
  const char *const sizes[] = {"4096M", "4194304K", "K", "M", "1KK", "1G", "0x"};
  for (const char *text : sizes) {
    try {
      ParseSize(text, "LEN");
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.Code(), EXIT_USAGE);
      // rfind with position 0 can match at the start alone, so this is a "begins with" test: the
      // argument name and the text are fixed, the rest of the message is not.
      EXPECT_EQ(std::string(error.what()).rfind(std::string("bad LEN '") + text + "'", 0), 0u) << error.what();
    }
  }
}

TEST(ToolTextDeviceIds, FormsAndNames) {
  struct Case {
    const char *text;
    std::int32_t id;
    const char *name;
  };
  // Letters map to 1 to 26 and still-image index N to 256 + N, so scan:0x10 is 272 and 300 is
  // scan:44. The name comes back in one form, with a capital letter or a decimal index; 27 lies in
  // neither range and stays a bare id.
  const Case cases[] = {
      {"E:", 5, "E:"},           {"e:", 5, "E:"},        {"A:", 1, "A:"},         {"Z:", 26, "Z:"},
      {"scan:0", 256, "scan:0"}, {"scan:0x10", 272, "scan:16"}, {"5", 5, "E:"}, {"300", 300, "scan:44"},
      {"27", 27, "id 27"},       {"0x100", 256, "scan:0"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ParseDeviceId(c.text), c.id) << c.text;
    EXPECT_EQ(DeviceName(c.id), c.name) << c.text;
  }
  // 2147483392 + 256 is 2^31, one more than a signed 32-bit id holds, so that index must be
  // refused before the addition can overflow. scan:1000 is readable as a number and gets the range
  // message instead.
  const std::pair<const char *, const char *> refused[] = {
      {"0", "0 names no device"},        {"-1", "not an id"},       {"E", "not an id"},
      {"1:", "not a drive letter"},      {"EF:", "not an id"},      {"scan:", "not a still-image index"},
      {"scan:-1", "not a still-image index"}, {"scan:2147483392", "not a still-image index"},
      {"scan:1000", "a still-image index is 0 to 999"},
      {"2147483648", "not an id"},
  };
  for (const auto &[text, why] : refused) {
    try {
      ParseDeviceId(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.Code(), EXIT_USAGE);
      EXPECT_EQ(std::string(error.what()), std::string("bad device id '") + text + "': " + why +
                                               " (use a drive letter like E:, scan:N for a still-image "
                                               "device, or a number)");
    }
  }
  EXPECT_EQ(ParseDeviceId("scan:999"), 256 + 999);
}

TEST(ToolTextHexBytes, SeparatorsAndPrefixes) {
  using Bytes = std::vector<std::uint8_t>;
  const std::pair<const char *, Bytes> cases[] = {
      {"deadbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
      {"de ad be ef", {0xDE, 0xAD, 0xBE, 0xEF}},
      {"DE:AD,be-ef", {0xDE, 0xAD, 0xBE, 0xEF}},
      {"0xde 0xAD", {0xDE, 0xAD}},
      {"0x0102 03", {0x01, 0x02, 0x03}},
      {"  00\t", {0x00}},
  };
  for (const auto &[text, bytes] : cases) EXPECT_EQ(ParseHexBytes(text), bytes) << text;

  // Digits are paired within a run, not across separators: "de ad b" is refused for 'b' alone.
  // Separators with no digits count as no bytes.
  const std::pair<const char *, const char *> refused[] = {
      {"", "no bytes given"},
      {" : ", "no bytes given"},
      {"abc", "odd number of hex digits in 'abc'"},
      {"de ad b", "odd number of hex digits in 'b'"},
      {"dead zz", "unexpected 'z'"},
      {"0x", "0x without digits"},
      {"de 0x", "0x without digits"},
  };
  for (const auto &[text, why] : refused) {
    try {
      ParseHexBytes(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.Code(), EXIT_USAGE);
      EXPECT_EQ(std::string(error.what()), std::string("bad --hex bytes '") + text + "': " + why);
    }
  }
}

TEST(ToolTextRanges, EndAtTheTopOfTheAddressSpace) {
  // The end is exclusive and may equal 2^32: 0xFFFFFFFF + 1 and 0xFFFFFF00 + 0x100 both reach it
  // exactly. The length therefore needs 64 bits, as does the sum, which would wrap to 0 in 32.
  EXPECT_NO_THROW(CheckRange(0xFFFFFFFF, 1));
  EXPECT_NO_THROW(CheckRange(0, 0x100000000ull));
  EXPECT_NO_THROW(CheckRange(0xFFFFFF00, 0x100));
  try {
    CheckRange(0xFFFFFF00, 0x101);
    ADD_FAILURE() << "a range past 0xFFFFFFFF was accepted";
  } catch (const ToolError &error) {
    EXPECT_EQ(error.Code(), EXIT_USAGE);
    EXPECT_STREQ(error.what(), "address range 0xFFFFFF00 + 257 bytes runs past 0xFFFFFFFF");
  }
  EXPECT_THROW(CheckRange(1, 0x100000000ull), ToolError);
}

// The pieces are taken from bytes in order and must not add up to more than its size, since Feed
// gets a bare pointer and a count.
std::string Dump(std::uint64_t start, const std::string &bytes, const std::vector<std::size_t> &pieces) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  HexDumper dumper(out, start);
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    dumper.Feed(reinterpret_cast<const std::uint8_t *>(bytes.data()) + at, piece);
    at += piece;
  }
  // A short last line can be padded and closed only once no more bytes will come, so Finish has to
  // run while the stream is still open.
  dumper.Finish();
  // open_memstream sets text and size for good on a flush or close, so both are read after fclose.
  // The buffer is then the caller's to free, once it has been copied.
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(ToolTextHexDump, LinesOfSixteenFromTheStartAddressWhateverThePieces) {
  std::string bytes = "PELK";
  // i * 17 gives 00, 11, 22 up to ff. With PELK before and two bytes after, that makes 22 bytes:
  // one full line and one of six, with 7e the last printable character and 7f shown as a dot.
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(i * 17);
  bytes += "~\x7f";
  const std::string expected =
      "00FFFFF2  50 45 4c 4b 00 11 22 33  44 55 66 77 88 99 aa bb  |PELK..\"3DUfw....|\n"
      "01000002  cc dd ee ff 7e 7f                                 |....~.|\n";
  EXPECT_EQ(Dump(0xFFFFF2, bytes, {bytes.size()}), expected);
  // The cuts fall inside a line, exactly at its end (1 + 15) and on an empty piece, and none of
  // them may show in the output.
  EXPECT_EQ(Dump(0xFFFFF2, bytes, {1, 15, 3, 0, 3}), expected);
  EXPECT_EQ(Dump(0, "", {0}), "");
  EXPECT_EQ(Dump(0xFFFFFFF0, std::string(16, 'A'), {16}),
            "FFFFFFF0  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n");
}

TEST(ToolTextPieces, EndOnPieceBoundariesSoLaterPiecesStayAligned) {
  using Piece = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>;
  struct Case {
    std::uint32_t address;
    std::uint64_t length;
    std::vector<Piece> pieces;
  };
  constexpr std::uint32_t P = MEMORY_PIECE_SIZE;
  // From address 3, the first piece is P - 3 bytes so that the next starts at P, and the last 3
  // bytes are left over. The final case ends at 2^32, where a 32-bit end address would wrap to 0.
  const Case cases[] = {
      {0, 1, {{0, 0, 1}}},
      {0, P, {{0, 0, P}}},
      {0, P + 1, {{0, 0, P}, {P, P, 1}}},
      {3, 2 * P, {{3, 0, P - 3}, {P, P - 3, P}, {2 * P, 2 * P - 3, 3}}},
      {0xFFFFFFFF, 1, {{0xFFFFFFFF, 0, 1}}},
      {0xFFFFFFFF - P, P + 1, {{0xFFFFFFFF - P, 0, 1}, {0x100000000ull - P, 1, P}}},
  };
  for (const Case &c : cases) {
    std::vector<Piece> seen;
    // The offset counts from the start of the transfer, not from address 0: in the case from
    // address 3 the second piece is at address P but offset P - 3.
    ForEachPiece(c.address, c.length, [&](std::uint32_t at, std::uint64_t offset, std::uint32_t size) {
      seen.emplace_back(at, offset, size);
    });
    EXPECT_EQ(seen, c.pieces) << "address " << c.address << " length " << c.length;
  }
}

TEST(ToolTextProgress, BarPercentAmountsAndRate) {
  // With no time elapsed there is nothing to divide by, so the rate is a dash. Below, 1 MiB in 0.5
  // s gives 2.0 MiB/s, and 3 MiB in 2 s gives 1.5.
  EXPECT_EQ(Progress::Line("write ", 0, 2 << 20, 0.0), "write  [..............................]   0% 0.0 KiB of 2.0 MiB, -");
  EXPECT_EQ(Progress::Line("read  ", 1 << 20, 2 << 20, 0.5),
            "read   [###############...............]  50% 1.0 MiB of 2.0 MiB, 2.0 MiB/s");
  EXPECT_EQ(Progress::Line("verify", 3 << 20, 3 << 20, 2.0),
            "verify [##############################] 100% 3.0 MiB of 3.0 MiB, 1.5 MiB/s");
}

// A failure is one line and its exit code; running out of memory is said
// as such, with its own code, not taken for a failed library call.
TEST(ToolReport, FailuresGiveOneLineAndTheirExitCode) {
  struct Case {
    std::function<int()> body;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {[] { return EXIT_OK; }, EXIT_OK, ""},
      {[]() -> int { throw ToolError(EXIT_FILE, "cannot read input file x: No such file or directory"); }, EXIT_FILE,
       "pelkusb: cannot read input file x: No such file or directory\n"},
      {[]() -> int { throw std::bad_alloc(); }, EXIT_MEMORY, "pelkusb: out of memory\n"},
      {[]() -> int { throw std::runtime_error("something else"); }, EXIT_DEVICE, "pelkusb: something else\n"},
  };
  // Capture is started and ended for each case, so a line from one body cannot be counted for the
  // next.
  for (const Case &c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunReported(c.body), c.code);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace pelkusb
