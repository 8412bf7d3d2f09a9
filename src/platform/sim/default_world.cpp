// The simulated devices of the default world. Part of the simulated
// platform itself, so that tests on any backend can build the same world.
#include "platform/sim/default_world.h"

#ifndef PELKUSB_SCANNER_VENDOR_ID
#error "the build defines PELKUSB_SCANNER_VENDOR_ID"
#endif
#ifndef PELKUSB_SCANNER_PRODUCT_ID_BASE
#error "the build defines PELKUSB_SCANNER_PRODUCT_ID_BASE"
#endif

namespace pelk::sim {

emu::FirmwareConfig DefaultFirmware() {
  emu::FirmwareConfig config;
  config.memorySize = DEFAULT_MEMORY_SIZE;
  config.keepLog = false;  // lives as long as the process
  config.procedures = {
      {"echo", DEFAULT_ECHO_ADDRESS, emu::EchoProcedure(), 0},
      {"invert", DEFAULT_INVERT_ADDRESS, emu::InvertProcedure(), 0},
      {"checksum", DEFAULT_CHECKSUM_ADDRESS, emu::ChecksumProcedure(), 0},
  };
  return config;
}

void BuildDefaultWorld(SimPlatform &platform) {
  platform.Devices().AddDrive('E', emu::DriveKind::Removable, DefaultFirmware());
  platform.Devices().AddScanner(0, static_cast<std::uint16_t>(PELKUSB_SCANNER_VENDOR_ID),
                                static_cast<std::uint16_t>(PELKUSB_SCANNER_PRODUCT_ID_BASE),
                                DefaultFirmware());
}

}  // namespace pelk::sim
