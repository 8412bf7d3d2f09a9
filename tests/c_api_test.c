/* The exported header compiled as C, linked against the shipped shared
 * library, run against its built-in simulated devices (drive E). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "PelkUSB.h"

/* Walks one ordered session through the C entry points, counting failed checks instead of stopping
   at the first. Timeout and enumeration checks run before any connect; the memory, vendor-command
   and call checks after it use device 5 once connected. main turns the count into the exit code. */
static int failures = 0;
/* Evaluates cond exactly once, which matters because the library calls themselves sit inside it. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* pContext must point to an int, here main's found. */
static int32_t count_devices(void *pContext, int32_t hDevice) {
  (void)hDevice;
  ++*(int *)pContext;
  return 1;
}

int main(void) {
  int found = 0;
  uint8_t out[6] = {1, 2, 3, 4, 5, 6};
  uint8_t in[6] = {0};
  uint8_t block[4] = {0x10, 0x20, 0x30, 0x40};

  CHECK(PelkUSB_Cfg_DeviceTimeOutGet(5) == 15u);
  CHECK(PelkUSB_Cfg_DeviceTimeOutSet(5, 20u) == 1);
  CHECK(PelkUSB_Cfg_DeviceTimeOutGet(5) == 20u);
  CHECK(PelkUSB_Cfg_DeviceTimeOutGet(0) == 0u);
  CHECK(PelkUSB_ConnectToDevice(0) == 0);
  /* The callback would dereference this NULL, so the enumeration has to fail without calling it. */
  CHECK(PelkUSB_EnumAvailableDevice(NULL, count_devices) == 0);
  CHECK(PelkUSB_EnumAvailableDevice(&found, count_devices) == 1);
  CHECK(found >= 1);
  CHECK(PelkUSB_GetFirstAvailableDevice() != 0);

  CHECK(PelkUSB_ConnectToDevice(5) == 1);
  CHECK(PelkUSB_ConnectIsAvailable(5) == 1);
  CHECK(PelkUSB_MemoryWrite(5, 0x1001u, sizeof out, out) == 1);
  CHECK(PelkUSB_MemoryRead(5, 0x1001u, sizeof in, in) == 1);
  CHECK(memcmp(in, out, sizeof out) == 0);
  CHECK(PelkUSB_VenderCmd_SetData(5, 0x42, block, sizeof block) == 1);
  /* Clears the 1 to 6 left by the memory read, so the compare sees only newly fetched bytes. */
  memset(in, 0, sizeof in);
  CHECK(PelkUSB_VenderCmd_GetData(5, 0x42, in, sizeof block) == 1);
  CHECK(memcmp(in, block, sizeof block) == 0);
  /* 0 means no address, and the call below must refuse it. */
  CHECK(PelkUSB_GetProcAddress(5, NULL) == 0u);
  CHECK(PelkUSB_Call(5, 0u, NULL, 4u) == 0);
  {
    uint32_t address = PelkUSB_GetProcAddress(5, "echo");
    uint8_t args[4] = {9, 8, 7, 6};
    CHECK(address != 0u);
    CHECK(PelkUSB_Call(5, address, args, sizeof args) == 1);
    CHECK(args[0] == 9 && args[3] == 6);
  }

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("C interface: all checks passed\n");
  return 0;
}
