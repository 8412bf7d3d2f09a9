// The command packet, the 16-byte vendor command block and the record of the
// direct SCSI pass-through request. Everything here is wire or OS layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
// significant byte first, then the six parameter bytes.
constexpr CDB EncodeCommandBlock(const CMD_PACKET &tPacket) {
  CDB cdb{};
  cdb[0] = tPacket.Opcode;
  cdb[1] = CDB_BYTE1;
  for (int i = 0; i < 4; ++i) {
    cdb[2 + i] = static_cast<std::uint8_t>(tPacket.Address >> (24 - 8 * i));
    cdb[6 + i] = static_cast<std::uint8_t>(tPacket.DataTransferLength >> (24 - 8 * i));
  }
  for (std::size_t i = 0; i < tPacket.Parameters.size(); ++i) cdb[10 + i] = tPacket.Parameters[i];
  return cdb;
}

// The core's own copy of the platform's SCSI_PASS_THROUGH_DIRECT, 64-bit
// layout. The Windows backend proves it equal to the toolchain's definition.
struct SCSI_PASS_THROUGH_DIRECT {
  std::uint16_t Length;
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;
  void *DataBuffer;
  std::uint32_t SenseInfoOffset;
  std::uint8_t Cdb[16];
};

struct PASS_THROUGH_REQUEST {
  SCSI_PASS_THROUGH_DIRECT sptd;
  std::uint32_t Filler;
  std::uint8_t SenseBuffer[32];
};

static_assert(sizeof(void *) == 8, "the pass-through record has the 64-bit layout");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Length) == 0);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == 2);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, PathId) == 3);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId) == 4);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == 5);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength) == 6);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength) == 7);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == 8);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == 16);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);
static_assert(offsetof(PASS_THROUGH_REQUEST, Filler) == 56);
static_assert(offsetof(PASS_THROUGH_REQUEST, SenseBuffer) == 60);
static_assert(sizeof(PASS_THROUGH_REQUEST) == 96);

// Fixed values of the record.
constexpr std::uint16_t SPTD_LENGTH = sizeof(SCSI_PASS_THROUGH_DIRECT);
constexpr std::uint8_t SPTD_TARGET_ID = 1;
constexpr std::uint8_t SPTD_SENSE_INFO_LENGTH = 32;
constexpr std::uint32_t SPTD_SENSE_INFO_OFFSET = offsetof(PASS_THROUGH_REQUEST, SenseBuffer);

// Platform values that the Windows backend checks against its headers.
constexpr std::uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
constexpr std::uint32_t IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018;
constexpr std::uint8_t SCSI_IOCTL_DATA_OUT = 0;
constexpr std::uint8_t SCSI_IOCTL_DATA_IN = 1;
// The packet's direction goes into the record's DataIn as it is.
static_assert(DIRECTION_IN == SCSI_IOCTL_DATA_IN && DIRECTION_OUT == SCSI_IOCTL_DATA_OUT);

// A record for one command: zeroed, then filled.
inline void FillPassThroughRequest(PASS_THROUGH_REQUEST &record, const CDB &cdb,
                                   std::uint8_t direction, void *data,
                                   std::uint32_t length, std::uint32_t timeoutSeconds) {
  std::memset(&record, 0, sizeof record);  // padding included
  record.sptd.Length = SPTD_LENGTH;
  record.sptd.TargetId = SPTD_TARGET_ID;
  record.sptd.CdbLength = static_cast<std::uint8_t>(CDB_LENGTH);
  record.sptd.SenseInfoLength = SPTD_SENSE_INFO_LENGTH;
  record.sptd.DataIn = direction;
  record.sptd.DataTransferLength = length;
  record.sptd.TimeOutValue = timeoutSeconds;
  record.sptd.DataBuffer = data;
  record.sptd.SenseInfoOffset = SPTD_SENSE_INFO_OFFSET;
  for (std::size_t i = 0; i < CDB_LENGTH; ++i) record.sptd.Cdb[i] = cdb[i];
}

}  // namespace pelk
