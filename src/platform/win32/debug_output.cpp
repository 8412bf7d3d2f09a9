#include "platform/win32/debug_output.h"

#include <windows.h>

#include <cstring>
#include <initializer_list>

namespace pelk::win32 {

bool DebugOutputListening::DebuggerAttached() { return ::IsDebuggerPresent() != FALSE; }

bool DebugOutputListening::ListenerExists() {
  for (const char *name : {"DBWIN_BUFFER_READY", "Global\\DBWIN_BUFFER_READY"}) {
    if (HANDLE ready = ::OpenEventA(SYNCHRONIZE, FALSE, name)) {
      ::CloseHandle(ready);
      return true;
    }
  }
  // Under Wine, the debugstr channel (WINEDEBUG=warn+debugstr) prints every
  // debug-output message on standard error: a listener too.
  char channels[256];
  const DWORD length = ::GetEnvironmentVariableA("WINEDEBUG", channels, sizeof channels);
  if (length == 0 || length >= sizeof channels) return false;
  // "warn+debugstr", "+debugstr" or "debugstr" turn it on; "-debugstr" off.
  for (const char *at = std::strstr(channels, "debugstr"); at != nullptr; at = std::strstr(at + 1, "debugstr")) {
    if (at == channels || at[-1] == '+' || at[-1] == ',') return true;
  }
  return false;
}

bool DebugOutputListening::Listening(std::uint64_t nowMs) {
  if (DebuggerAttached()) return true;
  // Threads that race here each look once; the answer is the same.
  if (!looked_.load(std::memory_order_acquire) || nowMs - lookedAt_.load(std::memory_order_relaxed) >= RECHECK_MS) {
    listener_.store(ListenerExists(), std::memory_order_relaxed);
    lookedAt_.store(nowMs, std::memory_order_relaxed);
    looked_.store(true, std::memory_order_release);
  }
  return listener_.load(std::memory_order_relaxed);
}

}  // namespace pelk::win32
