#include "platform/platform.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/capture/capture_devices.h"
#include "platform/record/recorder.h"
#include "platform/trace_sink.h"

namespace pelk::platform {
namespace {
std::atomic<IDeviceAccess *> g_devices{nullptr};
std::atomic<ISystemServices *> g_system{nullptr};

// Shared by every call in flight; held alone while the default platform is
// replaced.
std::shared_mutex g_use;
// Passed by every call on its way in and held by a replacement while it
// waits for the calls in flight, so that new calls cannot keep it waiting.
std::mutex g_gate;
// Whether a replacement is waiting at the gate: only then do calls pass it,
// so that a call otherwise takes nothing but its share of g_use.
std::atomic<bool> g_replacing{false};
// How many brackets the thread is inside.
thread_local int t_useDepth = 0;

// The process's default platform. Chosen at the first call that needs one
// and replaced only by FollowSimulationSetting; never destroyed at exit,
// since the slots close their handles through it after other statics are
// gone.
struct DefaultPlatform {
  std::mutex choosing;
  std::atomic<bool> chosen{false};
  std::atomic<IDeviceAccess *> devices{nullptr};
  std::atomic<ISystemServices *> system{nullptr};
  // PELKUSB_SIM as the default was chosen with ("" for unset), and whether
  // the default follows it (false in a library without simulated devices).
  std::string setting;
  bool followsSetting = false;
  SimulatedWorld *world = nullptr;  // owned; nullptr for the backend's own
};

DefaultPlatform &Default() {
  static DefaultPlatform *const made = new DefaultPlatform();
  return *made;
}

std::string CurrentSetting() {
  const char *setting = std::getenv("PELKUSB_SIM");
  return setting != nullptr ? setting : "";
}

// Chooses from the setting as it is now; the caller holds choosing.
void Choose(DefaultPlatform &chosen) {
  chosen.setting = CurrentSetting();
  chosen.world = nullptr;
  chosen.followsSetting = true;
  PlatformHalves halves{nullptr, nullptr};
  if (chosen.setting.empty()) {
    halves = {&BackendDevices(), &BackendSystem()};
  } else {
    std::unique_ptr<SimulatedWorld> world = MakeSimulatedWorld(chosen.setting.c_str());
    if (world != nullptr) {
      halves = world->Halves();
      chosen.world = world.release();
    } else {
      // Built without simulated devices: the setting is reported once and
      // ignored from then on. (In a build with them, only a machine out of
      // memory for an empty world gets here; it keeps what this makes.)
      halves = SimulatedPlatform(chosen.setting.c_str());
      chosen.followsSetting = false;
    }
  }
  // A recording, when one is asked for, sees every device request.
  if (IDeviceAccess *recorder = record::ProcessRecorder(*halves.devices, *halves.system)) halves.devices = recorder;
  // So does a capture.
  if (IDeviceAccess *capture = capture::ProcessCapture(*halves.devices, *halves.system)) halves.devices = capture;
  chosen.devices.store(halves.devices, std::memory_order_release);
  chosen.system.store(halves.system, std::memory_order_release);
  chosen.chosen.store(true, std::memory_order_release);
}

DefaultPlatform &ProcessDefault() {
  DefaultPlatform &chosen = Default();
  if (!chosen.chosen.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(chosen.choosing);
    if (!chosen.chosen.load(std::memory_order_relaxed)) Choose(chosen);
  }
  return chosen;
}

bool Outdated(DefaultPlatform &chosen) {
  std::lock_guard<std::mutex> lock(chosen.choosing);
  return chosen.chosen.load(std::memory_order_relaxed) && chosen.followsSetting &&
         chosen.setting != CurrentSetting();
}
}  // namespace

IDeviceAccess &Devices() {
  IDeviceAccess *devices = g_devices.load(std::memory_order_acquire);
  return devices != nullptr ? *devices : *ProcessDefault().devices.load(std::memory_order_acquire);
}

ISystemServices &System() {
  ISystemServices *system = g_system.load(std::memory_order_acquire);
  return system != nullptr ? *system : *ProcessDefault().system.load(std::memory_order_acquire);
}

void Install(IDeviceAccess *devices, ISystemServices *system) {
  g_devices.store(devices, std::memory_order_release);
  g_system.store(system, std::memory_order_release);
}

PlatformUse::PlatformUse() {
  HoldTrace();
  if (t_useDepth++ > 0) return;
  // A call that misses a replacement's flag is one in flight that the
  // replacement waits for anyway.
  if (g_replacing.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> gate(g_gate);
  }
  g_use.lock_shared();
}

PlatformUse::~PlatformUse() {
  if (--t_useDepth == 0) g_use.unlock_shared();
  ReleaseTrace();
}

void FollowSimulationSetting(void (*closeHeld)()) {
  if (t_useDepth > 0) return;
  // An installed platform (a test's) is not the default: nothing to follow.
  if (g_devices.load(std::memory_order_acquire) != nullptr) return;
  DefaultPlatform &chosen = Default();
  if (!Outdated(chosen)) return;
  std::lock_guard<std::mutex> gate(g_gate);
  struct Replacing {
    Replacing() { g_replacing.store(true, std::memory_order_release); }
    ~Replacing() { g_replacing.store(false, std::memory_order_release); }
  } replacing;
  std::unique_lock<std::shared_mutex> sole(g_use);
  // Another thread may have followed the change while this one waited.
  if (!Outdated(chosen)) return;
  closeHeld();
  std::lock_guard<std::mutex> lock(chosen.choosing);
  // The old world goes before the new one is made: two worlds' memory at
  // once could be more than the machine has.
  delete chosen.world;
  chosen.world = nullptr;
  Choose(chosen);
}

}  // namespace pelk::platform
