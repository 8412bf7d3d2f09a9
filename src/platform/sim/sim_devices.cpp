// The simulated devices: drives and still-image devices plugged into the
// platform, each answered by its emulated firmware.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/device_names.h"
#include "platform/pass_through_record.h"
#include "platform/sim/sim_calls.h"
#include "platform/sim/sim_platform.h"
#include "platform/trace_sink.h"
#include "platform/wire_format.h"

namespace pelk::sim {
namespace {

using calls::CallLog;
using calls::KeepText;
using calls::MakeCall;
using calls::NewHandle;

constexpr std::size_t SENSE_LENGTH = 18;

}  // namespace

struct SimDevices::Impl {
  struct OpenHandle {
    std::string path;
    char letter = 0;         // a drive, or 0
    int scanner = -1;        // a scanner index, or -1
    const void *device = nullptr;  // the device it was opened on
    std::uint32_t replugs = 0;     // its replugs when it was opened
    // A scanner handle: whether it is inside a bracket now (one of
    // bracketFlags, read and set without the mutex).
    std::atomic<bool> *bracketed = nullptr;
  };

  explicit Impl(SimSystem &c) : clock(c) {}

  SimSystem &clock;
  mutable std::mutex mutex;
  std::map<char, std::unique_ptr<emu::DriveDevice>> drives;
  std::map<int, std::unique_ptr<emu::BulkOnlyDevice>> scanners;
  // Unplugged devices stay alive, so that references a test holds and
  // commands in flight stay valid; their handles fail.
  std::vector<std::unique_ptr<emu::DriveDevice>> removedDrives;
  std::vector<std::unique_ptr<emu::BulkOnlyDevice>> removedScanners;
  std::map<HANDLE, OpenHandle> handles;
  // The nodes of closed handles, reused by the next opens: enumeration opens
  // and closes every device it finds, and allocates nothing for it once
  // warm.
  std::vector<std::map<HANDLE, OpenHandle>::node_type> spareHandles;
  // The bracket flags of scanner handles: never freed (a pipe call on
  // another thread may still hold one), those of closed handles reused.
  std::deque<std::atomic<bool>> bracketFlags;
  std::vector<std::atomic<bool> *> spareFlags;
  std::atomic<bool> *NewBracketFlag() {
    if (spareFlags.empty()) return &bracketFlags.emplace_back(false);
    std::atomic<bool> *flag = spareFlags.back();
    spareFlags.pop_back();
    flag->store(false, std::memory_order_relaxed);
    return flag;
  }

  void AddHandle(HANDLE handle, OpenHandle open) {
    TablesChanged();
    if (spareHandles.empty()) {
      handles.emplace(handle, std::move(open));
      return;
    }
    auto node = std::move(spareHandles.back());
    spareHandles.pop_back();
    node.key() = handle;
    node.mapped() = std::move(open);
    handles.insert(std::move(node));
  }
  std::map<std::string, int> failOpen;
  // Read without the mutex by every request: 0 (the usual case) is a load
  // of a line nobody writes.
  std::atomic<int> failPassThrough{0};
  std::atomic<int> failBracket{0};
  std::atomic<int> abandonBracket{0};
  // The counts of BracketCounts, kept without the mutex.
  struct {
    std::atomic<std::size_t> begun{0}, refused{0}, ended{0}, pipeCallsOutside{0}, nested{0}, unmatchedEnds{0};
    std::atomic<std::size_t> holds{0}, released{0}, bracketsOutsideHold{0}, nestedHolds{0}, unmatchedReleases{0};
  } brackets;
  // The scanner handle a call holds now, nullptr when none: the core holds
  // one device at a time in the process.
  std::atomic<HANDLE> held{nullptr};
  CallLog log;

  void Record(PlatformCall &&call) { log.Record(std::move(call)); }

  // What a handle reaches, as one lookup found it.
  struct Reach {
    const void *device = nullptr;  // nullptr: nothing (unknown, closed, unplugged)
    std::uint32_t replugs = 0;     // the device's replugs when the handle was opened
    std::atomic<bool> *bracketed = nullptr;  // an open scanner handle's, device there or not
  };
  // The device a drive handle (drive true) or a scanner handle reaches; the
  // caller checks the replugs. Looked up under the mutex only when the table
  // changed since the thread last looked this handle up: devices used from
  // several threads then meet on no lock (see Generation).
  Reach Lookup(HANDLE handle, bool drive) {
    struct Cached {
      std::uint64_t generation = 0;
      const Impl *table = nullptr;
      HANDLE handle = nullptr;
      bool drive = false;
      Reach reach;
    };
    static thread_local std::array<Cached, 8> cache;
    Cached &entry = cache[(reinterpret_cast<std::uintptr_t>(handle) >> 2) % cache.size()];
    if (entry.generation == generation.load(std::memory_order_acquire) && entry.table == this &&
        entry.handle == handle && entry.drive == drive)
      return entry.reach;
    std::lock_guard<std::mutex> lock(mutex);
    Reach reach;
    auto open = handles.find(handle);
    if (open != handles.end() && drive && open->second.letter != 0) {
      auto found = drives.find(open->second.letter);
      if (found != drives.end() && found->second.get() == open->second.device) reach = {open->second.device, open->second.replugs};
    } else if (open != handles.end() && !drive && open->second.scanner >= 0) {
      reach.bracketed = open->second.bracketed;
      auto found = scanners.find(open->second.scanner);
      if (found != scanners.end() && found->second.get() == open->second.device) {
        reach.device = open->second.device;
        reach.replugs = open->second.replugs;
      }
    }
    entry = Cached{generation.load(std::memory_order_relaxed), this, handle, drive, reach};
    return reach;
  }

  emu::DriveDevice *DriveOf(HANDLE handle) {
    const Reach reach = Lookup(handle, true);
    auto *drive = static_cast<emu::DriveDevice *>(const_cast<void *>(reach.device));
    if (drive == nullptr || drive->Fw().Replugs() != reach.replugs) return nullptr;
    return drive;
  }

  // The scanner a lookup of a scanner handle reached, while it is the one
  // the handle was opened on.
  static emu::BulkOnlyDevice *ScannerIn(const Reach &reach) {
    auto *scanner = static_cast<emu::BulkOnlyDevice *>(const_cast<void *>(reach.device));
    if (scanner == nullptr || scanner->Fw().Replugs() != reach.replugs) return nullptr;
    return scanner;
  }

  emu::BulkOnlyDevice *ScannerOf(HANDLE handle) { return ScannerIn(Lookup(handle, false)); }

  // The scanner of a pipe call (pipe traffic, a halt's clearing, a reset),
  // which must come inside a bracket of its handle: one lookup for both.
  emu::BulkOnlyDevice *PipeScannerOf(HANDLE handle) {
    const Reach reach = Lookup(handle, false);
    if (reach.bracketed != nullptr && !reach.bracketed->load(std::memory_order_relaxed))
      brackets.pipeCallsOutside.fetch_add(1, std::memory_order_relaxed);
    return ScannerIn(reach);
  }

  // The stamp of the handle and device tables: a new value, unique in the
  // process (so that no thread's cached lookup of another platform that
  // once lay at the same address can match), whenever a handle is opened or
  // closed or a device added or removed. Set with the mutex held.
  std::atomic<std::uint64_t> generation{NextGeneration()};
  static std::uint64_t NextGeneration() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  void TablesChanged() { generation.store(NextGeneration(), std::memory_order_release); }

  // Lets time pass on the platform's clock, as a call that blocks does.
  void Wait(std::uint64_t ms) {
    if (ms == 0) return;
    if (clock.Mode() == ClockMode::Virtual) {
      clock.AdvanceMs(ms);
    } else {
      platform::FlushTrace();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }

  // Takes one from a "next N" counter; -1 never runs out.
  static bool Consume(int &count) {
    if (count == 0) return false;
    if (count > 0) --count;
    return true;
  }
  static bool Consume(std::atomic<int> &count) {
    int left = count.load(std::memory_order_relaxed);
    for (;;) {
      if (left == 0) return false;
      if (left < 0 || count.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    }
  }
};

SimDevices::SimDevices(SimSystem &clock) : impl_(std::make_unique<Impl>(clock)) {}

SimDevices::~SimDevices() = default;

HANDLE SimDevices::OpenDevice(const char *path) {
  if (impl_->clock.RefusesThisThread()) return INVALID_HANDLE_VALUE;
  PlatformCall call = MakeCall(PlatformCall::Kind::OpenDevice, impl_->log, impl_->clock);
  KeepText(call, impl_->log, path);
  // Short enough for the string's own storage: opening allocates nothing
  // until a device is found.
  const std::string opened = path != nullptr ? path : "";
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto failing = impl_->failOpen.find(opened);
    if (failing != impl_->failOpen.end() && Impl::Consume(failing->second)) {
      // refused by the fault
    } else if (const char letter = platform::DriveLetterOfPath(opened.c_str()); letter != 0) {
      auto drive = impl_->drives.find(letter);
      if (drive != impl_->drives.end()) {
        handle = NewHandle();
        impl_->AddHandle(handle,
                         Impl::OpenHandle{opened, letter, -1, drive->second.get(), drive->second->Fw().Replugs()});
      }
    } else if (const int index = platform::ScannerIndexOfPath(opened.c_str()); index >= 0) {
      auto scanner = impl_->scanners.find(index);
      if (scanner != impl_->scanners.end()) {
        handle = NewHandle();
        impl_->AddHandle(handle,
                         Impl::OpenHandle{opened, 0, index, scanner->second.get(), scanner->second->Fw().Replugs(),
                                          impl_->NewBracketFlag()});
      }
    }
  }
  call.handle = handle;
  call.result = handle != INVALID_HANDLE_VALUE ? 1 : 0;
  impl_->Record(std::move(call));
  return handle;
}

void SimDevices::CloseDevice(HANDLE device) {
  if (impl_->clock.RefusesThisThread()) return;
  PlatformCall call = MakeCall(PlatformCall::Kind::CloseDevice, impl_->log, impl_->clock);
  call.handle = device;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto open = impl_->handles.find(device);
    // A handle this platform never issued is ignored, but logged.
    if (open != impl_->handles.end()) {
      if (impl_->log.Recording()) call.text = open->second.path;
      if (open->second.bracketed != nullptr) impl_->spareFlags.push_back(open->second.bracketed);
      open->second.bracketed = nullptr;
      impl_->spareHandles.push_back(impl_->handles.extract(open));
      impl_->TablesChanged();
      call.result = 1;
    }
  }
  impl_->Record(std::move(call));
}

std::int32_t SimDevices::PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) {
  if (impl_->clock.RefusesThisThread()) return 0;
  PlatformCall call = MakeCall(PlatformCall::Kind::PassThrough, impl_->log, impl_->clock);
  call.handle = device;
  if (record == nullptr) {
    impl_->Record(std::move(call));
    return 0;
  }
  SCSI_PASS_THROUGH_DIRECT &sptd = record->sptd;
  std::copy(std::begin(sptd.Cdb), std::end(sptd.Cdb), call.cdb.begin());
  call.dataIn = sptd.DataIn;
  call.length = sptd.DataTransferLength;
  call.timeout = sptd.TimeOutValue;
  call.buffer = sptd.DataBuffer;

  emu::DriveDevice *drive = impl_->DriveOf(device);
  bool failed = drive == nullptr || (sptd.DataBuffer == nullptr && sptd.DataTransferLength > 0);
  if (!failed) failed = Impl::Consume(impl_->failPassThrough);
  if (failed) {
    impl_->Record(std::move(call));
    return 0;
  }

  call.delivered = true;
  const emu::Completion done =
      drive->Execute(call.cdb, sptd.DataIn == SCSI_IOCTL_DATA_IN,
                     static_cast<std::uint8_t *>(sptd.DataBuffer), sptd.DataTransferLength);
  if (!done.answered) {
    // The port driver waits out the request's time limit, then fails it; a
    // device that went away under the request fails it at once.
    if (impl_->DriveOf(device) == drive) impl_->Wait(std::uint64_t{sptd.TimeOutValue} * 1000);
    impl_->Record(std::move(call));
    return 0;
  }

  const std::uint8_t status = done.status;
  sptd.ScsiStatus = status;
  sptd.DataTransferLength = std::min(done.transferred, sptd.DataTransferLength);
  if (status == emu::SCSI_CHECK_CONDITION) {
    // Auto-sense: the port driver fetches the sense data into the record.
    const std::array<std::uint8_t, 18> sense = drive->TakeSense();
    const std::size_t room = sptd.SenseInfoOffset < sizeof *record ? sizeof *record - sptd.SenseInfoOffset : 0;
    const std::size_t n = std::min({SENSE_LENGTH, std::size_t{sptd.SenseInfoLength}, room});
    std::memcpy(reinterpret_cast<std::uint8_t *>(record) + sptd.SenseInfoOffset, sense.data(), n);
  }
  call.result = 1;
  impl_->Record(std::move(call));
  return 1;
}

std::int32_t SimDevices::GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) {
  if (impl_->clock.RefusesThisThread()) return 0;
  PlatformCall call = MakeCall(PlatformCall::Kind::GetDescriptor, impl_->log, impl_->clock);
  call.handle = device;
  emu::BulkOnlyDevice *scanner = impl_->ScannerOf(device);
  if (scanner != nullptr && descriptor != nullptr && scanner->DescriptorRequest()) {
    const std::array<std::uint8_t, 8> answer = scanner->Descriptor();
    std::memcpy(descriptor, answer.data(), answer.size());
    call.result = 1;
  }
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::WritePipe(HANDLE device, const void *data, std::uint32_t length,
                                   std::uint32_t *transferred) {
  if (impl_->clock.RefusesThisThread()) {
    if (transferred != nullptr) *transferred = 0;
    return 0;
  }
  PlatformCall call = MakeCall(PlatformCall::Kind::WritePipe, impl_->log, impl_->clock);
  call.handle = device;
  call.length = length;
  call.buffer = data;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  if (bytes != nullptr && impl_->log.Recording()) call.bytes.assign(bytes, bytes + length);
  std::uint32_t moved = 0;
  emu::BulkOnlyDevice *scanner = impl_->PipeScannerOf(device);
  if (scanner != nullptr) {
    // Whether the bytes were taken as a CBW matters only to a kept call.
    const bool keep = impl_->log.Recording();
    const std::size_t before = keep ? scanner->CbwCount() : 0;
    call.result = scanner->BulkOut(bytes, length, &moved) ? 1 : 0;
    if (keep && scanner->CbwCount() != before) {
      call.delivered = true;
      std::copy(bytes + CBW_CB, bytes + CBW_LENGTH, call.cdb.begin());
    }
    impl_->Wait(scanner->TakeDelayMs(emu::BulkOnlyDevice::Pipe::Out));
  }
  if (transferred != nullptr) *transferred = moved;
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::ReadPipe(HANDLE device, void *data, std::uint32_t length,
                                  std::uint32_t *transferred) {
  if (impl_->clock.RefusesThisThread()) {
    if (transferred != nullptr) *transferred = 0;
    return 0;
  }
  PlatformCall call = MakeCall(PlatformCall::Kind::ReadPipe, impl_->log, impl_->clock);
  call.handle = device;
  call.length = length;
  call.buffer = data;
  std::uint32_t moved = 0;
  emu::BulkOnlyDevice *scanner = impl_->PipeScannerOf(device);
  if (scanner != nullptr) {
    call.result = scanner->BulkIn(static_cast<std::uint8_t *>(data), length, &moved) ? 1 : 0;
    impl_->Wait(scanner->TakeDelayMs(emu::BulkOnlyDevice::Pipe::In));
  }
  if (transferred != nullptr) *transferred = moved;
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::BeginBulkCommand(HANDLE device) {
  PlatformCall call = MakeCall(PlatformCall::Kind::BeginBulkCommand, impl_->log, impl_->clock);
  call.handle = device;
  // Only a handle of a scanner that is still there can be taken. Kept
  // without the mutex: every bulk-only command passes here.
  const Impl::Reach reach = impl_->Lookup(device, false);
  const bool present = Impl::ScannerIn(reach) != nullptr;
  std::atomic<bool> *const bracketed = reach.bracketed;
  const bool refused = !present || bracketed == nullptr || Impl::Consume(impl_->failBracket);
  if (refused) {
    impl_->brackets.refused.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (bracketed->exchange(true, std::memory_order_relaxed)) impl_->brackets.nested.fetch_add(1, std::memory_order_relaxed);
    if (impl_->held.load(std::memory_order_relaxed) != device)
      impl_->brackets.bracketsOutsideHold.fetch_add(1, std::memory_order_relaxed);
    impl_->brackets.begun.fetch_add(1, std::memory_order_relaxed);
    call.result = Impl::Consume(impl_->abandonBracket) ? 2 : 1;
  }
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::ClearHalt(HANDLE device, BulkPipe pipe) {
  PlatformCall call = MakeCall(PlatformCall::Kind::ClearHalt, impl_->log, impl_->clock);
  call.handle = device;
  call.length = pipe == BulkPipe::In ? 0 : 1;
  emu::BulkOnlyDevice *scanner = impl_->PipeScannerOf(device);
  const auto side = pipe == BulkPipe::In ? emu::BulkOnlyDevice::Pipe::In : emu::BulkOnlyDevice::Pipe::Out;
  if (scanner == nullptr) call.result = PIPE_CLEAR_FAILED;
  else if (!scanner->Stalled(side)) call.result = PIPE_NOT_HALTED;
  else call.result = scanner->ClearHalt(side) ? PIPE_HALT_CLEARED : PIPE_CLEAR_FAILED;
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::ResetBulkOnly(HANDLE device) {
  PlatformCall call = MakeCall(PlatformCall::Kind::ResetBulkOnly, impl_->log, impl_->clock);
  call.handle = device;
  // The reset is pipe traffic too (a control request and two pipes' halts).
  emu::BulkOnlyDevice *scanner = impl_->PipeScannerOf(device);
  call.result = scanner != nullptr && scanner->Reset() ? BULK_RESET_DONE : BULK_RESET_FAILED;
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

void SimDevices::EndBulkCommand(HANDLE device) {
  PlatformCall call = MakeCall(PlatformCall::Kind::EndBulkCommand, impl_->log, impl_->clock);
  call.handle = device;
  std::atomic<bool> *const bracketed = impl_->Lookup(device, false).bracketed;
  if (bracketed == nullptr || !bracketed->exchange(false, std::memory_order_relaxed)) {
    impl_->brackets.unmatchedEnds.fetch_add(1, std::memory_order_relaxed);
  } else {
    impl_->brackets.ended.fetch_add(1, std::memory_order_relaxed);
    call.result = 1;
  }
  impl_->Record(std::move(call));
}

// Taken whatever the device's state: a hold that meets a gone device is
// refused by the command's own bracket.
std::int32_t SimDevices::HoldDevice(HANDLE device) {
  PlatformCall call = MakeCall(PlatformCall::Kind::HoldDevice, impl_->log, impl_->clock);
  call.handle = device;
  if (impl_->held.exchange(device, std::memory_order_relaxed) != nullptr)
    impl_->brackets.nestedHolds.fetch_add(1, std::memory_order_relaxed);
  impl_->brackets.holds.fetch_add(1, std::memory_order_relaxed);
  call.result = 1;
  impl_->Record(std::move(call));
  return 1;
}

void SimDevices::ReleaseDevice(HANDLE device) {
  PlatformCall call = MakeCall(PlatformCall::Kind::ReleaseDevice, impl_->log, impl_->clock);
  call.handle = device;
  HANDLE expected = device;
  if (impl_->held.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed)) {
    impl_->brackets.released.fetch_add(1, std::memory_order_relaxed);
    call.result = 1;
  } else {
    impl_->brackets.unmatchedReleases.fetch_add(1, std::memory_order_relaxed);
  }
  impl_->Record(std::move(call));
}

std::uint32_t SimDevices::LogicalDriveStrings(std::uint32_t capacity, char *buffer) {
  if (impl_->clock.RefusesThisThread()) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';  // an empty list
    return 0;
  }
  PlatformCall call = MakeCall(PlatformCall::Kind::LogicalDriveStrings, impl_->log, impl_->clock);
  call.length = capacity;
  // At most 26 roots of four characters each ("E:\\" and its zero).
  std::array<char, 26 * 4> list{};
  std::size_t used = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto &drive : impl_->drives) {
      if (used + 4 > list.size()) break;
      const char root[4] = {drive.first, ':', '\\', '\0'};
      std::memcpy(list.data() + used, root, sizeof root);
      used += sizeof root;
    }
  }
  const std::uint32_t needed =
      platform::AnswerDriveStrings(list.data(), static_cast<std::uint32_t>(used), capacity, buffer);
  if (impl_->log.Recording()) call.text.assign(list.data(), used);
  call.result = needed;
  impl_->Record(std::move(call));
  return needed;
}

std::uint32_t SimDevices::DriveType(const char *root) {
  if (impl_->clock.RefusesThisThread()) return DRIVE_NO_ROOT_DIR;
  PlatformCall call = MakeCall(PlatformCall::Kind::DriveType, impl_->log, impl_->clock);
  KeepText(call, impl_->log, root);
  std::uint32_t type = DRIVE_NO_ROOT_DIR;
  if (const char letter = platform::DriveLetterOfRoot(root); letter != 0) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto drive = impl_->drives.find(letter);
    if (drive != impl_->drives.end()) {
      type = drive->second->Kind() == emu::DriveKind::Removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
  }
  call.result = type;
  impl_->Record(std::move(call));
  return type;
}

emu::DriveDevice &SimDevices::AddDrive(char letter, emu::DriveKind kind, emu::FirmwareConfig config) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  auto drive = std::make_unique<emu::DriveDevice>(letter, kind, std::move(config));
  SimSystem &clock = impl_->clock;
  drive->Fw().SetClock([&clock] { return clock.NowMs(); });
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->TablesChanged();
  auto &slot = impl_->drives[letter];
  if (slot) impl_->removedDrives.push_back(std::move(slot));
  slot = std::move(drive);
  return *slot;
}

emu::BulkOnlyDevice &SimDevices::AddScanner(int index, std::uint16_t vendorId, std::uint16_t productId,
                                            emu::FirmwareConfig config) {
  auto scanner = std::make_unique<emu::BulkOnlyDevice>(vendorId, productId, std::move(config));
  SimSystem &clock = impl_->clock;
  scanner->Fw().SetClock([&clock] { return clock.NowMs(); });
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->TablesChanged();
  auto &slot = impl_->scanners[index];
  if (slot) impl_->removedScanners.push_back(std::move(slot));
  slot = std::move(scanner);
  return *slot;
}

emu::DriveDevice *SimDevices::Drive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto drive = impl_->drives.find(letter);
  return drive != impl_->drives.end() ? drive->second.get() : nullptr;
}

emu::BulkOnlyDevice *SimDevices::Scanner(int index) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto scanner = impl_->scanners.find(index);
  return scanner != impl_->scanners.end() ? scanner->second.get() : nullptr;
}

void SimDevices::RemoveDrive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto drive = impl_->drives.find(letter);
  if (drive == impl_->drives.end()) return;
  impl_->removedDrives.push_back(std::move(drive->second));
  impl_->drives.erase(drive);
  impl_->TablesChanged();
}

void SimDevices::RemoveScanner(int index) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto scanner = impl_->scanners.find(index);
  if (scanner == impl_->scanners.end()) return;
  impl_->removedScanners.push_back(std::move(scanner->second));
  impl_->scanners.erase(scanner);
  impl_->TablesChanged();
}

void SimDevices::FailOpen(const std::string &path, int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failOpen[path] = count;
}

void SimDevices::FailPassThrough(int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failPassThrough.store(count);
}

void SimDevices::FailBulkBracket(int count) { impl_->failBracket.store(count); }

void SimDevices::AbandonBulkBracket(int count) { impl_->abandonBracket.store(count); }

SimDevices::BracketCounts SimDevices::Brackets() const {
  const auto &counts = impl_->brackets;
  return BracketCounts{counts.begun.load(),           counts.refused.load(),
                       counts.ended.load(),           counts.pipeCallsOutside.load(),
                       counts.nested.load(),          counts.unmatchedEnds.load(),
                       counts.holds.load(),           counts.released.load(),
                       counts.bracketsOutsideHold.load(), counts.nestedHolds.load(),
                       counts.unmatchedReleases.load()};
}

std::size_t SimDevices::OpenDeviceHandles() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->handles.size();
}

bool SimDevices::IsOpen(HANDLE device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->handles.count(device) != 0;
}

std::uint32_t SimDevices::DeviceLocation(HANDLE device, char *buffer, std::uint32_t capacity) {
  const std::string path = PathOf(device);
  constexpr std::size_t kPrefix = 4;  // "\\.\"
  const std::string location = path.size() > kPrefix ? "sim:" + path.substr(kPrefix) : std::string();
  return platform::CopyLocation(location.c_str(), buffer, capacity);
}

std::string SimDevices::PathOf(HANDLE device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto open = impl_->handles.find(device);
  return open != impl_->handles.end() ? open->second.path : std::string();
}

std::vector<PlatformCall> SimDevices::Calls() const { return impl_->log.Calls(); }

void SimDevices::ClearCalls() { impl_->log.Clear(); }

void SimDevices::ShareLog(std::function<void(PlatformCall)> append) { impl_->log.Share(std::move(append)); }

void SimDevices::SetRecording(bool on) { impl_->log.SetRecording(on); }

}  // namespace pelk::sim
