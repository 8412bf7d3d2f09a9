/* A program a user builds against the installed library: the timeout of
   device 1 is 15 seconds on a library just loaded, no device needed. On
   Linux the extensions' header is installed beside, and the library's
   version is the build's; the DLL has the twelve functions only. */
#include <stdio.h>
#include <string.h>

#include <PelkUSB.h>
#ifndef _WIN32
#include <PelkUSB_ext.h>
#endif

int main(void) {
  uint32_t timeout = PelkUSB_Cfg_DeviceTimeOutGet(1);
  if (timeout != 15) {
    fprintf(stderr, "consumer: timeout of device 1 is %u, not 15\n", (unsigned)timeout);
    return 1;
  }
#if defined(_WIN32)
#elif defined(PELKUSB_EXPECTED_VERSION) /* the CMake package's version */
  if (strcmp(PelkUSB_Ext_Version(), PELKUSB_EXPECTED_VERSION) != 0) {
    fprintf(stderr, "consumer: library version %s, not %s\n", PelkUSB_Ext_Version(), PELKUSB_EXPECTED_VERSION);
    return 1;
  }
#else
  if (PelkUSB_Ext_Version()[0] < '0' || PelkUSB_Ext_Version()[0] > '9') {
    fprintf(stderr, "consumer: library version \"%s\"\n", PelkUSB_Ext_Version());
    return 1;
  }
#endif
  puts("consumer: ok");
  return 0;
}
