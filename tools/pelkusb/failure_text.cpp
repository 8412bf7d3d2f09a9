/*
 * Turns the library's record of a failed command into one English sentence. LastFailureText
 * fetches the record and hands it to FailureText, which names the command from its command block
 * and chooses the wording by the step at which it failed. When the device itself refused the
 * command, the reason comes from its sense data, or from its status byte when there is none. Codes
 * without a name are printed as numbers, so an unknown one still gives a usable message. The
 * functions keep no state of their own.
 */
#include "failure_text.h"

#include <array>
#include <cstdio>

#include "library_extensions.h"

namespace pelkusb {
namespace {

// The mask keeps the value to two digits, so "0x2C" and its terminator fit the buffer whatever is
// passed.
std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

// asc and ascq name a condition only together: 0x04 has a different text for each of its
// qualifiers here.
struct AdditionalSense {
  std::uint8_t asc;
  std::uint8_t ascq;
  const char *text;
};

// The codes a USB device of this kind reports most, with their names in the
// SCSI standards' words.
constexpr AdditionalSense ADDITIONAL_SENSE[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
    {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
    {0x0C, 0x00, "WRITE ERROR"},
    {0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x27, 0x00, "WRITE PROTECTED"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x2C, 0x00, "COMMAND SEQUENCE ERROR"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x3F, 0x00, "TARGET OPERATING CONDITIONS HAVE CHANGED"},
    {0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x47, 0x00, "SCSI PARITY ERROR"},
    {0x4B, 0x00, "DATA PHASE ERROR"},
    {0x53, 0x00, "MEDIA LOAD OR EJECT FAILED"},
    {0x55, 0x03, "INSUFFICIENT RESOURCES"},
};

// The scanner driver's status wrapper says 1 (failed) or 2 (phase error);
// SCSI statuses name themselves.
std::string StatusText(const PelkUSB_Ext_Failure &failure) {
  // Must come before the switch: here byStatus holds the wrapper's own value, not a SCSI status,
  // and 1 would come out as "SCSI status 0x01".
  if (failure.bStillImage) return "its status wrapper says failed, with no sense data";
  switch (failure.byStatus) {
    case 0x02: return "CHECK CONDITION";
    case 0x08: return "BUSY";
    case 0x18: return "RESERVATION CONFLICT";
    case 0x28: return "TASK SET FULL";
    case 0x40: return "TASK ABORTED";
    default: return "SCSI status " + Hex2(failure.byStatus);
  }
}

}  // namespace

// Only the low four bits are the key. The mask drops what else the sense byte may carry and keeps
// the index within the 16 names: 0x25 gives entry 5, "ILLEGAL REQUEST".
std::string SenseKeyText(std::uint8_t key) {
  static constexpr std::array<const char *, 16> names = {
      "NO SENSE",        "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
      "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
      "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
      "EQUAL",           "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
  return names[key & 0x0F];
}

std::string AdditionalSenseText(std::uint8_t asc, std::uint8_t ascq) {
  for (const AdditionalSense &known : ADDITIONAL_SENSE) {
    // Both bytes must match. A known asc with an unlisted ascq falls through to the numbers, as
    // the text of another qualifier could mislead.
    if (known.asc == asc && known.ascq == ascq) return known.text;
  }
  // SCSI leaves values from 0x80 up in either byte to the vendor. 0x04 with 0x81 gives "VENDOR
  // SPECIFIC ADDITIONAL SENSE CODE 0x04, QUALIFIER 0x81".
  const char *kind = asc >= 0x80 || ascq >= 0x80 ? "VENDOR SPECIFIC " : "";
  return std::string(kind) + "ADDITIONAL SENSE CODE " + Hex2(asc) + ", QUALIFIER " + Hex2(ascq);
}

// The first byte decides; group and operation are looked at only for OP_VENDOR, since in other
// commands these bytes need not mean that.
std::string CommandName(const std::uint8_t (&cdb)[16]) {
  constexpr std::uint8_t OP_MEMORY_READ = 0xC3, OP_MEMORY_WRITE = 0xC4, OP_VENDOR = 0xC5;
  const std::uint8_t group = cdb[10];
  const std::uint8_t operation = cdb[11];
  if (cdb[0] == OP_MEMORY_READ) return "memory read";
  if (cdb[0] == OP_MEMORY_WRITE) return "memory write";
  if (cdb[0] == OP_VENDOR) {
    // The tables are indexed by the operation byte itself, and nullptr fills the numbers that have
    // no name.
    static constexpr const char *remote[] = {nullptr, "procedure lookup", "lookup result", "procedure call",
                                             "call result"};
    static constexpr const char *vendor[] = {nullptr, "vendor data request", "vendor data fetch",
                                             "vendor data set"};
    static constexpr const char *service[] = {nullptr, nullptr, "identify", "lock query",
                                              "finished query", "lock", "unlock"};
    // The ranges keep out the nullptr entries, from which no std::string may be made, and anything
    // past the end of a table. A name added to a table needs its range widened too.
    if (group == 0x01 && operation >= 1 && operation <= 4) return remote[operation];
    if (group == 0x02 && operation >= 1 && operation <= 3) return vendor[operation];
    if (group == 0xFF && operation >= 2 && operation <= 6) return service[operation];
    // A pair outside the tables keeps both numbers, as in "vendor command 0x03/0x01".
    return "vendor command " + Hex2(group) + "/" + Hex2(operation);
  }
  return "command " + Hex2(cdb[0]);
}

std::string FailureText(const PelkUSB_Ext_Failure &failure) {
  // Carries its article and the word "command", so the sentences below can use it at their start
  // or in their middle.
  const std::string command = "the " + CommandName(failure.abyCdb) + " command";
  switch (failure.nStep) {
    case PELKUSB_EXT_STEP_REFUSED:
      // bySenseKey, byAsc and byAscq are used only when bHasSense is set; otherwise the status is
      // all there is to report.
      if (!failure.bHasSense) return "the device refused " + command + " (" + StatusText(failure) + ")";
      return "the device refused " + command + ": " + SenseKeyText(failure.bySenseKey) + ": " +
             AdditionalSenseText(failure.byAsc, failure.byAscq);
    case PELKUSB_EXT_STEP_NO_ANSWER:
      return "no answer to " + command + " within " + std::to_string(failure.dwSeconds) +
             " s, or the drive is gone";
    case PELKUSB_EXT_STEP_BUSY:
      return "the device is busy: another program held it, and " + command + " was not sent";
    case PELKUSB_EXT_STEP_NOT_SENT:
      return "the command wrapper of " + command + " did not go out to the device";
    case PELKUSB_EXT_STEP_DATA_PHASE:
      return "the data phase of " + command + " failed";
    case PELKUSB_EXT_STEP_NO_STATUS:
      return "no status wrapper came back for " + command;
    case PELKUSB_EXT_STEP_BAD_STATUS:
      return "the status wrapper of " + command + " was invalid (short, or another command's tag)";
    case PELKUSB_EXT_STEP_PHASE_ERROR:
      return "the device reported a phase error for " + command;
    case PELKUSB_EXT_STEP_NO_SENSE:
      return "the device failed " + command + ", and its sense data did not come";
    case PELKUSB_EXT_STEP_SHORT_DATA:
      // For 512 bytes moved of 4096 wanted this ends in "moved 512 of 4096 bytes".
      return command + " moved " + std::to_string(failure.dwMoved) + " of " + std::to_string(failure.dwWanted) +
             " bytes";
    case PELKUSB_EXT_STEP_NOT_CONNECTED:
      return "the device is not connected, so " + command + " was not sent";
    case PELKUSB_EXT_STEP_TOO_LONG:
      return command + " carries more data than one command takes";
    default:
      // A step without a case here still names the command and gives the step's number.
      return command + " failed at step " + std::to_string(failure.nStep);
  }
}

std::optional<std::string> LastFailureText() {
  PelkUSB_Ext_Failure failure{};
  // No record is told apart from a failure by nullopt, so a caller need not compare texts.
  if (!GetLastFailure(&failure)) return std::nullopt;
  return FailureText(failure);
}

}  // namespace pelkusb
