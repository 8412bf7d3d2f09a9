// The Linux library has the extension functions: called as they are.
#include "library_extensions.h"

namespace pelkusb {

const char *LibraryVersion() { return PelkUSB_Ext_Version(); }

bool GetDeviceInfo(std::int32_t hDevice, PelkUSB_Ext_DeviceInfo *info) {
  return PelkUSB_Ext_GetDeviceInfo(hDevice, info) != 0;
}

const char *DeviceSettingFault() { return PelkUSB_Ext_SettingFault(); }

bool GetLastFailure(PelkUSB_Ext_Failure *failure) { return PelkUSB_Ext_GetLastFailure(failure) != 0; }

}  // namespace pelkusb
