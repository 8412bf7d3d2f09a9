// The library's extension functions (PelkUSB_ext.h) as the tool uses them.
// The Linux library has them; PelkUSB.dll exports the twelve functions only,
// so on Windows each is looked up in the loaded DLL at run time and, where it
// is missing, answered from what the twelve functions tell.
#pragma once

#include <cstdint>

#include "PelkUSB_ext.h"

namespace pelkusb {

// "MAJOR.MINOR.PATCH" of the library the tool runs on.
const char *LibraryVersion();
// As PelkUSB_Ext_GetDeviceInfo.
bool GetDeviceInfo(std::int32_t hDevice, PelkUSB_Ext_DeviceInfo *info);
// As PelkUSB_Ext_SettingFault: "" when every device setting is sound.
const char *DeviceSettingFault();
// As PelkUSB_Ext_GetLastFailure: false when no command failed in the latest
// call, or where the library cannot say.
bool GetLastFailure(PelkUSB_Ext_Failure *failure);

}  // namespace pelkusb
