// A setting that asks for what the library cannot do (a malformed value, a
// file that cannot be opened or written) is said once on the trace and once
// on standard error, as a malformed drive or scanner setting is: a log or a
// recording asked for and not made must not pass unseen.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace pelk::platform {

inline void ReportSettingFault(ISystemServices &system, const std::string &fault) {
  const std::string line = fault + "\n";
  system.Trace(line.c_str());
  std::fprintf(stderr, "pelkusb: %s", line.c_str());
}

}  // namespace pelk::platform
