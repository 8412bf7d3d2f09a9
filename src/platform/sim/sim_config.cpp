/*
 * Turns a JSON description of drives and scanners into a SimWorldConfig, or into one line of error
 * text. LoadSimulationFile reads the file under a size limit, and ParseSimulation parses it while
 * DuplicateKeys watches the parser's events. ReadWorld then walks the finished document and has
 * ReadDevice read the part that drives and scanners have in common. Faults in the contents travel
 * as FileFault exceptions up to ParseSimulation, which turns them into false and an error.
 * ReadRegularFile also serves the replay code, which reads its recordings through it.
 */
#include "platform/sim/sim_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_fields.h"

namespace pelk::sim {
namespace {

using file::Element;
using file::Fail;
using file::Fields;
using file::FileFault;
using file::FourCharacters;
using file::json;
using file::Member;
using file::Quoted;
using file::ReadFault;

// Any name other than the first two gives the checksum, so this relies on the caller's Choice list
// to admit just the three names. A new function has to be added in both places.
emu::Procedure ProcedureNamed(const std::string &function) {
  if (function == "echo") return emu::EchoProcedure();
  if (function == "invert") return emu::InvertProcedure();
  return emu::ChecksumProcedure();
}

// The fields of a drive or a scanner: its own, and those every device may have.
std::vector<const char *> DeviceFields(std::initializer_list<const char *> own) {
  // The list holds pointers and not copies; the names here and at both callers are string
  // literals, which live as long as the program.
  std::vector<const char *> names(own);
  for (const char *name : {"signature", "memory_size", "memory_fill", "busy_polls", "lock_held", "procedures",
                           "stuck_bytes", "faults", "appears_ms", "leaves_ms"})
    names.push_back(name);
  return names;
}

// worldMemory is a running total carried from device to device. The memory size must be read
// before the stuck bytes, whose addresses are checked against it. stillImage only affects how
// faults are read; it is true for scanners.
SimDeviceConfig ReadDevice(const Fields &fields, std::uint64_t &worldMemory, bool stillImage) {
  SimDeviceConfig device;
  emu::FirmwareConfig &firmware = device.firmware;
  firmware.keepLog = false;  // a simulated device may live as long as a process
  if (fields.Has("signature")) firmware.signature = FourCharacters(fields, "signature");
  firmware.memorySize = static_cast<std::uint32_t>(
      fields.Number("memory_size", MAX_SIM_MEMORY_SIZE, DEFAULT_MEMORY_SIZE));
  // The total is 64 bits wide, so adding 32-bit sizes does not wrap before the check. The fault
  // names the device that crosses the limit: under a limit of 100, devices of 60 and 50 would fail
  // at the second.
  worldMemory += firmware.memorySize;
  if (worldMemory > MAX_SIM_WORLD_MEMORY)
    Fail(fields.Field("memory_size"), "the devices together would have more than " +
                                          std::to_string(MAX_SIM_WORLD_MEMORY) + " bytes of memory");
  firmware.memoryFill = static_cast<std::uint8_t>(fields.Number("memory_fill", 0xFF, 0));
  firmware.busyPolls = static_cast<std::uint32_t>(fields.Number("busy_polls", 0xFFFFFFFF, 0));
  firmware.lockHeld = fields.Flag("lock_held", false);

  // Names and addresses must be unique within one device; two devices may use the same ones.
  std::set<std::string> names;
  std::set<std::uint32_t> addresses;
  fields.ForEach("procedures", [&](const json &value, const std::string &path) {
    const Fields procedure(value, path, {"name", "address", "function", "busy_polls"});
    emu::ProcedureEntry entry;
    entry.name = procedure.Text("name");
    if (entry.name.empty() || entry.name.find('\0') != std::string::npos)
      Fail(procedure.Field("name"), "must be a non-empty string without zero bytes");
    if (!names.insert(entry.name).second)
      Fail(procedure.Field("name"), "procedure " + Quoted(entry.name) + " is described twice");
    // Unlike the address of a stuck byte, this one is not held to the device's memory size.
    entry.address = static_cast<std::uint32_t>(procedure.Number("address", 0xFFFFFFFF));
    if (!addresses.insert(entry.address).second)
      Fail(procedure.Field("address"), "another procedure has this address");
    entry.function = ProcedureNamed(procedure.Choice("function", {"echo", "invert", "checksum"}, nullptr));
    entry.busyPolls = static_cast<std::uint32_t>(procedure.Number("busy_polls", 0xFFFFFFFF, 0));
    firmware.procedures.push_back(std::move(entry));
  });

  std::set<std::uint32_t> stuck;
  fields.ForEach("stuck_bytes", [&](const json &value, const std::string &path) {
    const Fields cell(value, path, {"address", "value"});
    StuckByte byte;
    byte.address = static_cast<std::uint32_t>(cell.Number("address", 0xFFFFFFFF));
    // With a memory of 4096 bytes, 4095 is the last address accepted.
    if (byte.address >= firmware.memorySize)
      Fail(cell.Field("address"), "must lie inside the device memory (below " +
                                      std::to_string(firmware.memorySize) + ")");
    if (!stuck.insert(byte.address).second) Fail(cell.Field("address"), "this cell is described twice");
    byte.value = static_cast<std::uint8_t>(cell.Number("value", 0xFF));
    device.stuckBytes.push_back(byte);
  });

  fields.ForEach("faults", [&](const json &value, const std::string &path) {
    firmware.faults.push_back(ReadFault(value, path, stillImage));
  });

  // Both times stay unset when the fields are absent, which is different from a time of 0.
  if (fields.Has("appears_ms")) device.appearsMs = fields.Number("appears_ms", MAX_PLUG_TIME_MS);
  if (fields.Has("leaves_ms")) device.leavesMs = fields.Number("leaves_ms", MAX_PLUG_TIME_MS);
  // Either order is accepted: a device may leave at 200 and appear at 500. Only equal times are
  // refused, as they would give no order.
  if (device.appearsMs && device.leavesMs && *device.appearsMs == *device.leavesMs)
    Fail(fields.Field("leaves_ms"), "cannot be the moment the device appears");
  return device;
}

// Drives are read before scanners, and both add to the same memory total, so an excess may be
// reported at a scanner although the drives took most of it.
SimWorldConfig ReadWorld(const json &document) {
  const Fields top(document, "", {"clock", "drives", "scanners"});
  SimWorldConfig world;
  std::uint64_t worldMemory = 0;  // every device's memory, so far
  world.clock = top.Choice("clock", {"real", "virtual"}, "real") == "virtual" ? ClockMode::Virtual
                                                                             : ClockMode::Real;
  std::set<char> letters;
  top.ForEach("drives", [&](const json &value, const std::string &path) {
    const Fields fields(value, path, DeviceFields({"letter", "type"}));
    SimDriveConfig drive;
    const std::string letter = fields.Text("letter");
    // The size is tested first, so letter[0] is only read from a string of one character.
    // Lower-case letters are refused, not converted.
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z')
      Fail(fields.Field("letter"), "must be one letter from A to Z, not " + Quoted(letter));
    drive.letter = letter[0];
    if (!letters.insert(drive.letter).second)
      Fail(fields.Field("letter"), "drive " + letter + " is described twice");
    drive.kind = fields.Choice("type", {"removable", "fixed"}, "removable") == "fixed" ? emu::DriveKind::Fixed
                                                                                       : emu::DriveKind::Removable;
    drive.device = ReadDevice(fields, worldMemory, false);
    world.drives.push_back(std::move(drive));
  });

  std::set<int> indices;
  top.ForEach("scanners", [&](const json &value, const std::string &path) {
    const Fields fields(value, path, DeviceFields({"index", "vendor_id", "product_id"}));
    SimScannerConfig scanner;
    // Indices run from 0 to SCANNER_INDEX_COUNT - 1.
    scanner.index = static_cast<int>(fields.Number("index", SCANNER_INDEX_COUNT - 1));
    if (!indices.insert(scanner.index).second)
      Fail(fields.Field("index"), "scanner " + std::to_string(scanner.index) + " is described twice");
    scanner.vendorId = static_cast<std::uint16_t>(fields.Number("vendor_id", 0xFFFF));
    scanner.productId = static_cast<std::uint16_t>(fields.Number("product_id", 0xFFFF));
    scanner.device = ReadDevice(fields, worldMemory, true);
    world.scanners.push_back(std::move(scanner));
  });
  return world;
}

// Refuses a key that an object of the file gives twice, which the parser
// would otherwise settle silently by keeping the last. Follows the path of
// the value being read, as the fields' own faults name it.
class DuplicateKeys {
 public:
  // Called by the parser for each event; frames_ mirrors the containers open at that moment. If
  // the first entry of "drives" gives "letter" twice, the stack holds the document, the array and
  // that entry, so the fault names the key inside element 0. Returning true keeps each value in
  // the document.
  bool operator()(int, json::parse_event_t event, json &parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // PathOfNext runs before the push, so it sees the parent's frame and yields the new
        // container's own path.
        frames_.push_back({event == json::parse_event_t::array_start, 0, PathOfNext(), {}, {}});
        break;
      case json::parse_event_t::key: {
        Frame &object = frames_.back();
        object.lastKey = parsed.get<std::string>();
        if (!object.keys.insert(object.lastKey).second)
          Fail(Member(object.path, object.lastKey), "given twice");
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // The pop must come before Counted: the container that just ended is an element of its
        // parent, and it is the parent's index that moves.
        frames_.pop_back();
        Counted();
        break;
      case json::parse_event_t::value:
        Counted();
        break;
    }
    return true;
  }

 private:
  // One open container. Arrays use next, objects use keys and lastKey.
  struct Frame {
    bool array;
    std::size_t next;  // arrays: index of the next element
    std::string path;
    std::set<std::string> keys;
    std::string lastKey;
  };

  std::string PathOfNext() const {
    if (frames_.empty()) return "";
    const Frame &parent = frames_.back();
    return parent.array ? Element(parent.path, parent.next) : Member(parent.path, parent.lastKey);
  }
  // Object members are named by their key, so only arrays need counting.
  void Counted() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().next;
  }

  std::vector<Frame> frames_;
};

}  // namespace

// Repeated keys are found during the parse, wrong contents only after it, so a syntax error late
// in the text is reported before a bad field near its start.
bool ParseSimulation(const std::string &text, SimWorldConfig &world, std::string &error) {
  // The parser would stop at a zero byte and take what follows for absent.
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    error = "not valid JSON: a zero byte at offset " + std::to_string(zero);
    return false;
  }
  json document;
  try {
    document = json::parse(text, DuplicateKeys());
  } catch (const FileFault &fault) {
    error = fault.text;
    return false;
  } catch (const json::exception &fault) {
    // A syntax fault, or a number too large for any JSON number type.
    // what() starts with the library's own tag in brackets; the rest names
    // the place.
    std::string detail = fault.what();
    const std::size_t tagEnd = detail.find("] ");
    if (tagEnd != std::string::npos) detail.erase(0, tagEnd + 2);
    error = "not valid JSON: " + detail;
    return false;
  }
  try {
    // Assigned only when the whole document has been read, so a failure leaves the caller's world
    // as it was.
    world = ReadWorld(document);
  } catch (const FileFault &fault) {
    error = fault.text;
    return false;
  }
  return true;
}

// On a failure during or after reading, text may still hold the part read so far, so callers must
// go by the return value.
bool ReadRegularFile(const char *path, std::uintmax_t maxSize, std::string &text, std::string &error) {
  text.clear();
  // Checked before the open: opening a FIFO for reading waits for a writer.
  std::error_code statusError;
  const std::filesystem::file_status status = std::filesystem::status(path, statusError);
  // A missing path passes this test on purpose: fopen then fails and errno supplies the reason.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    error = "cannot be read (not a regular file)";
    return false;
  }
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr) {
    error = std::string("cannot be read (") + std::strerror(errno) + ")";
    return false;
  }
  // Read up to one byte past the limit, so a file that grows (or was
  // swapped) after the check is still refused without being read whole.
  char chunk[4096];
  // Whole chunks are appended, so text can pass the limit by up to 4096 bytes. With a limit of
  // 5000, a large file is read to 4096 and then 8192, where the loop ends and the file is refused.
  // A file of exactly the limit gets one more read, which returns 0.
  std::size_t n;
  while (text.size() <= maxSize && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  if (text.size() > maxSize) {
    std::fclose(file);
    error = "too large (more than " + std::to_string(maxSize) + " bytes)";
    return false;
  }
  // A directory opens on some systems and fails only when read.
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno.
  const int readError = errno;
  std::fclose(file);
  if (failed) {
    error = std::string("cannot be read (") + std::strerror(readError) + ")";
    return false;
  }
  return true;
}

// The error does not name the path, whether it comes from reading or from parsing.
bool LoadSimulationFile(const char *path, SimWorldConfig &world, std::string &error) {
  std::string text;
  if (!ReadRegularFile(path, MAX_SIM_FILE_SIZE, text, error)) return false;
  return ParseSimulation(text, world, error);
}

}  // namespace pelk::sim
