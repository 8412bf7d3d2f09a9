// The twelve exports by their names without the PelkUSB_ prefix, for test
// programs that reach each of them the same way (X(name) once per export).
#pragma once

#define PELKUSB_EXPORT_NAMES(X)                                                             \
  X(EnumAvailableDevice) X(GetFirstAvailableDevice) X(ConnectToDevice) X(ConnectIsAvailable) \
  X(VenderCmd_GetData) X(VenderCmd_SetData) X(MemoryWrite) X(MemoryRead) X(GetProcAddress)    \
  X(Call) X(Cfg_DeviceTimeOutGet) X(Cfg_DeviceTimeOutSet)
