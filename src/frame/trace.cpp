/*
 * Formats messages on the calling thread's stack and hands them to the platform's trace.
 */
#include "frame/trace.h"

#include <cstdarg>
#include <cstdio>

#include "world/world.h"

namespace pelk {

bool TraceOn() { return platform::System().TraceEnabled(); }

void TraceF(const char *format, ...) {
  platform::ISystemServices &system = platform::System();
  if (!system.TraceEnabled()) return;
  char buffer[TRACE_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  // A longer message is cut to 255 characters plus the terminating zero, so the buffer cannot
  // overrun.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  system.Trace(buffer);
}

void TraceS(const char *message) {
  platform::ISystemServices &system = platform::System();
  if (system.TraceEnabled()) system.Trace(message);
}

}  // namespace pelk
