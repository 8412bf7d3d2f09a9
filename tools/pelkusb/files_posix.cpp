// POSIX: files through their descriptors, the output renamed into place,
// the clean-up on signals.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files_registry.h"
#include "text.h"

namespace pelkusb {
namespace {

extern "C" void RemoveRegisteredAndDie(int signo) {
  RemoveRegisteredTemporaries([](const char *path) { unlink(path); });
  std::signal(signo, SIG_DFL);
  std::raise(signo);
}

std::string Reason() { return std::strerror(errno); }

ToolError FileError(const std::string &what, const std::string &path) {
  return ToolError(EXIT_FILE, "cannot " + what + " " + path + ": " + Reason());
}

// A file created by mkstemp is private (0600); the finished output gets the
// mode any new file of the user would have.
mode_t DefaultFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

namespace {

// The file that path leads to: its symbolic links followed, one after the
// other, as cp follows them (a link to a missing file leads to that file).
std::string FollowLinks(const std::string &path) {
  constexpr int MAX_LINKS = 40;  // as the system's own limit on a path
  std::string at = path;
  for (int hops = 0; hops < MAX_LINKS; ++hops) {
    struct stat info {};
    if (lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return at;
    std::vector<char> link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t got = readlink(at.c_str(), link.data(), link.size());
    if (got < 0) throw FileError("write output file", path);
    if (static_cast<std::size_t>(got) >= link.size()) {
      errno = ENAMETOOLONG;
      throw FileError("write output file", path);
    }
    std::string next(link.data(), static_cast<std::size_t>(got));
    // A relative link counts from the folder that holds it.
    const std::size_t slash = at.rfind('/');
    if (next.empty() || next[0] != '/') next = (slash == std::string::npos ? "" : at.substr(0, slash + 1)) + next;
    at = next;
  }
  errno = ELOOP;
  throw FileError("write output file", path);
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (IsStandardOutput()) {
    std::fflush(stdout);
    fd_ = dup(STDOUT_FILENO);
    if (fd_ < 0) throw FileError("write", "standard output");
    return;
  }
  target_ = FollowLinks(path_);
  struct stat info {};
  const bool exists = stat(target_.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    // A FIFO or a device: there is nothing to replace, only to write to.
    fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw FileError("write output file", path_);
    return;
  }
  // A file the user may not write is not replaced either, as a shell's
  // redirection would not write it.
  if (exists && access(target_.c_str(), W_OK) != 0) throw FileError("write output file", path_);
  mode_ = exists ? static_cast<unsigned>(info.st_mode & 07777) : static_cast<unsigned>(DefaultFileMode());
  std::string pattern = target_ + ".partial-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkstemp(name.data());
  if (fd_ < 0) throw FileError("write output file", path_);
  tempPath_ = name.data();
  RegisterTemporary(tempPath_);
  // The replacement keeps the old file's owner where the user may give it
  // (as root); otherwise it is the user's own, as any file they write.
  if (exists) {
    const int kept = fchown(fd_, info.st_uid, info.st_gid);
    (void)kept;  // best effort
  }
}

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  close(fd_);
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    UnregisterTemporary(tempPath_);
  }
}

void OutputFile::Write(const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    ssize_t put = write(fd_, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (IsStandardOutput()) throw FileError("write", "standard output");
      throw FileError("write output file", path_);
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

void OutputFile::Commit() {
  int fd = fd_;
  if (tempPath_.empty()) {
    fd_ = -1;
    if (close(fd) != 0) {
      if (IsStandardOutput()) throw FileError("write", "standard output");
      throw FileError("write output file", path_);
    }
    return;
  }
  if (fchmod(fd_, static_cast<mode_t>(mode_)) != 0 || fsync(fd_) != 0) throw FileError("write output file", path_);
  fd_ = -1;
  if (close(fd) != 0 || rename(tempPath_.c_str(), target_.c_str()) != 0) {
    ToolError error = FileError("write output file", path_);
    unlink(tempPath_.c_str());
    UnregisterTemporary(tempPath_);
    throw error;
  }
  UnregisterTemporary(tempPath_);
}

PrivateTempFile::PrivateTempFile(const char *stem) {
  const char *dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw FileError("create a temporary file", pattern);
  close(fd);
  path_ = name.data();
  RegisterTemporary(path_);
}

PrivateTempFile::~PrivateTempFile() {
  unlink(path_.c_str());
  UnregisterTemporary(path_);
}

void InstallCleanupOnSignals() {
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    // A signal the tool was started with ignored (nohup, a shell's
    // background job) stays ignored: it would not have ended the tool.
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveRegisteredAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
}

namespace {

class FileStream final : public ByteStream {
 public:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileStream() override { close(fd_); }
  FileStream(const FileStream &) = delete;
  FileStream &operator=(const FileStream &) = delete;

  std::size_t Read(std::uint8_t *data, std::size_t size) override {
    std::size_t filled = 0;
    while (filled < size) {
      ssize_t got = read(fd_, data + filled, size - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw FileError("read input file", path_);
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  }
  bool Rewind() override {
    struct stat info {};
    return fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && lseek(fd_, 0, SEEK_SET) == 0;
  }
  std::string Name() const override { return path_; }
  std::optional<std::uint64_t> Size() const override {
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<ByteStream> OpenInputStream(const std::string &path) {
  const int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("read input file", path);
  return std::make_unique<FileStream>(fd, path);
}

bool CanAppend(const std::string &path, std::string &why) {
  auto appendable = [](mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); };
  struct stat named {};
  if (stat(path.c_str(), &named) == 0 && !appendable(named.st_mode)) {
    why = NOT_APPENDABLE;
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    // No reader on a FIFO that took the path's place since the look.
    why = errno == ENXIO ? NOT_APPENDABLE : std::strerror(errno);
    return false;
  }
  struct stat opened {};
  const bool ok = fstat(fd, &opened) == 0 && appendable(opened.st_mode);
  close(fd);
  if (!ok) why = NOT_APPENDABLE;
  return ok;
}

void EmptyRegularFile(const std::string &path, const std::string &what) {
  struct stat named {};
  if (stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_size == 0) return;
  if (truncate(path.c_str(), 0) != 0) throw FileError("empty " + what, path);
}

}  // namespace pelkusb
