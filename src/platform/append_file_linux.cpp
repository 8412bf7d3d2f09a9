// AppendFile on Linux: the file kept open for appending, opened again when
// the path stops naming it. Whether it still does is asked of the file
// system (a stat of the path) only after inotify reports that the open file
// was moved, or its links or attributes changed: a message then costs one
// write and one read of an empty inotify queue, where a stat per message
// would double its cost.
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelk::platform {
namespace {
constexpr std::uint32_t WATCHED = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;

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

AppendFile::~AppendFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void AppendFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  if (watch_ >= 0) ::close(watch_);
  fd_ = watch_ = -1;
}

bool AppendFile::ChangedLocked() {
  if (watch_ < 0) return true;  // no watch to ask: the path is looked at
  alignas(inotify_event) char events[4096];
  bool changed = false;
  for (;;) {
    const ssize_t got = ::read(watch_, events, sizeof events);
    if (got > 0) {
      changed = true;  // drained; what happened is asked of the path itself
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return changed || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

bool AppendFile::OpenLocked() {
  if (path_.empty()) return false;
  if (fd_ >= 0 && !ChangedLocked()) return true;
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
  if (::fstat(fd_, &opened) != 0 || !StartFile(fd_, header_)) {
    CloseLocked();
    return false;
  }
  device_ = static_cast<unsigned long long>(opened.st_dev);
  inode_ = static_cast<unsigned long long>(opened.st_ino);
  // Without a watch (inotify unavailable, or out of watches) every message
  // stats the path instead.
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ >= 0 && ::inotify_add_watch(watch_, path_.c_str(), WATCHED) < 0) {
    ::close(watch_);
    watch_ = -1;
  }
  // The path may have changed between the open and the watch.
  if (watch_ >= 0 && (::stat(path_.c_str(), &named) != 0 ||
                      static_cast<unsigned long long>(named.st_ino) != inode_ ||
                      static_cast<unsigned long long>(named.st_dev) != device_)) {
    ::close(watch_);
    watch_ = -1;
  }
  return true;
}

bool AppendFile::Write(const char *data, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!OpenLocked()) return false;
  return WriteAll(fd_, data, length);
}

}  // namespace pelk::platform
