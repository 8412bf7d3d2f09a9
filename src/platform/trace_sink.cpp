#include "platform/trace_sink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelk::platform {

TraceSink::TraceSink(const char *setting) {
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
  file_ = std::make_unique<AppendFile>(setting);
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
    case Kind::File:
      // A message the file cannot take is lost; the trace must never fail a
      // call.
      file_->Write(message, length);
      return;
  }
}

const TraceSink &ProcessTraceSink() {
  static const TraceSink sink(std::getenv("PELKUSB_TRACE"));
  return sink;
}

void WriteTraceSetting(const char *message) { ProcessTraceSink().Write(message); }

}  // namespace pelk::platform
