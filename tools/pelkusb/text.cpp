/*
 * Turns command-line words into checked numbers, sizes, device ids and bytes, and formats ids,
 * addresses and hex dumps for output. The number, size and device id parsers share one strict
 * digit reader and add their own limits; a word they refuse becomes a ToolError with EXIT_USAGE
 * that quotes it. Device ids sit on one integer scale, drive letters from 1 and still-image
 * devices from 256, and parsing and naming use the same two bases. The dumper gathers bytes into a
 * 16-byte line across calls, so Finish must follow the last Feed or a partial line is lost.
 */
#include "text.h"

#include <cctype>
#include <charconv>
#include <cinttypes>

#include "platform/quoted_text.h"
#include "platform/text_codec.h"

namespace pelkusb {
namespace {

constexpr std::uint64_t MAX_U32 = 0xFFFFFFFFu;
constexpr std::int32_t SCANNER_ID_BASE = 256;
constexpr std::int32_t DRIVE_ID_BASE = 64;  // 'A' is id 1
constexpr std::uint64_t MAX_SCANNER_INDEX = 999;

using pelk::text::HexDigitValue;
using pelk::text::Quoted;

// Digits only, decimal or 0x hex, no sign, space or suffix; false on
// anything else or above limit. std::from_chars reads the digits (never a
// locale, never a sign or leading space, overflow reported).
bool ParseDigits(std::string_view text, std::uint64_t limit, std::uint64_t &value) {
  int base = 10;
  // A bare "0x" stays in base 10, where reading stops at the x and the stop == end test below
  // refuses it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  const char *const end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, value, base);
  return !text.empty() && failure == std::errc() && stop == end && value <= limit;
}

}  // namespace

std::uint32_t ParseNumber(std::string_view text, const char *what) {
  std::uint64_t value = 0;
  if (!ParseDigits(text, MAX_U32, value)) {
    throw ToolError(EXIT_USAGE, std::string("bad ") + what + " " + Quoted(text, WORD_QUOTE) +
                                    ": expected a number from 0 to 0xFFFFFFFF, decimal or 0x hex");
  }
  return static_cast<std::uint32_t>(value);
}

// Not CLI11's AsSizeValue: that reads k as 1000 or 1024 by a flag and takes
// units (KB, KiB) and spaces the tool does not promise; the tool's sizes are
// bytes, decimal or 0x hex, K 1024 and M 1048576, as its messages say.
std::uint32_t ParseSize(std::string_view text, const char *what) {
  std::uint64_t unit = 1;
  std::string_view digits = text;
  // Neither suffix is a hex digit, so 0x10K is 16 K.
  if (!digits.empty()) {
    char last = digits.back();
    if (last == 'K' || last == 'k') {
      unit = 1024;
    } else if (last == 'M' || last == 'm') {
      unit = 1024 * 1024;
    }
    // A lone "K" leaves no digits here, which ParseDigits refuses.
    if (unit != 1) digits.remove_suffix(1);
  }
  std::uint64_t value = 0;
  // With value below 2^32 and unit at most 2^20 the 64-bit product cannot wrap. 4095M gives
  // 4293918720 and passes; 4096M gives 4294967296, one past the limit.
  if (!ParseDigits(digits, MAX_U32, value) || value * unit > MAX_U32) {
    throw ToolError(EXIT_USAGE, std::string("bad ") + what + " " + Quoted(text, WORD_QUOTE) +
                                    ": expected a size up to 0xFFFFFFFF bytes, decimal or 0x "
                                    "hex, with an optional K or M suffix");
  }
  return static_cast<std::uint32_t>(value * unit);
}

std::int32_t ParseDeviceId(std::string_view text) {
  auto bad = [&](const std::string &why) {
    return ToolError(EXIT_USAGE, "bad device id " + Quoted(text, WORD_QUOTE) + ": " + why +
                                     " (use a drive letter like E:, scan:N for a still-image "
                                     "device, or a number)");
  };
  if (text.size() == 2 && text[1] == ':') {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (letter < 'A' || letter > 'Z') throw bad("not a drive letter");
    // 'E' is 69, so "E:" gives 5, the same id as the plain number 5.
    return letter - DRIVE_ID_BASE;
  }
  constexpr std::string_view scanPrefix = "scan:";
  if (text.substr(0, scanPrefix.size()) == scanPrefix) {
    std::uint64_t index = 0;
    // This limit keeps the sum with the base inside an int32; an index such as 1000 passes it and
    // gets the more exact message below.
    if (!ParseDigits(text.substr(scanPrefix.size()), INT32_MAX - SCANNER_ID_BASE, index)) {
      throw bad("not a still-image index");
    }
    // The enumeration looks at USBSCAN0 to USBSCAN999 only.
    if (index > MAX_SCANNER_INDEX) throw bad("a still-image index is 0 to 999");
    return SCANNER_ID_BASE + static_cast<std::int32_t>(index);
  }
  std::uint64_t id = 0;
  // A plain number is taken as the id itself, so 256 means the same device as scan:0, and 27 to
  // 255 are accepted too.
  if (!ParseDigits(text, INT32_MAX, id)) throw bad("not an id");
  if (id == 0) throw bad("0 names no device");
  return static_cast<std::int32_t>(id);
}

bool IsStillImage(std::int32_t hDevice) { return hDevice >= SCANNER_ID_BASE; }

std::string DeviceName(std::int32_t hDevice) {
  if (hDevice >= 1 && hDevice <= 26) return std::string(1, static_cast<char>(DRIVE_ID_BASE + hDevice)) + ":";
  if (hDevice >= SCANNER_ID_BASE) return "scan:" + std::to_string(hDevice - SCANNER_ID_BASE);
  return "id " + std::to_string(hDevice);
}

std::vector<std::uint8_t> ParseHexBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  auto bad = [&](const std::string &why) {
    return ToolError(EXIT_USAGE, "bad --hex bytes " + Quoted(text, WORD_QUOTE) + ": " + why);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == ':' || c == ',' || c == '-' || c == '\t') {
      ++i;
      continue;
    }
    // The prefix is skipped only where a group starts. In "de0xad" the run read is "de0", which is
    // refused as odd.
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    std::size_t start = i;
    while (i < text.size() && HexDigitValue(text[i]) >= 0) ++i;
    std::size_t digits = i - start;
    // The outer loop starts with a character left, so having no digits at the end of the text
    // means a 0x was just skipped.
    if (digits == 0 && i == text.size()) throw bad("0x without digits");
    if (digits == 0) throw bad("unexpected " + Quoted(text.substr(i, 1), WORD_QUOTE));
    // Digits pair up within one run, so "a b" is refused and not joined into ab.
    if (digits % 2 != 0) throw bad("odd number of hex digits in " + Quoted(text.substr(start, digits), WORD_QUOTE));
    for (std::size_t k = start; k < i; k += 2) {
      bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(text[k]) * 16 + HexDigitValue(text[k + 1])));
    }
  }
  if (bytes.empty()) throw bad("no bytes given");
  return bytes;
}

void CheckRange(std::uint32_t address, std::uint64_t length) {
  // The last address is compared, not the one after it: 0xFFFFFF00 with 0x100 bytes ends at
  // 0xFFFFFFFF and fits. A length of 0 passes, and testing it first keeps length - 1 from
  // wrapping.
  if (length > 0 && address + (length - 1) > MAX_U32) {
    throw ToolError(EXIT_USAGE, "address range " + Hex32(address) + " + " + std::to_string(length) +
                                    " bytes runs past 0xFFFFFFFF");
  }
}

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

void HexDumper::Feed(const std::uint8_t *data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    line_[filled_++] = data[i];
    // A full line goes out at once, so between calls filled_ stays below 16 and line_ has room for
    // the next byte.
    if (filled_ == sizeof line_) WriteLine();
  }
}

void HexDumper::Finish() {
  if (filled_ > 0) WriteLine();
}

void HexDumper::WriteLine() {
  // With a 16-digit address the line takes 87 characters: 17 for address and space, 48 for the
  // bytes, 1 for the middle gap, 3 before the text, 16 of text and 2 to close.
  char text[96];
  int n = std::snprintf(text, sizeof text, "%08" PRIX64 " ", address_);
  for (std::size_t i = 0; i < sizeof line_; ++i) {
    if (i == 8) text[n++] = ' ';
    if (i < filled_) {
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " %02x", line_[i]);
    } else {
      // Three spaces stand in for an absent byte, so the text column of a short last line stays
      // aligned.
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "   ");
    }
  }
  text[n++] = ' ';
  text[n++] = ' ';
  text[n++] = '|';
  for (std::size_t i = 0; i < filled_; ++i) {
    text[n++] = std::isprint(line_[i]) ? static_cast<char>(line_[i]) : '.';
  }
  text[n++] = '|';
  text[n++] = '\n';
  std::fwrite(text, 1, static_cast<std::size_t>(n), out_);
  // Advancing by filled_ and emptying the line readies the next one, and makes a second Finish
  // write nothing.
  address_ += filled_;
  filled_ = 0;
}

}  // namespace pelkusb
