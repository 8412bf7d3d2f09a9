"""Devices, their operations and their errors, over the library's twelve
functions."""
from __future__ import annotations

import ctypes
import errno as _errno
import re
import threading
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple, Union

from . import _buffers
from ._library import EnumCallback, ExtDeviceInfo, ExtFailure, extension, library
from ._trace import Trace

#: The most bytes one vendor data block or procedure argument block may have.
MAX_BLOCK = 65536
#: The largest address and memory transfer size the library takes.
MAX_U32 = 0xFFFFFFFF
#: Device ids of the first still-image device and of the last one the
#: enumeration reports.
SCANNER_ID_BASE = 256
MAX_SCANNER_INDEX = 999

_MAX_ID = 0x7FFFFFFF

_session_lock = threading.Lock()
_trace: Optional[Trace] = None


def _lib() -> Any:
    """The library, with the private trace attached before its first call."""
    global _trace
    loaded = library()
    if _trace is None:
        with _session_lock:
            if _trace is None:
                trace = Trace()
                trace.attach(loaded)
                _trace = trace
    return loaded


class DeviceError(OSError):
    """A library call failed.

    ``call`` says what was asked ("memory read of 16 bytes at 0x01000000"),
    ``device`` the device's name ("scan:0", "E:"), and ``trace`` holds the
    library's trace of that call ("" where it cannot be captured: the
    Windows library traces to the debugger output). ``errno`` says what
    kind of failure it was where the library tells (the Linux library's
    record of the failed command): ENODEV no such device (or none
    connected), ETIMEDOUT no answer, EBUSY another program held the device,
    EIO the device refused or broke off the command (and wherever the
    library does not tell)."""

    # Shown, and caught, under the name the package gives it.
    __module__ = "pelkusb"

    def __init__(self, call: str, device: str, trace: str, code: Optional[int] = None) -> None:
        self.call = call
        self.device = device
        self.trace = trace
        if not device:
            message = "%s failed" % call
        elif call == "connect":
            message = "connect to %s failed" % device
        else:
            message = "%s on %s failed" % (call, device)
        code = _errno.EIO if code is None else code
        super().__init__(code, message)
        self.message = message

    def __reduce__(self) -> Tuple[Any, Tuple[str, str, str, Optional[int]]]:
        # Rebuilt from its own fields, so that it can cross processes.
        return (DeviceError, (self.call, self.device, self.trace, self.errno))

    def __str__(self) -> str:
        if not self.trace:
            return self.message
        lines = [line for line in self.trace.replace("\r", "").split("\n") if line]
        return self.message + "\nlibrary trace of the failed call:\n" + "\n".join("    " + line for line in lines)


def _traced(function: Callable[..., int], *arguments: Any) -> Tuple[int, str]:
    """Calls one library function; its result and its trace."""
    trace = _trace
    assert trace is not None
    start = trace.begin()
    result = 0
    try:
        result = function(*arguments)
    finally:
        text = trace.end(start)
    return result, text


def _check_int(value: Any, what: str, low: int, high: int) -> int:
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, not bool" % what)
    if not isinstance(value, int):
        try:
            value = value.__index__()
        except (AttributeError, TypeError):
            raise TypeError("%s must be an integer, not %s" % (what, type(value).__name__)) from None
    if not low <= value <= high:
        raise ValueError("%s must be from %d to %d (0x%X), not %d" % (what, low, high, high, value))
    return value


def device_name(device_id: int) -> str:
    """The tool's name of a device id: "E:" for 5, "scan:0" for 256, else the
    number."""
    if 1 <= device_id <= 26:
        return chr(64 + device_id) + ":"
    if SCANNER_ID_BASE <= device_id:
        return "scan:%d" % (device_id - SCANNER_ID_BASE)
    return str(device_id)


def device_id(device: Union[int, str, "DeviceInfo"]) -> int:
    """The library's id for a device named as open() takes it."""
    if isinstance(device, DeviceInfo):
        return device.id
    if isinstance(device, str):
        if "\0" in device:
            raise ValueError("device name must not contain a zero character")
        drive = re.fullmatch(r"([A-Za-z]):", device)
        if drive:
            return ord(drive.group(1).upper()) - 64
        scanner = re.fullmatch(r"scan:([0-9]+)", device)
        if scanner:
            index = int(scanner.group(1))
            if index > MAX_SCANNER_INDEX:
                raise ValueError("still-image index must be from 0 to %d, not %d" % (MAX_SCANNER_INDEX, index))
            return SCANNER_ID_BASE + index
        raise ValueError('device name must be a drive ("E:"), a still-image device ("scan:0") or an id, not %r'
                         % device)
    return _check_int(device, "device id", 1, _MAX_ID)


@dataclass(frozen=True)
class DeviceInfo:
    """One device that the enumeration reported."""

    #: The library's device id: 1 to 26 for drives A: to Z:, 256 + index for
    #: still-image devices.
    id: int
    #: "drive" or "still-image".
    kind: str
    #: The drive letter ("E") of a drive, else None.
    letter: Optional[str]
    #: The USBSCAN index of a still-image device, else None.
    index: Optional[int]
    #: Whether first_device() gives this device.
    first: bool = False
    #: Whether this build takes the device (a still-image device's USB ids
    #: stand in the build's table; every drive the enumeration reports);
    #: None where the library does not say (PelkUSB.dll).
    supported: Optional[bool] = None
    #: Where the device sits: its device node ("/dev/sdb") or USB bus-port
    #: path ("1-2.3"); None where the library does not say.
    path: Optional[str] = None
    #: A still-image device's USB vendor and product ids, else None.
    vendor_id: Optional[int] = None
    product_id: Optional[int] = None

    @property
    def name(self) -> str:
        """The device's name as open() and the pelkusb tool take it."""
        return device_name(self.id)


# The steps of PelkUSB_ext.h's failure record that have an errno of their own.
_STEP_ERRNO = {2: _errno.ETIMEDOUT, 3: _errno.EBUSY, 6: _errno.ETIMEDOUT, 11: _errno.ENODEV}


def _failure_errno(lib: Any) -> Optional[int]:
    """The errno of the command that failed in this thread's last call, or
    None where the library keeps no record or none failed."""
    last_failure = extension(lib, "PelkUSB_Ext_GetLastFailure")
    if last_failure is None:
        return None
    failure = ExtFailure()
    if not last_failure(ctypes.byref(failure)):
        return None
    return _STEP_ERRNO.get(failure.nStep, _errno.EIO)


def library_version() -> Optional[str]:
    """The loaded library's version ("0.1.0"), or None where the library
    does not say (PelkUSB.dll, which has only the twelve functions)."""
    version = extension(_lib(), "PelkUSB_Ext_Version")
    return None if version is None else version().decode("ascii")


def _described(found: int) -> Optional[ExtDeviceInfo]:
    """What the library's extension tells of a device, or None."""
    describe = extension(_lib(), "PelkUSB_Ext_GetDeviceInfo")
    if describe is None:
        return None
    described = ExtDeviceInfo()
    result, _ = _traced(describe, found, ctypes.byref(described))
    return described if result else None


def _info(found: int, first: bool) -> DeviceInfo:
    described = _described(found)
    extra: dict = {}
    if described is not None:
        extra = {"supported": bool(described.bSupported),
                 "path": described.szLocation.decode("utf-8", "replace") or None}
        if described.bHasUsbIds:
            extra.update(vendor_id=described.wVendorId, product_id=described.wProductId)
    if found >= SCANNER_ID_BASE:
        return DeviceInfo(found, "still-image", None, found - SCANNER_ID_BASE, first, **extra)
    if 1 <= found <= 26:
        return DeviceInfo(found, "drive", chr(64 + found), None, first, **extra)
    return DeviceInfo(found, "unknown", None, None, first, **extra)


def devices() -> List[DeviceInfo]:
    """Every device the enumeration reports, in its order: still-image devices
    by index, then removable drives that identify as the maker's. The one
    first_device() gives (the still-image device with the highest index,
    else the first drive) has ``first`` set."""
    lib = _lib()
    found: List[int] = []

    @EnumCallback
    def on_device(context: Any, found_id: int) -> int:
        found.append(found_id)
        return 1

    context = ctypes.c_int(0)  # the library requires a context; the callback ignores it
    result, trace = _traced(lib.PelkUSB_EnumAvailableDevice, ctypes.byref(context), on_device)
    if not result:
        raise DeviceError("enumeration", "", trace)
    scanners = [d for d in found if d >= SCANNER_ID_BASE]
    first = scanners[-1] if scanners else (found[0] if found else None)
    return [_info(d, d == first) for d in found]


def first_device() -> Optional[DeviceInfo]:
    """The device the library picks first: the still-image device with the
    highest index, else the first drive that identifies; None when there is
    none."""
    lib = _lib()
    found, _ = _traced(lib.PelkUSB_GetFirstAvailableDevice)
    return _info(found, True) if found else None


def open(device: Union[int, str, DeviceInfo]) -> "Device":  # noqa: A001 - the ecosystem's name
    """Connects to a device and returns it.

    ``device`` is an id (5, 256), a drive ("E:"), a still-image device
    ("scan:0") or a DeviceInfo from devices(). Raises DeviceError when the
    connect fails, ValueError or TypeError for a name that names no device."""
    return Device(device)


class Procedure:
    """A firmware function, looked up by name; calling it sends an argument
    block and returns the result block of the same length."""

    def __init__(self, device: "Device", name: str, address: int) -> None:
        self.device = device
        #: The name it was looked up by.
        self.name = name
        #: Its device-side address.
        self.address = address

    def __call__(self, arguments: Any = b"") -> bytes:
        """Calls the function with the bytes of ``arguments`` (any bytes-like
        object, 0 to 65536 bytes; left unchanged) and returns the result."""
        with _buffers.Lent(arguments, "arguments", writable=False) as source:
            size = _check_int(source.size, "argument block size", 0, MAX_BLOCK)
            block = ctypes.create_string_buffer(max(size, 1))
            if size:
                ctypes.memmove(block, source.address, size)
        self._send(block, size)
        return block.raw[:size]

    def call_into(self, buffer: Any) -> None:
        """Calls the function with the bytes of ``buffer`` (writable, 1 to
        65536 bytes), which receives the result in place, without a copy."""
        with _buffers.Lent(buffer, "buffer", writable=True) as lent:
            _check_int(lent.size, "argument block size", 1, MAX_BLOCK)
            self._send(lent.address, lent.size)

    def _send(self, block: Any, size: int) -> None:
        self.device._run("call of %s (0x%08X) with %d bytes" % (self.name, self.address, size),
                         self.device._lib.PelkUSB_Call, self.address, block, size)

    def __repr__(self) -> str:
        return "<pelkusb.Procedure %s at 0x%08X on %s>" % (self.name, self.address, self.device.name)


class Device:
    """A connected device. Use it as a context manager, or call close().

    The library has no disconnect: close() only ends this object's use of
    the device; the library's slot keeps its connection until another
    connect to the slot replaces it. All still-image devices share one slot:
    opening one replaces the connection of another. A Device may be used by
    several threads: vendor data and procedure calls are serialised per
    device by the library; memory commands are each whole but may interleave
    (a read-modify-write of an unaligned head or tail word is not guarded)."""

    def __init__(self, device: Union[int, str, DeviceInfo]) -> None:
        self.id = device_id(device)
        self.name = device_name(self.id)
        self._lib = _lib()
        self._closed = False
        self._run("connect", self._lib.PelkUSB_ConnectToDevice, self.id)

    def _run(self, call: str, function: Callable[..., int], *arguments: Any) -> int:
        if self._closed:
            raise ValueError("%s: the device %s is closed" % (call, self.name))
        result, trace = _traced(function, self.id, *arguments)
        if not result:
            code = _failure_errno(self._lib)
            if code is None and call == "connect" and extension(self._lib, "PelkUSB_Ext_GetDeviceInfo") \
                    and _described(self.id) is None:
                code = _errno.ENODEV
            raise DeviceError(call, self.name, trace, code)
        return result

    def close(self) -> None:
        """Ends the use of this object; later calls raise ValueError."""
        self._closed = True

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<pelkusb.Device %s (id %d)%s>" % (self.name, self.id, " closed" if self._closed else "")

    @property
    def available(self) -> bool:
        """Whether the device still answers the identify command."""
        if self._closed:
            raise ValueError("the device %s is closed" % self.name)
        result, _ = _traced(self._lib.PelkUSB_ConnectIsAvailable, self.id)
        return bool(result)

    @property
    def timeout(self) -> int:
        """The pass-through time limit of one command, in seconds (15 at
        start). Shared by all still-image devices; the still-image road does
        not use it."""
        if self._closed:
            raise ValueError("the device %s is closed" % self.name)
        value, _ = _traced(self._lib.PelkUSB_Cfg_DeviceTimeOutGet, self.id)
        return int(value)

    @timeout.setter
    def timeout(self, seconds: int) -> None:
        seconds = _check_int(seconds, "timeout", 0, MAX_U32)
        self._run("timeout setting", self._lib.PelkUSB_Cfg_DeviceTimeOutSet, seconds)

    def vendor_set(self, code: int, data: Any) -> None:
        """Sends a block (any bytes-like object, 1 to 65536 bytes) to the
        firmware under the command code (0 to 255)."""
        code = _check_int(code, "vendor command code", 0, 255)
        with _buffers.Lent(data, "data", writable=False) as lent:
            _check_int(lent.size, "vendor data size", 1, MAX_BLOCK)
            self._run("vendor set of %d bytes under code 0x%02X" % (lent.size, code),
                      self._lib.PelkUSB_VenderCmd_SetData, code, lent.address, lent.size)

    def vendor_get(self, code: int, size: int) -> bytes:
        """The firmware's block of ``size`` bytes (1 to 65536) under the
        command code (0 to 255)."""
        code = _check_int(code, "vendor command code", 0, 255)
        size = _check_int(size, "vendor data size", 1, MAX_BLOCK)
        block = ctypes.create_string_buffer(size)
        self._run("vendor get of %d bytes under code 0x%02X" % (size, code),
                  self._lib.PelkUSB_VenderCmd_GetData, code, block, size)
        return block.raw

    def read(self, address: int, size: int) -> bytes:
        """``size`` bytes of device memory at ``address``; any address, length
        and alignment within 32 bits."""
        address = _check_int(address, "address", 0, MAX_U32)
        size = _check_int(size, "size", 0, MAX_U32)
        block = bytearray(size)
        self.read_into(address, block)
        return bytes(block)

    def read_into(self, address: int, buffer: Any) -> None:
        """Fills a writable buffer (bytearray, memoryview, array, numpy
        array, ...) with device memory from ``address``, without a copy.
        After a failure its contents are unspecified."""
        address = _check_int(address, "address", 0, MAX_U32)
        with _buffers.Lent(buffer, "buffer", writable=True) as lent:
            _check_int(lent.size, "size", 0, MAX_U32)
            self._run("memory read of %d bytes at 0x%08X" % (lent.size, address),
                      self._lib.PelkUSB_MemoryRead, address, lent.size, lent.address or None)

    def write(self, address: int, data: Any) -> None:
        """Writes the bytes of ``data`` (any bytes-like object, read-only ones
        included) to device memory at ``address``, without a copy. Bytes
        written before a failure stay written."""
        address = _check_int(address, "address", 0, MAX_U32)
        with _buffers.Lent(data, "data", writable=False) as lent:
            _check_int(lent.size, "size", 0, MAX_U32)
            self._run("memory write of %d bytes at 0x%08X" % (lent.size, address),
                      self._lib.PelkUSB_MemoryWrite, address, lent.size, lent.address or None)

    def procedure(self, name: Union[str, bytes]) -> Procedure:
        """Looks the firmware function ``name`` up and returns it as a
        callable. DeviceError when the device does not know it (the library
        cannot tell that from no answer)."""
        if isinstance(name, str):
            try:
                encoded = name.encode("ascii")
            except UnicodeEncodeError:
                raise ValueError("procedure name must be ASCII: %r" % name) from None
        elif isinstance(name, (bytes, bytearray)):
            encoded = bytes(name)
        else:
            raise TypeError("procedure name must be str or bytes, not %s" % type(name).__name__)
        if b"\0" in encoded:
            raise ValueError("procedure name must not contain a zero byte: %r" % name)
        if not encoded:
            raise ValueError("procedure name must not be empty")
        if len(encoded) + 1 > MAX_BLOCK:
            raise ValueError("procedure name must be at most %d bytes" % (MAX_BLOCK - 1))
        shown = encoded.decode("ascii", "replace")
        address = self._run("lookup of procedure %s" % shown, self._lib.PelkUSB_GetProcAddress, encoded)
        return Procedure(self, shown, address)
