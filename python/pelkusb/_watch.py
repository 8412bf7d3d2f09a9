"""Waiting for a device and watching devices come and go, through the
library's enumeration and connect, as the pelkusb tool's wait and monitor
do."""
from __future__ import annotations

import datetime
import errno
import re
import time
from dataclasses import dataclass
from typing import Any, Dict, Iterator, Optional, Tuple, Union

from ._api import SCANNER_ID_BASE, DeviceError, DeviceInfo, _lib, _traced, device_id, device_name, devices

#: Seconds between two looks at the devices.
POLL_PERIOD = 0.1

_SCANNER_IDS = re.compile(r"\[ConnectToScanner\]vid=0x([0-9A-Fa-f]{4}), pid=0x([0-9A-Fa-f]{4})")


class WaitTimeout(DeviceError, TimeoutError):
    """wait_for() reached its time limit: a DeviceError (as every failure of
    the package) and a TimeoutError, with errno ETIMEDOUT."""

    def __init__(self, device: str, seconds: float, gone: bool) -> None:
        super().__init__("wait", device, "")
        self.seconds = seconds
        self.gone = gone
        self.errno = errno.ETIMEDOUT
        self.message = "%s %s after waiting %.1f s" % (device, "still there" if gone else "not there", seconds)
        self.args = (self.message,)

    def __reduce__(self) -> Tuple[Any, Tuple[str, float, bool]]:
        return (WaitTimeout, (self.device, self.seconds, self.gone))


def _identifies(found: int) -> bool:
    lib = _lib()
    connected, _ = _traced(lib.PelkUSB_ConnectToDevice, found)
    if not connected:
        return False
    answers, _ = _traced(lib.PelkUSB_ConnectIsAvailable, found)
    return bool(answers)


def wait_for(device: Union[int, str, DeviceInfo], timeout: Optional[float] = None, gone: bool = False) -> float:
    """Returns as soon as the device is there and identifies as one of the
    maker's (a connect and its identify succeed), or with ``gone`` as soon as
    the enumeration no longer finds it; the seconds it waited.

    ``timeout`` (seconds) limits the wait: WaitTimeout when it passes. None
    waits for ever. A name that names no device raises ValueError or
    TypeError, as open() does; a failed enumeration raises DeviceError."""
    found = device_id(device)
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))):
        raise TypeError("timeout must be a number of seconds or None, not %s" % type(timeout).__name__)
    if timeout is not None and not timeout >= 0:
        raise ValueError("timeout must not be negative, not %r" % timeout)
    start = time.monotonic()
    while True:
        if gone:
            done = found not in [d.id for d in devices()]
        else:
            done = _identifies(found)
        waited = time.monotonic() - start
        if done:
            return waited
        if timeout is not None and waited >= timeout:
            raise WaitTimeout(device_name(found), timeout, gone)
        pause = POLL_PERIOD if timeout is None else min(POLL_PERIOD, timeout - waited)
        time.sleep(max(pause, 0.0))


@dataclass(frozen=True)
class DeviceEvent:
    """A device that arrived or left, as the tool's monitor --json has it."""

    #: When it was seen, in UTC.
    time: datetime.datetime
    #: "arrived" or "left".
    event: str
    #: The device's name ("E:", "scan:0").
    id: str
    #: "drive" or "still-image".
    kind: str
    #: A still-image device's USB vendor and product id, where known.
    vid: Optional[int]
    pid: Optional[int]
    #: Where the device sits (a device node, a USB bus-port path), as
    #: DeviceInfo.path has it; None where the library does not say.
    path: Optional[str] = None


def _usb_ids(found: int) -> Tuple[Optional[int], Optional[int]]:
    # The connect traces a still-image device's ids, supported or not.
    _, trace = _traced(_lib().PelkUSB_ConnectToDevice, found)
    match = _SCANNER_IDS.search(trace)
    if not match:
        return None, None
    return int(match.group(1), 16), int(match.group(2), 16)


def watch() -> Iterator[DeviceEvent]:
    """The devices already there as arrived, then each arrival and departure
    as it happens, for as long as the iterator is used. A failed enumeration
    raises DeviceError."""
    present: Dict[int, DeviceEvent] = {}
    while True:
        found = {d.id: d for d in devices()}
        now = datetime.datetime.now(datetime.timezone.utc)
        for known in [k for k in present if k not in found]:
            left = present.pop(known)
            yield DeviceEvent(now, "left", left.id, left.kind, left.vid, left.pid, left.path)
        for new, info in found.items():
            if new in present:
                continue
            still_image = new >= SCANNER_ID_BASE
            vid, pid = info.vendor_id, info.product_id
            # A library without the extension (PelkUSB.dll) tells the ids
            # only in the trace of a connect.
            if still_image and vid is None:
                vid, pid = _usb_ids(new)
            event = DeviceEvent(now, "arrived", device_name(new), "still-image" if still_image else "drive", vid, pid,
                                info.path)
            present[new] = event
            yield event
        time.sleep(POLL_PERIOD)
