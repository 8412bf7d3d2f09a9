// A model of the maker's device firmware, device side only.
//
// Nothing here knows about the host library or its platform layer: a
// Firmware takes 16-byte vendor command blocks with their data phase and
// answers them as the device would, so the same model can sit behind the
// simulated platform, a USB gadget or a SCSI target. The two personalities
// wrap it the way real hardware presents it:
//   DriveDevice     a drive letter; commands arrive as SCSI pass-through
//   BulkOnlyDevice  a still-image device; raw bytes on its bulk pipes,
//                   carrying the USB Mass Storage Bulk-Only Transport
//
// Every class is thread-safe: host threads may drive one device at once, as
// they do with real hardware.
#pragma once

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <new>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/fault.h"

namespace pelk::emu {

// A function the firmware offers to remote calls: takes the argument block
// and returns the result block (resized to the argument length by the
// firmware). Runs on the device, so it may read and write device memory.
class Firmware;

// The device's memory: bytes of one fill. Memory filled with 0 comes from
// the system's zeroed pages and is touched only where commands reach it, so
// a world of large devices starts at once and costs only what it uses. A
// read of a piece that nothing has written yet fills the caller's buffer
// with zeros rather than copying them: a first read of those pages would
// map them one page fault at a time, which a real device's memory never
// costs.
class DeviceMemory {
 public:
  static constexpr std::size_t PIECE = 64 * 1024;  // the unit of "written yet"

  DeviceMemory(std::size_t size, std::uint8_t fill)
      : bytes_(static_cast<std::uint8_t *>(std::calloc(size != 0 ? size : 1, 1))),
        size_(size),
        written_((size + PIECE - 1) / PIECE, fill != 0) {
    if (!bytes_) throw std::bad_alloc();
    if (fill != 0) std::fill_n(bytes_.get(), size, fill);
  }
  std::size_t size() const { return size_; }
  // Writable access to all of it: from then on every piece counts as written.
  std::uint8_t *data() {
    std::fill(written_.begin(), written_.end(), true);
    return bytes_.get();
  }
  const std::uint8_t *data() const { return bytes_.get(); }
  std::uint8_t *begin() { return data(); }
  const std::uint8_t *begin() const { return bytes_.get(); }

  // length bytes from offset into out; the caller has checked the range.
  void CopyOut(std::size_t offset, std::uint8_t *out, std::size_t length) const {
    while (length > 0) {
      const std::size_t piece = offset / PIECE;
      const std::size_t n = std::min(length, (piece + 1) * PIECE - offset);
      if (written_[piece]) {
        std::memcpy(out, bytes_.get() + offset, n);
      } else {
        std::memset(out, 0, n);
      }
      out += n;
      offset += n;
      length -= n;
    }
  }
  // length bytes from in at offset; the caller has checked the range.
  void CopyIn(std::size_t offset, const std::uint8_t *in, std::size_t length) {
    if (length == 0) return;
    for (std::size_t piece = offset / PIECE; piece <= (offset + length - 1) / PIECE; ++piece) written_[piece] = true;
    std::memcpy(bytes_.get() + offset, in, length);
  }

 private:
  struct Free {
    void operator()(std::uint8_t *p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t[], Free> bytes_;
  std::size_t size_;
  std::vector<bool> written_;  // per PIECE: written since it was made
};

using Procedure = std::function<std::vector<std::uint8_t>(Firmware &, const std::vector<std::uint8_t> &)>;

struct ProcedureEntry {
  std::string name;
  std::uint32_t address = 0;
  Procedure function;
  std::uint32_t busyPolls = 0;  // finish queries that report "working" after a call
};

// Built-in procedures for demos and tests.
Procedure EchoProcedure();      // result = arguments
Procedure InvertProcedure();    // every byte XOR 0xFF
Procedure ChecksumProcedure();  // first 4 bytes: sum of all argument bytes, LE

struct FirmwareConfig {
  std::array<std::uint8_t, 4> signature{{'P', 'E', 'L', 'K'}};
  std::uint32_t memorySize = 0x10000;  // device memory from memoryBase
  // Device address of the first byte of memory. The window runs on through
  // 0xFFFFFFFF to 0, as 32-bit device addresses do.
  std::uint32_t memoryBase = 0;
  std::uint8_t memoryFill = 0;
  std::uint32_t busyPolls = 0;         // finish queries answering "working" after each request or call
  bool lockHeld = false;               // device lock held at start
  bool keepLog = true;                 // record commands (and CBWs); off for long-running worlds
  // Blocks of 512 bytes of a read-only medium of zeros. Non-zero: the device
  // also answers the block commands a host's mass-storage driver sends while
  // it binds (INQUIRY with the removable bit, TEST UNIT READY, READ
  // CAPACITY(10), READ(10), MODE SENSE(6), PREVENT ALLOW MEDIUM REMOVAL).
  // 0: those opcodes are unknown, as they are to the vendor firmware alone.
  std::uint32_t diskBlocks = 0;
  // A firmware with one reply buffer: a vendor-data request copies its
  // code's block there, and a fetch reads that buffer whatever its code, so
  // a request of another host between a request and its fetch shows as the
  // other's block. Off: each fetch reads its own code's block.
  bool oneReplyBuffer = false;
  std::vector<ProcedureEntry> procedures;
  std::vector<Fault> faults;           // armed at start, in order
};

// One command as the firmware received it.
struct CommandRecord {
  Cdb cdb{};
  bool dataIn = false;
  std::uint32_t length = 0;       // data phase length the host offered
  std::uint64_t atMs = 0;         // device clock when it arrived
  bool lockHeldOnArrival = false;
};

// What a command did.
struct Completion {
  bool answered = true;           // false: the device did not answer (hung, unplugged)
  std::uint8_t status = SCSI_GOOD;
  std::uint32_t transferred = 0;  // data bytes actually moved
};

class Firmware {
 public:
  explicit Firmware(FirmwareConfig config = {});

  // Runs one command. data is the host's data area of `length` bytes: filled
  // for a data-in command, read for a data-out command.
  Completion Execute(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length);
  // The same for a personality that took the command's fault itself when
  // the command arrived (TakeFault): the firmware applies the fault's
  // firmware part and takes none of its own.
  Completion ExecuteWithFault(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length,
                              const std::optional<Fault> &fault);
  // The fault that strikes this command, counted as the command arrives;
  // nothing while the firmware is locked up.
  std::optional<Fault> TakeFault(const Cdb &cdb);
  // Whether a command with a data-out phase of length bytes fails on its
  // command block alone, before any of its data (no such command, a data
  // phase in the wrong direction, a memory write outside memory).
  bool RefusesBeforeData(const Cdb &cdb, std::uint32_t length);
  bool TakeDescriptorFault();

  // Fixed-format sense data (18 bytes) of the last failed command; cleared by
  // reading, as REQUEST SENSE does.
  std::array<std::uint8_t, 18> TakeSense();

  // The device's clock, for "busy until" scripts; a simulated platform points
  // it at its own clock. Defaults to a clock that stays at 0.
  void SetClock(std::function<std::uint64_t()> nowMs);

  // Scripting.
  void SetSignature(std::array<std::uint8_t, 4> signature);
  void SetBusyPolls(std::uint32_t polls);          // after every later request or call
  void BusyForPolls(std::uint32_t polls);          // from now on, once
  void BusyUntil(std::uint64_t deviceTimeMs);      // report working until then
  void SetLockHeld(bool held);
  void AddProcedure(ProcedureEntry entry);
  void InjectFault(const Fault &fault);
  void ClearFaults();
  void Reset();  // ends a lock-up; keeps memory, vendor data and procedures
  // Unplugged and plugged in again: the lock-up ends, the device lock is
  // free, no work is pending; memory, vendor data and procedures stay.
  // Handles a host opened before stop reaching the device (see Replugs).
  void Replug();
  std::uint32_t Replugs() const;  // how many replugs so far
  bool LockedUp() const;

  // Called for every command before the firmware acts on it; returning a
  // Completion overrides the firmware's own handling.
  using Hook = std::function<std::optional<Completion>(const CommandRecord &, std::uint8_t *data)>;
  void SetHook(Hook hook);

  // Called once every command has run, on the thread that sent it and with
  // the firmware's mutex still held, so that observations of several host
  // threads come in the order the device acted on them. lockHeldAfter is
  // the device lock as the command left it. Must not call into this
  // firmware.
  using Observer = std::function<void(const CommandRecord &, const Completion &, bool lockHeldAfter)>;
  void SetObserver(Observer observer);

  // Inspection.
  bool LockHeld() const;
  std::vector<CommandRecord> Log() const;
  void ClearLog();
  // By device address, as the memory commands see it.
  std::vector<std::uint8_t> ReadMemory(std::uint32_t address, std::uint32_t length) const;
  void WriteMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
  std::uint32_t MemorySize() const;
  // The memory's own bytes, where the memory commands copy from and to (for
  // a benchmark that compares them with a plain copy between the same two
  // buffers: a copy's speed depends on where its ends lie in their pages).
  // Unlocked: only while no command runs.
  std::uint8_t *MemoryBytes() { return memory_.data(); }
  std::map<std::uint8_t, std::vector<std::uint8_t>> VendorData() const;
  void SetVendorData(std::uint8_t code, std::vector<std::uint8_t> block);

  // Breaches of the service protocol seen so far: a vendor-data or
  // remote-call command that arrived while the device lock was free.
  std::vector<std::string> Violations() const;

 private:
  // One command on its way through the handlers.
  struct Request {
    const Cdb &cdb;
    bool dataIn;
    std::uint8_t *data;
    std::uint32_t length;
    // The command's own hold on mutex_, for a handler that must let go of it.
    std::unique_lock<std::mutex> &lock;
  };
  using Handler = Completion (Firmware::*)(const Request &);
  struct Route {
    std::uint8_t opcode;
    std::int16_t group;      // -1: any (commands other than the vendor opcode)
    std::int16_t operation;
    bool dataIn;             // the direction the command's data phase takes
    Handler handler;
    bool needsMedium = false;  // a block command: known only with diskBlocks
  };
  static const Route kRoutes[];

  // Handlers; called with mutex_ held (held through `lock` where they must
  // let go of it to run procedure code).
  Completion Identify(const Request &r);
  Completion ServiceReply(const Request &r);
  Completion VendorRequest(const Request &r);
  Completion VendorFetch(const Request &r);
  Completion VendorSet(const Request &r);
  Completion ProcLookup(const Request &r);
  Completion ProcLookupResult(const Request &r);
  Completion ProcCall(const Request &r);
  Completion ProcCallResult(const Request &r);
  Completion MemoryRead(const Request &r);
  Completion MemoryWrite(const Request &r);
  Completion RequestSense(const Request &r);
  Completion Inquiry(const Request &r);
  Completion NoData(const Request &r);
  Completion ReadCapacity(const Request &r);
  Completion ReadBlocks(const Request &r);
  Completion ModeSense(const Request &r);
  Completion Fail(std::uint8_t senseKey, std::uint8_t asc);
  std::uint32_t MemoryOffset(std::uint32_t address) const { return address - config_.memoryBase; }
  Completion Dispatch(const Request &r);
  Completion ExecuteTaking(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length,
                           const std::optional<Fault> *taken);
  Completion ExecuteLocked(std::unique_lock<std::mutex> &lock, const CommandRecord &record,
                           std::uint8_t *data, const std::optional<Fault> *taken);
  Completion ApplyFault(const Request &r, const Fault &fault);
  void ReplugLocked();
  bool FinishedNow();
  std::uint64_t Now() const;

  mutable std::mutex mutex_;
  FirmwareConfig config_;
  DeviceMemory memory_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> vendorData_;
  std::vector<std::uint8_t> replyBuffer_;  // FirmwareConfig::oneReplyBuffer
  FaultList faults_;
  std::vector<CommandRecord> log_;
  std::vector<std::string> violations_;
  std::function<std::uint64_t()> nowMs_;
  Hook hook_;
  Observer observer_;
  bool lockHeld_ = false;
  bool lockedUp_ = false;
  // Read without the mutex: every request through a handle checks it.
  std::atomic<std::uint32_t> replugs_{0};
  std::uint32_t busyPollsLeft_ = 0;
  std::uint64_t busyUntilMs_ = 0;
  std::uint64_t arrivedMs_ = 0;  // device clock when the command under way arrived
  std::uint32_t lastLookupAddress_ = 0;
  std::vector<std::uint8_t> lastCallResult_;
  std::array<std::uint8_t, 18> sense_{};
};

enum class DriveKind { Removable, Fixed };

// A drive letter backed by the firmware (removable) or an ordinary disk
// (fixed; it never answers vendor commands).
class DriveDevice {
 public:
  DriveDevice(char letter, DriveKind kind, FirmwareConfig config = {});
  char Letter() const { return letter_; }
  DriveKind Kind() const { return kind_; }
  Firmware &Fw() { return firmware_; }

  // A command as the drive's pass-through sees it: a removable drive hands
  // it to the firmware; a fixed disk refuses every vendor command with
  // CHECK CONDITION, ILLEGAL REQUEST / INVALID OPCODE.
  Completion Execute(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length);
  std::array<std::uint8_t, 18> TakeSense();

 private:
  char letter_;
  DriveKind kind_;
  Firmware firmware_;
};

// A still-image device: the firmware behind a Bulk-Only Transport on two
// bulk pipes, as its own firmware would run it. Each CBW is checked (31
// bytes, "USBC", flags, LUN 0, command block length 1..16); an invalid one
// halts both pipes. A failed command answers CSW status 1 and leaves its
// sense data for REQUEST SENSE.
//
// Like real hardware, it does not forgive a host that loses its place: bytes
// it has queued on bulk-in (data, then the CSW) stay queued until read; while
// it has them, or while a command it never answered is pending, a write to
// bulk-out is not taken; in its data-out phase any bytes written are data. A
// halted pipe fails every transfer until its halt is cleared. A device
// that halts a pipe in the data phase (a data-in phase with nothing to send,
// a data-out phase it refuses, or a stall fault) queues the command's CSW at
// once, status 1, and that CSW stays queued until the host reads it: it is
// in the pipe already, and the mass-storage reset does not take it back. The
// mass-storage reset and the clearing of both halts (Reset) bring it back to
// waiting for a CBW.
class BulkOnlyDevice {
 public:
  static constexpr std::uint16_t DEVICE_RELEASE = 0x0100;  // bcdDevice
  static constexpr std::uint16_t LANGUAGE_ID = 0x0409;

  enum class Pipe { In, Out };

  BulkOnlyDevice(std::uint16_t vendorId, std::uint16_t productId, FirmwareConfig config = {});

  // The 8-byte device descriptor the still-image driver reports.
  std::array<std::uint8_t, 8> Descriptor() const;
  bool DescriptorRequest();  // counts DescriptorFails faults; true when it answers

  // Host writes to the bulk-out pipe / reads from the bulk-in pipe.
  bool BulkOut(const std::uint8_t *data, std::uint32_t length, std::uint32_t *written);
  bool BulkIn(std::uint8_t *data, std::uint32_t length, std::uint32_t *read);
  // How long the transfer just made on a pipe took to answer (a DelayIn or
  // DelayOut fault), taken once: the host's platform lets that much of its
  // clock pass before the transfer returns.
  std::uint32_t TakeDelayMs(Pipe pipe);

  Firmware &Fw() { return firmware_; }

  // The class's bulk-only mass-storage reset: back to waiting for a CBW,
  // whatever was queued; halts stay. False when the firmware is locked up.
  bool MassStorageReset();
  // Clears one pipe's halt. False when the firmware is locked up.
  bool ClearHalt(Pipe pipe);
  // The whole reset recovery: the reset, then both halts cleared.
  bool Reset();
  // Unplugged and plugged in again (Firmware::Replug), the pipes as new;
  // a replug of the firmware itself restarts the transport as well.
  void Replug();
  bool Stalled() const;  // either pipe
  bool Stalled(Pipe pipe) const;

  // Every CBW received, raw, in order (31-byte writes taken as a CBW,
  // valid or not).
  std::vector<std::array<std::uint8_t, 31>> CbwLog() const;
  std::size_t CbwCount() const;  // how many, also when the log is not kept

 private:
  // Recursive: a firmware hook may look at the transport from inside a
  // command.
  mutable std::recursive_mutex mutex_;
  std::uint16_t vendorId_, productId_;
  Firmware firmware_;
  enum class Phase {
    Command,  // waiting for a CBW
    DataOut,  // taking the data-out phase
    DataIn,   // data queued on bulk-in
    Status,   // the CSW queued on bulk-in
    Silent,   // a command that was never answered: nothing will come
  };
  Phase phase_ = Phase::Command;
  bool stalledIn_ = false;
  bool stalledOut_ = false;
  bool keepLog_ = true;
  bool isDataIn_ = false;
  std::uint32_t tag_ = 0;
  std::uint32_t expected_ = 0;             // dCBWDataTransferLength
  std::uint32_t residue_ = 0;
  std::uint8_t status_ = 0;                // CSW status
  Cdb cdb_{};
  // A data-in command with no fault to play waits for the host's read and
  // then runs straight into the host's buffer.
  bool dataInPending_ = false;
  std::vector<std::uint8_t> data_;         // a staged data-in phase
  std::uint32_t dataReady_ = 0;            // data-in bytes queued
  std::uint32_t dataSent_ = 0;             // of which the host has read
  std::array<std::uint8_t, 13> csw_{};     // the CSW queued
  std::uint32_t cswLength_ = 0;
  std::uint32_t cswSent_ = 0;
  bool cswKept_ = false;                   // queued after a halted data phase: survives the reset
  // The framing fault of the command under way, until it strikes.
  std::optional<Fault> fault_;
  bool stallInNext_ = false, stallOutNext_ = false;
  // Taken without the mutex after every transfer.
  std::atomic<std::uint32_t> delayInMs_{0}, delayOutMs_{0};
  std::uint32_t replugsSeen_ = 0;          // the firmware's replugs the transport has followed
  std::size_t cbwCount_ = 0;
  std::vector<std::array<std::uint8_t, 31>> cbwLog_;

  bool TakeCbw(const std::uint8_t *data, std::uint32_t length);
  void Run(std::uint8_t *data, std::uint32_t dataLength);  // executes cdb_ over data
  void RunPendingStaged();             // a waiting data-in command, run into data_
  void QueueCsw();
  void HaltDataPhase(Pipe pipe);       // the pipe halts, the failed command's CSW queued and kept
  void Restart();                      // back to waiting for a CBW, nothing queued
  void FollowReplugs();                // a replug of the firmware restarts the transport
  bool Strikes(FaultKind kind);        // the command's fault is this one: it strikes now
};

}  // namespace pelk::emu
