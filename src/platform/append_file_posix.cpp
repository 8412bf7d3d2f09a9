// AppendFile on a POSIX system: the file kept open for appending, opened
// again when the path stops naming it.
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelk::platform {

AppendFile::~AppendFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void AppendFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AppendFile::OpenLocked() {
  if (path_.empty()) return false;
  struct stat named {};
  const bool exists = ::stat(path_.c_str(), &named) == 0;
  if (fd_ >= 0 && exists && static_cast<unsigned long long>(named.st_dev) == device_ &&
      static_cast<unsigned long long>(named.st_ino) == inode_) {
    return true;
  }
  // Removed, renamed away or never opened: the path's file from now on.
  CloseLocked();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  struct stat opened {};
  if (::fstat(fd_, &opened) != 0) {
    CloseLocked();
    return false;
  }
  device_ = static_cast<unsigned long long>(opened.st_dev);
  inode_ = static_cast<unsigned long long>(opened.st_ino);
  return true;
}

bool AppendFile::Write(const char *data, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!OpenLocked()) return false;
  ssize_t put;
  do {
    put = ::write(fd_, data, length);
  } while (put < 0 && errno == EINTR);
  return put >= 0 && static_cast<std::size_t>(put) == length;
}

}  // namespace pelk::platform
