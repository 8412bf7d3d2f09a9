// Device faults: one model for every way a test or a simulation file makes a
// device misbehave. A fault says when it strikes (which commands it counts,
// how many it lets through first, how many it affects) and what the device
// does then. The firmware applies the faults of the command itself; a
// still-image device applies those of its bulk-only framing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

constexpr std::uint8_t OPCODE_REQUEST_SENSE = 0x03;

// Which commands a fault counts. Unset fields match anything. A REQUEST
// SENSE is counted only by a fault that names its opcode (0x03), so that
// "the n-th command" means the n-th command the host chose to send.
struct CommandMatch {
  std::optional<std::uint8_t> opcode;     // cdb[0]
  std::optional<std::uint8_t> group;      // cdb[10]
  std::optional<std::uint8_t> operation;  // cdb[11]
  std::optional<std::uint32_t> length;    // cdb[6..9], the length the host announced
  bool Matches(const Cdb &cdb) const;
};

enum class FaultKind {
  // Every road.
  NoAnswer,        // the device does not answer: the request fails or times out
  CheckCondition,  // the command fails with the given sense key and code
  Status,          // the command ends with SCSI status `status` (BUSY, say), nothing moved
  ShortData,       // only `bytes` data bytes are moved
  ReplyLength,     // a lock-family reply carries `replyLength` in word 0 (malformed)
  ReplyWord2,      // a lock-family reply carries `word2` in word 2
  Signature,       // the identify command answers `signature`
  LockUp,          // this and every later command goes unanswered until a replug
  Replug,          // the device is unplugged during this command and plugged in again
  // Still-image devices: the bulk-only framing.
  CbwRefused,       // the write of the command's CBW fails; the device never takes it
  DataPhaseFails,   // the data-phase transfer fails; the device stays in its data phase
  CswReadFails,     // the CSW read fails; the CSW stays queued
  CswWrongTag,      // the CSW carries a tag one above the CBW's
  CswBadSignature,  // the CSW carries "USBX" instead of "USBS"
  CswPhaseError,    // the CSW carries status 2 (phase error)
  CswShort,         // the CSW is `bytes` long (fewer than 13)
  CswInPlaceOfData, // the CSW comes where the data-in phase should
  ExtraData,        // `bytes` more data-in bytes than the CBW asked for
  StallIn,          // the bulk-in pipe halts at the command's first bulk-in transfer
  StallOut,         // the bulk-out pipe halts at the command's data-out phase
                    // (for a command without one, on its CBW, which is not taken)
  DelayIn,          // the command's first bulk-in transfer answers after `delayMs`
  DelayOut,         // the write of the command's CBW answers after `delayMs`
  DescriptorFails,  // the descriptor request fails (counts descriptor requests, not commands)
};

// Faults of the bulk-only framing, which a drive never shows.
bool IsBulkOnlyFault(FaultKind kind);

struct Fault {
  CommandMatch match;
  FaultKind kind = FaultKind::NoAnswer;
  std::uint32_t skip = 0;    // matching commands to let through first
  std::int32_t count = 1;    // matching commands to affect; -1 for every one
  std::uint8_t senseKey = SENSE_ILLEGAL_REQUEST;
  std::uint8_t asc = ASC_INVALID_OPCODE;
  std::uint32_t bytes = 0;                                   // ShortData, CswShort, ExtraData
  std::uint32_t replyLength = 16;                            // ReplyLength
  std::uint32_t word2 = 0;                                   // ReplyWord2
  std::array<std::uint8_t, 4> signature{{'X', 'X', 'X', 'X'}};  // Signature
  std::uint32_t delayMs = 0;                                 // DelayIn, DelayOut
  std::uint8_t status = 0x08;                                // Status (BUSY unless set)

  // The next `count` matching commands (every one for -1) get `kind`.
  static Fault Next(FaultKind kind, std::int32_t count = 1);
  // Whether this fault counts the command at all: its match, the REQUEST
  // SENSE rule above, and the commands its kind can affect (a reply fault
  // only the lock family, a signature fault only the identify command).
  bool Counts(const Cdb &cdb) const;
};

// The faults armed on one device. Not locked: its owner holds its own lock.
class FaultList {
 public:
  void Add(const Fault &fault) { faults_.push_back(fault); }
  void Clear() { faults_.clear(); }
  bool Empty() const { return faults_.empty(); }
  // Every fault that counts the command sees it (its skip counts down); the
  // first one with commands left to affect applies and is returned.
  std::optional<Fault> TakeForCommand(const Cdb &cdb);
  // The same for a descriptor request.
  bool TakeDescriptorFault();

 private:
  std::vector<Fault> faults_;
};

}  // namespace pelk::emu
