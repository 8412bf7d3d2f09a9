// Sending one command by direct SCSI pass-through on a drive handle.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "transport/pass_through.h"

namespace pelk {

// Sends the packet on hDrive with a time limit of dwTimeOut seconds and
// writes its wire-log line under the drive letter cDrive. Returns the
// platform request's result, or 0 when the device answered with a SCSI
// status other than GOOD. The packet's data area goes to the OS as it is.
std::int32_t SendPassThrough(HANDLE hDrive, const CMD_PACKET &tPacket, std::uint32_t dwTimeOut,
                             std::int32_t cDrive);

}  // namespace pelk
