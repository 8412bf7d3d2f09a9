// The object behind every device handle of the Linux backend. OpenDevice
// makes one of the right kind for the path (a removable drive, a
// still-image device) and returns its address as the handle; CloseDevice
// destroys it. Each kind overrides the requests it answers; every other
// request fails as Windows fails a request made on the wrong kind of
// handle: result 0, nothing moved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/pass_through_record.h"
#include "platform/platform.h"

namespace pelk::platform::linux_backend {

class LinuxDevice {  // what a HANDLE of the Linux backend points to
 public:
  LinuxDevice() = default;
  LinuxDevice(const LinuxDevice &) = delete;
  LinuxDevice &operator=(const LinuxDevice &) = delete;
  virtual ~LinuxDevice() = default;

  // Each kind overrides what it has; the rest fails as Windows fails it on the wrong handle.
  virtual std::int32_t PassThroughDirect(PASS_THROUGH_REQUEST *record);  // drives
  virtual std::int32_t GetDeviceDescriptor(std::uint8_t descriptor[8]);  // scanners
  virtual std::int32_t WritePipe(const void *data, std::uint32_t length, std::uint32_t *transferred);
  virtual std::int32_t ReadPipe(void *data, std::uint32_t length, std::uint32_t *transferred);
  virtual std::int32_t BeginBulkCommand();
  virtual void EndBulkCommand();
  virtual std::int32_t HoldDevice() { return 1; }
  virtual void ReleaseDevice() {}
  virtual std::int32_t ClearHalt(BulkPipe pipe);
  virtual std::int32_t ResetBulkOnly();
  // The device node or USB bus-port path the device was opened at.
  virtual std::string Location() const = 0;
  // A drive's USB ids, from sysfs under sysfsRoot; false for no USB drive.
  virtual bool UsbIds(const std::string &sysfsRoot, std::uint16_t &vendorId, std::uint16_t &productId) const {
    (void)sysfsRoot;
    (void)vendorId;
    (void)productId;
    return false;
  }
};

// The handle of an opened device and back. The core never passes
// INVALID_HANDLE_VALUE to a request (it checks its handles first).
inline HANDLE HandleOf(std::unique_ptr<LinuxDevice> device) {
  return device != nullptr ? static_cast<HANDLE>(device.release()) : INVALID_HANDLE_VALUE;
}
inline LinuxDevice &DeviceOf(HANDLE handle) { return *static_cast<LinuxDevice *>(handle); }

}  // namespace pelk::platform::linux_backend
