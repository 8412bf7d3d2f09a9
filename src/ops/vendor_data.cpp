// Vendor data: one block under the caller's 8-bit code, inside the service.
#include "frame/CPelkUSB.h"
#include "transport/bulk_only.h"
#include "frame/trace.h"
#include "ops/service_scope.h"

namespace pelk {

std::int32_t CPelkUSB::VenderCmd_GetData(std::uint32_t byCmd, void *pBuffer, std::uint32_t dwBytes) {
  const CallHold call;  // one hold of the device for all of the call's commands
  // Refused before the service is taken: a data phase on a null buffer
  // fails half way and leaves the device out of step with the host.
  if (pBuffer == nullptr && dwBytes != 0) {
    TraceS("[VenderCmd_GetData]pBuffer == NULL\n");
    return 0;
  }
  ServiceScope service(*this);
  if (!service.Opened()) {
    TraceS("[VenderCmd_GetData]!xServiceOpen()\n");
    return 0;
  }
  CMD_PACKET tPacket{OP_VENDOR_COMMAND, DIRECTION_IN, pBuffer, dwBytes, 0,
                     {{GROUP_VENDOR_DATA, VENDOR_DATA_REQUEST, static_cast<std::uint8_t>(byCmd), 0, 0, 0}}, 0};
  if (!xTransmitToDevice(&tPacket)) {
    TraceS("[VenderCmd_GetData]!xTransmitToDevice( &tPacket )\n");
    return 0;
  }
  xWaitUntilFinished();
  // A device that stopped answering during the wait gets no fetch; the
  // close below reports it.
  bool bFetched = false;
  if (m_bAvailable != 0) {
    tPacket.Parameters[1] = VENDOR_DATA_FETCH;
    if (!xTransmitToDevice(&tPacket)) {
      TraceS("[VenderCmd_GetData]!xTransmitToDevice( &tPacket ) (2)\n");
      return 0;
    }
    bFetched = true;
  }
  if (!service.Close()) {
    TraceS("[VenderCmd_GetData]!xServiceClose() \n");
    return 0;
  }
  // The slot's field is shared with every other thread's commands: another
  // command may have set it again by the close, but the caller's buffer
  // holds no block.
  if (!bFetched) {
    TraceS("[VenderCmd_GetData]!xServiceIsFinish()\n");
    return 0;
  }
  return 1;
}

std::int32_t CPelkUSB::VenderCmd_SetData(std::uint32_t byCmd, const void *pBuffer,
                                         std::uint32_t dwBytes) {
  const CallHold call;  // one hold of the device for all of the call's commands
  if (pBuffer == nullptr && dwBytes != 0) {
    TraceS("[VenderCmd_SetData]pBuffer == NULL\n");
    return 0;
  }
  ServiceScope service(*this);
  if (!service.Opened()) return 0;
  // Data-out: the transport only reads the buffer.
  const CMD_PACKET tPacket{OP_VENDOR_COMMAND, DIRECTION_OUT, const_cast<void *>(pBuffer), dwBytes, 0,
                           {{GROUP_VENDOR_DATA, VENDOR_DATA_SET, static_cast<std::uint8_t>(byCmd), 0, 0, 0}}, 0};
  if (!xTransmitToDevice(&tPacket)) return 0;
  return service.Close() != 0 ? 1 : 0;
}

}  // namespace pelk
