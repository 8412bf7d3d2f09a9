// What the tool reads from its command line and how it shows bytes: numbers,
// sizes, device ids, hex byte strings, address ranges and the hex dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelkusb {

// The quote the tool names the user's words in ('E:'), written with
// pelk::text::Quoted (platform/quoted_text.h): control characters and bytes
// that are no UTF-8 escaped, so that an error stays one readable line.
constexpr char WORD_QUOTE = '\'';

// The tool's exit codes, also listed by --help and in docs/tool.md.
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_DEVICE = 1,  // a library call failed: no device, no answer, device refused
  EXIT_USAGE = 2,   // bad arguments
  EXIT_FILE = 3,    // an input or output file could not be read or written
  EXIT_VERIFY = 4,  // mem write --verify read back other bytes than it wrote
  EXIT_MEMORY = 5,  // the tool ran out of memory
  EXIT_REPLAY = 6,  // replay-check: the script departed from the recording
  EXIT_TIMEOUT = 7, // wait: the device did not come (or go) within --timeout
};

// A failure the tool reports as one line and an exit code; detail (the
// library's trace of a failed call) follows that line when present.
class ToolError : public std::runtime_error {
 public:
  ToolError(int code, const std::string &message, std::string detail = {})
      : std::runtime_error(message), code_(code), detail_(std::move(detail)) {}
  int Code() const { return code_; }
  const std::string &Detail() const { return detail_; }

 private:
  int code_;
  std::string detail_;
};

// Decimal or 0x hex, at most 0xFFFFFFFF; `what` names the argument in the
// error message.
std::uint32_t ParseNumber(std::string_view text, const char *what);

// A number with an optional K (1024) or M (1048576) suffix.
std::uint32_t ParseSize(std::string_view text, const char *what);

// "E:" (a drive letter), "scan:N" (a still-image index, 0 to 999) or a
// number.
std::int32_t ParseDeviceId(std::string_view text);

// How the tool names an id: "E:", "scan:3", or "id 27" for the rest.
std::string DeviceName(std::int32_t hDevice);

// Whether the id names a still-image device (256 plus its index).
bool IsStillImage(std::int32_t hDevice);

// Hex digit pairs, optionally separated by spaces, ':', ',' or '-', each
// group optionally prefixed 0x: "deadbeef", "de ad be ef", "0xde,0xad".
std::vector<std::uint8_t> ParseHexBytes(std::string_view text);

// Refuses a range of length bytes from address that runs past 0xFFFFFFFF.
void CheckRange(std::uint32_t address, std::uint64_t length);

// "0x0012ABCD"
std::string Hex32(std::uint32_t value);

// Lines of 16 bytes, "AAAAAAAA  xx xx .. xx  xx .. xx  |ascii|", the first
// at the start address; bytes may arrive in pieces of any size.
class HexDumper {
 public:
  HexDumper(std::FILE *out, std::uint64_t startAddress) : out_(out), address_(startAddress) {}
  void Feed(const std::uint8_t *data, std::size_t size);
  void Finish();  // writes a last partial line

 private:
  void WriteLine();

  std::FILE *out_;
  std::uint64_t address_;
  std::uint8_t line_[16] = {};
  std::size_t filled_ = 0;
};

}  // namespace pelkusb
