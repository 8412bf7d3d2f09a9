/*
 * Parses the pelkusb command line, carries out the one subcommand it names through the PelkUSB
 * library, and turns the outcome into an exit code. RunTool has CommandLine parse and check the
 * arguments and global options, and only then builds a Library and a Tool on it. CommandLine::Run
 * passes the parsed text to the matching Tool method, which converts it, makes the library call
 * and prints or stores the result. RunScript repeats these steps for each line on one shared Tool,
 * and RunReplayCheck compares such a run with a recording. Failures travel as ToolError exceptions
 * up to RunReported, which prints them and returns their code.
 */
#include "commands.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "PelkUSB_ext.h"
#include "library_extensions.h"
#include "devices.h"
#include "failure_text.h"
#include "each.h"
#include "files.h"
#include "library.h"
#include "progress.h"
#include "child_programs.h"
#include "text.h"
#include "watch.h"

namespace pelkusb {
namespace {

// One block of vendor data or of call arguments: the library's limit of one
// command's data phase.
constexpr std::uint32_t MAX_BLOCK_BYTES = 65536;
// One past the last 32-bit device address. It does not fit in 32 bits, so sums compared with it
// have to be made in 64 bits or they would wrap to 0 first.
constexpr std::uint64_t ADDRESS_SPACE = 0x100000000ull;

// Shown as the footer of the help text. The numbers are written out by hand, so a change to the
// ExitCode values has to be made here as well.
const char *const EXIT_CODES_TEXT =
    "Exit codes:\n"
    "  0  success (also: list found no device)\n"
    "  1  a library call failed: no such device, no answer, or the device refused;\n"
    "     the call's library trace follows the error line\n"
    "  2  bad arguments\n"
    "  3  a file could not be read or written, or the simulation file was refused\n"
    "  4  mem write --verify read back other bytes than it wrote\n"
    "  5  the tool ran out of memory\n"
    "  6  replay-check: the script departed from the recording\n"
    "  7  wait: the device did not come (or go) within --timeout\n"
    "\n"
    "IDs: E: (a drive letter), scan:N (still-image device N), or the library's\n"
    "number (5 for E:, 256+N for scan:N). Numbers are decimal or 0x hex; sizes may\n"
    "end in K or M.";

// The bytes a command sends: from -i FILE or --hex BYTES, exactly one.
class DataSource {
 public:
  // Called once for each subcommand that sends bytes. All of them fill the same two strings, so
  // the option pointers are kept to find out later which option was really given; an empty string
  // alone could not tell.
  void AddTo(CLI::App *command) {
    auto *file = command->add_option("-i,--input", inputFile_, "read the bytes from FILE (- for stdin)")->type_name("FILE");
    auto *bytes = command->add_option("--hex", hex_, "the bytes as hex, e.g. \"de ad be ef\"")->type_name("BYTES");
    // Makes the parser refuse -i together with --hex on one subcommand. Giving neither passes the
    // parser and is caught in Load.
    file->excludes(bytes);
    fileOptions_.push_back(file);
    hexOptions_.push_back(bytes);
  }

  // The bytes as a stream: a file is read piece by piece as it is sent,
  // never held whole; --hex bytes are few.
  std::unique_ptr<ByteStream> Open() const {
    // Only the plain -i case is streamed. Neither or both options fall through to Load, which
    // throws the usage error, so the rule is written in one place.
    if (FromFile() && !Given(hexOptions_)) return OpenInputStream(inputFile_);
    return MemoryStream(Load(ADDRESS_SPACE), "--hex");
  }

  // Returns the whole input in memory, for callers that need one block; maxBytes is the caller's
  // limit, such as MAX_BLOCK_BYTES for vendor data.
  std::vector<std::uint8_t> Load(std::uint64_t maxBytes) const {
    bool fromHex = Given(hexOptions_);
    // Equal means both false (no source) or both true (two sources); either way there is not
    // exactly one.
    if (FromFile() == fromHex) throw ToolError(EXIT_USAGE, "give the bytes with either -i FILE or --hex BYTES");
    if (FromFile()) return ReadInputFile(inputFile_, maxBytes);
    std::vector<std::uint8_t> bytes = ParseHexBytes(hex_);
    if (bytes.size() > maxBytes) {
      throw ToolError(EXIT_USAGE, "--hex gives " + std::to_string(bytes.size()) + " bytes, more than the " +
                                      std::to_string(maxBytes) + " that fit here");
    }
    return bytes;
  }

 private:
  // An option counts only if it appeared on the parsed command line. The options of subcommands
  // that were not used stay at count 0, so looking through the whole list is correct.
  static bool Given(const std::vector<CLI::Option *> &options) {
    for (const CLI::Option *option : options) {
      if (option->count() > 0) return true;
    }
    return false;
  }
  bool FromFile() const { return Given(fileOptions_); }

  std::string inputFile_;
  std::string hex_;
  // One entry per AddTo call, in both lists. The CLI::App owns the options; these are plain
  // pointers that are valid as long as it lives.
  std::vector<CLI::Option *> fileOptions_;
  std::vector<CLI::Option *> hexOptions_;
};

// Where a command's result goes: a hex dump on stdout, or raw into -o FILE.
class ResultSink {
 public:
  // Sets exactly one of dumper_ and file_, which the other methods rely on. Commands build the
  // sink before they connect, so a failure to open the output stops them before the device is
  // used. dumpAddress is the address given to the dump for its first byte.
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
  // Has to be called once after the last Write: only here is the output file committed or the dump
  // completed. A command that throws earlier skips it, so a partial result is never committed.
  void Finish() {
    if (file_) {
      file_->Commit();
    } else {
      dumper_->Finish();
      // printf output is buffered, so a full disk or a closed pipe may show up only at the flush.
      // Without this check the command would report success for output that was lost.
      if (std::fflush(stdout) != 0) {
        throw ToolError(EXIT_FILE, std::string("cannot write standard output: ") + std::strerror(errno));
      }
    }
  }
  bool ToFile() const { return file_ != nullptr; }
  // Raw bytes on standard output ("-o -") leave no room for a summary line.
  bool Summarised() const { return file_ != nullptr && !file_->IsStandardOutput(); }

 private:
  // Empty exactly when file_ is set.
  std::optional<HexDumper> dumper_;
  std::unique_ptr<OutputFile> file_;
};

// Gives "1 byte" but "0 bytes" and "2 bytes", for messages and summaries.
std::string Bytes(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

std::uint8_t ParseCode(const std::string &text) {
  std::uint32_t code = ParseNumber(text, "CODE");
  // Tested before the cast, which would otherwise cut the number down silently: 0x100 would become
  // code 0 and 0x1FF code 0xFF.
  if (code > 0xFF) throw ToolError(EXIT_USAGE, "bad CODE '" + text + "': a vendor command code is 0 to 0xFF");
  return static_cast<std::uint8_t>(code);
}

// Keeps a block within one data phase. Zero is refused too, so callers can allocate the block and
// pass its data pointer without a special case.
std::uint32_t ParseBlockLength(const std::string &text) {
  std::uint32_t length = ParseSize(text, "LEN");
  if (length == 0 || length > MAX_BLOCK_BYTES) {
    throw ToolError(EXIT_USAGE, "bad LEN '" + text + "': a block is 1 to 65536 bytes");
  }
  return length;
}

// Carries out the subcommands on one Library. Most methods parse and check their text arguments
// first, then open the output, then connect, so that a mistyped number or an unwritable file is
// reported before the device sees a command. They return EXIT_OK or throw a ToolError. A script
// uses one Tool for all its lines, so what the library holds carries over from line to line.
class Tool {
 public:
  explicit Tool(Library &library) : lib_(library) {}
  Library &Lib() { return lib_; }

  int List() {
    const std::vector<std::int32_t> found = FindDevices(lib_);
    // Runs before the empty case is answered, so a problem with the device settings is not hidden
    // behind "no devices found".
    lib_.CheckDeviceSettings();
    if (found.empty()) {
      std::printf("no devices found\n");
      // Finding nothing is a valid answer to a search, hence success and not EXIT_DEVICE.
      return EXIT_OK;
    }
    for (std::int32_t hDevice : found) {
      // DescribeDevice may return no description, as Info shows; the result is passed on as it is,
      // so such a device still gets its line.
      std::printf("%s\n", ListLine(hDevice, DescribeDevice(hDevice)).c_str());
      lib_.TakeTrace();
    }
    return EXIT_OK;
  }

  int Info(std::int32_t hDevice) {
    lib_.Connect(hDevice);
    std::printf("device:    %s (id %d), %s\n", DeviceName(hDevice).c_str(), static_cast<int>(hDevice),
                IsStillImage(hDevice) ? "still-image device" : "drive");
    // Location and USB ids are extras: without a description, or with an empty field in it, the
    // line is left out and the command goes on.
    if (const std::optional<PelkUSB_Ext_DeviceInfo> info = DescribeDevice(hDevice)) {
      if (info->szLocation[0] != '\0') std::printf("location:  %s\n", info->szLocation);
      if (info->bHasUsbIds) std::printf("usb ids:   %s\n", UsbIdsText(*info).c_str());
    }
    lib_.TakeTrace();
    std::printf("connected: yes\n");
    std::int32_t answers = PelkUSB_ConnectIsAvailable(hDevice);
    // Throws if the device does not identify. The lines printed so far stay, and PrintError
    // flushes them ahead of the error, so the user sees how far the command got.
    lib_.Check(answers != 0, "identify of " + DeviceName(hDevice));
    std::printf("identify:  answers as one of the maker's devices\n");
    std::printf("timeout:   %u s\n", static_cast<unsigned>(PelkUSB_Cfg_DeviceTimeOutGet(hDevice)));
    lib_.TakeTrace();
    return EXIT_OK;
  }

  int MemRead(std::int32_t hDevice, const std::string &addressText, const std::string &lengthText,
              const std::string &outputFile) {
    std::uint32_t address = ParseNumber(addressText, "ADDR");
    std::uint32_t length = ParseSize(lengthText, "LEN");
    if (length == 0) throw ToolError(EXIT_USAGE, "bad LEN '" + lengthText + "': nothing to read");
    // Has to precede ForEachPiece, which narrows each address to 32 bits and would wrap round to
    // address 0 on a range that runs past the end.
    CheckRange(address, length);
    ResultSink sink(outputFile, address);
    lib_.Connect(hDevice);
    // A bar on the terminal that shows the dump itself would break its lines.
    Progress progress("read  ", length, ShowProgress() && (sink.ToFile() || !StandardOutputIsTerminal()));
    // No piece is longer than MEMORY_PIECE_SIZE or than the whole length, so this one buffer
    // serves every piece and a short read allocates only what it needs.
    std::vector<std::uint8_t> piece(std::min<std::uint32_t>(length, MEMORY_PIECE_SIZE));
    // The lambda runs once per piece in rising address order, so the sink receives the bytes in
    // sequence. A failed piece throws out of ForEachPiece, and sink.Finish below is then never
    // reached.
    ForEachPiece(address, length, [&](std::uint32_t at, std::uint64_t offset, std::uint32_t size) {
      std::int32_t ok = PelkUSB_MemoryRead(hDevice, at, size, piece.data());
      lib_.Check(ok != 0, "memory read of " + Bytes(size) + " at " + Hex32(at) + " on " + DeviceName(hDevice));
      sink.Write(piece.data(), size);
      progress.Update(offset + size);
    });
    progress.Finish();
    sink.Finish();
    if (sink.Summarised()) Say("read " + Bytes(length) + " at " + Hex32(address) + " into " + outputFile);
    return EXIT_OK;
  }

  // Writes the input from ADDR on and, with verify, compares it with what the device gives back.
  // Pieces end on multiples of MEMORY_PIECE_SIZE, as in ForEachPiece, but are cut here by hand
  // because the total of a stream is unknown until it ends.
  int MemWrite(std::int32_t hDevice, const std::string &addressText, const DataSource &source, bool verify) {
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
    // The Rewind above also serves as the test of whether the input can be read twice. It runs
    // only with verify, and before the first byte is read, so a refusal loses nothing and just
    // selects the piece-by-piece way.
    const bool verifyEachPiece = verify && !verifyAfterwards;
    // One byte more than a piece: the piece that ends the address space
    // reads one byte ahead, so that a longer stream is refused before it.
    std::vector<std::uint8_t> piece(MEMORY_PIECE_SIZE + 1);
    // Fills piece with the input bytes for the given offset and returns their number, 0 at the end
    // of the input. It reads on from the input's current position, so offset has to match what was
    // read before. If the piece size is at least 16 and divides 4 GiB, address 0xFFFFFFF0 gives
    // want = 0x10 and asks for 0x11 bytes; getting all 0x11 means the input is too long, and it
    // throws before anything of that piece is written.
    auto readPiece = [&](std::uint64_t offset) {
      const std::uint64_t at = address + offset;
      // The distance to the next piece boundary. Only the first piece can start off a boundary; a
      // short read also works, since the next call computes the rest from the new offset.
      const std::size_t want = static_cast<std::size_t>((at / MEMORY_PIECE_SIZE + 1) * MEMORY_PIECE_SIZE - at);
      const std::size_t got = input->Read(piece.data(), at + want == ADDRESS_SPACE ? want + 1 : want);
      // Only a stream gets here with more: its length is not known.
      if (offset + got > ADDRESS_SPACE - address) {
        throw ToolError(EXIT_USAGE, "address range " + Hex32(address) + " + more than " +
                                        Bytes(ADDRESS_SPACE - address) + " runs past 0xFFFFFFFF");
      }
      return static_cast<std::uint32_t>(got);
    };
    // Read before connecting, so an empty input, or a first piece that already runs past the
    // address space, is refused without the device being used.
    std::uint32_t size = readPiece(0);
    if (size == 0) throw ToolError(EXIT_FILE, "input file " + input->Name() + " is empty");
    lib_.Connect(hDevice);
    Comparison comparison;
    std::uint64_t written = 0;
    {
      // For a stream the total is passed as 0, because its length is not known. The inner scope
      // ends this bar before the verify pass makes its own.
      Progress progress("write ", knownSize.value_or(0), ShowProgress());
      while (size > 0) {
        const auto at = static_cast<std::uint32_t>(address + written);
        std::int32_t ok = PelkUSB_MemoryWrite(hDevice, at, size, piece.data());
        lib_.Check(ok != 0, "memory write of " + Bytes(size) + " at " + Hex32(at) + " on " + DeviceName(hDevice));
        // Has to come before the next readPiece, which overwrites the expected bytes in piece. A
        // mismatch is only noted, so the write still runs to its end and Report names the
        // difference afterwards.
        if (verifyEachPiece) comparison.Check(*this, hDevice, at, written, piece.data(), size);
        written += size;
        progress.Update(written);
        size = readPiece(written);
      }
      progress.Finish();
    }
    if (verifyAfterwards) {
      // Back to the start for the second pass. This can fail although the first Rewind worked, and
      // without it there is nothing to compare with.
      if (!input->Rewind()) throw ToolError(EXIT_FILE, "cannot read input file " + input->Name() + " again");
      Progress progress("verify", written, ShowProgress());
      for (std::uint64_t offset = 0; offset < written;) {
        const std::uint32_t again = readPiece(offset);
        // The second pass has to cover all the bytes written. An input that ends sooner was
        // shortened meanwhile, and without this test offset would stop growing and the loop would
        // never end.
        if (again == 0) throw ToolError(EXIT_FILE, "input file " + input->Name() + " changed while it was written");
        comparison.Check(*this, hDevice, static_cast<std::uint32_t>(address + offset), offset, piece.data(), again);
        offset += again;
        progress.Update(offset);
      }
      progress.Finish();
    }
    // Throws EXIT_VERIFY on any difference, so the summary below can claim "verified" whenever it
    // is reached with verify.
    if (verify) comparison.Report(address, written);
    Say("wrote " + Bytes(written) + " at " + Hex32(address) + " on " + DeviceName(hDevice) +
        (verify ? ", read back and verified" : ""));
    return EXIT_OK;
  }

  // Fetches one block with a single library call, so there are no pieces and no progress bar. The
  // dump starts at address 0 because a vendor block has no device address.
  int VendorGet(std::int32_t hDevice, const std::string &codeText, const std::string &lengthText,
                const std::string &outputFile) {
    std::uint8_t code = ParseCode(codeText);
    std::uint32_t length = ParseBlockLength(lengthText);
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

  int VendorSet(std::int32_t hDevice, const std::string &codeText, const DataSource &source) {
    std::uint8_t code = ParseCode(codeText);
    // Loaded whole, since the library takes the block in one call; more than 65536 bytes is
    // refused before the device is connected.
    std::vector<std::uint8_t> block = source.Load(MAX_BLOCK_BYTES);
    lib_.Connect(hDevice);
    std::int32_t ok = PelkUSB_VenderCmd_SetData(hDevice, code, block.data(), static_cast<std::uint32_t>(block.size()));
    lib_.Check(ok != 0, "vendor set of " + Bytes(block.size()) + " under code " + CodeText(code) + " on " +
                            DeviceName(hDevice));
    Say("set " + Bytes(block.size()) + " under code " + CodeText(code) + " on " + DeviceName(hDevice));
    return EXIT_OK;
  }

  int ProcLookup(std::int32_t hDevice, const std::string &name) {
    lib_.Connect(hDevice);
    std::uint32_t address = Lookup(hDevice, name);
    std::printf("%s at %s\n", name.c_str(), Hex32(address).c_str());
    return EXIT_OK;
  }

  // The same buffer carries the arguments to the device and the result back, so the result has
  // exactly as many bytes as the arguments. A caller who expects a longer result has to pad the
  // argument block to that length.
  int ProcCall(std::int32_t hDevice, const std::string &target, const DataSource &source,
               const std::string &outputFile) {
    std::vector<std::uint8_t> block = source.Load(MAX_BLOCK_BYTES);
    ResultSink sink(outputFile, 0);
    lib_.Connect(hDevice);
    // A target that starts with a digit is an address, anything else a name.
    bool byAddress = !target.empty() && target[0] >= '0' && target[0] <= '9';
    // "0x8000" and "4096" are parsed as addresses and "init" is looked up. A name that begins with
    // a digit can therefore be called only through its address.
    std::uint32_t address = byAddress ? ParseNumber(target, "ADDR") : Lookup(hDevice, target);
    std::int32_t ok = PelkUSB_Call(hDevice, address, block.data(), static_cast<std::uint32_t>(block.size()));
    lib_.Check(ok != 0, "call of " + (byAddress ? Hex32(address) : target + " at " + Hex32(address)) + " with " +
                            Bytes(block.size()) + " on " + DeviceName(hDevice));
    sink.Write(block.data(), block.size());
    sink.Finish();
    if (sink.Summarised()) Say("result of " + Bytes(block.size()) + " into " + outputFile);
    return EXIT_OK;
  }

  // An empty secondsText means that the SECONDS argument was not given, and the timeout is only
  // shown. After a set, the value is read back from the library, so the line shows what is in
  // force and not what was typed.
  int Timeout(std::int32_t hDevice, const std::string &secondsText) {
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

 private:
  // The bar is also off with --trace, because both write to the terminal and trace lines would
  // break it up.
  bool ShowProgress() const { return !lib_.GetSettings().quiet && !lib_.GetSettings().trace; }

  // Summaries of what a command did; --quiet leaves only the data.
  void Say(const std::string &line) const {
    if (!lib_.GetSettings().quiet) std::printf("%s\n", line.c_str());
  }

  // Two digits at least, so code 5 reads "0x05". The longest text, "0xFF" with its terminator,
  // needs 5 of the 8 bytes.
  static std::string CodeText(std::uint8_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
  }

  // Returns a procedure address that is never 0, or throws, so ProcCall can use the result
  // unchecked.
  std::uint32_t Lookup(std::int32_t hDevice, const std::string &name) {
    std::uint32_t address = PelkUSB_GetProcAddress(hDevice, name.c_str());
    std::string trace = lib_.TakeTrace();
    // The library answers 0 both for a failed lookup and for a name the
    // device does not know; only the first leaves a failed command.
    if (address == 0) {
      const std::string what = "lookup of procedure '" + name + "' on " + DeviceName(hDevice) + " failed";
      if (LastFailureText()) throw lib_.CallFailed(what, trace);
      throw ToolError(EXIT_DEVICE, what + ": the device knows no procedure of that name");
    }
    return address;
  }

  // What a read-back found: the first differing byte and how many differ.
  class Comparison {
   public:
    // Reads size bytes back at address and compares them with expected, the
    // bytes at offset of the whole write.
    void Check(Tool &tool, std::int32_t hDevice, std::uint32_t address, std::uint64_t offset,
               const std::uint8_t *expected, std::uint32_t size) {
      // Only resized, so the buffer is reused from piece to piece.
      back_.resize(size);
      std::int32_t ok = PelkUSB_MemoryRead(hDevice, address, size, back_.data());
      tool.lib_.Check(ok != 0, "verify read of " + Bytes(size) + " at " + Hex32(address) + " on " + DeviceName(hDevice));
      for (std::uint32_t i = 0; i < size; ++i) {
        if (back_[i] == expected[i]) continue;
        if (!first_) {
          // Kept as an offset from the start of the whole write, not of the piece. Pieces are
          // checked in rising order, so the first one noted is the lowest. For example, a piece at
          // offset 0x2000 that differs at i = 5 stores 0x2005, and with a write address of 0x1000
          // Report names 0x3005.
          first_ = offset + i;
          firstWrote_ = expected[i];
          firstRead_ = back_[i];
        }
        // Counting goes on after the first difference, which helps to tell a single bad byte from
        // a region that did not take the write at all.
        ++differing_;
      }
    }
    void Report(std::uint32_t address, std::uint64_t total) const {
      // No difference was noted, so it returns quietly; in the other case this method always
      // throws.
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
    // Empty until a byte differs. An optional is needed because offset 0 is a valid first
    // difference.
    std::optional<std::uint64_t> first_;
    std::uint8_t firstWrote_ = 0;
    std::uint8_t firstRead_ = 0;
    std::uint64_t differing_ = 0;
  };

  // Not owned: the Library has to outlive the Tool, so callers declare it first.
  Library &lib_;
};

// Flushing stdout first keeps earlier results ahead of the error when both streams go to one
// terminal or file. The detail is printed with no line end added, so it has to bring its own.
void PrintError(const ToolError &error) {
  std::fflush(stdout);
  std::fprintf(stderr, "pelkusb: %s\n%s", error.what(), error.Detail().c_str());
}

// The value of an optional-valued --sim: none given means the built-in world.
// --sim, or else the user's own PELKUSB_SIM, which names the same devices
// and is checked and refused the same way.
std::optional<std::string> SimSetting(const CLI::Option *option, const std::string &value) {
  // The option wins over the environment, and an empty variable counts as unset. Testing count()
  // and not the value is what tells a bare --sim, which gives "builtin" below, from no --sim at
  // all.
  if (option->count() == 0) {
    const char *inherited = std::getenv("PELKUSB_SIM");
    if (inherited == nullptr || *inherited == '\0') return std::nullopt;
    return std::string(inherited);
  }
  return value.empty() ? std::string("builtin") : value;
}

void CheckSimulationFile(const std::string &sim) {
  if (sim == "builtin") return;
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  // "replay:run.rec" gives the path "run.rec", while "my-replay:x" is taken as a plain file name.
  const bool replay = sim.rfind(REPLAY_PREFIX, 0) == 0;
  const std::string path = replay ? sim.substr(std::strlen(REPLAY_PREFIX)) : sim;
  const std::string what = replay ? "recording " : "simulation file ";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    throw ToolError(EXIT_FILE, "cannot read " + what + path + ": " + std::strerror(errno));
  }
  // stat follows symbolic links, so a link to a regular file is accepted, while a directory, a
  // pipe or a terminal is refused.
  if (!S_ISREG(info.st_mode)) throw ToolError(EXIT_FILE, what + path + " is not a regular file");
}

// CLI11 reports a word that names no command as a missing subcommand; say
// which word it was.
std::string ParseErrorText(CLI::App &app, const CLI::ParseError &error) {
  // Follows the parsed subcommands down to the last one reached, since the message depends on
  // where the command stopped. For "pelkusb mem" that is mem, and for a bare "pelkusb" it is the
  // app itself.
  CLI::App *deepest = &app;
  for (CLI::App *sub = &app; sub;) {
    deepest = sub;
    std::vector<CLI::App *> parsed = sub->get_subcommands();
    sub = parsed.empty() ? nullptr : parsed.front();
  }
  // Only a missing subcommand is reworded. A RequiredError can also mean a missing argument such
  // as ADDR; the command reached then needs no subcommand, its minimum is 0, and CLI11's own text
  // is used.
  if (!dynamic_cast<const CLI::RequiredError *>(&error) || deepest->get_require_subcommand_min() == 0) {
    return error.what();
  }
  // Words the parser could not place, at every level. If there is one, it was most likely meant as
  // the command, so it is named in place of the list of choices.
  std::vector<std::string> extra = app.remaining(true);
  if (!extra.empty()) return "unknown command '" + extra.front() + "'";
  std::string names;
  // With a filter, get_subcommands returns the defined subcommands and not just the parsed ones.
  // "pelkusb mem" thus ends as "'mem' needs a command: read, write".
  for (const CLI::App *sub : deepest->get_subcommands([](const CLI::App *) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  if (deepest == &app) return "give a command: " + names;
  return "'" + deepest->get_name() + "' needs a command: " + names;
}

// One command line: the subcommands, and at the top level also the global
// options and `script`, which runs further command lines in this process.
class CommandLine {
 public:
  // The options write straight into the fields of this object, so it has to stay where it was
  // built for as long as app_ is used. The global options have to be added before the commands: a
  // subcommand copies the fallthrough setting when it is created, and this lets "-q" also stand
  // after the command.
  explicit CommandLine(bool topLevel) : app_("pelkusb: talk to the maker's USB devices through the PelkUSB library", "pelkusb") {
    app_.footer(EXIT_CODES_TEXT);
    app_.require_subcommand(1);
    if (topLevel) AddGlobalOptions();
    AddCommands(topLevel);
  }

  CLI::App &App() { return app_; }

  // After parsing: the settings the global options give.
  Settings GlobalSettings() {
    // Needs a top-level CommandLine, since simOption_ is null otherwise and SimSetting reads it.
    // The fields trace and quiet are already in settings_ because the parser writes them there;
    // the file options are added below only once they pass their checks. It can empty the
    // recording file, so it should be called once per run.
    Settings settings = settings_;
    settings.sim = SimSetting(simOption_, simValue_);
    if (settings.sim) CheckSimulationFile(*settings.sim);
    // The library drops a wire log it cannot open without a word: said here,
    // before anything is sent.
    if (!wirelog_.empty()) {
      CheckAppendable(wirelog_, "wire log");
      settings.wirelog = wirelog_;
    }
    // Likewise a recording: without it the user would learn only from the
    // trace that nothing was recorded.
    if (!record_.empty()) {
      CheckAppendable(record_, "recording");
      // A replay reads one session: a second one in the same file would
      // make it refuse the whole file.
      if (!appendRecord_) EmptyRegularFile(record_, "recording");
      settings.record = record_;
    }
    // And a capture.
    if (!pcap_.empty()) {
      CheckAppendable(pcap_, "capture");
      settings.pcap = pcap_;
    }
    return settings;
  }

  // The word after a separate --sim ("--sim lsit", not "--sim=FILE") when no
  // command followed: a mistyped command, not a simulation file's name.
  std::optional<std::string> SimWordInsteadOfCommand(int argc, char **argv) const {
    // simOption_ is null in a script line. The loop below requires "--sim" as a word of its own
    // followed by the same value, so "--sim=lsit" does not match and keeps the ordinary message.
    if (!simOption_ || simOption_->count() == 0 || simValue_.empty()) return std::nullopt;
    if (!app_.get_subcommands().empty()) return std::nullopt;
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--sim") == 0 && simValue_ == argv[i + 1]) return simValue_;
    }
    return std::nullopt;
  }

  // The null tests here and below matter: these subcommands exist only at the top level, and the
  // pointers stay null in the CommandLine of a script line.
  bool IsScript() const { return script_ && script_->parsed(); }
  const std::string &ScriptFile() const { return scriptFile_; }
  bool IsReplayCheck() const { return replayCheck_ && replayCheck_->parsed(); }
  const std::string &RecordingFile() const { return recordingFile_; }

  // Checks the device id before the library is touched.
  void CheckArguments() {
    // The commands excluded here take no ID, so id_ is empty for them and parsing it would fail. A
    // new subcommand without an ID has to be added to this condition.
    if (!list_->parsed() && !IsScript() && !IsReplayCheck() && !monitor_->parsed() && !IsEach()) {
      hDevice_ = ParseDeviceId(id_);
    }
    // Without --timeout, waitSeconds_ stays empty, which stands for waiting without a limit.
    if (wait_->parsed() && !waitTimeout_.empty()) waitSeconds_ = ParseSeconds(waitTimeout_, "--timeout");
    // The parsed list is dropped: this call is only there to throw on a bad device before anything
    // runs.
    if (IsEach() && !each_.devices.empty()) ParseDeviceList(each_.devices);
  }

  bool IsEach() const { return eachCommand_ && eachCommand_->parsed(); }
  const EachOptions &Each() const { return each_; }

  // Needs a successful parse and then CheckArguments, which sets hDevice_ and waitSeconds_. The
  // commands script, each and replay-check are not handled here; RunTool deals with them before it
  // would call this.
  int Run(Tool &tool) {
    if (list_->parsed()) return tool.List();
    if (info_->parsed()) return tool.Info(hDevice_);
    if (memRead_->parsed()) return tool.MemRead(hDevice_, address_, length_, outputFile_);
    if (memWrite_->parsed()) return tool.MemWrite(hDevice_, address_, source_, verify_);
    if (vendorGet_->parsed()) return tool.VendorGet(hDevice_, code_, length_, outputFile_);
    if (vendorSet_->parsed()) return tool.VendorSet(hDevice_, code_, source_);
    if (procLookup_->parsed()) return tool.ProcLookup(hDevice_, name_);
    if (procCall_->parsed()) return tool.ProcCall(hDevice_, target_, source_, outputFile_);
    if (timeout_->parsed()) return tool.Timeout(hDevice_, seconds_);
    if (wait_->parsed()) return RunWait(tool.Lib(), hDevice_, waitSeconds_, waitGone_);
    if (monitor_->parsed()) return RunMonitor(tool.Lib(), monitorJson_);
    throw ToolError(EXIT_USAGE, "no command given");
  }

 private:
  void AddGlobalOptions() {
    // Lets a subcommand pass options it does not know up to the app, so that "pelkusb list
    // --trace" works like "pelkusb --trace list".
    app_.fallthrough();
    // The library is asked only when the version is: nothing else runs.
    app_.set_version_flag("--version", [] {
      return std::string("pelkusb ") + PELKUSB_VERSION + ", library " + LibraryVersion();
    }, "show the tool's and the library's version and exit");
    // expected(0, 1) makes the value optional, so a bare --sim is accepted and leaves simValue_
    // empty.
    simOption_ = app_.add_option("--sim", simValue_,
                                 "use simulated devices: the built-in set, or those described in FILE")
                     ->expected(0, 1)
                     ->type_name("[FILE]");
    app_.add_flag("--trace", settings_.trace, "show the library trace on stderr");
    app_.add_option("--wirelog", wirelog_, "append a line per command sent to a device to FILE")->type_name("FILE");
    CLI::Option *record = app_.add_option("--record", record_,
                                          "record every command and what the device answered to FILE, a new "
                                          "recording unless --append is given")
                              ->type_name("FILE");
    // needs(record) makes --append without --record a parse error, as there would be nothing to
    // append to.
    app_.add_flag("--append", appendRecord_, "add this session to the recording of --record after those in it")
        ->needs(record);
    app_.add_option("--pcap", pcap_, "capture every exchange with the devices to FILE, for Wireshark")
        ->type_name("FILE");
    app_.add_flag("-q,--quiet", settings_.quiet, "no progress bar and no summary lines");
  }

  void AddId(CLI::App *command) { command->add_option("ID", id_, "device: E:, scan:N or a number")->required(); }
  void AddOutput(CLI::App *command) {
    command->add_option("-o,--output", outputFile_, "write the raw bytes to FILE instead of a hex dump")
        ->type_name("FILE");
  }

  void AddCommands(bool topLevel) {
    list_ = app_.add_subcommand("list", "list every device found");

    info_ = app_.add_subcommand("info", "connect, identify and show the timeout");
    AddId(info_);

    auto *mem = app_.add_subcommand("mem", "device memory");
    mem->require_subcommand(1);
    memRead_ = mem->add_subcommand("read", "read LEN bytes at ADDR: a hex dump, or raw bytes with -o");
    AddId(memRead_);
    memRead_->add_option("ADDR", address_, "device address")->required();
    memRead_->add_option("LEN", length_, "byte count, K and M allowed")->required();
    AddOutput(memRead_);
    memWrite_ = mem->add_subcommand("write", "write bytes at ADDR");
    AddId(memWrite_);
    memWrite_->add_option("ADDR", address_, "device address")->required();
    // source_ is shared by mem write, vendor set and proc call; each AddTo adds another pair of
    // options to it.
    source_.AddTo(memWrite_);
    memWrite_->add_flag("--verify", verify_, "read back and compare, naming the first differing address");

    auto *vendor = app_.add_subcommand("vendor", "vendor data blocks");
    vendor->require_subcommand(1);
    vendorGet_ = vendor->add_subcommand("get", "get LEN bytes under command code CODE");
    AddId(vendorGet_);
    vendorGet_->add_option("CODE", code_, "command code, 0 to 0xFF")->required();
    vendorGet_->add_option("LEN", length_, "byte count, 1 to 65536")->required();
    AddOutput(vendorGet_);
    vendorSet_ = vendor->add_subcommand("set", "set a block under command code CODE");
    AddId(vendorSet_);
    vendorSet_->add_option("CODE", code_, "command code, 0 to 0xFF")->required();
    source_.AddTo(vendorSet_);

    auto *proc = app_.add_subcommand("proc", "firmware procedures");
    proc->require_subcommand(1);
    procLookup_ = proc->add_subcommand("lookup", "the device address of procedure NAME");
    AddId(procLookup_);
    procLookup_->add_option("NAME", name_, "procedure name")->required();
    procCall_ = proc->add_subcommand("call", "call a procedure with an argument block; shows the result block");
    AddId(procCall_);
    procCall_->add_option("TARGET", target_, "procedure address, or its name")->required();
    source_.AddTo(procCall_);
    AddOutput(procCall_);

    timeout_ = app_.add_subcommand("timeout", "show, or set, the slot's pass-through timeout in this process");
    AddId(timeout_);
    // Not required: leaving it out is what turns the command from setting the timeout into showing
    // it.
    timeout_->add_option("SECONDS", seconds_, "new timeout in seconds");

    wait_ = app_.add_subcommand("wait", "wait until the device is there and identifies (or, with --gone, until "
                                        "it is no longer found)");
    AddId(wait_);
    wait_->add_option("--timeout", waitTimeout_, "give up after SECONDS (exit code 7); without it, wait for ever")
        ->type_name("SECONDS");
    wait_->add_flag("--gone", waitGone_, "wait until the device is no longer found");

    monitor_ = app_.add_subcommand("monitor", "one line per device that arrives or leaves, until Ctrl-C; "
                                              "starts with the devices already there");
    monitor_->add_flag("--json", monitorJson_, "one JSON object per line");

    // Left out for script lines, so a script cannot start another script, an each or a
    // replay-check; such a line fails to parse.
    if (topLevel) {
      eachCommand_ = app_.add_subcommand(
          "each", "run the commands in FILE (- for stdin) once per device, @ standing for the device, each "
                  "device in a process of its own; ends with a table of results");
      eachCommand_->add_option("--devices", each_.devices, "the devices, e.g. \"E:,scan:0\" (default: every "
                                                           "device found)")
          ->type_name("LIST");
      eachCommand_->add_option("-j,--jobs", each_.jobs, "run at most N devices at a time (default: all)")
          ->type_name("N");
      eachCommand_->add_option("FILE", each_.scriptFile, "command file, or - for stdin")->required();
      script_ = app_.add_subcommand(
          "script", "run the commands in FILE (- for stdin), one per line, in this one process, so that "
                    "simulated devices keep what earlier lines wrote; stops at the first failure");
      script_->add_option("FILE", scriptFile_, "command file, or - for stdin")->required();
      replayCheck_ = app_.add_subcommand(
          "replay-check", "run SCRIPT against the devices of RECORDING and report the first command that "
                          "differs from the recorded session");
      replayCheck_->add_option("RECORDING", recordingFile_, "a recording made with --record")->required();
      replayCheck_->add_option("SCRIPT", scriptFile_, "command file, or - for stdin")->required();
    }
  }

  CLI::App app_;
  // The parser sets only trace and quiet here. GlobalSettings works on a copy and adds the rest.
  Settings settings_;
  std::string simValue_;
  CLI::Option *simOption_ = nullptr;
  std::string wirelog_;
  std::string record_;
  bool appendRecord_ = false;
  std::string pcap_;
  std::string recordingFile_;
  // Shared by subcommands that take an argument of the same kind. This works because every level
  // requires exactly one subcommand, so a single command fills them in each parse.
  std::string id_, address_, length_, code_, name_, target_, seconds_, outputFile_, scriptFile_;
  bool verify_ = false;
  std::string waitTimeout_;
  std::optional<double> waitSeconds_;
  bool waitGone_ = false;
  bool monitorJson_ = false;
  EachOptions each_;
  DataSource source_;
  // Valid only after CheckArguments, and only for commands that take an ID.
  std::int32_t hDevice_ = 0;
  CLI::App *list_ = nullptr, *info_ = nullptr, *memRead_ = nullptr, *memWrite_ = nullptr, *vendorGet_ = nullptr,
           *vendorSet_ = nullptr, *procLookup_ = nullptr, *procCall_ = nullptr, *timeout_ = nullptr,
           *script_ = nullptr, *replayCheck_ = nullptr, *wait_ = nullptr, *monitor_ = nullptr,
           *eachCommand_ = nullptr;
};

// Runs the lines of a script, each echoed after "pelkusb> " unless quiet.
int RunScript(Tool &tool, const std::string &file, bool quiet) {
  // A file is closed by Closer on every way out, including exceptions; stdin is left open because
  // it was not opened here.
  std::FILE *in = file == "-" ? stdin : std::fopen(file.c_str(), "r");
  if (!in) throw ToolError(EXIT_FILE, "cannot read script " + file + ": " + std::strerror(errno));
  struct Closer {
    std::FILE *file;
    ~Closer() {
      if (file != stdin) std::fclose(file);
    }
  } closer{in};
  std::string line;
  int lineNumber = 0;
  // The loop ends after the line that met EOF, so a last line without a line end still runs. A
  // file that ends in one gives a further empty line, which is skipped below.
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
    // Counted before blank lines and comments are skipped, so the number in an error matches the
    // line in an editor.
    ++lineNumber;
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    // Drops the CR of a file with CRLF line ends, which would otherwise stick to the last
    // argument. The index first stays valid, because the line holds at least one character that is
    // not white space.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!quiet) {
      std::printf("pelkusb> %s\n", line.c_str() + first);
      // Flushed so that the echoed command comes before whatever running it puts on stderr.
      std::fflush(stdout);
    }
    // A fresh parser for each line, so no option or argument of one line leaks into the next. What
    // is meant to last, the library and its devices, lives in tool.
    CommandLine command(false);
    try {
      // The false tells CLI11 that the line starts with the command and not with a program name.
      command.App().parse(line, false);
    } catch (const CLI::ParseError &e) {
      throw ToolError(EXIT_USAGE, file + " line " + std::to_string(lineNumber) + ": " +
                                      ParseErrorText(command.App(), e));
    }
    command.CheckArguments();
    int code = command.Run(tool);
    // Stops the script at the first line that does not succeed and passes its code on. Thrown
    // errors end it as well, by leaving the function.
    if (code != EXIT_OK) return code;
  }
  return EXIT_OK;
}

// Calls line(text) for each line of text, without its line end.
template <typename Line>
void ForEachLine(const std::string &text, Line line) {
  // Empty text gives no call at all, and a final line end adds no empty line: "a\n\nb\n" gives
  // "a", "" and "b".
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line(text.substr(start, end - start));
    start = end + 1;
  }
}

// How many commands a recording holds that sent a command block.
std::size_t RecordedCommands(const std::string &path) {
  std::size_t count = 0;
  std::string text = ReadFileFrom(path, 0);
  // A last line cut short is no record: the replay leaves it out too.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  ForEachLine(text, [&count](const std::string &line) {
    // A plain text search, so it depends on the recording being written with exactly this
    // spelling, with no spaces round the colons.
    if (line.find("\"call\":\"command\"") != std::string::npos && line.find("\"cdb\":") != std::string::npos) ++count;
  });
  return count;
}

// How many commands a wire log shows sent; a REQUEST SENSE line belongs to
// the command before it.
std::size_t SentCommands(const std::string &wireLog) {
  std::size_t count = 0;
  ForEachLine(wireLog, [&count](const std::string &line) {
    // Finds the second space of the line; the command block begins right after it, in hex. A block
    // starting "03" is REQUEST SENSE and is not counted, nor is a line with fewer than two spaces.
    // In a line with no space the inner find gives npos, and adding 1 wraps to 0, so the search
    // simply fails again.
    const std::size_t block = line.find(' ', line.find(' ') + 1);
    if (block != std::string::npos && line.compare(block + 1, 2, "03") != 0) ++count;
  });
  return count;
}

// Runs the script against the recording's devices, its own wire log beside,
// and reports the first difference, or a script that stopped short.
int RunReplayCheck(Settings settings, const std::string &recording, const std::string &script) {
  // Replaces whatever --sim or PELKUSB_SIM asked for. settings is taken by value, so the caller's
  // copy keeps its own.
  settings.sim = REPLAY_PREFIX + recording;
  CheckSimulationFile(*settings.sim);
  const std::size_t recorded = RecordedCommands(recording);
  // Declared before the Library, and so destroyed after it: the temporary file outlasts the
  // library that writes its wire log there.
  PrivateTempFile wireLog("pelkusb-replay-wire");
  settings.wirelog = wireLog.Path();
  Library library(settings);
  Tool tool(library);
  int code = EXIT_OK;
  try {
    code = RunScript(tool, script, true);
  } catch (const ToolError &error) {
    // A failed call does not end the check, because a departure from the recording can itself make
    // a call fail. The trace is looked at first, and the code is returned only if no difference
    // turns up.
    code = error.Code();
    // A usage or file fault of the script itself is no replay result.
    if (code == EXIT_USAGE || code == EXIT_FILE) throw;
  }
  const std::string trace = library.WholeTrace();
  // The first such line names the earliest difference; later ones may only follow from it. The 9
  // used below is the length of this marker and has to change with it.
  const std::size_t at = trace.find("[Replay] ");
  if (at != std::string::npos) {
    const std::size_t end = trace.find('\n', at);
    std::fprintf(stderr, "pelkusb: replay differs: %s\n", trace.substr(at + 9, end - at - 9).c_str());
    return EXIT_REPLAY;
  }
  const std::size_t sent = SentCommands(ReadFileFrom(wireLog.Path(), 0));
  // A script that stops early never contradicts the recording, so nothing in the trace would show
  // it. Only the count does: 3 sent of 5 recorded is a difference.
  if (sent < recorded) {
    std::fprintf(stderr, "pelkusb: replay differs: the script sent %zu of the %zu recorded commands\n", sent,
                 recorded);
    return EXIT_REPLAY;
  }
  if (code != EXIT_OK) return code;
  std::printf("replay matches: %zu commands\n", sent);
  return EXIT_OK;
}

}  // namespace

// Splits a range at multiples of MEMORY_PIECE_SIZE and calls piece with address, offset and size,
// in rising order. Were the size 0x1000, address 0x1F00 with length 0x300 would give 0x100 bytes
// at 0x1F00 and then 0x200 at 0x2000. A length of 0 makes no call. The range must end within 32
// bits, or the narrowed address wraps.
void ForEachPiece(std::uint32_t address, std::uint64_t length,
                  const std::function<void(std::uint32_t, std::uint64_t, std::uint32_t)> &piece) {
  std::uint64_t offset = 0;
  while (offset < length) {
    // The offset is 64 bits wide, so the sum is too and cannot wrap.
    std::uint64_t at = address + offset;
    std::uint64_t pieceEnd = (at / MEMORY_PIECE_SIZE + 1) * MEMORY_PIECE_SIZE;
    std::uint64_t size = std::min(pieceEnd - at, length - offset);
    piece(static_cast<std::uint32_t>(at), offset, static_cast<std::uint32_t>(size));
    offset += size;
  }
}

// CLI11 reports --help and --version as exceptions derived from ParseError, so their handlers have
// to stand before the one for ParseError. They print through exit() and return its code; real
// parse errors get one line on stderr and EXIT_USAGE.
int RunTool(int argc, char **argv) {
  CommandLine command(true);
  try {
    command.App().parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return command.App().exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return command.App().exit(e);
  } catch (const CLI::CallForVersion &e) {
    return command.App().exit(e);
  } catch (const CLI::ParseError &e) {
    std::string text = ParseErrorText(command.App(), e);
    if (std::optional<std::string> word = command.SimWordInsteadOfCommand(argc, argv)) {
      text = "unknown command '" + *word + "' (for a simulation file, write --sim=" + *word + " and a command)";
    }
    std::fprintf(stderr, "pelkusb: %s (see pelkusb --help)\n", text.c_str());
    return EXIT_USAGE;
  }

  return RunReported([&command] {
    // Comes before GlobalSettings on purpose: that call may empty the recording file, and a
    // mistyped device ID should not cost the user an earlier recording.
    command.CheckArguments();
    Settings settings = command.GlobalSettings();
    InstallCleanupOnSignals();
    // Handled before the Library below is built, because the check builds one of its own with
    // changed settings.
    if (command.IsReplayCheck()) return RunReplayCheck(settings, command.RecordingFile(), command.ScriptFile());
    Library library(settings);
    Tool tool(library);
    // A cut recording turns only a success into EXIT_FILE; a command that already failed keeps its
    // own code, which says more.
    const int code = command.IsScript() ? RunScript(tool, command.ScriptFile(), settings.quiet)
                     : command.IsEach() ? RunEach(library, command.Each())
                                        : command.Run(tool);
    // The library has said on standard error that the recording ended
    // early; a session whose recording is incomplete did not succeed.
    return code == EXIT_OK && library.RecordingCut() ? static_cast<int>(EXIT_FILE) : code;
  });
}

// The handler for bad_alloc has to stand before the one for std::exception, its base class, or
// running out of memory would be reported as a device failure.
int RunReported(const std::function<int()> &body) {
  try {
    return body();
  } catch (const ToolError &error) {
    PrintError(error);
    return error.Code();
  } catch (const std::bad_alloc &) {
    // Not the device's fault: said as what it is.
    PrintError(ToolError(EXIT_MEMORY, "out of memory"));
    return EXIT_MEMORY;
  } catch (const std::exception &error) {
    // Any other standard exception has no exit code of its own and is reported under the code for
    // a failed library call.
    PrintError(ToolError(EXIT_DEVICE, error.what()));
    return EXIT_DEVICE;
  }
}

}  // namespace pelkusb
