// For systems without a system log the trace can write to: "syslog" is then
// a file name like any other.
#include "platform/trace_sink.h"

namespace pelk::platform {

bool SystemLogAvailable() { return false; }

void WriteSystemLog(const char *) {}

}  // namespace pelk::platform
