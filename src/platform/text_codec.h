// Hex and JSON string text, written one way for every part that writes or
// reads it: the recorder and the replay, the simulation files, and the tool
// (its hex byte arguments and its JSON event lines). Header only, so that
// the tool, a program of its own over the twelve exports, shares this very
// code instead of a copy.
//
// JSON is read with nlohmann-json everywhere; it is written here by hand
// only for strings, so that the recorder keeps its records' field order and
// builds each record without a document tree. tests/text_codec_test.cpp
// proves every escape by a round trip through nlohmann-json's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelk::text {

// The value of one hex digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper-case hex, two digits a byte, appended to out.
inline void AppendHex(std::string &out, const std::uint8_t *bytes, std::size_t count) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  const std::size_t start = out.size();
  out.resize(start + 2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out[start + 2 * i] = DIGITS[bytes[i] >> 4];
    out[start + 2 * i + 1] = DIGITS[bytes[i] & 0x0F];
  }
}

// Pairs of hex digits back to bytes; false for an odd length or a character
// that is not a hex digit.
inline bool ParseHex(std::string_view text, std::string &bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.resize(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return true;
}

// A JSON string, quotes included: the quote and the backslash escaped, and
// every control character (U+0000 to U+001F) as \u00XX; every other byte,
// UTF-8 included, as it is.
inline void AppendJsonString(std::string &out, std::string_view text) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += DIGITS[byte >> 4];
      out += DIGITS[byte & 0x0F];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace pelk::text
