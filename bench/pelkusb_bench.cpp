// Throughput of the library's own work over the simulated platform: command
// encoding, one identify check on each road, the memory cutting on both
// roads, and one service-bracketed exchange. The simulated device answers at
// memory speed, so what is left is the library's overhead (and the
// simulation's).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "PelkUSB.h"
#include "frame/CPelkUSB.h"
#include "platform/sim/sim_platform.h"
#include "transport/pass_through.h"

namespace {

using pelk::sim::SimPlatform;

constexpr std::int32_t DRIVE_E = 5;
constexpr std::int32_t SCANNER_0 = 256;

struct World {
  World() {
    pelk::emu::FirmwareConfig config;
    config.memorySize = 32u << 20;
    // Nothing is kept per command, so a long run measures the same work at
    // its end as at its start and its memory stays flat.
    config.keepLog = false;
    sim.SetRecording(false);
    sim.Devices().AddDrive('E', pelk::emu::DriveKind::Removable, config);
    sim.Devices().AddScanner(0, PELKUSB_SCANNER_VENDOR_ID, PELKUSB_SCANNER_PRODUCT_ID_BASE, config);
    sim.Install();
    pelk::ResetLibraryState();
    PelkUSB_ConnectToDevice(DRIVE_E);
    PelkUSB_ConnectToDevice(SCANNER_0);
  }
  ~World() {
    pelk::ResetLibraryState();
    pelk::platform::Install(nullptr, nullptr);
  }
  SimPlatform sim;
};

void BM_EncodeCommandBlock(benchmark::State &state) {
  pelk::CMD_PACKET packet{pelk::OP_MEMORY_READ, pelk::DIRECTION_IN, nullptr, 65536, 0x123456, {}, 0};
  for (auto _ : state) {
    packet.Address += 4;
    benchmark::DoNotOptimize(pelk::EncodeCommandBlock(packet));
  }
}
BENCHMARK(BM_EncodeCommandBlock);

// One command each time: the identify check, on either road.
void BM_IsAvailable(benchmark::State &state) {
  World world;
  const std::int32_t hDevice = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    if (!PelkUSB_ConnectIsAvailable(hDevice)) state.SkipWithError("identify failed");
  }
}
BENCHMARK(BM_IsAvailable)->ArgName("hDevice")->Arg(DRIVE_E)->Arg(SCANNER_0);

void MemoryRead(benchmark::State &state, std::int32_t hDevice, std::uint32_t address) {
  World world;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!PelkUSB_MemoryRead(hDevice, address, static_cast<std::uint32_t>(buffer.size()), buffer.data()))
      state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MemoryReadDrive(benchmark::State &state) { MemoryRead(state, DRIVE_E, 0x1001); }
void BM_MemoryReadScanner(benchmark::State &state) { MemoryRead(state, SCANNER_0, 0x1001); }
BENCHMARK(BM_MemoryReadDrive)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_MemoryReadScanner)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_MemoryWriteUnalignedDrive(benchmark::State &state) {
  World world;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    if (!PelkUSB_MemoryWrite(DRIVE_E, 0x2003, static_cast<std::uint32_t>(buffer.size()), buffer.data()))
      state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryWriteUnalignedDrive)->Arg(4097)->Arg(1 << 20);

void BM_VendorDataRoundTrip(benchmark::State &state) {
  World world;
  std::vector<std::uint8_t> block(512, 0xA5);
  for (auto _ : state) {
    if (!PelkUSB_VenderCmd_SetData(DRIVE_E, 0x10, block.data(), 512) ||
        !PelkUSB_VenderCmd_GetData(DRIVE_E, 0x10, block.data(), 512))
      state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_VendorDataRoundTrip);

}  // namespace

BENCHMARK_MAIN();
