/* A program on the zip alone (its header and one of its import libraries,
   no C runtime, so that Microsoft's toolchain links it as MinGW's does): the
   DLL beside it loads through that import library and answers. Exit 0 when
   the timeout of device 1 is 15 seconds and, when PELKUSB_SIM is set, a
   simulated device is found; 1 otherwise. */
#include <PelkUSB.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char *name, char *value,
                                                                       unsigned long size);

void mainCRTStartup(void) {
  char sim[2];
  unsigned code = PelkUSB_Cfg_DeviceTimeOutGet(1) == 15 ? 0 : 1;
  if (GetEnvironmentVariableA("PELKUSB_SIM", sim, sizeof sim) != 0 && PelkUSB_GetFirstAvailableDevice() == 0) {
    code = 1;
  }
  ExitProcess(code);
}
