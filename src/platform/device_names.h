// What the device paths and drive roots that the core hands to the seam
// name, read the same way by every backend that has to take them apart
// (the simulated platform, Linux), and the drive list in the form the seam
// returns it.
#pragma once

#include <cstdint>
#include <cstring>

namespace pelk::platform {

// ASCII upper case, as toupper gives it in the "C" locale, without a call
// into the C library (enumeration takes apart a thousand paths).
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "\\.\E:" (any case) gives 'E'; anything else 0.
inline char DriveLetterOfPath(const char *path) {
  if (path == nullptr || std::strlen(path) != 6 || std::strncmp(path, "\\\\.\\", 4) != 0 ||
      path[5] != ':') {
    return 0;
  }
  const char letter = AsciiUpper(path[4]);
  return letter >= 'A' && letter <= 'Z' ? letter : 0;
}

// "\\.\USBSCANn" (the prefix in any case) gives n, written as "%d" writes
// it (no sign, no leading zero, at most nine digits); anything else -1.
inline int ScannerIndexOfPath(const char *path) {
  static constexpr char kPrefix[] = "\\\\.\\USBSCAN";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  if (path == nullptr) return -1;
  const std::size_t length = std::strlen(path);
  if (length <= kPrefixLength || length > kPrefixLength + 9) return -1;
  for (std::size_t i = 0; i < kPrefixLength; ++i) {
    if (AsciiUpper(path[i]) != kPrefix[i]) return -1;
  }
  const char *digits = path + kPrefixLength;
  if (digits[0] == '0' && digits[1] != '\0') return -1;
  int index = 0;
  for (const char *c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    index = index * 10 + (*c - '0');
  }
  return index;
}

// "E:\" (or "E:", any case) gives 'E'; anything else 0.
inline char DriveLetterOfRoot(const char *root) {
  if (root == nullptr) return 0;
  const std::size_t length = std::strlen(root);
  if ((length != 2 && length != 3) || root[1] != ':' || (length == 3 && root[2] != '\\')) return 0;
  const char letter = AsciiUpper(root[0]);
  return letter >= 'A' && letter <= 'Z' ? letter : 0;
}

// Answers a LogicalDriveStrings call from the list of root strings (each
// ended by its zero, length bytes without the list's final zero): the list
// copied with its final zero when it fits in capacity, an empty list when
// it does not. Returns length.
inline std::uint32_t AnswerDriveStrings(const char *list, std::uint32_t length,
                                        std::uint32_t capacity, char *buffer) {
  if (buffer != nullptr && capacity > 0) {
    if (length + std::uint64_t{1} <= capacity) {
      std::memcpy(buffer, list, length);
      buffer[length] = '\0';
    } else {
      buffer[0] = '\0';
    }
  }
  return length;
}

// Answers a DeviceLocation call: text copied with its zero, cut to fit in
// capacity. Returns the length written without the zero.
inline std::uint32_t CopyLocation(const char *text, char *buffer, std::uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  std::size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length >= capacity) length = capacity - 1;
  if (length > 0) std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<std::uint32_t>(length);
}

}  // namespace pelk::platform
