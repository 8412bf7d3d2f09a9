// The simulated platform with the built-in default world as the process's
// default backend, for builds without a real one.
#include "world/world.h"
#include "platform/sim/sim_mode.h"

namespace pelk::platform {

IDeviceAccess &BackendDevices() { return *SimulatedPlatform(sim::SIM_SETTING_BUILTIN).devices; }
ISystemServices &BackendSystem() { return *SimulatedPlatform(sim::SIM_SETTING_BUILTIN).system; }

}  // namespace pelk::platform
