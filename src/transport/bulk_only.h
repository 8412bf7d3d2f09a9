// The USB Mass Storage Bulk-Only Transport that the library runs itself on a
// still-image device's bulk pipes: CBW out, data phase, CSW in, and REQUEST
// SENSE after a failed command.
#pragma once

#include <array>
#include <cstdint>

#include "world/world.h"
#include "transport/pass_through.h"

namespace pelk {

constexpr std::size_t CBW_LENGTH = 31;
constexpr std::size_t CSW_LENGTH = 13;
constexpr std::size_t SENSE_LENGTH = 18;
constexpr std::uint8_t CBW_FLAGS_DATA_IN = 0x80;
constexpr std::uint8_t CBW_FLAGS_DATA_OUT = 0x00;
constexpr std::uint8_t CBW_CB_LENGTH = 16;
constexpr std::uint8_t SCSI_REQUEST_SENSE = 0x03;
// The REQUEST SENSE block: allocation length 18, every other byte 0.
constexpr CDB REQUEST_SENSE_CDB{{SCSI_REQUEST_SENSE, 0, 0, 0, SENSE_LENGTH}};
// SenseKey when the command failed before a CSW was accepted.
constexpr std::uint32_t SENSE_KEY_NO_STATUS = 0x30000;

// CBW field offsets.
constexpr std::size_t CBW_SIGNATURE = 0;
constexpr std::size_t CBW_TAG = 4;
constexpr std::size_t CBW_DATA_LENGTH = 8;
constexpr std::size_t CBW_FLAGS = 12;
constexpr std::size_t CBW_LUN = 13;
constexpr std::size_t CBW_CB_LEN = 14;
constexpr std::size_t CBW_CB = 15;
static_assert(CBW_CB + 16 == CBW_LENGTH, "the command block ends the CBW");

// CSW field offsets.
constexpr std::size_t CSW_SIGNATURE = 0;
constexpr std::size_t CSW_TAG = 4;
constexpr std::size_t CSW_RESIDUE = 8;
constexpr std::size_t CSW_STATUS = 12;
static_assert(CSW_STATUS + 1 == CSW_LENGTH, "the status byte ends the CSW");
// CSW status: the device lost track of the command's phases.
constexpr std::uint8_t CSW_STATUS_PHASE_ERROR = 2;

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
// command still runs whole under the bulk-only lock. Holds nest on one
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
