/* Writes ten bytes at an odd device address and reads them back. */
#include <stdio.h>
#include <string.h>

#include "PelkUSB.h"

int main(void) {
  const uint8_t out[10] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
  uint8_t in[10] = {0};
  int32_t hDevice = PelkUSB_GetFirstAvailableDevice();
  if (hDevice == 0 || !PelkUSB_ConnectToDevice(hDevice)) {
    printf("no device to connect\n");
    return 1;
  }
  /* Any address, length and alignment: the words around an unaligned start
   * or end are read and written back whole, the rest moves as it is. */
  if (!PelkUSB_MemoryWrite(hDevice, 0x1001, sizeof out, out) ||
      !PelkUSB_MemoryRead(hDevice, 0x1001, sizeof in, in)) {
    printf("memory access failed\n");
    return 1;
  }
  if (memcmp(in, out, sizeof out) != 0) {
    printf("read back other bytes than were written\n");
    return 1;
  }
  printf("device %d: 10 bytes at 0x1001 written and read back\n", (int)hDevice);
  return 0;
}
