// Text built into a fixed buffer without printf: hex bytes from a digit
// table, unsigned decimals and plain strings. Each trace message and
// wire-log line is built this way on the hot path, where one formatting
// call per byte cost more than the command itself. Text that does not fit
// is cut where snprintf would cut it (the buffer keeps size - 1 characters
// and its final zero), and Cut() says so. Header only, beside the seam, so
// that the layers over the devices may write text the way the core does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

class TextWriter {
 public:
  TextWriter(char *buffer, std::size_t size) : buffer_(buffer), size_(size) {
    if (size_ > 0) buffer_[0] = '\0';
  }
  TextWriter(const TextWriter &) = delete;
  TextWriter &operator=(const TextWriter &) = delete;

  TextWriter &Char(char c) {
    if (used_ + 1 < size_) {
      buffer_[used_++] = c;
      buffer_[used_] = '\0';
    } else {
      cut_ = true;
    }
    return *this;
  }
  TextWriter &Text(const char *text) {
    while (*text != '\0') Char(*text++);
    return *this;
  }
  // Two upper-case digits, as "%02X" writes a byte.
  TextWriter &Hex2(std::uint8_t byte) { return Char(HEX_DIGITS[byte >> 4]).Char(HEX_DIGITS[byte & 0x0F]); }
  // As "%u" writes it.
  TextWriter &Decimal(std::uint32_t value) {
    char digits[10];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Char(digits[--count]);
    return *this;
  }

  const char *CStr() const { return buffer_; }
  std::size_t Length() const { return used_; }
  bool Cut() const { return cut_; }

 private:
  char *buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
  bool cut_ = false;
};

}  // namespace pelk
