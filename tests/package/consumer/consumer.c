/* A program a user builds against the installed library: the timeout of
   device 1 is 15 seconds on a library just loaded, no device needed. */
#include <stdio.h>

#include <PelkUSB.h>

int main(void) {
  uint32_t timeout = PelkUSB_Cfg_DeviceTimeOutGet(1);
  if (timeout != 15) {
    fprintf(stderr, "consumer: timeout of device 1 is %u, not 15\n", (unsigned)timeout);
    return 1;
  }
  puts("consumer: ok");
  return 0;
}
