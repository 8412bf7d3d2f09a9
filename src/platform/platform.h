// The seam between the library core and the operating system.
//
// The core reaches the OS only through the two interfaces below, with the
// arguments and results it relies on and nothing more. Each backend lives in a
// folder of its own (win32/, sim/, ...) and is chosen by the build files; the
// core never includes an OS header. Which platform is in use, and replacing
// it, is the world selection's (world/world.h), not this header's.
//
// The interface is split in two halves so that a test can combine them, for
// instance simulated devices with the real clock:
//   IDeviceAccess   device paths, pass-through, descriptor, pipes, drives
//   ISystemServices named events, pauses, trace output
//
// Handles are opaque. Device handles use INVALID_HANDLE_VALUE as "none",
// event handles use nullptr. Results that the core tests for "exactly 1" are
// passed through raw, as the OS gives them, so the core can apply that test.
//
// Note for backends that include <windows.h>: it defines several of the
// names below as macros with the same values. Include this header first, or
// wrap it in push_macro/pop_macro.
#pragma once

#include <cstdint>

namespace pelk {

using HANDLE = void *;

inline HANDLE const INVALID_HANDLE_VALUE =
    reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0));

// Drive types as GetDriveType reports them.
constexpr std::uint32_t DRIVE_UNKNOWN = 0;
constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
constexpr std::uint32_t DRIVE_REMOVABLE = 2;
constexpr std::uint32_t DRIVE_FIXED = 3;

// Results of a wait. WAIT_ABANDONED has Windows' value; WAIT_HELD and
// WAIT_TAKEN_FRESH are our own (see ISystemServices::WaitEvent).
constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_ABANDONED = 0x80;
constexpr std::uint32_t WAIT_TIMEOUT = 0x102;
constexpr std::uint32_t WAIT_HELD = 0x10102;
constexpr std::uint32_t WAIT_TAKEN_FRESH = 0x10080;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// The 96-byte record of the direct SCSI pass-through request; its layout is
// beside this header (platform/pass_through_record.h).
struct PASS_THROUGH_REQUEST;

// The still-image devices are "\\.\USBSCAN0" to "\\.\USBSCAN999": the
// enumeration opens each of these indices.
constexpr std::int32_t SCANNER_INDEX_COUNT = 1000;

// The still-image device's two bulk pipes.
enum class BulkPipe : std::uint8_t { In, Out };

// Results of IDeviceAccess::ClearHalt.
constexpr std::int32_t PIPE_HALT_CLEARED = 1;
constexpr std::int32_t PIPE_NOT_HALTED = 0;
constexpr std::int32_t PIPE_CLEAR_FAILED = 2;
constexpr std::int32_t PIPE_CLEAR_UNSUPPORTED = -1;

// Results of IDeviceAccess::ResetBulkOnly.
constexpr std::int32_t BULK_RESET_DONE = 1;
constexpr std::int32_t BULK_RESET_FAILED = 0;
constexpr std::int32_t BULK_RESET_UNSUPPORTED = -1;

namespace platform {

class IDeviceAccess {
 public:
  virtual ~IDeviceAccess() = default;

  // Opens a device file by path ("\\.\E:", "\\.\USBSCAN3") for reading and
  // writing, shared for reading and writing, existing devices only.
  // Returns the handle, or INVALID_HANDLE_VALUE.
  virtual HANDLE OpenDevice(const char *path) = 0;

  // Closes a handle returned by OpenDevice. Never called with
  // INVALID_HANDLE_VALUE.
  virtual void CloseDevice(HANDLE device) = 0;

  // Issues the direct SCSI pass-through request on a volume handle with the
  // record as input and output (96 bytes each way), synchronously. The OS
  // stores the device's SCSI status in the record and moves the data through
  // the buffer the record names. Returns non-zero when the request itself
  // succeeded, 0 when it failed.
  virtual std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) = 0;

  // Asks the still-image driver for the device descriptor; descriptor is one
  // 8-byte buffer used as input and output (vendor id, product id, bcdDevice,
  // language id, 16 bits little-endian each). Returns the OS result raw; the
  // core accepts only exactly 1.
  virtual std::int32_t GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) = 0;

  // One synchronous write to the scanner's bulk-out pipe / read from its
  // bulk-in pipe. *transferred receives the count moved (0 on failure).
  // Return the OS result raw; the core accepts only exactly 1.
  virtual std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                                 std::uint32_t *transferred) = 0;
  virtual std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length,
                                std::uint32_t *transferred) = 0;

  // The bracket around one whole bulk-only command on a scanner handle (its
  // command wrapper, data phase, status wrapper and any REQUEST SENSE that
  // follows). The core calls BeginBulkCommand inside its hold of the
  // device (below: one command at a time in the process) and, when that
  // returned non-zero,
  // EndBulkCommand once the command is over, whatever its outcome. Between
  // the two no other process reaches the device's pipes. Begin waits,
  // bounded, while another process holds the device and returns 0 when the
  // device stayed busy or cannot be taken (gone, not a scanner handle); the
  // core then fails the command without touching the pipes. Begin returns 2
  // when it took the device from a holder that died inside a command: the
  // device may still hold that command's bytes, so the core runs the reset
  // recovery (ResetBulkOnly) before its own command.
  virtual std::int32_t BeginBulkCommand(HANDLE device) = 0;
  virtual void EndBulkCommand(HANDLE device) = 0;

  // The hold of a scanner handle across the bulk-only commands of one
  // exported call: the core calls HoldDevice before the call's first
  // command's bracket (one hold at a time in the process) and ReleaseDevice when the call ends or is about to wait
  // (a pause, a named event). While a hold lasts, other processes wait for
  // the device between calls instead of between commands, and each command
  // still comes inside its own Begin/End bracket. Hold waits, bounded, as
  // Begin does and returns 0 when the device stayed busy or cannot be
  // taken; 1 when taken. A platform whose bracket costs nothing per command
  // keeps the defaults: the brackets alone decide.
  virtual std::int32_t HoldDevice(HANDLE device) {
    (void)device;
    return 1;
  }
  virtual void ReleaseDevice(HANDLE device) { (void)device; }

  // After a failed transfer on one of the scanner's bulk pipes: when that
  // transfer ended with the device halting the pipe (a stall), clears the
  // pipe's halt and returns PIPE_HALT_CLEARED. PIPE_NOT_HALTED when the pipe
  // is not halted (the transfer failed some other way: a time-out, a device
  // gone), with nothing sent; PIPE_CLEAR_FAILED when the pipe halted but the
  // request to clear it failed; PIPE_CLEAR_UNSUPPORTED when the platform has
  // no such request. Only a cleared halt lets the core go on to the status
  // wrapper; every other answer leads to the reset recovery. Called by the
  // core only inside a bulk-only command of its own.
  virtual std::int32_t ClearHalt(HANDLE device, BulkPipe pipe) = 0;

  // Brings a still-image device whose bulk-only command failed part-way back
  // to waiting for a command: the class's bulk-only mass-storage reset,
  // then clearing the halt of the bulk-in and the bulk-out pipe. Returns
  // BULK_RESET_DONE when all three were done, BULK_RESET_FAILED when one
  // failed, BULK_RESET_UNSUPPORTED when the platform has no such request for
  // the handle (nothing sent). Called by the core only inside a bulk-only
  // command of its own.
  virtual std::int32_t ResetBulkOnly(HANDLE device) = 0;

  // Fills buffer (capacity bytes, the final zero included) with the root
  // strings of the logical drives ("C:\" and so on), each ended by a zero
  // byte, the list ended by an empty string. Returns the length the full
  // list needs without its final zero; a list that does not fit leaves the
  // buffer holding an empty list.
  virtual std::uint32_t LogicalDriveStrings(std::uint32_t capacity, char *buffer) = 0;

  // The type of the drive with the given root string ("E:\"), one of the
  // DRIVE_ values.
  virtual std::uint32_t DriveType(const char *root) = 0;

  // One look at the drives: an enumeration, or a connect to a drive.
  // Between BeginDriveScan and its EndDriveScan, the calling thread's
  // LogicalDriveStrings, DriveType and OpenDevice of a drive path answer
  // from one reading of the system's drives, taken at Begin, so that a
  // drive plugged in or out meanwhile cannot move a letter to another drive
  // part-way. Scans nest on a thread: each reads afresh, and its End gives
  // the enclosing one its reading back. Outside a scan every call reads the
  // drives as they are. A platform whose drives keep their letters keeps
  // the defaults.
  virtual void BeginDriveScan() {}
  virtual void EndDriveScan() {}

  // Where an open device sits, for people to find it: its device node
  // ("/dev/sdb") or USB bus-port path ("1-2.3"), written zero-terminated
  // into buffer (capacity bytes, cut to fit). Asks the device nothing.
  // Returns the length written without the zero; 0, with "" written, where
  // the platform has no such name.
  virtual std::uint32_t DeviceLocation(HANDLE device, char *buffer, std::uint32_t capacity) {
    (void)device;
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    return 0;
  }

  // The USB vendor and product ids of the USB device that an open drive
  // sits on (a USB mass storage device), read from what the OS keeps; asks
  // the device nothing. Returns non-zero with both written when the OS
  // names them, 0 otherwise (not a USB drive, or the platform cannot say).
  virtual std::int32_t DeviceUsbIds(HANDLE device, std::uint16_t *vendorId, std::uint16_t *productId) {
    (void)device;
    (void)vendorId;
    (void)productId;
    return 0;
  }

  // The one-line fault of a device setting the backend could not read, and
  // so gave no devices for, or "" when every setting is sound. The text
  // lives as long as the platform.
  virtual const char *SettingFault() { return ""; }
};

class ISystemServices {
 public:
  virtual ~ISystemServices() = default;

  // Opens an existing named event with full access, the handle inheritable.
  // Returns nullptr when no event of that name exists.
  virtual HANDLE OpenNamedEvent(const char *name) = 0;

  // Creates (or opens, if it exists) a named auto-reset event, initially
  // signalled, with default security. Returns nullptr on failure.
  virtual HANDLE CreateNamedEvent(const char *name) = 0;

  // Waits up to milliseconds for the event. The service uses the event as
  // a token that one caller (a thread) holds from the wait that took it to
  // the signal that gives it back. A backend may record the holder in a way
  // that ends when the holder's process dies (Linux: a lock on the event's
  // file; Windows: a named mutex beside the event); a backend or a peer that
  // records nothing leaves the holder unknown. Returns:
  //   WAIT_OBJECT_0   the event was signalled and is now taken by this
  //                   caller (an auto-reset event is unsignalled again);
  //   WAIT_ABANDONED  the recorded holder died holding it: this caller holds
  //                   it now in the dead one's place (it stays unsignalled,
  //                   so there is still exactly one holder);
  //   WAIT_TAKEN_FRESH  taken by this caller as after WAIT_ABANDONED, but
  //                   nobody is known to have died: the first take in this
  //                   process of an event whose holder record this process
  //                   made afresh. Where the record dies with the last
  //                   process that has the event open (Windows), a holder
  //                   that was alone may have died with it, so a device lock
  //                   found then may be a dead holder's;
  //   WAIT_HELD       not taken: a live holder is recorded (or, with a
  //                   backend that serves waiters in arrival order, a live
  //                   caller ahead of this one), so nobody has to be taken
  //                   for dead;
  //   WAIT_TIMEOUT    not taken, and the holder cannot be known;
  //   WAIT_FAILED     for instance for a nullptr handle.
  // A caller that keeps waiting keeps its place in a backend's order until
  // it takes the event or signals it.
  virtual std::uint32_t WaitEvent(HANDLE event, std::uint32_t milliseconds) = 0;

  // Signals the event: releases one waiter of any process, or leaves the
  // event signalled when none waits. When the backend records a holder and
  // this caller is not it, the signal gives up only the caller's place among
  // the waiters and leaves the holder's token alone (a second service never
  // starts inside a live one). Returns non-zero on success.
  virtual std::int32_t SignalEvent(HANDLE event) = 0;

  // Closes an event handle. Never called with nullptr.
  virtual void CloseEvent(HANDLE event) = 0;

  // Suspends the calling thread.
  virtual void Pause(std::uint32_t milliseconds) = 0;

  // Writes one whole trace message (zero-terminated, line ends included).
  virtual void Trace(const char *message) = 0;

  // Whether trace output goes anywhere: false when every message would be
  // dropped, so the core formats none. Called before each message or
  // command, from any thread; must be cheap and must not change what any
  // other call does.
  virtual bool TraceEnabled() = 0;

  // Whether the platform refuses every call of the calling thread (a
  // simulated world on the virtual clock serves one thread only). The core
  // asks at the start of each exported call and then fails it at once,
  // before anything of it runs. Real platforms serve every thread.
  virtual bool RefusesThisThread() { return false; }
};

// Provided by each backend, the one that the build links in answering: its
// two halves, made at the first call and kept for the life of the process.
IDeviceAccess &BackendDevices();
ISystemServices &BackendSystem();

}  // namespace platform
}  // namespace pelk
