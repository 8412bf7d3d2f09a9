// The seam on Linux: removable drives over SG_IO, still-image devices over
// libusb, named events shared between processes, trace output through
// PELKUSB_TRACE (the core's and the backend's own, by one route:
// backend_trace.h). The process's instances are made at the first call
// that needs them; tests make their own with settings of their choosing.
#pragma once

#include <optional>
#include <string>

#include "platform/linux/drive_map.h"
#include "platform/platform.h"

namespace pelk::platform::linux_backend {

struct LinuxSettings {
  std::string sysfsRoot = "/sys";  // where the automatic drive rule reads
  std::string devRoot = "/dev";    // where it finds the nodes it names
  std::optional<std::string> drives;  // PELKUSB_DRIVES; unset or "" for the automatic rule
};

// The process's settings, from the environment.
LinuxSettings ProcessSettings();

class LinuxDevices final : public IDeviceAccess {
 public:
  explicit LinuxDevices(LinuxSettings settings);

  // The one-line fault of a malformed PELKUSB_DRIVES, which leaves the
  // backend with no drive at all; "" when the setting is sound or unset.
  const std::string &DriveSettingFault() const { return fault_; }

  // The mapping that the next request would use: the calling thread's
  // innermost drive scan's reading, else the drives as they are now.
  DriveMap Drives() const;

  HANDLE OpenDevice(const char *path) override;
  void CloseDevice(HANDLE device) override;
  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override;
  std::int32_t GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) override;
  std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                         std::uint32_t *transferred) override;
  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length,
                        std::uint32_t *transferred) override;
  std::int32_t BeginBulkCommand(HANDLE device) override;
  void EndBulkCommand(HANDLE device) override;
  std::int32_t HoldDevice(HANDLE device) override;
  void ReleaseDevice(HANDLE device) override;
  std::int32_t ClearHalt(HANDLE device, BulkPipe pipe) override;
  std::int32_t ResetBulkOnly(HANDLE device) override;
  std::uint32_t LogicalDriveStrings(std::uint32_t capacity, char *buffer) override;
  std::uint32_t DriveType(const char *root) override;
  // A scan reads sysfs once, for the list and every letter's type and open.
  void BeginDriveScan() override;
  void EndDriveScan() override;
  std::uint32_t DeviceLocation(HANDLE device, char *buffer, std::uint32_t capacity) override;
  std::int32_t DeviceUsbIds(HANDLE device, std::uint16_t *vendorId, std::uint16_t *productId) override;
  // A malformed PELKUSB_DRIVES, else a malformed PELKUSB_SCANNERS.
  const char *SettingFault() override;

 private:
  // The reading that answers a drive question now, without a copy: the
  // calling thread's innermost scan's, else the setting's, else sysfs read
  // afresh into fresh.
  const DriveMap &Answering(DriveMap &fresh) const;

  LinuxSettings settings_;
  bool fixed_ = false;  // the setting gave the mapping, which then stays
  DriveMap fixedDrives_;
  std::string fault_;
};

class LinuxSystem final : public ISystemServices {
 public:
  HANDLE OpenNamedEvent(const char *name) override;
  HANDLE CreateNamedEvent(const char *name) override;
  std::uint32_t WaitEvent(HANDLE event, std::uint32_t milliseconds) override;
  std::int32_t SignalEvent(HANDLE event) override;
  void CloseEvent(HANDLE event) override;
  void Pause(std::uint32_t milliseconds) override;
  void Trace(const char *message) override;
  // The PELKUSB_TRACE setting: false when it sends the trace nowhere.
  bool TraceEnabled() override;
};

// The process's Linux platform, made at the first call and never destroyed
// (the library's slots close their handles through it at exit). A faulty
// PELKUSB_DRIVES is reported once, to the trace and to standard error.
IDeviceAccess &ProcessDevices();
ISystemServices &ProcessSystem();

}  // namespace pelk::platform::linux_backend
