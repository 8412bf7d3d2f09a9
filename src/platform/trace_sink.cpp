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
  kind_ = Kind::File;
  path_ = setting;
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
    case Kind::File: {
      // Opened per message: a reader sees each message as soon as it is
      // written, and a file removed meanwhile is made again. A file that
      // cannot be opened loses the message; the trace must never fail a call.
      std::FILE *file = std::fopen(path_.c_str(), "ab");
      if (file == nullptr) return;
      // Fully buffered with room for any message, so the close writes it
      // with a single append.
      char buffer[4096];
      if (length < sizeof buffer) std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
      std::fwrite(message, 1, length, file);
      std::fclose(file);
      return;
    }
  }
}

const TraceSink &ProcessTraceSink() {
  static const TraceSink sink(std::getenv("PELKUSB_TRACE"));
  return sink;
}

void WriteTraceSetting(const char *message) { ProcessTraceSink().Write(message); }

}  // namespace pelk::platform
