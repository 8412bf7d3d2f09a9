/* Finds the first device, connects to it and asks whether it answers. */
#include <stdio.h>

#include "PelkUSB.h"

int main(void) {
  int32_t hDevice = PelkUSB_GetFirstAvailableDevice();
  if (hDevice == 0) {
    printf("no device found\n");
    return 1;
  }
  printf("first device: id %d\n", (int)hDevice);
  if (!PelkUSB_ConnectToDevice(hDevice)) {
    printf("connect to %d failed\n", (int)hDevice);
    return 1;
  }
  printf("connected; device answers: %s\n", PelkUSB_ConnectIsAvailable(hDevice) ? "yes" : "no");
  printf("timeout: %u s\n", (unsigned)PelkUSB_Cfg_DeviceTimeOutGet(hDevice));
  return 0;
}
