// Sending one command by direct SCSI pass-through on a drive handle.
#pragma once

#include <cstdint>

#include "world/world.h"
#include "transport/pass_through.h"

namespace pelk {

// Sends the packet on hDrive with a time limit of dwTimeOut seconds and
// writes its wire-log line under the drive letter cDrive. Returns the
// platform request's result, or 0 when the device answered with a SCSI
// status other than GOOD or when its data phase fell short
// (DataPhaseComplete): every identify and command on this road judges a
// short answer the same way. The packet's data area goes to the OS as it
// is. moved, when given, receives the count of data bytes the request
// reports it moved (0 when the request failed).
std::int32_t SendPassThrough(HANDLE hDrive, const CMD_PACKET &tPacket, std::uint32_t dwTimeOut,
                             std::int32_t cDrive, std::uint32_t *moved = nullptr);

// Whether a command that went through moved its whole data phase. A short
// one is traced with both counts and counts as failed, except for the
// replies of the device-lock family, whose length word already tells a
// short reply. The exports give the caller no count, so a short block
// could never be told from a whole one.
bool DataPhaseComplete(const CMD_PACKET &tPacket, std::uint32_t moved);

}  // namespace pelk
