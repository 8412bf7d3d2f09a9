# The twelve names the library exports, sorted; included by the checks of
# the Linux symbol table and of the DLL's export table.
set(PELKUSB_EXPORTED_NAMES
  PelkUSB_Call PelkUSB_Cfg_DeviceTimeOutGet PelkUSB_Cfg_DeviceTimeOutSet
  PelkUSB_ConnectIsAvailable PelkUSB_ConnectToDevice PelkUSB_EnumAvailableDevice
  PelkUSB_GetFirstAvailableDevice PelkUSB_GetProcAddress PelkUSB_MemoryRead
  PelkUSB_MemoryWrite PelkUSB_VenderCmd_GetData PelkUSB_VenderCmd_SetData)
list(SORT PELKUSB_EXPORTED_NAMES)
# The extensions of PelkUSB_ext.h, which the Linux library exports beside
# the twelve and the DLL does not.
set(PELKUSB_EXTENSION_NAMES PelkUSB_Ext_GetDeviceInfo PelkUSB_Ext_GetLastFailure PelkUSB_Ext_SetTraceHook
  PelkUSB_Ext_SettingFault
  PelkUSB_Ext_Version)
