// The removable-drive tests shared with Linux (tests/sgio) on Windows: the
// DLL beside the program, and the answerer's log seen through Wine.
#pragma once

#include <string>

#include "pelkusb_dll.h"

namespace pelk::drivetest {

using Library = wintest::PelkUsbDll;

// A Unix path of the host, seen through Wine's Z: drive.
inline std::string LogPathOf(const char *hostPath) { return std::string("Z:") + hostPath; }

}  // namespace pelk::drivetest
