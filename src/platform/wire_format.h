// The host's side of the wire, defined once for every layer that builds or
// reads it: the core's bulk-only transport and wire log, the recording, its
// replay and the capture. Little-endian words, the bulk-only command and
// status wrappers, the REQUEST SENSE that follows a failed command, and the
// fields of the wire log's line. Header only, beside the seam; it includes
// the standard library and the text writer beside it only.
//
// The emulator (emulator/bulk_only_device.cpp) keeps its own copy on purpose:
// it checks this one instead of agreeing with it by construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/text_writer.h"

namespace pelk {

// Little-endian words, as the wrappers and the devices' replies (the
// descriptor's ids among them) carry them.
constexpr std::uint16_t ReadLE16(const std::uint8_t *bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

constexpr void WriteLE16(std::uint8_t *bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr std::uint32_t ReadLE32(const std::uint8_t *bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

constexpr void WriteLE32(std::uint8_t *bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The two wrappers as they lie on the wire, byte arrays only so that no
// padding can come in: the offsets below are taken from them, and the sizes
// proven.
struct CommandWrapperLayout {  // CBW, host to device
  std::uint8_t signature[4];   // "USBC"
  std::uint8_t tag[4];         // echoed by the status wrapper
  std::uint8_t dataLength[4];  // the data phase's bytes
  std::uint8_t flags;          // bit 7: data from the device
  std::uint8_t lun;
  std::uint8_t blockLength;    // 1 to 16
  std::uint8_t block[16];
};
struct StatusWrapperLayout {  // CSW, device to host
  std::uint8_t signature[4];  // "USBS"
  std::uint8_t tag[4];        // the command wrapper's
  std::uint8_t residue[4];    // the data phase's bytes not moved
  std::uint8_t status;
};
static_assert(sizeof(CommandWrapperLayout) == 31 && offsetof(CommandWrapperLayout, block) == 15);
static_assert(sizeof(StatusWrapperLayout) == 13 && offsetof(StatusWrapperLayout, status) == 12);
constexpr std::array<std::uint8_t, 4> CBW_SIGNATURE_BYTES{{'U', 'S', 'B', 'C'}};
constexpr std::array<std::uint8_t, 4> CSW_SIGNATURE_BYTES{{'U', 'S', 'B', 'S'}};

// The offsets that the wrappers' users read and write; the other fields
// only the functions below touch.
constexpr std::size_t CBW_LENGTH = sizeof(CommandWrapperLayout);
constexpr std::size_t CBW_TAG = offsetof(CommandWrapperLayout, tag);
constexpr std::size_t CBW_DATA_LENGTH = offsetof(CommandWrapperLayout, dataLength);
constexpr std::size_t CBW_CB = offsetof(CommandWrapperLayout, block);
constexpr std::uint8_t CBW_FLAGS_DATA_IN = 0x80;
constexpr std::uint8_t CBW_FLAGS_DATA_OUT = 0x00;
// The library's own commands carry the whole block.
constexpr std::uint8_t CBW_CB_LENGTH = sizeof(CommandWrapperLayout::block);

constexpr std::size_t CSW_LENGTH = sizeof(StatusWrapperLayout);
constexpr std::size_t CSW_SIGNATURE = offsetof(StatusWrapperLayout, signature);
constexpr std::size_t CSW_TAG = offsetof(StatusWrapperLayout, tag);
constexpr std::size_t CSW_RESIDUE = offsetof(StatusWrapperLayout, residue);
constexpr std::size_t CSW_STATUS = offsetof(StatusWrapperLayout, status);
// The status byte: passed, failed (its sense tells why), or the device lost
// track of the command's phases.
constexpr std::uint8_t CSW_STATUS_PASSED = 0;
constexpr std::uint8_t CSW_STATUS_FAILED = 1;
constexpr std::uint8_t CSW_STATUS_PHASE_ERROR = 2;

// The REQUEST SENSE that follows a failed command: its opcode, and the 18
// bytes of sense data it asks for (byte 4 of its block).
constexpr std::uint8_t SCSI_REQUEST_SENSE = 0x03;
constexpr std::size_t SENSE_LENGTH = 18;

// Every field of a command wrapper but its block, which the caller copies
// to CBW_CB: the signature, tag, data length, flags, LUN 0 and the block's
// length.
inline void WriteCommandWrapper(std::uint8_t *cbw, std::uint32_t tag, std::uint32_t length, std::uint8_t flags,
                                std::uint8_t blockLength) {
  std::memcpy(&cbw[offsetof(CommandWrapperLayout, signature)], CBW_SIGNATURE_BYTES.data(),
              CBW_SIGNATURE_BYTES.size());
  WriteLE32(&cbw[CBW_TAG], tag);
  WriteLE32(&cbw[CBW_DATA_LENGTH], length);
  cbw[offsetof(CommandWrapperLayout, flags)] = flags;
  cbw[offsetof(CommandWrapperLayout, lun)] = 0;
  cbw[offsetof(CommandWrapperLayout, blockLength)] = blockLength;
}

// The fields of a command wrapper that are read back from the bytes sent.
struct CommandWrapperFields {
  std::uint32_t tag;
  std::uint32_t length;
  bool dataIn;
  const std::uint8_t *block;  // 16 bytes inside the wrapper
};

// false when bytes are not a 31-byte wrapper with its signature.
inline bool ReadCommandWrapper(const std::uint8_t *bytes, std::size_t count, CommandWrapperFields &fields) {
  if (bytes == nullptr || count != CBW_LENGTH ||
      std::memcmp(&bytes[offsetof(CommandWrapperLayout, signature)], CBW_SIGNATURE_BYTES.data(),
                  CBW_SIGNATURE_BYTES.size()) != 0) {
    return false;
  }
  fields.tag = ReadLE32(&bytes[CBW_TAG]);
  fields.length = ReadLE32(&bytes[CBW_DATA_LENGTH]);
  fields.dataIn = (bytes[offsetof(CommandWrapperLayout, flags)] & CBW_FLAGS_DATA_IN) != 0;
  fields.block = &bytes[CBW_CB];
  return true;
}

// A whole status wrapper.
inline void WriteStatusWrapper(std::uint8_t *csw, std::uint32_t tag, std::uint32_t residue, std::uint8_t status) {
  std::memcpy(&csw[CSW_SIGNATURE], CSW_SIGNATURE_BYTES.data(), CSW_SIGNATURE_BYTES.size());
  WriteLE32(&csw[CSW_TAG], tag);
  WriteLE32(&csw[CSW_RESIDUE], residue);
  csw[CSW_STATUS] = status;
}

// The wire log's line, "DEVICE ROAD CDB DIR LENGTH RESULT [moved=N] [tag=N]"
// (transport/wire_log.h says what each field means). The DEVICE field is
// its writer's: the core names a slot's device, a replay a recorded path.
enum class WireRoad : std::uint8_t { PassThrough, BulkOnly };

// Room for the longest "ROAD CDB DIR LENGTH": "bot ", 32 digits of block,
// " out ", a 10-digit length and the final zero.
constexpr std::size_t WIRE_COMMAND_SIZE = 64;

// "ROAD CDB DIR LENGTH": the command, as the line names it after DEVICE and
// a replay names the command it did not expect.
inline void WriteWireCommand(TextWriter &line, WireRoad road, const std::uint8_t *block, bool dataIn,
                             std::uint32_t length) {
  line.Text(road == WireRoad::PassThrough ? "pt " : "bot ");
  for (std::size_t i = 0; i < sizeof(CommandWrapperLayout::block); ++i) line.Hex2(block[i]);
  line.Text(dataIn ? " in " : " out ").Decimal(length);
}

// " RESULT [moved=N] [tag=N]" and the line's end. isShort and moved count
// only for a command that went through (ok).
inline void WriteWireOutcome(TextWriter &line, bool ok, bool isShort, std::uint32_t moved, bool hasTag,
                             std::uint32_t tag) {
  if (!ok) line.Text(" fail");
  else if (isShort) line.Text(" short moved=").Decimal(moved);
  else line.Text(" ok");
  if (hasTag) line.Text(" tag=").Decimal(tag);
  line.Char('\n');
}

}  // namespace pelk
