// The command packet, the 16-byte vendor command block, and how the core
// fills the record of the direct SCSI pass-through request (whose layout is
// the platform's, beside the seam). Everything here is wire layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/pass_through_record.h"

namespace pelk {

// Opcodes: byte 0 of the command block.
constexpr std::uint8_t OP_MEMORY_READ = 0xC3;
constexpr std::uint8_t OP_MEMORY_WRITE = 0xC4;
constexpr std::uint8_t OP_VENDOR_COMMAND = 0xC5;

// Byte 1 of every command block.
constexpr std::uint8_t CDB_BYTE1 = 7;

// Groups of OP_VENDOR_COMMAND (Parameters[0]) and their operations (Parameters[1]).
constexpr std::uint8_t GROUP_REMOTE_PROC = 0x01;
constexpr std::uint8_t REMOTE_PROC_LOOKUP = 1;
constexpr std::uint8_t REMOTE_PROC_LOOKUP_RESULT = 2;
constexpr std::uint8_t REMOTE_PROC_CALL = 3;
constexpr std::uint8_t REMOTE_PROC_CALL_RESULT = 4;

constexpr std::uint8_t GROUP_VENDOR_DATA = 0x02;
constexpr std::uint8_t VENDOR_DATA_REQUEST = 1;
constexpr std::uint8_t VENDOR_DATA_FETCH = 2;
constexpr std::uint8_t VENDOR_DATA_SET = 3;

constexpr std::uint8_t GROUP_SERVICE = 0xFF;
constexpr std::uint8_t SERVICE_IDENTIFY = 2;
constexpr std::uint8_t SERVICE_IS_LOCK = 3;
constexpr std::uint8_t SERVICE_IS_FINISH = 4;
constexpr std::uint8_t SERVICE_LOCK = 5;
constexpr std::uint8_t SERVICE_UNLOCK = 6;

// Direction of the data phase.
constexpr std::uint8_t DIRECTION_OUT = 0;  // to the device
constexpr std::uint8_t DIRECTION_IN = 1;   // from the device

// Largest data phase of one command, per direction.
constexpr std::uint32_t DEFAULT_SIZE_BLUK_READ = 65536;
constexpr std::uint32_t DEFAULT_SIZE_BLUK_WRITE = 65536;

constexpr std::size_t CDB_LENGTH = 16;
using CDB = std::array<std::uint8_t, CDB_LENGTH>;

// One command, filled by its sender on the stack and passed by address.
struct CMD_PACKET {
  std::uint8_t Opcode;
  std::uint8_t Direction;
  void *DataBuffer;
  std::uint32_t DataTransferLength;
  std::uint32_t Address;
  std::array<std::uint8_t, 6> Parameters;  // group, operation, code, 0, 0, 0
  std::uint16_t Reserved;                  // not sent
};

// The vendor command block of a packet: opcode, 7, address and length most
// significant byte first, then the six parameter bytes, written at out (16
// bytes). Senders write it where it goes (the record, the wrapper) rather
// than copy a block built just before: a 16-byte load of bytes stored one by
// one a moment earlier waits for the stores to drain, which cost a small
// command more than the rest of its encoding.
constexpr void WriteCommandBlock(const CMD_PACKET &tPacket, std::uint8_t *out) {
  out[0] = tPacket.Opcode;
  out[1] = CDB_BYTE1;
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::uint8_t>(tPacket.Address >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<std::uint8_t>(tPacket.DataTransferLength >> (24 - 8 * i));
  for (std::size_t i = 0; i < tPacket.Parameters.size(); ++i) out[10 + i] = tPacket.Parameters[i];
}

// The same block as a value, for the failure record and the wire log.
constexpr CDB EncodeCommandBlock(const CMD_PACKET &tPacket) {
  CDB cdb{};
  WriteCommandBlock(tPacket, cdb.data());
  return cdb;
}

// Fixed values of the record that the core chooses.
constexpr std::uint8_t SPTD_TARGET_ID = 1;
// The packet's direction goes into the record's DataIn as it is.
static_assert(DIRECTION_IN == SCSI_IOCTL_DATA_IN && DIRECTION_OUT == SCSI_IOCTL_DATA_OUT);

// A record for one command, all but its command block: zeroed, then filled.
inline void FillPassThroughFields(PASS_THROUGH_REQUEST &record, std::uint8_t direction, void *data,
                                  std::uint32_t length, std::uint32_t timeoutSeconds) {
  // Zeroed, padding included, as a copy of a record in static storage
  // (zeroed whole): a few vector moves, where a memset of this size became a
  // string instruction that cost more than the rest of the command.
  static const PASS_THROUGH_REQUEST zero{};
  std::memcpy(&record, &zero, sizeof record);
  record.sptd.Length = SPTD_LENGTH;
  record.sptd.TargetId = SPTD_TARGET_ID;
  record.sptd.CdbLength = static_cast<std::uint8_t>(CDB_LENGTH);
  record.sptd.SenseInfoLength = SPTD_SENSE_INFO_LENGTH;
  record.sptd.DataIn = direction;
  record.sptd.DataTransferLength = length;
  record.sptd.TimeOutValue = timeoutSeconds;
  record.sptd.DataBuffer = data;
  record.sptd.SenseInfoOffset = SPTD_SENSE_INFO_OFFSET;
}

// A record for the command block cdb.
inline void FillPassThroughRequest(PASS_THROUGH_REQUEST &record, const CDB &cdb,
                                   std::uint8_t direction, void *data,
                                   std::uint32_t length, std::uint32_t timeoutSeconds) {
  FillPassThroughFields(record, direction, data, length, timeoutSeconds);
  for (std::size_t i = 0; i < CDB_LENGTH; ++i) record.sptd.Cdb[i] = cdb[i];
}

// A record for a packet's command, its block written in place.
inline void FillPassThroughRequest(PASS_THROUGH_REQUEST &record, const CMD_PACKET &tPacket,
                                   std::uint32_t timeoutSeconds) {
  FillPassThroughFields(record, tPacket.Direction, tPacket.DataBuffer, tPacket.DataTransferLength, timeoutSeconds);
  WriteCommandBlock(tPacket, record.sptd.Cdb);
}

}  // namespace pelk
