#include "transport/bulk_only.h"

#include <cstring>
#include <mutex>

#include "frame/CPelkUSB.h"
#include "frame/last_failure.h"
#include "frame/trace.h"
#include "platform/text_writer.h"
#include "transport/pass_through.h"
#include "transport/transmit.h"
#include "transport/wire_log.h"

namespace pelk {

std::uint32_t g_CBWTag = 0;
std::array<std::uint8_t, CSW_LENGTH> g_CSW{};
std::array<std::uint8_t, SENSE_LENGTH> g_SenseData{};

namespace {

std::array<std::uint8_t, CBW_LENGTH> g_CBW{};

// The wrappers above are shared by the whole process: one whole command
// (CBW, data, CSW and its REQUEST SENSE) at a time, from any thread. The
// hold lock below keeps them so: every command runs inside its thread's
// hold, and one thread holds at a time.

// Whether the command under way traces, asked once per command inside the
// hold: the CBW dump and the setup lines are built only for a listener.
bool g_Tracing = false;

// Appends " XX " for each byte, the way the CBW and a bad CSW are dumped.
void TraceBytes(const char *prefix, const std::uint8_t *bytes, std::size_t count) {
  if (!g_Tracing) return;
  char buffer[TRACE_BUFFER_SIZE];
  TextWriter text(buffer, sizeof buffer);
  text.Text(prefix);
  for (std::size_t i = 0; i < count; ++i) text.Char(' ').Hex2(bytes[i]).Char(' ');
  TraceS(buffer);
}

// "NAME=XX XX XX XX\n" for the four bytes at field.
void TraceField(const char *name, const std::uint8_t *field) {
  char buffer[TRACE_BUFFER_SIZE];
  TextWriter text(buffer, sizeof buffer);
  text.Text(name).Char('=').Hex2(field[0]).Char(' ').Hex2(field[1]).Char(' ').Hex2(field[2]).Char(' ');
  text.Hex2(field[3]).Char('\n');
  TraceS(buffer);
}

void TraceCBW() {
  if (!g_Tracing) return;
  TraceS("[send_out_token] status:");
  for (std::size_t start = 0; start < CBW_LENGTH; start += 8) {
    std::size_t count = CBW_LENGTH - start < 8 ? CBW_LENGTH - start : 8;
    TraceBytes("", &g_CBW[start], count);
  }
}

void StoreCommandBlock(const CDB &cdb) { std::memcpy(&g_CBW[CBW_CB], cdb.data(), cdb.size()); }

void BOTSetup(std::uint8_t flags, std::uint32_t length) {
  ++g_CBWTag;
  WriteCommandWrapper(g_CBW.data(), g_CBWTag, length, flags, CBW_CB_LENGTH);
  if (g_Tracing) {
    TraceField("[BOTSetup]tag", &g_CBW[CBW_TAG]);
    TraceField("[BOTSetup]dataLength", &g_CBW[CBW_DATA_LENGTH]);
  }
}

std::int32_t send_out_token(HANDLE handle, const void *buffer, std::uint32_t count,
                            std::uint32_t &bytesWritten) {
  bytesWritten = 0;
  return platform::Devices().WritePipe(handle, buffer, count, &bytesWritten) == 1 ? 1 : 0;
}

std::int32_t send_in_token(HANDLE handle, void *buffer, std::uint32_t count,
                           std::int32_t &readFailed, std::uint32_t &bytesRead) {
  if (g_Tracing) TraceS("In send_in_token\n");
  readFailed = 0;
  bytesRead = 0;
  if (platform::Devices().ReadPipe(handle, buffer, count, &bytesRead) == 1) return 1;
  TraceS("send_in_token status=false \n");
  readFailed = 1;
  return 0;
}

// After a failed transfer: whether the device had halted that pipe and its
// halt is now cleared, so that the command's status wrapper can be read. Any
// other answer leaves the command to the reset recovery.
bool HaltCleared(HANDLE handle, BulkPipe pipe) {
  const char *name = pipe == BulkPipe::In ? "bulk-in" : "bulk-out";
  const std::int32_t cleared = platform::Devices().ClearHalt(handle, pipe);
  if (cleared == PIPE_HALT_CLEARED) {
    TraceF("USB2.0 HOST doBOT: %s pipe halted, halt cleared\n", name);
    return true;
  }
  if (cleared == PIPE_CLEAR_FAILED) TraceF("USB2.0 HOST doBOT: %s pipe halted, halt not cleared\n", name);
  return false;
}

// A failure leaves in nStep which part of the wrapper went wrong.
std::int32_t BOTStatus(HANDLE handle, std::uint32_t &residue, std::uint8_t &status,
                       std::int32_t &readFailed, std::int32_t &nStep) {
  // A short read leaves older bytes in g_CSW; the tag comparison decides.
  std::uint32_t count = 0;
  if (!send_in_token(handle, g_CSW.data(), CSW_LENGTH, readFailed, count)) {
    TraceS("USB2.0 HOST BOTStatus: bad return from send_in_token\n");
    // A device that halted bulk-in instead of sending its status wrapper
    // sends it once the halt is cleared: one more read.
    if (!HaltCleared(handle, BulkPipe::In) || !send_in_token(handle, g_CSW.data(), CSW_LENGTH, readFailed, count)) {
      nStep = PELKUSB_EXT_STEP_NO_STATUS;
      return 0;
    }
  }
  // A CSW is valid only when it is 13 bytes, carries "USBS" and the
  // command's tag: an invalid one's status byte means nothing, and taking it
  // could report a failed command as passed. A shorter one also leaves older
  // bytes in g_CSW.
  if (count < CSW_LENGTH) {
    TraceF("USB2.0 HOST BOTStatus: CSW of %u bytes < 13\n", static_cast<unsigned>(count));
    nStep = PELKUSB_EXT_STEP_BAD_STATUS;
    return 0;
  }
  if (std::memcmp(&g_CSW[CSW_TAG], &g_CBW[CBW_TAG], 4) != 0) {
    TraceBytes("USB2.0 HOST Bad status:", g_CSW.data(), CSW_LENGTH);
    nStep = PELKUSB_EXT_STEP_BAD_STATUS;
    return 0;
  }
  if (std::memcmp(&g_CSW[CSW_SIGNATURE], CSW_SIGNATURE_BYTES.data(), CSW_SIGNATURE_BYTES.size()) != 0) {
    TraceF("USB2.0 HOST BOTStatus: CSW signature %02X %02X %02X %02X is not USBS\n", g_CSW[0], g_CSW[1], g_CSW[2],
           g_CSW[3]);
    return 0;
  }
  residue = ReadLE32(&g_CSW[CSW_RESIDUE]);
  status = g_CSW[CSW_STATUS];
  return 1;
}

// Returns 1 when the command reached an accepted CSW (and, after a failure
// status, its sense data arrived). commandStatus receives the status byte of
// the command's own CSW, 0 when none was accepted; residue its data residue;
// nStep, after a 0, the step that failed (PELKUSB_EXT_STEP_*).
std::int32_t doBOT(HANDLE handle, std::uint8_t flags, void *buffer, std::uint32_t length,
                   std::uint32_t &bytes, std::uint32_t &senseKey, std::uint8_t &commandStatus,
                   std::uint32_t &residue, std::int32_t &nStep) {
  bytes = 0;
  senseKey = SENSE_KEY_NO_STATUS;
  commandStatus = 0;
  residue = 0;
  std::uint8_t status = 0;
  std::int32_t readFailed = 0;

  TraceCBW();
  if (!send_out_token(handle, g_CBW.data(), CBW_LENGTH, bytes)) {
    TraceF("bad return from send_out_token %d\n", 1);
    nStep = PELKUSB_EXT_STEP_NOT_SENT;
    return 0;
  }
  // The data phase is issued for a length of 0 too; a short transfer is no
  // error. A device that halts its pipe in the data phase still has the
  // command's status wrapper to send: the halt is cleared and the wrapper
  // read, which says how the command ended.
  if (flags == CBW_FLAGS_DATA_IN) {
    if (!send_in_token(handle, buffer, length, readFailed, bytes)) {
      TraceF("USB2.0 HOST doBOT: bad return from send_in_token %d\n", 1);
      if (!HaltCleared(handle, BulkPipe::In)) {
        nStep = PELKUSB_EXT_STEP_DATA_PHASE;
        return 0;
      }
    }
  } else if (!send_out_token(handle, buffer, length, bytes)) {
    TraceF("USB2.0 HOST doBOT: bad return from send_out_token %d (data)\n", 1);
    if (!HaltCleared(handle, BulkPipe::Out)) {
      nStep = PELKUSB_EXT_STEP_DATA_PHASE;
      return 0;
    }
  }
  if (!BOTStatus(handle, residue, status, readFailed, nStep)) {
    TraceF("USB2.0 HOST doBOT: bad return from BOTStatus %d, %d\n", status, readFailed);
    return 0;
  }
  senseKey = 0;
  commandStatus = status;
  if (status == 0) return 1;

  TraceF("USB2.0 HOST REQUEST_SENSE(status %x):\n", status);
  BOTSetup(CBW_FLAGS_DATA_IN, SENSE_LENGTH);
  StoreCommandBlock(REQUEST_SENSE_CDB);
  std::uint32_t written = 0;
  if (!send_out_token(handle, g_CBW.data(), CBW_LENGTH, written)) {
    TraceF("USB2.0 HOST doBOT: bad return from send_out_token %d (2)\n", 1);
    nStep = PELKUSB_EXT_STEP_NO_SENSE;
    return 0;
  }
  std::uint32_t senseCount = 0;
  if (!send_in_token(handle, g_SenseData.data(), SENSE_LENGTH, readFailed, senseCount)) {
    TraceF("USB2.0 HOST doBOT: bad return from send_in_token %d (2)\n", 1);
    if (!HaltCleared(handle, BulkPipe::In)) {
      nStep = PELKUSB_EXT_STEP_NO_SENSE;
      return 0;
    }
  }
  std::uint8_t senseStatus = 0;
  std::uint32_t senseResidue = 0;
  std::int32_t nSenseStep = 0;
  if (!BOTStatus(handle, senseResidue, senseStatus, readFailed, nSenseStep)) {
    TraceS("USB2.0 HOST doBOT: bad status on REQUEST_SENSE\n");
    nStep = PELKUSB_EXT_STEP_NO_SENSE;
    return 0;
  }
  if (senseCount < SENSE_LENGTH) {
    TraceF("USB2.0 HOST doBOT: return cnt %d < 18\n", static_cast<int>(senseCount));
    nStep = PELKUSB_EXT_STEP_NO_SENSE;
    return 0;
  }
  senseKey = static_cast<std::uint32_t>(g_SenseData[2]) << 16 |
             static_cast<std::uint32_t>(g_SenseData[12]) << 8;
  return 1;
}

// How many bytes of the data phase count as moved once the command's CSW was
// accepted. Data in: the bytes received decide; a residue that says
// otherwise is wrong (many devices report one on a whole transfer), ignored
// and traced. Data out: only the device's residue tells what it took, so a
// non-zero one makes the phase short.
std::uint32_t DataMoved(const CMD_PACKET &tPacket, std::uint32_t bytes, std::uint32_t residue) {
  const std::uint32_t length = tPacket.DataTransferLength;
  if (tPacket.Direction == DIRECTION_IN) {
    if (bytes <= length && residue != length - bytes)
      TraceF("USB2.0 HOST doBOT: residue %u where %u of %u bytes came, ignored\n", static_cast<unsigned>(residue),
             static_cast<unsigned>(bytes), static_cast<unsigned>(length));
    return bytes;
  }
  const std::uint32_t taken = length - (residue < length ? residue : length);
  return bytes < taken ? bytes : taken;
}

// Holds the platform's bracket of one whole command: other programs on the
// same device never get between its wrappers.
class BulkCommandBracket {
 public:
  explicit BulkCommandBracket(HANDLE device)
      : device_(device), begun_(platform::Devices().BeginBulkCommand(device)) {}
  ~BulkCommandBracket() {
    if (Taken()) platform::Devices().EndBulkCommand(device_);
  }
  BulkCommandBracket(const BulkCommandBracket &) = delete;
  BulkCommandBracket &operator=(const BulkCommandBracket &) = delete;
  bool Taken() const { return begun_ != 0; }
  // Taken from a holder that died inside a command.
  bool HolderDied() const { return begun_ == 2; }

 private:
  HANDLE device_;
  std::int32_t begun_;
};

// One holder of a still-image device in the process at a time, held from a
// call's first command to its end (or its next wait); the one lock of the
// bulk-only road, so that a command pays for one lock, not two.
std::mutex g_HoldLock;

// The calling thread's hold: how deep its calls nest, and the device it
// holds once a command took it.
struct ThreadHold {
  int depth = 0;
  bool taken = false;
  HANDLE device = INVALID_HANDLE_VALUE;
};
thread_local ThreadHold t_Hold;

// Takes device for the calling thread's hold (already held: nothing to do).
// False when the platform could not take it; nothing is held then.
bool TakeHold(HANDLE device) {
  ThreadHold &hold = t_Hold;
  if (hold.taken && hold.device == device) return true;
  // The slot's handle changed inside the call (a reconnect): the old one's
  // hold goes first.
  if (hold.taken) ReleaseCallHold();
  g_HoldLock.lock();
  if (platform::Devices().HoldDevice(device) == 0) {
    g_HoldLock.unlock();
    return false;
  }
  hold.taken = true;
  hold.device = device;
  return true;
}

}  // namespace

CallHold::CallHold() { ++t_Hold.depth; }

CallHold::~CallHold() {
  if (--t_Hold.depth == 0) ReleaseCallHold();
}

void ReleaseCallHold() {
  ThreadHold &hold = t_Hold;
  if (!hold.taken) return;
  platform::Devices().ReleaseDevice(hold.device);
  hold.taken = false;
  hold.device = INVALID_HANDLE_VALUE;
  g_HoldLock.unlock();
}

void PauseOutsideHold(std::uint32_t milliseconds) {
  ReleaseCallHold();
  platform::System().Pause(milliseconds);
}

std::int32_t CPelkUSB::xTransmitBulkOnly(const CMD_PACKET &tPacket) {
  // Held for this command alone unless a call around it holds already.
  const CallHold call;
  if (!TakeHold(m_hDisk)) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: device busy or gone, command not sent\r\n");
    NoteFailure(EncodeCommandBlock(tPacket), true, PELKUSB_EXT_STEP_BUSY);
    m_bAvailable.store(0, std::memory_order_release);
    return 0;
  }
  g_Tracing = TraceOn();
  if (g_Tracing) TraceS("[MsdcPelkHost] xTransmitToDevice: In Image Class Side\r\n");
  // A device that stays held by another program past the platform's bounded
  // wait, or that is gone, fails the command before anything is sent: no tag
  // is taken and nothing reaches the pipes.
  const BulkCommandBracket bracket(m_hDisk);
  if (!bracket.Taken()) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: device busy or gone, command not sent\r\n");
    NoteFailure(EncodeCommandBlock(tPacket), true, PELKUSB_EXT_STEP_BUSY);
    m_bAvailable.store(0, std::memory_order_release);
    return 0;
  }
  // The dead holder's command may have left its data or status wrapper
  // queued, which this command would read as its own.
  if (bracket.HolderDied()) {
    TraceS("[MsdcPelkHost] xTransmitToDevice: the device's last holder died inside a command\r\n");
    if (platform::Devices().ResetBulkOnly(m_hDisk) == BULK_RESET_DONE)
      TraceS("[MsdcPelkHost] xTransmitToDevice: bulk-only reset recovery done\r\n");
  }
  const std::uint8_t flags = tPacket.Direction == DIRECTION_IN ? CBW_FLAGS_DATA_IN : CBW_FLAGS_DATA_OUT;
  BOTSetup(flags, tPacket.DataTransferLength);
  WriteCommandBlock(tPacket, &g_CBW[CBW_CB]);
  // The block again, as a value: read back only by a failure or the wire log.
  const CDB cdb = EncodeCommandBlock(tPacket);
  const std::uint32_t tag = g_CBWTag;
  std::uint32_t bytes = 0;
  std::uint32_t senseKey = 0;
  std::uint8_t commandStatus = 0;
  std::uint32_t residue = 0;
  std::int32_t nStep = PELKUSB_EXT_STEP_NONE;
  const std::int32_t delivered = doBOT(m_hDisk, flags, tPacket.DataBuffer, tPacket.DataTransferLength, bytes,
                                       senseKey, commandStatus, residue, nStep);
  // A phase error is the command's own outcome, whatever its sense did.
  if (commandStatus == CSW_STATUS_PHASE_ERROR) {
    NoteFailure(cdb, true, PELKUSB_EXT_STEP_PHASE_ERROR);
  } else if (delivered == 0) {
    NoteFailure(cdb, true, nStep);
  } else if (commandStatus != 0) {
    NoteRefused(cdb, true, commandStatus, g_SenseData.data(), g_SenseData.size());
  }
  const std::uint32_t moved = delivered != 0 ? DataMoved(tPacket, bytes, residue) : tPacket.DataTransferLength;
  WireLogBulkOnly(m_cDevice, cdb, tPacket.Direction, tPacket.DataTransferLength, tag, delivered, g_CBWTag,
                  g_CSW[CSW_STATUS], moved);
  if (delivered == 0 || senseKey != 0)
    TraceF("[MsdcPelkHost] xTransmitToDevice: INQUIRY failed %d bytes Key %06x\r\n",
           static_cast<int>(bytes), senseKey);
  // A command that ended without a status wrapper the host accepted can
  // leave the device in its data or status phase, or a pipe halted, and a
  // phase error asks for the same remedy: the reset recovery puts the device
  // back to waiting for a CBW before the next command, where the platform
  // has the requests for it. A halted data phase whose wrapper was read
  // needs none: the wrapper ended the command.
  if (delivered == 0 || commandStatus == CSW_STATUS_PHASE_ERROR) {
    if (platform::Devices().ResetBulkOnly(m_hDisk) == BULK_RESET_DONE)
      TraceS("[MsdcPelkHost] xTransmitToDevice: bulk-only reset recovery done\r\n");
  }
  // A command the device failed counts as failed, as a status other than
  // GOOD does on the pass-through road, even when its sense data arrived:
  // otherwise a read outside device memory would report success.
  std::int32_t result = delivered != 0 && commandStatus == 0 ? 1 : 0;
  if (result != 0 && !DataPhaseComplete(tPacket, moved)) {
    NoteShortData(cdb, true, tPacket.DataTransferLength, moved);
    result = 0;
  }
  // Stored once, and this command's own outcome returned: a reload could
  // give another thread's.
  m_bAvailable.store(result, std::memory_order_release);
  return result;
}

void ResetBulkOnlyState() {
  // A thread inside its own hold has the lock already.
  std::unique_lock<std::mutex> guard(g_HoldLock, std::defer_lock);
  if (!t_Hold.taken) guard.lock();
  g_CBWTag = 0;
  g_CBW.fill(0);
  g_CSW.fill(0);
  g_SenseData.fill(0);
}

}  // namespace pelk
