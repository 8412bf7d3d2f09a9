"""The library's trace of each call, captured through its trace hook.

The Linux library hands every message it traces to a hook of the caller's
(PelkUSB_Ext_SetTraceHook, in PelkUSB_ext.h), on the thread that traced it. The
package keeps, for each thread, the messages of the call it is in; what was
traced between a call's start and its end is that call's trace. Nothing is
written anywhere: the user's own PELKUSB_TRACE stays the library's to write.
A library without the hook (the Windows DLL, which traces to the debugger
output) gives every call an empty trace.
"""
from __future__ import annotations

import ctypes
import threading
from typing import List

# The hook's signature: context, message.
TraceHook = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class _Calls(threading.local):
    """The calls the thread is in, and the messages traced meanwhile."""

    def __init__(self) -> None:
        self.depth = 0
        self.messages: List[bytes] = []


class Trace:
    def __init__(self) -> None:
        self._calls = _Calls()
        self.captured = False  # whether the library hands the package its trace
        # Kept for the life of the process: the library holds the pointer.
        self._hook = TraceHook(self._take)

    def attach(self, library) -> None:
        """Sets the package's hook in the library, where it has one."""
        try:
            set_hook = library.PelkUSB_Ext_SetTraceHook
        except AttributeError:
            return
        set_hook.restype = None
        set_hook.argtypes = [ctypes.c_void_p, TraceHook]
        set_hook(None, self._hook)
        self.captured = True

    def _take(self, _context, message) -> None:
        calls = self._calls
        # A message outside a call of the package's (the program calling the
        # library itself) belongs to no call: not kept.
        if calls.depth > 0 and message:
            calls.messages.append(message)

    def begin(self) -> int:
        calls = self._calls
        calls.depth += 1
        return len(calls.messages)

    def end(self, start: int) -> str:
        """The trace of the call that began at start (a call made from an
        enumeration callback is part of the enumeration's trace too)."""
        calls = self._calls
        calls.depth -= 1
        text = b"".join(calls.messages[start:])
        if calls.depth == 0:
            calls.messages = []
        return text.decode("utf-8", "replace")
