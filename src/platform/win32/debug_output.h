// Whether anyone takes this process's debug output (OutputDebugStringA):
// a debugger attached to it, or a program that listens to every process's
// debug output (DebugView and the like), which announces itself by the
// named objects it makes: the shared buffer "DBWIN_BUFFER" and the event
// "DBWIN_BUFFER_READY" (in this session, or in the "Global\" namespace for
// one that listens across sessions); under Wine, a WINEDEBUG that names the
// debugstr channel, which prints every message. With none of these, the
// system drops every message, so the library need not format or send one.
//
// The debugger is asked at every look (a read of the process's own block,
// no system call); the listener's event is looked for at most once every
// RECHECK_MS of the caller's clock, so a listener that starts is heard from
// within that time.
#pragma once

#include <atomic>
#include <cstdint>

namespace pelk::win32 {

class DebugOutputListening {
 public:
  static constexpr std::uint64_t RECHECK_MS = 100;

  // nowMs: a clock that never goes back (GetTickCount64 in the backend).
  bool Listening(std::uint64_t nowMs);

 private:
  static bool DebuggerAttached();
  static bool ListenerExists();

  std::atomic<bool> looked_{false};
  std::atomic<std::uint64_t> lookedAt_{0};
  std::atomic<bool> listener_{false};
};

}  // namespace pelk::win32
