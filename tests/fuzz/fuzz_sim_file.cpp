// The simulation-file reader on any bytes: it answers with a world or with
// one line naming the fault, never with an exception or a crash; a small
// world it accepts can be built.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/sim/sim_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  pelk::sim::SimWorldConfig world;
  std::string error;
  const bool read = pelk::sim::ParseSimulation(text, world, error);
  pelk::fuzz::Check(read == error.empty(), "a refusal names its fault, an accepted file none");
  pelk::fuzz::Check(error.find('\n') == std::string::npos, "the fault is one line");
  if (!read) return 0;
  std::uint64_t memory = 0;
  for (const auto &drive : world.drives) memory += drive.device.firmware.memorySize;
  for (const auto &scanner : world.scanners) memory += scanner.device.firmware.memorySize;
  if (memory <= (1u << 20)) pelk::sim::MakePlatform(world);
  return 0;
}
