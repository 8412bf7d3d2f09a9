// POSIX: the trace read from its private file by offset, the environment
// through setenv, the system log through syslog.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files.h"
#include "trace_capture.h"

namespace pelkusb {

struct TraceCapture::Impl {
  PrivateTempFile file{"pelkusb-trace"};
  // Opened once for the whole run (the library keeps its own end open for
  // appending as long).
  int fd = open(file.Path().c_str(), O_RDONLY | O_CLOEXEC);
};

TraceCapture::TraceCapture() : impl_(std::make_unique<Impl>()) {}

TraceCapture::~TraceCapture() {
  if (impl_->fd >= 0) close(impl_->fd);
}

const std::string &TraceCapture::Path() const { return impl_->file.Path(); }

std::string TraceCapture::ReadFrom(std::uint64_t offset) const {
  std::string text;
  if (impl_->fd < 0) return text;
  char chunk[16384];
  for (;;) {
    const ssize_t got = pread(impl_->fd, chunk, sizeof chunk, static_cast<off_t>(offset + text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

void SetEnvironment(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

// The library writes each trace message as one record of the system log
// under PELKUSB_TRACE=syslog; the tool, which reads the library's trace from
// its own file, passes the user's copy on the same way: one record a
// message, each message one line.
bool WriteToSystemLog(const std::string &text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    syslog(LOG_USER | LOG_INFO, "%.*s", static_cast<int>(stop - start), text.data() + start);
    start = end + 1;
  }
  return true;
}

}  // namespace pelkusb
