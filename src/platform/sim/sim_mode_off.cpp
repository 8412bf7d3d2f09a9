// For a library built without the simulated-device mode (the Windows DLL by
// default, where the simulated platform would multiply its size): a
// PELKUSB_SIM setting is reported once, in the trace (the library's only
// output besides its results), and the real backend serves.
#include "world/world.h"

namespace pelk::platform {

PlatformHalves SimulatedPlatform(const char *) {
  const char *const message = "PELKUSB_SIM is ignored: this library is built without simulated devices\n";
  BackendSystem().Trace(message);
  return {&BackendDevices(), &BackendSystem()};
}

std::unique_ptr<SimulatedWorld> MakeSimulatedWorld(const char *) { return nullptr; }

bool SimulatedDevicesBuiltIn() { return false; }

}  // namespace pelk::platform
