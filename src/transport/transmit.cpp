/*
 * Checks a command packet, chooses its road and, for drives, sends it and judges the outcome.
 * xTransmitToDevice refuses a packet without a handle or over the length limit before anything is
 * sent, then hands it to the bulk-only road or, through xTransmitPassThrough, to SendPassThrough.
 * There a command counts as done only if the request succeeded, the SCSI status is 0 and
 * DataPhaseComplete accepts the byte count. The request record lives on the caller's stack, while
 * m_bAvailable keeps the latest pass-through result on the object.
 */
#include "transport/transmit.h"

#include "frame/CPelkUSB.h"
#include "frame/last_failure.h"
#include "frame/trace.h"
#include "transport/wire_log.h"

namespace pelk {

std::int32_t SendPassThrough(HANDLE hDrive, const CMD_PACKET &tPacket, std::uint32_t dwTimeOut,
                             std::int32_t cDrive, std::uint32_t *moved) {
  PASS_THROUGH_REQUEST tRequest;
  FillPassThroughRequest(tRequest, tPacket, dwTimeOut);
  // The block again, as a value: read back only by a failure or the wire log.
  const CDB cdb = EncodeCommandBlock(tPacket);
  std::int32_t bResult = platform::Devices().PassThroughDirect(hDrive, &tRequest);
  if (bResult == 0) NoteNoAnswer(cdb, dwTimeOut);
  // The request can succeed while the device refuses the command.
  if (tRequest.sptd.ScsiStatus != 0) {
    // A request that itself failed was already noted as unanswered, so its status must not replace
    // that note.
    if (bResult != 0)
      NoteRefused(cdb, false, tRequest.sptd.ScsiStatus, tRequest.SenseBuffer, sizeof tRequest.SenseBuffer);
    bResult = 0;
  }
  // The request reports the count it moved in the record's length field.
  const std::uint32_t dwMoved = bResult != 0 ? tRequest.sptd.DataTransferLength : 0;
  // Logged before the short-data check clears bResult, so 100 of 512 bytes is logged as short, not
  // as a failure. A failed command passes its full length, which keeps it from looking short.
  WireLogPassThrough(cDrive, cdb, tPacket.Direction, tPacket.DataTransferLength, bResult,
                     bResult != 0 ? dwMoved : tPacket.DataTransferLength);
  if (bResult != 0 && !DataPhaseComplete(tPacket, dwMoved)) {
    NoteShortData(cdb, false, tPacket.DataTransferLength, dwMoved);
    bResult = 0;
  }
  // A short command returns 0 yet still reports its count, 100 in that case.
  if (moved != nullptr) *moved = dwMoved;
  return bResult;
}

bool DataPhaseComplete(const CMD_PACKET &tPacket, std::uint32_t moved) {
  // Operations 3 to 6; SERVICE_IDENTIFY (2) lies outside, so a short identify fails.
  const bool lockFamily = tPacket.Opcode == OP_VENDOR_COMMAND && tPacket.Parameters[0] == GROUP_SERVICE &&
                          tPacket.Parameters[1] >= SERVICE_IS_LOCK && tPacket.Parameters[1] <= SERVICE_UNLOCK;
  if (moved >= tPacket.DataTransferLength || lockFamily) return true;
  TraceF("[MsdcPelkHost] xTransmitToDevice: Short data phase %d of %d bytes\r\n", static_cast<int>(moved),
         static_cast<int>(tPacket.DataTransferLength));
  return false;
}

std::int32_t CPelkUSB::xTransmitToDevice(const CMD_PACKET *tPacket) {
  const bool bStillImage = m_cDevice >= SCANNER_ID_BASE;
  if (m_hDisk == INVALID_HANDLE_VALUE) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: m_hDisk == INVALID_HANDLE_VALUE\r\n");
    NoteFailure(EncodeCommandBlock(*tPacket), bStillImage, PELKUSB_EXT_STEP_NOT_CONNECTED);
    return 0;
  }
  // Exactly 65536 bytes still passes; 65537 is refused.
  if (tPacket->Direction == DIRECTION_IN && tPacket->DataTransferLength > DEFAULT_SIZE_BLUK_READ) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ\r\n");
    NoteFailure(EncodeCommandBlock(*tPacket), bStillImage, PELKUSB_EXT_STEP_TOO_LONG);
    return 0;
  }
  if (tPacket->Direction == DIRECTION_OUT && tPacket->DataTransferLength > DEFAULT_SIZE_BLUK_WRITE) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE\r\n");
    NoteFailure(EncodeCommandBlock(*tPacket), bStillImage, PELKUSB_EXT_STEP_TOO_LONG);
    return 0;
  }
  if (m_cDevice >= SCANNER_ID_BASE) return xTransmitBulkOnly(*tPacket);
  return xTransmitPassThrough(*tPacket, m_cDevice);
}

std::int32_t CPelkUSB::xTransmitPassThrough(const CMD_PACKET &tPacket, std::int32_t cDrive) {
  const std::int32_t result = SendPassThrough(m_hDisk, tPacket, m_dwTimeOut, cDrive);
  // Stored once, and this command's own outcome returned: a reload could
  // give another thread's.
  m_bAvailable.store(result, std::memory_order_release);
  return result;
}

}  // namespace pelk
