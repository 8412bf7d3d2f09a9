// Heap allocations per export call, counted (not timed): every allocation
// of this program goes through the replacements below. With the trace off,
// a steady call allocates nothing in the core, over the device that costs
// nothing, and nothing in the shipped simulated platform either, on both
// roads.
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "bench/zero_cost_platform.h"
#include "frame/CPelkUSB.h"
#include "platform/sim/sim_mode.h"
#include "platform/sim/sim_platform.h"
#include "platform/trace_sink.h"
#include "tests/allocation_hook.h"

namespace {
std::atomic<long> g_Allocations{0};
}  // namespace

// Every allocation counted; under a sanitizer that keeps malloc for itself
// the forms of operator new are what is counted. Elsewhere malloc itself is
// replaced as well, so that C allocations (stdio, strdup) count too.
bool AllocationHook() {
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  return true;
}

#if PELKUSB_COUNT_MALLOC
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *malloc(std::size_t size) {
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void *realloc(void *p, std::size_t size) {
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}
#endif

namespace pelk::test {
namespace {

constexpr std::int32_t DRIVE_E = 5;
constexpr std::int32_t SCANNER_0 = 256;

struct ExportCall {
  const char *name;
  std::function<std::int32_t(std::int32_t id)> call;
  // The shipped simulated platform allocates for this one (see below).
  bool simulationAllocates = false;
};

std::uint8_t g_Buffer[(1u << 20) + 16];

std::string ReadAll(const char *path) {
  std::string text;
  if (std::FILE *file = std::fopen(path, "rb")) {
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
  }
  return text;
}

std::int32_t CountFound(void *context, std::int32_t) {
  ++*static_cast<std::int32_t *>(context);
  return 1;
}

const std::vector<ExportCall> &Calls() {
  static const std::vector<ExportCall> calls = {
      {"EnumAvailableDevice", [](std::int32_t) {
         std::int32_t found = 0;
         return PelkUSB_EnumAvailableDevice(&found, CountFound) == 1 && found == 2 ? 1 : 0;
       }},
      {"GetFirstAvailableDevice", [](std::int32_t) { return PelkUSB_GetFirstAvailableDevice() == SCANNER_0 ? 1 : 0; }},
      // Connecting makes the device's named event; the simulated platform
      // keeps its events in a table of its own.
      {"ConnectToDevice", [](std::int32_t id) { return PelkUSB_ConnectToDevice(id); }, true},
      {"ConnectIsAvailable", [](std::int32_t id) { return PelkUSB_ConnectIsAvailable(id); }},
      {"MemoryRead 4", [](std::int32_t id) { return PelkUSB_MemoryRead(id, 0x1000, 4, g_Buffer); }},
      {"MemoryRead 1 MiB unaligned", [](std::int32_t id) { return PelkUSB_MemoryRead(id, 0x1001, 1u << 20, g_Buffer); }},
      {"MemoryWrite 4", [](std::int32_t id) { return PelkUSB_MemoryWrite(id, 0x1000, 4, g_Buffer); }},
      {"MemoryWrite 1 MiB unaligned", [](std::int32_t id) { return PelkUSB_MemoryWrite(id, 0x1003, 1u << 20, g_Buffer); }},
      {"VenderCmd_SetData", [](std::int32_t id) { return PelkUSB_VenderCmd_SetData(id, 0x10, g_Buffer, 512); }},
      {"VenderCmd_GetData", [](std::int32_t id) { return PelkUSB_VenderCmd_GetData(id, 0x10, g_Buffer, 512); }},
      {"GetProcAddress", [](std::int32_t id) { return PelkUSB_GetProcAddress(id, "checksum") != 0 ? 1 : 0; }},
      // The emulated firmware hands a procedure its arguments, and takes
      // its result, as vectors.
      {"Call", [](std::int32_t id) {
         const std::uint32_t proc = PelkUSB_GetProcAddress(id, "checksum");
         return PelkUSB_Call(id, proc, g_Buffer, 8);
       }, true},
      {"Cfg_DeviceTimeOutSet", [](std::int32_t id) { return PelkUSB_Cfg_DeviceTimeOutSet(id, 15); }},
      {"Cfg_DeviceTimeOutGet", [](std::int32_t id) { return PelkUSB_Cfg_DeviceTimeOutGet(id) == 15 ? 1 : 0; }},
  };
  return calls;
}

// Allocations made by `times` calls after two to settle (a vector growing to
// its size, a first open).
long Allocations(const ExportCall &call, std::int32_t id, int times = 3) {
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call.call(id), 1) << call.name;
  const long before = g_Allocations.load();
  for (int i = 0; i < times; ++i) EXPECT_EQ(call.call(id), 1) << call.name;
  return g_Allocations.load() - before;
}

class AllocationTest : public ::testing::TestWithParam<std::int32_t> {
 protected:
  void TearDown() override {
    ResetLibraryState();
    platform::Install(nullptr, nullptr);
  }
};

// The shipped simulated platform, as PELKUSB_SIM=builtin makes it, with
// the trace going nowhere or (traceFile) to a file.
void CountShipped(std::int32_t id, const char *traceFile) {
  std::string error;
  std::unique_ptr<sim::SimPlatform> sim = sim::MakeSimulatedPlatform(sim::SIM_SETTING_BUILTIN, error);
  sim->SetRecording(false);
  std::unique_ptr<platform::TraceSink> sink;
  if (traceFile != nullptr) {
    std::remove(traceFile);
    sink = std::make_unique<platform::TraceSink>(traceFile);
    platform::TraceSink *to = sink.get();
    sim->System().SetTraceSink([to](const char *message) { to->Write(message); });
  }
  sim->Install();
  ResetLibraryState();
  ASSERT_EQ(sim->System().TraceEnabled(), traceFile != nullptr);
  ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
  for (const ExportCall &call : Calls()) {
    if (call.simulationAllocates) continue;
    EXPECT_EQ(Allocations(call, id), 0) << call.name;
  }
  ResetLibraryState();
  platform::Install(nullptr, nullptr);
  if (traceFile != nullptr) {
    EXPECT_NE(ReadAll(traceFile), "");  // it was traced
    std::remove(traceFile);
  }
}

TEST_P(AllocationTest, NoneInTheShippedSimulatedPlatformWithTheTraceOff) { CountShipped(GetParam(), nullptr); }

// A message written to a trace file costs no allocation either.
TEST_P(AllocationTest, NoneForATraceToAFile) {
  const std::string file = "/tmp/pelkusb-allocation-trace-" + std::to_string(::getpid()) + ".txt";
  CountShipped(GetParam(), file.c_str());
}

TEST_P(AllocationTest, NoneInTheCoreOverADeviceThatCostsNothing) {
  bench::ZeroCostPlatform zero;
  for (const ExportCall &call : Calls()) {
    // The device's replies for this call, recorded from the emulated
    // firmware (allocating as it likes), outside the count.
    std::vector<bench::Reply> replies;
    {
      std::string error;
      std::unique_ptr<sim::SimPlatform> sim = sim::MakeSimulatedPlatform(sim::SIM_SETTING_BUILTIN, error);
      sim->SetRecording(false);
      bench::ReplyRecorder recorder(sim->Devices());
      platform::Install(&recorder, &sim->System());
      ResetLibraryState();
      ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
      ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
      ASSERT_EQ(call.call(GetParam()), 1) << call.name;
      recorder.Take();
      ASSERT_EQ(call.call(GetParam()), 1) << call.name;
      replies = recorder.Take();
      ResetLibraryState();
    }
    platform::Install(&zero, &zero);
    ResetLibraryState();
    zero.SetReplies({});
    ASSERT_EQ(PelkUSB_ConnectToDevice(DRIVE_E), 1);
    ASSERT_EQ(PelkUSB_ConnectToDevice(SCANNER_0), 1);
    zero.SetReplies(std::move(replies));
    EXPECT_EQ(Allocations(call, GetParam(), 1), 0) << call.name;
  }
  // The slots close their handles through the platform they were opened
  // with: before that platform goes, not in TearDown after it.
  ResetLibraryState();
  platform::Install(nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothRoads, AllocationTest, ::testing::Values(DRIVE_E, SCANNER_0),
                         [](const ::testing::TestParamInfo<std::int32_t> &info) {
                           return std::string(info.param == DRIVE_E ? "Drive" : "Scanner");
                         });

}  // namespace
}  // namespace pelk::test
