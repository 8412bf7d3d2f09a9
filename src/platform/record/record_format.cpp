/*
 * Picks the commands whose data a digest recording keeps in full, and turns commands and device
 * paths into the short text that records and mismatch reports name them by.
 */
#include "platform/record/record_format.h"

#include "platform/device_names.h"

namespace pelk::platform::record {

bool IsProtocolCommand(const std::uint8_t block[16]) {
  // Byte 0 the opcode, byte 10 the group, byte 11 the operation.
  constexpr std::uint8_t VENDOR_COMMAND = 0xC5;
  constexpr std::uint8_t SERVICE_GROUP = 0xFF;
  constexpr std::uint8_t PROCEDURE_GROUP = 0x01;
  constexpr std::uint8_t PROCEDURE_ADDRESS = 2;
  if (block == nullptr || block[0] != VENDOR_COMMAND) return false;
  // Group 0x01 counts with operation 2 alone, group 0xFF with whatever byte 11 holds: 0xC5 with
  // bytes 10 and 11 as 01 03 is false.
  return block[10] == SERVICE_GROUP || (block[10] == PROCEDURE_GROUP && block[11] == PROCEDURE_ADDRESS);
}

std::string WireNotation(const std::string &device, WireRoad road, const std::uint8_t block[16], bool dataIn,
                         std::uint32_t length) {
  char command[WIRE_COMMAND_SIZE];
  TextWriter text(command, sizeof command);
  WriteWireCommand(text, road, block, dataIn, length);
  return device + " " + text.CStr();
}

std::string DeviceNameOfPath(const char *path) {
  if (const char letter = DriveLetterOfPath(path); letter != 0) return std::string(1, letter);
  if (const int index = ScannerIndexOfPath(path); index >= 0) return "USBSCAN" + std::to_string(index);
  // A std::string must not be built from a null pointer, so a null path gives an empty name.
  return path != nullptr ? path : "";
}

}  // namespace pelk::platform::record
