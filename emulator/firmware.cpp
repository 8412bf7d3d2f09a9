/*
 * Turns a command block into data, a status and sense bytes, as a device's firmware would. Both
 * public ways of executing share one path: record the command under the mutex, run the hook,
 * settle on a fault, then find the handler in the route table. The handlers share the lock flag,
 * the busy counter, memory, vendor blocks and last results, so exchanges of several commands, such
 * as a lookup and the fetch of its result, depend on their order. The mutex is dropped only around
 * the hook and procedure code, and other threads may change that state meanwhile. A failed command
 * leaves sense data behind until it is read or replaced.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "emulator/command_set.h"
#include "emulator/emulator.h"

namespace pelk::emu {
namespace {

using namespace commands;

// Block commands, answered only by a device with a medium.
constexpr std::uint8_t OPCODE_TEST_UNIT_READY = 0x00;
constexpr std::uint8_t OPCODE_INQUIRY = 0x12;
constexpr std::uint8_t OPCODE_MODE_SENSE_6 = 0x1A;
constexpr std::uint8_t OPCODE_PREVENT_ALLOW = 0x1E;
constexpr std::uint8_t OPCODE_READ_CAPACITY_10 = 0x25;
constexpr std::uint8_t OPCODE_READ_10 = 0x28;
constexpr std::uint32_t BLOCK_LENGTH = 512;
constexpr std::uint32_t INQUIRY_LENGTH = 36;

constexpr std::uint32_t SERVICE_REPLY_LENGTH = 16;
constexpr std::uint32_t SENSE_LENGTH = 18;

// Copies a block into the host's data area, cut or zero-padded to its length.
std::uint32_t CopyOut(const std::uint8_t *block, std::size_t size, std::uint8_t *data,
                      std::uint32_t length) {
  // The full length is returned, not the bytes copied, so callers report the padding as moved: a
  // 3-byte block asked for as 8 gives 3 bytes, 5 zeros and a count of 8.
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(size, length));
  if (n > 0 && block != nullptr) std::memcpy(data, block, n);
  if (length > n) std::memset(data + n, 0, length - n);
  return length;
}

}  // namespace

Procedure EchoProcedure() {
  return [](Firmware &, const std::vector<std::uint8_t> &arguments) { return arguments; };
}

Procedure InvertProcedure() {
  return [](Firmware &, const std::vector<std::uint8_t> &arguments) {
    std::vector<std::uint8_t> result(arguments);
    for (auto &byte : result) byte ^= 0xFF;
    return result;
  };
}

Procedure ChecksumProcedure() {
  return [](Firmware &, const std::vector<std::uint8_t> &arguments) {
    std::uint32_t sum = 0;
    for (auto byte : arguments) sum += byte;
    // At least four bytes are needed because the sum is written as a 32-bit word. ProcCall cuts
    // the result back to the argument size afterwards, so arguments 01 02 give 03 00 to the host.
    std::vector<std::uint8_t> result(std::max<std::size_t>(arguments.size(), 4), 0);
    PutLittleEndian32(result.data(), sum);
    return result;
  };
}

// The command set, looked up by opcode, then by group and operation for the
// vendor opcode. New commands go here.
const Firmware::Route Firmware::kRoutes[] = {
    {OPCODE_VENDOR, GROUP_SERVICE, OP_IDENTIFY, true, &Firmware::Identify},
    {OPCODE_VENDOR, GROUP_SERVICE, OP_IS_LOCK, true, &Firmware::ServiceReply},
    {OPCODE_VENDOR, GROUP_SERVICE, OP_IS_FINISH, true, &Firmware::ServiceReply},
    {OPCODE_VENDOR, GROUP_SERVICE, OP_LOCK, true, &Firmware::ServiceReply},
    {OPCODE_VENDOR, GROUP_SERVICE, OP_UNLOCK, true, &Firmware::ServiceReply},
    {OPCODE_VENDOR, GROUP_VENDOR_DATA, 1, true, &Firmware::VendorRequest},
    {OPCODE_VENDOR, GROUP_VENDOR_DATA, 2, true, &Firmware::VendorFetch},
    {OPCODE_VENDOR, GROUP_VENDOR_DATA, 3, false, &Firmware::VendorSet},
    {OPCODE_VENDOR, GROUP_REMOTE_PROC, 1, false, &Firmware::ProcLookup},
    {OPCODE_VENDOR, GROUP_REMOTE_PROC, 2, true, &Firmware::ProcLookupResult},
    {OPCODE_VENDOR, GROUP_REMOTE_PROC, 3, false, &Firmware::ProcCall},
    {OPCODE_VENDOR, GROUP_REMOTE_PROC, 4, true, &Firmware::ProcCallResult},
    {OPCODE_MEMORY_READ, -1, -1, true, &Firmware::MemoryRead},
    {OPCODE_MEMORY_WRITE, -1, -1, false, &Firmware::MemoryWrite},
    {OPCODE_REQUEST_SENSE, -1, -1, true, &Firmware::RequestSense},
    {OPCODE_INQUIRY, -1, -1, true, &Firmware::Inquiry, true},
    {OPCODE_TEST_UNIT_READY, -1, -1, false, &Firmware::NoData, true},
    {OPCODE_PREVENT_ALLOW, -1, -1, false, &Firmware::NoData, true},
    {OPCODE_READ_CAPACITY_10, -1, -1, true, &Firmware::ReadCapacity, true},
    {OPCODE_READ_10, -1, -1, true, &Firmware::ReadBlocks, true},
    {OPCODE_MODE_SENSE_6, -1, -1, true, &Firmware::ModeSense, true},
};

// The later initialisers read config_ because the parameter has been moved from. Members are
// initialised in declaration order, so config_ has to be declared ahead of memory_ and lockHeld_.
// Until SetClock is called, time stands at 0.
Firmware::Firmware(FirmwareConfig config)
    : config_(std::move(config)),
      memory_(config_.memorySize, config_.memoryFill),
      nowMs_([] { return std::uint64_t{0}; }),
      lockHeld_(config_.lockHeld) {
  // These join the same list as injected faults, so ClearFaults drops them as well.
  for (const Fault &fault : config_.faults) faults_.Add(fault);
}

Completion Firmware::Execute(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length) {
  return ExecuteTaking(cdb, dataIn, data, length, nullptr);
}

// An empty optional here means that the caller has looked and no fault applies. It differs from
// the null pointer Execute passes, and it keeps one command from spending a fault's count twice.
Completion Firmware::ExecuteWithFault(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length,
                                      const std::optional<Fault> &fault) {
  return ExecuteTaking(cdb, dataIn, data, length, &fault);
}

// taken: the fault its caller took for the command, or nullptr to take one here.
Completion Firmware::ExecuteTaking(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length,
                                   const std::optional<Fault> *taken) {
  // A unique_lock rather than a lock_guard, because the hook step and ProcCall release it and take
  // it again.
  std::unique_lock<std::mutex> lock(mutex_);
  CommandRecord record;
  record.cdb = cdb;
  record.dataIn = dataIn;
  record.length = length;
  // The clock is read once per command, and only when something goes by
  // the command's arrival (the log, an observer or hook, a device busy until
  // a time): a read is a call out to the platform, on every command.
  const bool stamped = config_.keepLog || observer_ || hook_ || busyUntilMs_ != 0;
  // Zero is harmless to FinishedNow when nothing is stamped, since busyUntilMs_ is then 0 too and
  // 0 >= 0 reads as finished.
  record.atMs = arrivedMs_ = stamped ? Now() : 0;
  record.lockHeldOnArrival = lockHeld_;
  // Logged before it runs, so a command that goes unanswered is still in the log, and a hook or
  // procedure that reads the log finds the current command there.
  if (config_.keepLog) log_.push_back(record);
  const Completion done = ExecuteLocked(lock, record, data, taken);
  // The observer runs with the mutex held, so it must not call a method that locks it. It gets the
  // lock state after the command, while the record holds the state on arrival.
  if (observer_) observer_(record, done, lockHeld_);
  return done;
}

Completion Firmware::ExecuteLocked(std::unique_lock<std::mutex> &lock, const CommandRecord &record,
                                   std::uint8_t *data, const std::optional<Fault> *taken) {
  const Cdb &cdb = record.cdb;
  const bool dataIn = record.dataIn;
  const std::uint32_t length = record.length;
  const bool guarded = cdb[0] == OPCODE_VENDOR &&
                       (cdb[10] == GROUP_VENDOR_DATA || cdb[10] == GROUP_REMOTE_PROC);
  // Only noted, not refused: the command goes on as usual. The check comes before the hook, which
  // could change the lock.
  if (guarded && !lockHeld_) {
    char text[96];
    std::snprintf(text, sizeof text, "command %02X group %02X operation %02X arrived with the lock free",
                  cdb[0], cdb[10], cdb[11]);
    violations_.emplace_back(text);
  }

  // False in the first field means no answer at all. Returning before a fault is picked keeps a
  // dead device from using up the counts of its faults.
  if (lockedUp_) return Completion{false, SCSI_GOOD, 0};

  // The hook runs without the mutex, so that it may script this firmware
  // (or wait for another thread that sends commands) without deadlocking.
  if (hook_) {
    // A copy, because SetHook may replace hook_ while the mutex is free.
    Hook hook = hook_;
    lock.unlock();
    std::optional<Completion> overridden = hook(record, data);
    lock.lock();
    // An overriding hook ends the command here, before Execute would take a fault, so that fault
    // stays armed for a later command.
    if (overridden) return *overridden;
    // Checked again because another command may have locked the device up while the mutex was
    // free.
    if (lockedUp_) return Completion{false, SCSI_GOOD, 0};
  }

  const std::optional<Fault> fault = taken != nullptr ? *taken : faults_.TakeForCommand(cdb);
  const Request request{cdb, dataIn, data, length, lock};
  // A bulk-only kind leaves the command itself alone; it runs like any other, and the framing
  // around it is where such a fault shows.
  if (fault && !IsBulkOnlyFault(fault->kind)) return ApplyFault(request, *fault);
  return Dispatch(request);
}

// The firmware's part of a fault: how the command itself goes wrong.
Completion Firmware::ApplyFault(const Request &r, const Fault &fault) {
  switch (fault.kind) {
    case FaultKind::NoAnswer:
      return Completion{false, SCSI_GOOD, 0};
    case FaultKind::LockUp:
      lockedUp_ = true;
      return Completion{false, SCSI_GOOD, 0};
    case FaultKind::Replug:
      // The mutex is already held, so this must be the Locked variant; Replug would try to lock it
      // a second time.
      ReplugLocked();
      return Completion{false, SCSI_GOOD, 0};
    case FaultKind::CheckCondition:
      return Fail(fault.senseKey, fault.asc);
    case FaultKind::Status:
      // The handler does not run and the sense data stays as it was, unlike CheckCondition, which
      // goes through Fail.
      return Completion{true, fault.status, 0};
    case FaultKind::ShortData: {
      // For data-out the handler simply sees a shorter length: with `bytes` 100 and a 512-byte
      // memory write, the first 100 bytes are stored and 100 are reported.
      if (!r.dataIn) return Dispatch(Request{r.cdb, r.dataIn, r.data, std::min(fault.bytes, r.length), r.lock});
      // The command runs in full, but only the first `bytes` reach the host.
      std::vector<std::uint8_t> scratch(r.length);
      Completion done = Dispatch(Request{r.cdb, r.dataIn, scratch.data(), r.length, r.lock});
      // The handler may move less than the fault allows: an identify with `bytes` 10 still moves
      // 4. Host bytes past this count are left untouched.
      const std::uint32_t moved = std::min({fault.bytes, done.transferred, r.length});
      if (moved > 0) std::memcpy(r.data, scratch.data(), moved);
      done.transferred = moved;
      return done;
    }
    default:
      break;
  }
  Completion done = Dispatch(r);
  // The remaining kinds alter a good reply, so a command that failed, or one that sent data out,
  // passes through unchanged.
  if (done.status != SCSI_GOOD || !r.dataIn) return done;
  if (fault.kind == FaultKind::Signature) {
    const std::uint32_t n = std::min<std::uint32_t>(r.length, 4);
    if (n > 0) std::memcpy(r.data, fault.signature.data(), n);
  } else if (IsLockFamily(r.cdb)) {
    // The words are patched in a full 16-byte copy, so a short request cannot make the patch run
    // past the host's buffer. A 10-byte request gets word 0 and the first two bytes of word 2.
    std::uint8_t reply[SERVICE_REPLY_LENGTH] = {};
    std::memcpy(reply, r.data, std::min(r.length, SERVICE_REPLY_LENGTH));
    if (fault.kind == FaultKind::ReplyLength) PutLittleEndian32(reply, fault.replyLength);
    if (fault.kind == FaultKind::ReplyWord2) PutLittleEndian32(reply + 8, fault.word2);
    std::memcpy(r.data, reply, std::min(r.length, SERVICE_REPLY_LENGTH));
  }
  return done;
}

// Lets a caller learn the fault before it runs the command. The result should go to
// ExecuteWithFault, because Execute would take another one for the same command.
std::optional<Fault> Firmware::TakeFault(const Cdb &cdb) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lockedUp_) return std::nullopt;
  return faults_.TakeForCommand(cdb);
}

// Tells, before any data-out bytes are taken, whether the command is bound to fail. The route
// search has to stay in step with the one in Dispatch, or the two will disagree about a command.
bool Firmware::RefusesBeforeData(const Cdb &cdb, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lockedUp_ || hook_) return false;  // a hook may answer any command
  for (const Route &route : kRoutes) {
    if (route.opcode != cdb[0]) continue;
    if (route.needsMedium && config_.diskBlocks == 0) continue;
    if (route.group >= 0 && route.group != cdb[10]) continue;
    if (route.operation >= 0 && route.operation != cdb[11]) continue;
    // A route that sends data in cannot accept data out, which Dispatch rejects as a wrong
    // direction.
    if (route.dataIn) return true;
    // Memory writes are the one data-out command whose range is tested this early. A ProcCall to
    // an unknown address gives false here and fails only once its handler runs. The 64-bit sum
    // keeps a large offset plus length from wrapping to a small number.
    return cdb[0] == OPCODE_MEMORY_WRITE && MemoryOffset(BigEndian32(cdb, 2)) + std::uint64_t{length} > memory_.size();
  }
  // No route matches, so Dispatch would answer with an invalid opcode.
  return true;
}

bool Firmware::TakeDescriptorFault() {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.TakeDescriptorFault();
}

// Takes the first route that fits; a negative group or operation fits any value. With no disk
// blocks the medium routes are passed over, so INQUIRY on such a device ends as an invalid opcode.
Completion Firmware::Dispatch(const Request &r) {
  for (const Route &route : kRoutes) {
    if (route.opcode != r.cdb[0]) continue;
    if (route.needsMedium && config_.diskBlocks == 0) continue;
    if (route.group >= 0 && route.group != r.cdb[10]) continue;
    if (route.operation >= 0 && route.operation != r.cdb[11]) continue;
    // A data phase in the wrong direction is a malformed command.
    if (r.length > 0 && route.dataIn != r.dataIn) return Fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
    return (this->*route.handler)(r);
  }
  return Fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
}

// Stores the reason for REQUEST SENSE or TakeSense to fetch. A later success does not erase it;
// reading it, a reset, a replug or the next failure does.
Completion Firmware::Fail(std::uint8_t senseKey, std::uint8_t asc) {
  sense_.fill(0);
  sense_[0] = 0x70;  // current error, fixed format
  sense_[2] = senseKey;
  // Additional length: the bytes that follow byte 7, here 18 - 8 = 10.
  sense_[7] = SENSE_LENGTH - 8;
  sense_[12] = asc;
  return Completion{true, SCSI_CHECK_CONDITION, 0};
}

Completion Firmware::Identify(const Request &r) {
  const std::uint32_t n = std::min<std::uint32_t>(r.length, 4);
  if (n > 0) std::memcpy(r.data, config_.signature.data(), n);
  return Completion{true, SCSI_GOOD, n};
}

// Each call may use up a busy poll, so it must run once per IS_FINISH command. With two polls
// left, two calls answer false and the third answers by time alone, comparing the command's
// arrival with busyUntilMs_.
bool Firmware::FinishedNow() {
  if (busyPollsLeft_ > 0) {
    --busyPollsLeft_;
    return false;
  }
  return arrivedMs_ >= busyUntilMs_;
}

Completion Firmware::ServiceReply(const Request &r) {
  std::uint32_t result = 0;
  switch (r.cdb[11]) {
    case OP_IS_LOCK:
      result = lockHeld_ ? 1 : 0;
      break;
    case OP_IS_FINISH:
      result = FinishedNow() ? 1 : 0;
      break;
    // A refused lock is still a good status; the host learns of it from result 0.
    case OP_LOCK:
      // Granted only when free, so two grants never overlap.
      if (!lockHeld_) {
        lockHeld_ = true;
        result = 1;
      }
      break;
    case OP_UNLOCK:
      // Answers whether a held lock was released.
      result = lockHeld_ ? 1 : 0;
      lockHeld_ = false;
      break;
  }
  // Four little-endian words: word 0 holds the reply's own length, 16, and word 2, at byte 8,
  // holds the result. A shorter request gets only the front of it, so fewer than 9 bytes carry no
  // result.
  std::uint8_t reply[SERVICE_REPLY_LENGTH] = {};
  PutLittleEndian32(reply, SERVICE_REPLY_LENGTH);
  PutLittleEndian32(reply + 8, result);
  const std::uint32_t n = std::min(r.length, SERVICE_REPLY_LENGTH);
  if (n > 0) std::memcpy(r.data, reply, n);
  return Completion{true, SCSI_GOOD, n};
}

Completion Firmware::VendorRequest(const Request &r) {
  // The work runs in the background: the data phase carries zeros.
  if (r.length > 0) std::memset(r.data, 0, r.length);
  // The host is expected to poll IS_FINISH this many times before it reads as finished. The
  // counter is overwritten, not added to.
  busyPollsLeft_ = config_.busyPolls;
  // With a single buffer the block is copied now, so a later change to vendorData_ does not reach
  // the pending reply. An unknown code empties the buffer rather than leaving the previous reply
  // in it.
  if (config_.oneReplyBuffer) {
    const auto found = vendorData_.find(r.cdb[12]);
    if (found != vendorData_.end()) {
      replyBuffer_ = found->second;
    } else {
      replyBuffer_.clear();
    }
  }
  return Completion{true, SCSI_GOOD, r.length};
}

Completion Firmware::VendorFetch(const Request &r) {
  // The code in this command is ignored here: after a request for code 5, a fetch for code 6
  // returns block 5. Without the single buffer, the fetch reads the current block by its own code
  // and needs no earlier request.
  if (config_.oneReplyBuffer) {
    return Completion{true, SCSI_GOOD, CopyOut(replyBuffer_.data(), replyBuffer_.size(), r.data, r.length)};
  }
  const auto found = vendorData_.find(r.cdb[12]);
  // An unknown code is not an error; the host gets zeros and a good status.
  if (found == vendorData_.end()) return Completion{true, SCSI_GOOD, CopyOut(nullptr, 0, r.data, r.length)};
  return Completion{true, SCSI_GOOD,
                    CopyOut(found->second.data(), found->second.size(), r.data, r.length)};
}

Completion Firmware::VendorSet(const Request &r) {
  // Replaces the whole block, so a shorter one leaves no old tail, and a set without data leaves
  // an empty block.
  vendorData_[r.cdb[12]].assign(r.data, r.data + r.length);
  return Completion{true, SCSI_GOOD, r.length};
}

Completion Firmware::ProcLookup(const Request &r) {
  // A data phase that brought nothing (cut short by a fault) names nothing.
  const std::uint8_t *end =
      r.length > 0 ? static_cast<const std::uint8_t *>(std::memchr(r.data, 0, r.length)) : nullptr;
  // The name ends at the first zero byte, or at the end of the data when there is none.
  const std::string name = r.length == 0 ? std::string()
                                         : std::string(reinterpret_cast<const char *>(r.data),
                                                       end != nullptr ? static_cast<std::size_t>(end - r.data)
                                                                      : r.length);
  // Cleared first, so a name that is not found reads back as address 0. The lookup itself succeeds
  // either way, and ProcLookupResult is where the host sees the difference. Where names repeat,
  // the first entry wins.
  lastLookupAddress_ = 0;
  for (const auto &entry : config_.procedures) {
    if (entry.name == name) {
      lastLookupAddress_ = entry.address;
      break;
    }
  }
  return Completion{true, SCSI_GOOD, r.length};
}

Completion Firmware::ProcLookupResult(const Request &r) {
  std::uint8_t word[4];
  PutLittleEndian32(word, lastLookupAddress_);
  const std::uint32_t n = std::min<std::uint32_t>(r.length, 4);
  if (n > 0) std::memcpy(r.data, word, n);
  return Completion{true, SCSI_GOOD, n};
}

Completion Firmware::ProcCall(const Request &r) {
  const std::uint32_t address = BigEndian32(r.cdb, 2);
  const auto entry = std::find_if(config_.procedures.begin(), config_.procedures.end(),
                                  [address](const ProcedureEntry &e) { return e.address == address; });
  // An entry without a function counts as unknown. Clearing the old result makes a following
  // ProcCallResult return zeros instead of an earlier call's answer.
  if (entry == config_.procedures.end() || !entry->function) {
    lastCallResult_.clear();
    return Fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
  }
  const std::vector<std::uint8_t> arguments(r.data, r.data + r.length);
  // The function and its poll count are copied out while the mutex is held, because AddProcedure
  // may grow the vector during the call and leave `entry` dangling.
  const Procedure function = entry->function;
  const std::uint32_t procedureBusy = entry->busyPolls;
  // Procedure code runs without the mutex: it may read and write memory
  // through the public interface.
  r.lock.unlock();
  std::vector<std::uint8_t> result = function(*this, arguments);
  r.lock.lock();
  // The result always takes the size of the arguments, cut or filled with zeros.
  result.resize(arguments.size());
  lastCallResult_ = std::move(result);
  // Set after the call, so this sum replaces whatever the procedure set through BusyForPolls. A
  // device setting of 2 and a procedure setting of 3 make five busy polls.
  busyPollsLeft_ = config_.busyPolls + procedureBusy;
  return Completion{true, SCSI_GOOD, r.length};
}

Completion Firmware::ProcCallResult(const Request &r) {
  return Completion{true, SCSI_GOOD,
                    CopyOut(lastCallResult_.data(), lastCallResult_.size(), r.data, r.length)};
}

Completion Firmware::MemoryRead(const Request &r) {
  const std::uint64_t offset = MemoryOffset(BigEndian32(r.cdb, 2));
  // The sum is made in 64 bits so that it cannot wrap past the test. A range that runs over the
  // end fails as a whole and moves nothing, while one ending exactly at the size is accepted.
  if (offset + r.length > memory_.size()) return Fail(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
  memory_.CopyOut(offset, r.data, r.length);
  return Completion{true, SCSI_GOOD, r.length};
}

Completion Firmware::MemoryWrite(const Request &r) {
  const std::uint64_t offset = MemoryOffset(BigEndian32(r.cdb, 2));
  if (offset + r.length > memory_.size()) return Fail(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
  memory_.CopyIn(offset, r.data, r.length);
  return Completion{true, SCSI_GOOD, r.length};
}

Completion Firmware::RequestSense(const Request &r) {
  const std::uint32_t n = std::min(r.length, SENSE_LENGTH);
  if (n > 0) std::memcpy(r.data, sense_.data(), n);
  // Sense is handed over once: a second REQUEST SENSE returns zeros unless a command has failed in
  // between.
  sense_.fill(0);
  return Completion{true, SCSI_GOOD, n};
}

Completion Firmware::Inquiry(const Request &r) {
  if ((r.cdb[1] & 0x01) != 0) return Fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);  // no vital product pages
  std::uint8_t reply[INQUIRY_LENGTH] = {};
  reply[0] = 0x00;  // direct-access block device
  reply[1] = 0x80;  // removable medium
  reply[2] = 0x04;  // version
  reply[3] = 0x02;  // response data format
  // Counts the bytes after this one: 36 - 5 = 31.
  reply[4] = INQUIRY_LENGTH - 5;
  std::memcpy(reply + 8, "PELKUSB ", 8);
  std::memcpy(reply + 16, "EMULATED DEVICE ", 16);
  std::memcpy(reply + 32, "0100", 4);
  const std::uint32_t allocation = static_cast<std::uint32_t>(r.cdb[3]) << 8 | r.cdb[4];
  // The allocation length in the command limits the reply as well as the transfer length: an
  // allocation of 5 returns just the bytes up to this length field.
  const std::uint32_t n = std::min({r.length, allocation, INQUIRY_LENGTH});
  if (n > 0) std::memcpy(r.data, reply, n);
  return Completion{true, SCSI_GOOD, n};
}

Completion Firmware::NoData(const Request &) {
  return Completion{true, SCSI_GOOD, 0};
}

Completion Firmware::ReadCapacity(const Request &r) {
  std::uint8_t reply[8];
  // The route needs a medium, so diskBlocks is at least 1 and the subtraction cannot wrap. For
  // 2048 blocks the reply is 00 00 07 FF 00 00 02 00, most significant byte first.
  const std::uint32_t words[2] = {config_.diskBlocks - 1, BLOCK_LENGTH};  // last block, block length
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < 4; ++i) reply[4 * w + i] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * i));
  const std::uint32_t n = std::min<std::uint32_t>(r.length, sizeof reply);
  if (n > 0) std::memcpy(r.data, reply, n);
  return Completion{true, SCSI_GOOD, n};
}

Completion Firmware::ReadBlocks(const Request &r) {
  const std::uint64_t first = BigEndian32(r.cdb, 2);
  const std::uint64_t count = static_cast<std::uint32_t>(r.cdb[7]) << 8 | r.cdb[8];
  // Blocks 98 and 99 of a 100-block disk pass, as 98 + 2 = 100; a count of 3 fails. A count of 0
  // is good and moves nothing.
  if (first + count > config_.diskBlocks) return Fail(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.length, count * BLOCK_LENGTH));
  if (n > 0) std::memset(r.data, 0, n);  // the medium holds zeros
  return Completion{true, SCSI_GOOD, n};
}

Completion Firmware::ModeSense(const Request &r) {
  // The header alone: no pages, no block descriptor, not write-protected.
  const std::uint8_t reply[4] = {3, 0, 0, 0};
  // Byte 4 of the command is the allocation length. The leading 3 in the reply counts the header
  // bytes after it.
  const std::uint32_t n = std::min<std::uint32_t>({r.length, r.cdb[4], sizeof reply});
  if (n > 0) std::memcpy(r.data, reply, n);
  return Completion{true, SCSI_GOOD, n};
}

// An empty function set through SetClock reads as 0. During a command the clock is called with the
// mutex held, so it must not call back into a method that locks.
std::uint64_t Firmware::Now() const { return nowMs_ ? nowMs_() : 0; }

// Reads and clears the sense data as REQUEST SENSE does, but without a command, so nothing is
// logged and no fault is spent.
std::array<std::uint8_t, 18> Firmware::TakeSense() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::array<std::uint8_t, 18> sense = sense_;
  sense_.fill(0);
  return sense;
}

void Firmware::SetClock(std::function<std::uint64_t()> nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  nowMs_ = std::move(nowMs);
}

void Firmware::SetSignature(std::array<std::uint8_t, 4> signature) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.signature = signature;
}

// Takes effect at the next vendor request or procedure call; BusyForPolls changes the count that
// is running now.
void Firmware::SetBusyPolls(std::uint32_t polls) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.busyPolls = polls;
}

void Firmware::BusyForPolls(std::uint32_t polls) {
  std::lock_guard<std::mutex> lock(mutex_);
  busyPollsLeft_ = polls;
}

// Works together with the poll count: IS_FINISH answers 1 only when the polls are used up and the
// command arrived at or after this time.
void Firmware::BusyUntil(std::uint64_t deviceTimeMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  busyUntilMs_ = deviceTimeMs;
}

void Firmware::SetLockHeld(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  lockHeld_ = held;
}

// Added at the end, so an existing entry with the same name or address is still found first.
void Firmware::AddProcedure(ProcedureEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.procedures.push_back(std::move(entry));
}

void Firmware::InjectFault(const Fault &fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.Add(fault);
}

void Firmware::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.Clear();
}

// Ends a lock-up and drops the sense data, but unlike a replug keeps the service lock and the busy
// state.
void Firmware::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  lockedUp_ = false;
  sense_.fill(0);
}

void Firmware::Replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReplugLocked();
}

// The caller must hold the mutex. Memory, vendor blocks, armed faults and the last lookup and call
// results survive a replug.
void Firmware::ReplugLocked() {
  replugs_.fetch_add(1, std::memory_order_release);
  lockedUp_ = false;
  lockHeld_ = false;
  busyPollsLeft_ = 0;
  busyUntilMs_ = 0;
  sense_.fill(0);
}

// Atomic, so it can be read without the mutex, even from an observer or while a command is
// running.
std::uint32_t Firmware::Replugs() const { return replugs_.load(std::memory_order_acquire); }

bool Firmware::LockedUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lockedUp_;
}

// A command whose hook is already running keeps its own copy. While a hook is set,
// RefusesBeforeData answers false for every command.
void Firmware::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void Firmware::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

bool Firmware::LockHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lockHeld_;
}

// Returns a copy, so the caller can walk it while commands go on being logged.
std::vector<CommandRecord> Firmware::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void Firmware::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

// More lenient than the memory read command: a range over the end is cut, not refused. With 1000
// bytes of memory, 50 bytes from offset 990 give 10, and a start at or past the end gives an empty
// vector.
std::vector<std::uint8_t> Firmware::ReadMemory(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t offset = MemoryOffset(address);
  if (offset >= memory_.size()) return {};
  const std::size_t n = std::min<std::size_t>(length, memory_.size() - offset);
  return std::vector<std::uint8_t>(memory_.begin() + offset, memory_.begin() + offset + n);
}

void Firmware::WriteMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t offset = MemoryOffset(address);
  if (offset >= memory_.size()) return;
  // Bytes that would land past the end are dropped without notice, and the offset test above keeps
  // this subtraction from wrapping.
  const std::size_t n = std::min(bytes.size(), memory_.size() - offset);
  memory_.CopyIn(offset, bytes.data(), n);
}

std::uint32_t Firmware::MemorySize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::uint32_t>(memory_.size());
}

std::map<std::uint8_t, std::vector<std::uint8_t>> Firmware::VendorData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vendorData_;
}

// With the single reply buffer, a reply already requested keeps its old contents; the new block
// shows after the next request.
void Firmware::SetVendorData(std::uint8_t code, std::vector<std::uint8_t> block) {
  std::lock_guard<std::mutex> lock(mutex_);
  vendorData_[code] = std::move(block);
}

// The list only grows: neither ClearLog, Reset nor Replug empties it.
std::vector<std::string> Firmware::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

}  // namespace pelk::emu
