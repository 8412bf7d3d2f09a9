/* Looks up a firmware function by name and calls it with an argument block. */
#include <stdio.h>

#include "PelkUSB.h"

int main(void) {
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t dwProc;
  uint32_t dwSum;
  int32_t hDevice = PelkUSB_GetFirstAvailableDevice();
  if (hDevice == 0 || !PelkUSB_ConnectToDevice(hDevice)) {
    printf("no device to connect\n");
    return 1;
  }
  /* 0 means unknown name or failure alike. */
  dwProc = PelkUSB_GetProcAddress(hDevice, "checksum");
  if (dwProc == 0) {
    printf("the device offers no \"checksum\"\n");
    return 1;
  }
  /* The device's result block comes back over the arguments, same length. */
  if (!PelkUSB_Call(hDevice, dwProc, block, sizeof block)) {
    printf("call failed\n");
    return 1;
  }
  dwSum = (uint32_t)block[0] | (uint32_t)block[1] << 8 | (uint32_t)block[2] << 16 | (uint32_t)block[3] << 24;
  printf("checksum at 0x%08x: sum of 1..8 is %u\n", (unsigned)dwProc, (unsigned)dwSum);
  return dwSum == 36 ? 0 : 1;
}
