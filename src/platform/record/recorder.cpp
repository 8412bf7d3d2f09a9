/*
 * Stands between the library and a device access: calls go on to the inner one, and what was asked
 * and answered is appended to a file as JSON lines. A direct command is one call and one record. A
 * bulk-only command is gathered in its handle's entry: the begin call starts it, pipe, halt and
 * reset calls add steps and summary fields, and the end call writes the line. The phase tracker
 * tells which part of the command a transfer carries. One lock guards the table of handles,
 * another the file with its running size. The environment settings are read once per process.
 */
#include "platform/record/recorder.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/pass_through_record.h"
#include "platform/record/sha256.h"
#include "platform/setting_fault.h"
#include "platform/wire_format.h"

namespace pelk::platform::record {
namespace {

void AppendString(std::string &out, const char *value) { text::AppendJsonString(out, value != nullptr ? value : ""); }

// The field brings its own leading comma, so the record must already hold a first member. The
// 64-bit value takes signed results and unsigned 32-bit lengths alike without changing them.
void AppendField(std::string &out, const char *name, std::int64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

void AppendField(std::string &out, const char *name, const char *text) {
  out += ",\"";
  out += name;
  out += "\":";
  AppendString(out, text);
}

void AppendHexField(std::string &out, const char *name, const std::uint8_t *bytes, std::size_t count) {
  out += ",\"";
  out += name;
  out += "\":\"";
  AppendHex(out, bytes, count);
  out += '"';
}

const char *DirectionName(std::uint8_t dataIn) {
  return dataIn == SCSI_IOCTL_DATA_IN ? "in" : dataIn == SCSI_IOCTL_DATA_OUT ? "out" : "none";
}

// Reads a decimal count with an optional K, M or G in powers of 1024: "64k" gives 65536, while
// "64KB" is refused for the character left over. size is written on success only.
bool ParseSize(const char *text, std::uint64_t &size) {
  if (text == nullptr) return false;
  const char *const end = text + std::strlen(text);
  std::uint64_t value = 0;
  // Digits only: no sign, no space; a value past 64 bits is refused.
  const auto [stop, failure] = std::from_chars(text, end, value);
  if (failure != std::errc() || stop == text) return false;
  std::uint64_t scale = 1;
  const char *rest = stop;
  if (*rest == 'K' || *rest == 'k') scale = 1ull << 10;
  if (*rest == 'M' || *rest == 'm') scale = 1ull << 20;
  if (*rest == 'G' || *rest == 'g') scale = 1ull << 30;
  if (scale != 1) ++rest;
  // Dividing the maximum tests for overflow before the product is formed: with G the largest count
  // is 17179869183, as 17179869184 * 2^30 would be 2^64.
  if (rest != end || value == 0 || value > UINT64_MAX / scale) return false;
  size = value * scale;
  return true;
}

std::string FormatLine(bool digestsOnly) {
  std::string header = "{\"pelkusb_record\":" + std::to_string(RECORD_FORMAT_VERSION);
  AppendField(header, "data", digestsOnly ? "digest" : "full");
  return header + "}\n";
}

std::string LimitLine(std::uint64_t limit) {
  std::string line = "{\"call\":\"limit\"";
  line += ",\"bytes\":" + std::to_string(limit);
  return line + "}\n";
}

// The smallest limit that holds the format line and the limit line.
std::uint64_t SmallestLimit(bool digestsOnly) {
  const std::uint64_t header = FormatLine(digestsOnly).size();
  // The limit line names the limit, so its length grows with the number's digits and the sum has
  // to be searched for. For full data the format line has 35 bytes and LimitLine(0) 27, giving 62;
  // but 62 has two digits, so 35 + 28 = 63 is needed, and 63 fits.
  std::uint64_t limit = header + LimitLine(0).size();
  while (header + LimitLine(limit).size() > limit) ++limit;
  return limit;
}

}  // namespace

// False has two meanings, told apart by error: empty when no recording is asked for, filled when a
// setting is wrong. settings may be partly filled by then, so it counts only after true.
bool ReadRecordSettings(RecordSettings &settings, std::string &error) {
  error.clear();
  const char *path = std::getenv("PELKUSB_RECORD");
  if (path == nullptr || *path == '\0') return false;
  settings.path = path;
  // An empty variable is treated like an unset one and leaves the default in place.
  if (const char *data = std::getenv("PELKUSB_RECORD_DATA"); data != nullptr && *data != '\0') {
    if (std::strcmp(data, "digest") == 0) {
      settings.digestsOnly = true;
    } else if (std::strcmp(data, "full") != 0) {
      error = std::string("PELKUSB_RECORD_DATA: neither full nor digest: ") + data;
      return false;
    }
  }
  if (const char *limit = std::getenv("PELKUSB_RECORD_LIMIT"); limit != nullptr && *limit != '\0') {
    if (!ParseSize(limit, settings.limitBytes)) {
      error = std::string("PELKUSB_RECORD_LIMIT: not a size: ") + limit;
      return false;
    }
    // The limit counts every byte of the file, its format line and the
    // limit line that ends a recording cut at its limit included.
    const std::uint64_t smallest = SmallestLimit(settings.digestsOnly);
    if (settings.limitBytes < smallest) {
      error = std::string("PELKUSB_RECORD_LIMIT: ") + limit + " is less than the " + std::to_string(smallest) +
              " bytes of the format line and the limit line";
      return false;
    }
  }
  return true;
}

RecordFile::RecordFile(const RecordSettings &settings, ISystemServices *system)
    : file_(settings.path.c_str()),
      system_(system),
      limit_(settings.limitBytes),
      limitLine_(LimitLine(settings.limitBytes)),
      digestsOnly_(settings.digestsOnly) {
  std::error_code sizeError;
  // Taken after file_ is set up, so that bytes already in the file count: the limit is for the
  // whole file, not for one session. A size that cannot be read counts as 0.
  const std::uintmax_t size = std::filesystem::file_size(settings.path, sizeError);
  written_ = sizeError ? 0 : static_cast<std::uint64_t>(size);
  if (!file_.Ready()) return;
  open_ = true;
  // Every session starts with the format line, also one that a program
  // appends to a recording already there: a replay then knows where a
  // second session begins.
  std::string header = FormatLine(digestsOnly_);
  // Append adds the line feed itself. Going through it puts the format line under the limit too: a
  // file without room for it gets the limit line instead, or nothing.
  header.pop_back();
  Append(header);
}

void RecordFile::Append(const std::string &record) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Once stopped_ is set the recording stays ended, even for a later record short enough to fit.
  if (!open_ || stopped_) return;
  std::string line = record;
  line += '\n';
  // Past the limit nothing more is written, after the limit line, for which
  // room is always kept.
  if (written_ + line.size() + limitLine_.size() > limit_) {
    stopped_ = true;
    if (written_ + limitLine_.size() > limit_) return;  // a file already full
    // The limit line takes the record's place and goes through the same write below, so its
    // failure is reported as well.
    line = limitLine_;
  }
  // Each record with one write, so the records of several threads and
  // programs never mix. A record that cannot be written whole (a full disk)
  // ends the recording, said once: the records after a lost one would not
  // replay, and a recording that stopped must not pass unseen. The command
  // stands.
  if (file_.Write(line.data(), line.size())) {
    written_ += line.size();
    return;
  }
  stopped_ = true;
  // Tells this end from the one at the limit, which sets stopped_ alone.
  writeFailed_ = true;
  if (system_ != nullptr) {
    // Runs with mutex_ still held, so reporting must not lead back into Append on this file.
    ReportSettingFault(*system_, "PELKUSB_RECORD: cannot write " + file_.Path() +
                                     ": the recording ends before this record (disk full?)");
  }
}

RecordingDevices::RecordingDevices(IDeviceAccess &inner, std::unique_ptr<RecordFile> file)
    : inner_(&inner), file_(std::move(file)) {}

// The lock covers the lookup, not the entry. Callers use the pointer after it is released, so they
// rely on no other thread closing the same handle or working on its command meanwhile.
RecordingDevices::OpenHandle *RecordingDevices::Find(HANDLE device) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = handles_.find(device);
  return found == handles_.end() ? nullptr : &found->second;
}

// Writes either a hex string or, for a digest, an object with length and sha256, so a reader can
// tell the two by their JSON type. keep forces the hex; null bytes give an empty hex string
// whatever count says.
void RecordingDevices::DataField(std::string &out, const char *name, const std::uint8_t *bytes,
                                 std::size_t count, bool keep) {
  if (keep || !file_->DigestsOnly() || bytes == nullptr) {
    AppendHexField(out, name, bytes, bytes != nullptr ? count : 0);
    return;
  }
  const Sha256Digest digest = Sha256(bytes, count);
  out += ",\"";
  out += name;
  out += "\":{\"length\":" + std::to_string(count) + ",\"sha256\":\"";
  AppendHex(out, digest.data(), digest.size());
  out += "\"}";
}

HANDLE RecordingDevices::OpenDevice(const char *path) {
  const HANDLE device = inner().OpenDevice(path);
  const std::string key = path != nullptr ? path : "";
  std::string record = "{\"call\":\"open\"";
  AppendField(record, "path", key.c_str());
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (device == INVALID_HANDLE_VALUE) {
      // A failed open is recorded only if the same path has opened before in this recorder;
      // otherwise the failure is passed on without a record.
      if (opened_.count(key) == 0) return device;
      // The typed zero selects the number overload; a plain 0 would convert to the text overload's
      // pointer equally well and be ambiguous. CloseDevice reads 0 as "no entry", so a live handle
      // must never be numbered 0.
      AppendField(record, "handle", std::int64_t{0});
    } else {
      opened_[key] = true;
      OpenHandle open;
      // Records use this running number because the system may hand out the same HANDLE value
      // again after a close.
      open.number = nextNumber_++;
      open.device = DeviceNameOfPath(path);
      AppendField(record, "handle", open.number);
      handles_[device] = std::move(open);
    }
  }
  Write(record + "}");
  return device;
}

void RecordingDevices::CloseDevice(HANDLE device) {
  std::uint32_t number = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = handles_.find(device);
    if (found != handles_.end()) {
      number = found->second.number;
      handles_.erase(found);
    }
  }
  // The entry is gone before the handle is closed. The other way round, another thread could be
  // given the same HANDLE value in between and lose its new entry here.
  inner().CloseDevice(device);
  if (number == 0) return;
  std::string record = "{\"call\":\"close\"";
  AppendField(record, "handle", number);
  Write(record + "}");
}

std::int32_t RecordingDevices::PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *request) {
  OpenHandle *open = Find(device);
  // A handle without an entry, or a null request, is passed on without a record.
  if (open == nullptr || request == nullptr) return inner().PassThroughDirect(device, request);
  SCSI_PASS_THROUGH_DIRECT &sptd = request->sptd;
  std::string record = "{\"call\":\"command\",\"road\":\"pt\"";
  AppendField(record, "device", open->device.c_str());
  AppendField(record, "handle", open->number);
  AppendHexField(record, "cdb", sptd.Cdb, sizeof sptd.Cdb);
  // Direction, length and outgoing data are taken before the call, because the request is answered
  // in place: DataTransferLength afterwards says how much moved.
  const std::uint8_t dataIn = sptd.DataIn;
  const std::uint32_t length = sptd.DataTransferLength;
  auto *data = static_cast<std::uint8_t *>(sptd.DataBuffer);
  AppendField(record, "dir", DirectionName(dataIn));
  AppendField(record, "length", length);
  AppendField(record, "timeout", sptd.TimeOutValue);
  const bool protocol = IsProtocolCommand(sptd.Cdb);
  if (dataIn == SCSI_IOCTL_DATA_OUT) DataField(record, "out", data, length, protocol);

  const std::int32_t result = inner().PassThroughDirect(device, request);

  AppendField(record, "result", result);
  AppendField(record, "status", sptd.ScsiStatus);
  // Held to the length asked for, which bounds the caller's buffer: 36 bytes answered to 512 asked
  // records 36, an answer of 600 records 512.
  const std::uint32_t moved = sptd.DataTransferLength < length ? sptd.DataTransferLength : length;
  AppendField(record, "moved", moved);
  if (dataIn == SCSI_IOCTL_DATA_IN) DataField(record, "in", data, moved, protocol);
  if (sptd.ScsiStatus != 0 && sptd.SenseInfoOffset < sizeof *request) {
    // The sense bytes lie inside the request, at an offset it names itself. The count is cut at
    // the request's end so that nothing behind it is read. They stay in hex in a digest recording
    // too.
    const std::size_t room = sizeof *request - sptd.SenseInfoOffset;
    const std::size_t count = sptd.SenseInfoLength < room ? sptd.SenseInfoLength : room;
    AppendHexField(record, "sense", reinterpret_cast<const std::uint8_t *>(request) + sptd.SenseInfoOffset,
                   count);
  }
  Write(record + "}");
  return result;
}

std::int32_t RecordingDevices::GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) {
  const std::int32_t result = inner().GetDeviceDescriptor(device, descriptor);
  OpenHandle *open = Find(device);
  if (open == nullptr || descriptor == nullptr) return result;
  std::string record = "{\"call\":\"descriptor\"";
  AppendField(record, "handle", open->number);
  AppendField(record, "result", result);
  AppendHexField(record, "descriptor", descriptor, 8);
  Write(record + "}");
  return result;
}

// Adds one transfer to the command's list of steps. Bytes that are not digestible, such as
// wrappers and status, are written in full even in a digest recording.
void RecordingDevices::AddStep(OpenHandle &open, const char *op, std::uint32_t length, std::int32_t result,
                               std::uint32_t count, const std::uint8_t *bytes, std::size_t byteCount,
                               bool digestible) {
  std::string step = "{\"op\":\"";
  step += op;
  step += '"';
  AppendField(step, "length", length);
  AppendField(step, "result", result);
  AppendField(step, "count", count);
  DataField(step, "bytes", bytes, byteCount, !digestible);
  step += '}';
  if (!open.steps.empty()) open.steps += ',';
  open.steps += step;
}

std::int32_t RecordingDevices::WritePipe(HANDLE device, const void *data, std::uint32_t length,
                                         std::uint32_t *transferred) {
  const std::int32_t result = inner().WritePipe(device, data, length, transferred);
  OpenHandle *open = Find(device);
  // Transfers outside a begun command change neither the phase nor the record.
  if (open == nullptr || !open->inCommand) return result;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  const std::uint32_t count = transferred != nullptr ? *transferred : 0;
  const BotPhase phase = open->phases.Next();
  CommandWrapperFields wrapper{};
  const bool isWrapper = phase == BotPhase::Wrapper && ReadCommandWrapper(bytes, length, wrapper);
  // The REQUEST SENSE of a failed command has its own wrapper; its data,
  // the sense, is the device's state and kept whole.
  if (isWrapper) open->protocol = open->wrappers > 0 || IsProtocolCommand(wrapper.block);
  // Counts the wrappers of this command, and only the first one describes it. The count then tells
  // the data phases apart: 1 is the command's own data, 2 the sense data of the REQUEST SENSE that
  // follows.
  if (isWrapper && open->wrappers++ == 0) {
    AppendHexField(open->summary, "cdb", wrapper.block, 16);
    AppendField(open->summary, "dir", wrapper.dataIn ? "in" : "out");
    AppendField(open->summary, "length", wrapper.length);
    AppendField(open->summary, "tag", wrapper.tag);
    open->dataIn = wrapper.dataIn;
  }
  const bool isData = phase == BotPhase::Data;
  if (isData && open->wrappers == 1 && !open->dataIn) DataField(open->summary, "out", bytes, length, open->protocol);
  // The bytes offered are recorded, and the count the device took.
  AddStep(*open, "write", length, result, count, bytes, length, isData && !open->protocol);
  // Moves on even when the transfer failed; a halt cleared or a reset afterwards sets the phase
  // anew.
  open->phases.Advance();
  return result;
}

std::int32_t RecordingDevices::ReadPipe(HANDLE device, void *data, std::uint32_t length,
                                        std::uint32_t *transferred) {
  const std::int32_t result = inner().ReadPipe(device, data, length, transferred);
  OpenHandle *open = Find(device);
  if (open == nullptr || !open->inCommand) return result;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  std::uint32_t count = transferred != nullptr ? *transferred : 0;
  // The bytes are copied out of the caller's buffer, so a count above its length must not be
  // followed.
  if (count > length) count = length;
  const BotPhase phase = open->phases.Next();
  const bool isData = phase == BotPhase::Data;
  if (isData && open->wrappers == 1 && open->dataIn) DataField(open->summary, "in", bytes, count, open->protocol);
  if (isData && open->wrappers == 2) AppendHexField(open->summary, "sense", bytes, count);
  // Only a complete status wrapper of the command itself is split into fields. A short one, or
  // that of the REQUEST SENSE, shows in the steps alone.
  if (phase == BotPhase::Status && open->wrappers == 1 && count == CSW_LENGTH) {
    open->summary += ",\"csw\":{";
    open->summary += "\"signature\":\"";
    // The signature is recorded as it arrived, not compared, so a wrong one shows up in the
    // record.
    AppendHex(open->summary, &bytes[CSW_SIGNATURE], CSW_SIGNATURE_BYTES.size());
    open->summary += "\",\"tag\":" + std::to_string(ReadLE32(&bytes[CSW_TAG]));
    open->summary += ",\"residue\":" + std::to_string(ReadLE32(&bytes[CSW_RESIDUE]));
    open->summary += ",\"status\":" + std::to_string(bytes[CSW_STATUS]) + "}";
  }
  AddStep(*open, "read", length, result, count, bytes, count, isData && !open->protocol);
  open->phases.Advance();
  return result;
}

std::uint32_t RecordingDevices::LogicalDriveStrings(std::uint32_t capacity, char *buffer) {
  const std::uint32_t result = inner().LogicalDriveStrings(capacity, buffer);
  std::string record = "{\"call\":\"drives\"";
  AppendField(record, "capacity", capacity);
  AppendField(record, "result", result);
  record += ",\"roots\":[";
  // The buffer is walked only when the result says the list fitted; otherwise roots stays an empty
  // array.
  if (buffer != nullptr && result < capacity) {
    bool first = true;
    // Roots follow one another, each with its own NUL, and an empty one ends the list: for "C:\"
    // and "E:\" the walk goes from offset 0 to 4 and stops at the NUL at 8.
    for (const char *root = buffer; *root != '\0'; root += std::strlen(root) + 1) {
      if (!first) record += ',';
      first = false;
      AppendString(record, root);
    }
  }
  Write(record + "]}");
  return result;
}

std::uint32_t RecordingDevices::DriveType(const char *root) {
  const std::uint32_t type = inner().DriveType(root);
  std::string record = "{\"call\":\"drive_type\"";
  AppendField(record, "root", root != nullptr ? root : "");
  AppendField(record, "type", type);
  Write(record + "}");
  return type;
}

std::int32_t RecordingDevices::BeginBulkCommand(HANDLE device) {
  const std::int32_t result = inner().BeginBulkCommand(device);
  // A result of 0 is a refusal; StartCommand then writes the finished record at once.
  if (OpenHandle *open = Find(device)) StartCommand(*open, result);
  return result;
}

// A hold that could not be taken fails the command it was for before its
// bracket: recorded as that command's refused bracket, so that a replay
// refuses it the same way.
std::int32_t RecordingDevices::HoldDevice(HANDLE device) {
  const std::int32_t result = inner().HoldDevice(device);
  // A hold that succeeds leaves no record: the command starts with BeginBulkCommand.
  if (result != 0) return result;
  if (OpenHandle *open = Find(device)) StartCommand(*open, result);
  return result;
}

void RecordingDevices::EndBulkCommand(HANDLE device) {
  inner().EndBulkCommand(device);
  OpenHandle *open = Find(device);
  // After a refused begin inCommand is already false, so an end call that comes anyway writes no
  // second record.
  if (open != nullptr && open->inCommand) WriteCommand(*open);
}

std::int32_t RecordingDevices::ClearHalt(HANDLE device, BulkPipe pipe) {
  const std::int32_t result = inner().ClearHalt(device, pipe);
  OpenHandle *open = Find(device);
  if (open == nullptr || !open->inCommand) return result;
  // The begin step is already in the list whenever inCommand is set, so the leading comma has a
  // step before it.
  open->steps += std::string(",{\"op\":\"halt\",\"pipe\":\"") + (pipe == BulkPipe::In ? "in" : "out") +
                 "\",\"result\":" + std::to_string(result) + "}";
  // The core reads the status wrapper next.
  open->phases.ToStatus();
  return result;
}

std::int32_t RecordingDevices::ResetBulkOnly(HANDLE device) {
  const std::int32_t result = inner().ResetBulkOnly(device);
  OpenHandle *open = Find(device);
  if (open == nullptr || !open->inCommand) return result;
  open->steps += ",{\"op\":\"reset\",\"result\":" + std::to_string(result) + "}";
  // The device waits for a command wrapper again.
  open->phases.Restart();
  return result;
}

void RecordingDevices::StartCommand(OpenHandle &open, std::int32_t begun) {
  open.inCommand = true;
  open.phases.Restart();
  open.wrappers = 0;
  open.summary.clear();
  open.steps = "{\"op\":\"begin\",\"result\":" + std::to_string(begun) + "}";
  // A device that could not be taken ends the command here: no end call
  // follows.
  if (begun == 0) WriteCommand(open);
}

void RecordingDevices::WriteCommand(OpenHandle &open) {
  open.inCommand = false;
  std::string record = "{\"call\":\"command\",\"road\":\"bot\"";
  AppendField(record, "device", open.device.c_str());
  AppendField(record, "handle", open.number);
  // Each summary field starts with a comma, so the summary follows the handle directly and may be
  // empty.
  record += open.summary;
  record += ",\"steps\":[" + open.steps + ",{\"op\":\"end\"}]}";
  open.steps.clear();
  open.summary.clear();
  Write(record);
}

namespace {

RecordingDevices *MakeProcessRecorder(IDeviceAccess &devices, ISystemServices &system) {
  RecordSettings settings;
  std::string error;
  if (!ReadRecordSettings(settings, error)) {
    // No error text means that recording was not asked for, which is no fault and stays silent.
    if (!error.empty()) ReportSettingFault(system, error);
    return nullptr;
  }
  auto file = std::make_unique<RecordFile>(settings, &system);
  if (!file->IsOpen()) {
    ReportSettingFault(system, "PELKUSB_RECORD: cannot open " + settings.path + " for appending: " + file->OpenFault());
    return nullptr;
  }
  // Never destroyed, like the platform below it: slots close their handles
  // through it at exit.
  return new RecordingDevices(devices, std::move(file));
}

}  // namespace

// The static is set up once, even with several threads calling, so later changes to the
// environment have no effect. The result is null when recording is off or could not start.
IDeviceAccess *ProcessRecorder(IDeviceAccess &devices, ISystemServices &system) {
  static RecordingDevices *const recorder = MakeProcessRecorder(devices, system);
  // The recorder was built around the first caller's devices; each later call points it at the
  // ones given now.
  if (recorder != nullptr) recorder->SetInner(devices);
  return recorder;
}

}  // namespace pelk::platform::record
