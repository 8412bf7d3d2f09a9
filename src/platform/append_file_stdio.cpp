// AppendFile where an open file cannot be removed or renamed (Windows): the
// file opened for each message and closed after it, so that it may be
// removed or rotated between messages.
#include <cstdio>

#include "platform/append_file.h"

namespace pelk::platform {

AppendFile::~AppendFile() = default;

void AppendFile::CloseLocked() {}

bool AppendFile::ChangedLocked() { return true; }

bool AppendFile::OpenLocked() {
  if (path_.empty()) return false;
  std::FILE *file = std::fopen(path_.c_str(), "ab");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

bool AppendFile::Write(const char *data, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return false;
  std::FILE *file = std::fopen(path_.c_str(), "ab");
  if (file == nullptr) return false;
  // Fully buffered with room for the message, so the close writes it with
  // one append.
  char buffer[4096];
  if (length < sizeof buffer) std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  const bool written = std::fwrite(data, 1, length, file) == length;
  return std::fclose(file) == 0 && written;
}

}  // namespace pelk::platform
