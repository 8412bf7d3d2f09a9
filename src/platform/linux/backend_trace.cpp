#include "platform/linux/backend_trace.h"

#include <atomic>
#include <cstdio>

#include "platform/trace_sink.h"

namespace pelk::platform::linux_backend {
namespace {

std::atomic<BackendTraceRoute> g_route{nullptr};

// Writes the message to a test's route, else to the process's trace; true
// for the process's trace.
bool Write(const char *message) {
  if (BackendTraceRoute route = g_route.load()) {
    route(message);
    return false;
  }
  WriteTraceSetting(message);
  return true;
}

}  // namespace

void BackendTrace(const char *message) {
  if (message != nullptr) Write(message);
}

void BackendNotice(const char *message) {
  if (message != nullptr && Write(message)) std::fprintf(stderr, "pelkusb: %s", message);
}

bool BackendTraceListening() { return g_route.load() != nullptr || TraceListening(); }

void RouteBackendTrace(BackendTraceRoute route) { g_route.store(route); }

}  // namespace pelk::platform::linux_backend
