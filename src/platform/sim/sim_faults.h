// The faults a simulation file can name in a device's "faults" list: the
// table of their names (docs/simulation.md lists them), which devices may
// have each, the fields that set its details, and the reading of one entry
// into the emulator's fault model (emu::Fault).
#pragma once

#include <string>

#include "emulator/emulator.h"
#include "platform/sim/sim_fields.h"

namespace pelk::sim::file {

// The entry at path of a device's "faults" list; only a still-image device
// may have the faults of the bulk-only transport. A faulty entry throws its
// FileFault.
emu::Fault ReadFault(const json &value, const std::string &path, bool stillImage);

}  // namespace pelk::sim::file
