/*
 * Runs each device command from argument text to exit code: it turns the text into numbers or
 * bytes, calls the PelkUSB library and delivers the result. Commands that move data open their
 * output or take their input before they connect, so that a bad file or size is refused before the
 * device is touched. Library answers go through lib_.Check together with a text of what was tried,
 * and refusals are thrown as ToolError. Results pass through a sink that dumps to stdout or fills
 * a file, and its finishing step has to come last. Long memory transfers are cut into aligned
 * pieces, and a write can be read back and compared.
 */
#include "device_commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "PelkUSB_ext.h"
#include "devices.h"
#include "failure_text.h"
#include "progress.h"
#include "child_programs.h"
#include "platform/quoted_text.h"
#include "text.h"

namespace pelkusb {
namespace {

using pelk::text::Quoted;

// One block of vendor data or of call arguments: the library's limit of one
// command's data phase.
constexpr std::uint32_t MAX_BLOCK_BYTES = 65536;
// One past the highest 32-bit address, which is why it needs 64 bits; ranges ending here are still
// valid.
constexpr std::uint64_t ADDRESS_SPACE = 0x100000000ull;

// Where a command's result goes: a hex dump on stdout, or raw into -o FILE.
class ResultSink {
 public:
  // Sets exactly one of dumper_ and file_, and Write and Finish rely on that to choose their way.
  // The address only labels the dump and has no effect on a file.
  ResultSink(const std::string &outputFile, std::uint64_t dumpAddress) {
    if (outputFile.empty()) {
      dumper_.emplace(stdout, dumpAddress);
    } else {
      file_ = std::make_unique<OutputFile>(outputFile);
    }
  }
  void Write(const std::uint8_t *data, std::size_t size) {
    if (file_) {
      file_->Write(data, size);
    } else {
      dumper_->Feed(data, size);
    }
  }
  // Has to follow the last Write: a file is committed only here, so a command that throws earlier
  // never commits a partial result.
  void Finish() {
    if (file_) {
      file_->Commit();
    } else {
      dumper_->Finish();
      // stdio buffers its output, so a failed write to a full disk or the like may show up only at
      // this flush; without it the command would end with EXIT_OK.
      if (std::fflush(stdout) != 0) {
        throw ToolError(EXIT_FILE, std::string("cannot write standard output: ") + std::strerror(errno));
      }
    }
  }
  bool ToFile() const { return file_ != nullptr; }
  // Raw bytes on standard output ("-o -") leave no room for a summary line.
  bool Summarised() const { return file_ != nullptr && !file_->IsStandardOutput(); }

 private:
  std::optional<HexDumper> dumper_;
  std::unique_ptr<OutputFile> file_;
};

std::string Bytes(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// Checks the range while the value still has 32 bits: after the cast 0x1A0 would pass as 0xA0 and
// reach the device as another command.
std::uint8_t ParseCode(const std::string &text) {
  std::uint32_t code = ParseNumber(text, "CODE");
  if (code > 0xFF) throw ToolError(EXIT_USAGE, "bad CODE " + Quoted(text, WORD_QUOTE) + ": a vendor command code is 0 to 0xFF");
  return static_cast<std::uint8_t>(code);
}

// Refuses 0 as well as too much. The message spells out 65536, so it has to change together with
// MAX_BLOCK_BYTES.
std::uint32_t ParseBlockLength(const std::string &text) {
  std::uint32_t length = ParseSize(text, "LEN");
  if (length == 0 || length > MAX_BLOCK_BYTES) {
    throw ToolError(EXIT_USAGE, "bad LEN " + Quoted(text, WORD_QUOTE) + ": a block is 1 to 65536 bytes");
  }
  return length;
}

std::string CodeText(std::uint8_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

// What a read-back found: the first differing byte and how many differ.
class Comparison {
 public:
  // Reads size bytes back at address and compares them with expected, the
  // bytes at offset of the whole write.
  void Check(Library &library, std::int32_t hDevice, std::uint32_t address, std::uint64_t offset,
             const std::uint8_t *expected, std::uint32_t size) {
    // The buffer is kept between calls and fitted to each piece, since the library writes size
    // bytes through the bare pointer.
    back_.resize(size);
    std::int32_t ok = PelkUSB_MemoryRead(hDevice, address, size, back_.data());
    library.Check(ok != 0, "verify read of " + Bytes(size) + " at " + Hex32(address) + " on " + DeviceName(hDevice));
    for (std::uint32_t i = 0; i < size; ++i) {
      if (back_[i] == expected[i]) continue;
      if (!first_) {
        // Kept as an offset in the whole write, not in the piece: index 5 of a piece at offset
        // 262144 gives 262149. It is set once, so pieces must be checked in ascending order for it
        // to be the lowest difference.
        first_ = offset + i;
        firstWrote_ = expected[i];
        firstRead_ = back_[i];
      }
      // Counting goes on past the first difference and over later pieces, so that the report tells
      // a single bad byte from a wholly wrong region.
      ++differing_;
    }
  }
  // Returns quietly when nothing differed, else throws. The offset is turned back into a device
  // address: a write at 0x1000 that first differs at offset 0x20 is reported at 0x1020.
  void Report(std::uint32_t address, std::uint64_t total) const {
    if (!first_) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "verify failed: first difference at %s, wrote 0x%02X, read back 0x%02X (%s of %s differ)",
                  Hex32(static_cast<std::uint32_t>(address + *first_)).c_str(), firstWrote_, firstRead_,
                  std::to_string(differing_).c_str(), Bytes(total).c_str());
    throw ToolError(EXIT_VERIFY, text);
  }

 private:
  std::vector<std::uint8_t> back_;
  std::optional<std::uint64_t> first_;
  std::uint8_t firstWrote_ = 0;
  std::uint8_t firstRead_ = 0;
  std::uint64_t differing_ = 0;
};

}  // namespace

// Each command gets its own pair of options, but all pairs store into the same two strings, so
// this object must stay in place until parsing is done. The option pointers are not owned; they
// are kept to find out later which option was used.
void DataSource::AddTo(CLI::App *command) {
  auto *file = command->add_option("-i,--input", inputFile_, "read the bytes from FILE (- for stdin)")->type_name("FILE");
  auto *bytes = command->add_option("--hex", hex_, "the bytes as hex, e.g. \"de ad be ef\"")->type_name("BYTES");
  file->excludes(bytes);
  fileOptions_.push_back(file);
  hexOptions_.push_back(bytes);
}

// Streams only when a file alone was given. The other cases go through Load, which accepts hex
// alone and throws for both or neither, so the rule is kept in one place.
std::unique_ptr<ByteStream> DataSource::Open() const {
  if (FromFile() && !Given(hexOptions_)) return OpenInputStream(inputFile_);
  return MemoryStream(Load(ADDRESS_SPACE), "--hex");
}

std::vector<std::uint8_t> DataSource::Load(std::uint64_t maxBytes) const {
  bool fromHex = Given(hexOptions_);
  // Equal flags mean that both or neither were given, so one comparison catches the two mistakes.
  if (FromFile() == fromHex) throw ToolError(EXIT_USAGE, "give the bytes with either -i FILE or --hex BYTES");
  if (FromFile()) return ReadInputFile(inputFile_, maxBytes);
  std::vector<std::uint8_t> bytes = ParseHexBytes(hex_);
  if (bytes.size() > maxBytes) {
    throw ToolError(EXIT_USAGE, "--hex gives " + std::to_string(bytes.size()) + " bytes, more than the " +
                                    std::to_string(maxBytes) + " that fit here");
  }
  return bytes;
}

// Asks the option counts and not the stored strings, so an option given with an empty value is not
// taken for an absent one. One hit is enough, as the list holds the same option of several
// commands.
bool DataSource::Given(const std::vector<CLI::Option *> &options) {
  for (const CLI::Option *option : options) {
    if (option->count() > 0) return true;
  }
  return false;
}

int Tool::List() {
  const std::vector<std::int32_t> found = FindDevices(lib_);
  lib_.CheckDeviceSettings();
  if (found.empty()) {
    std::printf("no devices found\n");
    return EXIT_OK;
  }
  for (std::int32_t hDevice : found) {
    std::printf("%s\n", ListLine(hDevice, DescribeDevice(hDevice)).c_str());
    lib_.TakeTrace();
  }
  return EXIT_OK;
}

int Tool::Info(std::int32_t hDevice) {
  lib_.Connect(hDevice);
  std::printf("device:    %s (id %d), %s\n", DeviceName(hDevice).c_str(), static_cast<int>(hDevice),
              IsStillImage(hDevice) ? "still-image device" : "drive");
  // Without a description the location and ids are left out and the command goes on.
  if (const std::optional<PelkUSB_Ext_DeviceInfo> info = DescribeDevice(hDevice)) {
    if (info->szLocation[0] != '\0') std::printf("location:  %s\n", info->szLocation);
    if (info->bHasUsbIds) std::printf("usb ids:   %s\n", UsbIdsText(*info).c_str());
  }
  lib_.TakeTrace();
  std::printf("connected: yes\n");
  // The lines above are already printed when this check fails, so the user still sees which device
  // was reached.
  std::int32_t answers = PelkUSB_ConnectIsAvailable(hDevice);
  lib_.Check(answers != 0, "identify of " + DeviceName(hDevice));
  std::printf("identify:  answers as one of the maker's devices\n");
  std::printf("timeout:   %u s\n", static_cast<unsigned>(PelkUSB_Cfg_DeviceTimeOutGet(hDevice)));
  lib_.TakeTrace();
  return EXIT_OK;
}

int Tool::MemRead(std::int32_t hDevice, const std::string &addressText, const std::string &lengthText,
                  const std::string &outputFile) {
  std::uint32_t address = ParseNumber(addressText, "ADDR");
  std::uint32_t length = ParseSize(lengthText, "LEN");
  if (length == 0) throw ToolError(EXIT_USAGE, "bad LEN " + Quoted(lengthText, WORD_QUOTE) + ": nothing to read");
  CheckRange(address, length);
  // The dump starts at the device address, so its labels are those of the memory read.
  ResultSink sink(outputFile, address);
  lib_.Connect(hDevice);
  // A bar on the terminal that shows the dump itself would break its lines.
  Progress progress("read  ", length, ShowProgress() && (sink.ToFile() || !StandardOutputIsTerminal()));
  // No piece is longer than the whole read or than MEMORY_PIECE_SIZE, so the smaller of the two
  // holds each one: a read of 100 bytes allocates 100.
  std::vector<std::uint8_t> piece(std::min<std::uint32_t>(length, MEMORY_PIECE_SIZE));
  ForEachPiece(address, length, [&](std::uint32_t at, std::uint64_t offset, std::uint32_t size) {
    std::int32_t ok = PelkUSB_MemoryRead(hDevice, at, size, piece.data());
    lib_.Check(ok != 0, "memory read of " + Bytes(size) + " at " + Hex32(at) + " on " + DeviceName(hDevice));
    sink.Write(piece.data(), size);
    // The offset counts from the start of the read, so adding the size gives the bytes done so
    // far.
    progress.Update(offset + size);
  });
  progress.Finish();
  sink.Finish();
  if (sink.Summarised()) Say("read " + Bytes(length) + " at " + Hex32(address) + " into " + outputFile);
  return EXIT_OK;
}

// Reads one piece ahead of each write: the loop sends what the buffer holds, then refills it, and
// ends when the input gives 0 bytes. Comparing never stops the write; differences are collected
// and thrown at the end.
int Tool::MemWrite(std::int32_t hDevice, const std::string &addressText, const DataSource &source, bool verify) {
  std::uint32_t address = ParseNumber(addressText, "ADDR");
  // Piece by piece as the input comes, so that memory stays flat whatever
  // its size. An input of known size is checked against the end of the
  // address space at once; a stream piece by piece, before each is sent.
  std::unique_ptr<ByteStream> input = source.Open();
  const std::optional<std::uint64_t> knownSize = input->Size();
  if (knownSize) CheckRange(address, *knownSize);
  // Verified as a second pass where the input can be read again, else
  // each piece right after it was written.
  const bool verifyAfterwards = verify && input->Rewind();
  const bool verifyEachPiece = verify && !verifyAfterwards;
  // One byte more than a piece: the piece that ends the address space
  // reads one byte ahead, so that a longer stream is refused before it.
  std::vector<std::uint8_t> piece(MEMORY_PIECE_SIZE + 1);
  auto readPiece = [&](std::uint64_t offset) {
    const std::uint64_t at = address + offset;
    // Bytes up to the next multiple of the piece size. From 0x3FFF0 that is 0x10, and from 0x40000
    // onwards a full 0x40000, so only the first piece is shortened by alignment.
    const std::size_t want = static_cast<std::size_t>((at / MEMORY_PIECE_SIZE + 1) * MEMORY_PIECE_SIZE - at);
    // For the piece starting at 0xFFFC0000, want is 262144 and 262145 bytes are asked for. If the
    // extra byte arrives, the input is too long and this piece is not sent, though earlier pieces
    // are already on the device.
    const std::size_t got = input->Read(piece.data(), at + want == ADDRESS_SPACE ? want + 1 : want);
    // Only a stream gets here with more: its length is not known.
    if (offset + got > ADDRESS_SPACE - address) {
      throw ToolError(EXIT_USAGE, "address range " + Hex32(address) + " + more than " +
                                      Bytes(ADDRESS_SPACE - address) + " runs past 0xFFFFFFFF");
    }
    return static_cast<std::uint32_t>(got);
  };
  // Read before connecting, so that an empty or unreadable input fails without a device being
  // involved.
  std::uint32_t size = readPiece(0);
  if (size == 0) throw ToolError(EXIT_FILE, "input file " + input->Name() + " is empty");
  lib_.Connect(hDevice);
  Comparison comparison;
  std::uint64_t written = 0;
  {
    // A stream of unknown size gives the bar a total of 0. The enclosing block ends this bar
    // before the verify bar begins.
    Progress progress("write ", knownSize.value_or(0), ShowProgress());
    while (size > 0) {
      // The sum is made in 64 bits and fits in 32, because readPiece has refused input that passes
      // the end.
      const auto at = static_cast<std::uint32_t>(address + written);
      std::int32_t ok = PelkUSB_MemoryWrite(hDevice, at, size, piece.data());
      lib_.Check(ok != 0, "memory write of " + Bytes(size) + " at " + Hex32(at) + " on " + DeviceName(hDevice));
      // Must come before the next readPiece, which overwrites the expected bytes in the buffer.
      if (verifyEachPiece) comparison.Check(lib_, hDevice, at, written, piece.data(), size);
      written += size;
      progress.Update(written);
      size = readPiece(written);
    }
    progress.Finish();
  }
  if (verifyAfterwards) {
    // The write pass has read the input to its end, so it has to go back to the start once more.
    if (!input->Rewind()) throw ToolError(EXIT_FILE, "cannot read input file " + input->Name() + " again");
    Progress progress("verify", written, ShowProgress());
    for (std::uint64_t offset = 0; offset < written;) {
      const std::uint32_t again = readPiece(offset);
      // A file that has become shorter gives 0 bytes here; without this check offset would stand
      // still and the loop would not end.
      if (again == 0) throw ToolError(EXIT_FILE, "input file " + input->Name() + " changed while it was written");
      comparison.Check(lib_, hDevice, static_cast<std::uint32_t>(address + offset), offset, piece.data(), again);
      offset += again;
      progress.Update(offset);
    }
    progress.Finish();
  }
  // Throws on a difference, so the summary below claims verification only when all compared bytes
  // matched.
  if (verify) comparison.Report(address, written);
  Say("wrote " + Bytes(written) + " at " + Hex32(address) + " on " + DeviceName(hDevice) +
      (verify ? ", read back and verified" : ""));
  return EXIT_OK;
}

int Tool::VendorGet(std::int32_t hDevice, const std::string &codeText, const std::string &lengthText,
                    const std::string &outputFile) {
  std::uint8_t code = ParseCode(codeText);
  std::uint32_t length = ParseBlockLength(lengthText);
  // Vendor data has no memory address, so its dump counts from 0.
  ResultSink sink(outputFile, 0);
  lib_.Connect(hDevice);
  std::vector<std::uint8_t> block(length);
  std::int32_t ok = PelkUSB_VenderCmd_GetData(hDevice, code, block.data(), length);
  lib_.Check(ok != 0, "vendor get of " + Bytes(length) + " under code " + CodeText(code) + " on " +
                          DeviceName(hDevice));
  sink.Write(block.data(), block.size());
  sink.Finish();
  if (sink.Summarised()) Say("got " + Bytes(length) + " under code " + CodeText(code) + " into " + outputFile);
  return EXIT_OK;
}

int Tool::VendorSet(std::int32_t hDevice, const std::string &codeText, const DataSource &source) {
  std::uint8_t code = ParseCode(codeText);
  // The block goes out in one library call, so it is loaded whole, and one over the limit is
  // refused before connecting.
  std::vector<std::uint8_t> block = source.Load(MAX_BLOCK_BYTES);
  lib_.Connect(hDevice);
  std::int32_t ok = PelkUSB_VenderCmd_SetData(hDevice, code, block.data(), static_cast<std::uint32_t>(block.size()));
  lib_.Check(ok != 0, "vendor set of " + Bytes(block.size()) + " under code " + CodeText(code) + " on " +
                          DeviceName(hDevice));
  Say("set " + Bytes(block.size()) + " under code " + CodeText(code) + " on " + DeviceName(hDevice));
  return EXIT_OK;
}

int Tool::ProcLookup(std::int32_t hDevice, const std::string &name) {
  lib_.Connect(hDevice);
  std::uint32_t address = Lookup(hDevice, name);
  std::printf("%s at %s\n", name.c_str(), Hex32(address).c_str());
  return EXIT_OK;
}

// Arguments and result share one block: the call gets it filled with the arguments, and what it
// holds afterwards is written out as the result. The result is therefore as long as the arguments,
// and a caller expecting more has to pad them.
int Tool::ProcCall(std::int32_t hDevice, const std::string &target, const DataSource &source,
                   const std::string &outputFile) {
  std::vector<std::uint8_t> block = source.Load(MAX_BLOCK_BYTES);
  ResultSink sink(outputFile, 0);
  lib_.Connect(hDevice);
  // A target that starts with a digit is an address, anything else a name.
  bool byAddress = !target.empty() && target[0] >= '0' && target[0] <= '9';
  // "0x1000" starts with 0 and is parsed as a number; "Reset" is looked up on the device, which is
  // why connecting comes first.
  std::uint32_t address = byAddress ? ParseNumber(target, "ADDR") : Lookup(hDevice, target);
  std::int32_t ok = PelkUSB_Call(hDevice, address, block.data(), static_cast<std::uint32_t>(block.size()));
  lib_.Check(ok != 0, "call of " + (byAddress ? Hex32(address) : target + " at " + Hex32(address)) + " with " +
                          Bytes(block.size()) + " on " + DeviceName(hDevice));
  sink.Write(block.data(), block.size());
  sink.Finish();
  if (sink.Summarised()) Say("result of " + Bytes(block.size()) + " into " + outputFile);
  return EXIT_OK;
}

// Works without connecting. Empty text only shows the timeout; otherwise it is set first, and the
// printed value is asked back from the library, not echoed from the argument.
int Tool::Timeout(std::int32_t hDevice, const std::string &secondsText) {
  if (!secondsText.empty()) {
    std::uint32_t seconds = ParseNumber(secondsText, "SECONDS");
    std::int32_t ok = PelkUSB_Cfg_DeviceTimeOutSet(hDevice, seconds);
    lib_.Check(ok != 0, "timeout set of " + DeviceName(hDevice));
  }
  std::printf("%s timeout %u s\n", DeviceName(hDevice).c_str(),
              static_cast<unsigned>(PelkUSB_Cfg_DeviceTimeOutGet(hDevice)));
  lib_.TakeTrace();
  return EXIT_OK;
}

// Trace output turns the bar off as well as --quiet does. MemRead adds a condition of its own for
// dumps on a terminal.
bool Tool::ShowProgress() const { return !lib_.GetSettings().quiet && !lib_.GetSettings().trace; }

// Prints to stdout, so commands that can send raw bytes there ask Summarised first.
void Tool::Say(const std::string &line) const {
  if (!lib_.GetSettings().quiet) std::printf("%s\n", line.c_str());
}

// Never returns 0: both meanings of that answer end in an exception, so callers can use the
// address unchecked.
std::uint32_t Tool::Lookup(std::int32_t hDevice, const std::string &name) {
  std::uint32_t address = PelkUSB_GetProcAddress(hDevice, name.c_str());
  std::string trace = lib_.TakeTrace();
  // The library answers 0 both for a failed lookup and for a name the
  // device does not know; only the first leaves a failed command.
  if (address == 0) {
    const std::string what = "lookup of procedure " + Quoted(name, WORD_QUOTE) + " on " + DeviceName(hDevice) + " failed";
    if (LastFailureText()) throw lib_.CallFailed(what, trace);
    throw ToolError(EXIT_DEVICE, what + ": the device knows no procedure of that name");
  }
  return address;
}


// A range of 0x200 bytes at 0x3FF00 gives two calls, (0x3FF00, 0, 0x100) and (0x40000, 0x100,
// 0x100). A length of 0 gives none.
void ForEachPiece(std::uint32_t address, std::uint64_t length,
                  const std::function<void(std::uint32_t, std::uint64_t, std::uint32_t)> &piece) {
  std::uint64_t offset = 0;
  while (offset < length) {
    // Kept in 64 bits because the end of the topmost piece is 0x100000000, which would wrap to 0
    // in 32 bits and spoil the size.
    std::uint64_t at = address + offset;
    std::uint64_t pieceEnd = (at / MEMORY_PIECE_SIZE + 1) * MEMORY_PIECE_SIZE;
    std::uint64_t size = std::min(pieceEnd - at, length - offset);
    piece(static_cast<std::uint32_t>(at), offset, static_cast<std::uint32_t>(size));
    offset += size;
  }
}

}  // namespace pelkusb
