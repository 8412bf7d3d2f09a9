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

// Made once and never destroyed: the library's slots close their handles
// through it at exit, after function-local statics are gone.
platform::PlatformHalves ProcessPlatform(const char *setting) {
  std::string error;
  SimPlatform *made = nullptr;
  try {
    made = MakeSimulatedPlatform(setting, error).release();
  } catch (const std::exception &fault) {
    // Nothing may leave through the library's exports: a world that cannot
    // be made (out of memory, say) is refused like a faulty file.
    error = std::string(setting != nullptr ? setting : "") + ": cannot be simulated (" + fault.what() + ")";
    made = new SimPlatform(ClockMode::Real);
  }
  made->SetRecording(false);
  // With PELKUSB_TRACE unset nobody listens, and the library formats no trace.
  if (platform::ProcessTraceSink().Enabled()) made->System().SetTraceSink(&platform::WriteTraceSetting);
  if (!error.empty()) {
    const std::string message = SimulationFileMessage(error);
    platform::WriteTraceSetting(message.c_str());
    std::fprintf(stderr, "pelkusb: %s", message.c_str());
  }
  return {&made->Devices(), &made->System()};
}

}  // namespace
}  // namespace pelk::sim

namespace pelk::platform {

PlatformHalves SimulatedPlatform(const char *setting) {
  if (setting != nullptr && std::strcmp(setting, sim::SIM_SETTING_BUILTIN) == 0) {
    static const PlatformHalves builtin = sim::ProcessPlatform(setting);
    return builtin;
  }
  return sim::ProcessPlatform(setting);
}

}  // namespace pelk::platform
