// Files of the tool: input read whole, output written beside its final name
// and renamed into place only when complete, and the clean-up of such
// temporary files when a signal ends the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelkusb {

// The whole file ("-": standard input); throws ToolError(EXIT_FILE) when it
// cannot be read, is empty, or holds more than maxBytes.
std::vector<std::uint8_t> ReadInputFile(const std::string &path, std::uint64_t maxBytes);

// Whether path can be opened for appending (it is created when missing, as
// the library would create it). It is opened without blocking and only a
// regular file or a character device is taken, as the library takes them: a
// FIFO would hold the tool at its open until a reader came. why says what
// stood in the way.
bool CanAppend(const std::string &path, std::string &why);
// The why of a path that names something else than such a file.
constexpr const char *NOT_APPENDABLE = "not a regular file or a character device";

// Throws ToolError(EXIT_FILE), naming the file as `what`, when CanAppend
// says no.
void CheckAppendable(const std::string &path, const std::string &what);

// Empties the file at path when it is a regular file (a device or a missing
// file is left as it is); throws ToolError(EXIT_FILE), naming it as `what`,
// when it cannot.
void EmptyRegularFile(const std::string &path, const std::string &what);

// Input read piece by piece, never held whole.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills data with up to size bytes; fewer only at the end of the input.
  // Throws ToolError(EXIT_FILE) when the input cannot be read.
  virtual std::size_t Read(std::uint8_t *data, std::size_t size) = 0;
  // Back to the first byte, where the input allows it (a regular file, the
  // bytes of --hex); false for a pipe or a terminal.
  virtual bool Rewind() = 0;
  // What the input is called in messages.
  virtual std::string Name() const = 0;
  // The number of bytes, where it is known before reading (a regular file,
  // the bytes of --hex).
  virtual std::optional<std::uint64_t> Size() const = 0;
};

// The file at path ("-": standard input) as a stream; throws
// ToolError(EXIT_FILE) when it cannot be opened.
std::unique_ptr<ByteStream> OpenInputStream(const std::string &path);

// Bytes already in memory as a stream.
std::unique_ptr<ByteStream> MemoryStream(std::vector<std::uint8_t> bytes, std::string name);

// The bytes of the file at path from offset on; "" when it cannot be read.
std::string ReadFileFrom(const std::string &path, std::uint64_t offset);

// Where an output path leads. A regular file, or a path that names nothing
// yet, appears under its name only after Commit(): until then the bytes go
// to "NAME.partial-XXXXXX" beside it, and a destructor without Commit(), or
// a fatal signal, removes that file and leaves any old NAME untouched. An
// existing file keeps its mode. A symbolic link is followed to its target,
// which is what gets written (the link stays). A FIFO, a device or "-"
// (standard output) is written directly, as it comes. Nothing but the
// target is ever replaced.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void Write(const std::uint8_t *data, std::size_t size);
  void Commit();
  // Standard output ("-"): no line of the tool's own may go there too.
  bool IsStandardOutput() const { return path_ == "-"; }

 private:
  std::string path_;
  std::string target_;    // path_ with its symbolic links followed
  std::string tempPath_;  // "" when written directly
  unsigned mode_ = 0;     // the finished file's mode
  int fd_ = -1;
};

// A temporary file of the tool's own in the temporary directory, removed by
// the destructor or a fatal signal.
class PrivateTempFile {
 public:
  explicit PrivateTempFile(const char *stem);
  ~PrivateTempFile();
  PrivateTempFile(const PrivateTempFile &) = delete;
  PrivateTempFile &operator=(const PrivateTempFile &) = delete;

  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

// Removes registered temporary files on SIGINT, SIGTERM, SIGHUP and SIGPIPE,
// then ends the tool by the same signal. Signals that the tool inherited as
// ignored stay ignored.
void InstallCleanupOnSignals();

}  // namespace pelkusb
