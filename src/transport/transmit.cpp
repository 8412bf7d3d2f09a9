#include "frame/CPelkUSB.h"
#include "frame/trace.h"
#include "transport/pass_through.h"
#include "transport/wire_log.h"

namespace pelk {

std::int32_t CPelkUSB::xTransmitToDevice(const CMD_PACKET *tPacket) {
  if (m_hDisk == INVALID_HANDLE_VALUE) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: m_hDisk == INVALID_HANDLE_VALUE\r\n");
    return 0;
  }
  if (tPacket->Direction == DIRECTION_IN && tPacket->DataTransferLength > DEFAULT_SIZE_BLUK_READ) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ\r\n");
    return 0;
  }
  if (tPacket->Direction == DIRECTION_OUT && tPacket->DataTransferLength > DEFAULT_SIZE_BLUK_WRITE) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE\r\n");
    return 0;
  }
  if (m_cDevice >= SCANNER_ID_BASE) return xTransmitBulkOnly(*tPacket);
  return xTransmitPassThrough(*tPacket, m_cDevice);
}

std::int32_t CPelkUSB::xTransmitPassThrough(const CMD_PACKET &tPacket, std::int32_t cDrive) {
  // The data area goes to the OS as it is (direct pass-through): no copy.
  PASS_THROUGH_REQUEST tRequest;
  const CDB cdb = EncodeCommandBlock(tPacket);
  FillPassThroughRequest(tRequest, cdb, tPacket.Direction, tPacket.DataBuffer,
                         tPacket.DataTransferLength, m_dwTimeOut);
  m_bAvailable = platform::Devices().PassThroughDirect(m_hDisk, &tRequest);
  // The request can succeed while the device refuses the command.
  if (tRequest.sptd.ScsiStatus != 0) m_bAvailable = 0;
  WireLogPassThrough(cDrive, cdb, tPacket.Direction, tPacket.DataTransferLength, m_bAvailable);
  return m_bAvailable;
}

}  // namespace pelk
