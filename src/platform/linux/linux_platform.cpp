/*
 * Carries the platform's device and system calls to the Linux parts: paths become drive or scanner
 * objects, whose addresses serve as handles, and later requests go through the handle to that
 * object. Questions about drives are answered from one map, chosen in a fixed order: the calling
 * thread's open scan, the fixed setting, or a new reading of sysfs. Requests that can block flush
 * the trace before they start. The process-wide instances are made on first use, and a faulty
 * drive setting is reported then.
 */
#include "platform/linux/linux_platform.h"

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <new>
#include <thread>
#include <vector>

#include "platform/device_names.h"
#include "platform/linux/backend_trace.h"
#include "platform/linux/named_event.h"
#include "platform/linux/sg_drive.h"
#include "platform/linux/usb_scanner.h"
#include "platform/never_destroyed.h"
#include "platform/trace_sink.h"

namespace pelk::platform::linux_backend {

LinuxSettings ProcessSettings() {
  LinuxSettings settings;
  // A variable set to nothing counts as unset, which leaves the automatic rule in force.
  if (const char *drives = std::getenv("PELKUSB_DRIVES"); drives != nullptr && *drives != '\0') {
    settings.drives = drives;
  }
  return settings;
}

LinuxDevices::LinuxDevices(LinuxSettings settings) : settings_(std::move(settings)) {
  if (settings_.drives.has_value() && !settings_.drives->empty()) {
    // Set before parsing and kept even when parsing fails: a malformed setting then leaves the map
    // empty and gives no drives, instead of falling back to the automatic rule.
    fixed_ = true;
    ParseDriveSetting(settings_.drives->c_str(), fixedDrives_, fault_);
  }
}

namespace {

// One drive scan of the calling thread, on one platform instance.
struct DriveScanReading {
  // Compared by address only, to tell apart the scans of several instances on one thread.
  const LinuxDevices *devices;
  DriveMap drives;
};
// The calling thread's open scans, innermost last.
thread_local std::vector<DriveScanReading> t_driveScans;

// Searches from the back, so a nested scan answers before the one around it. The pointer holds
// only until t_driveScans next changes.
const DriveScanReading *InnermostScan(const LinuxDevices *devices) {
  for (auto it = t_driveScans.rbegin(); it != t_driveScans.rend(); ++it)
    if (it->devices == devices) return &*it;
  return nullptr;
}

}  // namespace

// The result may refer to fresh, to the open scan or to fixedDrives_, so the caller must keep
// fresh alive while using it and must not begin or end a scan meanwhile.
const DriveMap &LinuxDevices::Answering(DriveMap &fresh) const {
  if (const DriveScanReading *scan = InnermostScan(this)) return scan->drives;
  if (fixed_) return fixedDrives_;
  fresh = DrivesFromSysfs(settings_.sysfsRoot, settings_.devRoot);
  return fresh;
}

DriveMap LinuxDevices::Drives() const {
  DriveMap fresh;
  // Returned by value, so the copy is made before fresh goes away.
  return Answering(fresh);
}

void LinuxDevices::BeginDriveScan() {
  try {
    // A nested Begin takes its own reading under the automatic rule; the outer reading answers
    // again after the inner End.
    t_driveScans.push_back({this, fixed_ ? fixedDrives_ : DrivesFromSysfs(settings_.sysfsRoot, settings_.devRoot)});
  } catch (const std::bad_alloc &) {
    // No room for a reading: the thread's scans end here, and every
    // question reads the drives as they are (the Ends that follow find no
    // reading of theirs).
    t_driveScans.clear();
  }
}

// Removes this instance's innermost scan on the calling thread and leaves those of other
// instances. With none open it does nothing, so an extra End is harmless.
void LinuxDevices::EndDriveScan() {
  for (auto it = t_driveScans.rbegin(); it != t_driveScans.rend(); ++it) {
    if (it->devices != this) continue;
    // A reverse iterator's base() lies one element past the one it names; stepping on by one first
    // makes base() point at the element itself. For the last of three, base() is the end, and
    // after the step it is index 2.
    t_driveScans.erase(std::next(it).base());
    return;
  }
}

// Tries the path as a drive letter, then as a scanner index. A letter with no node gives
// INVALID_HANDLE_VALUE, as does an open that returns no object.
HANDLE LinuxDevices::OpenDevice(const char *path) {
  if (const char letter = DriveLetterOfPath(path); letter != 0) {
    DriveMap fresh;
    const std::string &node = Answering(fresh).NodeOf(letter);
    return node.empty() ? INVALID_HANDLE_VALUE : HandleOf(OpenSgDrive(node.c_str()));
  }
  // Index 0 is a valid scanner, so the test is >= 0; -1 means the path is no scanner path.
  if (const int index = ScannerIndexOfPath(path); index >= 0)
    return HandleOf(OpenUsbScanner(static_cast<unsigned>(index)));
  return INVALID_HANDLE_VALUE;
}

// Runs the kind's own destructor through the virtual one. The handle must come from OpenDevice and
// be closed once, since nothing here checks it.
void LinuxDevices::CloseDevice(HANDLE device) { delete &DeviceOf(device); }

// Every device request below can block the thread (a device that does not
// answer, another program holding it): what the thread traced goes out
// first.
std::int32_t LinuxDevices::PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) {
  FlushTrace();
  return DeviceOf(device).PassThroughDirect(record);
}

std::int32_t LinuxDevices::GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) {
  FlushTrace();
  return DeviceOf(device).GetDeviceDescriptor(descriptor);
}

std::int32_t LinuxDevices::WritePipe(HANDLE device, const void *data, std::uint32_t length,
                                     std::uint32_t *transferred) {
  FlushTrace();
  return DeviceOf(device).WritePipe(data, length, transferred);
}

std::int32_t LinuxDevices::ReadPipe(HANDLE device, void *data, std::uint32_t length,
                                    std::uint32_t *transferred) {
  FlushTrace();
  return DeviceOf(device).ReadPipe(data, length, transferred);
}

std::int32_t LinuxDevices::BeginBulkCommand(HANDLE device) {
  FlushTrace();
  return DeviceOf(device).BeginBulkCommand();
}

void LinuxDevices::EndBulkCommand(HANDLE device) { DeviceOf(device).EndBulkCommand(); }

std::int32_t LinuxDevices::HoldDevice(HANDLE device) {
  FlushTrace();  // a hold can wait for another program
  return DeviceOf(device).HoldDevice();
}

void LinuxDevices::ReleaseDevice(HANDLE device) { DeviceOf(device).ReleaseDevice(); }

std::int32_t LinuxDevices::ClearHalt(HANDLE device, BulkPipe pipe) {
  FlushTrace();
  return DeviceOf(device).ClearHalt(pipe);
}
std::int32_t LinuxDevices::ResetBulkOnly(HANDLE device) {
  FlushTrace();
  return DeviceOf(device).ResetBulkOnly();
}

std::uint32_t LinuxDevices::LogicalDriveStrings(std::uint32_t capacity, char *buffer) {
  DriveMap fresh;
  const DriveMap &drives = Answering(fresh);
  // 26 letters of 4 bytes make 104, enough for a full map. The list's final zero is not stored
  // here; AnswerDriveStrings adds it.
  char list[kDriveLetterCount * 4];  // "X:\" and its zero for every letter
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kDriveLetterCount; ++i) {
    if (drives.nodes[i].empty()) continue;
    list[length++] = static_cast<char>('A' + i);
    list[length++] = ':';
    list[length++] = '\\';
    list[length++] = '\0';
  }
  // With D and E mapped, length is 8 and the buffer needs 9 bytes; a smaller one gets an empty
  // list, but 8 is still returned.
  return AnswerDriveStrings(list, length, capacity, buffer);
}

std::uint32_t LinuxDevices::DriveType(const char *root) {
  const char letter = DriveLetterOfRoot(root);
  DriveMap fresh;
  // The letter is tested first, so a malformed root costs no reading of sysfs.
  if (letter == 0 || Answering(fresh).NodeOf(letter).empty()) return DRIVE_NO_ROOT_DIR;
  return DRIVE_REMOVABLE;
}

std::uint32_t LinuxDevices::DeviceLocation(HANDLE device, char *buffer, std::uint32_t capacity) {
  // The string from Location() is a temporary that lives until the end of this statement, long
  // enough for the copy.
  return CopyLocation(DeviceOf(device).Location().c_str(), buffer, capacity);
}

std::int32_t LinuxDevices::DeviceUsbIds(HANDLE device, std::uint16_t *vendorId, std::uint16_t *productId) {
  std::uint16_t vid = 0, pid = 0;
  // The ids land in locals first, so the caller's variables stay untouched when the answer is 0.
  if (vendorId == nullptr || productId == nullptr || !DeviceOf(device).UsbIds(settings_.sysfsRoot, vid, pid)) return 0;
  *vendorId = vid;
  *productId = pid;
  return 1;
}

const char *LinuxDevices::SettingFault() {
  // A fault in the drive setting hides one in the scanner setting until it is gone.
  if (!fault_.empty()) return fault_.c_str();
  return UsbScannerSettingFault().c_str();
}

// The qualified name is needed: inside this method a bare OpenNamedEvent would find the method
// itself and recurse.
HANDLE LinuxSystem::OpenNamedEvent(const char *name) { return linux_backend::OpenNamedEvent(name); }
HANDLE LinuxSystem::CreateNamedEvent(const char *name) { return linux_backend::CreateNamedEvent(name); }
std::uint32_t LinuxSystem::WaitEvent(HANDLE event, std::uint32_t milliseconds) {
  FlushTrace();
  return WaitNamedEvent(event, milliseconds);
}
std::int32_t LinuxSystem::SignalEvent(HANDLE event) { return SignalNamedEvent(event); }
void LinuxSystem::CloseEvent(HANDLE event) { CloseNamedEvent(event); }

void LinuxSystem::Pause(std::uint32_t milliseconds) {
  // Sends out what was traced before the thread sleeps, so that it does not wait for the pause to
  // end.
  FlushTrace();
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The core's trace takes the backend's route too: one way out for every
// message of the platform.
void LinuxSystem::Trace(const char *message) { BackendTrace(message); }

bool LinuxSystem::TraceEnabled() { return BackendTraceListening(); }

IDeviceAccess &ProcessDevices() {
  static NeverDestroyed<LinuxDevices> devices(ProcessSettings());
  // A fault of the drive setting is told once, when the devices are made.
  static const bool told = [] {
    // The fault text carries no line end, and BackendNotice takes whole lines, so one is added.
    if (!devices->DriveSettingFault().empty()) BackendNotice((devices->DriveSettingFault() + "\n").c_str());
    return true;
  }();
  (void)told;
  return *devices;
}

ISystemServices &ProcessSystem() {
  static NeverDestroyed<LinuxSystem> system;
  return *system;
}

}  // namespace pelk::platform::linux_backend
