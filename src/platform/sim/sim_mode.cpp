#include "platform/sim/sim_mode.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "world/world.h"
#include "platform/never_destroyed.h"
#include "platform/sim/default_world.h"
#include "platform/sim/replay.h"
#include "platform/sim/sim_config.h"
#include "platform/trace_sink.h"

namespace pelk::sim {

std::unique_ptr<SimPlatform> MakeSimulatedPlatform(const char *setting, std::string &error) {
  error.clear();
  if (setting != nullptr && std::strcmp(setting, SIM_SETTING_BUILTIN) == 0) return MakePlatform(DefaultWorld());
  const char *path = setting != nullptr ? setting : "";
  SimWorldConfig world;
  std::string fault;
  if (!LoadSimulationFile(path, world, fault)) {
    error = std::string(path) + ": " + fault;
    return std::make_unique<SimPlatform>(ClockMode::Real);
  }
  return MakePlatform(world);
}

std::string SimulationFileMessage(const std::string &error) { return "simulation file: " + error + "\n"; }

namespace {

// A world of the simulated-device mode: its platform, and the replay that
// answers its device requests when the setting names a recording.
struct ModeWorld {
  std::unique_ptr<SimPlatform> platform;
  std::unique_ptr<ReplayDevices> replay;

  platform::PlatformHalves Halves() {
    if (replay != nullptr) return {replay.get(), &platform->System()};
    return {&platform->Devices(), &platform->System()};
  }
};

// A world for the simulated-device mode: made, with a faulty file or
// recording reported, and its trace going where PELKUSB_TRACE says.
ModeWorld MakeModeWorld(const char *setting) {
  std::string error;
  ModeWorld made;
  const bool replaying = setting != nullptr && std::strncmp(setting, SIM_SETTING_REPLAY, REPLAY_PREFIX_LENGTH) == 0;
  try {
    if (replaying) {
      // The recording answers every device request; the simulated system
      // half keeps the events, pauses and trace.
      made.platform = std::make_unique<SimPlatform>(ClockMode::Real);
      const char *path = setting + REPLAY_PREFIX_LENGTH;
      std::string fault;
      made.replay = ReplayDevices::Load(path, made.platform->System(), fault);
      if (made.replay == nullptr) error = std::string(path) + ": " + fault;
    } else {
      made.platform = MakeSimulatedPlatform(setting, error);
    }
  } catch (const std::exception &fault) {
    // Nothing may leave through the library's exports: a world that cannot
    // be made (out of memory, say) is refused like a faulty file.
    error = std::string(setting != nullptr ? setting : "") + ": cannot be simulated (" + fault.what() + ")";
    made.replay = nullptr;
    if (made.platform == nullptr) made.platform = std::make_unique<SimPlatform>(ClockMode::Real);
  }
  made.platform->SetRecording(false);
  // With PELKUSB_TRACE unset and no trace hook nobody listens, and the
  // library formats no trace.
  made.platform->System().SetTraceSink(&platform::WriteTraceSetting, &platform::TraceListening);
  if (!error.empty()) {
    const std::string message = SimulationFileMessage(error);
    platform::WriteTraceSetting(message.c_str());
    std::fprintf(stderr, "pelkusb: %s", message.c_str());
  }
  // One thread's pause would advance the virtual clock under another
  // thread's feet (a live holder of the service then looks dead): such a
  // world serves the first thread that uses it and refuses the others.
  if (made.platform->System().Mode() == ClockMode::Virtual) {
    const std::string message = SimulationFileMessage(
        std::string(setting != nullptr ? setting : "") +
        ": clock: \"virtual\" serves one thread; a call from another thread is refused");
    made.platform->System().ServeOneThread([message] {
      platform::WriteTraceSetting(message.c_str());
      std::fprintf(stderr, "pelkusb: %s", message.c_str());
    });
  }
  return made;
}

class OwnedWorld final : public platform::SimulatedWorld {
 public:
  explicit OwnedWorld(ModeWorld world) : world_(std::move(world)) {}
  platform::PlatformHalves Halves() override { return world_.Halves(); }

 private:
  ModeWorld world_;
};

}  // namespace
}  // namespace pelk::sim

namespace pelk::platform {

PlatformHalves SimulatedPlatform(const char *setting) {
  // Made once and never destroyed: the library's slots close their handles
  // through it at exit, after function-local statics are gone.
  if (setting != nullptr && std::strcmp(setting, sim::SIM_SETTING_BUILTIN) == 0) {
    static NeverDestroyed<sim::ModeWorld> builtin(sim::MakeModeWorld(sim::SIM_SETTING_BUILTIN));
    return builtin->Halves();
  }
  static NeverDestroyed<std::vector<std::unique_ptr<sim::ModeWorld>>> others;
  static std::mutex othersMutex;
  auto made = std::make_unique<sim::ModeWorld>(sim::MakeModeWorld(setting));
  const PlatformHalves halves = made->Halves();
  std::lock_guard<std::mutex> lock(othersMutex);
  others->push_back(std::move(made));
  return halves;
}

bool SimulatedDevicesBuiltIn() { return true; }

std::unique_ptr<SimulatedWorld> MakeSimulatedWorld(const char *setting) {
  try {
    return std::make_unique<sim::OwnedWorld>(sim::MakeModeWorld(setting));
  } catch (const std::exception &) {
    // Not even an empty world could be made: the caller keeps what it has.
    return nullptr;
  }
}

}  // namespace pelk::platform
