// The simulated platform as the process's default backend.
#include "platform/platform.h"
#include "platform/sim/default_world.h"

namespace pelk::platform {
namespace {

// Made on first use and never destroyed: the library's slots close their
// handles through it at exit, after function-local statics are gone.
sim::SimPlatform &DefaultPlatform() {
  static sim::SimPlatform *const platform = [] {
    auto *made = new sim::SimPlatform(sim::ClockMode::Real);
    made->SetRecording(false);
    sim::BuildDefaultWorld(*made);
    return made;
  }();
  return *platform;
}

}  // namespace

IDeviceAccess &BackendDevices() { return DefaultPlatform().Devices(); }
ISystemServices &BackendSystem() { return DefaultPlatform().System(); }

}  // namespace pelk::platform
