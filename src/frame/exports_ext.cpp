// The extensions of PelkUSB_ext.h, exported by the shared library beside
// the twelve functions (never by the DLL, whose exports stay those twelve).
#include "PelkUSB_ext.h"
#include "connect/device_info.h"
#include "frame/last_failure.h"
#include "world/world.h"
#include "platform/trace_sink.h"

using pelk::platform::PlatformUse;

extern "C" {

PELKUSB_API const char *PelkUSB_Ext_Version(void) { return PELKUSB_VERSION; }

PELKUSB_API int32_t PelkUSB_Ext_GetDeviceInfo(int32_t hDevice, PelkUSB_Ext_DeviceInfo *pInfo) {
  if (pInfo == nullptr) return 0;
  PlatformUse use;
  return pelk::DescribeDevice(hDevice, *pInfo);
}

PELKUSB_API int32_t PelkUSB_Ext_GetLastFailure(PelkUSB_Ext_Failure *pFailure) {
  if (pFailure == nullptr) return 0;
  *pFailure = pelk::LastFailure();
  return pFailure->nStep != PELKUSB_EXT_STEP_NONE ? 1 : 0;
}

PELKUSB_API const char *PelkUSB_Ext_SettingFault(void) {
  PlatformUse use;
  return pelk::platform::Devices().SettingFault();
}

PELKUSB_API void PelkUSB_Ext_SetTraceHook(void *pContext, PelkUSB_Ext_TraceHook fpHook) {
  pelk::platform::SetTraceHook(pContext, fpHook);
}

}  // extern "C"
