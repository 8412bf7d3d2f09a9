#include "frame/trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace pelk {

void TraceF(const char *format, ...) {
  char buffer[TRACE_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  platform::System().Trace(buffer);
}

void TraceS(const char *message) { platform::System().Trace(message); }

}  // namespace pelk
