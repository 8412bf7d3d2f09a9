// A program that crashes at once. Run as a test that must fail: if Wine's
// debugger caught the crash and the run ended with exit code 0, a crashing
// test program would pass unnoticed.
#include <cstdio>

int main() {
  volatile int *nowhere = nullptr;
  *nowhere = 1;
  std::puts("still running after the crash");
  return 0;
}
