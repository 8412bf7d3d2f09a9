// Named auto-reset events shared by every process of the machine, with the
// lifetime of Windows' named kernel events.
//
// Each event is one small file, "<directory>/pelkusb-event.<name>", mapped
// into every process that holds a handle to it. The file holds the event's
// state word, waited on and woken with a process-shared futex; file locks on
// it tell how many handles exist anywhere:
//   byte 0  the gate: taken exclusively for the few steps of an open, a
//           create or a last close, so that these never interleave;
//   byte 1  held shared by every handle; whoever gets it exclusively under
//           the gate knows that no other handle exists.
// The kernel drops a dead process's locks, whatever killed it, so a
// process's handles end with it; no lock is ever held across a wait.
//
// Settings, read at every open and create:
//   PELKUSB_EVENT_DIR    the directory of the event files, an absolute path;
//                        unset or empty: /dev/shm
//   PELKUSB_EVENT_GROUP  a group name or number: the files are made
//                        read-write for that group (mode 0660) so that
//                        several users' programs share the events; unset or
//                        empty: private to the user (mode 0600)
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace pelk::platform::linux_backend {

// Opens the existing event of that name. Returns nullptr when no process
// holds a handle to an event of that name, or when the name, the settings or
// the file at the event's path are refused.
HANDLE OpenNamedEvent(const char *name);

// Opens the event of that name unchanged if some process holds a handle to
// it; otherwise makes a fresh one, signalled. Returns nullptr on failure.
HANDLE CreateNamedEvent(const char *name);

// Waits up to milliseconds (0xFFFFFFFF: without limit) for the event.
// WAIT_OBJECT_0: it was signalled and this caller took it (it is unsignalled
// again); WAIT_TIMEOUT; WAIT_FAILED for a nullptr handle. Any thread of any
// process may wait on a handle at the same time as others.
std::uint32_t WaitNamedEvent(HANDLE event, std::uint32_t milliseconds);

// Signals the event: one waiter of any process takes it, or it stays
// signalled until one comes. Signalling a signalled event changes nothing.
// Returns 1, or 0 for a nullptr handle.
std::int32_t SignalNamedEvent(HANDLE event);

// Closes the handle; nullptr is ignored. A wait or signal on it that another
// thread has in flight finishes first; later calls on the closed handle
// fail (or, once a new handle reuses it, reach that handle's event, as
// Windows reuses handle values). When it was the last handle of any
// process, the event ends with it and its file is removed.
void CloseNamedEvent(HANDLE event);

// Where the reasons for a refused open or create go (a symbolic link or a
// foreign file at the event's path, a bad name, a bad setting), one whole
// line per call; nullptr (the default) drops them.
using NamedEventTrace = void (*)(const char *message);
void SetNamedEventTrace(NamedEventTrace trace);

}  // namespace pelk::platform::linux_backend
