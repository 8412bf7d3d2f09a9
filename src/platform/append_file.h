// A file that messages are appended to, each with one write, for the trace
// setting and the wire log.
//
// On Linux the file is opened once, for appending (O_APPEND: every write
// lands whole at the end, so several threads and programs may share one
// file and their messages never mix), and stays open. Whether the path
// still names the open file (it may have been removed, or renamed away as
// log rotation does) is looked at by the clock: at most once every
// RECHECK_MS, with the first write after that time; a file found replaced
// is closed and the path opened anew, so that write and those after it go
// to the file the path names now. A write therefore costs one system call,
// and one stat more once every RECHECK_MS. (A folder on the path that is
// itself renamed is not noticed: messages go on to the moved file.)
// Elsewhere (Windows, where an open file cannot be removed) the file is
// opened for each message and closed after it.
//
// A file may have a header (a capture's file header): whenever the file that
// is opened is empty, the header is written first, once, so that a new or
// rotated file starts with it (Linux: under an exclusive lock of the file,
// so that two programs that open it at once write it once).
//
// The path is opened without blocking, and only a regular file or a
// character device (a terminal, /dev/null) is kept: a FIFO would hold the
// program at its open until a reader came, and a setting must never hold a
// program up.
//
// A file that cannot be opened or written loses the message; nothing here
// ever fails the caller. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace pelk::platform {

class AppendFile {
 public:
  static constexpr const char *NOT_APPENDABLE = "not a regular file or a character device";

  // Milliseconds on a clock that never goes back; the steady clock unless a
  // test brings its own.
  using Clock = std::uint64_t (*)();
  static std::uint64_t SteadyMs();
  // How long a write trusts the last look at the path.
  static constexpr std::uint64_t RECHECK_MS = 100;

  explicit AppendFile(const char *path, std::string header = {}, Clock clock = &SteadyMs)
      : path_(path != nullptr ? path : ""), header_(std::move(header)), clock_(clock) {}
  ~AppendFile();
  AppendFile(const AppendFile &) = delete;
  AppendFile &operator=(const AppendFile &) = delete;

  // Appends length bytes with one write. True when they were written.
  bool Write(const char *data, std::size_t length);
  // Whether the file can be written now (opening it if needed).
  bool Ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return OpenLocked();
  }
  const std::string &Path() const { return path_; }
  // Why the last open failed (NOT_APPENDABLE, or the system's reason);
  // empty when it did not.
  std::string OpenFault() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
  }

 private:
  // Opens the file unless the open one is still the one the path names.
  // Called with mutex_ held.
  bool OpenLocked();
  void CloseLocked();
  // Whether the open file may have been moved or removed since the last
  // look (Linux: the last look is RECHECK_MS old).
  bool ChangedLocked();

  std::mutex mutex_;
  const std::string path_;
  const std::string header_;
  const Clock clock_;
  std::string fault_;
  int fd_ = -1;
  std::uint64_t lookedAt_ = 0;  // when the path was last seen naming the open file
  // The open file's identity, to tell when the path names another.
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

}  // namespace pelk::platform
