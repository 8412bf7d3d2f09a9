// POSIX: the trace kept in memory through the library's trace hook, the
// environment through setenv, the system log through syslog.
#include <syslog.h>

#include <cstdlib>
#include <string>

#include "PelkUSB_ext.h"
#include "trace_capture.h"

namespace pelkusb {

struct TraceCapture::Impl {
  std::string text;
};

namespace {
const TraceCapture *g_active = nullptr;
}  // namespace

TraceCapture::TraceCapture() : impl_(std::make_unique<Impl>()) {
  g_active = this;
  PelkUSB_Ext_SetTraceHook(impl_.get(), [](void *context, const char *message) {
    static_cast<Impl *>(context)->text.append(message);
  });
}

TraceCapture::~TraceCapture() {
  PelkUSB_Ext_SetTraceHook(nullptr, nullptr);
  g_active = nullptr;
}

const TraceCapture *TraceCapture::Active() { return g_active; }

std::optional<std::string> TraceCapture::FileForSetting() const { return std::nullopt; }

std::string TraceCapture::ReadFrom(std::uint64_t offset) const {
  return offset < impl_->text.size() ? impl_->text.substr(static_cast<std::size_t>(offset)) : std::string();
}

void SetEnvironment(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

// The library writes each trace message as one record of the system log
// under PELKUSB_TRACE=syslog; a tool that reads the library's trace from a
// file of its own passes the user's copy on the same way: one record a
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
