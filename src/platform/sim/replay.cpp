#include "platform/sim/replay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/device_names.h"
#include "platform/pass_through_record.h"
#include "platform/setting_fault.h"
#include "platform/record/sha256.h"
#include "platform/sim/sim_config.h"

namespace pelk::sim {

using platform::record::BotPhase;
using platform::record::BotPhases;
using platform::record::WireNotation;
using platform::record::WrapperFields;
using json = nlohmann::json;

namespace {

// Bytes as a recording keeps them: the bytes themselves, or (in a recording
// of digests) their length and SHA-256.
struct Data {
  bool digest = false;
  std::string bytes;
  std::uint32_t length = 0;
  platform::record::Sha256Digest sha256{};

  bool Matches(const std::uint8_t *sent, std::size_t count, std::size_t &firstDifference) const {
    firstDifference = 0;
    if (digest) {
      return count == length &&
             (sent != nullptr || count == 0) && platform::record::Sha256(sent, count) == sha256;
    }
    if (count != bytes.size()) {
      firstDifference = std::min(count, bytes.size());
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (static_cast<std::uint8_t>(bytes[i]) != sent[i]) {
        firstDifference = i;
        return false;
      }
    }
    return true;
  }
  // How the data sent differ, for the trace: " at byte 2 (expected 03, got
  // 04)", the lengths where one side ends first, and for a digest (which
  // keeps no bytes to point at) the lengths or that the digest differs.
  std::string Difference(const std::uint8_t *sent, std::size_t count, std::size_t at) const {
    const std::size_t recorded = digest ? length : bytes.size();
    const std::string lengths =
        " (expected " + std::to_string(recorded) + " bytes, got " + std::to_string(count) + ")";
    if (digest) return count != recorded ? lengths : " (not the recorded SHA-256)";
    if (at >= count || at >= recorded || sent == nullptr) return " at byte " + std::to_string(at) + lengths;
    std::string text = " at byte " + std::to_string(at) + " (expected ";
    platform::record::AppendHex(text, reinterpret_cast<const std::uint8_t *>(bytes.data()) + at, 1);
    text += ", got ";
    platform::record::AppendHex(text, sent + at, 1);
    return text + ")";
  }
  // Copies the bytes (zeros where only a digest was kept).
  void CopyTo(std::uint8_t *out, std::size_t count) const {
    if (out == nullptr) return;
    if (digest) {
      std::memset(out, 0, count);
    } else {
      std::memcpy(out, bytes.data(), std::min(count, bytes.size()));
    }
  }
};

struct Step {
  enum class Op { Begin, Write, Read, Halt, Reset, End };
  Op op = Op::End;
  std::uint32_t length = 0;
  std::int32_t result = 0;
  std::uint32_t count = 0;
  BulkPipe pipe = BulkPipe::In;  // Halt
  Data bytes;
};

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

struct Command {
  std::size_t line = 0;
  bool bulkOnly = false;
  // The pass-through road.
  std::array<std::uint8_t, 16> cdb{};
  std::string dir;
  std::uint32_t length = 0;
  Data out;
  std::int32_t result = 0;
  std::uint8_t status = 0;
  std::uint32_t moved = 0;
  Data in;
  std::string sense;
  // The bulk-only road: every transfer in order.
  std::vector<Step> steps;
};

struct DeviceCommands {
  std::vector<Command> commands;
  std::size_t next = 0;
  bool broken = false;
  std::size_t brokenAt = 0;
};

// Answers given in order, the last one repeated once they run out.
template <typename T>
struct Answers {
  std::vector<T> values;
  std::size_t next = 0;
  const T *Take() {
    if (values.empty()) return nullptr;
    const T *value = &values[std::min(next, values.size() - 1)];
    if (next < values.size()) ++next;
    return value;
  }
};

struct DriveList {
  std::string list;  // root strings, each ended by its zero
};

struct Descriptor {
  std::int32_t result = 0;
  std::array<std::uint8_t, 8> bytes{};
};

struct LineFault {
  std::string text;
};

const json &Field(const json &object, const char *name) {
  const auto found = object.find(name);
  if (found == object.end()) throw LineFault{std::string("missing field \"") + name + "\""};
  return *found;
}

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

std::string HexBytes(const json &object, const char *name, std::size_t expected = std::string::npos) {
  std::string bytes;
  if (!platform::record::ParseHex(Text(object, name), bytes))
    throw LineFault{std::string("\"") + name + "\" is not hex"};
  if (expected != std::string::npos && bytes.size() != expected)
    throw LineFault{std::string("\"") + name + "\" is not " + std::to_string(expected) + " bytes"};
  return bytes;
}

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
  if (op == "end") return step;
  if (op != "write" && op != "read") throw LineFault{"unknown step \"" + op + "\""};
  step.op = op == "write" ? Step::Op::Write : Step::Op::Read;
  step.length = Unsigned32(object, "length");
  step.result = Signed32(object, "result");
  step.count = Unsigned32(object, "count");
  step.bytes = DataField(object, "bytes");
  if (step.op == Step::Op::Read && !step.bytes.digest && step.bytes.bytes.size() != step.count)
    throw LineFault{"a read step's bytes are not its count"};
  return step;
}

}  // namespace

struct Recording {
  bool digest = false;
  bool cutAtLimit = false;
  std::size_t cutAtLine = 0;  // the line cut short at the end, or 0
  std::map<std::string, Answers<std::uint32_t>> opens;  // path: handle numbers, 0 for a failure
  std::map<std::uint32_t, std::string> pathOfHandle;
  Answers<DriveList> drives;
  std::map<std::string, Answers<std::uint32_t>> driveTypes;
  std::map<std::string, Answers<Descriptor>> descriptors;  // by path
  std::map<std::string, DeviceCommands> devices;

  void Read(const json &record, std::size_t line) {
    if (!record.is_object()) throw LineFault{"not a JSON object"};
    const std::string call = Text(record, "call");
    if (call == "open") {
      const std::string path = Text(record, "path");
      const std::uint32_t handle = Unsigned32(record, "handle");
      opens[path].values.push_back(handle);
      if (handle != 0) pathOfHandle[handle] = path;
    } else if (call == "close") {
      Unsigned32(record, "handle");
    } else if (call == "drives") {
      const json &roots = Field(record, "roots");
      if (!roots.is_array()) throw LineFault{"\"roots\" is not a list"};
      DriveList answer;
      for (const json &root : roots) {
        if (!root.is_string() || platform::DriveLetterOfRoot(root.get<std::string>().c_str()) == 0)
          throw LineFault{"\"roots\" holds something that is not a drive root"};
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
      descriptors[path->second].values.push_back(answer);
    } else if (call == "command") {
      ReadCommand(record, line);
    } else if (call == "limit") {
      cutAtLimit = true;
    } else {
      throw LineFault{"unknown call \"" + call + "\""};
    }
  }

  void ReadCommand(const json &record, std::size_t line) {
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
      if (command.dir == "out") command.out = DataField(record, "out");
      command.result = Signed32(record, "result");
      command.status = static_cast<std::uint8_t>(Integer(record, "status", 0, 255));
      command.moved = Unsigned32(record, "moved");
      if (command.dir == "in") command.in = DataField(record, "in");
      if (record.contains("sense")) command.sense = HexBytes(record, "sense");
    } else if (road == "bot") {
      command.bulkOnly = true;
      const json &steps = Field(record, "steps");
      if (!steps.is_array() || steps.empty()) throw LineFault{"\"steps\" is not a list of steps"};
      for (const json &step : steps) command.steps.push_back(ReadStep(step));
      if (command.steps.front().op != Step::Op::Begin) throw LineFault{"\"steps\" does not start with begin"};
      if (command.steps.back().op != Step::Op::End) throw LineFault{"\"steps\" does not close with end"};
    } else {
      throw LineFault{"\"road\" is neither pt nor bot"};
    }
    devices[device].commands.push_back(std::move(command));
  }
};

namespace {

std::unique_ptr<Recording> ParseRecording(const std::string &text, std::string &error) {
  auto recording = std::make_unique<Recording>();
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
    start = lastWithoutEnd ? text.size() : end + 1;
    try {
      json record;
      try {
        record = json::parse(content);
      } catch (const json::exception &) {
        // A last line cut short (the disk filled, the program was killed
        // mid-write): the whole records before it are the recording.
        if (lastWithoutEnd && line > 1) {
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
      return nullptr;
    } catch (const json::exception &) {
      error = "line " + std::to_string(line) + ": not a valid record";
      return nullptr;
    }
  }
  return recording;
}

HANDLE NewReplayHandle() {
  static std::atomic<std::uintptr_t> next{0x7000000};
  return reinterpret_cast<HANDLE>(next.fetch_add(4));
}

const char *DirectionOfDataIn(std::uint8_t dataIn) {
  return dataIn == SCSI_IOCTL_DATA_IN ? "in" : dataIn == SCSI_IOCTL_DATA_OUT ? "out" : "none";
}

// The wire log's word for a direction: anything but "in" is "out".
const char *WireDirection(const std::string &dir) { return dir == "in" ? "in" : "out"; }

std::string DescribeStep(const Step &step) {
  std::string text = OpName(step.op);
  if (step.op == Step::Op::Write || step.op == Step::Op::Read) text += " of " + std::to_string(step.length);
  if (step.op == Step::Op::Halt) text += step.pipe == BulkPipe::In ? " of bulk-in" : " of bulk-out";
  return text;
}

}  // namespace

struct ReplayDevices::Handle {
  std::string path;
  std::string device;
  // The bulk-only command in progress: its record, its number on the
  // device, the next step, and the tags of the wrappers of both sides.
  Command *active = nullptr;
  std::size_t number = 0;
  std::size_t step = 0;
  BotPhases phases;
  std::uint32_t hostTag = 0;
  std::uint32_t recordedTag = 0;
};

std::unique_ptr<ReplayDevices> ReplayDevices::Load(const char *path, platform::ISystemServices &trace,
                                                   std::string &error) {
  std::string text;
  if (!ReadRegularFile(path, MAX_RECORDING_SIZE, text, error)) return nullptr;
  std::unique_ptr<Recording> recording = ParseRecording(text, error);
  if (recording == nullptr) return nullptr;
  if (recording->cutAtLine != 0) {
    platform::ReportSettingFault(trace, std::string("replay:") + path + ": line " +
                                            std::to_string(recording->cutAtLine) +
                                            " is cut short: the recording was cut there, and the " +
                                            std::to_string(recording->cutAtLine - 2) +
                                            " records before it are replayed");
  }
  return std::unique_ptr<ReplayDevices>(new ReplayDevices(std::move(recording), trace));
}

ReplayDevices::ReplayDevices(std::unique_ptr<Recording> recording, platform::ISystemServices &trace)
    : recording_(std::move(recording)), trace_(trace) {}

ReplayDevices::~ReplayDevices() = default;

ReplayDevices::Handle *ReplayDevices::Find(HANDLE device) {
  const auto found = handles_.find(device);
  return found == handles_.end() ? nullptr : found->second.get();
}

void ReplayDevices::Differs(const std::string &device, std::size_t number, const std::string &how) {
  DeviceCommands &commands = recording_->devices[device];
  commands.broken = true;
  commands.brokenAt = number;
  trace_.Trace(("[Replay] " + device + ": command " + std::to_string(number) + " " + how + "\n").c_str());
}

void ReplayDevices::NotRecorded(const std::string &device, std::size_t number, const std::string &got) {
  Differs(device, number,
          std::string("is not in the recording") +
              (recording_->cutAtLimit     ? " (it stopped at its size limit)"
               : recording_->cutAtLine != 0 ? " (it was cut short at line " + std::to_string(recording_->cutAtLine) + ")"
                                            : std::string()) +
              ": got " + got);
}

ReplayDevices::Handle *ReplayDevices::Live(HANDLE device) {
  Handle *handle = Find(device);
  return handle == nullptr || Broken(handle->device) ? nullptr : handle;
}

bool ReplayDevices::Broken(const std::string &device) {
  DeviceCommands &commands = recording_->devices[device];
  if (!commands.broken) return false;
  trace_.Trace(("[Replay] " + device + ": stopped at command " + std::to_string(commands.brokenAt) + "\n").c_str());
  return true;
}

HANDLE ReplayDevices::OpenDevice(const char *path) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = recording_->opens.find(path != nullptr ? path : "");
  if (found == recording_->opens.end()) return INVALID_HANDLE_VALUE;
  const std::uint32_t *number = found->second.Take();
  if (number == nullptr || *number == 0) return INVALID_HANDLE_VALUE;
  auto handle = std::make_unique<Handle>();
  handle->path = path;
  handle->device = platform::record::DeviceNameOfPath(path);
  const HANDLE device = NewReplayHandle();
  handles_[device] = std::move(handle);
  return device;
}

void ReplayDevices::CloseDevice(HANDLE device) {
  std::lock_guard<std::mutex> guard(mutex_);
  handles_.erase(device);
}

std::int32_t ReplayDevices::PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *request) {
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = request != nullptr ? Live(device) : nullptr;
  if (handle == nullptr) return 0;
  SCSI_PASS_THROUGH_DIRECT &sptd = request->sptd;
  const std::string &name = handle->device;
  DeviceCommands &commands = recording_->devices[name];
  const std::string got = WireNotation(name, "pt", sptd.Cdb, WireDirection(DirectionOfDataIn(sptd.DataIn)),
                                       sptd.DataTransferLength);
  const std::size_t number = commands.next + 1;
  if (commands.next >= commands.commands.size()) {
    NotRecorded(name, number, got);
    return 0;
  }
  const Command &command = commands.commands[commands.next];
  if (command.bulkOnly) {
    Differs(name, number, "differs: expected a bulk-only command, got " + got);
    return 0;
  }
  const std::string expected = WireNotation(name, "pt", command.cdb.data(), WireDirection(command.dir), command.length);
  if (std::memcmp(command.cdb.data(), sptd.Cdb, 16) != 0 || command.dir != DirectionOfDataIn(sptd.DataIn) ||
      command.length != sptd.DataTransferLength) {
    Differs(name, number, "differs: expected " + expected + ", got " + got);
    return 0;
  }
  auto *data = static_cast<std::uint8_t *>(sptd.DataBuffer);
  std::size_t at = 0;
  if (command.dir == "out" && !command.out.Matches(data, data != nullptr ? sptd.DataTransferLength : 0, at)) {
    Differs(name, number,
            "differs in the data sent" +
                command.out.Difference(data, data != nullptr ? sptd.DataTransferLength : 0, at) + ": " + got);
    return 0;
  }
  ++commands.next;
  const std::uint32_t moved = std::min(command.moved, sptd.DataTransferLength);
  if (command.dir == "in") command.in.CopyTo(data, moved);
  sptd.DataTransferLength = moved;
  sptd.ScsiStatus = command.status;
  if (!command.sense.empty() && sptd.SenseInfoOffset < sizeof *request) {
    const std::size_t room = sizeof *request - sptd.SenseInfoOffset;
    const std::size_t count = std::min({command.sense.size(), std::size_t{sptd.SenseInfoLength}, room});
    std::memcpy(reinterpret_cast<std::uint8_t *>(request) + sptd.SenseInfoOffset, command.sense.data(), count);
  }
  return command.result;
}

std::int32_t ReplayDevices::GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) {
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Find(device);
  if (handle == nullptr || descriptor == nullptr) return 0;
  const Descriptor *answer = recording_->descriptors[handle->path].Take();
  if (answer == nullptr) return 0;
  std::memcpy(descriptor, answer->bytes.data(), 8);
  return answer->result;
}

std::int32_t ReplayDevices::BeginBulkCommand(HANDLE device) {
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Find(device);
  if (handle == nullptr) return 0;
  handle->active = nullptr;
  DeviceCommands &commands = recording_->devices[handle->device];
  // A command that is not the next one recorded is reported when its
  // wrapper goes out, where its block is known.
  if (commands.broken || commands.next >= commands.commands.size() ||
      !commands.commands[commands.next].bulkOnly) {
    return 1;
  }
  Command &command = commands.commands[commands.next];
  handle->number = ++commands.next;
  handle->phases.Restart();
  const std::int32_t result = command.steps.front().result;
  if (result != 0) {
    handle->active = &command;
    handle->step = 1;
  }
  return result;
}

void ReplayDevices::EndBulkCommand(HANDLE device) {
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Find(device);
  if (handle == nullptr || handle->active == nullptr) return;
  const Command &command = *handle->active;
  handle->active = nullptr;
  if (command.steps[handle->step].op != Step::Op::End && !recording_->devices[handle->device].broken) {
    Differs(handle->device, handle->number,
            "differs: it ended after transfer " + std::to_string(handle->step - 1) + " of " +
                std::to_string(command.steps.size() - 2));
  }
}

std::int32_t ReplayDevices::WritePipe(HANDLE device, const void *data, std::uint32_t length,
                                      std::uint32_t *transferred) {
  if (transferred != nullptr) *transferred = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Live(device);
  if (handle == nullptr) return 0;
  const std::string &name = handle->device;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  WrapperFields host{};
  const bool isWrapper = handle->phases.Next() == BotPhase::Wrapper &&
                         platform::record::ReadWrapper(bytes, length, host);
  const std::string got = isWrapper ? WireNotation(name, "bot", host.block, host.dataIn ? "in" : "out", host.length)
                                    : "a write of " + std::to_string(length) + " bytes";
  DeviceCommands &commands = recording_->devices[name];
  if (handle->active == nullptr) {
    if (commands.next >= commands.commands.size()) {
      NotRecorded(name, commands.next + 1, got);
    } else {
      const Command &next = commands.commands[commands.next];
      Differs(name, commands.next + 1,
              "differs: expected " +
                  (next.bulkOnly ? std::string("another bulk-only command")
                                 : WireNotation(name, "pt", next.cdb.data(), WireDirection(next.dir), next.length)) +
                  ", got " + got);
    }
    return 0;
  }
  const Step &step = handle->active->steps[handle->step];
  const std::string where = "transfer " + std::to_string(handle->step);
  if (step.op != Step::Op::Write || step.length != length) {
    Differs(name, handle->number, "differs at " + where + ": expected " + DescribeStep(step) + ", got " + got);
    return 0;
  }
  const BotPhase phase = handle->phases.Next();
  if (phase == BotPhase::Wrapper) {
    WrapperFields recorded{};
    const auto *recordedBytes = reinterpret_cast<const std::uint8_t *>(step.bytes.bytes.data());
    const bool readable = platform::record::ReadWrapper(recordedBytes, step.bytes.bytes.size(), recorded);
    if (!isWrapper || !readable || std::memcmp(host.block, recorded.block, 16) != 0 ||
        host.dataIn != recorded.dataIn || host.length != recorded.length) {
      const std::string expected =
          readable ? WireNotation(name, "bot", recorded.block, recorded.dataIn ? "in" : "out", recorded.length)
                   : DescribeStep(step);
      Differs(name, handle->number, "differs: expected " + expected + ", got " + got);
      return 0;
    }
    handle->hostTag = host.tag;
    handle->recordedTag = recorded.tag;
  } else {
    std::size_t at = 0;
    if (!step.bytes.Matches(bytes, bytes != nullptr ? length : 0, at)) {
      Differs(name, handle->number,
              "differs in the data sent" + step.bytes.Difference(bytes, bytes != nullptr ? length : 0, at));
      return 0;
    }
  }
  if (transferred != nullptr) *transferred = step.count;
  ++handle->step;
  handle->phases.Advance();
  return step.result;
}

std::int32_t ReplayDevices::ReadPipe(HANDLE device, void *data, std::uint32_t length, std::uint32_t *transferred) {
  if (transferred != nullptr) *transferred = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Live(device);
  if (handle == nullptr) return 0;
  const std::string &name = handle->device;
  if (handle->active == nullptr) {
    Differs(name, recording_->devices[name].next + 1, "differs: a read outside any recorded command");
    return 0;
  }
  const Step &step = handle->active->steps[handle->step];
  if (step.op != Step::Op::Read || step.length != length) {
    Differs(name, handle->number,
            "differs at transfer " + std::to_string(handle->step) + ": expected " + DescribeStep(step) +
                ", got a read of " + std::to_string(length) + " bytes");
    return 0;
  }
  auto *bytes = static_cast<std::uint8_t *>(data);
  const std::uint32_t count = std::min(step.count, length);
  step.bytes.CopyTo(bytes, count);
  // A status wrapper that answered the recorded wrapper answers this one:
  // the tags of a new run need not be those of the recorded one.
  if (bytes != nullptr && handle->phases.Next() == BotPhase::Status && count == platform::record::CSW_BYTES &&
      platform::record::ReadLittleEndian32(bytes + 4) == handle->recordedTag) {
    platform::record::WriteLittleEndian32(bytes + 4, handle->hostTag);
  }
  if (transferred != nullptr) *transferred = count;
  ++handle->step;
  handle->phases.Advance();
  return step.result;
}

std::int32_t ReplayDevices::ClearHalt(HANDLE device, BulkPipe pipe) {
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Find(device);
  if (handle == nullptr || handle->active == nullptr || Broken(handle->device)) return PIPE_CLEAR_FAILED;
  const Step &step = handle->active->steps[handle->step];
  if (step.op != Step::Op::Halt || step.pipe != pipe) {
    Differs(handle->device, handle->number,
            "differs at transfer " + std::to_string(handle->step) + ": expected " + DescribeStep(step) +
                ", got a halt of " + (pipe == BulkPipe::In ? "bulk-in" : "bulk-out") + " cleared");
    return PIPE_CLEAR_FAILED;
  }
  ++handle->step;
  handle->phases.ToStatus();
  return step.result;
}

std::int32_t ReplayDevices::ResetBulkOnly(HANDLE device) {
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Find(device);
  if (handle == nullptr || handle->active == nullptr || Broken(handle->device)) return 0;
  const Step &step = handle->active->steps[handle->step];
  if (step.op != Step::Op::Reset) {
    Differs(handle->device, handle->number,
            "differs at transfer " + std::to_string(handle->step) + ": expected " + DescribeStep(step) +
                ", got a reset");
    return 0;
  }
  ++handle->step;
  handle->phases.Restart();
  return step.result;
}

std::uint32_t ReplayDevices::LogicalDriveStrings(std::uint32_t capacity, char *buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  const DriveList *answer = recording_->drives.Take();
  const std::string list = answer != nullptr ? answer->list : std::string();
  return platform::AnswerDriveStrings(list.data(), static_cast<std::uint32_t>(list.size()), capacity, buffer);
}

std::uint32_t ReplayDevices::DriveType(const char *root) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = recording_->driveTypes.find(root != nullptr ? root : "");
  if (found == recording_->driveTypes.end()) return DRIVE_NO_ROOT_DIR;
  const std::uint32_t *type = found->second.Take();
  return type != nullptr ? *type : DRIVE_NO_ROOT_DIR;
}

std::size_t ReplayDevices::CommandsLeft() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t left = 0;
  for (const auto &device : recording_->devices) left += device.second.commands.size() - device.second.next;
  return left;
}

}  // namespace pelk::sim
