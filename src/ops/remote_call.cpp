// Remote procedure calls: look a firmware function up by name, call it with
// an argument block, inside the service.
#include <array>
#include <cstring>
#include <limits>

#include "frame/CPelkUSB.h"
#include "ops/service_scope.h"
#include "platform/wire_format.h"
#include "transport/bulk_only.h"

namespace pelk {

std::uint32_t CPelkUSB::GetProcAddress(const char *szProcName) {
  const CallHold call;  // one hold of the device for all of the call's commands
  ServiceScope service(*this);
  if (!service.Opened()) return 0;
  std::array<std::uint8_t, 4> result{};
  // The terminating zero is sent too. A name too long for one command is
  // refused by the transport's limit rather than cut.
  const std::size_t nName = std::strlen(szProcName) + 1;
  const std::uint32_t dwNameBytes = nName > std::numeric_limits<std::uint32_t>::max()
                                        ? std::numeric_limits<std::uint32_t>::max()
                                        : static_cast<std::uint32_t>(nName);
  const CMD_PACKET tLookup{OP_VENDOR_COMMAND, DIRECTION_OUT, const_cast<char *>(szProcName), dwNameBytes, 0,
                           {{GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP, 0, 0, 0, 0}}, 0};
  if (!xTransmitToDevice(&tLookup)) return 0;
  const CMD_PACKET tResult{OP_VENDOR_COMMAND, DIRECTION_IN, result.data(), static_cast<std::uint32_t>(result.size()), 0,
                           {{GROUP_REMOTE_PROC, REMOTE_PROC_LOOKUP_RESULT, 0, 0, 0, 0}}, 0};
  if (!xTransmitToDevice(&tResult)) return 0;
  if (!service.Close()) return 0;
  return ReadLE32(result.data());
}

std::int32_t CPelkUSB::Call(std::uint32_t dwProcAddress, void *pBuffer, std::uint32_t dwBytes) {
  const CallHold call;  // one hold of the device for all of the call's commands
  ServiceScope service(*this);
  if (!service.Opened()) return 0;
  const CMD_PACKET tCall{OP_VENDOR_COMMAND, DIRECTION_OUT, pBuffer, dwBytes, dwProcAddress,
                         {{GROUP_REMOTE_PROC, REMOTE_PROC_CALL, 0, 0, 0, 0}}, 0};
  if (!xTransmitToDevice(&tCall)) return 0;
  xWaitUntilFinished();
  // Sent whatever the wait ended on; its own outcome decides. The result
  // block replaces the arguments in the caller's buffer.
  const CMD_PACKET tResult{OP_VENDOR_COMMAND, DIRECTION_IN, pBuffer, dwBytes, dwProcAddress,
                           {{GROUP_REMOTE_PROC, REMOTE_PROC_CALL_RESULT, 0, 0, 0, 0}}, 0};
  if (!xTransmitToDevice(&tResult)) return 0;
  return service.Close() != 0 ? 1 : 0;
}

}  // namespace pelk
