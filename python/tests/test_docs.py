"""The Python examples of the README and docs/python.md, run as written, so
that they stay true."""
import os
import re

import pytest

from conftest import run_python

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def section(path, heading):
    text = open(os.path.join(TOP, path), encoding="utf-8").read()
    start = text.index("\n" + heading + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def blocks(text, language):
    return re.findall(r"```" + language + r"\n(.*?)```", text, re.S)


def printed_after(text, marker):
    return blocks(text[text.index(marker):], "")[0]


def run_suite(files, tmp_path):
    for name, content in files.items():
        (tmp_path / name).write_text(content)
    return run_python("import sys, pytest; sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', '.']))",
                      cwd=str(tmp_path))


def split_files(block):
    """A block of several files, each starting with a "# NAME.py" line."""
    files, name = {}, None
    for line in block.splitlines(keepends=True):
        heading = re.fullmatch(r"# (\w+\.py)\n", line)
        if heading:
            name = heading.group(1)
            files[name] = ""
        elif name is not None:
            files[name] += line
    return files


@pytest.mark.parametrize("path, heading", [("README.md", "## Python"), ("docs/python.md", "## A first program")])
def test_the_example_prints_what_the_documentation_shows(path, heading, tmp_path):
    text = section(path, heading)
    example = blocks(text, "python")[0]
    result = run_python(example, {"PELKUSB_SIM": "builtin"}, cwd=str(tmp_path))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == printed_after(text, "It prints:")


@pytest.mark.parametrize("path, heading", [("README.md", "## Python"), ("docs/python.md", "## Tests with simulated devices")])
def test_the_fixture_example_passes(path, heading, tmp_path):
    text = section(path, heading)
    files = [split_files(b) for b in blocks(text, "python") if "# conftest.py" in b][0]
    assert set(files) >= {"conftest.py"} and len(files) >= 2
    result = run_suite(files, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"\b%d passed\b" % sum(f.count("\ndef test_") + f.startswith("def test_")
                                             for f in files.values()), result.stdout), result.stdout
