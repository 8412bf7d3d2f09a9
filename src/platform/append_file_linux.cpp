// AppendFile on Linux: the file kept open for appending, opened again when
// the path stops naming it. Whether it still does is asked of the file
// system (a stat of the path) only when the last look is RECHECK_MS old, so
// a message costs one write; the steady clock is read without a system call.
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace pelk::platform {
namespace {

bool Appendable(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

bool WriteAll(int fd, const char *data, std::size_t length) {
  ssize_t put;
  do {
    put = ::write(fd, data, length);
  } while (put < 0 && errno == EINTR);
  return put >= 0 && static_cast<std::size_t>(put) == length;
}

// The header, when the file is still empty: looked at and written under
// the file's lock, so that of two programs that open a new file at once
// only one writes it.
bool StartFile(int fd, const std::string &header) {
  if (header.empty()) return true;
  if (::flock(fd, LOCK_EX) != 0) return false;
  struct stat now {};
  const bool ok = ::fstat(fd, &now) == 0 && (now.st_size > 0 || WriteAll(fd, header.data(), header.size()));
  ::flock(fd, LOCK_UN);
  return ok;
}
}  // namespace

std::uint64_t AppendFile::SteadyMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

AppendFile::~AppendFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void AppendFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AppendFile::ChangedLocked() { return clock_() - lookedAt_ >= RECHECK_MS; }

bool AppendFile::OpenLocked() {
  if (path_.empty()) return false;
  if (fd_ >= 0 && !ChangedLocked()) return true;
  struct stat named {};
  const bool exists = ::stat(path_.c_str(), &named) == 0;
  if (fd_ >= 0 && exists && static_cast<unsigned long long>(named.st_dev) == device_ &&
      static_cast<unsigned long long>(named.st_ino) == inode_) {
    lookedAt_ = clock_();
    return true;
  }
  // Removed, renamed away or never opened: the path's file from now on.
  CloseLocked();
  if (exists && !Appendable(named.st_mode)) {
    fault_ = NOT_APPENDABLE;
    return false;
  }
  // Without blocking: what the path names may have become a FIFO since the
  // look (its open then fails at once with no reader, or is refused below).
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd_ < 0) {
    fault_ = errno == ENXIO ? NOT_APPENDABLE : std::strerror(errno);
    return false;
  }
  struct stat opened {};
  if (::fstat(fd_, &opened) != 0 || !Appendable(opened.st_mode)) {
    fault_ = NOT_APPENDABLE;
    CloseLocked();
    return false;
  }
  // Writes block again, as on any file (a terminal that is not ready waits).
  ::fcntl(fd_, F_SETFL, O_APPEND);
  if (!StartFile(fd_, header_)) {
    fault_ = std::strerror(errno);
    CloseLocked();
    return false;
  }
  fault_.clear();
  device_ = static_cast<unsigned long long>(opened.st_dev);
  inode_ = static_cast<unsigned long long>(opened.st_ino);
  lookedAt_ = clock_();
  return true;
}

bool AppendFile::Write(const char *data, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!OpenLocked()) return false;
  return WriteAll(fd_, data, length);
}

}  // namespace pelk::platform
