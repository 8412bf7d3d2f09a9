"""How the package finds the library: PELKUSB_LIBRARY, its own folder, the
build tree of a checkout, the system's loader; and what it says when none
loads."""
import os
import re
import shutil

import pelkusb
from conftest import run_python

PROBE = "import pelkusb, pelkusb._library as l; pelkusb.devices(); print(l.loaded()._name)"
FAIL = ("import pelkusb\n"
        "try:\n"
        "    pelkusb.devices()\n"
        "except pelkusb.LibraryNotFoundError as error:\n"
        "    print(error)\n")


def library_under_test():
    import pelkusb._library as lookup
    pelkusb.devices()  # loads it
    return lookup.loaded()._name


def copy_package(into):
    """The package's sources, as a folder of its own below into."""
    source = os.path.dirname(os.path.abspath(pelkusb.__file__))
    target = os.path.join(into, "pelkusb")
    shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll"))
    return target


def env_without_library(top):
    # Only the copied package is importable; the system's loader is not
    # pointed anywhere that holds the library.
    return {"PYTHONPATH": str(top), "LD_LIBRARY_PATH": "", "PELKUSB_SIM": "builtin"}


def test_the_setting_names_the_library_and_nothing_else_is_taken_for_it(tmp_path):
    result = run_python(PROBE, {"PELKUSB_LIBRARY": library_under_test(), "PELKUSB_SIM": "builtin"})
    assert (result.returncode, result.stdout.strip()) == (0, library_under_test())
    missing = str(tmp_path / "nothing.so")
    result = run_python(FAIL, {"PELKUSB_LIBRARY": missing})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("cannot load the PelkUSB library (libpelkusb.so); tried:\n"
                                    "  PELKUSB_LIBRARY=%s: " % missing)


def test_the_packages_own_folder_then_the_checkouts_build_tree(tmp_path):
    # A library beside the package is found first.
    package = copy_package(str(tmp_path / "site"))
    shutil.copy(library_under_test(), os.path.join(package, "libpelkusb.so"))
    env = env_without_library(tmp_path / "site")
    env["PELKUSB_LIBRARY"] = ""
    result = run_python(PROBE, env)
    assert (result.returncode, result.stdout.strip()) == (0, os.path.join(package, "libpelkusb.so")), result.stderr

    # In a checkout (the top holds include/PelkUSB.h and python/pelkusb),
    # the build tree's library.
    top = tmp_path / "checkout"
    (top / "include").mkdir(parents=True)
    (top / "include" / "PelkUSB.h").write_text("")
    (top / "build" / "src").mkdir(parents=True)
    shutil.copy(library_under_test(), str(top / "build" / "src" / "libpelkusb.so"))
    copy_package(str(top / "python"))
    env = env_without_library(top / "python")
    env["PELKUSB_LIBRARY"] = ""
    result = run_python(PROBE, env)
    assert (result.returncode, result.stdout.strip()) == (0, str(top / "build" / "src" / "libpelkusb.so"))


def test_when_nothing_loads_every_place_tried_is_named(tmp_path):
    package = copy_package(str(tmp_path / "site"))
    env = env_without_library(tmp_path / "site")
    env["PELKUSB_LIBRARY"] = ""
    result = run_python(FAIL, env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "cannot load the PelkUSB library (libpelkusb.so); tried:"
    assert lines[1] == "  PELKUSB_LIBRARY: not set"
    assert lines[2] == "  %s: no such file" % os.path.join(package, "libpelkusb.so")
    assert lines[3].startswith("  libpelkusb.so (the system's loader): ")
    assert lines[4].startswith("  libpelkusb.so.0 (the system's loader): ")
    assert len(lines) == 5
    # Importing the package needs no library: only its first use does.
    result = run_python("import pelkusb, pelkusb.testing; print('ok')", env)
    assert (result.returncode, result.stdout) == (0, "ok\n")


def test_one_version_for_the_package_the_library_and_the_build():
    # The CMake project's version is the one number; the library reports it
    # and the package's own must not drift from it.
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as cmake:
        project = re.search(r"project\(PelkUSB VERSION ([0-9.]+)", cmake.read()).group(1)
    assert (pelkusb.library_version(), pelkusb.__version__) == (project, project)
