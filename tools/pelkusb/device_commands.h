// The tool's commands on the devices: list, info, mem read and write,
// vendor get and set, proc lookup and call, timeout; each one run on the
// library, its result on standard output or in a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "library.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace pelkusb {

// Memory transfers go in pieces that end on multiples of this size, each
// piece one library call, so that a progress bar moves on long transfers.
constexpr std::uint32_t MEMORY_PIECE_SIZE = 256 * 1024;

// Calls piece(address, offset, size) for each piece of [address, address +
// length), in order; the range must not run past 0xFFFFFFFF.
void ForEachPiece(std::uint32_t address, std::uint64_t length,
                  const std::function<void(std::uint32_t, std::uint64_t, std::uint32_t)> &piece);

// The bytes a command sends: from -i FILE or --hex BYTES, exactly one.
class DataSource {
 public:
  // Adds the two options to a command; one source serves several commands.
  void AddTo(CLI::App *command);

  // The bytes as a stream: a file is read piece by piece as it is sent,
  // never held whole; --hex bytes are few.
  std::unique_ptr<ByteStream> Open() const;

  // The bytes whole, at most maxBytes.
  std::vector<std::uint8_t> Load(std::uint64_t maxBytes) const;

 private:
  static bool Given(const std::vector<CLI::Option *> &options);
  bool FromFile() const { return Given(fileOptions_); }

  std::string inputFile_;
  std::string hex_;
  std::vector<CLI::Option *> fileOptions_;
  std::vector<CLI::Option *> hexOptions_;
};

// The commands, each given its arguments as the user wrote them and
// returning the exit code; a failure is thrown as a ToolError.
class Tool {
 public:
  explicit Tool(Library &library) : lib_(library) {}
  Library &Lib() { return lib_; }

  int List();
  int Info(std::int32_t hDevice);
  int MemRead(std::int32_t hDevice, const std::string &addressText, const std::string &lengthText,
              const std::string &outputFile);
  int MemWrite(std::int32_t hDevice, const std::string &addressText, const DataSource &source, bool verify);
  int VendorGet(std::int32_t hDevice, const std::string &codeText, const std::string &lengthText,
                const std::string &outputFile);
  int VendorSet(std::int32_t hDevice, const std::string &codeText, const DataSource &source);
  int ProcLookup(std::int32_t hDevice, const std::string &name);
  int ProcCall(std::int32_t hDevice, const std::string &target, const DataSource &source,
               const std::string &outputFile);
  int Timeout(std::int32_t hDevice, const std::string &secondsText);

 private:
  bool ShowProgress() const;
  // Summaries of what a command did; --quiet leaves only the data.
  void Say(const std::string &line) const;
  std::uint32_t Lookup(std::int32_t hDevice, const std::string &name);

  Library &lib_;
};

}  // namespace pelkusb
