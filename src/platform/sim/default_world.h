// The built-in simulated devices: what a build without a real backend talks
// to, and what PELKUSB_SIM=builtin selects.
#pragma once

#include "platform/sim/sim_config.h"
#include "platform/sim/sim_platform.h"

namespace pelk::sim {

// Device-side addresses of the built-in procedures.
constexpr std::uint32_t DEFAULT_ECHO_ADDRESS = 0x00100000;
constexpr std::uint32_t DEFAULT_INVERT_ADDRESS = 0x00100100;
constexpr std::uint32_t DEFAULT_CHECKSUM_ADDRESS = 0x00100200;

// The firmware every default device runs: signature "PELK", 16 MiB of
// memory, vendor data that is stored and returned, and the procedures
// "echo", "invert" and "checksum".
emu::FirmwareConfig DefaultFirmware();

// The default world on the real clock: removable drive E and a still-image
// device at USBSCAN0 with the build's first supported vendor and product id,
// both running DefaultFirmware().
SimWorldConfig DefaultWorld();

// Adds the default world's devices to a platform.
void BuildDefaultWorld(SimPlatform &platform);

}  // namespace pelk::sim
