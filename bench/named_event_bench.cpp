// The Linux named events: what the service pays per take and give of the
// event (one wait and one signal, no other process waiting), and what a
// connect pays to open or create it. The events live in a folder of the
// benchmark's own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <string>

#include "platform/linux/named_event.h"

namespace {

namespace events = pelk::platform::linux_backend;

// PELKUSB_EVENT_DIR pointed at a fresh folder for the whole run, removed at
// the end (every event is closed by then, so it is empty).
std::string g_folder;
const bool kFolderReady = [] {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelkusb-event-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  g_folder = pattern;
  ::setenv("PELKUSB_EVENT_DIR", g_folder.c_str(), 1);
  std::atexit([] { std::filesystem::remove(g_folder); });
  return true;
}();

void TakeAndGive(benchmark::State &state) {
  pelk::HANDLE event = events::CreateNamedEvent("PELKUSB_EVENT_E");
  if (!kFolderReady || event == nullptr) {
    state.SkipWithError("no event");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(events::WaitNamedEvent(event, 100));
    events::SignalNamedEvent(event);
  }
  events::CloseNamedEvent(event);
}
BENCHMARK(TakeAndGive);

// A connect while another handle keeps the event: open and close.
void OpenExisting(benchmark::State &state) {
  pelk::HANDLE keeper = events::CreateNamedEvent("PELKUSB_EVENT_E");
  if (!kFolderReady || keeper == nullptr) {
    state.SkipWithError("no event");
    return;
  }
  for (auto _ : state) events::CloseNamedEvent(events::OpenNamedEvent("PELKUSB_EVENT_E"));
  events::CloseNamedEvent(keeper);
}
BENCHMARK(OpenExisting);

// The first connect anywhere and the last close: the file made and removed.
void CreateFreshAndClose(benchmark::State &state) {
  if (!kFolderReady) {
    state.SkipWithError("no folder");
    return;
  }
  for (auto _ : state) events::CloseNamedEvent(events::CreateNamedEvent("PELKUSB_EVENT_u"));
}
BENCHMARK(CreateFreshAndClose);

}  // namespace

BENCHMARK_MAIN();
