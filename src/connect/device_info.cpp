/*
 * Turns a device id into a filled description by picking a drive or a still-image branch from the
 * id's range. Each branch opens the device through a guard object that closes it on every return
 * path, and fills the record only once its checks have passed. The record is zeroed first, so the
 * branches set only what they learn.
 */
#include "connect/device_info.h"

#include <cstring>

#include "connect/device_path.h"
#include "connect/drive_list.h"
#include "connect/supported_scanners.h"
#include "frame/CPelkUSB.h"
#include "platform/wire_format.h"

namespace pelk {
namespace {

constexpr std::int32_t LAST_DRIVE_ID = 26;

// Closes a device handle that the description opened, whatever happens.
class OpenedDevice {
 public:
  explicit OpenedDevice(const DevicePath &szPath) : m_hDevice(platform::Devices().OpenDevice(szPath.data())) {}
  ~OpenedDevice() {
    if (m_hDevice != INVALID_HANDLE_VALUE) platform::Devices().CloseDevice(m_hDevice);
  }
  // A copy would close the same handle a second time.
  OpenedDevice(const OpenedDevice &) = delete;
  OpenedDevice &operator=(const OpenedDevice &) = delete;
  HANDLE Handle() const { return m_hDevice; }

 private:
  HANDLE m_hDevice;
};

void StoreLocation(HANDLE hDevice, PelkUSB_Ext_DeviceInfo &info) {
  platform::Devices().DeviceLocation(hDevice, info.szLocation, sizeof info.szLocation);
  // Keeps the text terminated, at most 63 characters, whatever the platform wrote.
  info.szLocation[sizeof info.szLocation - 1] = '\0';
}

std::int32_t DescribeDrive(char cDrive, PelkUSB_Ext_DeviceInfo &info) {
  const char szRoot[4] = {cDrive, ':', '\\', '\0'};
  // Declared before the guard, so the type check, the open and the close all fall within one drive
  // scan.
  const DriveScan scan;
  if (platform::Devices().DriveType(szRoot) != DRIVE_REMOVABLE) return 0;
  const OpenedDevice drive(DrivePath(cDrive));
  if (drive.Handle() == INVALID_HANDLE_VALUE) return 0;
  info.nKind = PELKUSB_EXT_KIND_DRIVE;
  StoreLocation(drive.Handle(), info);
  info.bSupported = 1;
  // Without ids the drive still counts as found; bHasUsbIds just stays 0.
  if (platform::Devices().DeviceUsbIds(drive.Handle(), &info.wVendorId, &info.wProductId) != 0) info.bHasUsbIds = 1;
  return 1;
}

std::int32_t DescribeScanner(std::int32_t nIndex, PelkUSB_Ext_DeviceInfo &info) {
  const OpenedDevice scanner(ScannerPath(nIndex));
  if (scanner.Handle() == INVALID_HANDLE_VALUE) return 0;
  std::uint8_t descriptor[8] = {};
  if (platform::Devices().GetDeviceDescriptor(scanner.Handle(), descriptor) != 1) return 0;
  info.nKind = PELKUSB_EXT_KIND_STILL_IMAGE;
  info.bHasUsbIds = 1;
  info.wVendorId = ReadLE16(&descriptor[0]);
  info.wProductId = ReadLE16(&descriptor[2]);
  info.bSupported = IsSupportedScanner(info.wVendorId, info.wProductId) ? 1 : 0;
  StoreLocation(scanner.Handle(), info);
  return 1;
}

}  // namespace

std::int32_t DescribeDevice(std::int32_t hDevice, PelkUSB_Ext_DeviceInfo &info) {
  std::memset(&info, 0, sizeof info);
  std::int32_t bThere = 0;
  if (hDevice >= 1 && hDevice <= LAST_DRIVE_ID) {
    // Id 5 gives 69, which is 'E'; in the scanner branch id 258 gives index 2.
    bThere = DescribeDrive(static_cast<char>(64 + hDevice), info);
  } else if (hDevice >= SCANNER_ID_BASE && hDevice < SCANNER_ID_BASE + SCANNER_INDEX_COUNT) {
    bThere = DescribeScanner(hDevice - SCANNER_ID_BASE, info);
  }
  if (!bThere) std::memset(&info, 0, sizeof info);
  return bThere;
}

}  // namespace pelk
