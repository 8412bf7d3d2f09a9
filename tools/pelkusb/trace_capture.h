// Where the tool gets the library's trace, and the other settings it hands
// the library through the environment; one file per system implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pelkusb {

// Everything the library traces in this run. On Linux it comes through the
// library's trace hook (PelkUSB_ext.h) and is kept in memory: no file, and
// the user's own PELKUSB_TRACE stays the library's to write. Elsewhere it is
// a private file, removed at the end, that PELKUSB_TRACE is pointed at; on
// Windows, where the library's own devices trace to the debugger output,
// that output of this process is appended to the same file as it comes.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;

  // The file PELKUSB_TRACE must name for the capture, or nothing when the
  // capture needs no setting (the trace hook).
  std::optional<std::string> FileForSetting() const;
  // The trace's bytes from offset to its end.
  std::string ReadFrom(std::uint64_t offset) const;
  // The capture of this run (the tool makes one), for what must read the
  // trace without the Library at hand; nullptr before and after.
  static const TraceCapture *Active();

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
