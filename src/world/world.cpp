#include "world/world.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/capture/capture_devices.h"
#include "platform/never_destroyed.h"
#include "platform/record/recorder.h"
#include "platform/trace_sink.h"

namespace pelk::platform {
namespace {
std::atomic<IDeviceAccess *> g_devices{nullptr};
std::atomic<ISystemServices *> g_system{nullptr};

// Which threads are inside a call. Each thread counts its calls in a slot,
// a cache line of its own, so that calls on several threads share no
// written memory; a replacement raises g_replacing and then waits until
// every slot is clear. A call counts itself in before it looks at the flag
// and the replacement raises the flag before it looks at the slots (both
// sequentially consistent), so one of the two always sees the other: a call
// either sees the flag and steps back to wait at the gate, or is seen and
// waited for.
struct alignas(64) UseSlot {
  std::atomic<int> inside{0};
};
// Threads take slots in turn at their first call; the 257th thread shares
// the first slot's count with the first thread, and so on (correct, only
// no longer free of shared writes). No slot is given back: a thread-local
// object with a destructor would be run at a thread's exit, which a library
// that has been unloaded (FreeLibrary) can no longer do.
constexpr int USE_SLOTS = 256;
UseSlot g_slots[USE_SLOTS];
std::atomic<unsigned> g_nextSlot{0};
// Held by a replacement from start to end; a call that finds the flag
// raised waits here for it to end, so that new calls cannot keep it waiting.
std::mutex g_gate;
std::atomic<bool> g_replacing{false};

thread_local UseSlot *t_slot = nullptr;
// How many brackets the thread is inside.
thread_local int t_useDepth = 0;

UseSlot &ThreadSlot() {
  if (t_slot == nullptr) t_slot = &g_slots[g_nextSlot.fetch_add(1, std::memory_order_relaxed) % USE_SLOTS];
  return *t_slot;
}

// Waits until no thread is inside a call; the caller has raised
// g_replacing, so none enters meanwhile.
void WaitForCallsInFlight() {
  const auto clear = [] {
    for (const UseSlot &slot : g_slots)
      if (slot.inside.load(std::memory_order_seq_cst) != 0) return false;
    return true;
  };
  // A call in flight may wait on a device for a long time: the replacement
  // looks again every millisecond rather than spinning.
  while (!clear()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The process's default platform. Chosen at the first call that needs one
// and replaced only by a WorldChange; never destroyed at exit,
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
  // A library without simulated devices: whether a setting was reported
  // as ignored.
  bool reported = false;
  SimulatedWorld *world = nullptr;  // owned; nullptr for the backend's own
};

DefaultPlatform &Default() {
  static NeverDestroyed<DefaultPlatform> made;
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
  // Without simulated devices there is nothing to follow: a setting made
  // later is reported, and changes nothing (WorldChange).
  chosen.followsSetting = SimulatedDevicesBuiltIn();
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
      chosen.reported = true;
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
  if (!chosen.chosen.load(std::memory_order_relaxed)) return false;
  if (!chosen.followsSetting) {
    // A library without simulated devices says once that a setting made
    // since is ignored, and keeps its platform and slots as they are.
    if (!chosen.reported && !CurrentSetting().empty()) {
      chosen.reported = true;
      SimulatedPlatform(CurrentSetting().c_str());
    }
    return false;
  }
  return chosen.setting != CurrentSetting();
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
  UseSlot &slot = ThreadSlot();
  for (;;) {
    slot.inside.fetch_add(1, std::memory_order_seq_cst);
    if (!g_replacing.load(std::memory_order_seq_cst)) return;
    // A replacement is under way: out of its way until it is done.
    slot.inside.fetch_sub(1, std::memory_order_release);
    std::lock_guard<std::mutex> gate(g_gate);
  }
}

PlatformUse::~PlatformUse() {
  if (--t_useDepth == 0) t_slot->inside.fetch_sub(1, std::memory_order_release);
  ReleaseTrace();
}

WorldChange::WorldChange() {
  if (t_useDepth > 0) return;
  // An installed platform (a test's) is not the default: nothing to follow.
  if (g_devices.load(std::memory_order_acquire) != nullptr) return;
  DefaultPlatform &chosen = Default();
  if (!Outdated(chosen)) return;
  g_gate.lock();
  g_replacing.store(true, std::memory_order_seq_cst);
  m_bHolding = true;
  WaitForCallsInFlight();
  // Another thread may have followed the change while this one waited.
  m_bDue = Outdated(chosen);
}

WorldChange::~WorldChange() {
  if (!m_bHolding) return;
  g_replacing.store(false, std::memory_order_release);
  g_gate.unlock();
}

void WorldChange::Switch() {
  DefaultPlatform &chosen = Default();
  std::lock_guard<std::mutex> lock(chosen.choosing);
  // The old world goes before the new one is made: two worlds' memory at
  // once could be more than the machine has.
  delete chosen.world;
  chosen.world = nullptr;
  Choose(chosen);
  m_bDue = false;
}

}  // namespace pelk::platform
