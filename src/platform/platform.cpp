#include "platform/platform.h"

#include <atomic>
#include <cstdlib>

namespace pelk::platform {
namespace {
std::atomic<IDeviceAccess *> g_devices{nullptr};
std::atomic<ISystemServices *> g_system{nullptr};

// Chosen once, at the first call that needs a platform.
const PlatformHalves &ProcessDefault() {
  static const PlatformHalves chosen = [] {
    const char *setting = std::getenv("PELKUSB_SIM");
    if (setting == nullptr || *setting == '\0') return PlatformHalves{&BackendDevices(), &BackendSystem()};
    return SimulatedPlatform(setting);
  }();
  return chosen;
}
}  // namespace

IDeviceAccess &Devices() {
  IDeviceAccess *devices = g_devices.load(std::memory_order_acquire);
  return devices != nullptr ? *devices : *ProcessDefault().devices;
}

ISystemServices &System() {
  ISystemServices *system = g_system.load(std::memory_order_acquire);
  return system != nullptr ? *system : *ProcessDefault().system;
}

void Install(IDeviceAccess *devices, ISystemServices *system) {
  g_devices.store(devices, std::memory_order_release);
  g_system.store(system, std::memory_order_release);
}

}  // namespace pelk::platform
