// Words from outside (a setting's entry, a simulation file's value, a
// command-line argument) inside a one-line message, written one way for
// every part that names them: the Linux backend's settings, the simulation
// files and the tool. Header only, so that the tool, a program of its own
// over the exports, shares this very code.
//
// Printable text stays as it is: ASCII from space to '~', the backslash
// included, and well-formed UTF-8. Every byte a reader cannot see or that
// would end the quote is escaped: the quote character as \" (or \'), tab,
// line feed and carriage return as \t, \n and \r, every other control
// character (U+0000 to U+001F, DEL, U+0080 to U+009F) and every byte that
// is not part of well-formed UTF-8 as \xNN, byte by byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelk::text {

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts text, or 0 (none: a lone, overlong, surrogate or out-of-range
// sequence, or one cut short, an empty text included).
constexpr std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range
  unsigned char high = 0xBF;
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF above
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// text with the escapes above appended to out; quote is the character that
// ends the quote, or '\0' for text shown without quotes.
inline void AppendPrintable(std::string &out, std::string_view text, char quote = '\0') {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  const auto escape = [&out](unsigned char byte) {
    out += "\\x";
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
      const bool control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (length != 0 && !control) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
      const std::size_t escaped = control ? 2 : 1;
      for (std::size_t k = 0; k < escaped; ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += escaped;
      continue;
    }
    if (c == quote && quote != '\0') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else {
      out += c;
    }
    ++i;
  }
}

// text as a message shows it without quotes (a field's path).
inline std::string Printable(std::string_view text) {
  std::string out;
  AppendPrintable(out, text);
  return out;
}

// text between quote characters: "E=/dev/sdb", or 'E:' with quote '\''
// (the tool names the user's words in single quotes).
inline std::string Quoted(std::string_view text, char quote = '"') {
  std::string out(1, quote);
  AppendPrintable(out, text, quote);
  out += quote;
  return out;
}

}  // namespace pelk::text
