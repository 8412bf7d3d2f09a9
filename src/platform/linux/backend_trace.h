// The Linux platform's one trace route. Every line that one of the
// backend's parts explains itself with (a drive's OS error, a USB device that
// cannot be opened, a named event refused, a malformed setting), and the
// core's own trace handed to LinuxSystem::Trace, is written here: by default
// to where the process's trace goes (the trace hook, then PELKUSB_TRACE), or
// to a test's route.
#pragma once

namespace pelk::platform::linux_backend {

// Writes one whole message (line end included).
void BackendTrace(const char *message);

// A fault the user must see even without a trace (a malformed setting,
// named events that leave the service without its guard between programs):
// written as BackendTrace writes it, then on standard error after
// "pelkusb: ". A test's route takes it alone.
void BackendNotice(const char *message);

// Whether BackendTrace takes messages now: a test's route is set, or the
// process's trace listens (TraceListening).
bool BackendTraceListening();

// Sends the backend's messages to route in place of the process's trace,
// for a test; nullptr gives them back. Threads that trace while it changes
// reach the old route or the new one.
using BackendTraceRoute = void (*)(const char *message);
void RouteBackendTrace(BackendTraceRoute route);

}  // namespace pelk::platform::linux_backend
