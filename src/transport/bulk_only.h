// The USB Mass Storage Bulk-Only Transport that the library runs itself on a
// still-image device's bulk pipes: CBW out, data phase, CSW in, and REQUEST
// SENSE after a failed command.
#pragma once

#include <array>
#include <cstdint>

#include "platform/wire_format.h"
#include "transport/pass_through.h"
#include "world/world.h"

namespace pelk {

// The REQUEST SENSE block: allocation length 18, every other byte 0.
constexpr CDB REQUEST_SENSE_CDB{{SCSI_REQUEST_SENSE, 0, 0, 0, SENSE_LENGTH}};
// SenseKey when the command failed before a CSW was accepted.
constexpr std::uint32_t SENSE_KEY_NO_STATUS = 0x30000;

// Process-wide: one set for every slot and call. Commands on this road are
// made exclusive within the process, so these are never shared by two at once.
// The CBW itself stays inside the transport; the tag counter, the last CSW
// and the last sense data are visible for inspection.
extern std::uint32_t g_CBWTag;
extern std::array<std::uint8_t, CSW_LENGTH> g_CSW;
extern std::array<std::uint8_t, SENSE_LENGTH> g_SenseData;

// One exported call on the still-image road holds its device across all
// of its commands: the call's first bulk-only command takes the device
// from the platform (HoldDevice), the end of the call gives it back, so
// that another program waits between calls, never between the commands of
// one call. Within the process one thread holds at a time, and each
// command runs whole inside its thread's hold. Holds nest on one
// thread (MemoryWrite reads the words around it): the outermost one counts.
// A command sent outside any call's hold (a connect's) holds for itself.
class CallHold {
 public:
  CallHold();
  ~CallHold();
  CallHold(const CallHold &) = delete;
  CallHold &operator=(const CallHold &) = delete;
};

// Gives the calling thread's hold back before it waits (a pause between
// polls, a named event another thread or program may hold): a call that
// waits on the device or on the service keeps nobody else from the device
// meanwhile. Its next command takes the device again.
void ReleaseCallHold();

// ReleaseCallHold, then the platform's pause.
void PauseOutsideHold(std::uint32_t milliseconds);

// Back to the state at load: tag 0, buffers zero.
void ResetBulkOnlyState();

}  // namespace pelk
