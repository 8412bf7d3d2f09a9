// The world selection: which platform the core uses, and replacing it.
//
// Above the backends and the layers over them (recording, capture): it
// chooses the backend's own platform or a simulated one from PELKUSB_SIM,
// wraps it in a recording or a capture when asked, and switches to a fresh
// world when the setting changes. The core only reaches the platform in use
// (Devices, System) inside an export call's bracket (PlatformUse), and the
// exports that begin a conversation with the device world run the switch
// (WorldChange) themselves.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace pelk::platform {

// The platform the core uses now. Until something is installed, the
// process's default serves, chosen at the first call (never at static
// initialisation, so a program may set PELKUSB_SIM before it): with
// PELKUSB_SIM unset or empty, the backend's own (BackendDevices, BackendSystem); otherwise the
// simulated platform that the setting names. A WorldChange replaces it when
// the setting changes.
IDeviceAccess &Devices();
ISystemServices &System();

// Brackets one exported call, so that the default platform is never
// replaced under a call in flight. Brackets nest on one thread (an
// enumeration callback that calls the library): the outermost one counts.
class PlatformUse {
 public:
  PlatformUse();
  ~PlatformUse();
  PlatformUse(const PlatformUse &) = delete;
  PlatformUse &operator=(const PlatformUse &) = delete;
};

// Made by the exports that begin a conversation with the device world
// (enumeration and connect), outside any bracket of their own. When the
// default platform is in use (nothing installed), was made from PELKUSB_SIM,
// and the setting now has another value, the change is Due: it has waited
// until no call is in flight on any thread and holds new calls back until
// it ends. The caller then closes every handle taken from the old platform,
// which is still current, and calls Switch, which destroys the old platform
// and chooses the default afresh from the setting. Never Due on a thread
// that is inside a bracket (the change then waits for that thread's next
// outermost enumeration or connect), nor in a library built without
// simulated devices. Reading the setting is not guarded against a program
// changing it at the same moment on another thread.
class WorldChange {
 public:
  WorldChange();
  ~WorldChange();
  WorldChange(const WorldChange &) = delete;
  WorldChange &operator=(const WorldChange &) = delete;

  bool Due() const { return m_bDue; }
  // Only when Due, once.
  void Switch();

 private:
  bool m_bHolding = false;  // holds new calls back
  bool m_bDue = false;
};

// Installs a platform for the whole process; nullptr restores the backend's
// default for that half. Not thread-safe against calls in flight: install
// before use.
void Install(IDeviceAccess *devices, ISystemServices *system);

// The two halves of one platform.
struct PlatformHalves {
  IDeviceAccess *devices;
  ISystemServices *system;
};

// Provided by the simulated platform: the platform for a PELKUSB_SIM
// setting, "builtin" for the built-in default world, anything else the path
// of a simulation file. Made when called and kept for the life of the
// process; a faulty file is reported once (trace and standard error) and
// gives a platform with no devices.
PlatformHalves SimulatedPlatform(const char *setting);

// A simulated platform owned by whoever made it; destroying it destroys its
// devices and events.
class SimulatedWorld {
 public:
  virtual ~SimulatedWorld() = default;
  virtual PlatformHalves Halves() = 0;
};

// Provided by the simulated platform: a fresh platform for a PELKUSB_SIM
// setting, as SimulatedPlatform makes it (a faulty file reported the same
// way, once per world), owned by the caller. nullptr in a library built
// without simulated devices.
std::unique_ptr<SimulatedWorld> MakeSimulatedWorld(const char *setting);

// Provided by the simulated platform: whether the library has simulated
// devices at all (false for the Windows DLL's default build, where
// PELKUSB_SIM is only reported as ignored).
bool SimulatedDevicesBuiltIn();

}  // namespace pelk::platform
