// The system log of POSIX systems: syslog(3). The library never calls
// openlog, which belongs to the program: records carry the program's own
// identity and options.
#include <syslog.h>

#include <cstring>

#include "platform/trace_sink.h"

namespace pelk::platform {

bool SystemLogAvailable() { return true; }

void WriteSystemLog(const char *message) {
  std::size_t length = std::strlen(message);
  while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) --length;
  const int precision = static_cast<int>(length);
  ::syslog(LOG_USER | LOG_INFO, "%.*s", precision, message);
}

}  // namespace pelk::platform
