#include "platform/record/record_format.h"

#include <cstring>

#include "platform/device_names.h"

namespace pelk::platform::record {

std::uint32_t ReadLittleEndian32(const std::uint8_t *bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

void WriteLittleEndian32(std::uint8_t *bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool ReadWrapper(const std::uint8_t *bytes, std::size_t count, WrapperFields &fields) {
  if (bytes == nullptr || count != CBW_BYTES || std::memcmp(bytes, "USBC", 4) != 0) return false;
  fields.tag = ReadLittleEndian32(bytes + 4);
  fields.length = ReadLittleEndian32(bytes + 8);
  fields.dataIn = (bytes[12] & 0x80) != 0;
  fields.block = bytes + 15;
  return true;
}

bool IsProtocolCommand(const std::uint8_t block[16]) {
  // Byte 0 the opcode, byte 10 the group, byte 11 the operation.
  constexpr std::uint8_t VENDOR_COMMAND = 0xC5;
  constexpr std::uint8_t SERVICE_GROUP = 0xFF;
  constexpr std::uint8_t PROCEDURE_GROUP = 0x01;
  constexpr std::uint8_t PROCEDURE_ADDRESS = 2;
  if (block == nullptr || block[0] != VENDOR_COMMAND) return false;
  return block[10] == SERVICE_GROUP || (block[10] == PROCEDURE_GROUP && block[11] == PROCEDURE_ADDRESS);
}

std::string WireNotation(const std::string &device, const char *road, const std::uint8_t block[16],
                         const char *direction, std::uint32_t length) {
  std::string text = device + " " + road + " ";
  AppendHex(text, block, 16);
  text += " ";
  text += direction;
  text += " " + std::to_string(length);
  return text;
}

std::string DeviceNameOfPath(const char *path) {
  if (const char letter = DriveLetterOfPath(path); letter != 0) return std::string(1, letter);
  if (const int index = ScannerIndexOfPath(path); index >= 0) return "USBSCAN" + std::to_string(index);
  return path != nullptr ? path : "";
}

}  // namespace pelk::platform::record
