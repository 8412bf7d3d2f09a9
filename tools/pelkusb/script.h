// `pelkusb script`: the commands of a file run one per line in this one
// process, so that simulated devices keep what earlier lines wrote.
#pragma once

#include <string>

#include "device_commands.h"

namespace pelkusb {

// Runs the lines of file (- for standard input), each echoed after
// "pelkusb> " unless quiet; blank lines and lines starting with # are
// skipped. Stops at the first command that fails: its exit code, or a
// ToolError naming the line.
int RunScript(Tool &tool, const std::string &file, bool quiet);

}  // namespace pelkusb
