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

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelk::emu {

using Cdb = std::array<std::uint8_t, 16>;

constexpr std::uint8_t SCSI_GOOD = 0x00;
constexpr std::uint8_t SCSI_CHECK_CONDITION = 0x02;

// Sense keys and additional sense codes the firmware reports.
constexpr std::uint8_t SENSE_ILLEGAL_REQUEST = 0x05;
constexpr std::uint8_t ASC_INVALID_OPCODE = 0x20;
constexpr std::uint8_t ASC_LBA_OUT_OF_RANGE = 0x21;
constexpr std::uint8_t ASC_INVALID_FIELD_IN_CDB = 0x24;

// A function the firmware offers to remote calls: takes the argument block
// and returns the result block (resized to the argument length by the
// firmware). Runs on the device, so it may read and write device memory.
class Firmware;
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
  std::vector<ProcedureEntry> procedures;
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

// Which commands a fault applies to. Unset fields match anything.
struct CommandMatch {
  std::optional<std::uint8_t> opcode;
  std::optional<std::uint8_t> group;      // cdb[10]
  std::optional<std::uint8_t> operation;  // cdb[11]
  std::optional<std::uint32_t> length;    // cdb[6..9], the length the host announced
  bool Matches(const Cdb &cdb) const;
};

enum class FaultKind {
  NoAnswer,        // the device does not answer: the request fails or times out
  CheckCondition,  // SCSI status 2 with the given sense key and code
  ShortData,       // only `bytes` data bytes are moved
  ReplyLength,     // service replies carry `replyLength` in word 0
  ReplyWord2,      // service replies carry `word2` in word 2
  LockUp,          // this and every later command goes unanswered until Reset()
};

struct Fault {
  CommandMatch match;
  FaultKind kind = FaultKind::NoAnswer;
  std::uint32_t skip = 0;    // matching commands to let through first
  std::int32_t count = 1;    // matching commands to affect; -1 for every one
  std::uint8_t senseKey = SENSE_ILLEGAL_REQUEST;
  std::uint8_t asc = ASC_INVALID_OPCODE;
  std::uint32_t bytes = 0;
  std::uint32_t replyLength = 16;
  std::uint32_t word2 = 0;
};

class Firmware {
 public:
  explicit Firmware(FirmwareConfig config = {});

  // Runs one command. data is the host's data area of `length` bytes: filled
  // for a data-in command, read for a data-out command.
  Completion Execute(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length);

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
  Completion Fail(std::uint8_t senseKey, std::uint8_t asc);
  std::uint32_t MemoryOffset(std::uint32_t address) const { return address - config_.memoryBase; }
  Completion Dispatch(const Request &r);
  Completion ExecuteLocked(std::unique_lock<std::mutex> &lock, const CommandRecord &record,
                           std::uint8_t *data);
  std::optional<Fault> TakeFault(const Cdb &cdb);
  bool FinishedNow();
  std::uint64_t Now() const;

  mutable std::mutex mutex_;
  FirmwareConfig config_;
  std::vector<std::uint8_t> memory_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> vendorData_;
  std::vector<Fault> faults_;
  std::vector<CommandRecord> log_;
  std::vector<std::string> violations_;
  std::function<std::uint64_t()> nowMs_;
  Hook hook_;
  Observer observer_;
  bool lockHeld_ = false;
  bool lockedUp_ = false;
  std::uint32_t busyPollsLeft_ = 0;
  std::uint64_t busyUntilMs_ = 0;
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

// Faults of the bulk-only framing itself, on top of the firmware's.
struct BotFaults {
  std::int32_t cswWrongTag = 0;       // next N CSWs carry a tag one above the CBW's
  std::int32_t cswBadSignature = 0;   // next N CSWs carry "USBX" instead of "USBS"
  std::int32_t cswReadFails = 0;      // next N CSW reads fail
  std::int32_t dataPhaseFails = 0;    // next N data-phase reads or writes fail
  std::int32_t cbwWriteFails = 0;     // next N CBW writes fail
  std::int32_t shortSense = 0;        // next N REQUEST SENSE replies carry 17 bytes
  std::optional<std::pair<std::uint8_t, std::uint8_t>> sense;  // bytes 2 and 12 of every sense reply
  std::int32_t descriptorFails = 0;   // next N descriptor requests fail
};

// A still-image device: the firmware behind a Bulk-Only Transport on two
// bulk pipes, as its own firmware would run it. Each CBW is checked (31
// bytes, "USBC", flags, LUN 0, command block length 1..16); an invalid one
// stalls both pipes until Reset(). A failed command answers CSW status 1 and
// leaves its sense data for REQUEST SENSE.
class BulkOnlyDevice {
 public:
  static constexpr std::uint16_t DEVICE_RELEASE = 0x0100;  // bcdDevice
  static constexpr std::uint16_t LANGUAGE_ID = 0x0409;

  BulkOnlyDevice(std::uint16_t vendorId, std::uint16_t productId, FirmwareConfig config = {});

  // The 8-byte device descriptor the still-image driver reports.
  std::array<std::uint8_t, 8> Descriptor() const;
  bool DescriptorRequest();  // consumes descriptorFails; true when it answers

  // Host writes to the bulk-out pipe / reads from the bulk-in pipe.
  bool BulkOut(const std::uint8_t *data, std::uint32_t length, std::uint32_t *written);
  bool BulkIn(std::uint8_t *data, std::uint32_t length, std::uint32_t *read);

  Firmware &Fw() { return firmware_; }
  BotFaults &Faults() { return faults_; }  // set before the host acts
  void Reset();                            // reset recovery: back to waiting for a CBW
  bool Stalled() const;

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
  BotFaults faults_;
  // Transport state (members added by the implementation).
  enum class Phase { Command, DataIn, DataOut, Status };
  Phase phase_ = Phase::Command;
  bool stalled_ = false;
  bool keepLog_ = true;
  bool isDataIn_ = false;
  std::uint32_t tag_ = 0;
  std::uint32_t expected_ = 0;             // dCBWDataTransferLength
  std::uint32_t residue_ = 0;
  std::uint8_t status_ = 0;                // CSW status
  Cdb cdb_{};
  std::vector<std::uint8_t> data_;         // the data phase, either way
  std::uint32_t dataReady_ = 0;            // data-in bytes the firmware produced
  std::size_t cbwCount_ = 0;
  std::vector<std::array<std::uint8_t, 31>> cbwLog_;

  bool TakeCbw(const std::uint8_t *data, std::uint32_t length);
  void Run(std::uint32_t dataLength);  // executes cdb_ over data_
};

}  // namespace pelk::emu
