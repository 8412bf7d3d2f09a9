// The first command that failed during the current export call on this
// thread, for PelkUSB_Ext_GetLastFailure: which command, at which step, and
// what the device said. Kept per thread in static storage; the outermost
// export call of a thread starts it afresh.
#pragma once

#include <cstdint>

#include "PelkUSB_ext.h"
#include "world/world.h"
#include "transport/pass_through.h"

namespace pelk {

// Notes a failure of the command cdb unless one was noted already in this
// call: the first is the cause, the rest follow from it.
void NoteFailure(const CDB &cdb, bool bStillImage, std::int32_t nStep);
// A command the device failed, with the status and, when it came, the sense
// data (fixed or descriptor format, at least 14 bytes read).
void NoteRefused(const CDB &cdb, bool bStillImage, std::uint8_t byStatus, const std::uint8_t *sense,
                 std::size_t senseLength);
void NoteNoAnswer(const CDB &cdb, std::uint32_t dwSeconds);
void NoteShortData(const CDB &cdb, bool bStillImage, std::uint32_t dwWanted, std::uint32_t dwMoved);

// The failure noted in the current (or last) call of this thread; nStep is
// PELKUSB_EXT_STEP_NONE when none was.
const PelkUSB_Ext_Failure &LastFailure();

// Brackets one export call: the platform's use bracket, and at the
// outermost level of the thread a fresh failure record.
class ExportCall {
 public:
  ExportCall();
  ~ExportCall();
  ExportCall(const ExportCall &) = delete;
  ExportCall &operator=(const ExportCall &) = delete;

 private:
  platform::PlatformUse m_use;
};

}  // namespace pelk
