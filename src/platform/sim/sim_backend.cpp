// The simulated platform as the process's default backend.
#include "platform/platform.h"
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

namespace pelk::platform {
namespace {

// Made on first use and never destroyed: the library's slots close their
// handles through it at exit, after function-local statics are gone.
sim::SimPlatform &DefaultPlatform() {
  static sim::SimPlatform *const platform = [] {
    auto *made = new sim::SimPlatform(sim::ClockMode::Real);
    made->SetRecording(false);
    sim::BuildDefaultWorld(*made);
    return made;
  }();
  return *platform;
}

}  // namespace

IDeviceAccess &BackendDevices() { return DefaultPlatform().Devices(); }
ISystemServices &BackendSystem() { return DefaultPlatform().System(); }

}  // namespace pelk::platform
