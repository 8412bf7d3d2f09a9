// The Linux platform as the process's default backend.
#include "platform/linux/linux_platform.h"

namespace pelk::platform {

IDeviceAccess &BackendDevices() { return linux_backend::ProcessDevices(); }
ISystemServices &BackendSystem() { return linux_backend::ProcessSystem(); }

}  // namespace pelk::platform
