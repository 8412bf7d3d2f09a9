// `pelkusb replay-check`: a script run against the devices of a recording,
// answered with the first command that departs from the recorded session.
#pragma once

#include <string>

#include "library.h"

namespace pelkusb {

// Runs script against the recording's devices, its own wire log beside, and
// reports the first difference, or a script that stopped short (EXIT_REPLAY);
// "replay matches: N commands" when the script sent every recorded command.
// A usage or file fault of the script itself is thrown as it is.
int RunReplayCheck(Settings settings, const std::string &recording, const std::string &script);

}  // namespace pelkusb
