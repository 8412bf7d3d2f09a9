/*
 * Turns the text of a recording into the queues of answers and commands a replay draws on, or
 * refuses it with the number of the line at fault. ParseRecording splits the text into lines,
 * checks the first as the format line and hands the later ones to Recording::Read, which files
 * them by path, root or device and leaves commands to ReadCommand. The field helpers throw
 * LineFault, which ParseRecording turns into its error text. Records must be read in file order,
 * since a descriptor names its device by a handle that an earlier open introduced.
 */
#include "platform/sim/recording_reader.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/device_names.h"
#include "platform/record/record_format.h"
#include "platform/text_codec.h"

namespace pelk::sim {

using json = nlohmann::json;
using namespace recorded;

namespace recorded {

// These spellings must stay equal to the ones ReadStep compares against. The "?" is reached only
// by a value outside the enum.
const char *OpName(Step::Op op) {
  switch (op) {
    case Step::Op::Begin: return "begin";
    case Step::Op::Write: return "write";
    case Step::Op::Read: return "read";
    case Step::Op::Halt: return "halt";
    case Step::Op::Reset: return "reset";
    case Step::Op::End: return "end";
  }
  return "?";
}

}  // namespace recorded

namespace {

// The reference points into object, so it is good only while object lives. A value that is not an
// object has no fields and ends in the same fault.
const json &Field(const json &object, const char *name) {
  const auto found = object.find(name);
  if (found == object.end()) throw LineFault{std::string("missing field \"") + name + "\""};
  return *found;
}

// Both bounds are inclusive. A number written as 2.0 is a floating-point value in JSON terms and
// is refused, not rounded.
std::int64_t Integer(const json &object, const char *name, std::int64_t low, std::int64_t high) {
  const json &value = Field(object, name);
  if (!value.is_number_integer()) throw LineFault{std::string("\"") + name + "\" is not an integer"};
  const std::int64_t number = value.get<std::int64_t>();
  if (number < low || number > high) throw LineFault{std::string("\"") + name + "\" is out of range"};
  return number;
}

std::uint32_t Unsigned32(const json &object, const char *name) {
  return static_cast<std::uint32_t>(Integer(object, name, 0, 0xFFFFFFFFll));
}

std::int32_t Signed32(const json &object, const char *name) {
  return static_cast<std::int32_t>(Integer(object, name, -0x80000000ll, 0x7FFFFFFFll));
}

std::string Text(const json &object, const char *name) {
  const json &value = Field(object, name);
  if (!value.is_string()) throw LineFault{std::string("\"") + name + "\" is not a string"};
  return value.get<std::string>();
}

// Callers that copy into a fixed array pass expected, so that their memcpy finds exactly that many
// bytes; npos accepts any length, including none.
std::string HexBytes(const json &object, const char *name, std::size_t expected = std::string::npos) {
  std::string bytes;
  if (!platform::record::ParseHex(Text(object, name), bytes))
    throw LineFault{std::string("\"") + name + "\" is not hex"};
  if (expected != std::string::npos && bytes.size() != expected)
    throw LineFault{std::string("\"") + name + "\" is not " + std::to_string(expected) + " bytes"};
  return bytes;
}

// The shape of the value decides, not the recording's digest flag: an object is a length with its
// SHA-256, a string is hex. A recording of digests can therefore still hold single fields in full.
Data DataField(const json &object, const char *name) {
  Data data;
  const json &value = Field(object, name);
  if (value.is_object()) {
    data.digest = true;
    data.length = Unsigned32(value, "length");
    const std::string digest = HexBytes(value, "sha256", data.sha256.size());
    std::memcpy(data.sha256.data(), digest.data(), digest.size());
  } else {
    data.bytes = HexBytes(object, name);
    data.length = static_cast<std::uint32_t>(data.bytes.size());
  }
  return data;
}

Step ReadStep(const json &object) {
  if (!object.is_object()) throw LineFault{"a step is not an object"};
  Step step;
  const std::string op = Text(object, "op");
  if (op == "begin" || op == "reset") {
    step.op = op == "begin" ? Step::Op::Begin : Step::Op::Reset;
    step.result = Signed32(object, "result");
    return step;
  }
  if (op == "halt") {
    step.op = Step::Op::Halt;
    const std::string pipe = Text(object, "pipe");
    if (pipe != "in" && pipe != "out") throw LineFault{"\"pipe\" is not \"in\" or \"out\""};
    step.pipe = pipe == "in" ? BulkPipe::In : BulkPipe::Out;
    step.result = Signed32(object, "result");
    return step;
  }
  // A new Step already has op End and needs no other field.
  if (op == "end") return step;
  if (op != "write" && op != "read") throw LineFault{"unknown step \"" + op + "\""};
  step.op = op == "write" ? Step::Op::Write : Step::Op::Read;
  step.length = Unsigned32(object, "length");
  step.result = Signed32(object, "result");
  step.count = Unsigned32(object, "count");
  step.bytes = DataField(object, "bytes");
  // A read's bytes are what the device returned, so 12 bytes under a count of 13 is refused. A
  // write is exempt, as its bytes are those offered and the count may be lower after a short
  // transfer; a digest has no bytes to compare.
  if (step.op == Step::Op::Read && !step.bytes.digest && step.bytes.bytes.size() != step.count)
    throw LineFault{"a read step's bytes are not its count"};
  return step;
}

}  // namespace

void Recording::Read(const json &record, std::size_t line) {
  if (!record.is_object()) throw LineFault{"not a JSON object"};
  const std::string call = Text(record, "call");
  if (call == "open") {
    const std::string path = Text(record, "path");
    const std::uint32_t handle = Unsigned32(record, "handle");
    opens[path].values.push_back(handle);
    // Handle 0 is a failed open: it stays in the queue as an answer but names no path. A number
    // seen again takes the newer path.
    if (handle != 0) pathOfHandle[handle] = path;
  } else if (call == "close") {
    // Checked for form only; the handle's entry in pathOfHandle stays.
    Unsigned32(record, "handle");
  } else if (call == "drives") {
    const json &roots = Field(record, "roots");
    if (!roots.is_array()) throw LineFault{"\"roots\" is not a list"};
    DriveList answer;
    for (const json &root : roots) {
      if (!root.is_string() || platform::DriveLetterOfRoot(root.get<std::string>().c_str()) == 0)
        throw LineFault{"\"roots\" holds something that is not a drive root"};
      // Roots are joined with a zero after each: two roots of three characters make a list of 8.
      // Its length must come from size(), since c_str() would seem to end at the first root.
      answer.list += root.get<std::string>();
      answer.list += '\0';
    }
    drives.values.push_back(answer);
  } else if (call == "drive_type") {
    driveTypes[Text(record, "root")].values.push_back(Unsigned32(record, "type"));
  } else if (call == "descriptor") {
    const auto path = pathOfHandle.find(Unsigned32(record, "handle"));
    if (path == pathOfHandle.end()) throw LineFault{"\"handle\" was never opened"};
    Descriptor answer;
    answer.result = Signed32(record, "result");
    const std::string bytes = HexBytes(record, "descriptor", 8);
    std::memcpy(answer.bytes.data(), bytes.data(), 8);
    // Filed by path, so if one path was opened as handle 1 and later as handle 3, the descriptors
    // of both join one queue in recorded order.
    descriptors[path->second].values.push_back(answer);
  } else if (call == "command") {
    ReadCommand(record, line);
  } else if (call == "limit") {
    cutAtLimit = true;
  } else {
    throw LineFault{"unknown call \"" + call + "\""};
  }
}

void Recording::ReadCommand(const json &record, std::size_t line) {
  Command command;
  command.line = line;
  const std::string road = Text(record, "road");
  const std::string device = Text(record, "device");
  if (road == "pt") {
    const std::string cdb = HexBytes(record, "cdb", 16);
    std::memcpy(command.cdb.data(), cdb.data(), 16);
    command.dir = Text(record, "dir");
    if (command.dir != "in" && command.dir != "out" && command.dir != "none")
      throw LineFault{"\"dir\" is neither in, out nor none"};
    command.length = Unsigned32(record, "length");
    // Data is required only in the direction the command moves it; with "none" both out and in
    // stay empty.
    if (command.dir == "out") command.out = DataField(record, "out");
    command.result = Signed32(record, "result");
    command.status = static_cast<std::uint8_t>(Integer(record, "status", 0, 255));
    command.moved = Unsigned32(record, "moved");
    if (command.dir == "in") command.in = DataField(record, "in");
    if (record.contains("sense")) command.sense = HexBytes(record, "sense");
  } else if (road == "bot") {
    command.bulkOnly = true;
    const json &steps = Field(record, "steps");
    // The check for an empty list must come before front() and back() below, which need at least
    // one element. As the first step must be begin and the last end, a sound list has two or more.
    if (!steps.is_array() || steps.empty()) throw LineFault{"\"steps\" is not a list of steps"};
    for (const json &step : steps) command.steps.push_back(ReadStep(step));
    if (command.steps.front().op != Step::Op::Begin) throw LineFault{"\"steps\" does not start with begin"};
    if (command.steps.back().op != Step::Op::End) throw LineFault{"\"steps\" does not close with end"};
  } else {
    throw LineFault{"\"road\" is neither pt nor bot"};
  }
  // Added only once the whole record has passed, so a fault above leaves no half-read command. The
  // first command for a device creates its entry.
  devices[device].commands.push_back(std::move(command));
}

std::unique_ptr<Recording> ParseRecording(const std::string &text, std::string &error) {
  auto recording = std::make_unique<Recording>();
  // Without this check the loop would not run at all, and an empty text would pass as a recording
  // without its format line.
  if (text.empty()) {
    error = "line 1: empty (not a recording)";
    return nullptr;
  }
  std::size_t line = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    ++line;
    const std::size_t end = text.find('\n', start);
    const bool lastWithoutEnd = end == std::string::npos;
    const std::string content = text.substr(start, lastWithoutEnd ? std::string::npos : end - start);
    // Moved on before parsing. In a text of 20 characters whose last is the line end, end is 19
    // and start becomes 20, so the loop stops and a closing line end makes no extra empty line.
    start = lastWithoutEnd ? text.size() : end + 1;
    try {
      json record;
      try {
        record = json::parse(content);
      } catch (const json::exception &) {
        // A last line cut short (the disk filled, the program was killed
        // mid-write): the whole records before it are the recording.
        if (lastWithoutEnd && line > 1) {
          // Still a success: the caller gets the earlier records and learns of the cut from
          // cutAtLine. A last line that lacks only its line end parses and is kept.
          recording->cutAtLine = line;
          break;
        }
        throw LineFault{lastWithoutEnd ? "cut short (no line end)" : "not valid JSON"};
      }
      if (line > 1 && record.is_object() && record.contains("pelkusb_record"))
        throw LineFault{"a second recorded session starts here; a replay reads one session (record each into a "
                        "file of its own)"};
      if (line == 1) {
        if (!record.is_object() || !record.contains("pelkusb_record"))
          throw LineFault{"not a PelkUSB recording (no \"pelkusb_record\" format line)"};
        const std::int64_t version = Integer(record, "pelkusb_record", 0, 0x7FFFFFFF);
        if (version != platform::record::RECORD_FORMAT_VERSION)
          throw LineFault{"format version " + std::to_string(version) + " is not read here (version " +
                          std::to_string(platform::record::RECORD_FORMAT_VERSION) + " is)"};
        const std::string data = Text(record, "data");
        if (data != "full" && data != "digest") throw LineFault{"\"data\" is neither full nor digest"};
        recording->digest = data == "digest";
      } else {
        recording->Read(record, line);
      }
    } catch (const LineFault &fault) {
      error = "line " + std::to_string(line) + ": " + fault.text;
      // Everything read so far is dropped with the unique_ptr, so a caller never sees part of a
      // refused recording.
      return nullptr;
    } catch (const json::exception &) {
      error = "line " + std::to_string(line) + ": not a valid record";
      return nullptr;
    }
  }
  return recording;
}

}  // namespace pelk::sim
