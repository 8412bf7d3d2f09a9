// Part of the simulated platform itself, so that tests on any backend can
// build the same world.
#include "platform/sim/default_world.h"

#ifndef PELKUSB_SCANNER_VENDOR_ID
#error "the build defines PELKUSB_SCANNER_VENDOR_ID"
#endif
#ifndef PELKUSB_SCANNER_PRODUCT_ID_BASE
#error "the build defines PELKUSB_SCANNER_PRODUCT_ID_BASE"
#endif

namespace pelk::sim {

// Builds a new config on each call, so a caller can change its copy without touching another
// device's.
emu::FirmwareConfig DefaultFirmware() {
  emu::FirmwareConfig config;
  config.memorySize = DEFAULT_MEMORY_SIZE;
  config.keepLog = false;  // lives as long as the process
  // The addresses step by 0x100 from 0x00100000, all well below the end of the 16 MiB memory
  // (0x01000000).
  config.procedures = {
      {"echo", DEFAULT_ECHO_ADDRESS, emu::EchoProcedure(), 0},
      {"invert", DEFAULT_INVERT_ADDRESS, emu::InvertProcedure(), 0},
      {"checksum", DEFAULT_CHECKSUM_ADDRESS, emu::ChecksumProcedure(), 0},
  };
  return config;
}

SimWorldConfig DefaultWorld() {
  SimWorldConfig world;
  world.clock = ClockMode::Real;
  SimDriveConfig drive;
  drive.letter = 'E';
  drive.kind = emu::DriveKind::Removable;
  // The drive and the scanner each get a config from a separate call and share no config object.
  drive.device.firmware = DefaultFirmware();
  world.drives.push_back(std::move(drive));
  SimScannerConfig scanner;
  scanner.index = 0;
  // The build passes the ids as plain macros; the cast keeps the low 16 bits, so they must lie
  // within 0 to 0xFFFF.
  scanner.vendorId = static_cast<std::uint16_t>(PELKUSB_SCANNER_VENDOR_ID);
  scanner.productId = static_cast<std::uint16_t>(PELKUSB_SCANNER_PRODUCT_ID_BASE);
  scanner.device.firmware = DefaultFirmware();
  world.scanners.push_back(std::move(scanner));
  return world;
}

void BuildDefaultWorld(SimPlatform &platform) { AddDevices(DefaultWorld(), platform); }

}  // namespace pelk::sim
