#include "platform/sim/sim_config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/text_codec.h"

namespace pelk::sim {
namespace {

using json = nlohmann::json;

// The first fault found in a file; ends the reading at once.
struct FileFault {
  std::string text;
};

[[noreturn]] void Fail(const std::string &field, const std::string &reason) {
  throw FileFault{field + ": " + reason};
}

// A name or value from the file as a fault message shows it: control
// characters (which a JSON string may hold escaped) written as escapes, so
// that the message stays one line.
std::string Printable(const std::string &text) {
  std::string shown;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') shown += "\\n";
    else if (c == '\r') shown += "\\r";
    else if (c == '\t') shown += "\\t";
    else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string Quoted(const std::string &text) { return "\"" + Printable(text) + "\""; }

std::string Member(const std::string &object, const char *name) {
  return object.empty() ? Printable(name) : object + "." + Printable(name);
}

std::string Element(const std::string &array, std::size_t index) {
  return array + "[" + std::to_string(index) + "]";
}

std::string RangeText(std::uint64_t max) {
  std::ostringstream text;
  text << "must be from 0 to " << max << " (0x" << std::uppercase << std::hex << max << ")";
  return text.str();
}

// A "0x" hex string: its value, or why it is none.
struct HexValue {
  enum class Kind { Malformed, TooLarge, Value } kind = Kind::Malformed;
  std::uint64_t value = 0;
};

HexValue ParseHex(const std::string &text) {
  HexValue hex;
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return hex;
  bool tooLarge = false;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const int value = pelk::text::HexDigitValue(text[i]);
    if (value < 0) return hex;
    const auto digit = static_cast<std::uint64_t>(value);
    if (hex.value > (UINT64_MAX >> 4)) tooLarge = true;
    hex.value = hex.value << 4 | digit;
  }
  hex.kind = tooLarge ? HexValue::Kind::TooLarge : HexValue::Kind::Value;
  return hex;
}

// One JSON object of the file, its fields read by name.
class Fields {
 public:
  Fields(const json &value, std::string path, const std::vector<const char *> &known)
      : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) Fail(path_.empty() ? "top level" : path_, "must be a JSON object");
    // A misspelt field would otherwise be ignored without a word.
    for (const auto &item : value_.items()) {
      bool isKnown = false;
      for (const char *name : known) isKnown = isKnown || item.key() == name;
      if (!isKnown) Fail(Member(path_, item.key().c_str()), "unknown field");
    }
  }

  bool Has(const char *name) const { return value_.contains(name); }
  std::string Field(const char *name) const { return Member(path_, name); }

  const json &Get(const char *name) const {
    if (!Has(name)) Fail(Field(name), "missing");
    return value_.at(name);
  }

  std::uint64_t Number(const char *name, std::uint64_t max) const {
    const json &value = Get(name);
    const char *const malformed = "must be an integer or a \"0x\" hex string";
    std::uint64_t number = 0;
    bool inRange = true;
    if (value.is_number_unsigned()) {
      number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
      inRange = false;  // negative: every unsigned kind was taken above
    } else if (value.is_string()) {
      const HexValue hex = ParseHex(value.get<std::string>());
      if (hex.kind == HexValue::Kind::Malformed)
        Fail(Field(name), std::string(malformed) + ", not " + Quoted(value.get<std::string>()));
      inRange = hex.kind == HexValue::Kind::Value;
      number = hex.value;
    } else {
      Fail(Field(name), malformed);
    }
    if (!inRange || number > max) Fail(Field(name), RangeText(max));
    return number;
  }

  std::uint64_t Number(const char *name, std::uint64_t max, std::uint64_t fallback) const {
    return Has(name) ? Number(name, max) : fallback;
  }

  bool Flag(const char *name, bool fallback) const {
    if (!Has(name)) return fallback;
    const json &value = value_.at(name);
    if (!value.is_boolean()) Fail(Field(name), "must be true or false");
    return value.get<bool>();
  }

  std::string Text(const char *name) const {
    const json &value = Get(name);
    if (!value.is_string()) Fail(Field(name), "must be a string");
    return value.get<std::string>();
  }

  // One of the given words; the reason lists them. A field without a
  // fallback (nullptr) is required.
  std::string Choice(const char *name, std::initializer_list<const char *> words, const char *fallback) const {
    std::string listed;
    std::size_t i = 0;
    for (const char *word : words) {
      listed += i == 0 ? "" : (i + 1 == words.size() ? " or " : ", ");
      listed += Quoted(word);
      ++i;
    }
    if (!Has(name) && fallback != nullptr) return fallback;
    const json &value = Get(name);
    if (!value.is_string()) Fail(Field(name), "must be " + listed);
    const std::string text = value.get<std::string>();
    for (const char *word : words)
      if (text == word) return text;
    Fail(Field(name), "must be " + listed + ", not " + Quoted(text));
  }

  // The elements of an array field, each with its path; none when absent.
  template <typename Each>
  void ForEach(const char *name, Each each) const {
    if (!Has(name)) return;
    const json &value = value_.at(name);
    if (!value.is_array()) Fail(Field(name), "must be an array");
    for (std::size_t i = 0; i < value.size(); ++i) each(value[i], Element(Field(name), i));
  }

 private:
  const json &value_;
  std::string path_;
};

emu::Procedure ProcedureNamed(const std::string &function) {
  if (function == "echo") return emu::EchoProcedure();
  if (function == "invert") return emu::InvertProcedure();
  return emu::ChecksumProcedure();
}

// The fields of a drive or a scanner: its own, and those every device may have.
std::vector<const char *> DeviceFields(std::initializer_list<const char *> own) {
  std::vector<const char *> names(own);
  for (const char *name : {"signature", "memory_size", "memory_fill", "busy_polls", "lock_held", "procedures",
                           "stuck_bytes", "faults", "appears_ms", "leaves_ms"})
    names.push_back(name);
  return names;
}

// A field of exactly 4 characters.
std::array<std::uint8_t, 4> FourCharacters(const Fields &fields, const char *name) {
  const json &value = fields.Get(name);
  if (!value.is_string() || value.get<std::string>().size() != 4)
    Fail(fields.Field(name), "must be a string of exactly 4 characters");
  const std::string text = value.get<std::string>();
  std::array<std::uint8_t, 4> bytes{};
  std::copy(text.begin(), text.end(), bytes.begin());
  return bytes;
}

// The faults a file can name: the word, the kind, whether only a
// still-image device has it, and the fields that set its details.
struct FaultWord {
  const char *word;
  emu::FaultKind kind;
  bool stillImageOnly;
  std::vector<const char *> details;
};

const std::vector<FaultWord> &FaultWords() {
  using K = emu::FaultKind;
  static const std::vector<FaultWord> words = {
      {"no_answer", K::NoAnswer, false, {}},
      {"check_condition", K::CheckCondition, false, {"sense_key", "asc"}},
      {"scsi_status", K::Status, false, {"status"}},
      {"short_data", K::ShortData, false, {"bytes"}},
      {"malformed_reply", K::ReplyLength, false, {"reply_length"}},
      {"reply_result", K::ReplyWord2, false, {"result"}},
      {"wrong_signature", K::Signature, false, {"signature"}},
      {"lock_up", K::LockUp, false, {}},
      {"replug", K::Replug, false, {}},
      {"cbw_refused", K::CbwRefused, true, {}},
      {"data_fails", K::DataPhaseFails, true, {}},
      {"csw_read_fails", K::CswReadFails, true, {}},
      {"csw_wrong_tag", K::CswWrongTag, true, {}},
      {"csw_bad_signature", K::CswBadSignature, true, {}},
      {"csw_phase_error", K::CswPhaseError, true, {}},
      {"csw_short", K::CswShort, true, {"bytes"}},
      {"csw_for_data", K::CswInPlaceOfData, true, {}},
      {"extra_data", K::ExtraData, true, {"bytes"}},
      {"stall_in", K::StallIn, true, {}},
      {"stall_out", K::StallOut, true, {}},
      {"delay_in", K::DelayIn, true, {"ms"}},
      {"delay_out", K::DelayOut, true, {"ms"}},
      {"descriptor_fails", K::DescriptorFails, true, {}},
  };
  return words;
}

// Largest count of a "command", "from" or "times" field: more commands than
// a process sends.
constexpr std::uint64_t MAX_FAULT_COUNT = 0x7FFFFFFF;
// Longest delay of a pipe: a minute, far beyond any wait the library orders.
constexpr std::uint64_t MAX_FAULT_DELAY_MS = 60000;

emu::Fault ReadFault(const json &value, const std::string &path, bool stillImage) {
  static const std::vector<const char *> known = [] {
    std::vector<const char *> names = {"fault", "command", "from", "times", "opcode", "group", "operation"};
    for (const FaultWord &word : FaultWords())
      for (const char *detail : word.details)
        if (std::find_if(names.begin(), names.end(), [detail](const char *n) { return std::strcmp(n, detail) == 0; }) ==
            names.end())
          names.push_back(detail);
    return names;
  }();
  const Fields fields(value, path, known);
  const std::string text = fields.Text("fault");
  const auto found = std::find_if(FaultWords().begin(), FaultWords().end(),
                                  [&text](const FaultWord &word) { return text == word.word; });
  if (found == FaultWords().end())
    Fail(fields.Field("fault"), "unknown fault " + Quoted(text) + " (docs/simulation.md lists them)");
  if (found->stillImageOnly && !stillImage)
    Fail(fields.Field("fault"), Quoted(text) + " is a fault of a still-image device's bulk-only transport");
  // A detail of another kind of fault would otherwise be ignored.
  for (const char *name : {"sense_key", "asc", "status", "bytes", "reply_length", "result", "signature", "ms"}) {
    const bool own = std::find_if(found->details.begin(), found->details.end(), [name](const char *d) {
                       return std::strcmp(d, name) == 0;
                     }) != found->details.end();
    if (fields.Has(name) && !own) Fail(fields.Field(name), "is not a detail of " + Quoted(text));
  }

  emu::Fault fault;
  fault.kind = found->kind;
  if (fields.Has("command") && fields.Has("from"))
    Fail(fields.Field("from"), "cannot be given with \"command\"");
  if (fields.Has("from") && fields.Has("times"))
    Fail(fields.Field("times"), "cannot be given with \"from\", which means every one from there on");
  const auto first = [&fields](const char *name) {
    const std::uint64_t n = fields.Number(name, MAX_FAULT_COUNT);
    if (n == 0) Fail(fields.Field(name), "must be from 1 (the first) to " + std::to_string(MAX_FAULT_COUNT));
    return static_cast<std::uint32_t>(n - 1);
  };
  if (fields.Has("from")) {
    fault.skip = first("from");
    fault.count = -1;
  } else {
    fault.skip = fields.Has("command") ? first("command") : 0;
    const std::uint64_t times = fields.Number("times", MAX_FAULT_COUNT, 1);
    if (times == 0) Fail(fields.Field("times"), "must be from 1 to " + std::to_string(MAX_FAULT_COUNT));
    fault.count = static_cast<std::int32_t>(times);
  }
  if (fault.kind == emu::FaultKind::DescriptorFails) {
    // It counts descriptor requests, which carry no command block.
    for (const char *name : {"opcode", "group", "operation"})
      if (fields.Has(name)) Fail(fields.Field(name), "a descriptor request has no command block to match");
  }
  if (fields.Has("opcode")) fault.match.opcode = static_cast<std::uint8_t>(fields.Number("opcode", 0xFF));
  if (fields.Has("group")) fault.match.group = static_cast<std::uint8_t>(fields.Number("group", 0xFF));
  if (fields.Has("operation")) fault.match.operation = static_cast<std::uint8_t>(fields.Number("operation", 0xFF));

  fault.senseKey = static_cast<std::uint8_t>(fields.Number("sense_key", 0xFF, emu::SENSE_ILLEGAL_REQUEST));
  fault.asc = static_cast<std::uint8_t>(fields.Number("asc", 0xFF, emu::ASC_INVALID_OPCODE));
  if (fault.kind == emu::FaultKind::Status) {
    fault.status = static_cast<std::uint8_t>(fields.Number("status", 0xFF, 0x08));
    if (fault.status == emu::SCSI_GOOD) Fail(fields.Field("status"), "0 is GOOD, no fault");
  }
  if (fault.kind == emu::FaultKind::ShortData) fault.bytes = static_cast<std::uint32_t>(fields.Number("bytes", 65535));
  if (fault.kind == emu::FaultKind::CswShort) fault.bytes = static_cast<std::uint32_t>(fields.Number("bytes", 12, 12));
  if (fault.kind == emu::FaultKind::ExtraData) {
    fault.bytes = static_cast<std::uint32_t>(fields.Number("bytes", 65536));
    if (fault.bytes == 0) Fail(fields.Field("bytes"), "must be from 1 to 65536 (0x10000)");
  }
  fault.replyLength = static_cast<std::uint32_t>(fields.Number("reply_length", 0xFFFFFFFF, 0));
  if (fault.kind == emu::FaultKind::ReplyLength && fault.replyLength == 16)
    Fail(fields.Field("reply_length"), "16 is the length of a well-formed reply");
  fault.word2 = static_cast<std::uint32_t>(fields.Number("result", 0xFFFFFFFF, 0));
  if (fields.Has("signature")) fault.signature = FourCharacters(fields, "signature");
  if (fault.kind == emu::FaultKind::DelayIn || fault.kind == emu::FaultKind::DelayOut)
    fault.delayMs = static_cast<std::uint32_t>(fields.Number("ms", MAX_FAULT_DELAY_MS));
  return fault;
}

SimDeviceConfig ReadDevice(const Fields &fields, std::uint64_t &worldMemory, bool stillImage) {
  SimDeviceConfig device;
  emu::FirmwareConfig &firmware = device.firmware;
  firmware.keepLog = false;  // a simulated device may live as long as a process
  if (fields.Has("signature")) firmware.signature = FourCharacters(fields, "signature");
  firmware.memorySize = static_cast<std::uint32_t>(
      fields.Number("memory_size", MAX_SIM_MEMORY_SIZE, DEFAULT_MEMORY_SIZE));
  worldMemory += firmware.memorySize;
  if (worldMemory > MAX_SIM_WORLD_MEMORY)
    Fail(fields.Field("memory_size"), "the devices together would have more than " +
                                          std::to_string(MAX_SIM_WORLD_MEMORY) + " bytes of memory");
  firmware.memoryFill = static_cast<std::uint8_t>(fields.Number("memory_fill", 0xFF, 0));
  firmware.busyPolls = static_cast<std::uint32_t>(fields.Number("busy_polls", 0xFFFFFFFF, 0));
  firmware.lockHeld = fields.Flag("lock_held", false);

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

  if (fields.Has("appears_ms")) device.appearsMs = fields.Number("appears_ms", MAX_PLUG_TIME_MS);
  if (fields.Has("leaves_ms")) device.leavesMs = fields.Number("leaves_ms", MAX_PLUG_TIME_MS);
  if (device.appearsMs && device.leavesMs && *device.appearsMs == *device.leavesMs)
    Fail(fields.Field("leaves_ms"), "cannot be the moment the device appears");
  return device;
}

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
  bool operator()(int, json::parse_event_t event, json &parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back({event == json::parse_event_t::array_start, 0, PathOfNext(), {}, {}});
        break;
      case json::parse_event_t::key: {
        Frame &object = frames_.back();
        object.lastKey = parsed.get<std::string>();
        if (!object.keys.insert(object.lastKey).second)
          Fail(Member(object.path, object.lastKey.c_str()), "given twice");
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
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
    return parent.array ? Element(parent.path, parent.next) : Member(parent.path, parent.lastKey.c_str());
  }
  void Counted() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().next;
  }

  std::vector<Frame> frames_;
};

}  // namespace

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
    world = ReadWorld(document);
  } catch (const FileFault &fault) {
    error = fault.text;
    return false;
  }
  return true;
}

bool ReadRegularFile(const char *path, std::uintmax_t maxSize, std::string &text, std::string &error) {
  text.clear();
  // Checked before the open: opening a FIFO for reading waits for a writer.
  std::error_code statusError;
  const std::filesystem::file_status status = std::filesystem::status(path, statusError);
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
  std::size_t n;
  while (text.size() <= maxSize && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  if (text.size() > maxSize) {
    std::fclose(file);
    error = "too large (more than " + std::to_string(maxSize) + " bytes)";
    return false;
  }
  // A directory opens on some systems and fails only when read.
  const bool failed = std::ferror(file) != 0;
  const int readError = errno;
  std::fclose(file);
  if (failed) {
    error = std::string("cannot be read (") + std::strerror(readError) + ")";
    return false;
  }
  return true;
}

bool LoadSimulationFile(const char *path, SimWorldConfig &world, std::string &error) {
  std::string text;
  if (!ReadRegularFile(path, MAX_SIM_FILE_SIZE, text, error)) return false;
  return ParseSimulation(text, world, error);
}

}  // namespace pelk::sim
