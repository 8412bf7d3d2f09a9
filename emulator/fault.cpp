/*
 * Decides whether an armed fault applies to a request. Counts filters by command, Strikes spends
 * the fault's skip and then its count, and the list tries its faults in the order they were added
 * until one strikes.
 */
#include "emulator/fault.h"

#include "emulator/command_set.h"

namespace pelk::emu {
using namespace commands;

bool CommandMatch::Matches(const Cdb &cdb) const {
  if (opcode && *opcode != cdb[0]) return false;
  if (group && *group != cdb[10]) return false;
  if (operation && *operation != cdb[11]) return false;
  if (length && *length != BigEndian32(cdb, 6)) return false;
  return true;
}

bool IsBulkOnlyFault(FaultKind kind) {
  switch (kind) {
    case FaultKind::CbwRefused:
    case FaultKind::DataPhaseFails:
    case FaultKind::CswReadFails:
    case FaultKind::CswWrongTag:
    case FaultKind::CswBadSignature:
    case FaultKind::CswPhaseError:
    case FaultKind::CswShort:
    case FaultKind::CswInPlaceOfData:
    case FaultKind::ExtraData:
    case FaultKind::StallIn:
    case FaultKind::StallOut:
    case FaultKind::DelayIn:
    case FaultKind::DelayOut:
    case FaultKind::DescriptorFails:
      return true;
    default:
      return false;
  }
}

Fault Fault::Next(FaultKind kind, std::int32_t count) {
  Fault fault;
  fault.kind = kind;
  fault.count = count;
  return fault;
}

bool Fault::Counts(const Cdb &cdb) const {
  if (kind == FaultKind::DescriptorFails) return false;
  if (!match.Matches(cdb)) return false;
  // An unset opcode also compares unequal to 0x03, so a fault that matches everything still
  // ignores REQUEST SENSE.
  if (cdb[0] == OPCODE_REQUEST_SENSE && match.opcode != OPCODE_REQUEST_SENSE) return false;
  if (kind == FaultKind::ReplyLength || kind == FaultKind::ReplyWord2) return IsLockFamily(cdb);
  if (kind == FaultKind::Signature) return IsIdentify(cdb);
  return true;
}

namespace {

// Lets a fault see one request it counts: true when it applies to this one.
bool Strikes(Fault &fault) {
  // Skip is used up before count: with skip 2 and count 1, two requests pass, the third is struck
  // and later ones find count 0. A negative count is not lowered, so it never runs out.
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  if (fault.count == 0) return false;
  if (fault.count > 0) --fault.count;
  return true;
}

}  // namespace

std::optional<Fault> FaultList::TakeForCommand(const Cdb &cdb) {
  for (auto &fault : faults_) {
    // Strikes changes the fault, so it must come after Counts.
    if (fault.Counts(cdb) && Strikes(fault)) return fault;
  }
  return std::nullopt;
}

bool FaultList::TakeDescriptorFault() {
  for (auto &fault : faults_) {
    if (fault.kind == FaultKind::DescriptorFails && Strikes(fault)) return true;
  }
  return false;
}

}  // namespace pelk::emu
