/* Lists every device the library can connect to. */
#include <stdio.h>

#include "PelkUSB.h"

/* Called once per device found; non-zero asks for more. */
static int32_t OnDevice(void *pContext, int32_t hDevice) {
  int *pCount = (int *)pContext;
  ++*pCount;
  if (hDevice >= 256) {
    printf("still-image device USBSCAN%d: id %d\n", (int)(hDevice - 256), (int)hDevice);
  } else {
    printf("removable drive %c: id %d\n", (char)('A' + hDevice - 1), (int)hDevice);
  }
  return 1;
}

int main(void) {
  int count = 0;
  if (!PelkUSB_EnumAvailableDevice(&count, OnDevice)) return 1;
  printf("%d device(s) found\n", count);
  return count > 0 ? 0 : 1;
}
