// The simulated-device mode: the platform that a PELKUSB_SIM setting names,
// for any program that uses the library.
#pragma once

#include <memory>
#include <string>

#include "platform/sim/sim_platform.h"

namespace pelk::sim {

// The setting that selects the built-in default world.
constexpr const char *SIM_SETTING_BUILTIN = "builtin";
// The prefix of a setting that replays a recording: "replay:FILE".
constexpr char SIM_SETTING_REPLAY[] = "replay:";
constexpr std::size_t REPLAY_PREFIX_LENGTH = sizeof SIM_SETTING_REPLAY - 1;

// A platform for setting: the default world for "builtin", otherwise the
// world of the simulation file at that path. A file that cannot be read or
// is faulty gives a platform with no devices, and error is set to
// "PATH: FIELD: REASON" (otherwise it is left empty).
std::unique_ptr<SimPlatform> MakeSimulatedPlatform(const char *setting, std::string &error);

// The one trace message that reports a faulty file; standard error gets
// the same text after "pelkusb: ".
std::string SimulationFileMessage(const std::string &error);

}  // namespace pelk::sim
