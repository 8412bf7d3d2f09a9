/*
 * Converts JSON values into bounded integers and four-byte arrays, and builds the paths that fault
 * messages begin with. Number takes a JSON integer directly or passes a string to ParseHex, then
 * holds both to the same maximum. Each rejection goes through Fail, which throws, so the code
 * after a check can rely on it.
 */
#include "platform/sim/sim_fields.h"

#include <algorithm>
#include <sstream>

#include "platform/text_codec.h"

namespace pelk::sim::file {
namespace {

std::string RangeText(std::uint64_t max) {
  std::ostringstream text;
  // The decimal figure must be written before std::hex switches the stream: 255 gives "must be
  // from 0 to 255 (0xFF)".
  text << "must be from 0 to " << max << " (0x" << std::uppercase << std::hex << max << ")";
  return text.str();
}

// A "0x" hex string: its value, or why it is none.
struct HexValue {
  enum class Kind { Malformed, TooLarge, Value } kind = Kind::Malformed;
  std::uint64_t value = 0;
};

HexValue ParseHex(const std::string &text) {
  HexValue hex;
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return hex;
  bool tooLarge = false;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const int value = pelk::text::HexDigitValue(text[i]);
    if (value < 0) return hex;
    const auto digit = static_cast<std::uint64_t>(value);
    // Tested before the shift, which would push the top four bits out. The loop still runs on, so
    // a bad character later in an overlong string makes it Malformed, not TooLarge; leading zeros
    // do no harm.
    if (hex.value > (UINT64_MAX >> 4)) tooLarge = true;
    hex.value = hex.value << 4 | digit;
  }
  hex.kind = tooLarge ? HexValue::Kind::TooLarge : HexValue::Kind::Value;
  return hex;
}

}  // namespace

[[noreturn]] void Fail(const std::string &field, const std::string &reason) {
  throw FileFault{field + ": " + reason};
}

std::string Member(const std::string &object, std::string_view name) {
  // An empty object path is the top level, whose fields get no leading dot.
  return object.empty() ? Printable(name) : object + "." + Printable(name);
}

std::string Element(const std::string &array, std::size_t index) {
  return array + "[" + std::to_string(index) + "]";
}

std::uint64_t Fields::Number(const char *name, std::uint64_t max) const {
  const json &value = Get(name);
  const char *const malformed = "must be an integer or a \"0x\" hex string";
  std::uint64_t number = 0;
  bool inRange = true;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    inRange = false;  // negative: every unsigned kind was taken above
  } else if (value.is_string()) {
    const HexValue hex = ParseHex(value.get<std::string>());
    if (hex.kind == HexValue::Kind::Malformed)
      Fail(Field(name), std::string(malformed) + ", not " + Quoted(value.get<std::string>()));
    inRange = hex.kind == HexValue::Kind::Value;
    number = hex.value;
  } else {
    Fail(Field(name), malformed);
  }
  if (!inRange || number > max) Fail(Field(name), RangeText(max));
  return number;
}

std::array<std::uint8_t, 4> FourCharacters(const Fields &fields, const char *name) {
  const json &value = fields.Get(name);
  // The size counts bytes, so the copy below fills the array exactly.
  if (!value.is_string() || value.get<std::string>().size() != 4)
    Fail(fields.Field(name), "must be a string of exactly 4 characters");
  const std::string text = value.get<std::string>();
  std::array<std::uint8_t, 4> bytes{};
  std::copy(text.begin(), text.end(), bytes.begin());
  return bytes;
}

}  // namespace pelk::sim::file
