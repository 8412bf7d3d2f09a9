// Simulation files: a JSON description of simulated devices, read by the
// simulated-device mode (PELKUSB_SIM=FILE) and built into a SimPlatform.
//
//   {"clock": "real" | "virtual",
//    "drives":   [{"letter": "E", "type": "removable" | "fixed", DEVICE...}],
//    "scanners": [{"index": 0, "vendor_id": N, "product_id": N, DEVICE...}]}
//
// DEVICE fields, all optional: "signature" (4 characters), "memory_size",
// "memory_fill", "busy_polls", "lock_held", "procedures" ([{"name",
// "address", "function": "echo" | "invert" | "checksum", "busy_polls"}]) and
// "stuck_bytes" ([{"address", "value"}]: cells that read back their value
// whatever is written) and "faults" ([{"fault": NAME, "command" | "from",
// "times", "opcode", "group", "operation", details}]: the emulator's device
// faults, emu::Fault), "appears_ms" and "leaves_ms" (when the device is
// plugged in and unplugged, on the platform's clock). Numbers are JSON
// integers or "0x" hex strings.
// docs/simulation.md describes every field with its range.
//
// A file is checked whole before anything is built: the first fault found
// is reported as "FIELD: REASON" (FIELD a path such as
// "scanners[0].vendor_id"), and nothing is built from a faulty file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "platform/sim/sim_platform.h"

namespace pelk::sim {

// Memory of a device whose description gives no size, as the built-in
// devices have.
constexpr std::uint32_t DEFAULT_MEMORY_SIZE = 16u << 20;

// Largest memory a simulated device may have: enough for any transfer the
// library makes, small enough that a mistyped size cannot exhaust the host.
constexpr std::uint32_t MAX_SIM_MEMORY_SIZE = 256u << 20;
// Largest memory of all devices of one file together (each device's memory
// is made at once, whether the library touches it or not).
constexpr std::uint64_t MAX_SIM_WORLD_MEMORY = std::uint64_t{1} << 30;

// A memory cell that always reads back the same value.
struct StuckByte {
  std::uint32_t address = 0;
  std::uint8_t value = 0;
  bool operator==(const StuckByte &other) const {
    return address == other.address && value == other.value;
  }
};

// Latest time a device may come or go: a day.
constexpr std::uint64_t MAX_PLUG_TIME_MS = 24ull * 60 * 60 * 1000;

struct SimDeviceConfig {
  emu::FirmwareConfig firmware;
  std::vector<StuckByte> stuckBytes;
  // Milliseconds on the platform's clock (0 when the world is made). Without
  // appears the device is there from the start; leaving before it appears
  // is a device that goes away and comes back (a reboot), and it comes back
  // as the description makes it at start.
  std::optional<std::uint64_t> appearsMs;
  std::optional<std::uint64_t> leavesMs;
  // Whether the device is plugged in when the world is made.
  bool PresentAtStart() const { return !appearsMs || (leavesMs && *leavesMs < *appearsMs); }
};

struct SimDriveConfig {
  char letter = 'E';
  emu::DriveKind kind = emu::DriveKind::Removable;
  SimDeviceConfig device;
};

struct SimScannerConfig {
  int index = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  SimDeviceConfig device;
};

struct SimWorldConfig {
  ClockMode clock = ClockMode::Real;
  std::vector<SimDriveConfig> drives;
  std::vector<SimScannerConfig> scanners;
};

// Reads the text of a simulation file into world. On a fault, returns false
// with error set to "FIELD: REASON" and world unchanged.
bool ParseSimulation(const std::string &text, SimWorldConfig &world, std::string &error);

// Largest simulation file read: a description of every device with room to
// spare; anything larger is taken for a wrong path.
constexpr std::uint64_t MAX_SIM_FILE_SIZE = 1u << 20;

// Reads a whole regular file of at most maxSize bytes into text. Anything
// else (a FIFO, a device, a directory, a larger file) is refused without
// being read whole; error then says why.
bool ReadRegularFile(const char *path, std::uintmax_t maxSize, std::string &text, std::string &error);

// Reads the file at path; a file that cannot be read is a fault as well.
// Only a regular file of at most MAX_SIM_FILE_SIZE bytes is read, so that a
// FIFO, a device or an endless file never holds up the program.
bool LoadSimulationFile(const char *path, SimWorldConfig &world, std::string &error);

// Adds the world's devices to a platform (whose clock is its own), stuck
// bytes included: those present at start at once, the others when they
// appear; devices that leave are unplugged when they do.
void AddDevices(const SimWorldConfig &world, SimPlatform &platform);

// A platform on the world's clock with the world's devices.
std::unique_ptr<SimPlatform> MakePlatform(const SimWorldConfig &world);

}  // namespace pelk::sim
