// AppendFile where an open file cannot be removed or renamed (Windows): the
// file opened for each message and closed after it, so that it may be
// removed or rotated between messages.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/append_file.h"

namespace pelk::platform {

AppendFile::~AppendFile() = default;

void AppendFile::CloseLocked() {}

std::uint64_t AppendFile::SteadyMs() { return 0; }  // unused: every message opens the file

bool AppendFile::ChangedLocked() { return true; }

namespace {
// The header, when the file is still empty.
bool StartFile(std::FILE *file, const std::string &header) {
  if (header.empty()) return true;
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file);
  return size > 0 || (size == 0 && std::fwrite(header.data(), 1, header.size(), file) == header.size());
}
}  // namespace

bool AppendFile::OpenLocked() {
  if (path_.empty()) return false;
  std::FILE *file = std::fopen(path_.c_str(), "ab");
  if (file == nullptr) {
    fault_ = std::strerror(errno);
    return false;
  }
  const bool started = StartFile(file, header_);
  const bool ok = std::fclose(file) == 0 && started;
  fault_ = ok ? "" : std::strerror(errno);
  return ok;
}

bool AppendFile::Write(const char *data, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return false;
  std::FILE *file = std::fopen(path_.c_str(), "ab");
  if (file == nullptr) return false;
  // Fully buffered with room for the message, so the close writes it with
  // one append.
  char buffer[4096];
  if (length + header_.size() < sizeof buffer) std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  const bool written = StartFile(file, header_) && std::fwrite(data, 1, length, file) == length;
  return std::fclose(file) == 0 && written;
}

}  // namespace pelk::platform
