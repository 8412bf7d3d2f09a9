/*
 * Keeps one failure record per thread, filled by the first Note function that finds it blank and
 * left alone by later ones until an outermost ExportCall blanks it. Begin resets the record and
 * sets the fields common to all kinds of failure; its caller then adds the details of its own
 * kind. The step doubles as the blank mark, so no separate flag is kept.
 */
#include "frame/last_failure.h"

#include <cstring>

namespace pelk {
namespace {

thread_local PelkUSB_Ext_Failure t_Failure{};
thread_local std::int32_t t_CallDepth = 0;

// Fixed-format sense (response codes 0x70, 0x71) keeps the key in byte 2
// and the codes in bytes 12 and 13; descriptor format (0x72, 0x73) in bytes
// 1 to 3.
constexpr std::size_t FIXED_SENSE_MIN = 14;
constexpr std::size_t DESCRIPTOR_SENSE_MIN = 4;

bool Fresh() { return t_Failure.nStep == PELKUSB_EXT_STEP_NONE; }

void Begin(const CDB &cdb, bool bStillImage, std::int32_t nStep) {
  t_Failure = PelkUSB_Ext_Failure{};
  t_Failure.nStep = nStep;
  std::memcpy(t_Failure.abyCdb, cdb.data(), sizeof t_Failure.abyCdb);
  t_Failure.bStillImage = bStillImage ? 1 : 0;
}

}  // namespace

static_assert(sizeof(PelkUSB_Ext_Failure::abyCdb) == CDB_LENGTH, "the record holds one command block");

void NoteFailure(const CDB &cdb, bool bStillImage, std::int32_t nStep) {
  if (Fresh()) Begin(cdb, bStillImage, nStep);
}

void NoteRefused(const CDB &cdb, bool bStillImage, std::uint8_t byStatus, const std::uint8_t *sense,
                 std::size_t senseLength) {
  if (!Fresh()) return;
  Begin(cdb, bStillImage, PELKUSB_EXT_STEP_REFUSED);
  t_Failure.byStatus = byStatus;
  if (sense == nullptr) return;
  // The top bit is not part of the response code: 0xF0 is handled as 0x70.
  const std::uint8_t code = sense[0] & 0x7F;
  // Sense too short for its format, or of another format, leaves bHasSense 0; the status stays
  // recorded.
  if ((code == 0x70 || code == 0x71) && senseLength >= FIXED_SENSE_MIN) {
    t_Failure.bHasSense = 1;
    t_Failure.bySenseKey = sense[2] & 0x0F;
    t_Failure.byAsc = sense[12];
    t_Failure.byAscq = sense[13];
  } else if ((code == 0x72 || code == 0x73) && senseLength >= DESCRIPTOR_SENSE_MIN) {
    t_Failure.bHasSense = 1;
    t_Failure.bySenseKey = sense[1] & 0x0F;
    t_Failure.byAsc = sense[2];
    t_Failure.byAscq = sense[3];
  }
}

void NoteNoAnswer(const CDB &cdb, std::uint32_t dwSeconds) {
  if (!Fresh()) return;
  Begin(cdb, false, PELKUSB_EXT_STEP_NO_ANSWER);
  t_Failure.dwSeconds = dwSeconds;
}

void NoteShortData(const CDB &cdb, bool bStillImage, std::uint32_t dwWanted, std::uint32_t dwMoved) {
  if (!Fresh()) return;
  Begin(cdb, bStillImage, PELKUSB_EXT_STEP_SHORT_DATA);
  t_Failure.dwWanted = dwWanted;
  t_Failure.dwMoved = dwMoved;
}

const PelkUSB_Ext_Failure &LastFailure() { return t_Failure; }

ExportCall::ExportCall() {
  // Only depth 0 clears: an export called from an enumeration callback enters at depth 1 and keeps
  // what the outer call noted.
  if (t_CallDepth++ == 0) t_Failure = PelkUSB_Ext_Failure{};
}

ExportCall::~ExportCall() { --t_CallDepth; }

}  // namespace pelk
