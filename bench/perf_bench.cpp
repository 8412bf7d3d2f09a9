// The figures of the README's performance table, side by side in one run:
// each road's 16 MiB reads and writes against memcpy of the same bytes in
// 64 KiB pieces; the cost of one small call over the shipped simulated
// devices and over a device that costs nothing (so that the core's own
// cost shows); enumeration with no device; and a trace file or the wire
// log on, against both off. scripts/bench.sh runs it and prints the table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "PelkUSB.h"
#include "bench/zero_cost_platform.h"
#include "frame/CPelkUSB.h"
#include "platform/capture/capture_devices.h"
#include "platform/sim/sim_mode.h"
#include "platform/sim/sim_platform.h"
#include "platform/trace_sink.h"
#include "transport/wire_log.h"

namespace {

using pelk::bench::ZeroCostPlatform;

constexpr std::int32_t DRIVE_E = 5;
constexpr std::int32_t SCANNER_0 = 256;
constexpr std::uint32_t SIXTEEN_MIB = 16u << 20;
constexpr std::uint32_t PIECE = 64u << 10;

std::int32_t RoadId(std::int64_t road) { return road == 0 ? DRIVE_E : SCANNER_0; }

std::string TempFile(const char *name) {
  return std::string("/tmp/pelkusb-bench-") + std::to_string(getpid()) + "-" + name;
}

// The simulated devices as a program with PELKUSB_SIM=builtin gets them:
// drive E and scanner 0, 16 MiB of memory each, nothing recorded, and the
// trace going nowhere unless traceFile names a file.
class Shipped {
 public:
  explicit Shipped(const char *traceFile = nullptr) {
    std::string error;
    sim_ = pelk::sim::MakeSimulatedPlatform(pelk::sim::SIM_SETTING_BUILTIN, error);
    sim_->SetRecording(false);
    if (traceFile != nullptr) {
      std::remove(traceFile);
      sink_ = std::make_unique<pelk::platform::TraceSink>(traceFile);
      pelk::platform::TraceSink *sink = sink_.get();
      sim_->System().SetTraceSink([sink](const char *message) { sink->Write(message); });
    }
    sim_->Install();
    pelk::ResetLibraryState();
    ok_ = PelkUSB_ConnectToDevice(DRIVE_E) == 1 && PelkUSB_ConnectToDevice(SCANNER_0) == 1;
  }
  ~Shipped() {
    pelk::ResetLibraryState();
    pelk::platform::Install(nullptr, nullptr);
  }
  bool Ok() const { return ok_; }
  // The device memory behind a road's commands, device address 0 first.
  std::uint8_t *MemoryOf(std::int32_t id) {
    pelk::emu::Firmware &firmware = id == DRIVE_E ? sim_->Devices().Drive('E')->Fw() : sim_->Devices().Scanner(0)->Fw();
    return firmware.MemoryBytes();
  }

 private:
  std::unique_ptr<pelk::sim::SimPlatform> sim_;
  std::unique_ptr<pelk::platform::TraceSink> sink_;
  bool ok_ = false;
};

// The zero-cost device, its replies recorded from the emulated firmware for
// one call (after one call to warm up), then connected.
class ZeroCost {
 public:
  explicit ZeroCost(const std::function<bool()> &call) {
    {
      Shipped shipped;
      pelk::bench::ReplyRecorder recorder(pelk::platform::Devices());
      pelk::platform::Install(&recorder, &pelk::platform::System());
      call();
      recorder.Take();
      ok_ = call();
      replies_ = recorder.Take();
    }
    pelk::platform::Install(&zero_, &zero_);
    pelk::ResetLibraryState();
    ok_ = ok_ && PelkUSB_ConnectToDevice(DRIVE_E) == 1 && PelkUSB_ConnectToDevice(SCANNER_0) == 1;
    zero_.SetReplies(std::move(replies_));
  }
  ~ZeroCost() {
    pelk::ResetLibraryState();
    pelk::platform::Install(nullptr, nullptr);
  }
  bool Ok() const { return ok_; }
  std::uint64_t Commands() const { return zero_.Commands(); }

 private:
  ZeroCostPlatform zero_;
  std::vector<pelk::bench::Reply> replies_;
  bool ok_ = false;
};

// memcpy of 16 MiB in 64 KiB pieces between two buffers of that size: the
// measure every bulk figure is given against.
void BM_Memcpy16M(benchmark::State &state) {
  std::vector<std::uint8_t> from(SIXTEEN_MIB, 0x5A), to(SIXTEEN_MIB);
  for (auto _ : state) {
    for (std::uint32_t at = 0; at < SIXTEEN_MIB; at += PIECE) std::memcpy(to.data() + at, from.data() + at, PIECE);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * SIXTEEN_MIB);
}
BENCHMARK(BM_Memcpy16M)->Unit(benchmark::kMicrosecond);

// The same bytes moved by memcpy in 64 KiB pieces, between the device's
// memory and the host's buffer.
void CopyInPieces(std::uint8_t *to, const std::uint8_t *from, std::uint32_t length) {
  for (std::uint32_t at = 0; at < length; at += PIECE) {
    const std::uint32_t n = length - at < PIECE ? length - at : PIECE;
    std::memcpy(to + at, from + at, n);
  }
  benchmark::ClobberMemory();
}

// Args: road (0 drive, 1 scanner), aligned (1) or not (0: one byte in, the
// length ending mid-word, so both ends are read-modify-write words). Each
// iteration also times memcpy of the same bytes, before or after the
// library's transfer, so that the counter "x_memcpy" (memcpy's time over the
// library's) compares the two under the same conditions. That memcpy moves
// the bytes between the very buffers the library's transfer uses (the
// emulated device's memory and the host's buffer): a copy of the same bytes
// between other buffers can run a quarter slower or faster, since memcpy
// slows down by about a quarter wherever its destination lies 1 to 63 bytes
// past its source within a 4 KiB page (the loads then seem to the CPU to
// hit the stores just made), and where heap buffers land differs from run
// to run.
void Bulk(benchmark::State &state, bool read, const char *traceFile, const char *wireLog) {
  Shipped shipped(traceFile);
  if (wireLog != nullptr) {
    std::remove(wireLog);
    pelk::SetWireLogPath(wireLog);
  }
  const std::int32_t id = RoadId(state.range(0));
  const bool aligned = state.range(1) != 0;
  const std::uint32_t address = aligned ? 0 : 1;
  const std::uint32_t length = aligned ? SIXTEEN_MIB : SIXTEEN_MIB - 4;
  std::vector<std::uint8_t> buffer(SIXTEEN_MIB, 0xA5);
  if (!shipped.Ok()) state.SkipWithError("connect failed");
  // Device memory holding data: memory that nothing ever wrote reads from
  // the system's shared zero pages, mapped page by page (about a fifth
  // slower to read; see the README).
  if (read && PelkUSB_MemoryWrite(id, 0, SIXTEEN_MIB, std::vector<std::uint8_t>(SIXTEEN_MIB, 0x5A).data()) != 1)
    state.SkipWithError("fill failed");
  std::uint8_t *const device = shipped.MemoryOf(id) + address;
  using Clock = std::chrono::steady_clock;
  Clock::duration library{}, copy{};
  bool copyFirst = false;
  for (auto _ : state) {
    // Which goes first alternates, so that neither always finds the other's
    // bytes in the cache.
    copyFirst = !copyFirst;
    const auto copyOnce = [&] {
      const Clock::time_point start = Clock::now();
      if (read) {
        CopyInPieces(buffer.data(), device, length);
      } else {
        CopyInPieces(device, buffer.data(), length);
      }
      copy += Clock::now() - start;
    };
    if (copyFirst) copyOnce();
    const Clock::time_point start = Clock::now();
    const std::int32_t ok = read ? PelkUSB_MemoryRead(id, address, length, buffer.data())
                                 : PelkUSB_MemoryWrite(id, address, length, buffer.data());
    benchmark::ClobberMemory();
    library += Clock::now() - start;
    if (!copyFirst) copyOnce();
    if (ok != 1) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  if (library.count() > 0)
    state.counters["x_memcpy"] = std::chrono::duration<double>(copy).count() / std::chrono::duration<double>(library).count();
  state.counters["library_s"] = benchmark::Counter(std::chrono::duration<double>(library).count(), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * length);
  if (wireLog != nullptr) {
    pelk::SetWireLogPath(nullptr);
    std::remove(wireLog);
  }
  if (traceFile != nullptr) std::remove(traceFile);
}

void BM_Read16M(benchmark::State &state) { Bulk(state, true, nullptr, nullptr); }
void BM_Write16M(benchmark::State &state) { Bulk(state, false, nullptr, nullptr); }
BENCHMARK(BM_Read16M)->ArgNames({"road", "aligned"})->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write16M)->ArgNames({"road", "aligned"})->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMicrosecond);

// The aligned 16 MiB read with a trace file, or the wire log, on.
void BM_Read16MTraceFile(benchmark::State &state) {
  const std::string file = TempFile("trace.txt");
  Bulk(state, true, file.c_str(), nullptr);
}
void BM_Read16MWireLog(benchmark::State &state) {
  const std::string file = TempFile("wire.log");
  Bulk(state, true, nullptr, file.c_str());
}
BENCHMARK(BM_Read16MTraceFile)->ArgNames({"road", "aligned"})->ArgsProduct({{0, 1}, {1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read16MWireLog)->ArgNames({"road", "aligned"})->ArgsProduct({{0, 1}, {1}})->Unit(benchmark::kMicrosecond);

// One small call. Args: call (0 ConnectIsAvailable, 1 a 4-byte MemoryRead,
// 2 a one-byte VenderCmd_SetData), road, device (0 shipped simulated, 1
// zero-cost). Counter "commands": commands sent per call.
bool SmallCall(std::int64_t call, std::int32_t id) {
  static std::uint8_t bytes[4];
  switch (call) {
    case 0:
      return PelkUSB_ConnectIsAvailable(id) == 1;
    case 1:
      return PelkUSB_MemoryRead(id, 0x1000, 4, bytes) == 1;
    default:
      return PelkUSB_VenderCmd_SetData(id, 0x10, bytes, 1) == 1;
  }
}

void BM_SmallCall(benchmark::State &state) {
  const std::int64_t call = state.range(0);
  const std::int32_t id = RoadId(state.range(1));
  const auto body = [call, id] { return SmallCall(call, id); };
  if (state.range(2) == 0) {
    Shipped shipped;
    if (!shipped.Ok()) state.SkipWithError("connect failed");
    for (auto _ : state) {
      if (!body()) {
        state.SkipWithError("call failed");
        break;
      }
    }
  } else {
    ZeroCost zero(body);
    if (!zero.Ok()) state.SkipWithError("recording the replies failed");
    const std::uint64_t before = zero.Commands();
    for (auto _ : state) {
      if (!body()) {
        state.SkipWithError("call failed");
        break;
      }
    }
    if (state.iterations() > 0)
      state.counters["commands"] = static_cast<double>(zero.Commands() - before) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_SmallCall)->ArgNames({"call", "road", "zero"})->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}});

// One ConnectIsAvailable (one identify command) on the shipped simulated
// devices with nothing written, the wire log on, or a capture on. Args: log
// (0 none, 1 wire log, 2 capture), road.
void BM_IdentifyLogged(benchmark::State &state) {
  Shipped shipped;
  const std::int32_t id = RoadId(state.range(1));
  const std::string file = TempFile(state.range(0) == 2 ? "capture.pcap" : "wire.log");
  std::remove(file.c_str());
  std::unique_ptr<pelk::platform::capture::CapturingDevices> capture;
  if (state.range(0) == 1) pelk::SetWireLogPath(file.c_str());
  if (state.range(0) == 2) {
    capture = std::make_unique<pelk::platform::capture::CapturingDevices>(
        pelk::platform::Devices(),
        std::make_unique<pelk::platform::capture::CaptureFile>(file.c_str(), pelk::platform::System()));
    pelk::platform::Install(capture.get(), &pelk::platform::System());
    pelk::ResetLibraryState();
  }
  if (!shipped.Ok() || PelkUSB_ConnectToDevice(id) != 1) state.SkipWithError("connect failed");
  for (auto _ : state) {
    if (PelkUSB_ConnectIsAvailable(id) != 1) {
      state.SkipWithError("call failed");
      break;
    }
  }
  pelk::SetWireLogPath(nullptr);
  pelk::ResetLibraryState();
  std::remove(file.c_str());
}
BENCHMARK(BM_IdentifyLogged)->ArgNames({"log", "road"})->ArgsProduct({{0, 1, 2}, {0, 1}});

// A 4-byte MemoryRead on the shipped simulated devices with the trace going
// to a file (PELKUSB_TRACE=FILE): on the still-image road one command
// traces ten messages. Args: road.
void BM_SmallCallTraceFile(benchmark::State &state) {
  const std::string file = TempFile("small-trace.txt");
  Shipped shipped(file.c_str());
  const std::int32_t id = RoadId(state.range(0));
  if (!shipped.Ok()) state.SkipWithError("connect failed");
  for (auto _ : state) {
    if (!SmallCall(1, id)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  std::remove(file.c_str());
}
BENCHMARK(BM_SmallCallTraceFile)->ArgNames({"road"})->Arg(0)->Arg(1);

std::int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Small commands on several threads, each thread on a drive of its own
// (E:, F:, ...): the identify check of ConnectIsAvailable, 20,000 calls a
// thread an iteration. Args: threads, device (0 shipped simulated devices,
// 1 zero-cost). Counter "calls_per_s": calls of all threads together per
// second of wall time; the report sets it against one thread's.
void BM_ThreadsIdentify(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int CALLS = 20000;
  std::unique_ptr<pelk::sim::SimPlatform> sim;
  std::unique_ptr<ZeroCostPlatform> zero;
  if (state.range(1) == 0) {
    // As the shipped devices are, with eight drives and the real clock
    // (several threads), keeping no record.
    sim = std::make_unique<pelk::sim::SimPlatform>(pelk::sim::ClockMode::Real);
    sim->SetRecording(false);
    pelk::emu::FirmwareConfig config;
    config.keepLog = false;
    for (int i = 0; i < ZeroCostPlatform::DRIVES; ++i)
      sim->Devices().AddDrive(static_cast<char>('E' + i), pelk::emu::DriveKind::Removable, config);
    sim->Install();
  } else {
    zero = std::make_unique<ZeroCostPlatform>(ZeroCostPlatform::DRIVES);
    pelk::platform::Install(zero.get(), zero.get());
  }
  pelk::ResetLibraryState();
  for (int i = 0; i < threads; ++i)
    if (PelkUSB_ConnectToDevice(DRIVE_E + i) != 1) state.SkipWithError("connect failed");
  std::atomic<int> failed{0};
  std::atomic<std::int64_t> cpuNs{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
      running.emplace_back([i, &failed, &cpuNs] {
        const std::int64_t cpuStart = ThreadCpuNs();
        for (int call = 0; call < CALLS; ++call)
          if (PelkUSB_ConnectIsAvailable(DRIVE_E + i) != 1) failed.fetch_add(1, std::memory_order_relaxed);
        cpuNs.fetch_add(ThreadCpuNs() - cpuStart, std::memory_order_relaxed);
      });
    }
    for (std::thread &thread : running) thread.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
  }
  if (failed.load() != 0) state.SkipWithError("a call failed");
  if (seconds > 0)
    state.counters["calls_per_s"] = static_cast<double>(state.iterations()) * threads * CALLS / seconds;
  // The processor time each call took on its own thread: what the threads
  // cost each other (a shared line bouncing between them) shows here even
  // when the machine has fewer free cores than threads.
  if (state.iterations() > 0)
    state.counters["cpu_ns_per_call"] =
        static_cast<double>(cpuNs.load()) / (static_cast<double>(state.iterations()) * threads * CALLS);
  pelk::ResetLibraryState();
  pelk::platform::Install(nullptr, nullptr);
}
BENCHMARK(BM_ThreadsIdentify)
    ->ArgNames({"threads", "zero"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Enumeration on a machine with no device: a thousand still-image paths
// tried, the drive list read.
void BM_EnumerateNoDevice(benchmark::State &state) {
  pelk::sim::SimPlatform sim(pelk::sim::ClockMode::Real);
  sim.SetRecording(false);
  sim.Install();
  pelk::ResetLibraryState();
  std::int32_t found = 0;
  for (auto _ : state) {
    PelkUSB_EnumAvailableDevice(&found, [](void *context, std::int32_t) -> std::int32_t {
      ++*static_cast<std::int32_t *>(context);
      return 1;
    });
  }
  if (found != 0) state.SkipWithError("a device was found");
  pelk::ResetLibraryState();
  pelk::platform::Install(nullptr, nullptr);
}
BENCHMARK(BM_EnumerateNoDevice)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
