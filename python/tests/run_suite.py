#!/usr/bin/env python3
"""Runs the package's pytest suite against a built library.

    run_suite.py LIBRARY (--checkout | --installed) [--sanitized] [PYTEST ARGS...]

--checkout tests the package in this checkout's python/ folder; --installed
the one the interpreter has installed (and fails if that is the checkout's).
A sanitized library cannot be loaded into an interpreter that was not built
with the sanitizers: with --sanitized the run reports itself skipped (77).
A run that collects no test fails: pytest's "no tests" is no pass.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT_PACKAGE = os.path.dirname(HERE)


def main(argv):
    if len(argv) < 2 or argv[1] not in ("--checkout", "--installed"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    library, where, rest = argv[0], argv[1], argv[2:]
    if "--sanitized" in rest:
        print("skipped: the library is sanitized")
        return 77
    os.environ["PELKUSB_LIBRARY"] = os.path.abspath(library)
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    if where == "--checkout":
        sys.path.insert(0, CHECKOUT_PACKAGE)
    import pelkusb
    from_checkout = os.path.dirname(os.path.dirname(os.path.abspath(pelkusb.__file__))) == CHECKOUT_PACKAGE
    if where == "--installed" and from_checkout:
        print("run_suite: pelkusb is imported from the checkout, not from an installed package", file=sys.stderr)
        return 1
    print("testing %s with %s" % (os.path.dirname(pelkusb.__file__), library))
    import pytest
    result = pytest.main(["-p", "no:cacheprovider", "--rootdir", HERE, HERE] + rest)
    if result == pytest.ExitCode.NO_TESTS_COLLECTED:
        print("run_suite: no tests were collected", file=sys.stderr)
        return 1
    return int(result)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
