"""Simulated devices for your own tests, without hardware.

Describe a world of simulated devices with Python values and start it::

    from pelkusb.testing import Simulation, drive, procedure

    world = Simulation(drives=[drive("E", memory_size=0x10000, memory_fill=0xFF,
                                     procedures=[procedure("echo", 0x100000, "echo")])])

With pytest, the ``pelkusb_sim`` fixture gives each test fresh simulated
devices in the one test process: the built-in ones (drive E: and scan:0) at
the start, or the world you pass to ``pelkusb_sim.use(world)``. Make it
available with ``pytest_plugins = ["pelkusb.testing"]`` in your conftest.py
(or import ``pelkusb_sim`` into the test module).

Without pytest, :class:`SimulatedDevices` does the same as a context manager.

The library starts a world at its next enumeration or connect after the
PELKUSB_SIM setting changed, closing what the old world held; these helpers
change the setting and make sure of that. Devices opened in an earlier world
fail their calls afterwards. Change worlds only while no other thread is in
a library call.
"""
from __future__ import annotations

import json
import os
import shutil
import tempfile
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Union

#: The setting that selects the built-in simulated devices.
BUILTIN = "builtin"

Fields = Dict[str, Any]


def _fields(given: Mapping[str, Any], more: Mapping[str, Any]) -> Fields:
    out = {name: value for name, value in given.items() if value is not None}
    out.update(more)
    return out


def _stuck(stuck_bytes: Union[None, Mapping[int, int], Sequence[Mapping[str, int]]]) -> Optional[List[Fields]]:
    if stuck_bytes is None:
        return None
    if isinstance(stuck_bytes, Mapping):
        return [{"address": address, "value": value} for address, value in stuck_bytes.items()]
    return [dict(cell) for cell in stuck_bytes]


def procedure(name: str, address: int, function: str, *, busy_polls: Optional[int] = None,
              **more: Any) -> Fields:
    """A firmware procedure: ``function`` is "echo", "invert" or "checksum";
    ``busy_polls`` extra finish queries report "working" after each call."""
    return _fields({"name": name, "address": address, "function": function, "busy_polls": busy_polls}, more)


def _device(signature: Optional[str], memory_size: Optional[int], memory_fill: Optional[int],
            busy_polls: Optional[int], lock_held: Optional[bool], procedures: Optional[Iterable[Fields]],
            stuck_bytes: Any, faults: Optional[Iterable[Any]]) -> Fields:
    return _fields({
        "signature": signature,
        "memory_size": memory_size,
        "memory_fill": memory_fill,
        "busy_polls": busy_polls,
        "lock_held": lock_held,
        "procedures": None if procedures is None else [dict(p) for p in procedures],
        "stuck_bytes": _stuck(stuck_bytes),
        # Passed on as given: the library's simulation file defines them.
        "faults": None if faults is None else list(faults),
    }, {})


def drive(letter: str, *, type: Optional[str] = None, signature: Optional[str] = None,  # noqa: A002
          memory_size: Optional[int] = None, memory_fill: Optional[int] = None, busy_polls: Optional[int] = None,
          lock_held: Optional[bool] = None, procedures: Optional[Iterable[Fields]] = None,
          stuck_bytes: Any = None, faults: Optional[Iterable[Any]] = None, **more: Any) -> Fields:
    """A drive of the simulation file: ``letter`` "A" to "Z"; ``type``
    "removable" (the default) or "fixed"; ``signature`` the identify answer
    ("PELK"); ``memory_size`` and ``memory_fill``; ``busy_polls``;
    ``lock_held``; ``procedures`` (see procedure()); ``stuck_bytes`` as
    {address: value}; ``faults`` a list passed on to the file as given.
    Fields left out take the file's defaults; ``more`` adds fields as they
    are."""
    fields = {"letter": letter}
    if type is not None:
        fields["type"] = type
    fields.update(_device(signature, memory_size, memory_fill, busy_polls, lock_held, procedures, stuck_bytes,
                          faults))
    fields.update(more)
    return fields


def scanner(index: int, vendor_id: int, product_id: int, *, signature: Optional[str] = None,
            memory_size: Optional[int] = None, memory_fill: Optional[int] = None, busy_polls: Optional[int] = None,
            lock_held: Optional[bool] = None, procedures: Optional[Iterable[Fields]] = None,
            stuck_bytes: Any = None, faults: Optional[Iterable[Any]] = None, **more: Any) -> Fields:
    """A still-image device: ``index`` its USBSCAN index (device id 256 +
    index), ``vendor_id`` and ``product_id`` its USB ids (the library accepts
    only those of its supported table: 0x1234 and 0x5670 to 0x5677 in a
    default build); the other fields as for drive()."""
    fields: Fields = {"index": index, "vendor_id": vendor_id, "product_id": product_id}
    fields.update(_device(signature, memory_size, memory_fill, busy_polls, lock_held, procedures, stuck_bytes,
                          faults))
    fields.update(more)
    return fields


class Simulation:
    """One world of simulated devices, as a simulation file describes it.

    ``clock`` is "virtual" unless given: every pause and wait of the library
    then costs no time, which is what tests want (the file's own default is
    "real")."""

    def __init__(self, drives: Iterable[Fields] = (), scanners: Iterable[Fields] = (), *,
                 clock: str = "virtual", **more: Any) -> None:
        self.drives: List[Fields] = [dict(d) for d in drives]
        self.scanners: List[Fields] = [dict(s) for s in scanners]
        self.clock = clock
        self.more = dict(more)

    def to_dict(self) -> Fields:
        """The world as the JSON object of a simulation file."""
        world: Fields = {"clock": self.clock}
        if self.drives:
            world["drives"] = self.drives
        if self.scanners:
            world["scanners"] = self.scanners
        world.update(self.more)
        return world

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), indent=2)

    def write(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the simulation file, whole: a reader never sees half of it."""
        path = os.fspath(path)
        partial = path + ".partial"
        with open(partial, "w", encoding="utf-8") as file:
            file.write(self.to_json())
        os.replace(partial, path)


World = Union[Simulation, Mapping[str, Any], str, None]


class SimulatedDevices:
    """Fresh simulated devices for the code under test, in this process.

    Entering starts ``world`` (a Simulation, a dict in the file's form, a
    path of a simulation file, or None for the built-in devices); use()
    starts another one; leaving closes the last world and gives the
    PELKUSB_SIM setting back."""

    def __init__(self, world: World = None) -> None:
        self._initial = world
        self._directory: Optional[str] = None
        self._count = 0
        self._saved: Optional[str] = None
        self._entered = False
        #: The PELKUSB_SIM setting of the world now in use.
        self.setting: Optional[str] = None

    def __enter__(self) -> "SimulatedDevices":
        self._saved = os.environ.get("PELKUSB_SIM")
        self._directory = tempfile.mkdtemp(prefix="pelkusb-sim-")
        self._entered = True
        try:
            self.use(self._initial)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        if not self._entered:
            return
        self._entered = False
        try:
            self._close_world()
        finally:
            if self._saved is None:
                os.environ.pop("PELKUSB_SIM", None)
            else:
                os.environ["PELKUSB_SIM"] = self._saved
            if self._directory is not None:
                shutil.rmtree(self._directory, ignore_errors=True)

    def use(self, world: World = None) -> str:
        """Starts a fresh world of devices, from the library's next
        enumeration or connect on; returns its PELKUSB_SIM setting. Devices
        opened before fail their calls from then on."""
        if not self._entered:
            raise RuntimeError("SimulatedDevices.use() outside its with block (or the pelkusb_sim fixture)")
        self._close_world()
        if world is None:
            setting = BUILTIN
        elif isinstance(world, (str, os.PathLike)):
            setting = os.path.abspath(os.fspath(world))
        else:
            simulation = world if isinstance(world, Simulation) else _from_mapping(world)
            setting = self._new_path("world")
            simulation.write(setting)
        os.environ["PELKUSB_SIM"] = setting
        self.setting = setting
        return setting

    def _new_path(self, stem: str) -> str:
        assert self._directory is not None
        self._count += 1
        return os.path.join(self._directory, "%s-%d.json" % (stem, self._count))

    def _close_world(self) -> None:
        """Makes the library close the world in use, if it is loaded: a world
        without devices takes its place at once."""
        from . import _library  # the library is loaded only when the code under test uses it
        if _library.loaded() is None:
            return
        empty = self._new_path("closed")
        Simulation().write(empty)
        os.environ["PELKUSB_SIM"] = empty
        from . import _api
        _api.first_device()
        self.setting = empty


def _from_mapping(world: Mapping[str, Any]) -> Simulation:
    fields = dict(world)
    return Simulation(fields.pop("drives", ()), fields.pop("scanners", ()), clock=fields.pop("clock", "real"),
                      **fields)


try:
    import pytest
except ImportError:  # pragma: no cover - the fixture needs pytest, the rest does not
    pytest = None  # type: ignore[assignment]

if pytest is not None:
    @pytest.fixture
    def pelkusb_sim() -> Iterator[SimulatedDevices]:
        """Fresh simulated devices for one test: the built-in ones (drive E:
        and scan:0) until the test calls ``pelkusb_sim.use(world)``."""
        with SimulatedDevices() as devices:
            yield devices
