// The removable-drive tests on the Linux backend: drive E: mapped by
// PELKUSB_DRIVES to the answerer's marker file, the answerer told which file
// that is and where to log, and the service's named events kept in a
// folder of the build (never shared with other builds' runs), before the
// library's first call. The answerer
// itself is preloaded by ctest (LD_PRELOAD), which a program cannot do for
// itself once it runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  ::setenv("PELKUSB_SGIO_DEVICE", PELKUSB_SGIO_MARKER, 1);
  ::setenv("PELKUSB_SGIO_LOG", PELKUSB_SGIO_LOG_PATH, 1);
  ::setenv("PELKUSB_DRIVES", (std::string("E=") + PELKUSB_SGIO_MARKER).c_str(), 1);
  ::setenv("PELKUSB_EVENT_DIR", PELKUSB_DRIVE_TEST_EVENTS, 1);
  ::unsetenv("PELKUSB_SIM");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
