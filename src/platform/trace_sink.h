// Where the library's trace goes on a system without a debugger-output
// service (the simulated platform, a Linux backend): the PELKUSB_TRACE
// setting.
//
//   unset or ""   nowhere
//   "stderr"      each message written verbatim to standard error
//   "syslog"      where the system has a log (Linux): each message one
//                 record of it, user facility, priority info, without its
//                 final line end; elsewhere a file path like any other
//   anything else a file path; messages appended verbatim, each write
//                 holding whole messages, to an AppendFile (append_file.h:
//                 sharing, rotation, which files are kept)
//
// A message is written as it is: no prefix, no line end added.
//
// Within one exported call (between HoldTrace and ReleaseTrace on one
// thread) the messages for a file are gathered in a buffer of the thread's
// and written with one write when the call ends, when the buffer is full,
// and before anything that may block the thread: the backends call
// FlushTrace before every wait, pause and device request that can block, so
// a program that hangs shows in its trace what it waits for, and one killed
// there loses nothing it traced before. Outside a call each message is one
// write of its own. Standard error and the system log take each message as
// it comes.
#pragma once

#include <memory>

#include "platform/append_file.h"

namespace pelk::platform {

class TraceSink {
 public:
  // setting as PELKUSB_TRACE would hold it; nullptr is "unset".
  explicit TraceSink(const char *setting, AppendFile::Clock clock = &AppendFile::SteadyMs);
  ~TraceSink();
  TraceSink(const TraceSink &) = delete;
  TraceSink &operator=(const TraceSink &) = delete;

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

// Writes one message to the process's trace hook, when one is set, and then
// to the process's sink.
void WriteTraceSetting(const char *message);

// The process's trace hook (the Linux library's PelkUSB_Ext_SetTraceHook): every
// message WriteTraceSetting writes is handed to it first, verbatim.
// nullptr removes it. Threads that trace while it changes reach the old
// hook or the new one.
using TraceHook = void (*)(void *context, const char *message);
void SetTraceHook(void *context, TraceHook hook);
// Whether WriteTraceSetting takes messages now: a hook is set, or the
// process's sink goes somewhere.
bool TraceListening();

// The calling thread enters and leaves an exported call (they nest; the
// outermost pair counts): file messages written meanwhile are gathered, and
// the last ReleaseTrace writes what is left.
void HoldTrace();
void ReleaseTrace();
// Writes out what the calling thread has gathered; the backends call it
// before the thread may block. Cheap when nothing is gathered.
void FlushTrace();

// The system's log, where the OS has one; the build files choose the file
// that provides these for the OS.
bool SystemLogAvailable();
void WriteSystemLog(const char *message);  // one record, final line end left off

}  // namespace pelk::platform
