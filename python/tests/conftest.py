"""The package's own suite. Every test gets fresh simulated devices through
the package's fixture; PELKUSB_LIBRARY names the library under test (or the
package finds it in the checkout's build tree)."""
import os
import subprocess
import sys

import pytest

import pelkusb

pytest_plugins = ["pelkusb.testing"]

#: The two roads: a removable drive (SCSI pass-through) and a still-image
#: device (the bulk-only transport), both in the built-in world.
ROADS = ["E:", "scan:0"]


@pytest.fixture(params=ROADS)
def road(request):
    return request.param


def run_python(code, env=None, cwd=None, timeout=120):
    """Runs a Python program in a process of its own, with the settings of
    the suite's (PELKUSB_LIBRARY) plus env; the result with text output."""
    base = {k: v for k, v in os.environ.items() if not k.startswith("PELKUSB_") or k == "PELKUSB_LIBRARY"}
    # The programs import the package that this suite tests.
    here = os.path.dirname(os.path.dirname(os.path.abspath(pelkusb.__file__)))
    base["PYTHONPATH"] = os.pathsep.join([here] + ([base["PYTHONPATH"]] if base.get("PYTHONPATH") else []))
    base.update(env or {})
    return subprocess.run([sys.executable, "-c", code], env=base, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)
