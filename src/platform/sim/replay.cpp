/*
 * Answers device requests by walking a parsed recording. Each device has a cursor, next, into its
 * recorded commands, shared by the handles open on it, while the position inside a bulk-only
 * command belongs to one handle. PassThroughDirect uses up one command per call. A bulk-only
 * command is claimed by BeginBulkCommand, stepped through by WritePipe, ReadPipe, ClearHalt and
 * ResetBulkOnly, and checked for leftover steps by EndBulkCommand. A mismatch marks the device
 * broken in the recording itself, so reopening the device does not revive it. The device calls
 * take mutex_; the private helpers expect it held.
 */
#include "platform/sim/replay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/device_names.h"
#include "platform/pass_through_record.h"
#include "platform/setting_fault.h"
#include "platform/sim/recording_reader.h"
#include "platform/record/sha256.h"
#include "platform/sim/sim_config.h"
#include "platform/wire_format.h"

namespace pelk::sim {

using platform::record::BotPhase;
using platform::record::BotPhases;
using platform::record::WireNotation;
using json = nlohmann::json;
using namespace recorded;

namespace {

// Counts up in steps of 4 from 0x7000000. The counter in sim_calls.h starts at 0x1000, so the two
// ranges stay apart until that one has issued some 29 million handles.
HANDLE NewReplayHandle() {
  static std::atomic<std::uintptr_t> next{0x7000000};
  return reinterpret_cast<HANDLE>(next.fetch_add(4));
}

// Gives the text that a recorded command's dir is compared with. A code that is neither in nor out
// becomes "none", and so matches a recorded "none".
const char *DirectionOfDataIn(std::uint8_t dataIn) {
  return dataIn == SCSI_IOCTL_DATA_IN ? "in" : dataIn == SCSI_IOCTL_DATA_OUT ? "out" : "none";
}

// A reset or end step is described by its bare name, since only transfers have a length and only
// halts name a pipe.
std::string DescribeStep(const Step &step) {
  std::string text = OpName(step.op);
  if (step.op == Step::Op::Write || step.op == Step::Op::Read) text += " of " + std::to_string(step.length);
  if (step.op == Step::Op::Halt) text += step.pipe == BulkPipe::In ? " of bulk-in" : " of bulk-out";
  return text;
}

}  // namespace

// State of one open handle. active points into a commands vector inside recording_, so that vector
// must not grow or be reordered while a handle holds the pointer.
struct ReplayDevices::Handle {
  // Kept beside the device name because descriptors are looked up by path and commands by device.
  std::string path;
  std::string device;
  // The bulk-only command in progress: its record, its number on the
  // device, the next step, and the tags of the wrappers of both sides.
  Command *active = nullptr;
  // Counted from 1, as the trace shows it.
  std::size_t number = 0;
  // Index into active->steps. Step 0 holds the outcome of the begin call, so the first transfer is
  // step 1.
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
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<ReplayDevices>(new ReplayDevices(std::move(recording), trace));
}

ReplayDevices::ReplayDevices(std::unique_ptr<Recording> recording, platform::ISystemServices &trace)
    : recording_(std::move(recording)), trace_(trace) {}

// Defaulted here because Handle and Recording are incomplete types in the header, and unique_ptr
// needs them complete to delete them.
ReplayDevices::~ReplayDevices() = default;

ReplayDevices::Handle *ReplayDevices::Find(HANDLE device) {
  const auto found = handles_.find(device);
  return found == handles_.end() ? nullptr : found->second.get();
}

// Overwrites brokenAt without looking, so callers must check that the device is not broken yet;
// that keeps the number of the first difference.
void ReplayDevices::Differs(const std::string &device, std::size_t number, const std::string &how) {
  DeviceCommands &commands = recording_->devices[device];
  commands.broken = true;
  commands.brokenAt = number;
  trace_.Trace(("[Replay] " + device + ": command " + std::to_string(number) + " " + how + "\n").c_str());
}

// Adds why the recording ends early, if that is known; the size limit is named first when both
// causes are set.
void ReplayDevices::NotRecorded(const std::string &device, std::size_t number, const std::string &got) {
  Differs(device, number,
          std::string("is not in the recording") +
              (recording_->cutAtLimit     ? " (it stopped at its size limit)"
               : recording_->cutAtLine != 0 ? " (it was cut short at line " + std::to_string(recording_->cutAtLine) + ")"
                                            : std::string()) +
              ": got " + got);
}

// An unknown handle gives nullptr silently, while a broken device traces a line at each attempt.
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
  // A recorded number of 0 makes this open fail as well. Any other number only says that the open
  // succeeds, since the caller gets a fresh handle.
  if (number == nullptr || *number == 0) return INVALID_HANDLE_VALUE;
  auto handle = std::make_unique<Handle>();
  handle->path = path;
  // Paths that give the same device name share one command cursor and one broken state.
  handle->device = platform::record::DeviceNameOfPath(path);
  const HANDLE device = NewReplayHandle();
  handles_[device] = std::move(handle);
  return device;
}

// Closing an unknown handle does nothing. The cursor lives in recording_, so a later open of the
// device carries on from the same command.
void ReplayDevices::CloseDevice(HANDLE device) {
  std::lock_guard<std::mutex> guard(mutex_);
  handles_.erase(device);
}

// Compares kind, command block, direction, length and sent data in turn, and moves the cursor only
// after all of them match. A command that differs is therefore still counted by CommandsLeft.
std::int32_t ReplayDevices::PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *request) {
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = request != nullptr ? Live(device) : nullptr;
  if (handle == nullptr) return 0;
  SCSI_PASS_THROUGH_DIRECT &sptd = request->sptd;
  const std::string &name = handle->device;
  DeviceCommands &commands = recording_->devices[name];
  const std::string got = WireNotation(name, WireRoad::PassThrough, sptd.Cdb, sptd.DataIn == SCSI_IOCTL_DATA_IN,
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
  const std::string expected =
      WireNotation(name, WireRoad::PassThrough, command.cdb.data(), command.dir == "in", command.length);
  // All 16 bytes of the block are compared, including those past the end of a shorter command, so
  // unused bytes must match too.
  if (std::memcmp(command.cdb.data(), sptd.Cdb, 16) != 0 || command.dir != DirectionOfDataIn(sptd.DataIn) ||
      command.length != sptd.DataTransferLength) {
    Differs(name, number, "differs: expected " + expected + ", got " + got);
    return 0;
  }
  auto *data = static_cast<std::uint8_t *>(sptd.DataBuffer);
  std::size_t at = 0;
  // Only data sent to the device can be compared; a null buffer counts as zero bytes.
  if (command.dir == "out" && !command.out.Matches(data, data != nullptr ? sptd.DataTransferLength : 0, at)) {
    Differs(name, number,
            "differs in the data sent" +
                command.out.Difference(data, data != nullptr ? sptd.DataTransferLength : 0, at) + ": " + got);
    return 0;
  }
  ++commands.next;
  // The lengths are equal by now, so the minimum only matters if the recording claims more moved
  // bytes than were asked for. A request for 512 bytes that was answered with 36 copies 36 and
  // reports 36 as its new length.
  const std::uint32_t moved = std::min(command.moved, sptd.DataTransferLength);
  if (command.dir == "in") command.in.CopyTo(data, moved);
  sptd.DataTransferLength = moved;
  sptd.ScsiStatus = command.status;
  // The sense copy is bounded by the recorded sense, the caller's SenseInfoLength and the room
  // left in the request after the offset. With 18 recorded bytes, a SenseInfoLength of 12 and
  // ample room, 12 are copied. An offset at or past the end of the request copies nothing.
  if (!command.sense.empty() && sptd.SenseInfoOffset < sizeof *request) {
    const std::size_t room = sizeof *request - sptd.SenseInfoOffset;
    const std::size_t count = std::min({command.sense.size(), std::size_t{sptd.SenseInfoLength}, room});
    std::memcpy(reinterpret_cast<std::uint8_t *>(request) + sptd.SenseInfoOffset, command.sense.data(), count);
  }
  return command.result;
}

// Uses Find and not Live, so descriptors are still answered after the device has differed.
std::int32_t ReplayDevices::GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) {
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Find(device);
  if (handle == nullptr || descriptor == nullptr) return 0;
  const Descriptor *answer = recording_->descriptors[handle->path].Take();
  if (answer == nullptr) return 0;
  std::memcpy(descriptor, answer->bytes.data(), 8);
  return answer->result;
}

// Returns 1 with active left null when the next command cannot be claimed, so the failure shows at
// the first transfer instead of here.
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
  // The cursor moves at the start of a bulk-only command, not after a match as for pass-through.
  // With next at 4, both next and number become 5.
  handle->number = ++commands.next;
  handle->phases.Restart();
  // A recorded failure to begin uses up the command but leaves active null, so none of its steps
  // can be replayed.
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
  // A device that is already broken has reported its difference, so the early end is not reported
  // again. With five steps (begin, three transfers, end) and step at 2, the trace says it ended
  // after transfer 1 of 3.
  if (command.steps[handle->step].op != Step::Op::End && !recording_->devices[handle->device].broken) {
    Differs(handle->device, handle->number,
            "differs: it ended after transfer " + std::to_string(handle->step - 1) + " of " +
                std::to_string(command.steps.size() - 2));
  }
}

std::int32_t ReplayDevices::WritePipe(HANDLE device, const void *data, std::uint32_t length,
                                      std::uint32_t *transferred) {
  // Cleared before any check, so each failing return reports zero bytes.
  if (transferred != nullptr) *transferred = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  Handle *handle = Live(device);
  if (handle == nullptr) return 0;
  const std::string &name = handle->device;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  CommandWrapperFields host{};
  // Parsed before active is examined, so that the messages below can show the command block and
  // not just a byte count.
  const bool isWrapper = handle->phases.Next() == BotPhase::Wrapper && ReadCommandWrapper(bytes, length, host);
  const std::string got = isWrapper ? WireNotation(name, WireRoad::BulkOnly, host.block, host.dataIn, host.length)
                                    : "a write of " + std::to_string(length) + " bytes";
  DeviceCommands &commands = recording_->devices[name];
  // No command was claimed: either the recording has run out, or what comes next there is named as
  // the expected command. The cursor has not moved for this command, hence next + 1.
  if (handle->active == nullptr) {
    if (commands.next >= commands.commands.size()) {
      NotRecorded(name, commands.next + 1, got);
    } else {
      const Command &next = commands.commands[commands.next];
      const std::string expected =
          next.bulkOnly ? std::string("another bulk-only command")
                        : WireNotation(name, WireRoad::PassThrough, next.cdb.data(), next.dir == "in", next.length);
      Differs(name, commands.next + 1, "differs: expected " + expected + ", got " + got);
    }
    return 0;
  }
  const Step &step = handle->active->steps[handle->step];
  const std::string where = "transfer " + std::to_string(handle->step);
  // The requested length must equal the recorded one; the number of bytes that actually moved is a
  // separate value, step.count.
  if (step.op != Step::Op::Write || step.length != length) {
    Differs(name, handle->number, "differs at " + where + ": expected " + DescribeStep(step) + ", got " + got);
    return 0;
  }
  const BotPhase phase = handle->phases.Next();
  if (phase == BotPhase::Wrapper) {
    CommandWrapperFields recorded{};
    const auto *recordedBytes = reinterpret_cast<const std::uint8_t *>(step.bytes.bytes.data());
    const bool readable = ReadCommandWrapper(recordedBytes, step.bytes.bytes.size(), recorded);
    // Wrappers are compared by block, direction and length instead of byte by byte, because the
    // tag may differ from run to run.
    if (!isWrapper || !readable || std::memcmp(host.block, recorded.block, 16) != 0 ||
        host.dataIn != recorded.dataIn || host.length != recorded.length) {
      const std::string expected =
          readable ? WireNotation(name, WireRoad::BulkOnly, recorded.block, recorded.dataIn, recorded.length)
                   : DescribeStep(step);
      Differs(name, handle->number, "differs: expected " + expected + ", got " + got);
      return 0;
    }
    // ReadPipe needs both tags to translate the status wrapper that belongs to this command.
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
  // The recorded count is reported even when it is below length, so a short write happens again.
  // The step and the phase advance even if the recorded result is a failure.
  if (transferred != nullptr) *transferred = step.count;
  ++handle->step;
  handle->phases.Advance();
  return step.result;
}

// Hands out the recorded bytes of the current step. The tag is patched before the phase advances,
// since the check relies on the phase of this very transfer.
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
  if (bytes != nullptr && handle->phases.Next() == BotPhase::Status && count == CSW_LENGTH &&
      ReadLE32(&bytes[CSW_TAG]) == handle->recordedTag) {
    // With a recorded tag of 7 and a host tag of 21, a status carrying 7 goes out with 21. A
    // status that did not carry its own wrapper's tag in the recording is left as it is, so that
    // mismatch is replayed too.
    WriteLE32(&bytes[CSW_TAG], handle->hostTag);
  }
  if (transferred != nullptr) *transferred = count;
  ++handle->step;
  handle->phases.Advance();
  return step.result;
}

// The handle and its active command are checked before Broken, so a call outside a command fails
// without a trace line.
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
  // The next transfer is now taken for the status, which lets ReadPipe patch its tag even if the
  // data phase was cut off by the halt.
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
  // After a reset the next write is treated as a wrapper again, although it still belongs to the
  // same recorded command.
  handle->phases.Restart();
  return step.result;
}

std::uint32_t ReplayDevices::LogicalDriveStrings(std::uint32_t capacity, char *buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  const DriveList *answer = recording_->drives.Take();
  // Without a recorded answer the list is empty. The size is passed along because drive strings
  // contain zero bytes between their entries.
  const std::string list = answer != nullptr ? answer->list : std::string();
  return platform::AnswerDriveStrings(list.data(), static_cast<std::uint32_t>(list.size()), capacity, buffer);
}

// A root that was never asked about in the recording gets the same answer as a drive that does not
// exist.
std::uint32_t ReplayDevices::DriveType(const char *root) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = recording_->driveTypes.find(root != nullptr ? root : "");
  if (found == recording_->driveTypes.end()) return DRIVE_NO_ROOT_DIR;
  const std::uint32_t *type = found->second.Take();
  return type != nullptr ? *type : DRIVE_NO_ROOT_DIR;
}

// The cursor moves only while it is below the number of commands, so the unsigned subtraction
// cannot wrap. Ten commands with next at 7 leave 3. A bulk-only command stops counting once it has
// begun, even if it never finishes.
std::size_t ReplayDevices::CommandsLeft() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t left = 0;
  for (const auto &device : recording_->devices) left += device.second.commands.size() - device.second.next;
  return left;
}

}  // namespace pelk::sim
