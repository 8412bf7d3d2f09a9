"""The library's trace of each call, captured through a private trace file.

The library appends each trace message to the file that PELKUSB_TRACE names
when it writes its first message. The package points the setting at a file
of its own for that moment, then gives the setting back, so that programs it
starts see the user's own setting. Each call notes where the file ends before
it starts; what the library appended by the time it returns is that call's
trace. When no call is in flight the file is emptied, so that it does not
grow. Everything captured is passed on to a PELKUSB_TRACE the user set.
"""
from __future__ import annotations

import atexit
import os
import sys
import tempfile
import threading
from typing import Optional

# The first trace message of the library: the one line the package's own
# first call writes.
_PROBE_LINE = b"PelkUSB_VenderCmd_GetData,hDevice=0,dwBytes=0\n"


class Trace:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._in_flight = 0
        self._forwarded = 0  # the file's bytes up to here are passed on
        self._pending = b""  # traced before the first call of the user's
        self._user: Optional[str] = os.environ.get("PELKUSB_TRACE") or None
        fd, self._path = tempfile.mkstemp(prefix="pelkusb-trace-", suffix=".log")
        os.close(fd)
        self.captured = False  # whether the library writes to the file
        atexit.register(self._remove)

    def attach(self, library) -> None:
        """Makes the library take the private file as its trace: its first
        trace message is written by a call that names no device and sends
        nothing."""
        previous = os.environ.get("PELKUSB_TRACE")
        os.environ["PELKUSB_TRACE"] = self._path
        try:
            library.PelkUSB_VenderCmd_GetData(0, 0, None, 0)
        finally:
            if previous is None:
                del os.environ["PELKUSB_TRACE"]
            else:
                os.environ["PELKUSB_TRACE"] = previous
        with self._lock:
            text = self._read(0)
            # A library whose trace was already set up elsewhere (or goes to
            # the debugger output on Windows) leaves the file empty.
            self.captured = bool(text)
            self._pending = text.replace(_PROBE_LINE, b"", 1)
            self._forward(self._pending)
            self._empty()

    def begin(self) -> int:
        with self._lock:
            if self._in_flight == 0:
                self._catch_up()
                self._empty()
            self._in_flight += 1
            return self._size()

    def end(self, start: int) -> str:
        """The trace of the call that began at start."""
        with self._lock:
            self._in_flight -= 1
            size = self._size()
            low = min(start, self._forwarded)
            text = self._read(low, size)
            self._forward(text[self._forwarded - low:])
            self._forwarded = max(self._forwarded, size)
            own = self._pending + text[start - low:]
            self._pending = b""
        return own.decode("utf-8", "replace")

    def _catch_up(self) -> None:
        size = self._size()
        if size > self._forwarded:
            self._forward(self._read(self._forwarded, size))
        self._forwarded = size

    def _empty(self) -> None:
        try:
            os.truncate(self._path, 0)
        except OSError:
            pass
        self._forwarded = 0

    def _size(self) -> int:
        try:
            return os.path.getsize(self._path)
        except OSError:
            return 0

    def _read(self, start: int, end: Optional[int] = None) -> bytes:
        try:
            with open(self._path, "rb") as file:
                file.seek(start)
                return file.read() if end is None else file.read(max(0, end - start))
        except OSError:
            return b""

    def _forward(self, text: bytes) -> None:
        if not text or self._user is None:
            return
        try:
            if self._user == "stderr":
                sys.stderr.flush()
                os.write(2, text)
            else:
                with open(self._user, "ab") as file:
                    file.write(text)
        except OSError:
            pass  # the user's copy of the trace is best effort, as the library's own

    def _remove(self) -> None:
        try:
            os.unlink(self._path)
        except OSError:
            pass
