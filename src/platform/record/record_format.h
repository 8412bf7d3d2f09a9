// Pieces of the recording format shared by the recorder and the replay:
// hex text, and the phases of a bulk-only command as the pipes see them.
//
// A recording is a text file of JSON lines. The first line names the format
// and its version, {"pelkusb_record":1,"data":"full"} (or "digest"); every
// other line is one record: one platform request the library made, or one
// whole command. docs/record-replay.md describes every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text_codec.h"
#include "platform/wire_format.h"

namespace pelk::platform::record {

constexpr int RECORD_FORMAT_VERSION = 1;

// Hex text as every part writes and reads it (platform/text_codec.h).
using text::AppendHex;
using text::ParseHex;

// A bulk-only command seen from the pipes: command wrapper out, one data
// phase (issued even for no bytes), status wrapper in, and the same again
// for the REQUEST SENSE of a failed command (platform/wire_format.h). A
// reset starts over.
enum class BotPhase : std::uint8_t { Wrapper, Data, Status };

class BotPhases {
 public:
  // The phase the next transfer belongs to.
  BotPhase Next() const { return next_; }
  // One transfer done: a wrapper is followed by its data, the data by the
  // status, the status by the next wrapper.
  void Advance() {
    next_ = next_ == BotPhase::Wrapper ? BotPhase::Data
            : next_ == BotPhase::Data  ? BotPhase::Status
                                       : BotPhase::Wrapper;
  }
  void Restart() { next_ = BotPhase::Wrapper; }
  // A halt cleared: the status wrapper comes next, after the data phase
  // or a status read that stalled.
  void ToStatus() { next_ = BotPhase::Status; }

 private:
  BotPhase next_ = BotPhase::Wrapper;
};

// Whether a recording of digests still keeps a command's data in full: the
// replies that the library's own flow depends on and that hold none of the
// user's data (identify, the device lock and finish queries, the address of
// a procedure). Memory, vendor data, procedure names, arguments and
// results are what a digest recording leaves out.
bool IsProtocolCommand(const std::uint8_t block[16]);

// A command in the wire log's notation without its result:
// "DEVICE ROAD CDB DIR LENGTH", as a mismatch is reported.
std::string WireNotation(const std::string &device, WireRoad road, const std::uint8_t block[16], bool dataIn,
                         std::uint32_t length);

// The device name of a device path: "E" for "\\.\E:", "USBSCAN3" for
// "\\.\USBSCAN3"; the path itself for anything else.
std::string DeviceNameOfPath(const char *path);

}  // namespace pelk::platform::record
