#include "platform/trace_sink.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pelk::platform {
namespace {

// One thread's messages of the call it is in, for one sink's file. A
// message that does not fit after what is gathered makes room by writing
// that out; one longer than the buffer goes out on its own.
struct Gathered {
  static constexpr std::size_t CAPACITY = 8192;
  int depth = 0;  // exported calls the thread is inside
  const TraceSink *sink = nullptr;
  AppendFile *file = nullptr;
  std::size_t used = 0;
  char bytes[CAPACITY];
};
thread_local Gathered t_gathered;

void WriteOut(Gathered &gathered) {
  if (gathered.used > 0) gathered.file->Write(gathered.bytes, gathered.used);
  gathered.used = 0;
  gathered.sink = nullptr;
  gathered.file = nullptr;
}

}  // namespace

TraceSink::TraceSink(const char *setting, AppendFile::Clock clock) {
  if (setting == nullptr || *setting == '\0') return;
  if (std::strcmp(setting, "stderr") == 0) {
    kind_ = Kind::StandardError;
    return;
  }
  if (std::strcmp(setting, "syslog") == 0 && SystemLogAvailable()) {
    kind_ = Kind::SystemLog;
    return;
  }
  kind_ = Kind::File;
  file_ = std::make_unique<AppendFile>(setting, std::string(), clock);
  // Opened now, so that a trace that cannot go where it is asked to is said
  // once, on standard error, the one place left to say it. A path that names
  // no file the trace may go to (a FIFO, a folder) is refused for good; one
  // that cannot be opened yet is tried again at each message.
  if (file_->Ready()) return;
  const std::string fault = file_->OpenFault();
  std::fprintf(stderr, "pelkusb: PELKUSB_TRACE: cannot open %s for appending: %s\n", setting, fault.c_str());
  if (fault == AppendFile::NOT_APPENDABLE) {
    kind_ = Kind::Nowhere;
    file_.reset();
  }
}

TraceSink::~TraceSink() {
  // What this thread gathered for the sink is not lost with it.
  if (t_gathered.sink == this) WriteOut(t_gathered);
}

void TraceSink::Write(const char *message) const {
  if (message == nullptr) return;
  const std::size_t length = std::strlen(message);
  switch (kind_) {
    case Kind::Nowhere:
      return;
    case Kind::StandardError:
      // Standard error is unbuffered: one fwrite is one write.
      std::fwrite(message, 1, length, stderr);
      return;
    case Kind::SystemLog:
      WriteSystemLog(message);
      return;
    case Kind::File: {
      // A message the file cannot take is lost; the trace must never fail a
      // call.
      Gathered &gathered = t_gathered;
      if (gathered.depth == 0) {
        file_->Write(message, length);
        return;
      }
      if (gathered.sink != this || Gathered::CAPACITY - gathered.used < length) WriteOut(gathered);
      if (length > Gathered::CAPACITY) {
        file_->Write(message, length);
        return;
      }
      std::memcpy(gathered.bytes + gathered.used, message, length);
      gathered.used += length;
      gathered.sink = this;
      gathered.file = file_.get();
      return;
    }
  }
}

const TraceSink &ProcessTraceSink() {
  static const TraceSink sink(std::getenv("PELKUSB_TRACE"));
  return sink;
}

namespace {
// The context is stored before the hook and read after it, so a hook set
// once before calls begin always meets its own context.
std::atomic<void *> g_hookContext{nullptr};
std::atomic<TraceHook> g_hook{nullptr};
}  // namespace

void SetTraceHook(void *context, TraceHook hook) {
  g_hook.store(nullptr, std::memory_order_release);
  g_hookContext.store(context, std::memory_order_release);
  g_hook.store(hook, std::memory_order_release);
}

bool TraceListening() {
  return g_hook.load(std::memory_order_relaxed) != nullptr || ProcessTraceSink().Enabled();
}

void WriteTraceSetting(const char *message) {
  if (message == nullptr) return;
  if (TraceHook hook = g_hook.load(std::memory_order_acquire))
    hook(g_hookContext.load(std::memory_order_acquire), message);
  ProcessTraceSink().Write(message);
}

void HoldTrace() { ++t_gathered.depth; }

void ReleaseTrace() {
  Gathered &gathered = t_gathered;
  if (--gathered.depth == 0) WriteOut(gathered);
}

void FlushTrace() {
  Gathered &gathered = t_gathered;
  if (gathered.used > 0) WriteOut(gathered);
}

}  // namespace pelk::platform
