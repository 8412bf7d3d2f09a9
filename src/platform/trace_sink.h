// Where the library's trace goes on a system without a debugger-output
// service (the simulated platform, a Linux backend): the PELKUSB_TRACE
// setting.
//
//   unset or ""   nowhere
//   "stderr"      each message written verbatim to standard error
//   "syslog"      where the system has a log (Linux): each message one
//                 record of it, user facility, priority info, without its
//                 final line end; elsewhere a file path like any other
//   anything else a file path; each message appended verbatim with one
//                 write to a file opened for appending, so messages from
//                 several threads or processes never mix. The file stays
//                 open; a file removed or renamed away (log rotation) is
//                 made again at the path with the next message (see
//                 append_file.h)
//
// A message is written as it is: no prefix, no line end added.
#pragma once

#include <memory>

#include "platform/append_file.h"

namespace pelk::platform {

class TraceSink {
 public:
  // setting as PELKUSB_TRACE would hold it; nullptr is "unset".
  explicit TraceSink(const char *setting);

  void Write(const char *message) const;
  bool Enabled() const { return kind_ != Kind::Nowhere; }

 private:
  enum class Kind { Nowhere, StandardError, SystemLog, File };
  Kind kind_ = Kind::Nowhere;
  std::unique_ptr<AppendFile> file_;
};

// The process's sink, made from PELKUSB_TRACE when it is first needed (never
// at static initialisation, so a program may set the variable before its
// first library call).
const TraceSink &ProcessTraceSink();

// Writes one message to the process's sink.
void WriteTraceSetting(const char *message);

// The system's log, where the OS has one; the build files choose the file
// that provides these for the OS.
bool SystemLogAvailable();
void WriteSystemLog(const char *message);  // one record, final line end left off

}  // namespace pelk::platform
