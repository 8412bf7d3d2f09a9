// Device access that passes every call on to another one: a test overrides
// only the calls it watches or changes.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace pelk::test {

// Each override hands its arguments unchanged to the wrapped device access and returns that
// object's answer, so a derived class can replace a few calls and still reach the wrapped devices
// for the rest. An override that merely watches does its own work and then calls the base method
// or inner_. The class keeps no state besides that reference and checks no order: paired calls
// such as HoldDevice and ReleaseDevice stay the caller's duty.
class ForwardingDevices : public platform::IDeviceAccess {
 public:
  explicit ForwardingDevices(platform::IDeviceAccess &inner) : inner_(inner) {}

  HANDLE OpenDevice(const char *path) override { return inner_.OpenDevice(path); }
  void CloseDevice(HANDLE device) override { inner_.CloseDevice(device); }
  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override {
    return inner_.PassThroughDirect(device, record);
  }
  std::int32_t GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) override {
    return inner_.GetDeviceDescriptor(device, descriptor);
  }
  // The pointer for the count is passed on as it is, so the inner access reports straight to the
  // caller; an override that wants to report another count has to change it after the inner call.
  std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                         std::uint32_t *transferred) override {
    return inner_.WritePipe(device, data, length, transferred);
  }
  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length, std::uint32_t *transferred) override {
    return inner_.ReadPipe(device, data, length, transferred);
  }
  std::int32_t BeginBulkCommand(HANDLE device) override { return inner_.BeginBulkCommand(device); }
  void EndBulkCommand(HANDLE device) override { inner_.EndBulkCommand(device); }
  std::int32_t HoldDevice(HANDLE device) override { return inner_.HoldDevice(device); }
  void ReleaseDevice(HANDLE device) override { inner_.ReleaseDevice(device); }
  std::int32_t ClearHalt(HANDLE device, BulkPipe pipe) override { return inner_.ClearHalt(device, pipe); }
  std::int32_t ResetBulkOnly(HANDLE device) override { return inner_.ResetBulkOnly(device); }
  std::uint32_t LogicalDriveStrings(std::uint32_t capacity, char *buffer) override {
    return inner_.LogicalDriveStrings(capacity, buffer);
  }
  std::uint32_t DriveType(const char *root) override { return inner_.DriveType(root); }
  void BeginDriveScan() override { inner_.BeginDriveScan(); }
  void EndDriveScan() override { inner_.EndDriveScan(); }
  std::uint32_t DeviceLocation(HANDLE device, char *buffer, std::uint32_t capacity) override {
    return inner_.DeviceLocation(device, buffer, capacity);
  }
  std::int32_t DeviceUsbIds(HANDLE device, std::uint16_t *vendorId, std::uint16_t *productId) override {
    return inner_.DeviceUsbIds(device, vendorId, productId);
  }
  const char *SettingFault() override { return inner_.SettingFault(); }

 protected:
  // Held by reference and not owned, so the wrapped access must outlive this object. Derived
  // classes may call it directly.
  platform::IDeviceAccess &inner_;
};

}  // namespace pelk::test
