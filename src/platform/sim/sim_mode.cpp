#include "platform/sim/sim_mode.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/platform.h"
#include "platform/sim/default_world.h"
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

// A platform for the simulated-device mode: made, with a faulty file
// reported, and its trace going where PELKUSB_TRACE says.
std::unique_ptr<SimPlatform> ModePlatform(const char *setting) {
  std::string error;
  std::unique_ptr<SimPlatform> made;
  try {
    made = MakeSimulatedPlatform(setting, error);
  } catch (const std::exception &fault) {
    // Nothing may leave through the library's exports: a world that cannot
    // be made (out of memory, say) is refused like a faulty file.
    error = std::string(setting != nullptr ? setting : "") + ": cannot be simulated (" + fault.what() + ")";
    made = std::make_unique<SimPlatform>(ClockMode::Real);
  }
  made->SetRecording(false);
  // With PELKUSB_TRACE unset nobody listens, and the library formats no trace.
  if (platform::ProcessTraceSink().Enabled()) made->System().SetTraceSink(&platform::WriteTraceSetting);
  if (!error.empty()) {
    const std::string message = SimulationFileMessage(error);
    platform::WriteTraceSetting(message.c_str());
    std::fprintf(stderr, "pelkusb: %s", message.c_str());
  }
  return made;
}

class OwnedWorld final : public platform::SimulatedWorld {
 public:
  explicit OwnedWorld(std::unique_ptr<SimPlatform> platform) : platform_(std::move(platform)) {}
  platform::PlatformHalves Halves() override { return {&platform_->Devices(), &platform_->System()}; }

 private:
  std::unique_ptr<SimPlatform> platform_;
};

}  // namespace
}  // namespace pelk::sim

namespace pelk::platform {

PlatformHalves SimulatedPlatform(const char *setting) {
  // Made once and never destroyed: the library's slots close their handles
  // through it at exit, after function-local statics are gone.
  if (setting != nullptr && std::strcmp(setting, sim::SIM_SETTING_BUILTIN) == 0) {
    static const PlatformHalves builtin = [] {
      sim::SimPlatform *made = sim::ModePlatform(sim::SIM_SETTING_BUILTIN).release();
      return PlatformHalves{&made->Devices(), &made->System()};
    }();
    return builtin;
  }
  sim::SimPlatform *made = sim::ModePlatform(setting).release();
  return {&made->Devices(), &made->System()};
}

std::unique_ptr<SimulatedWorld> MakeSimulatedWorld(const char *setting) {
  try {
    return std::make_unique<sim::OwnedWorld>(sim::ModePlatform(setting));
  } catch (const std::exception &) {
    // Not even an empty world could be made: the caller keeps what it has.
    return nullptr;
  }
}

}  // namespace pelk::platform
