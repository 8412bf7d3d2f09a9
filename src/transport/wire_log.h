// The wire log: one line per command that the transport hands to a device,
// appended to the file named by PELKUSB_WIRELOG, for captures that users can
// attach to a bug report. The line format is stable:
//
//   DEVICE ROAD CDB DIR LENGTH RESULT [moved=N] [tag=N]
//
//   DEVICE  the drive letter ("E") or "USBSCAN<n>" ("?" for a slot that
//           holds a handle before any connect told it its drive)
//   ROAD    "pt" (SCSI pass-through) or "bot" (bulk-only transport)
//   CDB     the 16-byte command block, 32 upper-case hex digits
//   DIR     "in" (data from the device) or "out"
//   LENGTH  the data phase length, decimal
//   RESULT  "ok", "fail" or "short":
//           pt:  ok when the request succeeded and the SCSI status was GOOD;
//           bot: ok when a CSW with the command's tag was accepted with
//                status 0. A command that the device failed (CSW status not
//                0) is "fail" even when its sense data arrived; its REQUEST
//                SENSE follows on a line of its own, with its own block and
//                tag, "ok" when its 18 bytes arrived and its CSW was accepted
//                with status 0.
//           short: the command went through as for "ok", but its data
//           phase moved fewer bytes than LENGTH (the library fails such a
//           command, but for a reply of the device-lock family, whose own
//           length word tells); moved=N follows with the count moved.
//   tag=N   bulk-only only: the CBW's tag, decimal
//
// Commands refused before they are sent (no device handle, length limits, a
// still-image device that could not be taken for the command) never reach a
// device and are not logged. Each line is one write to an AppendFile
// (append_file.h: sharing, rotation, which files are kept).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/append_file.h"
#include "platform/wire_format.h"
#include "transport/pass_through.h"

namespace pelk {

// Room for the longest line: "USBSCAN" and a 10-digit index, 32 digits of
// block, a 10-digit length and tag, separators and the line end.
constexpr std::size_t WIRE_LOG_LINE_SIZE = 128;

struct WireLogEntry {
  std::int32_t cDevice;   // a drive letter, or 256 plus the USBSCAN index
  WireRoad road;
  const CDB *cdb;
  std::uint8_t direction;  // DIRECTION_IN or DIRECTION_OUT
  std::uint32_t length;
  bool ok;
  bool hasTag;
  std::uint32_t tag;
  // For an ok command: the data bytes moved, when fewer than length.
  bool isShort = false;
  std::uint32_t moved = 0;
};

// Formats one line, '\n' included, into buffer and returns its length
// (0 if it does not fit, which the size above rules out).
std::size_t FormatWireLogLine(const WireLogEntry &entry, char *buffer, std::size_t size);

// Appends the line for one command, when the wire log is on.
void WireLogWrite(const WireLogEntry &entry);

// The pass-through road: one command, its outcome as the road stored it.
// moved: the data bytes the request moved.
void WireLogPassThrough(std::int32_t cDevice, const CDB &cdb, std::uint8_t direction,
                        std::uint32_t length, std::int32_t bAvailable, std::uint32_t moved);

// The bulk-only road, after doBOT: the command sent under tag, and the
// REQUEST SENSE that followed when doBOT took a second tag (tagAfter differs
// from tag). result is doBOT's result; lastCswStatus the status byte of the
// last CSW read; moved the data bytes the command's data phase moved.
void WireLogBulkOnly(std::int32_t cDevice, const CDB &cdb, std::uint8_t direction,
                     std::uint32_t length, std::uint32_t tag, std::int32_t result,
                     std::uint32_t tagAfter, std::uint8_t lastCswStatus, std::uint32_t moved);

// The destination is read from PELKUSB_WIRELOG at the first command. Tests
// name a file here instead (nullptr: off), and may bring the clock that
// decides when the path is looked at again; it replaces that setting.
void SetWireLogPath(const char *path, platform::AppendFile::Clock clock = &platform::AppendFile::SteadyMs);

}  // namespace pelk
