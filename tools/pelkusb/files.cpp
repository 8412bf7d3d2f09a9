// What the tool's files do alike on every system: the registry of
// temporary files, whole input, input held in memory, reading a file's tail.
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "files_registry.h"
#include "text.h"

namespace pelkusb {
namespace {

// Fixed arrays, because the list is read inside a signal handler, where memory must not be
// allocated.
constexpr std::size_t MAX_REGISTERED = 4;
constexpr std::size_t MAX_PATH_BYTES = 4096;
std::array<std::array<char, MAX_PATH_BYTES>, MAX_REGISTERED> g_registered{};
// sig_atomic_t is the type that a handler may read while the interrupted code is writing it.
std::array<volatile sig_atomic_t, MAX_REGISTERED> g_inUse{};

}  // namespace

void RegisterTemporary(const std::string &path) {
  if (path.size() >= MAX_PATH_BYTES) return;
  for (std::size_t i = 0; i < MAX_REGISTERED; ++i) {
    if (!g_inUse[i]) {
      // The size check above leaves room for the terminator. The flag is set after the copy, so
      // that a set flag stands for a whole path.
      std::memcpy(g_registered[i].data(), path.c_str(), path.size() + 1);
      g_inUse[i] = 1;
      return;
    }
  }
}

void UnregisterTemporary(const std::string &path) {
  for (std::size_t i = 0; i < MAX_REGISTERED; ++i) {
    // Only the flag is cleared; the old path stays in its slot unread until another one overwrites
    // it. A path that was not registered changes nothing.
    if (g_inUse[i] && path == g_registered[i].data()) g_inUse[i] = 0;
  }
}

// Runs in the signal handler, so it takes no lock, allocates nothing and leaves the removal to a
// plain function pointer. The flags stay set, as the process is about to end.
void RemoveRegisteredTemporaries(void (*remove)(const char *path)) {
  for (std::size_t i = 0; i < MAX_REGISTERED; ++i) {
    if (g_inUse[i]) remove(g_registered[i].data());
  }
}

namespace {

class BytesStream final : public ByteStream {
 public:
  BytesStream(std::vector<std::uint8_t> bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {}
  std::size_t Read(std::uint8_t *data, std::size_t size) override {
    // at_ never passes the size, so the subtraction cannot wrap. With 10 bytes, at_ at 8 and 4
    // asked for, this gives 2, and the next call gives 0.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    // An empty vector's data() may be null, which memcpy must not be given even for no bytes.
    if (n > 0) std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  bool Rewind() override {
    at_ = 0;
    return true;
  }
  std::string Name() const override { return name_; }
  std::optional<std::uint64_t> Size() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::string name_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> ReadInputFile(const std::string &path, std::uint64_t maxBytes) {
  std::unique_ptr<ByteStream> input = OpenInputStream(path);
  // A known size is refused before anything is read; for a pipe the size is unknown and the check
  // in the loop has to do it.
  if (const auto size = input->Size(); size && *size > maxBytes) {
    throw ToolError(EXIT_FILE, "input file " + path + " holds " + std::to_string(*size) + " bytes, more than the " +
                                   std::to_string(maxBytes) + " that fit here");
  }
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk;
  for (;;) {
    const std::size_t got = input->Read(chunk.data(), chunk.size());
    if (got == 0) break;
    // Checked before the chunk is added, so bytes never grows past maxBytes.
    if (bytes.size() + got > maxBytes) {
      throw ToolError(EXIT_FILE, "input file " + path + " holds more than the " + std::to_string(maxBytes) +
                                     " bytes that fit here");
    }
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
    // Read returns fewer bytes only at the end of the input, so no further call is needed, which
    // on a terminal would wait for more typing.
    if (got < chunk.size()) break;
  }
  if (bytes.empty()) throw ToolError(EXIT_FILE, "input file " + path + " is empty");
  return bytes;
}

void CheckAppendable(const std::string &path, const std::string &what) {
  std::string why;
  if (!CanAppend(path, why)) throw ToolError(EXIT_FILE, "cannot write " + what + " " + path + ": " + why);
}

std::unique_ptr<ByteStream> MemoryStream(std::vector<std::uint8_t> bytes, std::string name) {
  return std::make_unique<BytesStream>(std::move(bytes), std::move(name));
}

std::string ReadFileFrom(const std::string &path, std::uint64_t offset) {
  std::string text;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same "" as one with nothing behind offset; callers
  // cannot tell the two apart.
  if (!file) return text;
  if (std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0) {
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  }
  std::fclose(file);
  return text;
}

}  // namespace pelkusb
