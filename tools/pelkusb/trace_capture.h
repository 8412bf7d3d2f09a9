// Where the tool gets the library's trace, and the other settings it hands
// the library through the environment; one file per system implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pelkusb {

// A private file that holds everything the library traces in this run,
// removed at the end. Path() is what PELKUSB_TRACE is set to; on Windows,
// where the library's own devices trace to the debugger output, that output
// of this process is appended to the same file as it comes.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;

  const std::string &Path() const;
  // The file's bytes from offset to its end.
  std::string ReadFrom(std::uint64_t offset) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets a variable of the tool's environment, which the library reads.
void SetEnvironment(const char *name, const std::string &value);

// The user's PELKUSB_TRACE=syslog copy of the trace: one record a message
// where the system has a system log; false where it has none.
bool WriteToSystemLog(const std::string &text);

}  // namespace pelkusb
