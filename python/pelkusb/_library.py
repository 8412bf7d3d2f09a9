"""Finding and loading the PelkUSB shared library, and the prototypes of its
twelve functions and of the extensions that the Linux library has beside
them (PelkUSB_ext.h)."""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, List, Optional

LIBRARY_NAME = "PelkUSB.dll" if sys.platform == "win32" else "libpelkusb.so"

# The signature of the enumeration callback.
EnumCallback = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32)

_PROTOTYPES = {
    "PelkUSB_EnumAvailableDevice": (ctypes.c_int32, [ctypes.c_void_p, EnumCallback]),
    "PelkUSB_GetFirstAvailableDevice": (ctypes.c_int32, []),
    "PelkUSB_ConnectToDevice": (ctypes.c_int32, [ctypes.c_int32]),
    "PelkUSB_ConnectIsAvailable": (ctypes.c_int32, [ctypes.c_int32]),
    "PelkUSB_VenderCmd_GetData": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_uint32]),
    "PelkUSB_VenderCmd_SetData": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_uint32]),
    "PelkUSB_MemoryWrite": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p]),
    "PelkUSB_MemoryRead": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p]),
    "PelkUSB_GetProcAddress": (ctypes.c_uint32, [ctypes.c_int32, ctypes.c_char_p]),
    "PelkUSB_Call": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32]),
    "PelkUSB_Cfg_DeviceTimeOutGet": (ctypes.c_uint32, [ctypes.c_int32]),
    "PelkUSB_Cfg_DeviceTimeOutSet": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_uint32]),
}


class ExtDeviceInfo(ctypes.Structure):
    """PelkUSB_Ext_DeviceInfo."""
    _fields_ = [("nKind", ctypes.c_int32), ("bHasUsbIds", ctypes.c_int32), ("wVendorId", ctypes.c_uint16),
                ("wProductId", ctypes.c_uint16), ("bSupported", ctypes.c_int32), ("szLocation", ctypes.c_char * 64)]


class ExtFailure(ctypes.Structure):
    """PelkUSB_Ext_Failure."""
    _fields_ = [("nStep", ctypes.c_int32), ("abyCdb", ctypes.c_uint8 * 16), ("bStillImage", ctypes.c_int32),
                ("byStatus", ctypes.c_uint8), ("bySenseKey", ctypes.c_uint8), ("byAsc", ctypes.c_uint8),
                ("byAscq", ctypes.c_uint8), ("bHasSense", ctypes.c_int32), ("dwSeconds", ctypes.c_uint32),
                ("dwWanted", ctypes.c_uint32), ("dwMoved", ctypes.c_uint32)]


# The extensions: declared where the library has them (not PelkUSB.dll).
_EXTENSION_PROTOTYPES = {
    "PelkUSB_Ext_Version": (ctypes.c_char_p, []),
    "PelkUSB_Ext_GetDeviceInfo": (ctypes.c_int32, [ctypes.c_int32, ctypes.POINTER(ExtDeviceInfo)]),
    "PelkUSB_Ext_SettingFault": (ctypes.c_char_p, []),
    "PelkUSB_Ext_GetLastFailure": (ctypes.c_int32, [ctypes.POINTER(ExtFailure)]),
}


class LibraryNotFoundError(OSError):
    """No PelkUSB library could be loaded; ``tried`` lists each place looked
    at, with the reason it did not serve."""

    def __init__(self, tried: List[str]) -> None:
        self.tried = list(tried)
        super().__init__("cannot load the PelkUSB library (%s); tried:\n%s"
                         % (LIBRARY_NAME, "\n".join("  " + line for line in self.tried)))


def _checkout_candidates() -> List[Path]:
    """The build trees of the source checkout this package sits in, if any."""
    top = Path(__file__).resolve().parent.parent.parent
    if not (top / "include" / "PelkUSB.h").is_file():
        return []
    if sys.platform == "win32":
        return [top / "build" / "src" / LIBRARY_NAME, top / "build" / "src" / "Release" / LIBRARY_NAME]
    return [top / "build" / "src" / LIBRARY_NAME]


def candidates() -> List[str]:
    """Where the library is looked for, in order (PELKUSB_LIBRARY aside)."""
    here = Path(__file__).resolve().parent
    paths = [str(here / LIBRARY_NAME)] + [str(p) for p in _checkout_candidates()]
    # Bare names: the system's loader searches. An installed runtime package
    # may carry only the versioned name.
    return paths + [LIBRARY_NAME] + ([] if sys.platform == "win32" else [LIBRARY_NAME + ".0"])


def _load() -> ctypes.CDLL:
    tried: List[str] = []
    setting = os.environ.get("PELKUSB_LIBRARY")
    if setting:
        # A library named by the user is the one meant: no other is taken
        # in its place.
        try:
            return ctypes.CDLL(setting)
        except OSError as error:
            raise LibraryNotFoundError(["PELKUSB_LIBRARY=%s: %s" % (setting, error)]) from None
    for candidate in candidates():
        is_path = os.sep in candidate or (os.altsep is not None and os.altsep in candidate)
        if is_path and not os.path.exists(candidate):
            tried.append("%s: no such file" % candidate)
            continue
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            where = candidate if is_path else "%s (the system's loader)" % candidate
            tried.append("%s: %s" % (where, error))
    raise LibraryNotFoundError(["PELKUSB_LIBRARY: not set"] + tried)


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    for name, (result, arguments) in _EXTENSION_PROTOTYPES.items():
        function = getattr(library, name, None)
        if function is not None:
            function.restype = result
            function.argtypes = arguments
    return library


def extension(library: ctypes.CDLL, name: str) -> Optional[Any]:
    """One of the extensions of PelkUSB_ext.h, or None where the library has
    none (PelkUSB.dll, an older library)."""
    return getattr(library, name, None) if name in _EXTENSION_PROTOTYPES else None


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library with its prototypes declared; loaded at first use."""
    global _library
    if _library is None:
        with _lock:
            if _library is None:
                _library = _declare(_load())
    return _library


def loaded() -> Optional[ctypes.CDLL]:
    """The library if it has been loaded, else None."""
    return _library
