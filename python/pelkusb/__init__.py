"""PelkUSB from Python: the maker's USB devices (document scanners and the
like), their vendor data, memory and firmware procedures.

    import pelkusb
    with pelkusb.open("E:") as device:
        print(device.read(0x1000, 16).hex(" "))

Simulated devices for tests: pelkusb.testing.
"""
from ._api import (MAX_BLOCK, DeviceError, DeviceInfo, Device, Procedure, device_name, devices,
                   first_device, library_version, open)
from ._library import LIBRARY_NAME, LibraryNotFoundError
from ._watch import DeviceEvent, WaitTimeout, wait_for, watch

__all__ = ["Device", "DeviceError", "DeviceEvent", "DeviceInfo", "LIBRARY_NAME", "LibraryNotFoundError", "MAX_BLOCK",
           "Procedure", "WaitTimeout", "device_name", "devices", "first_device", "library_version", "open", "wait_for",
           "watch"]
# The package's version is the build's, as the library reports it (library_version()).
__version__ = "0.1.0"
