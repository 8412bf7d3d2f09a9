// The record of the direct SCSI pass-through request: an operating-system
// structure that the core fills and every backend reads, so it lives beside
// the seam. Everything here is OS layout or OS values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk {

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

// Values of the record that follow from its layout.
constexpr std::uint16_t SPTD_LENGTH = sizeof(SCSI_PASS_THROUGH_DIRECT);
constexpr std::uint8_t SPTD_SENSE_INFO_LENGTH = sizeof(PASS_THROUGH_REQUEST::SenseBuffer);
constexpr std::uint32_t SPTD_SENSE_INFO_OFFSET = offsetof(PASS_THROUGH_REQUEST, SenseBuffer);
static_assert(SPTD_SENSE_INFO_LENGTH == 32);

// Platform values that the Windows backend checks against its headers.
constexpr std::uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
constexpr std::uint32_t IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018;
constexpr std::uint8_t SCSI_IOCTL_DATA_OUT = 0;
constexpr std::uint8_t SCSI_IOCTL_DATA_IN = 1;
// Neither way: a record whose command moves no data.
constexpr std::uint8_t SCSI_IOCTL_DATA_UNSPECIFIED = 2;

}  // namespace pelk
