/*
 * Forwards commands and sense reads to the firmware when the drive is removable, and answers both
 * with constants when it is fixed.
 */
#include <utility>

#include "emulator/emulator.h"

namespace pelk::emu {

DriveDevice::DriveDevice(char letter, DriveKind kind, FirmwareConfig config)
    : letter_(letter), kind_(kind), firmware_(std::move(config)) {}

Completion DriveDevice::Execute(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length) {
  if (kind_ == DriveKind::Removable) return firmware_.Execute(cdb, dataIn, data, length);
  // An ordinary disk knows none of the vendor commands.
  return Completion{true, SCSI_CHECK_CONDITION, 0};
}

std::array<std::uint8_t, 18> DriveDevice::TakeSense() {
  if (kind_ == DriveKind::Removable) return firmware_.TakeSense();
  // Built anew on each call, so reading it clears nothing.
  std::array<std::uint8_t, 18> sense{};
  sense[0] = 0x70;
  sense[2] = SENSE_ILLEGAL_REQUEST;
  // Counts the bytes after this one: 18 - 8 = 10.
  sense[7] = 10;
  sense[12] = ASC_INVALID_OPCODE;
  return sense;
}

}  // namespace pelk::emu
