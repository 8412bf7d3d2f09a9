// The device-side service lock: four commands of one family, each answered
// by a 16-byte reply of four little-endian words.
#include <array>

#include "frame/CPelkUSB.h"
#include "frame/trace.h"
#include "platform/wire_format.h"

namespace pelk {
namespace {

constexpr std::uint32_t SERVICE_REPLY_LENGTH = 16;
constexpr std::size_t REPLY_WORD_LENGTH = 0;
constexpr std::size_t REPLY_WORD_RESULT = 8;

struct SERVICE_COMMAND {
  std::uint8_t byOperation;
  const char *szTransferFailed;  // nullptr: the member writes no line of its own
  const char *szSizeNotMatch;
};

constexpr std::array<SERVICE_COMMAND, 4> SERVICE_COMMANDS{{
    {SERVICE_IS_LOCK, "[xServiceIsLock]!xTransmitToDevice( &tPacket )\n",
     "[MsdcPelkHost] xServiceIsLock(): Size not match!\r\n"},
    {SERVICE_IS_FINISH, nullptr, "[MsdcPelkHost] xServiceIsFinish(): Size not match!\r\n"},
    {SERVICE_LOCK, "xServiceLock xTransmitToDevice failed\r\n",
     "[MsdcPelkHost] xServiceLock(): Size not match!\r\n"},
    {SERVICE_UNLOCK, nullptr, "[MsdcPelkHost] xServiceUnLock(): Size not match!\r\n"},
}};
static_assert(SERVICE_UNLOCK - SERVICE_IS_LOCK + 1 == SERVICE_COMMANDS.size());

}  // namespace

std::int32_t CPelkUSB::xServiceCommand(std::uint8_t byOperation) {
  const SERVICE_COMMAND &tCommand = SERVICE_COMMANDS[byOperation - SERVICE_IS_LOCK];
  // Zeroed first: a reply shorter than a word leaves the length word at 0.
  std::array<std::uint8_t, SERVICE_REPLY_LENGTH> reply{};
  const CMD_PACKET tPacket{OP_VENDOR_COMMAND, DIRECTION_IN, reply.data(), SERVICE_REPLY_LENGTH, 0,
                           {{GROUP_SERVICE, byOperation, 0, 0, 0, 0}}, 0};
  if (!xTransmitToDevice(&tPacket)) {
    if (tCommand.szTransferFailed != nullptr) TraceS(tCommand.szTransferFailed);
    return 0;
  }
  if (ReadLE32(&reply[REPLY_WORD_LENGTH]) != SERVICE_REPLY_LENGTH) {
    TraceS(tCommand.szSizeNotMatch);
    return 0;
  }
  // Passed on as the device gave it; callers test it against zero only.
  return static_cast<std::int32_t>(ReadLE32(&reply[REPLY_WORD_RESULT]));
}

std::int32_t CPelkUSB::xServiceIsLock() { return xServiceCommand(SERVICE_IS_LOCK); }
std::int32_t CPelkUSB::xServiceIsFinish() { return xServiceCommand(SERVICE_IS_FINISH); }
std::int32_t CPelkUSB::xServiceLock() { return xServiceCommand(SERVICE_LOCK); }
std::int32_t CPelkUSB::xServiceUnLock() { return xServiceCommand(SERVICE_UNLOCK); }

}  // namespace pelk
