// Windows: files through the C runtime's descriptors in binary mode; an
// output file written beside its name and put in place with ReplaceFile (an
// existing file keeps its attributes and security) or MoveFileEx; Ctrl-C and
// a closed console remove the temporary files.
#include "files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files_registry.h"
#include "text.h"

namespace pelkusb {
namespace {

// A Win32 error as the nearest errno, so that messages read as on Linux.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
      return EINVAL;
    // Codes without a closer match read as a plain input/output error, so a message always has
    // some text.
    default:
      return EIO;
  }
}

ToolError FileError(const std::string &what, const std::string &path, int error) {
  return ToolError(EXIT_FILE, "cannot " + what + " " + path + ": " + std::strerror(error));
}

// Reads errno at the moment of the call, so nothing that may change errno may stand between the
// failed call and this one.
ToolError FileError(const std::string &what, const std::string &path) { return FileError(what, path, errno); }

ToolError SystemFileError(const std::string &what, const std::string &path) {
  return FileError(what, path, ErrnoOf(GetLastError()));
}

// A new file "<base><6 letters>" that did not exist, open for writing:
// Windows has no mkstemp.
HANDLE CreateUniqueFile(const std::string &base, std::string &name) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned long long counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter, raised before use, gives two calls in the same clock tick different seeds. A
    // name that is taken all the same is caught below by CREATE_NEW.
    unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^
                              (++counter * 0x9E3779B97F4A7C15ULL);
    name = base;
    for (int i = 0; i < 6; ++i) {
      // Takes the seed's base-62 digits, lowest first; the 1 subtracted leaves out the array's
      // ending null. A seed of 63 gives 1, 1, 0, 0, 0, 0 and so "bbaaaa".
      name += LETTERS[seed % (sizeof LETTERS - 1)];
      seed /= sizeof LETTERS - 1;
    }
    // CREATE_NEW tests and creates in one step, so two processes cannot both get the name. Sharing
    // deletion lets DeleteFileA remove the file while this handle is still open, as the console
    // handler may have to.
    HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A taken name is the one failure worth another try; the rest go back at once, with
    // GetLastError still telling the caller why.
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// Windows runs this on a thread of its own, so the main thread may be in the middle of a write
// meanwhile.
BOOL WINAPI RemoveRegisteredOnClose(DWORD) {
  RemoveRegisteredTemporaries([](const char *path) { DeleteFileA(path); });
  return FALSE;  // the system's own handler then ends the tool as usual
}

}  // namespace

// Ends in one of three states: a copy of standard output, a device opened directly, or a temporary
// file beside the target. The first two leave tempPath_ empty, which is how Commit and the
// destructor tell them from the third. A constructor that throws gets no destructor call, so each
// failure here releases what it holds.
OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (IsStandardOutput()) {
    // Text still in stdio's buffer must go out first, or it would land after bytes written through
    // the descriptor.
    std::fflush(stdout);
    // A duplicate, so that closing fd_ leaves the program's stdout open.
    fd_ = _dup(_fileno(stdout));
    if (fd_ < 0) throw FileError("write", "standard output");
    _setmode(fd_, _O_BINARY);  // the bytes as they are, no CRLF
    return;
  }
  target_ = path_;
  // Opening a folder would fail below as access denied; asking first gives the clearer "is a
  // directory" error.
  const DWORD attributes = GetFileAttributesA(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw FileError("write output file", path_, EISDIR);
  }
  // An existing file the user may not write is not replaced, as a shell's
  // redirection would not write it; a device (NUL, COM1) or a pipe has
  // nothing to replace, only to write to.
  HANDLE existing = CreateFileA(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Only a missing file goes on to be created. A missing folder is a different code,
    // ERROR_PATH_NOT_FOUND, and stops here.
    if (error != ERROR_FILE_NOT_FOUND) throw FileError("write output file", path_, ErrnoOf(error));
  } else if (GetFileType(existing) != FILE_TYPE_DISK) {
    // On success the descriptor owns the handle and _close releases both; on failure the handle is
    // still ours to close.
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(existing), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
      CloseHandle(existing);
      throw FileError("write output file", path_);
    }
    return;
  } else {
    // The handle was opened without truncating, so the old content is untouched. It does not share
    // deletion, so left open it would block the replacement in Commit.
    CloseHandle(existing);
  }
  std::string name;
  // The same folder means the same volume, which the final move needs, as it is not allowed to
  // copy. For "out.bin" the name could be "out.bin.partial-bbaaaa".
  HANDLE temp = CreateUniqueFile(target_ + ".partial-", name);
  if (temp == INVALID_HANDLE_VALUE) throw SystemFileError("write output file", path_);
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(temp), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) {
    CloseHandle(temp);
    DeleteFileA(name.c_str());
    throw FileError("write output file", path_);
  }
  tempPath_ = name;
  RegisterTemporary(tempPath_);
}

OutputFile::~OutputFile() {
  // Commit sets fd_ to -1, so what follows runs just for output that was abandoned before Commit.
  if (fd_ < 0) return;
  _close(fd_);
  if (!tempPath_.empty()) {
    // Deleted before it is unregistered: a Ctrl-C between the two steps then still finds the name
    // on the list.
    DeleteFileA(tempPath_.c_str());
    UnregisterTemporary(tempPath_);
  }
}

void OutputFile::Write(const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    // _write returns an int, so a piece is held to 1 GiB to keep its count in range: 2.5 GiB goes
    // out as 1, 1 and 0.5 GiB. A short write continues from where it stopped.
    const unsigned piece = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int put = _write(fd_, data, piece);
    if (put < 0) {
      if (IsStandardOutput()) throw FileError("write", "standard output");
      throw FileError("write output file", path_);
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

void OutputFile::Commit() {
  const int fd = fd_;
  // Given up first, so that the destructor neither closes the descriptor again nor deletes a
  // placed file. From here on Commit itself must clean up when it fails.
  fd_ = -1;
  if (tempPath_.empty()) {
    if (_close(fd) != 0) {
      if (IsStandardOutput()) throw FileError("write", "standard output");
      throw FileError("write output file", path_);
    }
    return;
  }
  // The data is pushed to disk before the file takes the target's name, so that the name does not
  // come to stand for unsaved content.
  const bool flushed = _commit(fd) == 0;
  // Kept now because _close may overwrite errno; when both fail, the flush's error is the one
  // reported.
  const int error = errno;
  const bool closed = _close(fd) == 0;
  bool placed = false;
  int placeError = flushed ? (closed ? 0 : errno) : error;
  if (flushed && closed) {
    // ReplaceFile keeps the old file's attributes, owner and security; a
    // new name (or a file ReplaceFile cannot take) is moved into place.
    placed = GetFileAttributesA(target_.c_str()) != INVALID_FILE_ATTRIBUTES &&
             ReplaceFileA(target_.c_str(), tempPath_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                          nullptr) != 0;
    if (!placed) {
      placed = MoveFileExA(tempPath_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      if (!placed) placeError = ErrnoOf(GetLastError());
    }
  }
  if (!placed) {
    DeleteFileA(tempPath_.c_str());
    UnregisterTemporary(tempPath_);
    throw FileError("write output file", path_, placeError);
  }
  // The temporary name is gone after the move, so the console handler has nothing left to remove.
  UnregisterTemporary(tempPath_);
}

PrivateTempFile::PrivateTempFile(const char *stem) {
  char dir[MAX_PATH + 1];
  // On success this is the length without the null; for a buffer too small it is the size needed.
  // A result of 0 or one not below the buffer size therefore falls back to the current folder.
  const DWORD length = GetTempPathA(sizeof dir, dir);
  const std::string base = std::string(length > 0 && length < sizeof dir ? dir : ".\\") + stem + "-";
  HANDLE file = CreateUniqueFile(base, path_);
  if (file == INVALID_HANDLE_VALUE) throw SystemFileError("create a temporary file", base + "XXXXXX");
  // The empty file stays and holds the unique name, to be opened again by its path.
  CloseHandle(file);
  RegisterTemporary(path_);
}

PrivateTempFile::~PrivateTempFile() {
  DeleteFileA(path_.c_str());
  UnregisterTemporary(path_);
}

void InstallCleanupOnSignals() { SetConsoleCtrlHandler(RemoveRegisteredOnClose, TRUE); }

namespace {

class FileStream final : public ByteStream {
 public:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileStream() override { _close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  FileStream(const FileStream &) = delete;
  FileStream &operator=(const FileStream &) = delete;

  // Keeps reading until the buffer is full or the input ends, since a pipe may deliver less than
  // asked. A result below size thus means the end of the input; errors throw.
  std::size_t Read(std::uint8_t *data, std::size_t size) override {
    std::size_t filled = 0;
    while (filled < size) {
      const std::size_t want = size - filled;
      const int got = _read(fd_, data + filled, want > (1u << 30) ? (1u << 30) : static_cast<unsigned>(want));
      if (got < 0) throw FileError("read input file", path_);
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  }
  bool Rewind() override { return IsRegular() && _lseeki64(fd_, 0, SEEK_SET) == 0; }
  std::string Name() const override { return path_; }
  std::optional<std::uint64_t> Size() const override {
    struct _stat64 info {};
    // No value means a pipe, a device or a failed query; an empty regular file gives 0 instead.
    // Rewind relies on this difference.
    if (_fstat64(fd_, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  }

 private:
  bool IsRegular() const { return Size().has_value(); }
  int fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<ByteStream> OpenInputStream(const std::string &path) {
  const int fd = path == "-" ? _dup(_fileno(stdin)) : _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) throw FileError("read input file", path);
  // Needed for standard input, which starts in text mode, where CRLF is changed and Ctrl-Z ends
  // the input.
  _setmode(fd, _O_BINARY);
  return std::make_unique<FileStream>(fd, path);
}

bool CanAppend(const std::string &path, std::string &why) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // _open would report a folder as a permission error. NOT_APPENDABLE matters to Library's
  // constructor, which drops the user's trace setting for that reason alone.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = NOT_APPENDABLE;
    return false;
  }
  // Creates a missing file and leaves it there empty; without _O_TRUNC an existing file keeps its
  // content.
  const int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // A file or a character device (NUL, CON), as the library takes them; a
  // pipe is not.
  const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  // Closed after the type is read, because the handle goes away with the descriptor.
  _close(fd);
  if (type == FILE_TYPE_DISK || type == FILE_TYPE_CHAR) return true;
  why = NOT_APPENDABLE;
  return false;
}

void EmptyRegularFile(const std::string &path, const std::string &what) {
  struct _stat64 named {};
  // A path that is missing, not a regular file or already empty is left alone, so the last of
  // these needs no write permission.
  if (_stat64(path.c_str(), &named) != 0 || (named.st_mode & _S_IFMT) != _S_IFREG || named.st_size == 0) return;
  const int fd = _open(path.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) throw FileError("empty " + what, path);
  _close(fd);
}

}  // namespace pelkusb
