// The still-image scan of an enumeration on Linux: the 1000 USBSCAN indices
// opened one after the other, as the library's enumeration opens them. The
// counter shows how many scans of the attached USB devices that cost (one
// per enumeration; the devices this machine has attached, often none, are
// really opened and closed).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/linux/usb_scanner.h"
#include "platform/platform.h"

namespace {

using pelk::platform::linux_backend::OpenUsbScanner;
using pelk::platform::linux_backend::UsbDeviceScans;

void BM_UsbScannerEnumeration(benchmark::State &state) {
  const std::uint64_t before = UsbDeviceScans();
  std::int64_t found = 0;
  for (auto _ : state) {
    for (std::int32_t index = 0; index < pelk::SCANNER_INDEX_COUNT; ++index) {
      if (OpenUsbScanner(static_cast<unsigned>(index)) != nullptr) ++found;
    }
  }
  const double enumerations = static_cast<double>(state.iterations());
  state.counters["scans_per_enumeration"] = static_cast<double>(UsbDeviceScans() - before) / enumerations;
  state.counters["devices_per_enumeration"] = static_cast<double>(found) / enumerations;
}
BENCHMARK(BM_UsbScannerEnumeration)->Unit(benchmark::kMicrosecond);

// One connect: a single index opened after an enumeration, which scans
// again so that it sees the devices attached now.
void BM_UsbScannerConnect(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(OpenUsbScanner(0));
}
BENCHMARK(BM_UsbScannerConnect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
