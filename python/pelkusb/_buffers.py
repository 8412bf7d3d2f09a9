"""The addresses of the caller's buffers, lent to the library for one call
without copying them, through the buffer protocol."""
from __future__ import annotations

import ctypes
from typing import Any

_PyBUF_SIMPLE = 0
_PyBUF_WRITABLE = 1


class _PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None


def view_of(data: Any, what: str) -> memoryview:
    """A memoryview of data, which must be one contiguous block; TypeError
    otherwise."""
    if isinstance(data, str):
        raise TypeError("%s must be a bytes-like object, not str (encode it first)" % what)
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("%s must be a bytes-like object (bytes, bytearray, memoryview, array, ...), not %s"
                        % (what, type(data).__name__)) from None
    if not view.c_contiguous:
        view.release()
        raise TypeError("%s must be one contiguous block of memory" % what)
    return view


class Lent:
    """A buffer's bytes lent for the length of one call: address and size.
    While lent, the owner cannot resize or free them (a bytearray refuses to
    be resized, for instance)."""

    def __init__(self, data: Any, what: str, writable: bool) -> None:
        self._buffer = None
        self._view = view_of(data, what)
        try:
            if writable and self._view.readonly:
                raise TypeError("%s must be writable (bytearray, array, a writable memoryview, ...), not a "
                                "read-only %s" % (what, type(data).__name__))
            lent = _PyBuffer()
            # Raises what the exporter raises; then holds the view until released.
            _get_buffer(self._view, ctypes.byref(lent), _PyBUF_WRITABLE if writable else _PyBUF_SIMPLE)
            self._buffer = lent
        except BaseException:
            self._view.release()
            raise
        self.size: int = lent.len
        self.address: int = lent.buf or 0

    def release(self) -> None:
        if self._buffer is not None:
            _release_buffer(ctypes.byref(self._buffer))
            self._buffer = None
            self._view.release()

    def __enter__(self) -> "Lent":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()


def size_of(data: Any, what: str) -> int:
    view = view_of(data, what)
    try:
        return view.nbytes
    finally:
        view.release()
