#include "platform/platform.h"

#include <atomic>

namespace pelk::platform {
namespace {
std::atomic<IDeviceAccess *> g_devices{nullptr};
std::atomic<ISystemServices *> g_system{nullptr};
}  // namespace

IDeviceAccess &Devices() {
  IDeviceAccess *devices = g_devices.load(std::memory_order_acquire);
  return devices != nullptr ? *devices : BackendDevices();
}

ISystemServices &System() {
  ISystemServices *system = g_system.load(std::memory_order_acquire);
  return system != nullptr ? *system : BackendSystem();
}

void Install(IDeviceAccess *devices, ISystemServices *system) {
  g_devices.store(devices, std::memory_order_release);
  g_system.store(system, std::memory_order_release);
}

}  // namespace pelk::platform
