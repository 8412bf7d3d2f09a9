// The seam on the real Win32 calls, each with the fixed arguments the core
// relies on. Nothing here checks or retries: the core does that once for
// every backend, and the raw OS results go back to it.

// The seam first: <windows.h> defines INVALID_HANDLE_VALUE, WAIT_OBJECT_0,
// DRIVE_REMOVABLE and others as macros, which would turn the seam's names
// into literals. The seam's values are taken here under names of their own
// and compared with the OS's further down.
#include "platform/platform.h"
#include "platform/never_destroyed.h"
#include "platform/pass_through_record.h"
#include "platform/win32/debug_output.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelk::win32::seam {
constexpr std::uint32_t kDriveUnknown = DRIVE_UNKNOWN;
constexpr std::uint32_t kDriveNoRootDir = DRIVE_NO_ROOT_DIR;
constexpr std::uint32_t kDriveRemovable = DRIVE_REMOVABLE;
constexpr std::uint32_t kDriveFixed = DRIVE_FIXED;
constexpr std::uint32_t kWaitObject0 = WAIT_OBJECT_0;
constexpr std::uint32_t kWaitTimeout = WAIT_TIMEOUT;
constexpr std::uint32_t kWaitAbandoned = WAIT_ABANDONED;
constexpr std::uint32_t kWaitHeld = WAIT_HELD;
constexpr std::uint32_t kWaitTakenFresh = WAIT_TAKEN_FRESH;
constexpr std::uint32_t kWaitFailed = WAIT_FAILED;
constexpr std::uint32_t kIoctlPassThroughDirect = IOCTL_SCSI_PASS_THROUGH_DIRECT;
constexpr std::uint32_t kIoctlGetDeviceDescriptor = IOCTL_GET_DEVICE_DESCRIPTOR;
constexpr std::uint8_t kDataIn = SCSI_IOCTL_DATA_IN;
constexpr std::uint8_t kDataOut = SCSI_IOCTL_DATA_OUT;
constexpr std::uint8_t kDataUnspecified = SCSI_IOCTL_DATA_UNSPECIFIED;
inline HANDLE InvalidHandle() { return INVALID_HANDLE_VALUE; }
using Sptd = ::pelk::SCSI_PASS_THROUGH_DIRECT;
}  // namespace pelk::win32::seam

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#if defined(__has_include)
#if __has_include(<usbscan.h>)
#include <usbscan.h>
#endif
#endif

namespace pelk::win32 {
namespace {

// The still-image driver's requests and records, as usbscan.h has them,
// for SDKs that ship without that header.
#ifndef IOCTL_GET_DEVICE_DESCRIPTOR
constexpr DWORD kFileDeviceUsbScan = 0x8000;
constexpr DWORD kUsbScanIoctlIndex = 0x0800;
#define PELK_USBSCAN_IOCTL(index) \
  CTL_CODE(kFileDeviceUsbScan, kUsbScanIoctlIndex + (index), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_GET_DEVICE_DESCRIPTOR PELK_USBSCAN_IOCTL(6)
#define IOCTL_RESET_PIPE PELK_USBSCAN_IOCTL(7)
#define IOCTL_SEND_USB_REQUEST PELK_USBSCAN_IOCTL(9)
#define IOCTL_SET_TIMEOUT PELK_USBSCAN_IOCTL(11)
#pragma pack(push, 8)
struct IO_BLOCK_EX {
  unsigned uOffset;
  unsigned uLength;
  PUCHAR pbyData;
  unsigned uIndex;
  UCHAR bRequest;
  UCHAR bmRequestType;
  UCHAR fTransferDirectionIn;
};
struct USBSCAN_TIMEOUT {
  ULONG TimeoutRead;
  ULONG TimeoutWrite;
  ULONG TimeoutEvent;
};
#pragma pack(pop)
enum PIPE_TYPE { EVENT_PIPE, READ_DATA_PIPE, WRITE_DATA_PIPE, ALL_PIPE };
#endif

static_assert(seam::kDriveUnknown == DRIVE_UNKNOWN);
static_assert(seam::kDriveNoRootDir == DRIVE_NO_ROOT_DIR);
static_assert(seam::kDriveRemovable == DRIVE_REMOVABLE);
static_assert(seam::kDriveFixed == DRIVE_FIXED);
static_assert(seam::kWaitObject0 == WAIT_OBJECT_0);
static_assert(seam::kWaitTimeout == WAIT_TIMEOUT);
static_assert(seam::kWaitAbandoned == WAIT_ABANDONED);
// Our own result, beside every result of a wait on one object.
static_assert(seam::kWaitHeld != WAIT_OBJECT_0 && seam::kWaitHeld != WAIT_ABANDONED &&
              seam::kWaitHeld != WAIT_TIMEOUT && seam::kWaitHeld != WAIT_FAILED &&
              seam::kWaitHeld != WAIT_IO_COMPLETION);
static_assert(seam::kWaitTakenFresh != WAIT_OBJECT_0 && seam::kWaitTakenFresh != WAIT_ABANDONED &&
              seam::kWaitTakenFresh != WAIT_TIMEOUT && seam::kWaitTakenFresh != WAIT_FAILED &&
              seam::kWaitTakenFresh != WAIT_IO_COMPLETION && seam::kWaitTakenFresh != seam::kWaitHeld);
static_assert(seam::kWaitFailed == WAIT_FAILED);
static_assert(seam::kIoctlPassThroughDirect == IOCTL_SCSI_PASS_THROUGH_DIRECT);
// CTL_CODE shifts a signed int into the sign bit for this device type.
constexpr DWORD kIoctlGetDeviceDescriptor = static_cast<DWORD>(IOCTL_GET_DEVICE_DESCRIPTOR);
static_assert(seam::kIoctlGetDeviceDescriptor == kIoctlGetDeviceDescriptor);
static_assert(kIoctlGetDeviceDescriptor == 0x80002018);
constexpr DWORD kIoctlResetPipe = static_cast<DWORD>(IOCTL_RESET_PIPE);
constexpr DWORD kIoctlSendUsbRequest = static_cast<DWORD>(IOCTL_SEND_USB_REQUEST);
constexpr DWORD kIoctlSetTimeout = static_cast<DWORD>(IOCTL_SET_TIMEOUT);
static_assert(kIoctlResetPipe == 0x8000201C);
static_assert(kIoctlSendUsbRequest == 0x80002024);
static_assert(kIoctlSetTimeout == 0x8000202C);
static_assert(sizeof(IO_BLOCK_EX) == 24 && offsetof(IO_BLOCK_EX, bRequest) == 20);
static_assert(sizeof(USBSCAN_TIMEOUT) == 12);
static_assert(seam::kDataIn == SCSI_IOCTL_DATA_IN);
static_assert(seam::kDataOut == SCSI_IOCTL_DATA_OUT);
static_assert(seam::kDataUnspecified == SCSI_IOCTL_DATA_UNSPECIFIED);
static_assert(sizeof(::HANDLE) == sizeof(pelk::HANDLE));

// The core keeps its own copy of SCSI_PASS_THROUGH_DIRECT; the OS reads the
// record through the SDK's. Both must agree on every field.
#define PELK_SAME_SPTD_FIELD(field)                                                      \
  static_assert(offsetof(seam::Sptd, field) == offsetof(::SCSI_PASS_THROUGH_DIRECT, field), \
                "offset of SCSI_PASS_THROUGH_DIRECT::" #field);                          \
  static_assert(sizeof(seam::Sptd::field) == sizeof(::SCSI_PASS_THROUGH_DIRECT::field),     \
                "size of SCSI_PASS_THROUGH_DIRECT::" #field)
PELK_SAME_SPTD_FIELD(Length);
PELK_SAME_SPTD_FIELD(ScsiStatus);
PELK_SAME_SPTD_FIELD(PathId);
PELK_SAME_SPTD_FIELD(TargetId);
PELK_SAME_SPTD_FIELD(Lun);
PELK_SAME_SPTD_FIELD(CdbLength);
PELK_SAME_SPTD_FIELD(SenseInfoLength);
PELK_SAME_SPTD_FIELD(DataIn);
PELK_SAME_SPTD_FIELD(DataTransferLength);
PELK_SAME_SPTD_FIELD(TimeOutValue);
PELK_SAME_SPTD_FIELD(DataBuffer);
PELK_SAME_SPTD_FIELD(SenseInfoOffset);
PELK_SAME_SPTD_FIELD(Cdb);
#undef PELK_SAME_SPTD_FIELD
static_assert(sizeof(seam::Sptd) == sizeof(::SCSI_PASS_THROUGH_DIRECT));
static_assert(alignof(seam::Sptd) == alignof(::SCSI_PASS_THROUGH_DIRECT));

constexpr DWORD kPassThroughRecordSize = sizeof(PASS_THROUGH_REQUEST);
constexpr DWORD kDeviceDescriptorSize = 8;
static_assert(kPassThroughRecordSize == 96);

// How long a bulk-only command waits for another program's command on the
// same device: the scanner driver's default limit of one pipe transfer.
constexpr DWORD kBulkCommandWaitMs = 120000;

// The time limit of every transfer on a still-image device's pipes, set on
// each handle when it is opened (IOCTL_SET_TIMEOUT, in seconds): a device
// that stops answering fails its transfer, and with it the command, after
// this long, and the reset recovery brings it back in step. The same limit
// as the drive road's pass-through at load.
constexpr ULONG kPipeTimeLimitS = 15;

// The class's bulk-only mass storage reset (class request to the
// interface, no data).
constexpr UCHAR kBulkOnlyResetRequestType = 0x21;
constexpr UCHAR kBulkOnlyResetRequest = 0xFF;

bool IsScannerPath(const char *path) { return std::strncmp(path, "\\\\.\\USBSCAN", 11) == 0; }

// The scanner driver's requests on one handle, each synchronous, the result
// of DeviceIoControl raw.
BOOL SetPipeTimeLimits(::HANDLE device) {
  USBSCAN_TIMEOUT limits{kPipeTimeLimitS, kPipeTimeLimitS, kPipeTimeLimitS};
  DWORD returned = 0;
  return ::DeviceIoControl(device, kIoctlSetTimeout, &limits, sizeof limits, nullptr, 0, &returned, nullptr);
}

BOOL ClearPipeHalt(::HANDLE device, PIPE_TYPE pipe) {
  DWORD pipeType = pipe;
  DWORD returned = 0;
  return ::DeviceIoControl(device, kIoctlResetPipe, &pipeType, sizeof pipeType, nullptr, 0, &returned, nullptr);
}

BOOL SendBulkOnlyReset(::HANDLE device) {
  IO_BLOCK_EX request{};
  request.uOffset = 0;  // wValue
  request.uLength = 0;
  request.pbyData = nullptr;
  request.uIndex = 0;  // the scanner driver's one interface
  request.bRequest = kBulkOnlyResetRequest;
  request.bmRequestType = kBulkOnlyResetRequestType;
  request.fTransferDirectionIn = FALSE;
  DWORD returned = 0;
  return ::DeviceIoControl(device, kIoctlSendUsbRequest, &request, sizeof request, nullptr, 0, &returned,
                           nullptr);
}

// The reset recovery: the class reset, then each pipe's halt cleared; all
// three are tried whatever the one before gave. True when all three passed.
bool ResetPipes(::HANDLE device) {
  const bool reset = SendBulkOnlyReset(device) != FALSE;
  const bool inCleared = ClearPipeHalt(device, READ_DATA_PIPE) != FALSE;
  const bool outCleared = ClearPipeHalt(device, WRITE_DATA_PIPE) != FALSE;
  return reset && inCleared && outCleared;
}

// The named mutex of every device handle the backend opened, so that each
// whole bulk-only command on a device holds the mutex of that device:
// commands of two programs never interleave on its pipes. The name comes from
// the device path ("\\.\USBSCAN3" gives "PELKUSB_BULK_USBSCAN3"), the same
// in every program. Each handle keeps its mutex open for as long as the
// handle is open: when a holder dies inside a command, the mutex lives on in
// the other programs that have the device open, and the next of them to take
// it learns that it was abandoned. A fixed table, never destroyed: the slots
// close their handles while the library unloads.
class BulkCommandMutexes {
 public:
  constexpr BulkCommandMutexes() = default;

  void Opened(::HANDLE device, const char *path) {
    char name[kNameSize];
    NameFor(path, name);
    ::HANDLE const mutex = ::CreateMutexA(nullptr, FALSE, name);
    // Made here: no other program has the device open, and none can tell
    // how the last one left it. One that died inside a command took the
    // mutex, abandoned, with it, while the device still holds that
    // command's data or status wrapper.
    const bool unknownPast = mutex != nullptr && ::GetLastError() != ERROR_ALREADY_EXISTS && IsScannerPath(path);
    AcquireSRWLockExclusive(&lock_);
    bool stored = false;
    for (Entry &entry : entries_) {
      if (entry.device != nullptr) continue;
      entry.device = device;
      entry.mutex = mutex;
      entry.owned = entry.inCommand = entry.hold = entry.abandoned = false;
      entry.unknownPast = unknownPast;
      stored = true;
      break;
    }
    ReleaseSRWLockExclusive(&lock_);
    if (!stored && mutex != nullptr) ::CloseHandle(mutex);
  }

  void Closed(::HANDLE device) {
    ::HANDLE mutex = nullptr;
    bool held = false;
    AcquireSRWLockExclusive(&lock_);
    if (Entry *entry = Find(device)) {
      mutex = entry->mutex;
      held = entry->owned;
      *entry = Entry{};
    }
    ReleaseSRWLockExclusive(&lock_);
    if (mutex == nullptr) return;
    if (held) ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }

  // A mutex abandoned by a holder that died counts as taken, and says that
  // the holder died inside a command (2): the device may still hold that
  // command's bytes.
  std::int32_t Begin(::HANDLE device) {
    AcquireSRWLockExclusive(&lock_);
    Entry *entry = Find(device);
    // Inside a call's hold the mutex is owned already: the command only
    // marks itself, and the first one learns of an abandonment the hold met.
    if (entry != nullptr && entry->hold) {
      const bool free = !entry->inCommand;
      const bool abandoned = free && entry->abandoned;
      if (free) {
        entry->inCommand = true;
        entry->abandoned = false;
      }
      ReleaseSRWLockExclusive(&lock_);
      return !free ? 0 : abandoned ? 2 : 1;
    }
    ReleaseSRWLockExclusive(&lock_);
    const std::int32_t taken = Take(device);
    if (taken != 0) Mark(device, [](Entry &e) { e.inCommand = true; });
    return taken;
  }

  void End(::HANDLE device) {
    ::HANDLE mutex = nullptr;
    AcquireSRWLockExclusive(&lock_);
    if (Entry *entry = Find(device); entry != nullptr && entry->inCommand) {
      entry->inCommand = false;
      if (!entry->hold) {
        mutex = entry->mutex;
        entry->owned = false;
      }
    }
    ReleaseSRWLockExclusive(&lock_);
    if (mutex != nullptr) ::ReleaseMutex(mutex);
  }

  // A call's hold: the mutex is taken once for all of the call's commands.
  std::int32_t Hold(::HANDLE device) {
    const std::int32_t taken = Take(device);
    if (taken != 0) Mark(device, [taken](Entry &e) {
        e.hold = true;
        e.abandoned = taken == 2;
      });
    return taken != 0 ? 1 : 0;
  }

  void Release(::HANDLE device) {
    ::HANDLE mutex = nullptr;
    AcquireSRWLockExclusive(&lock_);
    if (Entry *entry = Find(device); entry != nullptr && entry->hold) {
      entry->hold = false;
      entry->abandoned = false;
      if (entry->owned && !entry->inCommand) {
        mutex = entry->mutex;
        entry->owned = false;
      }
    }
    ReleaseSRWLockExclusive(&lock_);
    if (mutex != nullptr) ::ReleaseMutex(mutex);
  }

 private:
  static constexpr std::size_t kNameSize = 128;
  // The slots hold at most 27 handles and the enumeration one more.
  static constexpr std::size_t kEntries = 64;
  struct Entry {
    ::HANDLE device = nullptr;
    ::HANDLE mutex = nullptr;  // open while the device handle is
    bool owned = false;        // a thread of this process owns the mutex
    bool inCommand = false;    // between Begin and End
    bool hold = false;         // between Hold and Release
    bool abandoned = false;    // the hold took the mutex from a dead holder
    bool unknownPast = false;  // the mutex was made with this handle: not taken yet
  };

  // Waits for the device's mutex (not owned here yet): 0 when it stayed
  // busy or the handle is unknown, 1 taken, 2 taken from a dead holder.
  std::int32_t Take(::HANDLE device) {
    AcquireSRWLockExclusive(&lock_);
    Entry *entry = Find(device);
    ::HANDLE const mutex = entry != nullptr && !entry->owned ? entry->mutex : nullptr;
    ReleaseSRWLockExclusive(&lock_);
    if (mutex == nullptr) return 0;
    DWORD const waited = ::WaitForSingleObject(mutex, kBulkCommandWaitMs);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 0;
    AcquireSRWLockExclusive(&lock_);
    entry = Find(device);
    const bool same = entry != nullptr && entry->mutex == mutex;
    bool unknownPast = false;
    if (same) {
      entry->owned = true;
      unknownPast = entry->unknownPast;
      entry->unknownPast = false;
    }
    ReleaseSRWLockExclusive(&lock_);
    if (!same) {  // closed meanwhile
      ::ReleaseMutex(mutex);
      return 0;
    }
    if (waited == WAIT_ABANDONED) return 2;
    // The first command of the only program on the device: the device is
    // put back to waiting for a command wrapper before it, without a word
    // in the trace, since most often nobody died (an idle device takes the
    // reset as a no-op).
    if (unknownPast) ResetPipes(device);
    return 1;
  }

  template <typename Change>
  void Mark(::HANDLE device, Change change) {
    AcquireSRWLockExclusive(&lock_);
    if (Entry *entry = Find(device)) change(*entry);
    ReleaseSRWLockExclusive(&lock_);
  }

  Entry *Find(::HANDLE device) {
    for (Entry &entry : entries_)
      if (entry.device == device) return &entry;
    return nullptr;
  }

  // "PELKUSB_BULK_" and the path without its "\\.\" prefix, upper case,
  // backslashes (which name a namespace) made underscores; a path too long
  // is cut, which at worst lets two devices share one mutex.
  static void NameFor(const char *path, char (&name)[kNameSize]) {
    static const char prefix[] = "PELKUSB_BULK_";
    std::size_t used = sizeof prefix - 1;
    std::memcpy(name, prefix, used);
    if (std::strncmp(path, "\\\\.\\", 4) == 0) path += 4;
    for (; *path != '\0' && used + 1 < kNameSize; ++path) {
      char c = *path;
      if (c == '\\') c = '_';
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      name[used++] = c;
    }
    name[used] = '\0';
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  Entry entries_[kEntries] = {};
};

// Beside every named event, the named mutex "<event name>_HOLDER", held by
// the thread that took the event from its wait until its signal, so that
// the system tells a waiter when the holder died: the mutex is then
// abandoned. A peer that uses only the event (an older build) never holds
// the mutex; with it the holder cannot be known and the written protocol
// applies. A fixed table, never destroyed: the slots close their handles
// while the library unloads.
class EventHolders {
 public:
  constexpr EventHolders() = default;

  // created: the event was made by this call, so no other program had it
  // open, and none can be inside its service.
  void Opened(::HANDLE event, const char *name, bool created) {
    // An event without a name (or none) has no holder to record.
    if (event == nullptr || name == nullptr) return;
    // Only the still-image devices' event: there the next program to come
    // after a lone holder's death is told (the drive road keeps the written
    // protocol, which a comparison of the Windows and the Linux tool's
    // command sequences on a drive holds it to).
    created = created && std::strcmp(name, kStillImageEvent) == 0;
    char mutexName[kNameSize];
    const std::size_t length = std::strlen(name);
    if (length + sizeof kSuffix > kNameSize) return;  // no holder mutex: the holder cannot be known
    std::memcpy(mutexName, name, length);
    std::memcpy(mutexName + length, kSuffix, sizeof kSuffix);
    ::HANDLE const mutex = ::CreateMutexA(nullptr, FALSE, mutexName);
    if (mutex == nullptr) return;
    // A holder that was the only program with the event open took the
    // event and its mutex with it when it died, and the device may still
    // hold its lock: the new mutex starts abandoned, so that the first to
    // take the event takes it over as from a dead holder (which clears a
    // lock only once the device has finished). Taken through this handle,
    // that abandonment is this process's own: WAIT_TAKEN_FRESH.
    const bool fresh = created && ::GetLastError() != ERROR_ALREADY_EXISTS;
    if (fresh) Abandon(mutex);
    AcquireSRWLockExclusive(&lock_);
    Entry *entry = Find(nullptr);
    if (entry != nullptr) *entry = Entry{event, mutex, 0, fresh};
    ReleaseSRWLockExclusive(&lock_);
    if (entry == nullptr) ::CloseHandle(mutex);
  }

  void Closed(::HANDLE event) {
    Entry gone{};
    AcquireSRWLockExclusive(&lock_);
    if (Entry *entry = Find(event)) {
      gone = *entry;
      *entry = Entry{};
    }
    ReleaseSRWLockExclusive(&lock_);
    if (gone.mutex == nullptr) return;
    if (gone.owner == ::GetCurrentThreadId()) ::ReleaseMutex(gone.mutex);
    ::CloseHandle(gone.mutex);
  }

  std::uint32_t Wait(::HANDLE event, DWORD milliseconds) {
    DWORD const waited = ::WaitForSingleObject(event, milliseconds);
    ::HANDLE const mutex = MutexOf(event);
    if (mutex == nullptr) return waited;
    if (waited == WAIT_OBJECT_0) {
      // A holder gives the mutex back before it signals: it is free, or a
      // waiter's look holds it for a moment.
      DWORD const held = ::WaitForSingleObject(mutex, kLookMs);
      if (held == WAIT_OBJECT_0) return Took(event, WAIT_OBJECT_0);
      if (held == WAIT_ABANDONED) {
        // The holder died holding the event, and a stray signal (of a
        // caller that never held it) came since: this thread takes the
        // holder's place as after a wait that timed out.
        return Took(event, WAIT_ABANDONED);
      }
      // Still held, it is a live holder's, and the signal was a stray one
      // of a caller that never held the event: taken up here, the token
      // stays with the holder.
      return seam::kWaitHeld;
    }
    if (waited != WAIT_TIMEOUT) return waited;
    // Not taken: a look at the holder's mutex.
    switch (::WaitForSingleObject(mutex, 0)) {
      case WAIT_ABANDONED:
        // The holder died holding the event: this thread holds both now,
        // in its place; the event stays unsignalled.
        return Took(event, WAIT_ABANDONED);
      case WAIT_OBJECT_0:
        ::ReleaseMutex(mutex);  // no holder of ours: a peer of the event alone, or none
        return WAIT_TIMEOUT;
      case WAIT_TIMEOUT:
        return seam::kWaitHeld;
      default:
        return WAIT_TIMEOUT;
    }
  }

  std::int32_t Signal(::HANDLE event) {
    AcquireSRWLockExclusive(&lock_);
    Entry *entry = Find(event);
    ::HANDLE mutex = nullptr;
    if (entry != nullptr && entry->owner == ::GetCurrentThreadId()) {
      mutex = entry->mutex;
      entry->owner = 0;
    }
    ReleaseSRWLockExclusive(&lock_);
    if (mutex != nullptr) ::ReleaseMutex(mutex);
    return ::SetEvent(event);
  }

 private:
  // The mutex taken by a thread that ends at once: abandoned.
  static void Abandon(::HANDLE mutex) {
    ::HANDLE const thread = ::CreateThread(
        nullptr, 0, [](void *m) -> DWORD { return ::WaitForSingleObject(static_cast<::HANDLE>(m), 0); }, mutex, 0,
        nullptr);
    if (thread == nullptr) return;
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
  }

  static constexpr char kSuffix[] = "_HOLDER";
  static constexpr char kStillImageEvent[] = "PELKUSB_EVENT_u";
  static constexpr std::size_t kNameSize = 128;
  static constexpr DWORD kLookMs = 50;
  static constexpr std::size_t kEntries = 64;
  struct Entry {
    ::HANDLE event = nullptr;
    ::HANDLE mutex = nullptr;
    DWORD owner = 0;  // the thread that holds the event through this handle
    bool fresh = false;  // its mutex made abandoned here, not yet taken through it
  };

  Entry *Find(::HANDLE event) {
    for (Entry &entry : entries_)
      if (entry.event == event) return &entry;
    return nullptr;
  }
  ::HANDLE MutexOf(::HANDLE event) {
    AcquireSRWLockShared(&lock_);
    Entry *entry = event != nullptr ? Find(event) : nullptr;
    ::HANDLE const mutex = entry != nullptr ? entry->mutex : nullptr;
    ReleaseSRWLockShared(&lock_);
    return mutex;
  }
  // This thread holds the event now. The first take through a handle whose
  // holder mutex this process made abandoned is that abandonment, unless
  // another program took it first: nobody is known to have died.
  std::uint32_t Took(::HANDLE event, std::uint32_t result) {
    AcquireSRWLockExclusive(&lock_);
    Entry *entry = Find(event);
    bool fresh = false;
    if (entry != nullptr) {
      entry->owner = ::GetCurrentThreadId();
      fresh = entry->fresh;
      entry->fresh = false;
    }
    ReleaseSRWLockExclusive(&lock_);
    return fresh && result == WAIT_ABANDONED ? seam::kWaitTakenFresh : result;
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  Entry entries_[kEntries] = {};
};

class Win32Devices final : public platform::IDeviceAccess {
 public:
  constexpr Win32Devices() = default;

  // How the last transfer of this thread on each pipe failed (ERROR_SUCCESS
  // when it passed): the core asks ClearHalt right after the failed
  // transfer, on the same thread, with its trace calls between.
  static DWORD &LastPipeFailure(BulkPipe pipe) {
    static thread_local DWORD failures[2] = {ERROR_SUCCESS, ERROR_SUCCESS};
    return failures[pipe == BulkPipe::In ? 0 : 1];
  }

  HANDLE OpenDevice(const char *path) override {
    ::HANDLE const device = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return seam::InvalidHandle();
    // A driver that refuses the limits (not a scanner, a device gone) fails
    // the first request that matters as well.
    if (IsScannerPath(path)) SetPipeTimeLimits(device);
    bulk_.Opened(device, path);
    return device;
  }

  void CloseDevice(HANDLE device) override {
    bulk_.Closed(device);
    ::CloseHandle(device);
  }

  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override {
    DWORD returned = 0;  // the core does not look at it
    return ::DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, record,
                             kPassThroughRecordSize, record, kPassThroughRecordSize, &returned,
                             nullptr);
  }

  std::int32_t GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) override {
    DWORD returned = 0;
    return ::DeviceIoControl(device, kIoctlGetDeviceDescriptor, descriptor,
                             kDeviceDescriptorSize, descriptor, kDeviceDescriptorSize, &returned,
                             nullptr);
  }

  std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                         std::uint32_t *transferred) override {
    DWORD moved = 0;
    BOOL const result = ::WriteFile(device, data, length, &moved, nullptr);
    LastPipeFailure(BulkPipe::Out) = result ? ERROR_SUCCESS : ::GetLastError();
    *transferred = moved;
    return result;
  }

  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length,
                        std::uint32_t *transferred) override {
    DWORD moved = 0;
    BOOL const result = ::ReadFile(device, data, length, &moved, nullptr);
    LastPipeFailure(BulkPipe::In) = result ? ERROR_SUCCESS : ::GetLastError();
    *transferred = moved;
    return result;
  }

  std::int32_t BeginBulkCommand(HANDLE device) override { return bulk_.Begin(device); }
  void EndBulkCommand(HANDLE device) override { bulk_.End(device); }
  std::int32_t HoldDevice(HANDLE device) override { return bulk_.Hold(device); }
  void ReleaseDevice(HANDLE device) override { bulk_.Release(device); }

  // A transfer the scanner driver failed with ERROR_GEN_FAILURE met a
  // halted pipe (the stall's status as the driver passes it on): the halt
  // is cleared with the driver's pipe reset. Any other failure (a time-out,
  // a device gone) left no halt to clear.
  std::int32_t ClearHalt(HANDLE device, BulkPipe pipe) override {
    DWORD &failure = LastPipeFailure(pipe);
    const DWORD error = failure;
    failure = ERROR_SUCCESS;
    if (error != ERROR_GEN_FAILURE) return PIPE_NOT_HALTED;
    return ClearPipeHalt(device, pipe == BulkPipe::In ? READ_DATA_PIPE : WRITE_DATA_PIPE) ? PIPE_HALT_CLEARED
                                                                                        : PIPE_CLEAR_FAILED;
  }

  // The class reset through the scanner driver's control request, then each
  // pipe's halt cleared (ResetPipes).
  std::int32_t ResetBulkOnly(HANDLE device) override {
    const bool done = ResetPipes(device);
    LastPipeFailure(BulkPipe::In) = LastPipeFailure(BulkPipe::Out) = ERROR_SUCCESS;
    return done ? BULK_RESET_DONE : BULK_RESET_FAILED;
  }

  std::uint32_t LogicalDriveStrings(std::uint32_t capacity, char *buffer) override {
    if (capacity == 0) {
      // Nowhere to write even the empty list: only the length it needs.
      DWORD const needed = ::GetLogicalDriveStringsA(0, nullptr);
      return needed > 0 ? needed - 1 : 0;
    }
    buffer[0] = '\0';
    // The OS counts the final zero in the length it is given: a list that
    // fits comes back as its length without that zero, one that does not fit
    // as the size it would need with it, and the buffer is then left alone.
    DWORD const result = ::GetLogicalDriveStringsA(capacity, buffer);
    if (result == 0) return 0;
    if (result >= capacity) {
      buffer[0] = '\0';
      return result - 1;
    }
    return result;
  }

  std::uint32_t DriveType(const char *root) override { return ::GetDriveTypeA(root); }

 private:
  BulkCommandMutexes bulk_;
};

class Win32System final : public platform::ISystemServices {
 public:
  constexpr Win32System() = default;

  HANDLE OpenNamedEvent(const char *name) override {
    ::HANDLE const event = ::OpenEventA(EVENT_ALL_ACCESS, TRUE, name);
    holders_.Opened(event, name, false);
    return event;
  }

  HANDLE CreateNamedEvent(const char *name) override {
    ::HANDLE const event = ::CreateEventA(nullptr, FALSE, TRUE, name);  // auto-reset, signalled
    holders_.Opened(event, name, event != nullptr && ::GetLastError() != ERROR_ALREADY_EXISTS);
    return event;
  }

  std::uint32_t WaitEvent(HANDLE event, std::uint32_t milliseconds) override {
    return holders_.Wait(event, milliseconds);
  }

  std::int32_t SignalEvent(HANDLE event) override { return holders_.Signal(event); }

  void CloseEvent(HANDLE event) override {
    holders_.Closed(event);
    ::CloseHandle(event);
  }

  void Pause(std::uint32_t milliseconds) override { ::Sleep(milliseconds); }

  void Trace(const char *message) override { ::OutputDebugStringA(message); }
  // Nothing is formatted or sent while no debugger and no debug-output
  // listener would take it (debug_output.h).
  bool TraceEnabled() override { return listening_.Listening(::GetTickCount64()); }

 private:
  EventHolders holders_;
  DebugOutputListening listening_;
};

// The slots close their handles through the backend while the library is
// unloaded, after function-local statics constructed later than them are
// gone. The backends are therefore built in place and never destroyed: they
// own nothing that must be released at exit, and a destroyed object would
// dispatch through the interface's pure virtual functions.
platform::NeverDestroyed<Win32Devices> g_devices;
platform::NeverDestroyed<Win32System> g_system;

}  // namespace
}  // namespace pelk::win32

namespace pelk::platform {

IDeviceAccess &BackendDevices() { return *win32::g_devices; }
ISystemServices &BackendSystem() { return *win32::g_system; }

}  // namespace pelk::platform
