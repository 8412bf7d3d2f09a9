// Building a simulated world from its description: the devices plugged in
// at start and on the platform's clock, stuck bytes held.
#include <functional>
#include <optional>
#include <vector>

#include "platform/sim/sim_config.h"

namespace pelk::sim {
namespace {

// Holds each stuck cell at its value: set before every command the device
// runs, so reads see it whatever a write or a procedure left there.
void HoldStuckBytes(emu::Firmware &firmware, const std::vector<StuckByte> &stuck) {
  if (stuck.empty()) return;
  auto hold = [&firmware, stuck] {
    for (const StuckByte &byte : stuck) firmware.WriteMemory(byte.address, {byte.value});
  };
  hold();
  firmware.SetHook([hold](const emu::CommandRecord &, std::uint8_t *) -> std::optional<emu::Completion> {
    hold();
    return std::nullopt;
  });
}

// Plugs a device in at once when it is there at start, and in and out at the
// times its description gives; add() plugs it in as described.
void Schedule(SimPlatform &platform, const SimDeviceConfig &device, const std::function<void()> &add,
              const std::function<void()> &remove) {
  if (device.PresentAtStart()) add();
  if (device.appearsMs) platform.System().At(*device.appearsMs, add);
  if (device.leavesMs) platform.System().At(*device.leavesMs, remove);
}

}  // namespace

void AddDevices(const SimWorldConfig &world, SimPlatform &platform) {
  for (const SimDriveConfig &drive : world.drives) {
    Schedule(
        platform, drive.device,
        [&platform, drive] {
          emu::DriveDevice &added = platform.Devices().AddDrive(drive.letter, drive.kind, drive.device.firmware);
          HoldStuckBytes(added.Fw(), drive.device.stuckBytes);
        },
        [&platform, letter = drive.letter] { platform.Devices().RemoveDrive(letter); });
  }
  for (const SimScannerConfig &scanner : world.scanners) {
    Schedule(
        platform, scanner.device,
        [&platform, scanner] {
          emu::BulkOnlyDevice &added = platform.Devices().AddScanner(scanner.index, scanner.vendorId,
                                                                     scanner.productId, scanner.device.firmware);
          HoldStuckBytes(added.Fw(), scanner.device.stuckBytes);
        },
        [&platform, index = scanner.index] { platform.Devices().RemoveScanner(index); });
  }
}

std::unique_ptr<SimPlatform> MakePlatform(const SimWorldConfig &world) {
  auto platform = std::make_unique<SimPlatform>(world.clock);
  AddDevices(world, *platform);
  return platform;
}

}  // namespace pelk::sim
