// Named auto-reset events shared by every process of the machine, with the
// lifetime of Windows' named kernel events, used as a token that knows its
// holder: one thread holds it from the wait that took it to its signal,
// waiters are served in the order they came, and the death of a holder or a
// waiter is seen at once by those behind it.
//
// Each event is one small file, "<directory>/pelkusb-event.<name>", mapped
// into every process that holds a handle to it. The file holds the turn
// word (the ticket served, held or not, the last holder dead or not), waited
// on and woken with a process-shared futex, and the next ticket to draw;
// file locks on it tell how many handles exist anywhere and who is alive:
//   byte 0   the gate: taken exclusively for the few steps of an open, a
//            create or a last close, so that these never interleave;
//   byte 1   held shared by every handle; whoever gets it exclusively under
//            the gate knows that no other handle exists;
//   byte 16 + ticket % 4096  held exclusively by the drawer of a ticket
//            from before the ticket is drawn until it has handed its turn
//            on (signalled as holder, or given up as waiter).
// The kernel drops a dead process's locks, whatever killed it, so a
// process's handles and tickets end with it.
//
// Settings, read at every open and create:
//   PELKUSB_EVENT_DIR    the directory of the event files, an absolute path;
//                        unset or empty: the user's own folder
//                        /dev/shm/pelkusb-<uid> (see UserEventFolder)
//   PELKUSB_EVENT_GROUP  a group name or number: the files are made
//                        read-write for that group (mode 0660) so that
//                        several users' programs share the events, in the
//                        folder PELKUSB_EVENT_DIR names (required then);
//                        unset or empty: private to the user (mode 0600)
// In group mode every member of the group can write the files: one that
// truncates a file that programs hold crashes them (SIGBUS on the mapped
// page). Give the group only to programs trusted not to. In a sticky folder
// (as /dev/shm is) the last close cannot remove a file made by another
// user: it stays, holding no handle, and the next create makes it a fresh
// event again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace pelk::platform::linux_backend {

// Opens the existing event of that name. Returns nullptr when no process
// holds a handle to an event of that name, or when the name, the settings or
// the file at the event's path are refused.
HANDLE OpenNamedEvent(const char *name);

// Opens the event of that name unchanged if some process holds a handle to
// it; otherwise makes a fresh one, signalled. Returns nullptr on failure.
HANDLE CreateNamedEvent(const char *name);

// Waits up to milliseconds (0xFFFFFFFF: without limit) for the event, the
// calling thread's turn kept from one call to the next until it takes the
// event or signals it. WAIT_OBJECT_0: it was signalled and this thread took
// it (it is unsignalled again); WAIT_ABANDONED: its holder died (or closed
// the handle it held it through) and this thread holds it in its place;
// WAIT_HELD: a live holder or live waiters ahead; WAIT_TIMEOUT: only when
// the thread holds the event itself; WAIT_FAILED for a nullptr handle. Any
// thread of any process may wait on a handle at the same time as others.
std::uint32_t WaitNamedEvent(HANDLE event, std::uint32_t milliseconds);

// Signals the event. From its holder: the next waiter in line takes it, or
// it stays signalled until one comes. From a thread waiting for it: that
// thread gives up its place. From anyone else (the event signalled
// already, or another's token): nothing changes. Returns 1, or 0 for a
// nullptr handle.
std::int32_t SignalNamedEvent(HANDLE event);

// Closes the handle; nullptr is ignored. A hold of the event through the
// handle ends with it, as a holder's death does. A wait or signal on it that
// another thread has in flight finishes first; later calls on the closed handle
// fail (or, once a new handle reuses it, reach that handle's event, as
// Windows reuses handle values). When it was the last handle of any
// process, the event ends with it and its file is removed.
void CloseNamedEvent(HANDLE event);

// The folder of the calling user's events under base: base/pelkusb-<euid>,
// made with mode 0700 when missing. Returns "" (and the reason in fault)
// when it cannot be made, or when what stands there is not a folder of this
// user's with mode 0700, so that no other user can plant an event (or a
// link) in it before this user's programs come.
std::string UserEventFolder(const char *base, std::string *fault);

}  // namespace pelk::platform::linux_backend
